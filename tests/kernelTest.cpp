#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "sumSquaredDifferences.h"
#include "testSupport.h"
#include "threadedSum.h"

namespace {

using test_support::randomBytes;

std::vector<NamedKernel> kernelsUnderTest() {
  std::vector<NamedKernel> kernels(supportedKernels().begin(), supportedKernels().end());
  kernels.push_back({"dispatched", sumSquaredDifferences});
  return kernels;
}

// The vector kernel that every CPU of the architecture has is always listed, so the kernel tests
// never fall back to comparing the scalar kernel with itself; on aarch64 it is also the fastest.
TEST(Kernels, ArchitectureBaselineIsListed) {
#if defined(__x86_64__)
  const std::string baseline = "sse2";
#elif defined(__aarch64__)
  const std::string baseline = "neon";
  EXPECT_EQ(supportedKernels().back().name, baseline);
#else
  const std::string baseline;
  GTEST_SKIP() << "no vector kernel for this architecture";
#endif
  const auto kernels = supportedKernels();
  EXPECT_TRUE(std::any_of(kernels.begin(), kernels.end(),
                          [&](const NamedKernel& k) { return k.name == baseline; }));
}

// Every length from 0 to 300 crosses each vector width's tail, from every misaligned start.
TEST(Kernels, MatchScalarOnAllShortLengthsAndOffsets) {
  std::mt19937 random(20261220);
  std::vector<std::uint8_t> a(400), b(400);
  for (auto& byte : a)
    byte = static_cast<std::uint8_t>(random());
  for (auto& byte : b)
    byte = static_cast<std::uint8_t>(random());
  for (const NamedKernel& k : kernelsUnderTest()) {
    for (std::size_t offsetA = 0; offsetA < 4; ++offsetA) {
      for (std::size_t offsetB : {0, 1, 3, 17, 31}) {
        for (std::size_t n = 0; n <= 300; ++n) {
          ASSERT_EQ(k.kernel(a.data() + offsetA, b.data() + offsetB, n),
                    sumSquaredDifferencesScalar(a.data() + offsetA, b.data() + offsetB, n))
              << k.name << " n=" << n << " offsets " << offsetA << "," << offsetB;
        }
      }
    }
  }
}

// 0 against 255 gives the largest square; lengths past several 32-bit lane blocks check that no
// lane wraps. The exact sum is known in closed form.
TEST(Kernels, ExtremeValuesOverLongLengths) {
  const std::size_t longest = 3 * (std::size_t{1} << 20) + 45;
  std::vector<std::uint8_t> black(longest + 1, 0), white(longest + 1, 255);
  for (const NamedKernel& k : kernelsUnderTest()) {
    for (std::size_t n :
         {std::size_t{255}, std::size_t{1} << 19, (std::size_t{1} << 20) + 1, longest}) {
      EXPECT_EQ(k.kernel(black.data() + 1, white.data(), n), std::uint64_t{65025} * n)
          << k.name << " n=" << n;
      EXPECT_EQ(k.kernel(white.data(), black.data() + 1, n), std::uint64_t{65025} * n)
          << k.name << " n=" << n;
      EXPECT_EQ(k.kernel(white.data(), white.data() + 1, n), 0u) << k.name << " n=" << n;
    }
  }
}

// A thread that cannot start (here, no room for its stack) leaves its range to the caller. glibc
// reuses the stacks of finished threads, so this holds only in a process that has started none:
// CTest runs each test alone.
TEST(Threads, RangesOfThreadsThatCannotStartAreStillSummed) {
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
  }
  const std::vector<std::uint8_t> a = randomBytes(1 << 20, 3), b = randomBytes(1 << 20, 4);
  const std::uint64_t expected = sumSquaredDifferencesScalar(a.data(), b.data(), a.size());
#if defined(_WIN32)
  (void)expected;
  GTEST_SKIP() << "needs fork and setrlimit";
#else
  const std::string text = test_support::messageFromChild([&]() -> const char* {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t now = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{now + (64 << 10), now + (64 << 10)};
    setrlimit(RLIMIT_AS, &limit);
    const std::uint64_t sum = sumSquaredDifferencesOnThreads(a.data(), b.data(), a.size(), 8);
    return sum == expected ? nullptr : "wrong sum";
  });
  EXPECT_EQ(text, "(success)");
#endif
}

// A document's text with every run of whitespace as one space, so that a quote may wrap.
std::string documentText(const std::string& name) {
  std::ifstream file(std::string(PSNR_SOURCE_DIR) + "/" + name);
  std::string text;
  std::string word;
  while (file >> word) {
    text += word + " ";
  }
  return text;
}

// The documents quote the share and the cap; a change of either here must reach them too.
TEST(Threads, DocumentsQuoteTheShareAndTheCap) {
  const std::string share = std::to_string(kSamplesPerThread >> 20) + " MiB";
  const std::string two = std::to_string((2 * kSamplesPerThread) >> 20);
  const std::string cap = std::to_string(kMaxUsefulThreads);
  const std::string at16 = std::to_string((std::size_t{16} << 20) / kSamplesPerThread);
  const std::pair<const char*, std::string> quotes[] = {
      {"README.md", "on one thread per " + share + " of each image"},
      {"docs/library.md", "one thread per " + share + " of each image, rounded down: a pair of " +
                              two + " MiB images (" + two + " × 2^20 samples each) on two threads"},
      {"docs/library.md", "never more than " + cap + " threads"},
      {"docs/performance.md", "on one thread per " + share + " of each image"},
      {"docs/performance.md", "Threads: one per " + share + " of each image, at most " + cap},
      {"docs/performance.md", "below " + two + " MiB per image the pair stays on one thread"},
      {"docs/performance.md", "At 16 MP that is " + at16 + " threads"},
  };
  for (const auto& [document, quote] : quotes) {
    const std::string text = documentText(document);
    ASSERT_FALSE(text.empty()) << "cannot read " << document;
    EXPECT_NE(text.find(quote), std::string::npos) << document << " lacks \"" << quote << "\"";
  }
}

// `taskset -c 0 psnr ...` runs on one thread.
TEST(Threads, AffinityMaskLimitsTheCount) {
  EXPECT_GE(allowedCpuCount(), 1u);
  if (platform::isPortable() && !test_support::kOnWindows) {
    GTEST_SKIP() << "the portable profile counts the machine's CPUs, not the affinity mask";
  }
#if defined(_WIN32)
  // This process on one CPU, then back on the ones it had.
  DWORD_PTR mask = 0, system = 0;
  ASSERT_NE(GetProcessAffinityMask(GetCurrentProcess(), &mask, &system), 0);
  const DWORD_PTR lowest = mask & (~mask + 1);
  ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), lowest), 0);
  const unsigned counted = allowedCpuCount();
  SetProcessAffinityMask(GetCurrentProcess(), mask);
  EXPECT_EQ(counted, 1u);
#else
  const std::string text = test_support::messageFromChild([]() -> const char* {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      return "could not set the affinity";
    }
    return allowedCpuCount() == 1 ? nullptr : "more than one CPU counted";
  });
  EXPECT_EQ(text, "(success)");
#endif
}

}  // namespace
