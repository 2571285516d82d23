/*
 * Folds one score at a time into running extremes, a sum of the finite scores and exact totals,
 * from which the pooled PSNR is computed on request.
 */
#include "summary.h"

#include <cmath>

#include "computePSNR.h"

Summary::Reached Summary::add(double psnr, const WideSum& sse, const WideSum& samples) {
  // Failed frames count too, and this is read before scored_ grows: after two scored and one
  // failed, the position is 3.
  const std::uint64_t at = scored_ + failed_;
  Reached reached;
  // The strict comparison keeps the earliest of equal scores.
  if (scored_ == 0 || psnr < min_) {
    min_ = psnr;
    minAt_ = at;
    reached.min = true;
  }
  if (scored_ == 0 || psnr > max_) {
    max_ = psnr;
    maxAt_ = at;
    reached.max = true;
  }
  ++scored_;
  if (std::isfinite(psnr)) {
    ++finite_;
    finiteSum_ += psnr;
  }
  sse_.add(sse);
  samples_.add(samples);
  return reached;
}

double Summary::pooled(std::uint32_t peak) const {
  return psnrOfSum(sse_, samples_, peak);
}
