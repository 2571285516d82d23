#!/usr/bin/env python3
"""The race test's judge (bench/raceCuts.py) on a table of runs: under wine, the lines wine writes
of itself pass beside a right outcome of psnr.exe and never excuse a wrong one; elsewhere no
line but psnr's passes.

    raceJudge.py SOURCE_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
from raceCuts import judged  # noqa: E402

FAULT = (b"wine: Unhandled page fault on read access to 0000000000000000 at address "
         b"000000007B012345 (thread 0130), starting debugger...\n")
REPORT = (b"Unhandled exception: page fault on read access to 0x00000000 in 64-bit code "
          b"(0x000000007b012345).\nRegister dump:\n rip:000000007b012345 rsp:000000000021fd10\n"
          b"Backtrace:\n=>0 0x000000007b012345 in kernelbase (+0x12345)\nSystem information:\n"
          b"    Wine build: wine-8.0 (Debian 8.0~repack-4)\n")
ERROR = b"ERROR: PGM::readPGM: Could not read all samples\n"


def right(out):
    return out == b"42.1067"


# (what the run is, status, stdout, stderr, under wine, verdict, lines set aside)
CASES = [
    ("a value", 0, b"42.1067", b"", True, "value", 0),
    ("a value beside wine's fault line", 0, b"42.1067", FAULT, True, "value", 1),
    ("a value beside wine's fault and its report", 0, b"42.1067", FAULT + REPORT, True, "value", 8),
    ("a value beside the report alone", 0, b"42.1067", REPORT, True, "value", 7),
    ("a value of no state beside wine's lines", 0, b"41.0000", FAULT + REPORT, True, "wrong", 8),
    ("a value of no state", 0, b"41.0000", b"", True, "wrong", 0),
    ("psnr.exe ended by its fault", 5, b"", FAULT + REPORT, True, "wrong", 8),
    ("psnr.exe ended by its fault after its value", 5, b"42.1067", FAULT, True, "wrong", 1),
    ("a value and psnr's error line after wine's report", 0, b"42.1067", FAULT + REPORT + ERROR,
     True, "wrong", 8),
    ("a value and a line that is not wine's", 0, b"42.1067", b"something else\n", True, "wrong", 0),
    ("an error", 1, b"", ERROR, True, "error", 0),
    ("an error beside wine's lines", 1, b"", ERROR + FAULT + REPORT, True, "error", 8),
    ("an error after wine's lines", 1, b"", FAULT + ERROR, True, "error", 1),
    ("an error with a value", 1, b"42.1067", ERROR, True, "wrong", 0),
    ("two error lines", 1, b"", ERROR + ERROR, True, "wrong", 0),
    ("an error line and an empty one", 1, b"", ERROR + b"\n", True, "wrong", 0),
    ("an error line and part of another", 1, b"", ERROR + b"PGM", True, "wrong", 0),
    ("an error line without its end", 1, b"", ERROR[:-1], True, "wrong", 0),
    ("an error line with status 0", 0, b"", ERROR, True, "wrong", 0),
    ("an error with status 2", 2, b"", ERROR, True, "wrong", 0),
    ("a line that is not an error", 1, b"", b"PGM::readPGM: Could not read all samples\n", True,
     "wrong", 0),
    ("not under wine: a value beside wine's line", 0, b"42.1067", FAULT, False, "wrong", 0),
    ("not under wine: an error beside wine's line", 1, b"", ERROR + FAULT, False, "wrong", 0),
    ("not under wine: a value", 0, b"42.1067", b"", False, "value", 0),
    ("not under wine: an error", 1, b"", ERROR, False, "error", 0),
]

failures = 0
for what, status, out, err, wine, verdict, aside in CASES:
    got, added = judged(status, out, err, right, wine)
    if (got, len(added)) != (verdict, aside):
        print(f"{what}: {got} with {len(added)} lines set aside, not {verdict} with {aside}")
        failures += 1
print(f"{len(CASES)} runs judged, {failures} differently")
sys.exit(1 if failures else 0)
