"""psnr_many: each pair scored as psnr() scores it, in order, on a bounded number of threads."""
import math
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import psnr


def pgm(width, height, samples):
    return b"P5 %d %d 255\n" % (width, height) + bytes(samples)


def outcome(call):
    """A value, or what identifies an exception: its type, text, errno and file."""
    try:
        return call()
    except (OSError, ValueError) as error:
        return error


def same(a, b):
    if isinstance(a, BaseException) or isinstance(b, BaseException):
        return (type(a), str(a), getattr(a, "errno", None), getattr(a, "filename", None)) == (
            type(b), str(b), getattr(b, "errno", None), getattr(b, "filename", None))
    return a == b


@pytest.fixture
def files(tmp_path):
    (tmp_path / "a.pgm").write_bytes(pgm(4, 2, b"\x00\x10\x20\x30\x40\x50\x60\xfe"))
    (tmp_path / "b.pgm").write_bytes(pgm(4, 2, b"\x01\x11\x21\x31\x41\x51\x61\xff"))
    (tmp_path / "tall.pgm").write_bytes(pgm(2, 4, b"abcdefgh"))
    (tmp_path / "trailing.pgm").write_bytes(pgm(4, 2, b"abcdefgh") + b"\n")
    (tmp_path / "text.pgm").write_bytes(b"hello")
    (tmp_path / "dir").mkdir()
    # Past the size from which files are mapped, so that both ways of reading are paired.
    side = 2048
    (tmp_path / "large.pgm").write_bytes(pgm(side, side, bytes(range(256)) * (side * side // 256)))
    (tmp_path / "large2.pgm").write_bytes(
        pgm(side, side, bytes((i * 7) % 256 for i in range(256)) * (side * side // 256)))
    return tmp_path


def pairs_of(d):
    good, other = d / "a.pgm", d / "b.pgm"
    return [
        (good, other),
        (good, good),                        # identical: inf
        (d / "missing.pgm", other),          # the test file cannot be opened
        (good, d / "missing.pgm"),           # the reference cannot be opened
        (d / "dir", other),                  # a directory
        (good, d / "text.pgm"),              # refused contents of the reference
        (d / "text.pgm", d / "missing.pgm"),  # the test file's error comes first
        (good, d / "tall.pgm"),              # sizes differ
        (d / "trailing.pgm", good),
        (str(d / "large.pgm"), os.fsencode(d / "large2.pgm")),  # str and bytes paths, mapped
        (d / "large.pgm", d / "a.pgm"),      # a mapped test file, then sizes differ
        (other, good),
    ]


@pytest.mark.parametrize("jobs", [1, 2, 5, None])
def test_each_pair_gives_what_psnr_gives_in_order(files, jobs):
    pairs = pairs_of(files)
    many = psnr.psnr_many(pairs, jobs=jobs)
    assert len(many) == len(pairs)
    for (test, ref), got in zip(pairs, many):
        expected = outcome(lambda: psnr.psnr(test, ref))
        assert same(got, expected), (test, ref, got, expected)
    # The failures are there as exceptions, unraised, between values.
    assert isinstance(many[2], FileNotFoundError) and many[2].filename == os.fspath(pairs[2][0])
    assert isinstance(many[4], IsADirectoryError)
    assert isinstance(many[5], psnr.PGMError) and many[5].filename == os.fspath(pairs[5][1])
    assert type(many[7]) is ValueError and "test (2, 4), ref (4, 2)" in str(many[7])
    assert many[1] == float("inf") and isinstance(many[0], float) and isinstance(many[-1], float)


def test_an_empty_list_and_any_iterable(files):
    assert psnr.psnr_many([]) == []
    pairs = pairs_of(files)[:2]
    assert psnr.psnr_many(iter(pairs)) == psnr.psnr_many([list(p) for p in pairs])


@pytest.mark.parametrize("pairs, error, text", [
    ([(1, 2)], TypeError, "^psnr_many: expected paths \\(str, bytes or os.PathLike\\), got int$"),
    (["ab"], TypeError, "^psnr_many: expected \\(test, ref\\) pairs, got str$"),
    ([b"ab"], TypeError, "^psnr_many: expected \\(test, ref\\) pairs, got bytes$"),
    ([None], TypeError, "^psnr_many: expected \\(test, ref\\) pairs, got NoneType$"),
    ([{"a.pgm": 1, "b.pgm": 2}], TypeError, "^psnr_many: expected \\(test, ref\\) pairs, got dict$"),
    ([{"a.pgm", "b.pgm"}], TypeError, "^psnr_many: expected \\(test, ref\\) pairs, got set$"),
    ([iter(["a.pgm", "b.pgm"])], TypeError, "got list_iterator$"),
    ([("a.pgm",)], ValueError, "^psnr_many: each pair must hold a test and a ref path, got 1 items$"),
    ([("a.pgm", "b.pgm", "c.pgm")], ValueError, "got 3 items$"),
    ([("a.pgm", b"b\0.pgm")], ValueError, "^embedded null byte$"),
    (5, TypeError, "^psnr_many: pairs must be an iterable of \\(test, ref\\) pairs, got int$"),
    (None, TypeError, "got NoneType$"),
    ("ab", TypeError, "got str$"),
    (b"", TypeError, "got bytes$"),
])
def test_items_that_are_not_pairs_of_paths_are_refused(pairs, error, text):
    with pytest.raises(error, match=text) as raised:
        psnr.psnr_many(pairs)
    assert type(raised.value) is error


JOBS = "psnr_many: jobs takes a whole number from 1 to 1024"


# Every argument is checked before any pair is scored: the pair here would block in its FIFO.
@pytest.mark.parametrize("arguments, error, text", [
    (dict(jobs=0), ValueError, JOBS + ", got 0"),
    (dict(jobs=-1), ValueError, JOBS + ", got -1"),
    (dict(jobs=1025), ValueError, JOBS + ", got 1025"),
    (dict(jobs=2**64), ValueError, JOBS + ", got 18446744073709551616"),
    (dict(jobs=-2**64), ValueError, JOBS + ", got -18446744073709551616"),
    (dict(jobs=1.5), TypeError, JOBS + " or None, got float"),
    (dict(jobs=2.0), TypeError, JOBS + " or None, got float"),
    (dict(jobs="2"), TypeError, JOBS + " or None, got str"),
    (dict(jobs=True), TypeError, JOBS + " or None, got bool"),
    (dict(jobs=np.True_), TypeError, JOBS + " or None, got bool_"),
    (dict(jobs=[2]), TypeError, JOBS + " or None, got list"),
    (dict(sums=1), TypeError, "psnr_many: sums must be True or False, got int"),
    (dict(sums=None), TypeError, "psnr_many: sums must be True or False, got NoneType"),
    (dict(sums="yes"), TypeError, "psnr_many: sums must be True or False, got str"),
    (dict(jobs=2, sums=0.0), TypeError, "psnr_many: sums must be True or False, got float"),
], ids=lambda value: repr(value)[:40])
def test_arguments_that_are_refused_name_themselves(tmp_path, arguments, error, text):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(error) as raised:
        psnr.psnr_many([(fifo, fifo)], **arguments)
    assert type(raised.value) is error
    assert str(raised.value) == text


@pytest.mark.parametrize("jobs", [1, 1024, np.int64(3), np.uint8(2)], ids=repr)
@pytest.mark.parametrize("sums", [False, True, np.bool_(True)], ids=repr)
def test_arguments_that_are_taken(files, jobs, sums):
    value = psnr.psnr(files / "a.pgm", files / "b.pgm")
    expected = (value, 8, 8) if sums else value
    assert psnr.psnr_many([(files / "a.pgm", files / "b.pgm")], jobs=jobs, sums=sums) == [expected]


def _exact_sum(test, ref):
    a, b = psnr.read_pgm(test).astype(np.int64), psnr.read_pgm(ref).astype(np.int64)
    return int(((a - b) ** 2).sum()), a.size


@pytest.mark.parametrize("jobs", [1, 3])
def test_sums_give_each_pairs_exact_sum_and_count(files, jobs):
    pairs = pairs_of(files)
    plain = psnr.psnr_many(pairs, jobs=jobs)
    summed = psnr.psnr_many(pairs, jobs=jobs, sums=True)
    assert len(summed) == len(pairs)
    for (test, ref), value, got in zip(pairs, plain, summed):
        if isinstance(value, Exception):
            assert same(got, value), (test, ref)
            continue
        assert type(got) is tuple and len(got) == 3
        assert got == (value, *_exact_sum(test, ref)), (test, ref)
        assert all(type(n) is int for n in got[1:])
    assert summed[0][1:] == (8, 8) and summed[1] == (math.inf, 0, 8)
    assert summed[9][2] == 2048 * 2048


def test_sums_beyond_32_bits(tmp_path):
    side = 1536  # 65025 per sample over 2.4 million samples
    (tmp_path / "black.pgm").write_bytes(pgm(side, side, bytes(side * side)))
    (tmp_path / "white.pgm").write_bytes(pgm(side, side, b"\xff" * (side * side)))
    got = psnr.psnr_many([(tmp_path / "black.pgm", tmp_path / "white.pgm")], sums=True)
    assert got == [(0.0, 65025 * side * side, side * side)]
    assert got[0][1] > 2**32


def _threads():
    status = pathlib.Path("/proc/self/status").read_text()
    return int(next(line for line in status.splitlines() if line.startswith("Threads:")).split()[1])


def _reader_waits(fifo):
    """The write end of the FIFO once a reader has it open, else None."""
    try:
        return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return None


def test_jobs_pairs_at_once_on_that_many_threads_without_the_gil(files):
    # Each test file is a FIFO that holds its job until it is fed: with the GIL let go for the
    # whole batch, this thread sees `jobs` FIFOs opened at once (no more) and the threads that
    # read them, then feeds them all.
    jobs = 3
    fifos = [files / ("fifo%d" % i) for i in range(jobs + 1)]
    for fifo in fifos:
        os.mkfifo(fifo)
    data = (files / "a.pgm").read_bytes()
    before = _threads()
    result = []
    caller = threading.Thread(
        target=lambda: result.extend(psnr.psnr_many([(f, files / "b.pgm") for f in fifos],
                                                    jobs=jobs)))
    # Should the batch keep the GIL, this thread could not feed the FIFOs: after 30 s another
    # process does, so that the test fails instead of hanging.
    watchdog = subprocess.Popen([sys.executable, "-c", (
        "import os, sys, time\n"
        "time.sleep(30)\n"
        "left = sys.argv[2:]\n"
        "while left and time.sleep(0.01) is None:\n"
        "    for fifo in list(left):\n"
        "        try:\n"
        "            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)\n"
        "        except OSError:\n"
        "            continue\n"
        "        os.write(fd, bytes.fromhex(sys.argv[1])); os.close(fd); left.remove(fifo)\n")] +
        [data.hex()] + [str(f) for f in fifos])
    writers = [None] * len(fifos)
    late = None
    caller.start()
    try:
        deadline = time.monotonic() + 30
        while sum(w is not None for w in writers) < jobs and time.monotonic() < deadline:
            writers = [w if w is not None else _reader_waits(f) for w, f in zip(writers, fifos)]
            time.sleep(0.005)  # lets go of the GIL, as a caller that kept it would never
        opened = sum(w is not None for w in writers)
        threads = _threads() - before
        time.sleep(0.05)
        late = _reader_waits(fifos[writers.index(None)]) if None in writers else None
    finally:
        if late is not None:
            os.close(late)
        deadline = time.monotonic() + 30
        while not all(w == -1 for w in writers) and time.monotonic() < deadline:
            for i, fifo in enumerate(fifos):
                if writers[i] is None:
                    writers[i] = _reader_waits(fifo)
                if writers[i] not in (None, -1):
                    os.write(writers[i], data)
                    os.close(writers[i])
                    writers[i] = -1
            time.sleep(0.005)
        caller.join(timeout=60)
        watchdog.kill()
        watchdog.wait()
    assert opened == jobs
    assert late is None, "a pair more than the jobs was opened"
    assert threads == jobs  # the caller's thread and the jobs - 1 it started
    assert result == [psnr.psnr(files / "a.pgm", files / "b.pgm")] * len(fifos)


SOURCE = pathlib.Path(os.environ.get("PSNR_SOURCE_DIR", pathlib.Path(__file__).parents[2]))


def test_the_documented_pooling():
    # docs/python.md's block, run in the source tree, prints what it says, and its pooled value
    # is psnr-batch's on the pairs that scored.
    text = (SOURCE / "docs" / "python.md").read_text()
    block = text.split("<!-- example: pooled -->\n```python\n", 1)[1].split("```", 1)[0]
    after = text.split(block, 1)[1]
    printed = after.split("prints `", 1)[1].split("`", 1)[0]
    command = after.split("the `pooled` of\n`", 1)[1].split("`", 1)[0]
    run = subprocess.run([sys.executable, "-c", block], cwd=SOURCE, capture_output=True,
                         text=True, timeout=60)
    assert (run.stdout, run.stderr) == (printed + "\n", "")
    tool = os.environ.get("PSNR_EXECUTABLE") or shutil.which("psnr")
    if not tool:
        pytest.skip("no psnr-batch to compare with: set PSNR_EXECUTABLE or put psnr on PATH")
    folder = str(pathlib.Path(tool).resolve().parent)
    batch = subprocess.run(["sh", "-c", command], cwd=SOURCE, capture_output=True, text=True,
                           timeout=60, env=dict(os.environ, PATH=folder + os.pathsep +
                                                os.environ["PATH"]))
    assert batch.returncode == 0, batch.stderr
    rows = dict(line.split("\t")[:2] for line in batch.stderr.splitlines())
    assert printed.endswith(f"pooled {rows['pooled']} dB")
    # The sums the block pools are the summary's.
    pairs = [tuple(line.split("\t")[:2]) for line in batch.stdout.splitlines()]
    scored = psnr.psnr_many([(SOURCE / t, SOURCE / r) for t, r in pairs], sums=True)
    assert (str(sum(s for _, s, _ in scored)), str(sum(n for _, _, n in scored))) == \
        (rows["sse"], rows["samples"])
