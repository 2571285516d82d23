#include "computePSNR.h"

#include <cmath>

#include "threadedSum.h"

double computePSNR(const PGM& first, const PGM& second) {
  const std::size_t count = first.sampleCount();
  const std::uint64_t sum = sumSquaredDifferencesOnThreads(
      first.samples.get(), second.samples.get(), count, threadsForThisProcess(count));
  // This order of operations, each rounded to double, fixes the last printed digit.
  const double mse = static_cast<double>(sum) / static_cast<double>(count);
  const double ratio = 65025.0 / mse;
  return 10.0 * std::log10(ratio);
}
