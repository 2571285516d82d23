"""Files cut or rewritten by another process while the module reads them or arrays view them."""
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import psnr

TRACE_CUT = os.environ.get("PSNR_TRACE_CUT")
SHORT_READ = "PGM::readPGM: Could not read all samples"
MODULE_DIR = str(pathlib.Path(psnr.__file__).parent)


def pgm(width, height, samples):
    return b"P5 %d %d 255\n" % (width, height) + bytes(samples)


def pair(tmp_path, side=1000):
    rng = np.random.default_rng(side)
    a = rng.integers(0, 256, side * side, dtype=np.uint8)
    b = rng.integers(0, 256, side * side, dtype=np.uint8)
    test, ref = tmp_path / "test.pgm", tmp_path / "ref.pgm"
    test.write_bytes(pgm(side, side, a))
    ref.write_bytes(pgm(side, side, b))
    return test, ref


# How another process changes a file of `length` bytes: (name, new length or None to rewrite).
CHANGES = [
    ("cut by 1 byte", lambda n: n - 1),
    ("cut by less than the last page holds", lambda n: n - (n % 4096) // 2),
    ("cut to a page boundary", lambda n: (n - 1) // 4096 * 4096),
    ("cut to half", lambda n: n // 2),
    ("cut into the header", lambda n: 10),
    ("cut to 0", lambda n: 0),
    ("rewritten in place", None),
    ("extended by 1 byte", lambda n: n + 1),
]


def change(path, how):
    length = path.stat().st_size
    if how is None:
        with open(path, "r+b") as file:
            file.seek(length - 1)
            last = file.read(1)[0]
            file.seek(length - 1)
            file.write(bytes([last ^ 0xFF]))
    else:
        os.truncate(path, how(length))


@pytest.mark.parametrize("slot", ["test", "ref"])
@pytest.mark.parametrize("name,how", CHANGES, ids=[c[0] for c in CHANGES])
@pytest.mark.parametrize("call", ["psnr", "sum_squared_differences"])
def test_arrays_whose_file_changed_raise(tmp_path, slot, name, how, call):
    test, ref = pair(tmp_path)
    a, b = psnr.read_pgm(test), psnr.read_pgm(ref)
    copies = np.array(a), np.array(b)
    change(test if slot == "test" else ref, how)
    int(a.sum()) + int(b.sum())  # lost samples read as zeros; the interpreter lives
    function = getattr(psnr, call)
    with pytest.raises(psnr.PGMError, match=f"^{SHORT_READ}$"):
        function(a, b)
    # Each array against an intact copy: only the one whose file changed is refused.
    changed, intact = (a, b) if slot == "test" else (b, a)
    with pytest.raises(psnr.PGMError, match=f"^{SHORT_READ}$"):
        function(changed, copies[1] if slot == "test" else copies[0])
    with pytest.raises(psnr.PGMError, match=f"^{SHORT_READ}$"):
        function(copies[0], changed[::-1, ::-1])  # a view of the array, in the other slot
    function(intact, intact)
    function(copies[0], copies[1])


def test_a_copied_array_outlives_its_file(tmp_path):
    test, ref = pair(tmp_path, 64)
    a, b = psnr.read_pgm(test, copy=True), psnr.read_pgm(ref)
    expected = psnr.psnr(a, b)
    os.truncate(test, 0)
    assert psnr.psnr(a, b) == expected


def run_python(code, env=None, args=()):
    environment = dict(os.environ, PYTHONPATH=MODULE_DIR, **(env or {}))
    return subprocess.run([*args, sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, env=environment)


CUT_ARRAY = """
    import os, sys
    {before}
    import psnr
    {between}
    a = psnr.read_pgm({path!r})
    {after}
    os.truncate({path!r}, 100)
    print(int(a.sum()))
    try:
        psnr.psnr(a, a)
    except psnr.PGMError as error:
        print(error)
"""


# faulthandler in front of the guard would end the interpreter at the first lost page. Every call
# that touches samples puts the guard back in front, however faulthandler got there; and when it
# is in front, the signal it sends again once it has put the guard back is let through. Through
# faulthandler.enable, which the module wraps, it never gets in front of the caller's own read of a
# lost page and prints nothing; a name bound to it before the import is not wrapped, and it
# prints its traceback for that read.
@pytest.mark.parametrize("before,between,after,env,traceback", [
    ("import faulthandler; faulthandler.enable()", "", "", {}, False),
    ("", "import faulthandler; faulthandler.enable()", "", {}, False),
    ("", "", "import faulthandler; faulthandler.enable()", {}, False),
    ("", "", "import faulthandler; faulthandler.enable(); faulthandler.disable()", {}, False),
    ("", "", "import faulthandler; faulthandler.disable(); faulthandler.enable(all_threads=False)",
     {}, False),
    ("", "", "", {"PYTHONFAULTHANDLER": "1"}, False),
    ("", "import signal; signal.signal(signal.SIGBUS, signal.SIG_DFL)", "", {}, False),
    ("from faulthandler import enable", "", "enable()", {}, True),
    ("from faulthandler import enable, disable", "", "enable(); disable(); enable()", {}, True),
    ("import faulthandler; enable = faulthandler.enable", "", "enable()", {}, True),
], ids=["enabled before import", "enabled after import", "enabled after the read",
        "enabled and disabled", "disabled and enabled again", "PYTHONFAULTHANDLER",
        "default handler put in front after import", "enable bound before import",
        "enable and disable bound before import", "enable bound before the module wraps it"])
def test_faulthandler_changes_nothing(tmp_path, before, between, after, env, traceback):
    path = tmp_path / "image.pgm"
    path.write_bytes(pgm(256, 256, [7] * 65536))
    code = CUT_ARRAY.format(before=before, between=between, after=after, path=str(path))
    run = run_python(code, env)
    assert (run.returncode, run.stdout) == (0, f"{7 * (100 - 15)}\n{SHORT_READ}\n"), run.stderr
    if traceback:
        assert run.stderr.startswith("Fatal Python error: Bus error\n"), run.stderr
    else:
        assert run.stderr == ""


def test_under_pytest_with_a_conftest_that_imports_the_module(tmp_path):
    image = tmp_path / "image.pgm"
    image.write_bytes(pgm(256, 256, [7] * 65536))
    (tmp_path / "conftest.py").write_text("import psnr\n")
    (tmp_path / "test_cut.py").write_text(textwrap.dedent(f"""
        import os, pytest, psnr

        def test_cut():
            a = psnr.read_pgm({str(image)!r})
            os.truncate({str(image)!r}, 100)
            assert int(a.sum()) == 7 * 85
            with pytest.raises(psnr.PGMError):
                psnr.psnr(a, a)
    """))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          str(tmp_path)], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=MODULE_DIR), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


# A cut array read one byte per page, over more pages than the kernel's limit of mappings: the
# lost pages cost one mapping in all.
def test_sparse_reads_of_a_cut_array_stay_within_the_mapping_limit(tmp_path):
    path = tmp_path / "sparse.pgm"
    with open(path, "wb") as file:
        file.write(b"P5 32768 8192 255\n")
    os.truncate(path, 18 + 32768 * 8192)  # 65,536 pages, a sparse file
    code = f"""
        import os, psnr
        a = psnr.read_pgm({str(path)!r})
        def mappings():
            with open("/proc/self/maps") as maps:
                return sum(1 for _ in maps)
        os.truncate({str(path)!r}, 18)
        before = mappings()
        total = int(a.reshape(-1)[::4096].sum()) + int(a[:, 0].sum())
        print(total, mappings() - before <= 1)
    """
    run = run_python(code)
    assert (run.returncode, run.stdout) == (0, "0 True\n"), run.stderr


def traced(options, code):
    if TRACE_CUT is None:
        pytest.skip("PSNR_TRACE_CUT names no trace_cut")
    return run_python(code, args=[TRACE_CUT, *options, "--"])


READ_AND_REPORT = """
    import psnr
    try:
        print(psnr.{call})
    except psnr.PGMError as error:
        print("PGMError:", error.message)
        print(error.filename)
"""


# A file cut while read_pgm or psnr(paths) parses its header from the mapping: a PGMError with
# what the file as it now is gives, and the interpreter lives.
@pytest.mark.parametrize("call", ["read_pgm(%(test)r).shape", "psnr(%(test)r, %(ref)r)",
                                  "psnr(%(ref)r, %(test)r)"])
@pytest.mark.parametrize("cut_to,message", [
    (10, "Could not completely read Height"), (0, "Could not read first 3 characters"),
    (2, "Could not read first 3 characters"), (500, SHORT_READ[len("PGM::readPGM: "):])])
def test_a_cut_while_the_header_is_read(tmp_path, call, cut_to, message):
    test, ref = pair(tmp_path)
    names = {"test": str(test), "ref": str(ref)}
    run = traced(["--at", f"mmap@{test}:1", "--truncate", str(test), str(cut_to)],
                 READ_AND_REPORT.format(call=call % names))
    assert (run.returncode, run.stdout) == (0, f"PGMError: PGM::readPGM: {message}\n{test}\n"), \
        run.stderr


# A file changed after its header was checked, before or during the sum: psnr(paths) raises.
@pytest.mark.parametrize("slot", ["test", "ref"])
@pytest.mark.parametrize("moment", ["before the sum", "after the sum"])
@pytest.mark.parametrize("action", [["--truncate", "-1"], ["--truncate", "0"], ["--rewrite", "999"]],
                         ids=["cut by 1", "cut to 0", "rewritten"])
def test_psnr_of_paths_checks_both_files_after_the_sum(tmp_path, slot, moment, action):
    test, ref = pair(tmp_path)
    victim = test if slot == "test" else ref
    code = READ_AND_REPORT.format(call=f"psnr({str(test)!r}, {str(ref)!r})")
    count = tmp_path / "count"
    assert traced(["--count", f"fstat@{victim}", str(count)], code).returncode == 0
    checks = int(count.read_text())
    # Before the sum: as the reader closes the file it has checked, which the mapping keeps.
    at = f"fstat@{victim}:{checks}:entry" if moment == "after the sum" else f"close@{victim}:1"
    run = traced(["--at", at, action[0], str(victim), action[1]], code)
    assert (run.returncode, run.stdout) == (0, f"PGMError: {SHORT_READ}\n{victim}\n"), run.stderr


@pytest.mark.parametrize("path", ["ref.pgm\0/../test.pgm", b"ref.pgm\0/../test.pgm",
                                  pathlib.Path("ref.pgm\0")], ids=["str", "bytes", "PathLike"])
def test_a_path_with_a_nul_byte_is_refused_as_open_refuses_it(tmp_path, monkeypatch, path):
    test, ref = pair(tmp_path, 4)
    monkeypatch.chdir(tmp_path)  # back where it was afterwards: later tests take relative paths
    with pytest.raises(ValueError, match="^embedded null byte$") as raised:
        psnr.read_pgm(path)
    assert not isinstance(raised.value, psnr.PGMError)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        open(path)
    for args in [(path, test), (test, path)]:
        with pytest.raises(ValueError, match="^embedded null byte$"):
            psnr.psnr(*args)


# A Python handler returns without mending the fault: in front of the guard it would make the
# access again for ever. The module's calls put the guard back in front; the caller's own touch of
# a lost page with such a handler in front spins, as it does without the module.
def test_a_python_handler_put_in_front_is_put_behind_by_the_next_call(tmp_path):
    path = tmp_path / "image.pgm"
    path.write_bytes(pgm(256, 256, [7] * 65536))
    code = f"""
        import os, signal, psnr
        a = psnr.read_pgm({str(path)!r})
        signal.signal(signal.SIGBUS, lambda *args: None)
        os.truncate({str(path)!r}, 100)
        try:
            psnr.psnr(a, a)
        except psnr.PGMError as error:
            print(error)
        print(int(a.sum()))
    """
    run = run_python(code)
    assert (run.returncode, run.stdout) == (0, f"{SHORT_READ}\n{7 * 85}\n"), run.stderr


# A change of the file's metadata leaves the samples an array holds as they were: chmod, a new
# access time, a hard link made or removed, the file deleted or another file renamed over it.
METADATA_CHANGES = {
    "chmod": lambda path: os.chmod(path, 0o600),
    "touch -a": lambda path: os.utime(path, ns=(12345, path.stat().st_mtime_ns)),
    "a hard link made": lambda path: os.link(path, str(path) + ".link"),
    "a hard link removed": lambda path: os.unlink(str(path) + ".kept"),
    "deleted": os.unlink,
    "another file renamed over it": lambda path: os.replace(path.with_name("other.pgm"), path),
}


@pytest.mark.parametrize("slot", ["test", "ref"])
@pytest.mark.parametrize("name", list(METADATA_CHANGES))
def test_live_arrays_outlive_changes_of_metadata(tmp_path, slot, name):
    test, ref = pair(tmp_path, 300)
    victim = test if slot == "test" else ref
    os.link(victim, str(victim) + ".kept")
    (tmp_path / "other.pgm").write_bytes(pgm(300, 300, [9] * 90000))
    a, b = psnr.read_pgm(test), psnr.read_pgm(ref)
    expected = psnr.psnr(np.array(a), np.array(b))
    METADATA_CHANGES[name](victim)
    assert psnr.psnr(a, b) == expected
    assert psnr.sum_squared_differences(a, b) == psnr.sum_squared_differences(np.array(a),
                                                                             np.array(b))


# A rewrite whose modification time is put back, as cp -p and rsync --inplace -t leave it, between
# two calls: the array views the file as it now is, and scores as the new file does. A new header
# is refused: the array's shape is the old one's.
@pytest.mark.parametrize("offset,new,refused", [(1000, b"\x01\x02\x03", False),
                                                (0, b"P5 150 600 255\n", True)],
                         ids=["samples", "header"])
def test_a_rewrite_with_its_modification_time_put_back(tmp_path, offset, new, refused):
    test, ref = pair(tmp_path, 300)
    a, b = psnr.read_pgm(test), psnr.read_pgm(ref)
    before = test.stat()
    with open(test, "r+b") as file:
        file.seek(offset)
        file.write(new)
    os.utime(test, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert test.stat().st_mtime_ns == before.st_mtime_ns
    if refused:
        with pytest.raises(psnr.PGMError, match=f"^{SHORT_READ}$"):
            psnr.psnr(a, b)
    else:
        assert psnr.psnr(a, b) == psnr.psnr(np.array(a), np.array(b)) == psnr.psnr(test, ref)


# A thread whose mask blocks SIGBUS, as thread pools and subprocess's children can have it: the
# module's own reads of a cut array still reach the guard. Its own numpy reads are its caller's:
# blocked, a touch of a lost page would end the process.
def test_a_thread_with_sigbus_blocked_gets_the_error(tmp_path):
    path = tmp_path / "image.pgm"
    path.write_bytes(pgm(2048, 2048, [7] * (2048 * 2048)))
    code = f"""
        import os, signal, threading, psnr
        a = psnr.read_pgm({str(path)!r})
        os.truncate({str(path)!r}, 100)
        outcome = []
        def work():
            signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGBUS}})
            for call in (psnr.psnr, psnr.sum_squared_differences):
                try:
                    call(a, a)
                except psnr.PGMError as error:
                    outcome.append(str(error))
            outcome.append(signal.SIGBUS in signal.pthread_sigmask(signal.SIG_BLOCK, set()))
        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
        print(outcome)
    """
    run = run_python(code)
    assert (run.returncode, run.stdout) == (0, f"{[SHORT_READ, SHORT_READ, True]}\n"), run.stderr


# faulthandler toggled in one thread while others score arrays whose files are cut under them:
# the interpreter lives and every call that was cut raises.
def test_faulthandler_toggled_while_cut_arrays_are_scored(tmp_path):
    code = f"""
        import faulthandler, os, threading, psnr
        from faulthandler import enable, disable
        stop = threading.Event()
        def toggle():
            while not stop.is_set():
                enable(); disable()
                faulthandler.enable(); faulthandler.disable()
        toggler = threading.Thread(target=toggle)
        toggler.start()
        header = b"P5 1024 1024 255\\n"
        refused = 0
        for round in range(200):
            path = os.path.join({str(tmp_path)!r}, "image%d.pgm" % round)
            with open(path, "wb") as file:
                file.write(header + bytes([round]) * (1024 * 1024))
            a = psnr.read_pgm(path)
            os.truncate(path, len(header) + 4096)
            try:
                psnr.psnr(a, a)
            except psnr.PGMError:
                refused += 1
        stop.set()
        toggler.join()
        print(refused)
    """
    run = run_python(code)
    assert (run.returncode, run.stdout) == (0, "200\n"), run.stderr[-2000:]


# A chmod while read_pgm(copy=True) streams the file: only the change time moved, and a second
# read from the first byte finds the same image, which is returned.
def test_a_copy_outlives_a_chmod_while_it_is_read(tmp_path):
    test, ref = pair(tmp_path)
    code = READ_AND_REPORT.format(call=f"read_pgm({str(test)!r}, copy=True).sum()")
    run = traced(["--at", f"read@{test}:1", "--chmod", str(test), "600"], code)
    expected = int(np.fromfile(test, dtype=np.uint8, offset=len(b"P5 1000 1000 255\n")).sum())
    assert (run.returncode, run.stdout) == (0, f"{expected}\n"), run.stderr


# A rewrite whose modification time is put back, made after the first sum and before the change
# check: only the change time moved, so the sum is made again, and it differs: no state of the
# file gave the first, none is sure to give the second.
@pytest.mark.parametrize("slot", ["test", "ref"])
@pytest.mark.parametrize("form", ["arrays", "paths"])
def test_a_second_look_that_sums_otherwise_raises(tmp_path, slot, form):
    test, ref = pair(tmp_path, 300)
    victim = test if slot == "test" else ref
    rewritten = tmp_path / "rewritten.pgm"
    rewritten.write_bytes(pgm(300, 300, [3] * 90000))
    reads = f"import psnr\na, b = psnr.read_pgm({str(test)!r}), psnr.read_pgm({str(ref)!r})\n"
    count = tmp_path / "count"
    assert traced(["--count", f"fstat@{victim}", str(count)], reads).returncode == 0
    first_check = int(count.read_text()) + 1  # the first after the reads
    call = "psnr(a, b)" if form == "arrays" else f"psnr({str(test)!r}, {str(ref)!r})"
    code = (reads if form == "arrays" else "") + textwrap.dedent(READ_AND_REPORT.format(call=call))
    run = traced(["--at", f"fstat@{victim}:{first_check}:entry", "--overwrite-keeping-mtime",
                  str(victim), str(rewritten)], code)
    filename = "None" if form == "arrays" else str(victim)
    assert (run.returncode, run.stdout) == (0, f"PGMError: {SHORT_READ}\n{filename}\n"), run.stderr
