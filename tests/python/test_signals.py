"""A signal while a call waits in the open of a FIFO: its handlers run and the open is made again,
as Python's own open() does; only what a handler raises is raised. A signal while a FIFO is read:
the read goes on."""
import ctypes
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import psnr

DATA = b"P5 2 1 255\nab"
BOUND = 30  # seconds a helper waits for a step before it gives up and frees the call


def _wchan(tid):
    try:
        return pathlib.Path(f"/proc/self/task/{tid}/wchan").read_text()
    except OSError:
        return ""


def _waits_in_open(tid):
    return _wchan(tid) == "wait_for_partner"


def _switches(tid):
    """How often the thread has waited; -1 once it has ended."""
    try:
        status = pathlib.Path(f"/proc/self/task/{tid}/status").read_text()
    except OSError:
        return -1
    return int(next(line for line in status.splitlines()
                    if line.startswith("voluntary_ctxt_switches:")).split()[1])


def _until(condition):
    deadline = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def _feed(fifos, done):
    """Writes DATA into each FIFO once a reader has it open, until `done` or the bound; the FIFOs
    fed."""
    fed = []
    deadline = time.monotonic() + BOUND
    while len(fed) < len(fifos) and not done.is_set() and time.monotonic() < deadline:
        for fifo in fifos:
            if fifo in fed:
                continue
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                continue
            os.write(fd, DATA)
            os.close(fd)
            fed.append(fifo)
        time.sleep(0.001)
    return fed


@pytest.fixture
def where_threads_wait(tmp_path):
    """The main thread, once a thread that waits in the open of a FIFO has been seen to."""
    main = threading.main_thread()
    if threading.current_thread() is not main:
        pytest.skip("the calls must be made from the main thread, which runs the handlers")
    probe = tmp_path / "probe"
    os.mkfifo(probe)
    thread = threading.Thread(target=probe.read_bytes)
    thread.start()
    deadline = time.monotonic() + 5
    while thread.native_id is None or not _waits_in_open(thread.native_id):
        if time.monotonic() > deadline:
            break
        time.sleep(0.001)
    seen = thread.native_id is not None and _waits_in_open(thread.native_id)
    _feed([probe], threading.Event())
    thread.join()
    if not seen:
        pytest.skip("this kernel does not show where a thread waits (/proc/PID/task/TID/wchan)")
    return main


class Raised(Exception):
    pass


@pytest.fixture
def handler():
    """A SIGUSR1 handler that counts its calls and raises Raised when told to."""
    calls = []
    state = {"raise": False}

    def handle(number, frame):
        calls.append(number)
        if state["raise"]:
            raise Raised("from the handler")

    previous = signal.signal(signal.SIGUSR1, handle)
    yield calls, state
    signal.signal(signal.SIGUSR1, previous)


# The FIFO in each place a call opens a file; each call's value once the FIFO is fed.
CALLS = {
    "read_pgm": (lambda fifo, good: psnr.read_pgm(fifo).tobytes(), b"ab"),
    "read_pgm copy": (lambda fifo, good: psnr.read_pgm(fifo, copy=True).tobytes(), b"ab"),
    "psnr test": (lambda fifo, good: psnr.psnr(fifo, good), float("inf")),
    "psnr ref": (lambda fifo, good: psnr.psnr(good, fifo), float("inf")),
    "psnr_many test": (lambda fifo, good: psnr.psnr_many([(fifo, good)], jobs=1), [float("inf")]),
    "psnr_many ref": (lambda fifo, good: psnr.psnr_many([(good, fifo)], jobs=1, sums=True),
                      [(float("inf"), 0, 2)]),
}


@pytest.mark.parametrize("raises", [False, True], ids=["handler returns", "handler raises"])
@pytest.mark.parametrize("call", CALLS)
def test_a_signal_in_open_runs_the_handler_and_opens_again(tmp_path, where_threads_wait, handler,
                                                           call, raises):
    main = where_threads_wait
    calls, state = handler
    state["raise"] = raises
    good, fifo = tmp_path / "good.pgm", tmp_path / "fifo.pgm"
    good.write_bytes(DATA)
    os.mkfifo(fifo)
    steps = {}
    done = threading.Event()

    def helper():
        try:
            steps["waited"] = _until(lambda: _waits_in_open(main.native_id))
            signal.pthread_kill(main.ident, signal.SIGUSR1)
            steps["handled"] = _until(lambda: calls)  # before the FIFO has a writer
        finally:
            _feed([fifo], done)

    thread = threading.Thread(target=helper)
    thread.start()
    function, expected = CALLS[call]
    try:
        if raises:
            with pytest.raises(Raised, match="^from the handler$") as raised:
                function(fifo, good)
            assert raised.value.__context__ is None  # raised in place of the open's error
        else:
            assert function(fifo, good) == expected
    finally:
        done.set()
        thread.join()
    assert steps == {"waited": True, "handled": True}
    assert calls == [signal.SIGUSR1]


