#!/usr/bin/env python3
"""Races psnr against another process that changes one of its files while it runs.

Each race starts psnr on a pair, and after a random delay within the run cuts the test or the
reference file short, extends it, rewrites it in place with other samples, or renames another
image over it; then puts the pair back. Every outcome must be the value of a state of the two
files, or one error line on standard error with status 1 and nothing on standard output. A file
rewritten in place passes through every state in which a first part of it is new: page by page,
since the system copies a write into the page cache one page after another.

    raceCuts.py PSNR [--races N] [--side PIXELS] [--seed S] [--cold | --aged] [--wine]

--cold evicts both files from the page cache before each race (as compareTools.py --cold does,
checked with fincore), so that psnr reads them from disk rather than through a mapping. --aged
evicts them and reads them back with no read-ahead, so that the page cache holds them in small
pieces and psnr maps them and reads them with pread (on up to three threads, from 1449 x 1449 on).
--wine judges a psnr.exe that PSNR runs under wine: the lines wine writes of itself to the same
standard error (its own faults among them) are set aside, and psnr.exe is judged by what it
printed and returned, so that such lines pass beside a right outcome and never excuse a wrong one.

Prints a line per kind of race and a total; exits 1 if any outcome was wrong.
"""
import argparse
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compareTools import evict  # noqa: E402


def pgm(side, seed):
    rng = random.Random(seed)
    row = bytes(rng.randrange(256) for _ in range(side))
    # Rows shifted by their index: cheap to make, different everywhere.
    samples = b"".join(row[y % side:] + row[:y % side] for y in range(side))
    return b"P5 %d %d 255\n" % (side, side) + samples


def page_sums(test, ref):
    """The sum of squared differences of each page of the files, with the header's bytes in
    the first page."""
    header = test.index(b"\n") + 1
    sums, page = [], 4096
    for start in range(0, len(test), page):
        first = max(start, header)
        sums.append(sum((a - b) * (a - b) for a, b in zip(test[first:start + page],
                                                          ref[first:start + page])))
    return sums


def printed(total, count):
    """What psnr prints for a sum, in its order of operations."""
    return b"inf" if total == 0 else b"%.4f" % (10.0 * math.log10(65025.0 / (total / count)))


def rewrite_values(old, new, count):
    """The value of every state of a rewrite in place: the first k pages new, the rest old."""
    values = set()
    for k in range(len(old) + 1):
        values.add(printed(sum(new[:k]) + sum(old[k:]), count))
    return values


def wine_lines(err):
    """Splits standard error into psnr's own bytes and the lines wine writes of itself: those that
    begin "wine: ", and its debugger's report of a fault from "Unhandled exception: " on, but for
    the lines psnr writes, which begin "ERROR: "."""
    own, added, report = [], [], False
    for line in err.splitlines(keepends=True):
        report = report or line.startswith(b"Unhandled exception: ")
        if line.startswith(b"wine: ") or (report and not line.startswith(b"ERROR: ")):
            added.append(line)
        else:
            own.append(line)
    return b"".join(own), added


def judged(status, out, err, right_value, wine=False):
    """The verdict on one run, "value", "error" or "wrong", and the lines wine added beside it. A
    value comes with status 0 and nothing on standard error, right_value(out) saying whether a
    state of the files has it; an error is status 1, nothing on standard output and one line that
    begins "ERROR: "."""
    added = []
    if wine:
        err, added = wine_lines(err)
    lines = err.split(b"\n")
    if status == 0 and err == b"" and right_value(out):
        return "value", added
    if status == 1 and out == b"" and err.startswith(b"ERROR: ") and len(lines) == 2 and \
            lines[1] == b"":
        return "error", added
    return "wrong", added


def age(*paths):
    """Evicts the files, then reads them back with no read-ahead: the page cache then holds them
    in pages of 4 KiB, as memory pressure leaves a file."""
    evict(*paths)
    for path in paths:
        with open(path, "rb", buffering=0) as file:
            os.posix_fadvise(file.fileno(), 0, 0, os.POSIX_FADV_RANDOM)
            while file.read(128 << 10):
                pass


