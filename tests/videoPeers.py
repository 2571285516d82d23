#!/usr/bin/python3
"""psnr-video against ffmpeg's psnr filter and exact numpy, on sequences ffmpeg writes here.

usage: videoPeers.py PSNR_VIDEO

For every colourspace and depth of Y4M, for raw frames and for a PGM stream: the per-plane sums
equal numpy's exact integers, every value is ffmpeg's (its stats file at 2 decimals, compared
through the sums: our exact mean squared error printed as ffmpeg prints it), the all-planes value is
ffmpeg's psnr_avg, and a pipe, a FIFO and standard input give the bytes a file gives. Exits 77
when ffmpeg or numpy is missing.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError:
    print("numpy is missing (Debian: python3-numpy)")
    sys.exit(77)
if shutil.which("ffmpeg") is None:
    print("ffmpeg is missing (Debian: ffmpeg)")
    sys.exit(77)

TOOL = os.path.abspath(sys.argv[1])
# Odd sides, so that chroma planes round up; above 8 bits an even width, as ffmpeg 5.1's Y4M
# writer gives an odd one's chroma rows a sample short there.
WIDTH, HEIGHT, FRAMES = 65, 47, 3
# Every Y4M colourspace ffmpeg writes, by its pixel format: (name, planes, chroma shifts, bits).
FORMATS = [
    ("gray", 1, (0, 0), 8), ("gray10le", 1, (0, 0), 10), ("gray12le", 1, (0, 0), 12),
    ("gray16le", 1, (0, 0), 16), ("yuv420p", 3, (1, 1), 8), ("yuv422p", 3, (1, 0), 8),
    ("yuv444p", 3, (0, 0), 8), ("yuv420p10le", 3, (1, 1), 10),
    ("yuv422p10le", 3, (1, 0), 10), ("yuv444p10le", 3, (0, 0), 10),
    ("yuv420p12le", 3, (1, 1), 12), ("yuv422p12le", 3, (1, 0), 12),
    ("yuv444p12le", 3, (0, 0), 12), ("yuv420p14le", 3, (1, 1), 14),
    ("yuv444p14le", 3, (0, 0), 14), ("yuv420p16le", 3, (1, 1), 16),
    ("yuv422p16le", 3, (1, 0), 16), ("yuv444p16le", 3, (0, 0), 16),
]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def run(*args, stdin=None):
    return subprocess.run([TOOL, *args], stdin=stdin, capture_output=True)


def planes_of(raw, planes, shifts, bits):
    """Frames of planes from raw bytes, as int64 arrays."""
    dtype = np.uint8 if bits <= 8 else np.dtype("<u2")
    data = np.frombuffer(raw, dtype=dtype).astype(np.int64)
    cw = -(-WIDTH >> shifts[0])
    ch = -(-HEIGHT >> shifts[1])
    sizes = [WIDTH * HEIGHT] + [cw * ch] * (planes - 1)
    frame = sum(sizes)
    assert data.size == frame * FRAMES, (data.size, frame)
    frames = []
    for f in range(FRAMES):
        offset = f * frame
        frames.append([])
        for size in sizes:
            frames[-1].append(data[offset:offset + size])
            offset += size
    return frames


def stats(path):
    rows = []
    with open(path) as f:
        for line in f:
            rows.append(dict(field.split(":", 1) for field in line.split()))
    return rows


def printed(value):
    return "inf" if math.isinf(value) else "%.2f" % value


with tempfile.TemporaryDirectory() as tmp:
    os.chdir(tmp)
    for name, planes, shifts, bits in FORMATS:
        WIDTH = 65 if bits == 8 else 64
        peak = (1 << bits) - 1
        source = "testsrc2=s=64x48:r=25,scale=%d:%d,format=%s" % (WIDTH, HEIGHT, name)
        ffmpeg("-f", "lavfi", "-i", source, "-frames:v", str(FRAMES), "-strict", "-1",
               "-f", "yuv4mpegpipe", "ref.y4m")
        ffmpeg("-i", "ref.y4m", "-vf", "noise=alls=12:allf=t", "-pix_fmt", name, "-strict", "-1",
               "-f", "yuv4mpegpipe", "test.y4m")
        for y4m, raw in (("ref.y4m", "ref.yuv"), ("test.y4m", "test.yuv")):
            ffmpeg("-i", y4m, "-f", "rawvideo", "-pix_fmt", name, raw)
        ffmpeg("-i", "test.y4m", "-i", "ref.y4m", "-lavfi", "psnr=stats_file=stats.txt",
               "-f", "null", "-")
        done = run("--format", "jsonl", "test.y4m", "ref.y4m")
        check(done.returncode == 0, "%s: status %d %s" % (name, done.returncode, done.stderr))
        records = [json.loads(line) for line in done.stdout.decode().splitlines()]
        check(len(records) == FRAMES, "%s: %d records" % (name, len(records)))
        ours = planes_of(open("test.yuv", "rb").read(), planes, shifts, bits)
        theirs = planes_of(open("ref.yuv", "rb").read(), planes, shifts, bits)
        peer = stats("stats.txt")
        keys = ["y", "u", "v"][:planes]
        for f, record in enumerate(records):
            check(record["frame"] == f + 1, "%s: frame number %s" % (name, record["frame"]))
            total_sse = total_n = 0
            for p, key in enumerate(keys):
                d = ours[f][p] - theirs[f][p]
                sse = int((d * d).sum())
                n = d.size
                total_sse += sse
                total_n += n
                check(record[key + "_sse"] == sse and record[key + "_samples"] == n,
                      "%s frame %d %s: %s/%s, numpy %d/%d" % (
                          name, f + 1, key, record[key + "_sse"], record[key + "_samples"], sse, n))
                mse = sse / n
                value = 10 * math.log10(peak * peak / mse) if sse else math.inf
                check(record[key + "_psnr"] == ("inf" if sse == 0 else "%.4f" % value),
                      "%s frame %d %s: %s, exact %.6f" % (name, f + 1, key, record[key + "_psnr"], value))
                check(peer[f]["mse_" + key] == "%.2f" % mse,
                      "%s frame %d %s: mse %.4f, ffmpeg %s" % (name, f + 1, key, mse, peer[f]["mse_" + key]))
                check(peer[f]["psnr_" + key] == printed(value),
                      "%s frame %d %s: %s, ffmpeg %s" % (name, f + 1, key, value, peer[f]["psnr_" + key]))
            check(record["sse"] == total_sse and record["samples"] == total_n,
                  "%s frame %d all: %s/%s" % (name, f + 1, record["sse"], record["samples"]))
            mse = total_sse / total_n
            value = 10 * math.log10(peak * peak / mse) if total_sse else math.inf
            check(peer[f]["psnr_avg"] == printed(value) and peer[f]["mse_avg"] == "%.2f" % mse,
                  "%s frame %d avg: %.6f, ffmpeg %s" % (name, f + 1, value, peer[f]["psnr_avg"]))
        # The same frames raw, and the Y4M through a pipe, standard input and a FIFO: the same bytes.
        tsv = run("test.y4m", "ref.y4m").stdout
        raw = run("--raw", "%dx%d:%s" % (WIDTH, HEIGHT, name), "test.yuv", "ref.yuv")
        if name in ("yuv420p14le", "yuv444p14le"):
            check(raw.returncode == 2, "%s: a raw format --raw does not name: %d" % (name, raw.returncode))
        else:
            check(raw.stdout == tsv and raw.returncode == 0, "%s: raw gives %r" % (name, raw.stdout[:80]))
        with open("test.y4m", "rb") as f:
            check(run("-", "ref.y4m", stdin=f).stdout == tsv, "%s: standard input" % name)
        cat = subprocess.Popen(["cat", "ref.y4m"], stdout=subprocess.PIPE)
        check(run("test.y4m", "/dev/stdin", stdin=cat.stdout).stdout == tsv, "%s: a pipe" % name)
        cat.wait()
        os.mkfifo("fifo")
        writer = subprocess.Popen(["sh", "-c", "cat test.y4m > fifo"])
        check(run("fifo", "ref.y4m").stdout == tsv, "%s: a FIFO" % name)
        writer.wait()
        os.unlink("fifo")
        same = run("--format", "csv", "ref.y4m", "ref.y4m").stdout.decode().splitlines()
        check(all(",inf,0," in line for line in same[1:]) and len(same) == FRAMES + 1,
              "%s: identical sequences give inf: %s" % (name, same[:2]))

    # A PGM stream (ffmpeg's image2pipe) is a mono 8-bit sequence: gray Y4M's values.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=64x48:r=25,scale=65:47,format=gray", "-frames:v", "3",
           "-f", "yuv4mpegpipe", "ref.y4m")
    ffmpeg("-i", "ref.y4m", "-vf", "noise=alls=12:allf=t", "-pix_fmt", "gray", "-f", "yuv4mpegpipe",
           "test.y4m")
    for y4m, pgm in (("ref.y4m", "ref.pgms"), ("test.y4m", "test.pgms")):
        ffmpeg("-i", y4m, "-f", "image2pipe", "-c:v", "pgm", pgm)
    y4m = run("test.y4m", "ref.y4m")
    pgm = run("test.pgms", "ref.pgms")
    check(pgm.returncode == 0 and pgm.stdout == y4m.stdout and len(pgm.stdout.splitlines()) == 3,
          "PGM stream: %r %r" % (pgm.stdout, pgm.stderr))
    check(run("test.pgms", "ref.y4m").stdout == y4m.stdout, "PGM stream against Y4M mono")

print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
sys.exit(1 if failures else 0)
