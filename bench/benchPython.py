#!/usr/bin/env python3
"""Times the psnr module beside the ways a Python harness gets a PSNR without it.

For each size, one pair of images in the page cache, each way several times in turn, medians:
psnr.psnr(path, path); subprocess.run of the psnr tool; Pillow's read with scikit-image's
peak_signal_noise_ratio; cv2.imread with cv2.PSNR. Then 64 distinct 1 MP pairs scored by a pool
of 8 threads calling psnr.psnr, beside 8 psnr processes at a time. Ways whose packages are not
installed are left out. Exits non-zero if a value disagrees with the module's.

    PYTHONPATH=build/python python3 bench/benchPython.py --psnr build/psnr [--sizes 1,16,64,256]
"""
import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compareTools import make_pair  # noqa: E402

import psnr  # noqa: E402


def ways(tool):
    found = [("psnr.psnr(path, path)", lambda t, r: psnr.psnr(t, r)),
             ("subprocess.run(psnr)", lambda t, r: float(subprocess.run(
                 [tool, t, r], capture_output=True, check=True).stdout))]
    try:
        import numpy as np
        from PIL import Image
        from skimage.metrics import peak_signal_noise_ratio
        Image.MAX_IMAGE_PIXELS = None  # a harness for large images lifts Pillow's bomb check
        found.append(("Pillow + skimage", lambda t, r: peak_signal_noise_ratio(
            np.asarray(Image.open(r)), np.asarray(Image.open(t)), data_range=255)))
    except ImportError:
        pass
    try:
        import cv2
        found.append(("cv2.imread + cv2.PSNR", lambda t, r: cv2.PSNR(
            cv2.imread(r, cv2.IMREAD_GRAYSCALE), cv2.imread(t, cv2.IMREAD_GRAYSCALE))))
    except ImportError:
        pass
    return found


def median_time(call, runs):
    times = []
    value = None
    for _ in range(runs):
        start = time.perf_counter()
        value = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--psnr", default="build/psnr")
    parser.add_argument("--sizes", default="1,16,64,256", help="megapixels, square images")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    tool = os.path.abspath(args.psnr)
    disagreements = 0
    print("| size | way | median (s) | × psnr.psnr | PSNR |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="psnr-bench-") as folder:
        for mp in filter(None, args.sizes.split(",")):
            side = int((int(mp) << 20) ** 0.5)
            test, ref = make_pair(folder, side, side, seed=side)
            subprocess.run(["cat", test, ref], stdout=subprocess.DEVNULL)
            rows = []
            for name, way in ways(tool):
                try:
                    rows.append((name, *median_time(lambda: way(test, ref), args.runs)))
                except Exception as error:  # a way that cannot take the size is shown as failed
                    print(f"| {mp} MP | {name} | failed: {type(error).__name__} | | |")
            base_time, base_value = rows[0][1], rows[0][2]
            for name, seconds, value in rows:
                agrees = f"{value:.4f}" == f"{base_value:.4f}"
                disagreements += not agrees
                print(f"| {mp} MP | {name} | {seconds:.4f} | {seconds / base_time:.1f} | "
                      f"{value:.4f}{'' if agrees else ' (disagrees)'} |")
            os.remove(test)
            os.remove(ref)

        pairs = [make_pair(folder, 1024, 1024 + i, seed=i) for i in range(64)]
        for path in (p for pair in pairs for p in pair):
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for name, way in ways(tool)[:2]:
                seconds, _ = median_time(lambda: list(pool.map(lambda p: way(*p), pairs)),
                                         args.runs)
                print(f"| 64 pairs of 1 MP, 8 at a time | {name} | {seconds / 64:.5f} per pair "
                      f"| | |")
    if disagreements:
        print(f"\n{disagreements} value(s) disagree with the module")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
