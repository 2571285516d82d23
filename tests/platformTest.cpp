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

std::string contentsOf(const char* path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TEST(Platform, CpuCountComesFromTheProfile) {
  if (platform::isPortable()) {
    EXPECT_EQ(platform::cpuCount(), std::max(std::thread::hardware_concurrency(), 1u));
    return;
  }
#if defined(__linux__)
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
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
  EXPECT_EQ(cpuMax, std::string_view(file).substr(0, sizeof text));
}

// The system's answer is the CPU's own, as libgcc's probe asks it (a kernel the CPU lacks would
// end the run; one left out costs its speed).
TEST(Platform, CpuFeaturesAreWhatTheCpuSays) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  EXPECT_EQ(platform::cpuHas(platform::CpuFeature::avx2), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(platform::cpuHas(platform::CpuFeature::avx512bw),
            __builtin_cpu_supports("avx512bw") != 0);
#else
  EXPECT_FALSE(platform::cpuHas(platform::CpuFeature::avx2));
  EXPECT_FALSE(platform::cpuHas(platform::CpuFeature::avx512bw));
#endif
}

}  // namespace
