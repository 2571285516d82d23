#!/usr/bin/env python3
"""Writes printedDigits.tsv: sums of squared differences, sample counts and the PSNR text that the
exact value rounds to ("%.4lf", "inf" for a zero sum), for the table test of every build.

    python3 tests/data/printedDigits.py > tests/data/printedDigits.tsv

Half the rows lie within 1e-9 of a boundary of the printed digits, where a platform's log10 can
decide the last digit, the other half anywhere; all come from a fixed seed. The exact value is
computed with Python's decimal module, 50 digits.
"""
import decimal
import random

decimal.getcontext().prec = 50
TEN = decimal.Decimal(10)
LN10 = TEN.ln()


def exact(sse, count):
    return 10 * (decimal.Decimal(65025 * count) / decimal.Decimal(sse)).ln() / LN10


def text(value):
    return str(value.quantize(decimal.Decimal("0.0001"), rounding=decimal.ROUND_HALF_EVEN))


def near_boundary(value):
    """Distance from the nearest boundary of the fourth decimal, an odd multiple of 1/20000."""
    scaled = value * 20000
    odd = 2 * (scaled / 2).to_integral_value(rounding=decimal.ROUND_FLOOR) + 1
    return abs(scaled - odd) / 20000


def main():
    rng = random.Random(20261221)
    rows = {}
    # The pair of 20000 x 20000 whose exact PSNR is 20.17984999...: x87 arithmetic printed 20.1799.
    count = 20000 * 20000
    sse = round(65025 * count / 10 ** (20.17985 / 10))
    candidates = [(s, count) for s in range(sse - 200, sse + 200)]
    candidates.sort(key=lambda c: near_boundary(exact(*c)))
    rows[candidates[0]] = None
    rows[(0, 1)] = None
    rows[(65025, 1)] = None  # 0 dB: every difference 255
    rows[(1, 65535 * 65535)] = None  # the highest finite value of an image
    hugging = 0
    while hugging < 60000:
        width, height = rng.randint(1, 65535), rng.randint(1, 65535)
        count = width * height
        boundary = (2 * rng.randint(0, 2000000) + 1) / 20000  # up to 200 dB
        sse = round(65025 * count / 10 ** (boundary / 10))
        if not 1 <= sse <= 65025 * count:
            continue
        value = exact(sse, count)
        distance = near_boundary(value)
        if 1e-30 < distance < 1e-9 and (sse, count) not in rows:
            rows[(sse, count)] = None
            hugging += 1
    anywhere = 0
    while anywhere < 60000:
        count = rng.randint(1, 65535) * rng.randint(1, 65535)
        sse = rng.randint(1, 65025 * count) if rng.random() < 0.5 else rng.randint(1, 1 << 20)
        if sse > 65025 * count or (sse, count) in rows:
            continue
        if near_boundary(exact(sse, count)) > 1e-30:
            rows[(sse, count)] = None
            anywhere += 1
    print("# sum\tcount\tprinted: written by tests/data/printedDigits.py")
    for sse, count in rows:
        printed = "inf" if sse == 0 else text(exact(sse, count))
        print("%d\t%d\t%s" % (sse, count, printed))


if __name__ == "__main__":
    main()
