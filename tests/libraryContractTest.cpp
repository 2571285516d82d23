// The edge values that the public headers of the metric and the sample buffer allow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#if defined(_WIN32)
#include <windows.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#else
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SampleBuffer.h"
#include "computePSNR.h"
#include "platform.h"
#include "sumSquaredDifferences.h"
#include "testSupport.h"
#include "threadedSum.h"

namespace {

using test_support::makeImage;

using test_support::printed;

using test_support::randomBytes;

// ---- the threaded sum and the thread count

// Any thread count is taken: 0 as 1, counts above the cap as the cap, more threads than samples.
// Ranges are cut on 64-byte boundaries: every length to 70, then lengths 61 apart past 64 cuts,
// and those around the cuts of the cap, leave some threads with a short range or none at all.
TEST(ThreadedSumContract, AnyThreadCountGivesTheExactSum) {
  const std::vector<std::uint8_t> a = randomBytes(64 * 80 + 7, 5), b = randomBytes(64 * 80 + 7, 6);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 64 * 70; n += (n < 70 ? 1 : 61)) {
    lengths.push_back(n);
  }
  for (const std::size_t n : {std::size_t{64} * kMaxThreads - 1, std::size_t{64} * kMaxThreads,
                              std::size_t{64} * kMaxThreads + 1, a.size()}) {
    lengths.push_back(n);
  }
  for (const unsigned threads : {0u, 1u, 2u, 3u, 7u, 8u, 16u, kMaxThreads - 1, kMaxThreads,
                                 kMaxThreads + 1, kMaxThreads + 5, 2 * kMaxThreads, UINT_MAX}) {
    for (const std::size_t n : lengths) {
      ASSERT_EQ(sumSquaredDifferencesOnThreads(a.data(), b.data(), n, threads),
                sumSquaredDifferencesScalar(a.data(), b.data(), n))
          << threads << " threads, n=" << n;
    }
  }
}

// The 16-bit split cuts its ranges where the 8-bit one does, every sample its own full 16 bits.
TEST(ThreadedSumContract, AnyThreadCountGivesTheExact16BitSum) {
  const std::vector<std::uint8_t> bytesA = randomBytes(2 * (64 * 80 + 7), 7);
  const std::vector<std::uint8_t> bytesB = randomBytes(2 * (64 * 80 + 7), 8);
  std::vector<std::uint16_t> a(bytesA.size() / 2), b(bytesB.size() / 2);
  std::memcpy(a.data(), bytesA.data(), bytesA.size());
  std::memcpy(b.data(), bytesB.data(), bytesB.size());
  a[0] = 65535;
  b[0] = 0;
  for (const unsigned threads : {0u, 1u, 2u, 3u, 7u, 16u, kMaxThreads, kMaxThreads + 1}) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                std::size_t{65}, std::size_t{64} * kMaxThreads + 1, a.size()}) {
      ASSERT_EQ(sumSquaredDifferences16OnThreads(a.data(), b.data(), n, threads),
                sumSquaredDifferences16Scalar(a.data(), b.data(), n))
          << threads << " threads, n=" << n;
    }
  }
}

// A frame's plane: the threads its bytes are worth on the CPUs each frame in flight has to
// itself (at least one each).
TEST(ThreadedSumContract, ThreadsForShareDividesTheCpusAmongTheFramesInFlight) {
  constexpr std::uint64_t kShare = kSamplesPerThread;
  struct Case {
    std::uint64_t bytes;
    unsigned cpus;
    unsigned sharing;
    unsigned expected;
  } const cases[] = {
      {2 * kShare - 1, 15, 1, 1},  // below two shares: one thread, as psnr
      {2 * kShare, 15, 1, 2},
      {8294400, 15, 1, 3},      // a 4K 8-bit luma plane
      {2 * 8294400, 15, 1, 7},  // the same at 10 bits
      {33177600, 15, 1, 15},    // 8K 8-bit luma: every CPU
      {33177600, 15, 2, 7},     // two frames in flight: half each, rounded down
      {33177600, 15, 4, 3},
      {33177600, 15, 15, 1},                          // as many frames as CPUs: one thread each
      {33177600, 15, 40, 1},                          // more frames than CPUs
      {33177600, 15, 0, 15},                          // none counted is taken as one
      {33177600, 1, 1, 1},                            // one CPU
      {33177600, 64, 1, 15},                          // 15.8 shares: 15
      {~std::uint64_t{0}, 64, 2, kMaxUsefulThreads},  // beyond size_t on 32 bits
      {std::uint64_t{64} << 20, 64, 4, kMaxUsefulThreads},
      {std::uint64_t{64} << 20, 64, 5, 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threadsForShare(c.bytes, c.cpus, c.sharing), c.expected)
        << c.bytes << " bytes, " << c.cpus << " CPUs, " << c.sharing << " in flight";
  }
}

