#!/usr/bin/env python3
"""Writes the rows of ExactRounding.AValueAnUlpFromABoundaryTakesTheExactValuesSide
(tests/metricTest.cpp): a numerator and a denominator below 2^53 whose 10 log10 lies within 5e-17
of a boundary of "%.4lf" rounding, the double nearest that boundary on its wrong side, and the
digits the exact value rounds to.

    python3 tests/data/nearBoundaries.py

So close, only error-free steps tell the side: a product or a sum that drops its rounding error
gets many rows wrong. From a fixed seed, with Python's decimal module, 60 digits.
"""
import decimal
import math
import random

decimal.getcontext().prec = 60
TEN = decimal.Decimal(10)


def exact(numerator, denominator):
    return TEN * (decimal.Decimal(numerator) / decimal.Decimal(denominator)).ln() / TEN.ln()


def main():
    random.seed(33)
    rows = 0
    while rows < 240:
        boundary = decimal.Decimal(2 * random.randrange(500, 30000) + 1) / 20000  # 0.05 to 3
        denominator = random.randrange(2**51, 2**53)
        numerator = int((denominator * TEN ** (boundary / TEN)).to_integral_value())
        if not 0 < numerator < 2**53:
            continue
        value = exact(numerator, denominator)
        offset = value - boundary
        if offset == 0 or abs(offset) > decimal.Decimal("5e-17"):
            continue
        toward = -math.inf if offset > 0 else math.inf
        wrong = float(boundary)
        while (decimal.Decimal(wrong) >= boundary) if offset > 0 else (decimal.Decimal(wrong) <= boundary):
            wrong = math.nextafter(wrong, toward)
        print('    {%du, %du, %s, "%s"},' % (numerator, denominator, wrong.hex(),
                                          "%.4f" % value.quantize(decimal.Decimal("0.0001"))))
        rows += 1


main()
