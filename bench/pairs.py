"""Distinct pairs of random PGM images in a folder, for the benchmarks of many pairs."""
import os


def write_pairs(folder, count, side, rng):
    """`count` (test, ref) pairs of side x side images written to `folder`, from `rng`."""
    header = b"P5 %d %d 255\n" % (side, side)
    pairs = []
    for i in range(count):
        pair = []
        for kind in ("test", "ref"):
            name = os.path.join(folder, "%s%06d.pgm" % (kind, i))
            with open(name, "wb") as f:
                f.write(header + rng.randbytes(side * side))
            pair.append(name)
        pairs.append(tuple(pair))
    return pairs