struct ThreadsForCase {
  std::size_t n;
  unsigned cpus;
  unsigned expected;
};

TEST(ThreadedSumContract, ThreadsForFollowsShareCpusAndCap) {
  constexpr std::size_t kShare = kSamplesPerThread;
  constexpr std::size_t kLargest = std::size_t{65535} * 65535;
  const ThreadsForCase cases[] = {
      {0, 15, 1},
      {1, 15, 1},
      {kShare, 15, 1},
      {2 * kShare - 1, 15, 1},
      {2 * kShare, 15, 2},
      {3 * kShare - 1, 15, 2},
      {3 * kShare, 15, 3},
      {3 * kShare, 2, 2},
      {3 * kShare, 1, 1},
      {3 * kShare, 0, 1},
      {kMaxUsefulThreads * kShare - 1, 1000, kMaxUsefulThreads - 1},
      {kMaxUsefulThreads * kShare, 1000, kMaxUsefulThreads},
      {(kMaxUsefulThreads + 1) * kShare, 1000, kMaxUsefulThreads},
      {kLargest, kMaxThreads + 1, kMaxUsefulThreads},
      {kLargest, UINT_MAX, kMaxUsefulThreads},
      {kLargest, 5, 5},
      {SIZE_MAX, 1000, kMaxUsefulThreads},
      // The rule in plain numbers, so that a wrong constant shows too.
      {std::size_t{4} << 20, 15, 2},
      {(std::size_t{4} << 20) - 1, 15, 1},
      {std::size_t{16} << 20, 15, 8},
      {std::size_t{64} << 20, 15, 15},
      {std::size_t{64} << 20, 64, 16},
      {kLargest, 1000, 16},
      {kLargest, 3, 3},
      {kLargest, 1, 1},
      {kLargest, 0, 1},
  };
  for (const ThreadsForCase& c : cases) {
    EXPECT_EQ(threadsFor(c.n, c.cpus), c.expected) << "n=" << c.n << " cpus=" << c.cpus;
  }
  EXPECT_EQ(threadsForThisProcess(2 * kShare - 1), 1u);
  EXPECT_EQ(threadsForThisProcess(kLargest), threadsFor(kLargest, allowedCpuCount()));
}

struct QuotaCase {
  const char* line;
  unsigned cpus;
};

TEST(ThreadedSumContract, QuotaLinesWellFormedOrNot) {
  const QuotaCase cases[] = {
      {"max 100000\n", 0},
      {"max", 0},
      {"", 0},
      {"\n", 0},
      {"100000", 0},                          // no period
      {"100000 0\n", 0},                      // period 0
      {"0 100000\n", 0},                      // quota 0
      {"abc 100000", 0},                      // malformed quota
      {"100000 abc", 0},                      // malformed period
      {" 100000 100000", 0},                  // no quota before the space
      {"-100000 100000", 0},                  // negative
      {"100000 -100000", 0},                  // negative period
      {"99999999999999999999999 100000", 0},  // beyond 64 bits
      {"1 100000\n", 1},
      {"50000 100000\n", 1},
      {"100000 100000\n", 1},
      {"100001 100000\n", 2},
      {"150000 100000\n", 2},
      {"200000 100000\n", 2},
      {"300000 100000", 3},
      {"400000 100000", 4},
      {"2 1", 2},
      {"6400000 100000\n", kMaxThreads},
      {"6400001 100000\n", kMaxThreads},
      {"100000000000 100000\n", kMaxThreads},     // quota above the cap
      {"429496729700000 100000\n", kMaxThreads},  // 2^32 + 1 CPUs: no wrap to 1
      {"18446744073709551615 1\n", kMaxThreads},
      {"6400000 100000\n", 64},
  };
  for (const QuotaCase& c : cases) {
    EXPECT_EQ(cpusOfQuota(c.line), c.cpus) << '"' << c.line << '"';
  }
}

