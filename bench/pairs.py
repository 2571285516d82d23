"""Distinct pairs of random PGM images in a folder, for the benchmarks of many pairs."""
import os


def write_pairs(folder, count, side, rng, height=None):
    """`count` (test, ref) pairs of side x side images (side x height with a height) written to
    `folder`, from `rng`. They are written by a child process: a large object freed here would
    raise the C library's thresholds for this process, which then hides how the tools under test
    give memory back."""
    height = height or side
    header = b"P5 %d %d 255\n" % (side, height)
    pairs = [tuple(os.path.join(folder, "%s%06d.pgm" % (kind, i)) for kind in ("test", "ref"))
             for i in range(count)]
    child = os.fork()
    if child == 0:
        try:
            for pair in pairs:
                for name in pair:
                    with open(name, "wb") as f:
                        f.write(header + rng.randbytes(side * height))
        finally:
            os._exit(0)
    _, status = os.waitpid(child, 0)
    if status != 0 or not all(os.path.exists(name) for pair in pairs for name in pair):
        raise SystemExit("could not write the pairs")
    return pairs
