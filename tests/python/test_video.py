"""psnr_video: psnr-video's engine in the module, against its records and against exact numpy."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy
import pytest

import psnr

SOURCE = pathlib.Path(os.environ.get("PSNR_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
NO_FFMPEG = "ffmpeg is not installed (Debian: ffmpeg): it writes the test sequences"
NO_TOOL = "no psnr-video to compare with: set PSNR_VIDEO_EXECUTABLE or put psnr-video on PATH"


def video_tool():
    path = os.environ.get("PSNR_VIDEO_EXECUTABLE") or shutil.which("psnr-video")
    if not path and os.environ.get("PSNR_EXECUTABLE"):
        beside = pathlib.Path(os.environ["PSNR_EXECUTABLE"]).with_name("psnr-video")
        path = str(beside) if beside.exists() else None
    if not path:
        pytest.skip(NO_TOOL)
    return path


# Plane sizes of a W x H frame: chroma rounds up, as ffmpeg sizes it.
SUBSAMPLING = {"gray": None, "420": (2, 2), "422": (2, 1), "444": (1, 1)}


def planes_of(chroma, width, height):
    if SUBSAMPLING[chroma] is None:
        return [(height, width)]
    sx, sy = SUBSAMPLING[chroma]
    c = (-(-height // sy), -(-width // sx))
    return [(height, width), c, c]


# name, ffmpeg's pixel format, chroma, bits, width, height, frames, how it is stored
CASES = [
    ("420-odd", "yuv420p", "420", 8, 17, 9, 3, "y4m"),
    ("422", "yuv422p", "422", 8, 16, 8, 2, "y4m"),
    ("444-12", "yuv444p12le", "444", 12, 8, 6, 2, "y4m"),
    ("420-10-raw", "yuv420p10le", "420", 10, 16, 8, 3, "raw"),
    ("mono", "gray", "gray", 8, 8, 4, 3, "y4m"),
    ("mono16", "gray16le", "gray", 16, 8, 4, 2, "y4m"),
    ("pgm-stream", "gray", "gray", 8, 9, 5, 3, "pgm"),
]


def samples_of(pix_fmt, chroma, bits, width, height, frames, seed, near=None):
    """Per frame, per plane, a (h, w) array of samples below 2^bits; near another set: close to
    it, with a plane of one frame equal to it (inf) where there are several planes."""
    rng = numpy.random.default_rng(seed)
    top = (1 << bits) - 1
    out = []
    for f in range(frames):
        planes = []
        for p, shape in enumerate(planes_of(chroma, width, height)):
            if near is None:
                planes.append(rng.integers(0, top + 1, size=shape, dtype=numpy.int64))
            elif f == 1 and p == len(near[f]) - 1 and p > 0:
                planes.append(near[f][p].copy())
            else:
                noise = rng.integers(-(3 + 5 * f), 4 + 5 * f, size=shape)
                planes.append(numpy.clip(near[f][p] + noise, 0, top))
        out.append(planes)
    return out


def raw_bytes(frames, bits):
    dtype = numpy.dtype("<u2") if bits > 8 else numpy.uint8
    return b"".join(p.astype(dtype).tobytes() for frame in frames for p in frame)


def write_sequence(path, frames, case):
    _, pix_fmt, _, bits, width, height, _, kind = case
    data = raw_bytes(frames, bits)
    if kind == "raw":
        path.write_bytes(data)
        return
    if not shutil.which("ffmpeg"):
        pytest.skip(NO_FFMPEG)
    out = ["-f", "yuv4mpegpipe", "-strict", "-1"] if kind == "y4m" else ["-f", "image2pipe",
                                                                           "-c:v", "pgm"]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-s",
                    f"{width}x{height}", "-i", "-", *out, str(path)], input=data, check=True,
                   timeout=60)


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def sequences(request, tmp_path_factory):
    case = request.param
    name, pix_fmt, chroma, bits, width, height, count, kind = case
    d = tmp_path_factory.mktemp(name)
    ref = samples_of(pix_fmt, chroma, bits, width, height, count, 1)
    test = samples_of(pix_fmt, chroma, bits, width, height, count, 2, near=ref)
    write_sequence(d / "test.seq", test, case)
    write_sequence(d / "ref.seq", ref, case)
    raw = f"{width}x{height}:{pix_fmt}" if kind == "raw" else None
    return d, case, test, ref, raw


def psnr_text(value):
    return "inf" if value == float("inf") else f"{value:.4f}"


def program(test, ref, *args):
    run = subprocess.run([video_tool(), "--format", "jsonl", "--summary", "/dev/stdout", *args,
                          str(test), str(ref)], capture_output=True, text=True, timeout=60)
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    return run, lines[:-1], lines[-1]


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("peak", [None, 1020])
def test_every_field_is_the_programs(sequences, jobs, peak):
    d, case, _, _, raw = sequences
    result = psnr.psnr_video(d / "test.seq", d / "ref.seq", raw=raw, peak=peak, jobs=jobs)
    args = (["--raw", raw] if raw else []) + (["--peak", str(peak)] if peak else [])
    run, records, summary = program(d / "test.seq", d / "ref.seq", *args)
    assert run.returncode == 0, run.stderr
    assert result["peak"] == (peak or (1 << case[3]) - 1)
    columns = result["records"]
    # A frame's sums over all planes are the planes' added up (as ints: they may pass 2^64).
    assert len(records) == case[6]
    assert list(columns) == [k for k in records[0] if k not in ("sse", "samples")]
    planes = [k[0] for k in columns if k.endswith("_sse")]
    for i, record in enumerate(records):
        for key, value in record.items():
            if key in ("sse", "samples"):
                got = sum(int(columns[f"{p}_{key}"][i]) for p in planes)
            else:
                got = columns[key][i]
            assert (psnr_text(got) if key.endswith("psnr") else int(got)) == value, (i, key)
    assert list(result["summary"]) == list(summary)
    for key, value in summary.items():
        got = result["summary"][key]
        if isinstance(value, dict):
            assert (psnr_text(got[0]), got[1]) == (value["psnr"], value["frame"]), key
        elif isinstance(value, str):
            assert psnr_text(got) == value, key
        else:
            assert got == value and type(got) is int, key


def test_the_sums_are_exact_numpy(sequences):
    d, case, test, ref, raw = sequences
    peak = (1 << case[3]) - 1
    result = psnr.psnr_video(str(d / "test.seq"), os.fsencode(d / "ref.seq"), raw=raw)
    columns = result["records"]
    names = "yuv"[:len(test[0])]
    total_sse = total_n = 0
    for p, name in enumerate(names):
        sse = [int(((t[p] - r[p]) ** 2).sum()) for t, r in zip(test, ref)]
        n = [t[p].size for t in test]
        assert columns[f"{name}_sse"].dtype == numpy.uint64
        assert columns[f"{name}_samples"].dtype == numpy.uint64
        assert columns[f"{name}_psnr"].dtype == numpy.float64
        assert columns[f"{name}_sse"].tolist() == sse
        assert columns[f"{name}_samples"].tolist() == n
        expected = [10 * numpy.log10(peak * peak * k / s) if s else numpy.inf for s, k in zip(sse, n)]
        numpy.testing.assert_allclose(columns[f"{name}_psnr"], expected, rtol=1e-12)
        assert result["summary"][f"{name}_sse"] == sum(sse)
        assert result["summary"][f"{name}_samples"] == sum(n)
        total_sse += sum(sse)
        total_n += sum(n)
    assert columns["frame"].tolist() == list(range(1, len(test) + 1))
    assert result["summary"]["sse"] == total_sse and result["summary"]["samples"] == total_n
    pooled = 10 * numpy.log10(peak * peak * total_n / total_sse)
    assert result["summary"]["pooled"] == pytest.approx(pooled, rel=1e-12)
    every = columns["psnr"]
    finite = every[numpy.isfinite(every)]
    assert result["summary"]["mean"] == pytest.approx(finite.mean(), rel=1e-12)
    assert result["summary"]["min"] == (every.min(), int(every.argmin()) + 1)
    assert result["summary"]["max"] == (every.max(), int(every.argmax()) + 1)
