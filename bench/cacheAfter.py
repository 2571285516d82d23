#!/usr/bin/env python3
"""How a reader of a cold pair leaves the page cache: the page faults of a later warm psnr run.

For each size, one pair of images; in each round, for each filler in turn, both files are evicted
(each eviction checked with fincore, as compareTools.py --cold does), the filler reads the pair
from disk, and psnr then reads it again from the page cache. The fillers: `cat A B`, the reading
baseline (128 KiB preads), psnr itself, and the mapped baseline (which leaves the pair as
compareTools.py --aged does). Prints the median faults and wall time of the later psnr run by
filler, and the ratio of its faults to those after cat.

    python3 bench/cacheAfter.py --psnr build/psnr [--sizes 16,256] [--rounds 11] [--dir DIR]
        [--baseline PATH]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compareTools import build_baseline, evict, make_pair, run_once  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--psnr", default="build/psnr")
    parser.add_argument("--sizes", default="16,256", help="megapixels, square images")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--dir", default=None, help="where to put the images")
    parser.add_argument("--baseline", default=None,
                        help="a build of bench/baseline.cpp (default: built here, statically)")
    args = parser.parse_args()
    psnr = os.path.abspath(args.psnr)
    scratch = tempfile.TemporaryDirectory(prefix="psnr-baseline-")
    baseline = os.path.abspath(args.baseline) if args.baseline else build_baseline(scratch.name)
    fillers = [("cat", lambda t, r: ["cat", t, r]),
               ("read baseline", lambda t, r: [baseline, "--read", t, r]),
               ("psnr", lambda t, r: [psnr, t, r]),
               ("mapped baseline", lambda t, r: [baseline, t, r])]
    print("| pair | filled by | faults of the later psnr run | ÷ after cat | its wall (ms) |")
    print("|---|---|---|---|---|")
    for mp in filter(None, args.sizes.split(",")):
        side = int((int(mp) << 20) ** 0.5)
        with tempfile.TemporaryDirectory(dir=args.dir, prefix="psnr-bench-") as folder:
            test, ref = make_pair(folder, side, side, seed=side)
            os.sync()
            faults = {name: [] for name, _ in fillers}
            times = {name: [] for name, _ in fillers}
            for _ in range(args.rounds):
                for name, build in fillers:
                    evict(test, ref)
                    run_once(build(test, ref), 300, False)
                    elapsed, later, _, _ = run_once([psnr, test, ref], 300, False)
                    faults[name].append(later)
                    times[name].append(elapsed)
            after_cat = faults["cat"]
            for name, _ in fillers:
                ratio = statistics.median(f / c for f, c in zip(faults[name], after_cat))
                print("| %s MP | %s | %d | %.2f | %.1f |" % (
                    mp, name, statistics.median(faults[name]), ratio,
                    1000 * statistics.median(times[name])))
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