#if !defined(_WIN32)
// The threads alive, by /proc/self/status, at the moment the calling thread first reads its own
// range (range 0, the first of `a`). Every page of `a` is unreadable until then, and a worker
// that reads its range first waits in the fault handler: no worker started by then can have
// ended. The handler uses only calls that are safe in it.
namespace first_touch {

std::atomic<std::uintptr_t> begin{0}, rangeEnd{0}, end{0};
std::atomic<bool> touched{false};
std::atomic<int> threads{-1};

int threadsNow() {
  static char text[4096];
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) {
    return -1;
  }
  text[got] = '\0';
  const char* line = std::strstr(text, "\nThreads:");
  return line != nullptr ? std::atoi(line + 9) : -1;
}

void onFault(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (address < begin.load() || address >= end.load()) {
    signal(SIGSEGV, SIG_DFL);  // not ours: the access faults again and ends the process
    return;
  }
  if (address < rangeEnd.load()) {
    if (!touched.load()) {
      threads.store(threadsNow());
      mprotect(reinterpret_cast<void*>(begin.load()), end.load() - begin.load(), PROT_READ);
      touched.store(true);
    }
    return;
  }
  while (!touched.load()) {
    sched_yield();
  }
}

// Sums `a` and `b` on `parts` threads, in equal page-aligned ranges, and returns the threads
// alive at the caller's first touch of range 0 beyond those alive before the call, or -1.
int workersAtFirstTouch(SampleBuffer& a, const SampleBuffer& b, unsigned parts,
                        std::uint64_t& sum) {
  const int before = threadsNow();
  struct sigaction action {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (before < 0 || sigaction(SIGSEGV, &action, nullptr) != 0) {
    return -1;
  }
  begin = reinterpret_cast<std::uintptr_t>(a.get());
  rangeEnd = begin + a.size() / parts;
  end = begin + a.size();
  if (mprotect(a.writable(), a.size(), PROT_NONE) != 0) {
    return -1;
  }
  sum = sumSquaredDifferencesOnThreads(a.get(), b.get(), a.size(), parts);
  return threads.load() < 0 ? -1 : threads.load() - before;
}

}  // namespace first_touch

constexpr unsigned kParts = 4;
constexpr std::size_t kPartSize = std::size_t{1} << 20;  // whole pages, a multiple of 64

// How many workers were running when the caller first read its own range, and whether the sum
// was exact. Run as a death test of the "threadsafe" style: a freshly started copy of this
// program, whose C library has no stacks of earlier threads cached to hand out again, and which
// keeps the fault handler and the limit to itself.
[[noreturn]] void reportWorkersSeenByTheCaller(std::size_t dataRoom) {
  SampleBuffer a = SampleBuffer::allocate(kParts * kPartSize);
  SampleBuffer b = SampleBuffer::allocate(kParts * kPartSize);
  const std::vector<std::uint8_t> random = randomBytes(2 * a.size(), 23);
  std::copy(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(a.size()), a.writable());
  std::copy(random.begin() + static_cast<std::ptrdiff_t>(a.size()), random.end(), b.writable());
  const std::uint64_t expected = sumSquaredDifferencesScalar(a.get(), b.get(), a.size());
  if (dataRoom != 0) {
    // Room for the data segment as it is and `dataRoom` bytes more.
    std::ifstream status("/proc/self/status");
    std::size_t dataKiB = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmData:", 0) == 0) {
        dataKiB = std::stoul(line.substr(7));
      }
    }
    const rlimit data{dataKiB * 1024 + dataRoom, dataKiB * 1024 + dataRoom};
    if (dataKiB == 0 || setrlimit(RLIMIT_DATA, &data) != 0) {
      std::fputs("no data limit", stderr);
      std::_Exit(0);
    }
  }
  std::uint64_t sum = 0;
  const int workers = first_touch::workersAtFirstTouch(a, b, kParts, sum);
  std::fprintf(stderr, "%d workers, sum %s", workers, sum == expected ? "exact" : "wrong");
  std::_Exit(0);
}
#endif

