"""psnr_video: psnr-video's engine in the module, against its records and against exact numpy."""
import decimal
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
    return os.path.abspath(path)


def child_env():
    # The module this suite tests, also for a child run in another folder.
    here = str(pathlib.Path(psnr.__file__).resolve().parent)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))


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
    assert_summary_is(result["summary"], summary)


def assert_summary_is(got_summary, summary):
    """The module's summary is the program's jsonl summary: null is None."""
    assert list(got_summary) == list(summary)
    for key, value in summary.items():
        got = got_summary[key]
        if value is None:
            assert got is None, key
        elif isinstance(value, dict):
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


# A 4:2:0 frame of 8 x 4: 32 + 2 x 8 bytes.
def exact_digits(peak, samples, sse):
    """10 log10(peak^2 samples / sse) to 4 places, from exact decimal arithmetic."""
    if sse == 0:
        return "inf"
    with decimal.localcontext() as context:
        context.prec = 50
        value = (decimal.Decimal(peak * peak * samples) / sse).log10() * 10
        return str(value.quantize(decimal.Decimal("0.0001"), rounding=decimal.ROUND_HALF_EVEN))


@pytest.mark.parametrize("peak", [None, 1020])
def test_each_plane_as_arrays_scores_as_psnr_video(sequences, peak):
    """psnr.psnr of a plane's two arrays, uint16 with the sequence's peak, is psnr_video's value of
    that plane, the program's digits and the exact value's; uint8 ones take 255 by default."""
    d, case, test, ref, raw = sequences
    bits = case[3]
    args = (["--raw", raw] if raw else []) + (["--peak", str(peak)] if peak else [])
    run, records, _ = program(d / "test.seq", d / "ref.seq", *args)
    assert run.returncode == 0, run.stderr
    columns = psnr.psnr_video(d / "test.seq", d / "ref.seq", raw=raw, peak=peak)["records"]
    dtype = numpy.uint16 if bits > 8 else numpy.uint8
    used = peak or (1 << bits) - 1
    given = {"peak": peak} if peak else {} if bits == 8 else {"peak": used}
    for i, (test_frame, ref_frame) in enumerate(zip(test, ref)):
        for name, a, b in zip("yuv", test_frame, ref_frame):
            a, b = a.astype(dtype), b.astype(dtype)
            sse = int(((a.astype(numpy.int64) - b) ** 2).sum())
            value = psnr.psnr(a, b, **given)
            assert psnr.sum_squared_differences(a, b) == sse == columns[f"{name}_sse"][i]
            assert value == columns[f"{name}_psnr"][i], (i, name)
            assert psnr_text(value) == records[i][f"{name}_psnr"] == exact_digits(used, a.size, sse)


def y4m(frames, header=b"YUV4MPEG2 W8 H4 F25:1 C420jpeg\n", frame_bytes=48):
    return header + b"".join(b"FRAME\n" + bytes([(17 * f + i) % 256 for i in range(frame_bytes)])
                             for f in range(frames))


@pytest.fixture
def bad(tmp_path):
    if not shutil.which("ffmpeg"):
        pytest.skip(NO_FFMPEG)
    case = ("good", "yuv420p", "420", 8, 8, 4, 2, "y4m")
    write_sequence(tmp_path / "good.y4m", samples_of(*case[1:7], 3), case)
    (tmp_path / "three.y4m").write_bytes(y4m(3))
    (tmp_path / "cut.y4m").write_bytes(y4m(2)[:-1])
    (tmp_path / "colour.y4m").write_bytes(y4m(1, b"YUV4MPEG2 W8 H4 C411\n"))
    (tmp_path / "wide.y4m").write_bytes(y4m(2, b"YUV4MPEG2 W8 H4 C444\n", 96))
    (tmp_path / "text.y4m").write_bytes(b"hello\n")
    (tmp_path / "dir").mkdir()
    return tmp_path


# A sequence the run refuses: its exception, message (or errno) and frame (None: the header).
REFUSED = [
    ("missing.y4m", FileNotFoundError, 2, None),
    ("dir", IsADirectoryError, 21, None),
    ("text.y4m", psnr.PGMError, "video: neither a Y4M sequence (YUV4MPEG2) nor a PGM stream (P5)"
     "; raw YUV needs --raw WxH:FORMAT", None),
    ("colour.y4m", psnr.PGMError, "Y4M: unknown colourspace (C): 411", None),
    ("cut.y4m", psnr.PGMError, "video: the last frame is cut short", 2),
]


