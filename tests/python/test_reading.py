"""The module's reading paths under slot and descriptor pressure: every one waits for a write under
way, and a small file changed before its header is read is read again, as it became."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import psnr

TRACE_CUT = os.environ.get("PSNR_TRACE_CUT")
MODULE_DIR = str(pathlib.Path(psnr.__file__).parent)


def pgm(side, seed):
    samples = bytes((i * seed + seed // 3) % 256 for i in range(side * side))
    return b"P5 %d %d 255\n" % (side, side) + samples


def write_pair(tmp_path, side=64):
    test, ref = tmp_path / "test.pgm", tmp_path / "ref.pgm"
    test.write_bytes(pgm(side, 7))
    ref.write_bytes(pgm(side, 11))
    return str(test), str(ref)


def traced(options, code):
    if TRACE_CUT is None:
        pytest.skip("PSNR_TRACE_CUT names no trace_cut")
    environment = dict(os.environ, PYTHONPATH=MODULE_DIR)
    run = subprocess.run([TRACE_CUT, *options, "--", sys.executable, "-c", textwrap.dedent(code)],
                         capture_output=True, text=True, timeout=120, env=environment)
    if run.returncode == 77:
        pytest.skip("trace_cut cannot trace here")
    return run


# The calls of the module that read files, each printing its value.
CALLS = {
    "psnr": "print('%.4f' % psnr.psnr(TEST, REF))",
    "psnr_many": "print('%.4f' % psnr.psnr_many([(TEST, REF)], jobs=1)[0])",
    "read_pgm": "print('%.4f' % psnr.psnr(psnr.read_pgm(TEST), psnr.read_pgm(REF)))",
    "read_pgm copy": "print('%.4f' % psnr.psnr(psnr.read_pgm(TEST, copy=True), "
                     "psnr.read_pgm(REF, copy=True)))",
}

# Where the read finds the table: a slot free, or none, with the descriptors the read gets in the
# upper half of a limit the script sets (as a host holding many files, or started with a low
# limit, has them).
SLOTS = {
    "a slot free": "",
    "the descriptor in the upper half": """
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        held = []
        while True:
            held.append(os.open(os.devnull, os.O_RDONLY))
            if held[-1] >= 40:
                break
    """,
}


def script(call, slot, test, ref):
    return "import os, psnr\nTEST, REF = %r, %r\n%s\n%s\n" % (
        test, ref, textwrap.dedent(SLOTS[slot]), CALLS[call])


def expected(test, ref):
    return "%.4f\n" % psnr.psnr(test, ref)


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("slot", sorted(SLOTS))
@pytest.mark.parametrize("of_reference", [False, True])
def test_every_reading_path_waits_for_a_write_under_way(tmp_path, call, slot, of_reference):
    test, ref = write_pair(tmp_path)
    count = tmp_path / "count"
    run = traced(["--count", "lseek@" + (ref if of_reference else test), str(count)],
                 script(call, slot, test, ref))
    assert (run.returncode, run.stdout) == (0, expected(test, ref)), run.stderr
    assert int(count.read_text()) >= 1, "no wait for a write under way"


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("slot", sorted(SLOTS))
def test_a_file_changed_before_its_header_is_read_again(tmp_path, call, slot):
    test, ref = write_pair(tmp_path)
    other = tmp_path / "other.pgm"
    other.write_bytes(pgm(64, 13))
    # Its state is taken, then the wait made: the write lands right after the wait.
    run = traced(["--at", "lseek@%s:1" % test, "--overwrite", test, str(other)],
                 script(call, slot, test, ref))
    assert (run.returncode, run.stdout) == (0, expected(test, ref)), run.stderr
