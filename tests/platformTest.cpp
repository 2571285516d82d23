// The system seam: Linux's answers, or the portable profile's, and never a mixture.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform.h"

namespace {

// A file that cannot be opened gives an empty string, which the cpu.max test relies on where no
// such file exists.
std::string contentsOf(const char* path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TEST(Platform, CpuCountComesFromTheProfile) {
  if (platform::isPortable()) {
    // hardware_concurrency() may return 0 when the count is unknown, so the expected value is
    // raised to 1.
    EXPECT_EQ(platform::cpuCount(), std::max(std::thread::hardware_concurrency(), 1u));
    return;
  }
#if defined(__linux__)
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // Counts the CPUs this thread may run on: pinned to 2 of 8, it expects 2.
  EXPECT_EQ(platform::cpuCount(), static_cast<unsigned>(CPU_COUNT(&set)));
#endif
}

TEST(Platform, CpuMaxIsTheCgroupFileOrNothing) {
  char text[64];
  const std::string_view cpuMax = platform::readCpuMax(text);
  if (platform::isPortable()) {
    EXPECT_TRUE(cpuMax.empty());
    return;
  }
  const std::string file = contentsOf("/sys/fs/cgroup/cpu.max");
  // Only the first 64 bytes are compared, as text holds no more.
  EXPECT_EQ(cpuMax, std::string_view(file).substr(0, sizeof text));
}

}  // namespace
