#pragma once

#include <cstddef>
#include <cstdint>

// The exact sum of squared differences split over `threads` threads (at most kMaxThreads), each
// taking an exact 64-bit partial sum over its own range: the result is the same integer for
// every split. A thread that cannot be started leaves its range to the calling thread.
std::uint64_t sumSquaredDifferencesOnThreads(const std::uint8_t* a, const std::uint8_t* b,
                                             std::size_t n, unsigned threads);

inline constexpr unsigned kMaxThreads = 64;

// CPUs this process may run on: its affinity mask, lowered to a cgroup CPU quota if one is set.
unsigned allowedCpuCount();

// Threads worth starting for `n` samples per image when `cpus` CPUs are allowed.
unsigned threadsFor(std::size_t n, unsigned cpus);
