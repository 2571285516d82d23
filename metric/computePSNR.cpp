#include "computePSNR.h"

#include <algorithm>
#include <cmath>

#include "MappedFiles.h"
#include "PGMMessages.h"
#include "exactRounding.h"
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
  const std::size_t count = first.sampleCount();
  sum = 0;
  for (std::size_t offset = 0; offset < count; offset += SampleBuffer::kPiece) {
    const std::size_t length = std::min(SampleBuffer::kPiece, count - offset);
    const std::uint8_t* a = first.samples.samplesAt(offset, length);
    if (a == nullptr) {
      return &first;
    }
    const std::uint8_t* b = second.samples.samplesAt(offset, length);
    if (b == nullptr) {
      return &second;
    }
    sum += kernel(a, b, length);
  }
  return nullptr;
}

// The exact sum; null, or the record whose file on disk came up short.
const PGM* sumOfPair(const PGM& first, const PGM& second, std::uint64_t& sum) {
  const FaultsReachTheGuard faults;  // the workers start with this thread's signal mask
  if (first.samples.isOnDisk() || second.samples.isOnDisk()) {
    return sumInPieces(first, second, sum);
  }
  const std::size_t count = first.sampleCount();
  sum = sumSquaredDifferencesOnThreads(first.samples.get(), second.samples.get(), count,
                                       threadsForPair(first, second, count));
  return nullptr;
}

}  // namespace

double computePSNR(const PGM& first, const PGM& second) {
  std::uint64_t sum = 0;
  sumOfPair(first, second, sum);
  return psnrOfSum(sum, first.sampleCount());
}

const char* computeCheckedSum(const PGM& first, const PGM& second, std::uint64_t& sum,
                              const PGM*& culprit) {
  if (const PGM* cut = sumOfPair(first, second, sum)) {
    culprit = cut;
    return pgm_messages::kCouldNotReadSamples;
  }
  const PGM* const order[] = {&second, &first};
  for (const bool secondLook : {false, true}) {
    const PGM* moved = nullptr;
    for (const PGM* image : order) {
      if (!image->samples.fileChanged()) {
        continue;
      }
      if (secondLook || !image->samples.onlyChangeTimeMoved()) {
        culprit = image;
        return pgm_messages::kCouldNotReadSamples;
      }
      moved = moved != nullptr ? moved : image;
    }
    if (moved == nullptr) {
      return nullptr;
    }
    for (const PGM* image : order) {
      image->samples.restampFile();
    }
    std::uint64_t again = 0;
    if (const PGM* cut = sumOfPair(first, second, again); cut != nullptr || again != sum) {
      culprit = cut != nullptr ? cut : moved;
      return pgm_messages::kCouldNotReadSamples;
    }
  }
  return nullptr;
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
