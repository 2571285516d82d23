#!/usr/bin/env python3
"""Times psnr beside `cat A B > /dev/null`, the baseline, and the tools a user might pick instead.

Makes one image pair per size in a temporary folder, warms the page cache, runs every tool
several times in turn, and prints one Markdown table: median wall time, ratios to cat and to the
baseline, the median page faults of a run, peak resident memory, and the PSNR each tool
printed. "× cat" is the median of the per-run ratios to the cat run beside it, so that a drift in
the machine's speed cancels out; "× baseline" likewise, to the fastest of the three baselines (by
median; the row says which). Every program is timed from a copy of its own, just written, so
that none starts slower for how its binary sits in the page cache. The baselines
(bench/baseline.cpp, built here statically unless --baseline names a build of it) sum both files
without any checks, the cheapest ways to the same
value: "baseline" maps both files and sums them on its threads, "read baseline" reads them with
pread in 128 KiB pieces into two small buffers and sums them on one thread, "read baseline N"
the same on as many threads as "baseline" uses, each its own range. Peers that are not
installed are left out; a peer that fails on a size is shown as failed. Exits non-zero if a
tool's value disagrees with psnr's to the digits it prints.

    python3 bench/compareTools.py --psnr build/psnr [--sizes 1,16,64,256] [--limit] [--runs 5]
        [--pin 0] [--aged | --cold [--pause 2.5] | --half] [--baseline PATH] [--dir DIR] [--raw]

--pin runs every tool on CPUS only (this script's affinity, which the tools inherit, so that no
taskset start is timed with them). The page cache is in one of three states: fresh (the default:
the files were just written, and the kernel maps most of them with 2 MiB entries), --aged (both
files evicted with posix_fadvise DONTNEED once and read again through a mapping, as after memory
pressure: the kernel then maps them in small pieces, with several times the page faults), or
--cold (both files evicted before every run, so that every run reads the disk), or --half (the
same, then the first half of each file read back with 128 KiB reads and no read-ahead, as a
reader stopped half-way leaves it). Every eviction is checked (fincore from util-linux must show no byte of either file in
the page cache; the eviction is tried again until it does, and the runs stop if it never does):
an eviction made right after a run that read the files can leave all of them there. --pause
waits after each eviction, as between the runs of a harness: a virtual machine that reports its
free memory to its host gets memory freed more than about 2 s before back slowly. Evicting needs
write access to the files' folder (fsync) and, for a verdict, fincore. --shuffle runs the tools in
an order drawn anew each round, so that no tool always runs after the same one. With --other,
it also prints the
median of the run-by-run ratios of psnr to each other build. --raw also prints every
run's wall time, sorted, for each size and tool: a median ratio alone hides a spread or a few slow
runs. Each run is waited for without polling (see Deadline), so its time ends when it does.
"""
import argparse
import os
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CHUNK = 64 << 20
BASELINES = ("baseline", "read baseline", "read baseline N")
NUMPY_SCRIPT = r"""
import sys, numpy as np
def load(path):
    with open(path, 'rb') as f:
        data = f.read(64)
    magic, w, h, maxval = data.split(maxsplit=4)[:4]
    offset = len(b' '.join([magic, w, h, maxval])) + 1
    return np.fromfile(path, dtype=np.uint8, offset=offset, count=int(w) * int(h))
a, b = load(sys.argv[1]), load(sys.argv[2])
d = a.astype(np.int32) - b
mse = int(np.dot(d.astype(np.int64), d)) / d.size
print('%.4f' % (10 * np.log10(65025.0 / mse)) if mse else 'inf')
"""


def make_pair(folder, width, height, seed):
    """Random reference samples; the test image moves each value by -3..+3 (clamped)."""
    table = bytes(max(0, min(255, v + (v * 7) % 7 - 3)) for v in range(256))
    rng = random.Random(seed)
    header = b"P5\n%d %d\n255\n" % (width, height)
    ref_path = os.path.join(folder, "ref-%dx%d.pgm" % (width, height))
    test_path = os.path.join(folder, "test-%dx%d.pgm" % (width, height))
    with open(ref_path, "wb") as ref, open(test_path, "wb") as test:
        ref.write(header)
        test.write(header)
        left = width * height
        while left:
            chunk = rng.randbytes(min(CHUNK, left))
            ref.write(chunk)
            test.write(chunk.translate(table))
            left -= len(chunk)
    return test_path, ref_path


