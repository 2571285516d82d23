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

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  RangeSum sumOf = nullptr;
  void* context = nullptr;
  std::uint64_t sum = 0;
};

void sumRange(void* argument) {
  auto* range = static_cast<Range*>(argument);
  range->sum = range->sumOf(range->context, range->begin, range->end);
}

struct Pair {
  const std::uint8_t* a = nullptr;
  const std::uint8_t* b = nullptr;
  SumSquaredDifferencesKernel kernel = nullptr;
};

std::uint64_t sumOfPairRange(void* context, std::size_t begin, std::size_t end) {
  const auto* pair = static_cast<const Pair*>(context);
  return pair->kernel(pair->a + begin, pair->b + begin, end - begin);
}

}  // namespace

std::uint64_t sumRangesOnThreads(std::size_t n, unsigned threads, RangeSum sumOf, void* context) {
  threads = std::clamp(threads, 1u, kMaxThreads);
  const std::size_t perThread = n / threads + (n % threads != 0 ? 1 : 0);
  const std::size_t share = (perThread + kAlignment - 1) / kAlignment * kAlignment;
  std::array<Range, kMaxThreads> ranges;
  unsigned parts = 0;
  for (std::size_t begin = 0; parts == 0 || begin < n; ++parts) {
    const std::size_t length = std::min(share, n - begin);
    ranges[parts] = {begin, begin + length, sumOf, context, 0};
    begin += length;
  }

  std::array<platform::Thread, kMaxThreads> threadsStarted;
  std::array<bool, kMaxThreads> started{};
  for (unsigned i = 1; i < parts; ++i) {
    started[i] = platform::startThread(threadsStarted[i], sumRange, &ranges[i], kStackSize);
  }
  sumRange(&ranges[0]);
  std::uint64_t total = ranges[0].sum;
  for (unsigned i = 1; i < parts; ++i) {
    if (started[i]) {
      platform::joinThread(threadsStarted[i]);
    } else {
      sumRange(&ranges[i]);
    }
    total += ranges[i].sum;
  }
  return total;
}

std::uint64_t sumSquaredDifferencesOnThreads(const std::uint8_t* a, const std::uint8_t* b,
                                             std::size_t n, unsigned threads) {
  // Chosen here, before any thread starts: otherwise the first worker to ask would choose while
  // the others wait for it.
  Pair pair{a, b, fastestKernel()};
  return sumRangesOnThreads(n, threads, sumOfPairRange, &pair);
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

unsigned threadsForThisProcess(std::size_t n) {
  // The CPU count costs system calls: ask only when the size calls for threads.
  return threadsFor(n, kMaxThreads) == 1 ? 1 : threadsFor(n, allowedCpuCount());
}