@pytest.mark.parametrize("side", ["test", "reference"])
@pytest.mark.parametrize("name,kind,what,frame", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_sequence_raises_what_the_program_says(bad, side, name, kind, what, frame):
    pair = [bad / name, bad / "good.y4m"] if side == "test" else [bad / "good.y4m", bad / name]
    with pytest.raises(kind) as raised:
        psnr.psnr_video(*pair, jobs=2)
    error = raised.value
    assert type(error) is kind and error.filename == os.fspath(bad / name)
    run, _, _ = program(*pair)
    assert run.returncode == 3
    if isinstance(error, OSError):
        assert error.errno == what
        return
    assert (error.message, error.frame) == (what, frame)
    where = f", frame {frame}" if frame else ""
    assert run.stderr.splitlines()[0] == f"ERROR: {side}{where}: {what}"


@pytest.mark.parametrize("pair,text", [
    (("wide.y4m", "good.y4m"), "the sequences differ in size, colourspace or depth: "
                               "test 8x4 444 8-bit, reference 8x4 420 8-bit"),
    (("three.y4m", "good.y4m"), "the sequences have different frame counts: test 3, reference 2"),
    (("good.y4m", "three.y4m"), "the sequences have different frame counts: test 2, reference 3"),
])
def test_sequences_that_differ_raise_value_error_with_both(bad, pair, text):
    with pytest.raises(ValueError) as raised:
        psnr.psnr_video(bad / pair[0], bad / pair[1])
    assert type(raised.value) is ValueError and str(raised.value) == text
    run, _, _ = program(bad / pair[0], bad / pair[1])
    assert run.stderr.splitlines()[0].startswith("ERROR: " + text)


@pytest.mark.parametrize("kwargs,kind,text", [
    (dict(test=1), TypeError, "test: expected a path (str, bytes or os.PathLike), got int"),
    (dict(ref=None), TypeError, "ref: expected a path (str, bytes or os.PathLike), got NoneType"),
    (dict(test="a\0b"), ValueError, "embedded null byte"),
    (dict(ref=b"a\0b"), ValueError, "embedded null byte"),
    (dict(test="-", ref="-"), ValueError, "at most one of the sequences may be standard input"),
    (dict(raw=b"8x4:yuv420p"), TypeError, "raw must be a str such as '1920x1080:yuv420p10le', "
                                          "got bytes"),
    (dict(raw="8x4:yuv411p"), ValueError, "--raw: unknown pixel format"),
    (dict(raw="0x4:yuv420p"), ValueError, "--raw takes WxH:FORMAT"),
    (dict(peak=0), ValueError, "peak must be from 1 to 65535, got 0"),
    (dict(peak=65536), ValueError, "peak must be from 1 to 65535, got 65536"),
    (dict(peak=255.0), TypeError, "peak must be an int, got float"),
    (dict(peak=True), TypeError, "peak must be an int, got bool"),
    (dict(jobs=0), ValueError, "jobs must be from 1 to 1024, got 0"),
    (dict(jobs=1025), ValueError, "jobs must be from 1 to 1024, got 1025"),
    (dict(jobs="2"), TypeError, "jobs must be an int, got str"),
    (dict(jobs=numpy.True_), TypeError, "jobs must be an int, got bool_"),
    (dict(jobs=2**64), ValueError, "jobs must be from 1 to 1024, got 18446744073709551616"),
])
def test_a_bad_argument_is_named(bad, kwargs, kind, text):
    args = {"test": bad / "good.y4m", "ref": bad / "good.y4m"}
    args.update(kwargs)
    with pytest.raises(kind) as raised:
        psnr.psnr_video(args.pop("test"), args.pop("ref"), **args)
    assert type(raised.value) is kind and str(raised.value).startswith(text)


def test_the_extreme_arguments_are_taken(bad):
    good = bad / "good.y4m"
    assert psnr.psnr_video(good, good, peak=65535, jobs=1024)["peak"] == 65535
    # numpy's integers too, as an array's metadata gives them
    assert psnr.psnr_video(good, good, peak=numpy.uint16(1020), jobs=numpy.int64(2))["peak"] == 1020
    (bad / "a.yuv").write_bytes(bytes(96))
    (bad / "b.yuv").write_bytes(bytes([1]) * 96)
    one = psnr.psnr_video(bad / "a.yuv", bad / "b.yuv", raw="8x4:yuv420p", peak=1)
    assert one["peak"] == 1 and one["summary"]["frames"] == 2
    assert one["records"]["y_psnr"].tolist() == [0.0, 0.0]


def test_the_gil_is_released_while_a_pipe_is_read(bad, tmp_path):
    # The sequence comes through a FIFO that this interpreter's main thread writes while another
    # thread's psnr_video reads it: that needs the GIL free during the read. Held, the two wait
    # for each other, and the child is ended by the bound.
    if not hasattr(os, "mkfifo"):
        pytest.skip("no FIFOs on this system")
    fifo = tmp_path / "pipe.y4m"
    os.mkfifo(fifo)
    script = f"""
import threading, psnr
out = {{}}
t = threading.Thread(target=lambda: out.update(r=psnr.psnr_video({str(fifo)!r}, {str(bad / "good.y4m")!r})))
t.start()
with open({str(fifo)!r}, "wb") as pipe:
    pipe.write(open({str(bad / "good.y4m")!r}, "rb").read())
t.join()
print(out["r"]["summary"]["frames"], out["r"]["summary"]["pooled"])
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60, env=child_env())
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "2 inf\n")


def test_the_documented_sequence_example(tmp_path):
    text = (SOURCE / "docs" / "python.md").read_text()
    block = text.split("<!-- example: module-video -->\n```python\n", 1)[1].split("```", 1)[0]
    after = text.split(block, 1)[1]
    printed = after.split("prints\n\n```text\n", 1)[1].split("```", 1)[0]
    run = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60, env=child_env())
    assert (run.stderr, run.stdout) == ("", printed)
    # The values the document says are psnr-video's on the same files.
    command = after.split("the values of `", 1)[1].split("`", 1)[0].split()
    assert command[0] == "psnr-video"
    tool = subprocess.run([video_tool(), "--format", "jsonl", "--summary", "/dev/stdout",
                           *command[1:]], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    records = [json.loads(line) for line in tool.stdout.splitlines()]
    lines = printed.splitlines()
    assert lines[1] == str([r["y_psnr"] for r in records[:-1]]) + " " + str(
        [r["u_sse"] for r in records[:-1]])
    summary = records[-1]
    assert lines[2] == f"{summary['pooled']} {summary['y_min']['frame']} {summary['sse']}"
    assert lines[3] == f"{records[0]['y_psnr']} {records[0]['y_sse']}"


@pytest.mark.parametrize("given,folder,expected", [
    ("good", False, "2 inf"),
    # Standard input is no directory, whatever a folder named "-" beside it is.
    ("text", True, "PGMError - video: neither a Y4M sequence (YUV4MPEG2) nor a PGM stream (P5); "
                   "raw YUV needs --raw WxH:FORMAT"),
])
def test_standard_input_is_read_for_a_dash(bad, tmp_path, given, folder, expected):
    if folder:
        (tmp_path / "-").mkdir()
    script = f"""
import psnr
try:
    r = psnr.psnr_video("-", {str(bad / "good.y4m")!r})
    print(r["summary"]["frames"], r["summary"]["pooled"])
except Exception as error:
    print(type(error).__name__, error.filename, error.message)
"""
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                         timeout=60, env=child_env(), input=(bad / f"{given}.y4m").read_bytes())
    assert (run.stderr, run.stdout) == (b"", expected.encode() + b"\n")


@pytest.mark.parametrize("name", ["empty.y4m", "good.y4m"])
def test_no_frames_and_identical_frames_summarize_as_the_program(bad, name):
    # No frames: no mean, pooled value or extremes; identical ones: inf, and no finite mean.
    (bad / "empty.y4m").write_bytes(y4m(0))
    result = psnr.psnr_video(bad / name, bad / name)
    run, records, summary = program(bad / name, bad / name)
    assert run.returncode == 0 and len(records) == len(result["records"]["frame"])
    assert_summary_is(result["summary"], summary)
    assert result["summary"]["mean"] is None


def test_the_program_still_sees_a_records_header_it_could_not_write(bad):
    # The engine's last flush, which the module's runs skip: a csv header alone to a full disk.
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system")
    (bad / "empty.y4m").write_bytes(y4m(0))
    with open("/dev/full", "wb") as full:
        run = subprocess.run([video_tool(), "--format", "csv", bad / "empty.y4m",
                              bad / "empty.y4m"], stdout=full, stderr=subprocess.PIPE, text=True,
                             timeout=60)
    assert (run.returncode, run.stderr.splitlines()[0]) == (1, "ERROR: Could not write the result")


def test_files_in_the_page_cache_are_summed_where_they_lie(tmp_path):
    """As psnr-video: a regular file over 4 MiB in the page cache is mapped once, not read."""
    trace_cut = os.environ.get("PSNR_TRACE_CUT")
    if not trace_cut:
        pytest.skip("PSNR_TRACE_CUT names no trace_cut")
    rng = numpy.random.default_rng(7)
    header = b"YUV4MPEG2 W1280 H720 F25:1 C420\n"
    frame = 1280 * 720 * 3 // 2
    paths = [tmp_path / "a.y4m", tmp_path / "b.y4m"]
    for path in paths:
        path.write_bytes(b"".join(header if i < 0 else b"FRAME\n" + rng.bytes(frame)
                                  for i in range(-1, 4)))
    count = tmp_path / "count"
    code = "import psnr, sys; print(psnr.psnr_video(sys.argv[1], sys.argv[2], jobs=1)['summary'])"
    run = subprocess.run([trace_cut, "--count", "mmap@%s" % paths[1], str(count), "--",
                          sys.executable, "-c", code, *map(str, paths)],
                         capture_output=True, text=True, timeout=120, env=child_env())
    if run.returncode == 77:
        pytest.skip("trace_cut cannot trace here")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "%s\n" % psnr.psnr_video(*paths, jobs=1)["summary"]
    assert int(count.read_text()) == 1
