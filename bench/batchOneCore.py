#!/usr/bin/env python3
"""psnr-batch on the CPUs given (one core by default) beside psnr per pair and cat of the files.

    bench/batchOneCore.py BUILD_DIR [--pairs 300] [--size 1920x1080] [--rounds 21] [--cpus 0]

Writes the pairs to a temporary folder (warm in the page cache), then in each round, in an order
shuffled per round, runs `psnr-batch --jobs 1 LIST`, `psnr-batch LIST`, a shell loop of `psnr`
over the pairs and `cat` of every file, all on the CPUs given (taskset's list). Prints each way's
median time, its page faults, and the medians of the round-by-round ratios to psnr's per-pair
time and to cat. The values of psnr-batch and psnr must agree.
"""
import argparse
import os
import random
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compareTools import cpu_list, paired_ratio, run_once  # noqa: E402


def write_pairs(folder, count, width, height, rng):
    header = b"P5\n%d %d\n255\n" % (width, height)
    pairs = []
    for i in range(count):
        pair = []
        for kind in ("test", "ref"):
            name = os.path.join(folder, "%s%04d.pgm" % (kind, i))
            with open(name, "wb") as f:
                f.write(header + rng.randbytes(width * height))
            pair.append(name)
        pairs.append(pair)
    return pairs


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags = line.split(":", 1)[1].split()
                return " ".join(x for x in ("sse2", "avx2", "avx512bw") if x in flags)
    return "?"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--pairs", type=int, default=300)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--cpus", default="0")
    args = parser.parse_args()
    width, height = (int(x) for x in args.size.split("x"))
    psnr = os.path.join(args.build, "psnr")
    batch = os.path.join(args.build, "psnr-batch")
    os.sched_setaffinity(0, cpu_list(args.cpus))  # the runs inherit it
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as folder:
        pairs = write_pairs(folder, args.pairs, width, height, random.Random(1))
        listing = os.path.join(folder, "pairs.tsv")
        with open(listing, "w") as f:
            f.writelines("%s\t%s\n" % tuple(p) for p in pairs)
        loop = 'while read -r t r; do "$0" "$t" "$r"; echo; done < "$1"'
        ways = {
            "psnr-batch --jobs 1": [batch, "--jobs", "1", listing],
            "psnr-batch": [batch, listing],
            "psnr, a shell loop": ["sh", "-c", loop, psnr, listing],
            "cat": ["cat"] + [name for pair in pairs for name in pair],
        }
        times = {way: [] for way in ways}
        faults = {way: [] for way in ways}
        outputs = {}
        rng = random.Random(2)
        for _ in range(args.rounds):
            order = list(ways)
            rng.shuffle(order)
            for way in order:
                elapsed, faulted, out, err = run_once(ways[way], 600, way != "cat")
                assert elapsed is not None, way + " timed out"
                times[way].append(elapsed)
                faults[way].append(faulted)
                outputs[way] = out
        values = [line.split("\t")[2] for line in outputs["psnr-batch --jobs 1"].splitlines()]
        assert values == outputs["psnr, a shell loop"].split(), "psnr-batch and psnr differ"
        per_pair = [t / args.pairs for t in times["psnr, a shell loop"]]
        print("%d pairs of %dx%d, CPUs %s (%s), %d rounds, load %.2f before and %.2f after" %
              (args.pairs, width, height, args.cpus, cpu_flags(), args.rounds, load,
               os.getloadavg()[0]))
        print("| way | median ms | page faults | ÷ psnr per pair | ÷ cat |")
        print("|---|---|---|---|---|")
        for way in ways:
            pair_times = [t / args.pairs for t in times[way]]
            print("| %s | %.1f | %d | %.2f | %.2f |" %
                  (way, statistics.median(times[way]) * 1e3, statistics.median(faults[way]),
                   paired_ratio(pair_times, per_pair), paired_ratio(times[way], times["cat"])))


if __name__ == "__main__":
    main()
