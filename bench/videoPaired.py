#!/usr/bin/env python3
"""Two builds of psnr-video and cat on one CPU, paired: the ratio of each round's times.

    bench/videoPaired.py BEFORE_BUILD AFTER_BUILD TEST REF [--rounds 25] [--jobs 1]

Runs, in turns, BEFORE_BUILD/psnr-video --jobs 1, AFTER_BUILD/psnr-video --jobs 1 and cat of both
files into /dev/null, all on the first CPU this process may use (taskset), --rounds times (with
--jobs N above 1, psnr-video --jobs N on every CPU this process may use, cat as before); checks
that both builds give the same records; prints each median and the medians of the per-round
ratios after/before, after/cat and before/cat, with the load average. On a loaded machine the
ratios of runs made side by side hold better than any one time.
"""
import argparse
import os
import statistics
import subprocess
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("test")
    parser.add_argument("ref")
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--jobs", type=int, default=1)
    args = parser.parse_args()
    one = ["taskset", "-c", str(sorted(os.sched_getaffinity(0))[0])]
    pinned = one if args.jobs == 1 else []
    jobs = ["--jobs", str(args.jobs)]
    runs = {
        "before": pinned + [os.path.join(args.before, "psnr-video")] + jobs + [args.test, args.ref],
        "after": pinned + [os.path.join(args.after, "psnr-video")] + jobs + [args.test, args.ref],
        "cat": one + ["sh", "-c", 'cat "$0" "$1" > /dev/null', args.test, args.ref],
    }
    times = {name: [] for name in runs}
    records = {}
    for _ in range(args.rounds):
        for name, command in runs.items():
            start = time.monotonic()
            done = subprocess.run(command, capture_output=True)
            times[name].append(time.monotonic() - start)
            if done.returncode != 0:
                raise SystemExit("%s: status %d" % (name, done.returncode))
            records.setdefault(name, done.stdout)
    if records["before"] != records["after"]:
        raise SystemExit("the builds give different records")

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(times[a], times[b]))

    for name in runs:
        print("%s: median %.1f ms" % (name, 1000 * statistics.median(times[name])))
    print("after/before %.3f, after/cat %.3f, before/cat %.3f, load %s" % (
        ratio("after", "before"), ratio("after", "cat"), ratio("before", "cat"),
        " ".join(open("/proc/loadavg").read().split()[:3])))


if __name__ == "__main__":
    main()
