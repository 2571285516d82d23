"""The psnr module against the psnr command line: the same messages, values and order of reads."""
import ast
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import psnr

SOURCE = pathlib.Path(os.environ.get("PSNR_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
NO_TOOL = "no psnr to compare with: set PSNR_EXECUTABLE or put psnr on PATH"
INTEROP = SOURCE / "tests" / "data" / "interop"
CORPUS = SOURCE / "fuzz" / "corpus" / "reader"


def tool():
    """The command line the module is compared with; a test that needs it skips without it."""
    path = os.environ.get("PSNR_EXECUTABLE") or shutil.which("psnr")
    if not path:
        pytest.skip(NO_TOOL)
    return path


def command_line(test, ref):
    """What the tool prints: the value, or the message without "ERROR: " and the line feed."""
    run = subprocess.run([tool(), str(test), str(ref)], capture_output=True, text=True, timeout=60)
    if run.returncode == 1:
        assert run.stderr.startswith("ERROR: ") and run.stderr.endswith("\n")
        return "error", run.stderr[len("ERROR: "):-1]
    if run.stderr:
        return "usage", run.stderr.strip()
    return "value", run.stdout


def module(test, ref):
    try:
        return "value", f"{psnr.psnr(test, ref):.4f}"
    except psnr.PGMError as error:
        return "error", error.message
    except FileNotFoundError:  # where the tool says only that it could not open the file
        return "error", "PGM::readPGM: Could not open file"
    except ValueError as error:  # the tool's size message, before the module's shapes
        return "usage", "ERROR: " + str(error).split(" test (")[0]


def pgm(width, height, samples):
    return b"P5 %d %d 255\n" % (width, height) + bytes(samples)


# Every file of the reader's seed corpus, paired with itself and with a valid image, and every
# interop pair: the module says what the command line says.
PAIRS = [(f, f) for f in sorted(CORPUS.iterdir())]
PAIRS += [(CORPUS / "one_by_one.pgm", f) for f in sorted(CORPUS.iterdir())]
PAIRS += [
    (INTEROP / line.split("\t")[0], INTEROP / line.split("\t")[1])
    for line in (INTEROP / "expected.tsv").read_text().splitlines()
    if line and not line.startswith("#")
]


@pytest.mark.parametrize("test,ref", PAIRS, ids=[f"{t.name}-{r.name}" for t, r in PAIRS])
def test_same_outcome_as_the_command_line(test, ref):
    assert module(test, ref) == command_line(test, ref)


def test_fifo_reads_like_a_file(tmp_path):
    data = pgm(4, 2, range(0, 80, 10))
    (tmp_path / "file.pgm").write_bytes(data)
    fifo = tmp_path / "image.fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_bytes, args=(data,))
    writer.start()
    image = psnr.read_pgm(fifo)
    writer.join()
    assert image.tobytes() == data[-8:]
    assert psnr.psnr(image, psnr.read_pgm(tmp_path / "file.pgm")) == float("inf")


def test_messages_and_values_on_small_files(tmp_path):
    cases = {
        "p6": (b"P6 1 1 255\n\x01", "PGM::readPGM: Wrong magic number"),
        "short": (b"P5 2 2 255\nabc", "PGM::readPGM: Could not read all samples"),
        "trailing": (b"P5 2 2 255\nabcd\n",
                     "PGM::readPGM: File contain additional data after image samples"),
        "maxval": (b"P5 1 1 65535\n\x01\x01",
                   "PGM::readPGM: MaxVal not equal to 255 is currently not supported"),
    }
    for name, (data, message) in cases.items():
        (tmp_path / name).write_bytes(data)
        with pytest.raises(psnr.PGMError) as raised:
            psnr.read_pgm(tmp_path / name)
        assert str(raised.value) == f"{message}: {str(tmp_path / name)!r}"
        assert raised.value.message == message
        assert isinstance(raised.value, ValueError)
    with pytest.raises(FileNotFoundError):
        psnr.read_pgm(tmp_path / "absent.pgm")

    (tmp_path / "a").write_bytes(pgm(4, 2, [0, 16, 32, 48, 64, 80, 96, 254]))
    (tmp_path / "b").write_bytes(pgm(4, 2, [1, 17, 33, 49, 65, 81, 97, 255]))
    assert f"{psnr.psnr(tmp_path / 'b', tmp_path / 'a'):.4f}" == "48.1308"
    three = np.array([[0, 0, 0]], np.uint8)
    assert f"{psnr.psnr(three, np.array([[21, 20, 16]], np.uint8)):.4f}" == "22.4999"


def test_paths_as_str_bytes_and_pathlike():
    path = SOURCE / "examples" / "test.pgm"
    ref = SOURCE / "examples" / "reference.pgm"
    expected = command_line(path, ref)
    assert expected == ("value", "42.1067")
    for a, b in [(str(path), str(ref)), (os.fsencode(path), os.fsencode(ref)), (path, ref)]:
        assert module(a, b) == expected
    with pytest.raises(TypeError, match="expected a path"):
        psnr.read_pgm(42)


def test_test_file_fails_before_ref_is_opened(tmp_path):
    fifo = tmp_path / "no-writer"
    os.mkfifo(fifo)  # opening it would block: the call would never return
    outcome = []
    caller = threading.Thread(
        target=lambda: outcome.append(module(tmp_path / "absent.pgm", fifo)), daemon=True)
    caller.start()
    caller.join(timeout=20)
    assert not caller.is_alive(), "the reference was opened"
    assert outcome == [("error", "PGM::readPGM: Could not open file")]


def mapped_ranges(path):
    """The address ranges at which this process maps `path`."""
    ranges = []
    for line in pathlib.Path("/proc/self/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and fields[5] == str(path):
            low, high = (int(x, 16) for x in fields[0].split("-"))
            ranges.append((low, high))
    return ranges


def test_a_regular_file_is_viewed_in_place(tmp_path):
    path = tmp_path / "image.pgm"
    path.write_bytes(pgm(300, 200, bytes(range(200)) * 300))
    image = psnr.read_pgm(path)
    assert image.shape == (200, 300) and image.dtype == np.uint8
    assert not image.flags.writeable
    assert not isinstance(image.base, np.ndarray)  # the record itself, not a copied array
    address = image.__array_interface__["data"][0]
    assert any(low <= address and address + image.size <= high
               for low, high in mapped_ranges(path.resolve()))
    with pytest.raises(ValueError):
        image[0, 0] = 1
    copied = psnr.read_pgm(path, copy=True)
    assert np.array_equal(copied, image) and not copied.flags.writeable
    del image
    assert mapped_ranges(path.resolve()) == []  # collected with its array


def test_arrays_strided_odd_and_wrong():
    rng = np.random.default_rng(7)
    big_a = rng.integers(0, 256, (64, 97), np.uint8)
    big_b = rng.integers(0, 256, (64, 97), np.uint8)
    for a, b in [(big_a[3:50, 5:90], big_b[3:50, 5:90]),        # rows contiguous, strided
                 (big_a[::2, ::3], big_b[::2, ::3]),            # columns strided
                 (big_a[::-1, ::-1], big_b[::-1, ::-1]),        # negative strides
                 (big_a[:1], big_b[:1]), (big_a[:, :1], big_b[:, :1])]:
        exact = int(((a.astype(np.int64) - b) ** 2).sum())
        assert psnr.sum_squared_differences(a, b) == exact
        assert psnr.psnr(a, b) == psnr.psnr(np.ascontiguousarray(a), np.ascontiguousarray(b))
    assert psnr.sum_squared_differences(memoryview(big_a), memoryview(big_b)) == \
        psnr.sum_squared_differences(big_a, big_b)

    black = np.zeros((7, 10000), np.uint8)
    assert psnr.sum_squared_differences(black, black + 255) == 65025 * 70000  # beyond 2**32
    assert psnr.psnr(black, black) == float("inf")

    with pytest.raises(TypeError, match="uint8"):
        psnr.psnr(big_a.astype(np.int16), big_b.astype(np.int16))
    with pytest.raises(ValueError, match="2-D"):
        psnr.psnr(big_a[0], big_b[0])
    with pytest.raises(ValueError, match="2-D"):
        psnr.sum_squared_differences(big_a[None], big_b[None])
    sizes = r"^Pictures do't have the same size! test \(64, 97\), ref "
    with pytest.raises(ValueError, match=sizes + r"\(64, 96\)$"):
        psnr.psnr(big_a, big_b[:, :-1])
    with pytest.raises(ValueError, match=sizes + r"\(63, 97\)$"):
        psnr.psnr(big_a, big_b[:-1])
    empty = np.zeros((0, 4), np.uint8)
    assert psnr.sum_squared_differences(empty, empty) == 0
    with pytest.raises(ValueError, match="no samples"):
        psnr.psnr(empty, empty)
    with pytest.raises(TypeError, match="both be paths or both be arrays"):
        psnr.psnr(str(SOURCE / "examples" / "test.pgm"), big_a)
    with pytest.raises(TypeError, match="expected a path .* or a 2-D uint8 or uint16 array"):
        psnr.psnr(1, 2)


# (width, height) of the test and the reference: both differ, the height alone, the width alone.
SIZE_PAIRS = [((4, 2), (2, 4)), ((4, 2), (4, 3)), ((4, 3), (4, 2)), ((4, 2), (3, 2)),
              ((2, 4), (3, 4))]


@pytest.mark.parametrize("test_size,ref_size", SIZE_PAIRS, ids=str)
def test_sizes_differ_on_paths(tmp_path, test_size, ref_size):
    paths = []
    for name, (width, height) in [("test", test_size), ("ref", ref_size)]:
        paths.append(tmp_path / name)
        paths[-1].write_bytes(pgm(width, height, bytes(range(width * height))))
    assert command_line(*paths) == ("usage", "ERROR: Pictures do't have the same size!")
    assert module(*paths) == ("usage", "ERROR: Pictures do't have the same size!")
    text = "Pictures do't have the same size! test (%d, %d), ref (%d, %d)" % (
        test_size[1], test_size[0], ref_size[1], ref_size[0])
    with pytest.raises(ValueError) as raised:
        psnr.psnr(*paths)
    assert type(raised.value) is ValueError and str(raised.value) == text
    for jobs in (1, 2):
        [many] = psnr.psnr_many([paths], jobs=jobs)
        assert type(many) is ValueError and str(many) == text


def test_reading_releases_the_gil(tmp_path):
    # The read blocks in open() until this thread writes the FIFO: it can only return if the
    # reading thread let go of the GIL.
    fifo = tmp_path / "image.fifo"
    os.mkfifo(fifo)
    result = []
    reader = threading.Thread(target=lambda: result.append(psnr.read_pgm(fifo)), daemon=True)
    reader.start()
    with open(fifo, "wb") as stream:
        stream.write(pgm(2, 1, b"ab"))
    reader.join(timeout=20)
    assert result and result[0].tobytes() == b"ab"


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_summing_releases_the_gil(dtype):
    # With a switch interval of an hour, this thread runs only when the other lets go of the GIL
    # of its own accord: it can see `inside` set only while the sum runs without the GIL.
    a = np.zeros((4096, 4096), dtype)
    b = np.full((4096, 4096), 3, dtype)
    state = {"inside": False, "done": False, "seen": 0}

    def worker():
        for _ in range(20):
            state["inside"] = True
            psnr.sum_squared_differences(a, b)
            state["inside"] = False
        state["done"] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(3600)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        while not state["done"]:
            state["seen"] += state["inside"]
            os.sched_yield()
            threading.Event().wait(0)  # lets go of the GIL, so that the worker can go on
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert state["seen"] > 0


def test_a_file_cut_short_under_an_array(tmp_path):
    path = tmp_path / "image.pgm"
    path.write_bytes(pgm(256, 256, bytes(range(256)) * 256))
    other = psnr.read_pgm(SOURCE / "examples" / "test.pgm")
    image = psnr.read_pgm(path)
    twin = np.array(image)
    os.truncate(path, 0)
    assert int(image.sum()) == 0  # the lost samples read as zeros; the interpreter lives
    with pytest.raises(psnr.PGMError, match="^PGM::readPGM: Could not read all samples$"):
        psnr.psnr(image, twin)
    with pytest.raises(psnr.PGMError, match="Could not read all samples"):
        psnr.sum_squared_differences(twin, image)
    assert psnr.psnr(other, other) == float("inf")  # other records are not touched


def test_help_and_stub():
    text = psnr.__doc__ + psnr.read_pgm.__doc__ + psnr.psnr.__doc__
    assert "PGMError" in text and "read_pgm" in text
    assert psnr.sum_squared_differences.__doc__ and "jobs" in psnr.psnr_many.__doc__
    stub = SOURCE / "python" / "psnr.pyi"
    names = {node.name for node in ast.parse(stub.read_text()).body
             if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert names == {"PGMError", "read_pgm", "psnr", "psnr_many", "sum_squared_differences",
                     "psnr_video"}
    assert names <= set(dir(psnr))
    # Each function of the stub takes the module's parameters, by the same names and kinds.
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            stubbed = ([a.arg for a in node.args.args], [a.arg for a in node.args.kwonlyargs])
            signature = getattr(psnr, node.name).__doc__.splitlines()[0]
            positional, _, keywords = signature.split("(", 1)[1].split(")")[0].partition("*")
            assert stubbed == (re.findall(r"(\w+):", positional), re.findall(r"(\w+):", keywords)), \
                node.name


def test_the_documented_example():
    text = (SOURCE / "docs" / "python.md").read_text()
    block = text.split("<!-- example: module -->\n```python\n", 1)[1].split("```", 1)[0]
    printed = text.split(block, 1)[1].split("prints\n\n```text\n", 1)[1].split("```", 1)[0]
    run = subprocess.run([sys.executable, "-c", block], cwd=SOURCE, capture_output=True,
                         text=True, timeout=60)
    assert run.stderr == ""
    assert run.stdout == printed


def test_without_the_tool_its_comparisons_skip_and_say_why(tmp_path):
    # A module installed with pip, its suite run from a checkout with no psnr anywhere.
    env = {k: v for k, v in os.environ.items() if k != "PSNR_EXECUTABLE"}
    env.update(PATH=str(tmp_path), PYTHONPATH=str(pathlib.Path(psnr.__file__).parent),
               PSNR_SOURCE_DIR=str(SOURCE))
    names = ["test_sizes_differ_on_paths", "test_paths_as_str_bytes_and_pathlike",
             "test_same_outcome_as_the_command_line"]
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                          __file__, "-k", " or ".join(names)],
                         capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"{len(PAIRS) + len(SIZE_PAIRS) + 1} skipped" in run.stdout, run.stdout
    assert NO_TOOL in run.stdout


class _Announced(os.PathLike):
    """A path that notes in `calls` when the module asks for it, just before reading it."""

    def __init__(self, path, name, calls):
        self.path, self.name, self.calls = path, name, calls

    def __fspath__(self):
        self.calls.append(self.name)
        return str(self.path)


def test_psnr_of_paths_lets_go_of_the_gil_while_reading(tmp_path):
    # With a switch interval of an hour, this thread runs only when the caller lets go of the GIL
    # of its own accord: once it has asked for both paths, only the read of the test file,
    # blocked on its FIFO, can. The writer is told to write then; it writes after 30 s anyway, so
    # that a read that keeps the GIL fails the test (the call is over by then) instead of
    # hanging it.
    data = pgm(2, 1, b"ab")
    (tmp_path / "ref.pgm").write_bytes(data)
    fifo = tmp_path / "test.fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(
        [sys.executable, "-c", "import select, sys; select.select([sys.stdin], [], [], 30); "
         "open(sys.argv[1], 'wb').write(bytes.fromhex(sys.argv[2]))", str(fifo), data.hex()],
        stdin=subprocess.PIPE)
    calls, result = [], []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(3600)
    try:
        caller = threading.Thread(target=lambda: result.append(psnr.psnr(
            _Announced(fifo, "test", calls), _Announced(tmp_path / "ref.pgm", "ref", calls))))
        caller.start()
        while not calls:
            os.sched_yield()  # lets go of the GIL, so that the caller can start
        seen, doneThen = list(calls), list(result)
        writer.communicate(b"go\n", timeout=60)
        caller.join(timeout=60)
    finally:
        sys.setswitchinterval(interval)
    assert seen == ["test", "ref"]
    assert doneThen == []
    assert result == [float("inf")]


def _cpus_for_the_sum():
    """The CPUs the module's sum may use: the affinity mask, lowered to a cgroup v2 quota."""
    cpus = len(os.sched_getaffinity(0))
    try:
        quota, period = pathlib.Path("/sys/fs/cgroup/cpu.max").read_text().split()[:2]
        if quota != "max" and int(period) > 0:
            cpus = min(cpus, -(-int(quota) // int(period)))
    except (OSError, ValueError):
        pass
    return cpus


def _threads():
    status = pathlib.Path("/proc/self/status").read_text()
    return int(next(line for line in status.splitlines() if line.startswith("Threads:")).split()[1])


def test_psnr_of_paths_lets_go_of_the_gil_while_summing(tmp_path):
    # The sum of a 16 MP pair runs on worker threads that live only while it runs: this thread
    # sees them only if it holds the GIL meanwhile. With a switch interval of an hour, it gets the
    # GIL only when the caller lets go of it of its own accord.
    if _cpus_for_the_sum() < 2:
        pytest.skip("with one CPU allowed the sum starts no worker to be seen")
    side = 4096
    samples = np.arange(side * side, dtype=np.uint32).astype(np.uint8)
    (tmp_path / "test.pgm").write_bytes(pgm(side, side, samples.tobytes()))
    (tmp_path / "ref.pgm").write_bytes(pgm(side, side, (samples ^ 1).tobytes()))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(3600)
    try:
        for _ in range(10):  # a busy machine may not wake this thread in time, but not ten times
            state = {"done": False, "seen": 0}

            def call():
                state["value"] = psnr.psnr(tmp_path / "test.pgm", tmp_path / "ref.pgm")
                state["done"] = True

            alone = _threads() + 1  # with the caller
            caller = threading.Thread(target=call)
            caller.start()
            while not state["done"]:
                state["seen"] += _threads() > alone
                os.sched_yield()  # lets go of the GIL, so that the caller can go on
            caller.join()
            if state["seen"]:
                break
    finally:
        sys.setswitchinterval(interval)
    assert state["value"] == 10.0 * math.log10(65025.0)
    assert state["seen"] > 0
