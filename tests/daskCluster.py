"""Runs the "dask" harness of docs/python.md on a scheduler and two worker processes of its own
(127.0.0.1 only, ports the system picks, each bounded in time and stopped at the end), with
chunks of 3 pairs, and checks what it prints against psnr-batch on the whole list and against
the module's exceptions in this process; the first chunk ends after another, so that records
merged in the order the chunks end would show.

    daskCluster.py PSNR_BATCH SOURCE_DIR     (the module on PYTHONPATH)

Exits 77, with the reason on the last line, when the module or Dask is missing.
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time


def skip(reason):
    print(reason)
    sys.exit(77)


try:
    import psnr
except ImportError as error:
    skip(f"{sys.executable} cannot import the module psnr: {error}")
try:
    from distributed import Client
except ImportError:
    skip(f"{sys.executable} lacks Dask's distributed (Debian: python3-distributed)")

BOUND = 60  # seconds any one wait, or any one server, may take


def documented_block(source, name):
    lines, found, inside = [], False, False
    with open(os.path.join(source, "docs", "python.md"), encoding="utf-8") as document:
        for line in document:
            if line.rstrip("\n") == f"<!-- example: {name} -->":
                found = True
            elif found and line.startswith("```"):
                if inside:
                    return "".join(lines)
                inside = True
            elif inside:
                lines.append(line)
    sys.exit(f"no block {name} in docs/python.md")


def write_pairs(folder):
    """The list: spaces in paths, a missing file and a size mismatch; the first test is a FIFO."""
    os.mkdir(os.path.join(folder, "with space"))
    files = {
        "a.pgm": b"P5 4 2 255\n\x00\x10\x20\x30\x40\x50\x60\xfe",
        "with space/b b.pgm": b"P5 4 2 255\n\x01\x11\x21\x31\x41\x51\x61\xff",
        "c.pgm": b"P5 4 2 255\n\x0a\x1a\x2a\x3a\x4a\x5a\x6a\xf4",
        "tall.pgm": b"P5 2 4 255\nabcdefgh",
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as file:
            file.write(data)
    os.mkfifo(os.path.join(folder, "slow.pgm"))
    pairs = [("slow.pgm", "a.pgm"), ("a.pgm", "with space/b b.pgm"), ("c.pgm", "a.pgm"),
             ("a.pgm", "a.pgm"), ("missing.pgm", "a.pgm"), ("c.pgm", "with space/b b.pgm"),
             ("a.pgm", "tall.pgm"), ("with space/b b.pgm", "c.pgm"), ("c.pgm", "c.pgm"),
             ("a.pgm", "missing.pgm"), ("with space/b b.pgm", "a.pgm"), ("a.pgm", "c.pgm")]
    with open(os.path.join(folder, "pairs.tsv"), "w") as listing:
        listing.writelines(f"{test}\t{ref}\n" for test, ref in pairs)
    return pairs, files["c.pgm"]


def feed_fifo(path, data):
    """Writes the FIFO once, in a thread, so that a reader that never comes leaves no hang."""
    def write():
        with open(path, "wb") as fifo:
            fifo.write(data)
    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


def start(command, folder, log):
    # timeout(1) bounds each server even if this script is killed before its finally.
    return subprocess.Popen(["timeout", str(3 * BOUND)] + command, cwd=folder,
                            stdout=log, stderr=subprocess.STDOUT)


def main():
    batch, source = os.path.abspath(sys.argv[1]), sys.argv[2]
    # The harness and the workers run in the shared folder: a relative PYTHONPATH would miss.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(path) for path in os.environ.get("PYTHONPATH", "").split(os.pathsep) if path)
    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.join(scratch, "shared")
        os.mkdir(folder)
        pairs, fifo_data = write_pairs(folder)
        fifo = os.path.join(folder, "slow.pgm")

        # The one-process runs: psnr-batch on the whole list, and the module's exceptions here.
        feeder = feed_fifo(fifo, fifo_data)
        one = subprocess.run([batch, "pairs.tsv"], cwd=folder, capture_output=True, timeout=BOUND)
        feeder.join(BOUND)
        assert one.returncode == 3, f"psnr-batch: status {one.returncode}\n{one.stderr}"
        records = [line.split("\t") for line in one.stdout.decode().splitlines()]
        expected_out = "".join("\t".join(r[:5]) + "\n" for r in records if not r[5])
        summary = dict(line.split("\t")[:2] for line in one.stderr.decode().splitlines())
        expected_out += f"scored {summary['scored']}, failed {summary['failed']}, pooled {summary['pooled']} dB\n"
        expected_err = ""
        for test, ref in pairs:
            if test == "slow.pgm":
                continue
            try:
                psnr.psnr(os.path.join(folder, test), os.path.join(folder, ref))
            except (OSError, ValueError) as error:
                expected_err += f"{test}\t{ref}: {str(error).replace(folder + '/', '')}\n"

        scheduler_file = os.path.join(scratch, "scheduler.json")
        log = open(os.path.join(scratch, "servers.log"), "w")
        servers = []
        try:
            # As docs/python.md starts them, with the interpreter that imports the module.
            servers.append(start([sys.executable, "-m", "dask", "scheduler",
                                  "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                  "--dashboard-address", "127.0.0.1:0",
                                  "--scheduler-file", scheduler_file], scratch, log))
            deadline = time.monotonic() + BOUND
            while not os.path.exists(scheduler_file) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.1)  # the file is written whole, but in more than one write
            with open(scheduler_file) as file:
                address = json.load(file)["address"]
            assert address.startswith("tcp://127.0.0.1:"), address
            for n in (1, 2):
                servers.append(start([sys.executable, "-m", "dask", "worker", "--nthreads", "1",
                                      address, "--host", "127.0.0.1",
                                      "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                                      "--name", f"worker{n}",
                                      "--local-directory", os.path.join(scratch, f"worker{n}")],
                                     folder, log))
            with Client(address, timeout=BOUND) as client:
                client.wait_for_workers(2, timeout=BOUND)

                with open(os.path.join(source, "docs", "python.md"), encoding="utf-8") as file:
                    document = file.read()
                for text in ("python3 -m dask scheduler ",
                             "/bin/python -m dask worker --nthreads 1 tcp://host1:8786 "):
                    assert text in document, f"docs/python.md starts no Dask server with {text}"
                block = documented_block(source, "dask")
                for text in ("CHUNK = 1000", 'Client("tcp://host1:8786")'):
                    assert text in block, f"the dask block of docs/python.md lacks {text}"
                example = os.path.join(scratch, "example.py")
                with open(example, "w") as file:
                    file.write(block.replace("CHUNK = 1000", "CHUNK = 3")
                               .replace('Client("tcp://host1:8786")', f'Client("{address}")'))

                def executed():
                    counts = client.run(lambda dask_worker: dask_worker.state.executed_count)
                    return sorted(counts.values())

                before = sum(executed())
                run = subprocess.Popen([sys.executable, example], cwd=folder, text=True,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # Another chunk ends, on the other worker, while the first waits on its FIFO.
                deadline = time.monotonic() + BOUND
                while (sum(executed()) < before + 1 and run.poll() is None
                       and time.monotonic() < deadline):
                    time.sleep(0.05)
                feeder = feed_fifo(fifo, fifo_data)
                out, err = run.communicate(timeout=BOUND)
                feeder.join(BOUND)
                counts = executed()
        finally:
            for server in reversed(servers):
                server.terminate()
            for server in servers:
                try:
                    server.wait(BOUND)
                except subprocess.TimeoutExpired:
                    server.kill()
            log.close()

        failures = []
        if run.returncode != 0:
            failures.append(f"the harness: status {run.returncode}\n{err}")
        if out != expected_out:
            failures.append(f"stdout differs from psnr-batch's\n--- expected\n{expected_out}--- actual\n{out}")
        if err != expected_err:
            failures.append(f"stderr differs from the module's errors\n--- expected\n{expected_err}--- actual\n{err}")
        if counts[0] == 0:
            failures.append(f"a worker scored no chunk: tasks per worker {counts}")
        for failure in failures:
            print(failure)
        if failures:
            with open(os.path.join(scratch, "servers.log")) as file:
                print("--- the last lines of the scheduler's and workers' log")
                print("".join(file.readlines()[-30:]))
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
