#include "exactRounding.h"

#include <cmath>

// This file is compiled with -ffp-contract=off: a fused multiply-add would change the error-free
// steps below, and with them the decision, on machines that have one.

namespace {

// An unevaluated sum hi + lo, |lo| at most half an ulp of hi: about 106 bits.
struct Wide {
  double hi;
  double lo;
};

Wide twoSum(double a, double b) {
  const double s = a + b;
  const double v = s - a;
  return {s, (a - (s - v)) + (b - v)};
}

Wide fastTwoSum(double a, double b) {  // |a| >= |b|
  const double s = a + b;
  return {s, b - (s - a)};
}

Wide twoProduct(double a, double b) {
  const auto split = [](double x) {
    const double c = 134217729.0 * x;  // 2^27 + 1
    const double high = c - (c - x);
    return Wide{high, x - high};
  };
  const double p = a * b;
  const Wide x = split(a);
  const Wide y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

Wide add(Wide a, Wide b) {
  const Wide s = twoSum(a.hi, b.hi);
  return fastTwoSum(s.hi, s.lo + a.lo + b.lo);
}

Wide negate(Wide a) {
  return {-a.hi, -a.lo};
}

Wide multiply(Wide a, Wide b) {
  const Wide p = twoProduct(a.hi, b.hi);
  return fastTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Wide divide(Wide a, Wide b) {
  const double q1 = a.hi / b.hi;
  const Wide r1 = add(a, negate(multiply(b, {q1, 0})));
  const double q2 = r1.hi / b.hi;
  const Wide r2 = add(r1, negate(multiply(b, {q2, 0})));
  const double q3 = r2.hi / b.hi;
  return add(fastTwoSum(q1, q2), {q3, 0});
}

constexpr Wide kLn2{0.6931471805599453, 2.3190468138462996e-17};
constexpr Wide kLn10{2.302585092994046, -2.1707562233822494e-16};

// ln x of a positive double, to about 1e-31: x = f 2^e with f in [0.7, 1.4), and
// ln f = 2 atanh((f - 1) / (f + 1)), whose series gains 5 bits a term.
Wide naturalLog(double x) {
  int exponent = 0;
  double f = std::frexp(x, &exponent);  // exact: f in [0.5, 1)
  if (f < 0.70710678118654752) {
    f *= 2;
    --exponent;
  }
  const Wide t = divide({f - 1, 0}, twoSum(f, 1));  // f - 1 is exact for f in [0.5, 2]
  const Wide t2 = multiply(t, t);
  Wide power = t;
  Wide series = t;
  for (int k = 3; k < 80 && std::fabs(power.hi) > 1e-40; k += 2) {
    power = multiply(power, t2);
    series = add(series, divide(power, {static_cast<double>(k), 0}));
  }
  return add(multiply(kLn2, {static_cast<double>(exponent), 0}), multiply(series, {2, 0}));
}

// ln n of a positive integer: n = h + r with h a double near n, found exactly in 64-bit halves,
// and ln n = ln h + ln(1 + r / h), |r / h| at most 2^-51 so that two terms do.
Wide naturalLog(const WideSum& n) {
  constexpr double k2To64 = 18446744073709551616.0;
  double h = n.toDouble();
  if (h >= k2To64 * k2To64) {
    h = std::nextafter(h, 0.0);  // n rounded up to 2^128, whose high half has no 64 bits
  }
  const double hHigh = std::floor(h / k2To64);
  const WideSum hWide{static_cast<std::uint64_t>(hHigh),
                      static_cast<std::uint64_t>(h - hHigh * k2To64)};
  const bool below = n.high < hWide.high || (n.high == hWide.high && n.low < hWide.low);
  const WideSum& larger = below ? hWide : n;
  const WideSum& smaller = below ? n : hWide;
  const WideSum distance{larger.high - smaller.high - (larger.low < smaller.low ? 1 : 0),
                         larger.low - smaller.low};
  const double r = below ? -distance.toDouble() : distance.toDouble();
  const Wide t = divide({r, 0}, {h, 0});
  return add(naturalLog(h), add(t, {-0.5 * t.hi * t.hi, 0}));
}

// The sign of value * 20000 - odd, exactly: where a double lies against the boundary odd / 20000.
int sideOf(double value, double odd) {
  const Wide p = twoProduct(value, 20000.0);
  const Wide d = add(p, {-odd, 0});
  return d.hi > 0 ? 1 : d.hi < 0 ? -1 : 0;
}

}  // namespace

double onTheSideOfTheExactValue(double value, std::uint64_t factor, const WideSum& numerator,
                                const WideSum& denominator) {
  if (!std::isfinite(value) || value < 0 || value > 1e6 || factor == 0 || numerator.isZero() ||
      denominator.isZero()) {
    return value;
  }
  // The boundaries of "%.4lf" lie at odd multiples of 1/20000; almost every value is far from
  // the nearest one, and keeps its digits whatever the last bits of its log10.
  const double scaled = value * 20000.0;
  const double odd = 2 * std::floor(scaled / 2) + 1;
  if (std::fabs(scaled - odd) > 2e-5) {
    return value;
  }
  const Wide ln =
      add(add(naturalLog(WideSum{factor}), naturalLog(numerator)), negate(naturalLog(denominator)));
  const Wide exact = multiply(divide(ln, kLn10), {10, 0});
  const Wide offset = add(multiply(exact, {20000, 0}), {-odd, 0});
  // The series and the steps above are good to about 1e-26 here: closer than that, undecided.
  if (std::fabs(offset.hi) < 1e-20) {
    return value;
  }
  const int side = offset.hi > 0 ? 1 : -1;
  const double toward = side > 0 ? HUGE_VAL : 0.0;
  for (int steps = 0; steps < 64 && sideOf(value, odd) != side; ++steps) {
    value = std::nextafter(value, toward);
  }
  return value;
}
