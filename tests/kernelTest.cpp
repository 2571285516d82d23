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

#include "SampleBuffer.h"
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

std::vector<NamedKernel16> kernels16UnderTest() {
  std::vector<NamedKernel16> kernels(supportedKernels16().begin(), supportedKernels16().end());
  kernels.push_back({"dispatched", sumSquaredDifferences16});
  return kernels;
}

// Samples from a 64-byte boundary on, so that a test chooses where each input starts relative
// to the widest vector: the 512-bit loop runs on inputs that start alike, the 256-bit one on
// inputs that do not.
template <class Sample>
class Samples {
 public:
  explicit Samples(std::size_t n, Sample value = 0) : storage_(n + 64, value) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    start_ = (64 - address % 64) % 64 / sizeof(Sample);
  }
  Sample* at(std::size_t offset) { return storage_.data() + start_ + offset; }
  std::size_t size() const { return storage_.size() - 64; }

 private:
  std::vector<Sample> storage_;
  std::size_t start_ = 0;
};

template <class Sample>
Samples<Sample> randomSamples(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Samples<Sample> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples.at(0)[i] = static_cast<Sample>(random());
  }
  return samples;
}

// The vector kernel that every CPU of the architecture has is always listed, so the kernel tests
// never fall back to comparing the scalar kernel with itself; on aarch64 it is also the fastest.
TEST(Kernels, ArchitectureBaselineIsListed) {
#if defined(__x86_64__) || defined(__i386__)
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

// Both lists name the same instruction sets in the same order, and each dispatches to its last.
TEST(Kernels, SixteenBitListMatchesTheEightBitOne) {
  const auto kernels = supportedKernels();
  const auto kernels16 = supportedKernels16();
  ASSERT_EQ(kernels.size(), kernels16.size());
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    EXPECT_STREQ(kernels[i].name, kernels16[i].name);
  }
  EXPECT_STREQ(kernels16.front().name, "scalar");
  EXPECT_EQ(fastestKernel16(), kernels16.back().kernel);
  EXPECT_EQ(kernels16.front().kernel, sumSquaredDifferences16Scalar);
}

// Every length from 0 to 520 samples crosses each vector width's head, two steps of its loop
// and every tail, from starts that agree (offsetA == offsetB) or differ modulo every vector width.
template <class Sample, class Named, class Scalar>
void expectEveryKernelMatchesScalar(const std::vector<Named>& kernels, Scalar scalar) {
  Samples<Sample> a = randomSamples<Sample>(560, 20261220), b = randomSamples<Sample>(560, 7);
  for (const Named& k : kernels) {
    for (std::size_t offsetA : {0, 1, 3, 17, 31, 33}) {
      for (std::size_t offsetB : {0, 1, 3, 17, 31}) {
        for (std::size_t n = 0; n <= 520; ++n) {
          ASSERT_EQ(k.kernel(a.at(offsetA), b.at(offsetB), n),
                    scalar(a.at(offsetA), b.at(offsetB), n))
              << k.name << " n=" << n << " offsets " << offsetA << "," << offsetB;
        }
      }
    }
  }
}

TEST(Kernels, MatchScalarOnAllShortLengthsAndOffsets) {
  expectEveryKernelMatchesScalar<std::uint8_t>(kernelsUnderTest(), sumSquaredDifferencesScalar);
}

TEST(Kernels16, MatchScalarOnAllShortLengthsAndOffsets) {
  expectEveryKernelMatchesScalar<std::uint16_t>(kernels16UnderTest(),
                                                sumSquaredDifferences16Scalar);
}

// The scalar references on sums known in closed form: a narrower type or a signed square in
// either would show here.
TEST(Kernels, ScalarReferencesOnKnownSums) {
  const std::uint8_t a8[] = {0, 255, 10, 3};
  const std::uint8_t b8[] = {255, 0, 7, 3};
  EXPECT_EQ(sumSquaredDifferencesScalar(a8, b8, 4), 2u * 65025 + 9);
  EXPECT_EQ(sumSquaredDifferencesScalar(a8, b8, 3), 2u * 65025 + 9);
  EXPECT_EQ(sumSquaredDifferencesScalar(a8, b8, 0), 0u);
  const std::uint16_t a16[] = {0, 65535, 1000, 32768, 5};
  const std::uint16_t b16[] = {65535, 0, 1003, 32767, 5};
  EXPECT_EQ(sumSquaredDifferences16Scalar(a16, b16, 5), 2 * std::uint64_t{4294836225} + 9 + 1);
  EXPECT_EQ(sumSquaredDifferences16Scalar(a16, b16, 1), std::uint64_t{4294836225});
}