// The caller starts every worker before it sums its own range: summing first would leave the
// others idle for that long. The result alone cannot tell, the order of the calls can.
TEST(ThreadedSumContract, CallerSumsItsRangeOnlyAfterStartingTheOthers) {
#if defined(_WIN32)
  GTEST_SKIP() << "catches the caller's first touch with mprotect and a SIGSEGV handler, and "
                  "counts threads in /proc/self/status: Linux only";
#else
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "/proc/self/status counts the emulator's threads, not the program's";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reportWorkersSeenByTheCaller(0), testing::ExitedWithCode(0),
              "^3 workers, sum exact$");
#endif
}

// A worker's stack is 256 KiB: under a data limit with 2 MiB of room, which the default 8 MiB
// stacks of three workers would exceed, every worker still starts.
TEST(ThreadedSumContract, WorkersStartUnderATightDataLimit) {
#if defined(_WIN32)
  GTEST_SKIP() << "limits the data segment with setrlimit(RLIMIT_DATA) and counts threads in "
                  "/proc/self/status: Linux only";
#else
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "the data limit binds the emulator, not the emulated program";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reportWorkersSeenByTheCaller(std::size_t{2} << 20), testing::ExitedWithCode(0),
              "^3 workers, sum exact$");
#endif
}

// ---- each kernel, by name: one the CPU lacks is reported as skipped

struct KernelName {
  const char* name;
  const char* cpuFlag;  // in /proc/cpuinfo; null for the scalar one
};

#if defined(__x86_64__) && defined(_WIN32)
// Windows has no /proc/cpuinfo: the CPU tells its instructions (CPUID), and XGETBV the registers
// the system saves for them, which the kernel's flags take into account too.
bool cpuHasFlag(const char* flag) {
  const std::string name = flag;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) {
    return false;
  }
  if (name == "sse2") {
    return (d & bit_SSE2) != 0;
  }
  if ((c & bit_OSXSAVE) == 0) {
    return false;
  }
  unsigned saved = 0, high = 0;
  __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
  const bool avxSaved = (saved & 0x6) == 0x6;       // SSE and AVX state
  const bool avx512Saved = (saved & 0xe6) == 0xe6;  // and the opmask and upper ZMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    return false;
  }
  if (name == "avx2") {
    return avxSaved && (b & bit_AVX2) != 0;
  }
  if (name == "avx512bw") {
    return avx512Saved && (b & bit_AVX512BW) != 0;
  }
  return false;
}
#elif defined(__x86_64__)
bool cpuHasFlag(const char* flag) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      for (std::string word; words >> word;) {
        if (word == flag) {
          return true;
        }
      }
      return false;
    }
  }
  return false;
}
#endif

// Whether this CPU runs the kernel: x86 says so in /proc/cpuinfo; Advanced SIMD is part of every
// aarch64 CPU. The 32-bit x86 build requires SSE2 and lists no wider kernel.
bool cpuCanRun(const KernelName& kernel) {
  if (kernel.cpuFlag == nullptr) {
    return true;
  }
  const std::string flag = kernel.cpuFlag;
#if defined(__x86_64__)
  return flag != "neon" && cpuHasFlag(kernel.cpuFlag);
#elif defined(__i386__)
  return flag == "sse2";
#elif defined(__aarch64__)
  return flag == "neon";
#else
  return false;
#endif
}

const NamedKernel* findKernel(const char* name) {
  for (const NamedKernel& k : supportedKernels()) {
    if (std::string(k.name) == name) {
      return &k;
    }
  }
  return nullptr;
}

void PrintTo(const KernelName& kernel, std::ostream* out) {
  *out << kernel.name;
}

