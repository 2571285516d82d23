#pragma once

#include <string_view>

// What the tool asks of the system beyond POSIX. On Linux the answers come from Linux; elsewhere,
// or when built with PSNR_PORTABLE, from a fallback that uses only POSIX and the C++ library.
namespace platform {

// True when the fallback answers.
bool isPortable();

// The CPUs this process may run on, at least 1: its affinity mask, or in the fallback
// std::thread::hardware_concurrency.
unsigned cpuCount();

// The start of cgroup v2's cpu.max, as much as fits in `text`; empty when there is none, and
// always in the fallback, which knows no quota.
std::string_view readCpuMax(char (&text)[64]);

// False when the page that holds `address`, in a file mapping, is known not to be in memory.
// The fallback cannot tell and says true: every mapped file counts as resident.
bool isPageResident(const void* address);

// Asks that the file `fd`, still on disk, be read far ahead of its use, so that a disk serves it
// in fewer, larger requests. Advice only; the fallback does nothing.
void adviseReadingFromDisk(int fd);

// True when the descriptor `fd` is a terminal (POSIX isatty, in the fallback too).
bool isTerminal(int fd);

}  // namespace platform
