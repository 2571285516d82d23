#!/usr/bin/env python3
"""psnr.psnr_many against a ThreadPoolExecutor over psnr.psnr, and a plain loop, on many pairs.

    PYTHONPATH=BUILD/python /usr/bin/python3 bench/psnrMany.py [--pairs 10000] [--side 256]
        [--height H] [--rounds 5] [--jobs N] [--only psnr_many,ThreadPoolExecutor,loop]

Writes the pairs to a temporary folder (in the page cache, as a test set just decoded is), then
times the three ways in rounds, each round in a new order, and prints the median microseconds
per pair and page faults per call of each, and the ratios. All must give the same values.
"""
import argparse
import concurrent.futures
import os
import random
import resource
import statistics
import tempfile
import time

import psnr
from pairs import write_pairs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--side", type=int, default=256)
    parser.add_argument("--height", type=int, default=None, help="when not --side")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--only", default=None, help="the ways to time, comma-separated")
    args = parser.parse_args()
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as folder:
        pairs = write_pairs(folder, args.pairs, args.side, rng, args.height)

        pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs)
        ways = {
            "psnr_many": lambda: psnr.psnr_many(pairs, jobs=args.jobs),
            "ThreadPoolExecutor": lambda: list(pool.map(lambda p: psnr.psnr(*p), pairs)),
            "loop": lambda: [psnr.psnr(t, r) for t, r in pairs],
        }
        if args.only:
            ways = {name: way for name, way in ways.items() if name in args.only.split(",")}
        # The values each way must give, from the first way timed: a warm-up run of another way
        # first would leave the heap in its own state.
        expected = None
        times = {name: [] for name in ways}
        faults = {name: [] for name in ways}
        for _ in range(args.rounds):
            order = list(ways)
            rng.shuffle(order)
            for name in order:
                before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                start = time.perf_counter()
                values = ways[name]()
                times[name].append(time.perf_counter() - start)
                faults[name].append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
                expected = values if expected is None else expected
                if values != expected:
                    raise SystemExit("%s gave other values than the first way" % name)
        pool.shutdown()
    print("%d pairs of %d x %d, %d jobs, median of %d rounds" %
          (args.pairs, args.side, args.height or args.side, args.jobs, args.rounds))
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, seconds in medians.items():
        print("  %-20s %8.1f us per pair, %8d page faults a call" %
              (name, seconds / args.pairs * 1e6, statistics.median(faults[name])))
    for name in ("ThreadPoolExecutor", "loop"):
        if name in medians and "psnr_many" in medians:
            print("  %s / psnr_many: %.2f" % (name, medians[name] / medians["psnr_many"]))


if __name__ == "__main__":
    main()