class EachKernel : public testing::TestWithParam<KernelName> {};

// Present exactly when the CPU has the instructions; kernel_test holds each one's sums against the
// scalar reference.
TEST_P(EachKernel, PresentWhenTheCpuHasIt) {
  const KernelName& expected = GetParam();
  const bool cpuHasIt = cpuCanRun(expected);
  const NamedKernel* kernel = findKernel(expected.name);
  EXPECT_EQ(kernel != nullptr, cpuHasIt) << expected.name;
  if (kernel == nullptr) {
    const std::string flag = expected.cpuFlag;
#if defined(__x86_64__)
    const char* why = flag == "neon" ? "it is built for aarch64 only" : "this CPU cannot run it";
#elif defined(__i386__)
    const char* why =
        flag == "neon" ? "it is built for aarch64 only" : "the 32-bit x86 build lists SSE2 alone";
#elif defined(__aarch64__)
    const char* why = flag == "neon" ? "this CPU cannot run it" : "it is built for x86 only";
#else
    const char* why = "it is built for x86 or aarch64 only";
#endif
    GTEST_SKIP() << "kernel " << expected.name << " not tested: " << why;
  }
}

// The dispatched kernel is the last, fastest one the CPU can run.
TEST(EachKernelDispatch, FastestLast) {
  const std::span<const NamedKernel> kernels = supportedKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_STREQ(kernels.front().name, "scalar");
#if defined(__x86_64__)
  const char* fastest = cpuHasFlag("avx512bw") ? "avx512bw" : cpuHasFlag("avx2") ? "avx2" : "sse2";
  EXPECT_STREQ(kernels.back().name, fastest);
#elif defined(__i386__)
  EXPECT_STREQ(kernels.back().name, "sse2");
#endif
  EXPECT_EQ(fastestKernel(), kernels.back().kernel);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel,
                         testing::Values(KernelName{"scalar", nullptr}, KernelName{"sse2", "sse2"},
                                         KernelName{"avx2", "avx2"},
                                         KernelName{"avx512bw", "avx512bw"},
                                         KernelName{"neon", "neon"}),
                         [](const testing::TestParamInfo<KernelName>& info) {
                           return std::string(info.param.name);
                         });

// ---- the value from the sum

struct PsnrCase {
  std::uint64_t sum;
  std::size_t count;
  const char* printed;
};

TEST(PsnrOfSum, OrderOfOperationsAndTypes) {
  constexpr std::size_t kLargest = std::size_t{65535} * 65535;
  const PsnrCase cases[] = {
      {65025, 1, "0.0000"},
      {1, 1, "48.1308"},
      {2, 1, "45.1205"},
      {1, 2, "51.1411"},  // sum / count, not count / sum
      {100, 4, "34.1514"},
      {1097, 3, "22.4999"},  // a float MSE would print 22.5000
      {6502500, 100, "0.0000"},
      {1, 100, "68.1308"},
      {65025, 10, "10.0000"},  // x10 and log10
      {650250, 10, "0.0000"},
      {std::uint64_t{65025} * kLargest, kLargest, "0.0000"},  // sum beyond 2^32, count in size_t
      {kLargest, kLargest, "48.1308"},
      {1, kLargest, "144.4603"},
      {std::uint64_t{4551750000}, 70000, "0.0000"},
  };
  for (const PsnrCase& c : cases) {
    EXPECT_EQ(printed(psnrOfSum(c.sum, c.count)), c.printed) << c.sum << " / " << c.count;
    // The exact double, in the documented order.
    const double mse = static_cast<double>(c.sum) / static_cast<double>(c.count);
    EXPECT_EQ(psnrOfSum(c.sum, c.count), 10.0 * std::log10(65025.0 / mse));
  }
  for (const std::size_t count : {std::size_t{1}, std::size_t{7}, kLargest}) {
    const double identical = psnrOfSum(0, count);
    EXPECT_TRUE(std::isinf(identical) && identical > 0) << count;
  }
}