def build_baseline(folder):
    """bench/baseline.cpp, linked statically, in `folder`."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "baseline.cpp")
    program = os.path.join(folder, "baseline")
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-std=c++20", "-O2", "-static", "-pthread", source, "-o", program],
                   check=True)
    return program


def peers(psnr, baseline):
    """(name, command builder, parser of its output) for every tool found on this machine."""
    tools = [("psnr", lambda t, r: [psnr, t, r], lambda out, err: out.strip())]
    tools.append(("cat", lambda t, r: ["cat", t, r], None))
    tools.append(("baseline", lambda t, r: [baseline, t, r], lambda out, err: out.strip()))
    tools.append(("read baseline", lambda t, r: [baseline, "--read", t, r],
                  lambda out, err: out.strip()))
    tools.append(("read baseline N", lambda t, r: [baseline, "--read-threads", t, r],
                  lambda out, err: out.strip()))
    # Not a yardstick: the mapping baseline with each thread's ranges populated in one call each.
    tools.append(("populate baseline", lambda t, r: [baseline, "--populate", t, r],
                  lambda out, err: out.strip()))
    if shutil.which("pnmpsnr"):
        tools.append(("pnmpsnr", lambda t, r: ["pnmpsnr", "-machine", t, r],
                      lambda out, err: out.split()[0] if out.split() else ""))
    if shutil.which("compare"):
        tools.append(("compare -metric PSNR", lambda t, r: ["compare", "-metric", "PSNR", t, r,
                                                            "null:"],
                      lambda out, err: err.strip().split()[0] if err.strip() else ""))
    if shutil.which("ffmpeg"):
        def ffmpeg_value(out, err):
            m = re.search(r"average:(\S+)", err)
            return m.group(1) if m else ""
        tools.append(("ffmpeg psnr", lambda t, r: ["ffmpeg", "-hide_banner", "-nostats", "-i", t,
                                                   "-i", r, "-lavfi", "psnr", "-f", "null", "-"],
                      ffmpeg_value))
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    if subprocess.run([python, "-c", "import numpy"], capture_output=True).returncode == 0:
        tools.append(("numpy", lambda t, r: [python, "-c", NUMPY_SCRIPT, t, r],
                      lambda out, err: out.strip()))
    return tools


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return line.split(":", 1)[1].split()
    return []


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def kernel_of_cpu():
    """The CPU's vector features and the kernel psnr picks for them (the last it lists)."""
    flags = [f for f in ("sse2", "avx2", "avx512bw") if f in cpu_flags()]
    return "features %s, kernel %s" % (" ".join(flags) or "none", flags[-1] if flags else "scalar")


def looks_like_number(text):
    return re.fullmatch(r"inf|[0-9]+(\.[0-9]+)?", text) is not None


def decimals(text):
    return len(text.split(".")[1]) if "." in text else 0


def agrees(value, reference):
    """True when both values, rounded to the fewer digits that either printed, are the same."""
    if value == "inf" or reference == "inf":
        return value == reference
    digits = min(decimals(value), decimals(reference))
    return "%.*f" % (digits, float(value)) == "%.*f" % (digits, float(reference))


def address_space_limit(gib):
    """A peer that would need more memory than the machine has fails instead of swapping it out."""
    if not gib:
        return None
    limit = int(gib * (1 << 30))
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def children_faults():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_minflt + used.ru_majflt


class Deadline:
    """Kills the running child when its time is up, from a timer signal. The child is then waited
    for without a timeout: subprocess's wait with a timeout polls, sleeping 0.5 ms, then 1, 2, 4 ...
    up to 50 ms between looks, and a run's time became the next look after its end (a child
    without pipes, such as cat here, always; one with pipes whenever its pipes closed before it was
    reaped)."""

    def __init__(self):
        self.child = None
        self.expired = False
        signal.signal(signal.SIGALRM, self._expire)

    def _expire(self, signum, frame):
        self.expired = True
        if self.child is not None:
            self.child.kill()

    def start(self, child, seconds):
        self.child, self.expired = child, False
        signal.setitimer(signal.ITIMER_REAL, seconds)

    def stop(self):
        signal.setitimer(signal.ITIMER_REAL, 0)
        self.child = None
        return not self.expired


deadline = None


def run_once(command, timeout, keep_output, limit=None):
    """Wall time, page faults and output of one run; output that is not kept goes to /dev/null,
    like cat's."""
    global deadline
    deadline = deadline or Deadline()
    sink = subprocess.PIPE if keep_output else subprocess.DEVNULL
    faults = children_faults()
    start = time.perf_counter()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sink, stderr=sink,
                             preexec_fn=limit)
    deadline.start(child, timeout)
    out, err = child.communicate()
    elapsed = time.perf_counter() - start
    if not deadline.stop():
        return None, None, "", "timed out"
    faults = children_faults() - faults
    if not keep_output:
        return elapsed, faults, "", ""
    return elapsed, faults, out.decode(errors="replace"), err.decode(errors="replace")


