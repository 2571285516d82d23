#include "threadedSum.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "platform.h"
#include "sumSquaredDifferences.h"

namespace {

// Ranges start on cache-line boundaries so that no two threads share a line.
constexpr std::size_t kAlignment = 64;
// The kernel needs little stack; a small one also keeps the threads out of a tight data limit.
constexpr std::size_t kStackSize = std::size_t{256} << 10;

template <typename Sample, typename Kernel>
struct Range {
  const Sample* a = nullptr;
  const Sample* b = nullptr;
  std::size_t n = 0;
  Kernel kernel = nullptr;
  std::uint64_t sum = 0;
};

template <typename Sample, typename Kernel>
void sumRange(void* argument) {
  auto* range = static_cast<Range<Sample, Kernel>*>(argument);
  range->sum = range->kernel(range->a, range->b, range->n);
}

// The split of both widths: ranges of whole cache lines, the kernel chosen before any thread
// starts (otherwise the first worker to ask would choose while the others wait for it).
template <typename Sample, typename Kernel>
std::uint64_t sumOnThreads(const Sample* a, const Sample* b, std::size_t n, unsigned threads,
                           Kernel kernel) {
  constexpr std::size_t lineSamples = kAlignment / sizeof(Sample);
  threads = std::clamp(threads, 1u, kMaxThreads);
  const std::size_t perThread = n / threads + (n % threads != 0 ? 1 : 0);
  const std::size_t share = (perThread + lineSamples - 1) / lineSamples * lineSamples;
  std::array<Range<Sample, Kernel>, kMaxThreads> ranges;
  unsigned parts = 0;
  for (std::size_t begin = 0; parts == 0 || begin < n; ++parts) {
    const std::size_t length = std::min(share, n - begin);
    ranges[parts] = {a + begin, b + begin, length, kernel, 0};
    begin += length;
  }

  std::array<platform::Thread, kMaxThreads> threadsStarted;
  std::array<bool, kMaxThreads> started{};
  for (unsigned i = 1; i < parts; ++i) {
    started[i] =
        platform::startThread(threadsStarted[i], sumRange<Sample, Kernel>, &ranges[i], kStackSize);
  }
  sumRange<Sample, Kernel>(&ranges[0]);
  std::uint64_t total = ranges[0].sum;
  for (unsigned i = 1; i < parts; ++i) {
    if (started[i]) {
      platform::joinThread(threadsStarted[i]);
    } else {
      sumRange<Sample, Kernel>(&ranges[i]);
    }
    total += ranges[i].sum;
  }
  return total;
}

}  // namespace

std::uint64_t sumSquaredDifferencesOnThreads(const std::uint8_t* a, const std::uint8_t* b,
                                             std::size_t n, unsigned threads) {
  return sumOnThreads(a, b, n, threads, fastestKernel());
}

std::uint64_t sumSquaredDifferences16OnThreads(const std::uint16_t* a, const std::uint16_t* b,
                                               std::size_t n, unsigned threads) {
  return sumOnThreads(a, b, n, threads, fastestKernel16());
}

unsigned cpusOfQuota(std::string_view cpuMax) {
  const std::size_t space = cpuMax.find(' ');
  unsigned long long quota = 0;
  unsigned long long period = 0;
  const char* end = cpuMax.data() + cpuMax.size();
  if (space == std::string_view::npos ||
      std::from_chars(cpuMax.data(), cpuMax.data() + space, quota).ec != std::errc{} ||
      std::from_chars(cpuMax.data() + space + 1, end, period).ec != std::errc{} || quota == 0 ||
      period == 0) {
    return 0;  // "max ...": no quota
  }
  return static_cast<unsigned>(
      std::min<unsigned long long>((quota + period - 1) / period, kMaxThreads));
}

unsigned allowedCpuCount() {
  const unsigned cpus = platform::cpuCount();
  if (cpus == 1) {
    return 1;  // a quota only ever lowers the count: a file less to open
  }
  char text[64];
  const unsigned quota = cpusOfQuota(platform::readCpuMax(text));
  return quota != 0 ? std::min(cpus, quota) : cpus;
}

unsigned threadsFor(std::size_t n, unsigned cpus) {
  const std::size_t byShare = n / kSamplesPerThread;
  const unsigned wanted =
      byShare < kMaxUsefulThreads ? static_cast<unsigned>(byShare) : kMaxUsefulThreads;
  return std::clamp(std::min(wanted, cpus), 1u, kMaxThreads);
}

unsigned threadsForShare(std::uint64_t bytes, unsigned cpus, unsigned sharing) {
  const unsigned each = cpus / std::max(sharing, 1u);
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>(bytes, std::uint64_t{kMaxUsefulThreads} * kSamplesPerThread));
  return threadsFor(n, std::max(each, 1u));
}

unsigned threadsForThisProcess(std::size_t n) {
  // The CPU count costs system calls: ask only when the size calls for threads.
  return threadsFor(n, kMaxThreads) == 1 ? 1 : threadsFor(n, allowedCpuCount());
}
