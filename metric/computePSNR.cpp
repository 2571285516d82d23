#include "computePSNR.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "MappedFiles.h"
#include "PGMMessages.h"
#include "exactRounding.h"
#include "secondLook.h"
#include "sumSquaredDifferences.h"
#include "threadedSum.h"

namespace {

// A mapped file still on disk reads fastest on one thread: threads that fault in parts of the
// same file at once cut its read-ahead into small requests.
unsigned threadsForPair(const PGM& first, const PGM& second, std::size_t count) {
  const unsigned threads = threadsForThisProcess(count);
  return threads > 1 && first.samples.isResident() && second.samples.isResident() ? threads : 1;
}

}  // namespace

namespace {

// A pair with a file on disk, a piece at a time as it is read, on this thread: the reads keep it
// waiting for the disk, and the system reads ahead of them. Null, or the record whose file gave
// fewer samples than its header promised (cut meanwhile).
const PGM* sumInPieces(const PGM& first, const PGM& second, std::uint64_t& sum) {
  const SumSquaredDifferencesKernel kernel = fastestKernel();
  sum = 0;
  return readPairInPieces(first, second,
                          [&](const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
                            sum += kernel(a, b, length);
                          });
}

// Up to this many threads, reading an aged file's pages costs less than faulting them in; more
// threads fault them in faster than they read them. A pair smaller than a thread's share gains
// less than the pieces it would be read into cost. A 32-bit process maps no file on a huge-page
// boundary, so there fresh files fault in 64 KiB pieces too, and reading them lost: none is read
// (docs/performance.md, aged files).
constexpr unsigned kMostThreadsReadingAgedFiles = sizeof(void*) >= 8 ? 3 : 0;

// A pair of fewer samples than two reading windows is read faster on one thread than on two: the
// second thread's start and pieces cost more than its share of the reading saves.
constexpr std::size_t kReadOnOneThreadBelow = 2 * kReadWindow;

// A pair summed on threads, each file's part of each window where it reads cheapest
// (readPairWhereCheapest: memory in place), and which of them came up short.
struct CheapestReads {
  const PGM& first;
  const PGM& second;
  SumSquaredDifferencesKernel kernel;
  std::atomic<bool> firstCut{false};
  std::atomic<bool> secondCut{false};
};

std::uint64_t sumWhereCheapest(void* context, std::size_t begin, std::size_t end) {
  auto& reads = *static_cast<CheapestReads*>(context);
  std::uint64_t sum = 0;
  const PGM* cut =
      readPairWhereCheapest(reads.first, reads.second, begin, end,
                            [&](const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
                              sum += reads.kernel(a, b, length);
                            });
  if (cut != nullptr) {
    (cut == &reads.second ? reads.secondCut : reads.firstCut).store(true);
  }
  return sum;
}

// The exact sum; null, or the record whose file on disk came up short.
const PGM* sumOfPair(const PGM& first, const PGM& second, std::uint64_t& sum) {
  const FaultsReachTheGuard faults;  // the workers start with this thread's signal mask
  if (first.samples.isOnDisk() || second.samples.isOnDisk()) {
    return sumInPieces(first, second, sum);
  }
  const std::size_t count = first.sampleCount();
  const unsigned threads = threadsForPair(first, second, count);
  if (threads > kMostThreadsReadingAgedFiles || count < kSamplesPerThread) {
    sum = sumSquaredDifferencesOnThreads(first.samples.get(), second.samples.get(), count, threads);
    return nullptr;
  }
  if (count < kReadOnOneThreadBelow) {
    // Asked once, in its middle, for the whole pair: too small to give a thread windows of its own.
    const bool readSecond = second.samples.inSmallPiecesAt(count / 2);
    const bool readFirst = first.samples.inSmallPiecesAt(count / 2);
    if (!readFirst && !readSecond) {
      sum =
          sumSquaredDifferencesOnThreads(first.samples.get(), second.samples.get(), count, threads);
      return nullptr;
    }
    const SumSquaredDifferencesKernel kernel = fastestKernel();
    SampleBuffer pieces;
    sum = 0;
    return readPairAsDecided(first, second, 0, count, readFirst, readSecond, pieces,
                             [&](const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
                               sum += kernel(a, b, length);
                             });
  }
  CheapestReads reads{first, second, fastestKernel()};
  sum = sumRangesOnThreads(count, threads, sumWhereCheapest, &reads);
  return reads.secondCut ? &second : reads.firstCut ? &first : nullptr;
}

}  // namespace

double computePSNR(const PGM& first, const PGM& second) {
  std::uint64_t sum = 0;
  sumOfPair(first, second, sum);
  return psnrOfSum(sum, first.sampleCount());
}

const char* computeCheckedSum(const PGM& first, const PGM& second, std::uint64_t& sum,
                              const PGM*& culprit) {
  // The test image (`second`, as the tool passes it) is blamed first: also for a file on disk
  // that came up short while the test image's file changed too.
  const PGM* const order[] = {&second, &first};
  const auto blameOfCut = [&](const PGM* cut) {
    return cut == &second || second.samples.fileChanged() ? 0 : 1;
  };
  if (const PGM* cut = sumOfPair(first, second, sum)) {
    culprit = order[blameOfCut(cut)];
    return pgm_messages::kCouldNotReadSamples;
  }
  const int blamed = second_look::fileToBlame(
      order, [](const PGM& image) { return image.samples.change(); },
      [](const PGM& image) { image.samples.restampFile(); },
      [&] {
        std::uint64_t again = 0;
        const PGM* cut = sumOfPair(first, second, again);
        return cut != nullptr ? blameOfCut(cut)
               : again != sum ? second_look::kDiffers
                              : second_look::kSame;
      });
  if (blamed == second_look::kStands) {
    return nullptr;
  }
  culprit = order[blamed];
  return pgm_messages::kCouldNotReadSamples;
}

const char* computeCheckedPSNR(const PGM& first, const PGM& second, double& psnr,
                               const PGM*& culprit) {
  std::uint64_t sum = 0;
  const char* error = computeCheckedSum(first, second, sum, culprit);
  psnr = psnrOfSum(sum, first.sampleCount());
  return error;
}

double psnrOfSum(const WideSum& sum, const WideSum& count, std::uint32_t peak) {
  const std::uint64_t peakSquared = std::uint64_t{peak} * peak;
  const double mse = sum.toDouble() / count.toDouble();
  const double value = 10.0 * std::log10(static_cast<double>(peakSquared) / mse);
  // Each platform's log10 may round its last bit otherwise: near a boundary of the printed
  // digits, the exact value decides.
  return onTheSideOfTheExactValue(value, peakSquared, count, sum);
}

double psnrOfSum(std::uint64_t sum, std::size_t count) {
  return psnrOfSum(WideSum{sum}, WideSum{count});
}
