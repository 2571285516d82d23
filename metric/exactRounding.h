#pragma once

#include <cstdint>

#include "wideSum.h"

// `value`, an approximation of 10 log10(factor x numerator / denominator), moved by the few ulps
// it takes to lie on the same side of the nearest boundary of "%.4lf" rounding as the exact
// value: the printed digits then depend on no platform's libm or floating-point unit. Only a
// value within 1e-9 of such a boundary is looked at closely, in double-double arithmetic made of
// plain double operations; one too close to decide, or a ratio with a zero term, is left as it
// is.
double onTheSideOfTheExactValue(double value, std::uint64_t factor, const WideSum& numerator,
                                const WideSum& denominator);