def cpu_list(text):
    """The CPUs of a taskset list such as "0-7,12"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def paired_ratio(runs, yardstick):
    """The median of the run-by-run ratios, or None when either series is incomplete."""
    if not runs or not yardstick or len(runs) != len(yardstick):
        return None
    return statistics.median(x / y for x, y in zip(runs, yardstick))


def resident_bytes(path):
    """How much of the file the page cache holds, as fincore counts it."""
    done = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path],
                          capture_output=True, text=True, check=True)
    return int(done.stdout.split()[0])


EVICTION_TRIES = 200
evictions = {"made": 0, "tried again": 0, "extra tries": 0}


def evict(*paths):
    """Drops the files' pages from the page cache, so that the next run reads the disk; tries
    again, a little later each time, until fincore finds none of them there."""
    for attempt in range(EVICTION_TRIES):
        for path in paths:
            fd = os.open(path, os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
        if all(resident_bytes(path) == 0 for path in paths):
            evictions["made"] += 1
            evictions["tried again"] += attempt > 0
            evictions["extra tries"] += attempt
            return
        time.sleep(0.001 * (attempt + 1))
    sys.exit("could not evict %s from the page cache" % ", ".join(paths))


def read_first_half(*paths):
    """The first half of each file into the page cache, 128 KiB per read, with no read-ahead
    past it."""
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_RANDOM)
            left = os.fstat(f.fileno()).st_size // 2
            while left > 0:
                left -= len(f.read(min(left, 128 << 10)))


def peak_rss_mib(command, timeout, limit=None):
    with tempfile.NamedTemporaryFile("r") as report:
        try:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                           preexec_fn=limit)
        except subprocess.TimeoutExpired:
            return None
        text = report.read().strip().splitlines()
        return int(text[-1]) / 1024 if text and text[-1].isdigit() else None


def fresh_copy(path, folder):
    """A copy of a program, just written. A binary as the linker wrote it, or one whose pages the
    system reclaimed and read back, sits in the page cache in small pieces and starts several per
    cent more slowly than one just copied: every program timed here starts from a copy."""
    target = os.path.join(folder, "%d-%s" % (len(os.listdir(folder)), os.path.basename(path)))
    with open(path, "rb") as source, open(target, "wb") as copy:
        copy.write(source.read())
    os.chmod(target, 0o755)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--psnr", default="build/psnr")
    parser.add_argument("--sizes", default="1,16,64,256", help="megapixels, square images")
    parser.add_argument("--limit", action="store_true", help="also 65535 x 65535 (8.6 GB of files)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--dir", default=None, help="where to put the images")
    parser.add_argument("--only", default=None,
                        help="comma-separated tool names to run (psnr, cat and the baselines always run)")
    parser.add_argument("--peer-memory", type=float, default=12,
                        help="address-space limit for the peers, GiB (0: none)")
    parser.add_argument("--pin", default=None, help="run every tool on these CPUs (as taskset -c)")
    state = parser.add_mutually_exclusive_group()
    state.add_argument("--aged", action="store_true",
                       help="evict both files once and read them again through a mapping")
    state.add_argument("--cold", action="store_true",
                       help="evict both files from the page cache before every run")
    state.add_argument("--half", action="store_true",
                       help="--cold, then the first half of each file read back before every run")
    parser.add_argument("--pause", type=float, default=0,
                        help="with --cold: seconds to wait after each eviction")
    parser.add_argument("--baseline", default=None,
                        help="a build of bench/baseline.cpp (default: built here, statically)")
    parser.add_argument("--other", action="append", default=[], metavar="NAME=PATH",
                        help="another psnr build, timed in turns with the rest as psnr NAME")
    parser.add_argument("--shuffle", action="store_true",
                        help="run the tools in a new order each round, not always in one")
    parser.add_argument("--raw", action="store_true",
                        help="also print every run's wall time (ms), sorted, by size and tool")
    args = parser.parse_args()

    shapes = []
    for mp in filter(None, args.sizes.split(",")):
        side = int((int(mp) << 20) ** 0.5)
        shapes.append(("%s MP" % mp, side, side))
    if args.limit:
        shapes.append(("65535²", 65535, 65535))
    scratch = tempfile.TemporaryDirectory(prefix="psnr-baseline-")
    programs = os.path.join(scratch.name, "programs")
    os.mkdir(programs)
    psnr = fresh_copy(args.psnr, programs)
    baseline = fresh_copy(args.baseline if args.baseline else build_baseline(scratch.name),
                          programs)
    tools = peers(psnr, baseline)
    for other in args.other:
        name, _, path = other.partition("=")
        path = fresh_copy(path, programs)
        tools.insert(1, ("psnr " + name, lambda t, r, path=path: [path, t, r],
                         lambda out, err: out.strip()))
    if args.pin is not None:
        os.sched_setaffinity(0, cpu_list(args.pin))
    if args.only:
        wanted = set(args.only.split(",")) | {"psnr", "cat", "populate baseline", *BASELINES}
        wanted |= {"psnr " + other.partition("=")[0] for other in args.other}
        tools = [tool for tool in tools if tool[0] in wanted]
    have_time = os.path.exists("/usr/bin/time")
    peer_limit = address_space_limit(args.peer_memory)

    if (args.cold or args.half) and not shutil.which("fincore"):
        sys.exit("--cold and --half need fincore (util-linux) to check each eviction")
    print("CPU: %s; %s; load %.2f" % (cpu_model(), kernel_of_cpu(), os.getloadavg()[0]))
    print()
    print("| size | tool | median wall (s) | × cat | × baseline | faults | peak RSS (MiB) | "
          "PSNR printed | agrees |")
    print("|---|---|---|---|---|---|---|---|---|")
    disagreements = 0
    raw = []
    builds = []
    for label, width, height in shapes:
        with tempfile.TemporaryDirectory(dir=args.dir, prefix="psnr-bench-") as folder:
            test, ref = make_pair(folder, width, height, seed=width)
            os.sync()  # no writeback of the new files during the runs
            subprocess.run(["cat", test, ref], stdout=subprocess.DEVNULL)  # into the page cache
            if args.aged:
                evict(test, ref)
                subprocess.run([baseline, test, ref], stdout=subprocess.DEVNULL)
            times = {name: [] for name, _, _ in tools}
            faults = {name: [] for name, _, _ in tools}
            outputs = {}
            limits = {name: None if name in ("psnr", "cat", "populate baseline", *BASELINES)
                      or name.startswith("psnr ") else peer_limit
                      for name, _, _ in tools}
            order = list(tools)
            for _ in range(args.runs):
                if args.shuffle:
                    random.shuffle(order)
                for name, build, parse in order:
                    if times[name] is None:
                        continue  # timed out once: not again
                    if args.cold or args.half:
                        evict(test, ref)
                        time.sleep(args.pause)
                    if args.half:
                        read_first_half(test, ref)
                    elapsed, run_faults, out, err = run_once(build(test, ref), args.timeout,
                                                             parse is not None, limits[name])
                    if elapsed is None:
                        times[name] = None
                    elif times[name] is not None:
                        times[name].append(elapsed)
                        faults[name].append(run_faults)
                    outputs[name] = parse(out, err) if parse else ""
            medians = {n: statistics.median(t) if t else None for n, t in times.items()}
            ratios = {name: paired_ratio(runs, times["cat"]) for name, runs in times.items()}
            yardstick = min(BASELINES,
                            key=lambda name: medians[name] or float("inf"))
            to_baseline = {name: paired_ratio(runs, times[yardstick])
                           for name, runs in times.items()}
            psnr_value = outputs["psnr"]
            for name in times:
                if name.startswith("psnr ") and paired_ratio(times["psnr"], times[name]):
                    builds.append("%s: psnr ÷ %s %.3f" % (label, name,
                                                         paired_ratio(times["psnr"], times[name])))
            raw.extend("%s, %s: %s" % (label, name, " ".join("%.1f" % (1000 * t)
                                                             for t in sorted(runs)))
                       for name, runs in times.items() if runs)
            for name, build, parse in tools:
                median = medians[name]
                value = outputs[name]
                ok = "" if parse is None else "failed"
                if parse is not None and looks_like_number(value):
                    ok = "yes" if name == "psnr" or agrees(value, psnr_value) else "NO"
                    disagreements += ok == "NO"
                elif parse is not None:
                    value = "failed"
                rss = None
                if have_time and median is not None:
                    rss = peak_rss_mib(build(test, ref), args.timeout, limits[name])
                ratio = "%.2f" % ratios[name] if ratios[name] is not None else "-"
                baseline_ratio = "%.2f" % to_baseline[name] if to_baseline[name] is not None else "-"
                if name == "psnr":
                    baseline_ratio += " (%s)" % yardstick
                median_faults = "%d" % statistics.median(faults[name]) if faults[name] else "-"
                print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    label, name, "%.4f" % median if median else "timed out", ratio, baseline_ratio,
                    median_faults, "%.1f" % rss if rss is not None else "-", value if parse else "",
                    ok))
                sys.stdout.flush()
    if builds:
        print("\nThe median of the run-by-run ratios of psnr to each other build:\n")
        print("\n".join(builds))
    if args.raw:
        print("\nEach run's wall time, ms, sorted:\n")
        print("\n".join(raw))
    if evictions["made"]:
        print("\n%(made)d evictions, %(tried again)d of them tried again (%(extra tries)d extra "
              "tries in all)" % evictions)
    if disagreements:
        print("\n%d value(s) disagree with psnr" % disagreements)
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
