#pragma once

#include <cstdint>

#include "wideSum.h"

// A stream of values in input order (pairs, frames, a plane of each frame), gathered so that
// summaries of parts of it pool exactly: the sums are exact integers.
class Summary {
 public:
  // Which extremes a value reached first: the first value to reach one keeps it (ties go to it).
  struct Reached {
    bool min = false;
    bool max = false;
  };

  // A value that could not be had (a pair that failed).
  void addFailed() { ++failed_; }
  // A value, `psnr` of the exact sums `sse` over `samples`.
  Reached add(double psnr, const WideSum& sse, const WideSum& samples);

  std::uint64_t scored() const { return scored_; }
  std::uint64_t failed() const { return failed_; }
  // Whether a value is finite, and so whether there is a mean.
  bool hasMean() const { return finite_ > 0; }
  // The mean of the finite values; only when hasMean().
  double mean() const { return finiteSum_ / static_cast<double>(finite_); }
  // 10 log10(peak^2 x sum N / sum SSE), with the digits psnr's exact rounding gives; only when
  // scored() > 0.
  double pooled(std::uint32_t peak = 255) const;
  // The extremes, and where each came first: the index of its value among all added, failed
  // ones included. Only when scored() > 0.
  double min() const { return min_; }
  double max() const { return max_; }
  std::uint64_t minAt() const { return minAt_; }
  std::uint64_t maxAt() const { return maxAt_; }
  const WideSum& sse() const { return sse_; }
  const WideSum& samples() const { return samples_; }

 private:
  std::uint64_t scored_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t finite_ = 0;
  double finiteSum_ = 0;
  double min_ = 0;
  double max_ = 0;
  std::uint64_t minAt_ = 0;
  std::uint64_t maxAt_ = 0;
  WideSum sse_;
  WideSum samples_;
};
