#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The exact sum of squared differences split over `threads` threads (at most kMaxThreads), each
// taking an exact 64-bit partial sum over its own range: the result is the same integer for
// every split. A thread that cannot be started leaves its range to the calling thread.
std::uint64_t sumSquaredDifferencesOnThreads(const std::uint8_t* a, const std::uint8_t* b,
                                             std::size_t n, unsigned threads);

inline constexpr unsigned kMaxThreads = 64;

// What one thread sums: its range [begin, end) of the samples, with `context`.
using RangeSum = std::uint64_t (*)(void* context, std::size_t begin, std::size_t end);
// [0, n) split as sumSquaredDifferencesOnThreads splits it, `sumOf` run on each range on a thread
// of its own (a thread that cannot be started leaves its range to the calling thread): the total.
std::uint64_t sumRangesOnThreads(std::size_t n, unsigned threads, RangeSum sumOf, void* context);

// One thread per 2 MiB of each image, so a pair below 4 MiB stays on one thread: a thread's start
// and its share of the faults must buy more than they cost (docs/performance.md times the shares).
inline constexpr std::size_t kSamplesPerThread = std::size_t{2} << 20;
// Past this many threads the memory bus, not the cores, sets the pace.
inline constexpr unsigned kMaxUsefulThreads = 16;

// CPUs this process may run on: its affinity mask, lowered to a cgroup v2 CPU quota if one is
// set (/sys/fs/cgroup/cpu.max, as a container sees it).
unsigned allowedCpuCount();

// The CPUs a cgroup v2 cpu.max line grants ("150000 100000": 2, rounded up), or 0 for "max".
unsigned cpusOfQuota(std::string_view cpuMax);

// Threads worth starting for `n` samples per image when `cpus` CPUs are allowed: one per
// kSamplesPerThread samples (2 MiB, rounded down), at least 1, at most kMaxUsefulThreads (16)
// and at most `cpus`.
unsigned threadsFor(std::size_t n, unsigned cpus);

// threadsFor(n, allowedCpuCount()), asking for the CPUs only when n is large enough to matter.
unsigned threadsForThisProcess(std::size_t n);
