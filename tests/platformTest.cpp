// The system seam: Linux's answers, or the portable profile's, and never a mixture.
#include <gtest/gtest.h>
#include <sched.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "PGM.h"
#include "PGMMessages.h"
#include "compilerCpu.h"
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

// The system's answer is the CPU's own, as libgcc's probe asks it (a kernel the CPU lacks would
// end the run; one left out costs its speed), and as Linux lists it; so is the compiler
// runtime's, which the systems without glibc's answer take.
TEST(Platform, CpuFeaturesAreWhatTheCpuSays) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  EXPECT_EQ(platform::cpuHas(platform::CpuFeature::avx2), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(platform::cpuHas(platform::CpuFeature::avx512bw),
            __builtin_cpu_supports("avx512bw") != 0);
#if defined(__linux__)
  std::string flags;
  std::istringstream cpuinfo(contentsOf("/proc/cpuinfo"));
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) == 0) {
      flags = line + " ";
      break;
    }
  }
  if (!flags.empty()) {
    for (const auto& [feature, name] : {std::pair{platform::CpuFeature::avx2, " avx2 "},
                                        std::pair{platform::CpuFeature::avx512bw, " avx512bw "}}) {
      SCOPED_TRACE(name);
      const bool listed = flags.find(name) != std::string::npos;
      EXPECT_EQ(platform::cpuHas(feature), listed);
      EXPECT_EQ(platform::detail::compilerSaysCpuHas(feature), listed);
    }
  }
#endif
#else
  EXPECT_FALSE(platform::cpuHas(platform::CpuFeature::avx2));
  EXPECT_FALSE(platform::cpuHas(platform::CpuFeature::avx512bw));
#endif
}

#if !defined(_WIN32)
// The wait for a write under way asks where the file's data starts, on a descriptor whose offset
// the reader shares: the offset is at 0 again after it, also for a file whose first data lies
// past a hole. The reader then reads such a file from its first byte: zeros, no magic number.
TEST(Platform, TheWaitForAWriteLeavesTheOffsetAtTheStart) {
  char name[] = "/tmp/psnr-hole-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string image = "P5 2 1 255\nab";
  const off_t hole = off_t{1} << 20;
  ASSERT_EQ(pwrite(fd, image.data(), image.size(), hole), static_cast<ssize_t>(image.size()));
  for (const bool onADuplicate : {false, true}) {
    SCOPED_TRACE(onADuplicate ? "on a duplicate" : "on the descriptor itself");
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    const int waited = onADuplicate ? platform::duplicate(fd) : fd;
    platform::waitForAWriteUnderWay(waited);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    if (onADuplicate) {
      platform::closeDescriptor(waited);
    }
  }
  close(fd);
  for (const PGMReading reading : {PGMReading::copy, PGMReading::mapRegularFiles}) {
    std::unique_ptr<PGM> slot;
    EXPECT_STREQ(PGM::readPGM(slot, name, reading), pgm_messages::kWrongMagic);
  }
  unlink(name);
}
#endif

}  // namespace