// Each shape counts width x height samples.
TEST(ComputePSNRShapes, CountIsWidthTimesHeight) {
  struct Shape {
    int width, height;
  };
  for (const Shape shape : {Shape{1, 1}, Shape{7, 1}, Shape{1, 7}, Shape{3, 5}, Shape{70, 2}}) {
    const std::size_t n = static_cast<std::size_t>(shape.width) * shape.height;
    const std::vector<std::uint8_t> a = randomBytes(n, 21), b = randomBytes(n, 22);
    const std::uint64_t sum = sumSquaredDifferencesScalar(a.data(), b.data(), n);
    const double value = computePSNR(makeImage(shape.width, shape.height, a),
                                     makeImage(shape.width, shape.height, b));
    EXPECT_EQ(value, psnrOfSum(sum, n)) << shape.width << " x " << shape.height;
  }
}

// ---- SampleBuffer through its public interface

// Whether `address` lies in a mapping of this process.
#if defined(_WIN32)
bool isMapped(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  return VirtualQuery(address, &region, sizeof region) != 0 && region.State != MEM_FREE;
}
#else
bool isMapped(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t low = 0, high = 0;
    char dash = 0;
    std::istringstream fields(line);
    fields >> std::hex >> low >> dash >> high;
    if (low <= at && at < high) {
      return true;
    }
  }
  return false;
}
#endif

class BufferSources {
 public:
  BufferSources() {
    file_ = dir_.write("file", std::string(3 * 4096 + 100, 'x'));
    fd_ = open(file_.c_str(), O_RDONLY);
  }
  ~BufferSources() { close(fd_); }
  BufferSources(const BufferSources&) = delete;
  BufferSources& operator=(const BufferSources&) = delete;

  // 0: small allocation (from the heap), 1: huge-page allocation, 2: file mapping, 3: empty.
  SampleBuffer make(int kind) const {
    switch (kind) {
      case 0:
        return SampleBuffer::allocate(4096);
      case 1:
        return SampleBuffer::allocate(SampleBuffer::kMappedFrom + 5);
      case 2:
        return SampleBuffer::mapFile(fd_, 3 * 4096 + 100);
      default:
        return SampleBuffer();
    }
  }
  static constexpr int kKinds = 4;
  int fd() const { return fd_; }

 private:
  test_support::TempDir dir_;
  std::string file_;
  int fd_ = -1;
};

void expectEmpty(const SampleBuffer& buffer, const std::string& what) {
  EXPECT_FALSE(buffer) << what;
  EXPECT_EQ(buffer.get(), nullptr) << what;
  EXPECT_EQ(buffer.writable(), nullptr) << what;
  EXPECT_EQ(buffer.size(), 0u) << what;
  EXPECT_FALSE(buffer.isFileMapping()) << what;
  EXPECT_TRUE(buffer.isResident()) << what;
}

// Every source moved into every target, by construction and by assignment: the source is left
// empty and no mapping; the target holds what the source held and has released its own.
TEST(SampleBufferContract, MovesLeaveTheSourceEmptyAndReleaseTheTarget) {
  const BufferSources sources;
  ASSERT_GE(sources.fd(), 0);
  for (int from = 0; from < BufferSources::kKinds; ++from) {
    for (int to = -1; to < BufferSources::kKinds; ++to) {  // -1: move construction
      const std::string what = "from " + std::to_string(from) + " to " + std::to_string(to);
      SampleBuffer source = sources.make(from);
      const std::uint8_t* samples = source.get();
      const std::size_t size = source.size();
      const bool mapping = source.isFileMapping();
      ASSERT_EQ(mapping, from == 2) << what;
      SampleBuffer target = to < 0 ? std::move(source) : sources.make(to);
      const std::uint8_t* old = to < 0 ? nullptr : target.get();
      if (to >= 0) {
        target = std::move(source);
      }
      expectEmpty(source, what);  // NOLINT(bugprone-use-after-move): the state after a move
      EXPECT_EQ(target.get(), samples) << what;
      EXPECT_EQ(target.size(), size) << what;
      EXPECT_EQ(target.isFileMapping(), mapping) << what;
      EXPECT_EQ(target.writable(), mapping ? nullptr : samples) << what;
      // The heap keeps a released block mapped: that one is seen released by LeakSanitizer, in
      // the sanitized build.
      if (old != nullptr && to != 0) {
        EXPECT_FALSE(isMapped(old)) << what << ": the target's old contents are still mapped";
      }
      if (samples != nullptr && from != 0) {
        EXPECT_TRUE(isMapped(samples)) << what;
        target = SampleBuffer();
        EXPECT_FALSE(isMapped(samples)) << what << ": released by assignment of an empty one";
        expectEmpty(target, what + ", emptied");
      }
    }
  }
}

