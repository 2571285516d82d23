#pragma once

#include <cstdint>
#include <string>

// An unsigned sum of 128 bits, exact: the squared errors of ten million large pairs pass 2^64,
// and so do 16-bit samples of one large plane. Plain 64-bit halves, for every target (i686 has no
// 128-bit integer type).
struct WideSum {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  WideSum() = default;
  WideSum(std::uint64_t value) : low(value) {}  // NOLINT: a count is a sum of one term
  WideSum(std::uint64_t high_, std::uint64_t low_) : high(high_), low(low_) {}

  void add(std::uint64_t value) {
    low += value;
    high += low < value ? 1 : 0;
  }
  void add(const WideSum& other) {
    add(other.low);
    high += other.high;
  }
  bool isZero() const { return high == 0 && low == 0; }
  // The nearest double but for one rounding of each half: high x 2^64 is exact.
  double toDouble() const {
    return static_cast<double>(high) * 18446744073709551616.0 + static_cast<double>(low);
  }
  // Its decimal digits, exactly.
  std::string toDecimal() const;

  friend bool operator==(const WideSum&, const WideSum&) = default;
};
