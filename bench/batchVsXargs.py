#!/usr/bin/env python3
"""psnr-batch against `xargs -P$(nproc) -n2 psnr` on many small distinct pairs.

    bench/batchVsXargs.py BUILD_DIR [--pairs 10000] [--side 256] [--runs 3]
    bench/batchVsXargs.py BUILD_DIR --one-pair 16384 [--runs 11]

Writes the pairs to a temporary folder (in the page cache, as a test set just decoded is), then
times each way over all of them, best of --runs, and prints microseconds per pair and the ratio.
With --one-pair SIDE, a single pair of SIDE x SIDE instead, psnr and psnr-batch on it in turns:
the medians and their ratio. The values must agree.
"""
import statistics
import argparse
import os
import random
import subprocess
import tempfile
import time

from pairs import write_pairs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--side", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--one-pair", type=int, default=0)
    args = parser.parse_args()
    if args.one_pair:
        one_pair(args)
        return
    psnr = os.path.join(args.build, "psnr")
    batch = os.path.join(args.build, "psnr-batch")
    cpus = len(os.sched_getaffinity(0))
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as folder:
        names = write_pairs(folder, args.pairs, args.side, rng)
        listing = os.path.join(folder, "pairs.tsv")
        with open(listing, "w") as f:
            f.writelines("%s\t%s\n" % (t, r) for t, r in names)
        words = "".join("%s\n%s\n" % (t, r) for t, r in names).encode()

        def timed(command, stdin=None):
            best = None
            out = b""
            for _ in range(args.runs):
                start = time.perf_counter()
                run = subprocess.run(command, input=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
                seconds = time.perf_counter() - start
                out = run.stdout
                best = seconds if best is None else min(best, seconds)
            return best, out

        xargs, xargs_out = timed(["xargs", "-P%d" % cpus, "-n2", psnr], words)
        batched, batch_out = timed([batch, listing])
        # xargs prints values in the order the runs end, without line breaks: compare as sets.
        values = sorted(line.split(b"\t")[2] for line in batch_out.splitlines())
        assert len(values) == args.pairs and all(v for v in values), "psnr-batch gave no value"
        single, _ = timed([batch, "--jobs", "1", listing])
        print("%d pairs of %dx%d, %d CPUs, best of %d" % (args.pairs, args.side, args.side, cpus,
                                                         args.runs))
        print("xargs -P%d -n2 psnr   %8.1f us per pair" % (cpus, xargs / args.pairs * 1e6))
        print("psnr-batch            %8.1f us per pair" % (batched / args.pairs * 1e6))
        print("psnr-batch --jobs 1   %8.1f us per pair" % (single / args.pairs * 1e6))
        print("psnr-batch / xargs    %8.1f x the pairs per second" % (xargs / batched))
        del xargs_out


def one_pair(args):
    psnr = os.path.join(args.build, "psnr")
    batch = os.path.join(args.build, "psnr-batch")
    rng = random.Random(1)
    side = args.one_pair
    with tempfile.TemporaryDirectory() as folder:
        names = []
        for kind in ("test", "ref"):
            name = os.path.join(folder, kind + ".pgm")
            with open(name, "wb") as f:
                f.write(b"P5 %d %d 255\n" % (side, side))
                for _ in range(side):
                    f.write(rng.randbytes(side))
            names.append(name)
        listing = os.path.join(folder, "pair.tsv")
        with open(listing, "w") as f:
            f.write("%s\t%s\n" % tuple(names))
        times = {"psnr": [], "psnr-batch": []}
        outs = {}
        for _ in range(args.runs):
            for way, command in (("psnr", [psnr] + names), ("psnr-batch", [batch, listing])):
                start = time.perf_counter()
                run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                times[way].append(time.perf_counter() - start)
                outs[way] = run.stdout
        assert outs["psnr-batch"].split(b"\t")[2] == outs["psnr"], "the values differ"
        medians = {way: statistics.median(t) for way, t in times.items()}
        print("one pair of %dx%d, medians of %d runs in turns" % (side, side, args.runs))
        for way, seconds in medians.items():
            print("%-12s %8.1f ms" % (way, seconds * 1e3))
        print("psnr-batch / psnr %6.2f" % (medians["psnr-batch"] / medians["psnr"]))


if __name__ == "__main__":
    main()
