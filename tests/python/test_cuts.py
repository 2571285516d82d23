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


# faulthandler in front of the guard would end the interpreter at the first lost page; so would
# any handler put in front of it since import, until the next read puts the guard back in front.
@pytest.mark.parametrize("before,between,after,env", [
    ("import faulthandler; faulthandler.enable()", "", "", {}),
    ("", "import faulthandler; faulthandler.enable()", "", {}),
    ("", "", "import faulthandler; faulthandler.enable()", {}),
    ("", "", "import faulthandler; faulthandler.enable(); faulthandler.disable()", {}),
    ("", "", "import faulthandler; faulthandler.disable(); faulthandler.enable(all_threads=False)",
     {}),
    ("", "", "", {"PYTHONFAULTHANDLER": "1"}),
    ("", "import signal; signal.signal(signal.SIGBUS, signal.SIG_DFL)", "", {}),
], ids=["enabled before import", "enabled after import", "enabled after the read",
        "enabled and disabled", "disabled and enabled again", "PYTHONFAULTHANDLER",
        "default handler put in front after import"])
def test_faulthandler_changes_nothing(tmp_path, before, between, after, env):
    path = tmp_path / "image.pgm"
    path.write_bytes(pgm(256, 256, [7] * 65536))
    code = CUT_ARRAY.format(before=before, between=between, after=after, path=str(path))
    run = run_python(code, env)
    assert (run.returncode, run.stdout) == (0, f"{7 * (100 - 15)}\n{SHORT_READ}\n"), run.stderr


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
    assert (run.returncode, run.stdout) == (0, f"PGMError: PGM::readPGM: {message}\n"), run.stderr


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
    at = f"fstat@{victim}:{checks}:entry" if moment == "after the sum" else \
        f"fstat@{victim}:{checks - 1}"
    run = traced(["--at", at, action[0], str(victim), action[1]], code)
    assert (run.returncode, run.stdout) == (0, f"PGMError: {SHORT_READ}\n"), run.stderr


@pytest.mark.parametrize("path", ["ref.pgm\0/../test.pgm", b"ref.pgm\0/../test.pgm",
                                  pathlib.Path("ref.pgm\0")], ids=["str", "bytes", "PathLike"])
def test_a_path_with_a_nul_byte_is_refused_as_open_refuses_it(tmp_path, path):
    test, ref = pair(tmp_path, 4)
    os.chdir(tmp_path)
    with pytest.raises(ValueError, match="^embedded null byte$") as raised:
        psnr.read_pgm(path)
    assert not isinstance(raised.value, psnr.PGMError)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        open(path)
    for args in [(path, test), (test, path)]:
        with pytest.raises(ValueError, match="^embedded null byte$"):
            psnr.psnr(*args)