def run(psnr, test, ref):
    done = subprocess.run([psnr, test, ref], capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def write_in_place(path, data, chunk=4096):
    """Rewrites the file's bytes where they are, a page per write."""
    with open(path, "r+b") as file:
        for start in range(0, len(data), chunk):
            file.write(data[start:start + chunk])


def change(kind, path, other, rng):
    """One change of `kind` to the file at `path`; `other` is an image of the same size."""
    if kind == "cut":
        os.truncate(path, os.path.getsize(path) - rng.choice([1, 19, 1000, 4096, 100000]))
    elif kind == "extend":
        with open(path, "ab") as file:
            file.write(b"\n")
    elif kind == "rewrite":
        write_in_place(path, other)
    elif kind == "truncate and write back":
        with open(path, "r+b") as file:
            file.truncate(0)
            file.write(other)
    elif kind == "rename over":
        spare = path + ".new"
        with open(spare, "wb") as file:
            file.write(other)
        os.rename(spare, path)


KINDS = ["cut", "extend", "rewrite", "truncate and write back", "rename over"]
SELF = "one write over itself"  # psnr X X


def race_against_itself(psnr, path, other, delay):
    """psnr PATH PATH while one write puts `other` over the file's bytes after `delay` seconds.
    Returns the outcome and whether the write had returned before psnr's value arrived."""
    returned = []

    def write():
        with open(path, "r+b", buffering=0) as file:
            file.write(other)
        returned.append(time.monotonic())

    changer = threading.Timer(delay, write)
    process = subprocess.Popen([psnr, path, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    changer.start()
    out = process.stdout.read()  # returns once psnr has written its value and ended
    arrived = time.monotonic()
    err = process.stderr.read()
    status = process.wait(timeout=120)
    changer.join()
    return status, out, err, returned[0] < arrived


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("psnr")
    parser.add_argument("--races", type=int, default=1000)
    parser.add_argument("--side", type=int, default=2048)
    parser.add_argument("--seed", type=int, default=1)
    state = parser.add_mutually_exclusive_group()
    state.add_argument("--cold", action="store_true",
                       help="evict both files from the page cache before each race")
    state.add_argument("--aged", action="store_true",
                       help="evict both files and read them back in small pieces before each race")
    parser.add_argument("--wine", action="store_true",
                        help="PSNR runs psnr.exe under wine: set aside the lines wine writes")
    options = parser.parse_args()
    rng = random.Random(options.seed)
    if (options.cold or options.aged) and not shutil.which("fincore"):
        print("--cold and --aged need fincore (util-linux) to check each eviction")
        return 77
    put = evict if options.cold else age if options.aged else lambda *paths: None

    with tempfile.TemporaryDirectory() as folder:
        images = {name: pgm(options.side, seed) for seed, name in enumerate("ABRS")}
        paths = {}
        for name, data in images.items():
            paths[name] = os.path.join(folder, name + ".pgm")
            with open(paths[name], "wb") as file:
                file.write(data)
        # The value of every state of the pair: test A, B or a part of each, reference R or S
        # or a part of each (one file changes in a race).
        count = options.side * options.side
        base = page_sums(images["A"], images["R"])
        values = rewrite_values(base, page_sums(images["B"], images["R"]), count)
        values |= rewrite_values(base, page_sums(images["A"], images["S"]), count)
        assert run(options.psnr, paths["A"], paths["R"])[1] == printed(sum(base), count)
        spans = []
        for _ in range(9):
            put(paths["A"], paths["R"])
            started = time.monotonic()
            run(options.psnr, paths["A"], paths["R"])
            spans.append(time.monotonic() - started)
        span = sorted(spans)[len(spans) // 2]

        test, ref = os.path.join(folder, "test.pgm"), os.path.join(folder, "ref.pgm")
        tally = {kind: [0, 0, 0] for kind in KINDS + [SELF]}  # values, errors, wrong
        column = {"value": 0, "error": 1, "wrong": 2}
        wrong, beside_wine = [], []
        for race in range(options.races):
            kind = (KINDS + [SELF])[race % (len(KINDS) + 1)]
            if kind == SELF:
                with open(test, "wb") as file:
                    file.write(images["A"])
                put(test)
                status, out, err, returned = race_against_itself(
                    options.psnr, test, images["B"], rng.uniform(0, span * 1.2))
                # A finite value only from a write still copying.
                verdict, added = judged(status, out, err, lambda out: out == b"inf" or not returned,
                                        options.wine)
                tally[kind][column[verdict]] += 1
                if verdict == "wrong":
                    wrong.append((kind, test, status, out, err))
                elif added:
                    beside_wine.append((kind, test, added))
                continue
            victim, other = (test, images["B"]) if race % 2 == 0 else (ref, images["S"])
            for path, name in ((test, "A"), (ref, "R")):
                with open(path, "wb") as file:
                    file.write(images[name])
            put(test, ref)
            delay = rng.uniform(0, span * 1.2)
            changer = threading.Timer(delay, change, (kind, victim, other, rng))
            changer.start()
            status, out, err = run(options.psnr, test, ref)
            changer.join()
            verdict, added = judged(status, out, err, lambda out: out in values, options.wine)
            tally[kind][column[verdict]] += 1
            if verdict == "wrong":
                wrong.append((kind, victim, status, out, err))
            elif added:
                beside_wine.append((kind, victim, added))

    print(f"{options.races} races on a {options.side} x {options.side} pair"
          f"{' read from disk' if options.cold else ' aged' if options.aged else ''}, a run takes {span * 1000:.1f} ms")
    for kind, (good, errors, bad) in tally.items():
        print(f"  {kind:24} {good:5} values {errors:5} errors {bad:5} wrong")
    for kind, victim, status, out, err in wrong[:10]:
        print(f"wrong: {kind} of {os.path.basename(victim)}: status {status}, out {out!r}, "
              f"err {err!r}")
    if options.wine:
        print(f"right outcomes beside lines wine wrote of itself: {len(beside_wine)}")
        for kind, victim, added in beside_wine[:3]:
            print(f"  {kind} of {os.path.basename(victim)}: {added[0]!r}")
    print(f"wrong outcomes: {len(wrong)}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