def test_a_signal_in_open_stops_psnr_many_after_the_pairs_begun(tmp_path, where_threads_wait,
                                                               handler):
    # Two jobs: the caller waits in one FIFO, the started thread in the other. The handler raises:
    # the pair begun on the other thread is finished, no further pair is begun.
    main = where_threads_wait
    calls, state = handler
    state["raise"] = True
    good = tmp_path / "good.pgm"
    good.write_bytes(DATA)
    fifos = [tmp_path / f"fifo{i}.pgm" for i in range(2)]
    for fifo in fifos:
        os.mkfifo(fifo)
    third = tmp_path / "third.pgm"
    os.mkfifo(third)
    steps = {}
    done = threading.Event()

    def helper():
        steps["fed"] = None
        try:
            steps["waited"] = _until(lambda: _waits_in_open(main.native_id) and
                                     len(_fifo_readers()) == 2)
            signal.pthread_kill(main.ident, signal.SIGUSR1)
            steps["handled"] = _until(lambda: calls)
        finally:
            steps["fed"] = _feed(fifos + [third], done)

    thread = threading.Thread(target=helper)
    thread.start()
    try:
        with pytest.raises(Raised) as raised:
            psnr.psnr_many([(fifos[0], good), (fifos[1], good), (third, good)], jobs=2)
        assert raised.value.__context__ is None
    finally:
        done.set()
        thread.join()
    assert calls == [signal.SIGUSR1]
    # The caller's FIFO was not opened again, the other thread's pair was finished, the third
    # pair never begun.
    assert steps == {"waited": True, "handled": True, "fed": [fifos[1]]}


def _fifo_readers():
    """The threads of this process that wait in the open of a FIFO."""
    return [tid for tid in map(int, os.listdir("/proc/self/task")) if _waits_in_open(tid)]


def test_a_signal_in_open_on_a_started_thread_opens_again(tmp_path, where_threads_wait, handler):
    # A thread that psnr_many started runs no handler: it opens again at once, and the handler
    # runs in the main thread once it can.
    main = where_threads_wait
    calls, state = handler
    good = tmp_path / "good.pgm"
    good.write_bytes(DATA)
    fifos = [tmp_path / f"fifo{i}.pgm" for i in range(2)]
    for fifo in fifos:
        os.mkfifo(fifo)
    steps = {}
    done = threading.Event()
    tgkill = getattr(ctypes.CDLL(None), "tgkill", None)
    if tgkill is None:
        pytest.skip("the C library has no tgkill (glibc 2.30 or later)")

    def helper():
        try:
            steps["waited"] = _until(lambda: len(_fifo_readers()) == 2)
            workers = [tid for tid in _fifo_readers() if tid != main.native_id]
            if workers:
                worker = workers[0]
                before = _switches(worker)
                tgkill(os.getpid(), worker, signal.SIGUSR1)
                # Woken by the signal, it waits in the open again: it was not given up.
                steps["reopened"] = _until(lambda: _switches(worker) > before and
                                           _waits_in_open(worker))
        finally:
            _feed(fifos, done)

    thread = threading.Thread(target=helper)
    thread.start()
    try:
        got = psnr.psnr_many([(fifo, good) for fifo in fifos], jobs=2)
    finally:
        done.set()
        thread.join()
    assert steps == {"waited": True, "reopened": True}
    assert got == [float("inf")] * 2
    _until(lambda: calls)
    assert calls == [signal.SIGUSR1]


def _waits_in_read(tid):
    return _wchan(tid).endswith("pipe_read")


# A signal while the FIFO is read, in its header or its samples: the read goes on where it was.
@pytest.mark.parametrize("written", [len(b"P5 2"), len(b"P5 2 1 255\n"), len(b"P5 2 1 255\na")],
                         ids=["in the header", "before the samples", "in the samples"])
@pytest.mark.parametrize("call", ["read_pgm", "psnr test", "psnr_many test"])
def test_a_signal_while_a_fifo_is_read_reads_on(tmp_path, where_threads_wait, handler, call,
                                                written):
    main = where_threads_wait
    calls, _ = handler
    good, fifo = tmp_path / "good.pgm", tmp_path / "fifo.pgm"
    good.write_bytes(DATA)
    os.mkfifo(fifo)
    steps = {}

    def helper():
        with open(fifo, "wb", buffering=0) as stream:
            try:
                stream.write(DATA[:written])
                steps["waited"] = _until(lambda: _waits_in_read(main.native_id))
                before = _switches(main.native_id)
                signal.pthread_kill(main.ident, signal.SIGUSR1)
                steps["reads on"] = _until(lambda: _switches(main.native_id) > before and
                                           _waits_in_read(main.native_id))
            finally:
                stream.write(DATA[written:])

    thread = threading.Thread(target=helper)
    thread.start()
    function, expected = CALLS[call]
    try:
        assert function(fifo, good) == expected
    finally:
        thread.join()
    assert steps == {"waited": True, "reads on": True}
    _until(lambda: calls)  # the handler runs once the call has returned
    assert calls == [signal.SIGUSR1]


CTRL_C = """
    import os, pathlib, signal, threading, time, psnr
    fifo = {fifo!r}
    main = threading.main_thread().native_id
    def press():
        while pathlib.Path(f"/proc/self/task/{{main}}/wchan").read_text() != "wait_for_partner":
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=press, daemon=True).start()
    try:
        psnr.{call}
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
"""


@pytest.mark.parametrize("call", ["read_pgm(fifo)", "psnr(fifo, fifo)", "psnr_many([(fifo, fifo)])"])
def test_ctrl_c_in_open_raises_keyboard_interrupt(tmp_path, where_threads_wait, call):
    fifo = tmp_path / "fifo.pgm"
    os.mkfifo(fifo)
    code = textwrap.dedent(CTRL_C.format(fifo=str(fifo), call=call))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ,
                                              PYTHONPATH=str(pathlib.Path(psnr.__file__).parent)))
    assert (run.returncode, run.stdout, run.stderr) == (0, "KeyboardInterrupt\n", "")