TEST(SampleBufferContract, SelfMoveKeepsTheContents) {
  const BufferSources sources;
  for (int kind = 0; kind < BufferSources::kKinds; ++kind) {
    SampleBuffer buffer = sources.make(kind);
    const std::uint8_t* samples = buffer.get();
    const std::size_t size = buffer.size();
    SampleBuffer& alias = buffer;
    buffer = std::move(alias);
    EXPECT_EQ(buffer.get(), samples) << kind;
    EXPECT_EQ(buffer.size(), size) << kind;
    EXPECT_EQ(buffer.isFileMapping(), kind == 2) << kind;
  }
}

// Only fresh memory is writable: a file mapping's pages are read-only.
TEST(SampleBufferContract, WritableOnlyForAllocatedMemory) {
  const BufferSources sources;
  for (int kind = 0; kind < BufferSources::kKinds; ++kind) {
    SampleBuffer buffer = sources.make(kind);
    EXPECT_EQ(buffer.writable(), kind < 2 ? buffer.get() : nullptr) << kind;
    EXPECT_EQ(buffer.isFileMapping(), kind == 2) << kind;
    EXPECT_EQ(static_cast<bool>(buffer), kind != 3) << kind;
    if (kind < 2) {
      buffer.writable()[buffer.size() - 1] = 7;  // the whole size can be written
      EXPECT_EQ(buffer.get()[buffer.size() - 1], 7);
    }
  }
  EXPECT_TRUE(SampleBuffer::allocate(0));
  EXPECT_EQ(SampleBuffer::allocate(0).size(), 0u);
  EXPECT_FALSE(SampleBuffer::mapFile(sources.fd(), 0));
}

// skip() stops at the end, whatever it is asked; the rest is still viewed from where it was.
TEST(SampleBufferContract, SkipStopsAtTheEnd) {
  const BufferSources sources;
  struct Skip {
    std::size_t first, second;
  };
  for (int kind = 0; kind < BufferSources::kKinds; ++kind) {
    for (const Skip s :
         {Skip{0, 0}, Skip{1, 0}, Skip{100, 1}, Skip{4095, 1}, Skip{4096, 0}, Skip{4097, 0},
          Skip{4096, 1}, Skip{SIZE_MAX, 0}, Skip{SIZE_MAX, SIZE_MAX}, Skip{2, SIZE_MAX}}) {
      SampleBuffer buffer = sources.make(kind);
      const std::uint8_t* begin = buffer.get();
      const std::size_t size = buffer.size();
      buffer.skip(s.first);
      buffer.skip(s.second);
      const std::size_t first = std::min(s.first, size);
      const std::size_t skipped = first + std::min(s.second, size - first);
      EXPECT_EQ(buffer.size(), size - skipped) << kind << ": " << s.first << " + " << s.second;
      EXPECT_EQ(buffer.get(), begin == nullptr ? nullptr : begin + skipped) << kind;
      EXPECT_EQ(buffer.isFileMapping(), kind == 2);
    }
  }
}

// Memory the process filled is resident, at any size; a file mapping is resident when its last
// page is in the page cache, whatever happened to the first.
TEST(SampleBufferContract, ResidencyFollowsTheLastPage) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
    EXPECT_TRUE(SampleBuffer::allocate(size).isResident()) << size;
  }
  EXPECT_TRUE(SampleBuffer().isResident());
#if defined(_WIN32)
  GTEST_SKIP() << "evicts pages with posix_fadvise and sees them evicted with mincore: POSIX only";
