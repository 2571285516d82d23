// The portable answers to what only Linux answers (linux.cpp): POSIX and the C++ library only.
// posix.cpp holds the rest.
#include <algorithm>
#include <thread>

#include "platform.h"

namespace platform {

bool isPortable() {
  return true;
}

unsigned cpuCount() noexcept {
  return std::max(std::thread::hardware_concurrency(), 1u);  // 0 when it cannot tell
}

std::string_view readCpuMax(char (&)[64]) noexcept {
  return {};
}

bool isPageResident(const void*) noexcept {
  return true;
}

void adviseReadingFromDisk(int) noexcept {}

bool cpuHas([[maybe_unused]] CpuFeature feature) noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  return feature == CpuFeature::avx512bw ? __builtin_cpu_supports("avx512bw")
                                         : __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace platform
