// The portable answers to what only Linux answers (linux.cpp): POSIX and the C++ library only.
// posix.cpp holds the rest.
#include <algorithm>
#include <thread>

#include "compilerCpu.h"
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

long long minorFaults() noexcept {
  return -1;
}

bool cpuHas(CpuFeature feature) noexcept {
  return detail::compilerSaysCpuHas(feature);
}

}  // namespace platform
