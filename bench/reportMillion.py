#!/usr/bin/env python3
"""psnr-report on a million records: how long it takes, how large the page is, and how soon
headless chromium has drawn it (the browser of tests/reportBrowser.py: its load event, and two
animation frames after it).

  reportMillion.py PSNR_REPORT [RECORDS] [ROUNDS]

RECORDS (default 1000000) psnr-video records with chroma in jsonl, and as many psnr-batch
records in tsv, are written to a temporary folder; each page is made ROUNDS times (default 5)
and loaded as often, and the medians are printed."""

import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import reportBrowser  # noqa: E402


def printed(sse, samples):
    return "inf" if sse == 0 else "%.4f" % (10 * math.log10(65025 * samples / sse))


def write_video(path, records, rng):
    with open(path, "w") as out:
        for frame in range(records):
            y, u, v = rng.randrange(1, 400000), rng.randrange(1, 90000), rng.randrange(1, 90000)
            ny, nc = 1920 * 1080, 960 * 540
            out.write('{"frame":%d,"y_psnr":"%s","y_sse":%d,"y_samples":%d,"u_psnr":"%s",'
                      '"u_sse":%d,"u_samples":%d,"v_psnr":"%s","v_sse":%d,"v_samples":%d,'
                      '"psnr":"%s","sse":%d,"samples":%d}\n'
                      % (frame, printed(y, ny), y, ny, printed(u, nc), u, nc, printed(v, nc), v, nc,
                         printed(y + u + v, ny + 2 * nc), y + u + v, ny + 2 * nc))


def write_batch(path, records, rng):
    with open(path, "w") as out:
        for i in range(records):
            sse = rng.randrange(1, 40000)
            out.write("decoded/frame_%07d.pgm\toriginal/frame_%07d.pgm\t%s\t%d\t%d\t\t\n"
                      % (i, i, printed(sse, 12288), sse, 12288))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    tool = sys.argv[1]
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    chromium = reportBrowser.find_chromium()
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as folder:
        for name, writer in (("video.jsonl", write_video), ("batch.tsv", write_batch)):
            source = os.path.join(folder, name)
            writer(source, records, rng)
            page = os.path.join(folder, name + ".html")
            times = []
            for _ in range(rounds):
                start = time.perf_counter()
                with open(page, "wb") as out:
                    subprocess.run([tool, source], stdout=out, check=True)
                times.append(time.perf_counter() - start)
            print("%s: %d records, %.1f MiB of records; psnr-report %.3f s (median of %d), "
                  "page %.0f KiB" % (name, records, os.path.getsize(source) / 2**20,
                                     statistics.median(times), rounds, os.path.getsize(page) / 1024))
            if chromium is None:
                print("  chromium not installed: the page is not loaded")
                continue
            paints, loads = [], []
            for _ in range(rounds):
                browser = reportBrowser.Browser(chromium, tempfile.mkdtemp(dir=folder))
                try:
                    browser.open("file://" + page)
                    # Drawn: two animation frames after the load, from the navigation's start.
                    timing = browser.call("Runtime.evaluate", awaitPromise=True, returnByValue=True,
                                          expression="""new Promise(done => requestAnimationFrame(
                        () => requestAnimationFrame(() => done([performance.now(),
                        performance.getEntriesByType('navigation')[0].loadEventEnd]))))""")["result"]["value"]
                finally:
                    browser.close()
                paints.append(timing[0])
                loads.append(timing[1])
            print("  chromium: drawn (two frames after the load) at %.0f ms, load event ended at "
                  "%.0f ms (medians of %d, from the navigation's start)"
                  % (statistics.median(paints), statistics.median(loads), rounds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
