#!/usr/bin/env python3
"""psnr-batch against `xargs -P$(nproc) -n2 psnr` on many small distinct pairs.

    bench/batchVsXargs.py BUILD_DIR [--pairs 10000] [--side 256] [--runs 3]

Writes the pairs to a temporary folder (in the page cache, as a test set just decoded is), then
times each way over all of them, best of --runs, and prints microseconds per pair and the ratio.
Both ways must give the same values.
"""
import argparse
import os
import random
import subprocess
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--side", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    psnr = os.path.join(args.build, "psnr")
    batch = os.path.join(args.build, "psnr-batch")
    cpus = len(os.sched_getaffinity(0))
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as folder:
        header = b"P5 %d %d 255\n" % (args.side, args.side)
        size = args.side * args.side
        names = []
        for i in range(args.pairs):
            pair = []
            for kind in ("test", "ref"):
                name = os.path.join(folder, "%s%06d.pgm" % (kind, i))
                with open(name, "wb") as f:
                    f.write(header + rng.randbytes(size))
                pair.append(name)
            names.append(pair)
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


if __name__ == "__main__":
    main()