// 0 against 255 gives the largest square; lengths around and past several 32-bit lane blocks of
// each loop (2^19, 2^20 and 2^21 samples) check that no lane wraps. The exact sum is known in
// closed form.
TEST(Kernels, ExtremeValuesOverLongLengths) {
  const std::size_t longest = (std::size_t{5} << 20) + 77;
  Samples<std::uint8_t> black(longest + 1, 0), white(longest + 1, 255);
  for (const NamedKernel& k : kernelsUnderTest()) {
    for (std::size_t n : {std::size_t{255}, std::size_t{1} << 19, (std::size_t{1} << 20) + 1,
                          (std::size_t{1} << 21) - 1, std::size_t{1} << 21,
                          3 * (std::size_t{1} << 20) + 45, longest}) {
      for (std::size_t offset : {0, 1}) {  // starts that agree, and starts that differ
        EXPECT_EQ(k.kernel(black.at(1), white.at(offset), n), std::uint64_t{65025} * n)
            << k.name << " n=" << n;
        EXPECT_EQ(k.kernel(white.at(offset), black.at(1), n), std::uint64_t{65025} * n)
            << k.name << " n=" << n;
      }
      EXPECT_EQ(k.kernel(white.at(0), white.at(1), n), 0u) << k.name << " n=" << n;
    }
  }
}

// 0 against 65535, in either order and in stripes, past several blocks of the widest loop
// (16384 steps of 32 samples), from starts that agree and starts that differ.
TEST(Kernels16, ExtremeValuesOverLongLengths) {
  constexpr std::uint64_t kLargest = std::uint64_t{65535} * 65535;
  const std::size_t longest = 3 * (std::size_t{1} << 19) + 45;
  Samples<std::uint16_t> black(longest + 1, 0), white(longest + 1, 65535);
  Samples<std::uint16_t> stripes(longest + 1), inverse(longest + 1);
  for (std::size_t i = 0; i < longest + 1; ++i) {
    stripes.at(0)[i] = i % 3 == 0 ? 65535 : 0;
    inverse.at(0)[i] = i % 3 == 0 ? 0 : 65535;
  }
  for (const NamedKernel16& k : kernels16UnderTest()) {
    for (std::size_t n : {std::size_t{255}, (std::size_t{1} << 19) + 1, longest}) {
      for (std::size_t offset : {0, 1}) {
        EXPECT_EQ(k.kernel(black.at(1), white.at(offset), n), kLargest * n) << k.name << " n=" << n;
        EXPECT_EQ(k.kernel(white.at(offset), black.at(1), n), kLargest * n) << k.name << " n=" << n;
        EXPECT_EQ(k.kernel(stripes.at(offset), inverse.at(offset), n), kLargest * n)
            << k.name << " n=" << n;
      }
      EXPECT_EQ(k.kernel(white.at(0), white.at(1), n), 0u) << k.name << " n=" << n;
    }
  }
}

// Random samples over several blocks: every byte of a 16-bit difference weighs in.
TEST(Kernels16, MatchScalarOverSeveralBlocks) {
  const std::size_t n = 3 * (std::size_t{1} << 19) + 77;
  Samples<std::uint16_t> a = randomSamples<std::uint16_t>(n + 1, 5);
  Samples<std::uint16_t> b = randomSamples<std::uint16_t>(n + 1, 6);
  for (const NamedKernel16& k : kernels16UnderTest()) {
    for (std::size_t offset : {0, 1}) {
      EXPECT_EQ(k.kernel(a.at(0), b.at(offset), n),
                sumSquaredDifferences16Scalar(a.at(0), b.at(offset), n))
          << k.name;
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

// performance.md quotes the window and the distance of the touches that tell an aged file, and
// from which size a file on disk has a whole piece read first.
TEST(Buffers, DocumentsQuoteHowTheyReadAgedAndLargeFiles) {
  const std::string quotes[] = {
      "A file of " + std::to_string(SampleBuffer::kLargeFirstReadFrom >> 20) +
          " MiB or more has a whole piece (" + std::to_string(SampleBuffer::kPiece >> 10) +
          " KiB) read first",
      "in windows of " + std::to_string(kReadWindow >> 20) + " MiB",
      "each file twice, " + std::to_string(SampleBuffer::kFaultAround >> 10) +
          " KiB apart within a block of " + std::to_string(2 * SampleBuffer::kFaultAround >> 10) +
          " KiB",
      "with `pread` in " + std::to_string(SampleBuffer::kPiece >> 10) + " KiB pieces into " +
          std::to_string(2 * SampleBuffer::kPiece >> 10) + " KiB of its own",
  };
  for (const std::string& quote : quotes) {
    EXPECT_NE(documentText("docs/performance.md").find(quote), std::string::npos) << quote;
  }
}

// performance.md quotes how many heap blocks are kept, and below which size.
TEST(Buffers, DocumentsQuoteTheKeptBlocks) {
  const std::string quote = "keeps the largest " + std::to_string(SampleBuffer::kKeptBlocks) +
                            " heap blocks released last (each under " +
                            std::to_string(SampleBuffer::kMappedFrom >> 20) + " MiB";
  EXPECT_NE(documentText("docs/performance.md").find(quote), std::string::npos) << quote;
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