#else
  if (platform::isPortable()) {
    GTEST_SKIP() << "the portable profile cannot tell residency and calls every file resident";
  }

  test_support::TempDir dir;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t length = 64 * page + 100;  // the last page is partly used
  const std::string file = dir.write("file", std::string(length, 'y'));
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fdatasync(fd), 0);
  // Partial eviction would miss pages held in large folios: the whole file leaves the cache,
  // then one range is read back without read-ahead.
  const auto cacheOnly = [&](std::size_t offset, std::size_t bytes) {
    std::vector<char> data(bytes);
    return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
           posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0 &&
           pread(fd, data.data(), bytes, static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(bytes) &&
           posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL) == 0;
  };
  const auto cached = [&](std::size_t index) {
    void* probe = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> pages(65);
    const bool in =
        probe != MAP_FAILED && mincore(probe, length, pages.data()) == 0 && (pages[index] & 1) != 0;
    if (probe != MAP_FAILED) {
      munmap(probe, length);
    }
    return in;
  };

  ASSERT_TRUE(cacheOnly(page, length - page));
  if (cached(0) || !cached(64)) {
    close(fd);
    GTEST_SKIP() << "this file system keeps the file in memory (tmpfs?)";
  }
  EXPECT_TRUE(SampleBuffer::mapFile(fd, length).isResident()) << "first page out";

  ASSERT_TRUE(cacheOnly(0, 64 * page));
  ASSERT_FALSE(cached(64));
  ASSERT_TRUE(cached(0));
  SampleBuffer lastOut = SampleBuffer::mapFile(fd, length);
  EXPECT_FALSE(lastOut.isResident()) << "last page out";
  lastOut.skip(length - 1);  // the view still ends on the last page
  EXPECT_FALSE(lastOut.isResident());
  lastOut.skip(1);  // nothing left to read
  EXPECT_TRUE(lastOut.isResident());

  close(fd);

  // A file of whole pages ends on its own last page, not on the page after it (where a failed
  // question would answer resident).
  const std::string whole = dir.write("whole", std::string(64 * page, 'z'));
  const int wholeFd = open(whole.c_str(), O_RDONLY);
  ASSERT_GE(wholeFd, 0);
  ASSERT_TRUE(test_support::evict(whole));
  EXPECT_FALSE(SampleBuffer::mapFile(wholeFd, 64 * page).isResident()) << "whole pages, all out";
  close(wholeFd);
#endif
}

// A file mapping and a file on disk each hold a duplicate of the file's descriptor, given back
// when the buffer is released, after a move too; a file on disk reads its pieces through it.
TEST(SampleBufferContract, FilesGiveBackTheirDescriptorWhenReleased) {
#if defined(_WIN32)
  GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
#else
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  const auto descriptors = [] {
    long count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  };
  test_support::TempDir dir;
  const std::size_t length = 3 * SampleBuffer::kPiece + 100;
  std::string bytes(length, 'x');
  bytes[length - 1] = 'y';
  const std::string file = dir.write("file", bytes);
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const long before = descriptors();
  for (const bool onDisk : {false, true}) {
    if (onDisk && !test_support::evict(file)) {
      close(fd);
      GTEST_SKIP() << test_support::kCannotEvict;
    }
    SampleBuffer buffer = SampleBuffer::mapFile(fd, length);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.stayOnDisk(), onDisk) << onDisk;
    EXPECT_EQ(buffer.isOnDisk(), onDisk);
    EXPECT_EQ(buffer.isFileMapping(), !onDisk);
    EXPECT_EQ(buffer.get() == nullptr, onDisk);
    buffer.skip(1);
    const std::uint8_t* last = buffer.samplesAt(length - 2, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(*last, 'y') << onDisk;
    EXPECT_EQ(descriptors(), before + 1) << onDisk;
    SampleBuffer moved = std::move(buffer);
    EXPECT_EQ(descriptors(), before + 1) << onDisk;
    EXPECT_EQ(moved.isOnDisk(), onDisk);
    moved = SampleBuffer();
    EXPECT_EQ(descriptors(), before) << onDisk << ": the file's duplicate is still open";
  }
  close(fd);
#endif
}

}  // namespace
