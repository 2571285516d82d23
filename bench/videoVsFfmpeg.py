#!/usr/bin/env python3
"""psnr-video against ffmpeg's psnr filter and cat, on two Y4M files in the page cache.

    bench/videoVsFfmpeg.py BUILD_DIR [--size 1920x1080] [--pix-fmt yuv420p] [--frames 300]
                           [--runs 7] [--decode]

Writes a reference (testsrc2) and a test (the reference with noise) with ffmpeg to a temporary
folder, reads both once so that they are warm, then times, in turns, each run --runs times:
psnr-video on one CPU (taskset, --jobs 1) and on all this process may use, ffmpeg's psnr filter
on one CPU (-threads 1 -filter_threads 1) and on all, and cat of both files into a pipe. Prints
the median wall time of each and the ratios the speed targets are stated in. The values must
agree: psnr-video's pooled Y against ffmpeg's average Y. With --decode, also an mp4 (x264) of the
test sequence decoded into psnr-video through a pipe: the CPU time of each process (GNU time).
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def timed(command, **kwargs):
    start = time.monotonic()
    done = subprocess.run(command, capture_output=True, **kwargs)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        raise SystemExit("%s: status %d: %s" % (command[0], done.returncode, done.stderr[-400:]))
    return elapsed, done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--pix-fmt", default="yuv420p")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--decode", action="store_true")
    args = parser.parse_args()
    video = os.path.abspath(os.path.join(args.build, "psnr-video"))
    cpus = sorted(os.sched_getaffinity(0))
    one = ["taskset", "-c", str(cpus[0])]
    with tempfile.TemporaryDirectory() as folder:
        ref = os.path.join(folder, "ref.y4m")
        test = os.path.join(folder, "test.y4m")
        ffmpeg = ["ffmpeg", "-v", "error", "-y"]
        subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "testsrc2=s=%s:r=25" % args.size,
                                 "-frames:v", str(args.frames), "-pix_fmt", args.pix_fmt,
                                 "-strict", "-1", ref], check=True)
        subprocess.run(ffmpeg + ["-i", ref, "-vf", "noise=alls=10:allf=t", "-pix_fmt",
                                 args.pix_fmt, "-strict", "-1", test], check=True)
        subprocess.run(["cat", ref, test], stdout=subprocess.DEVNULL, check=True)
        peer = ["ffmpeg", "-v", "info", "-i", test, "-i", ref, "-lavfi", "psnr", "-f", "null", "-"]
        runs = {
            "psnr-video, 1 CPU": one + [video, "--jobs", "1", test, ref],
            "psnr-video, %d CPUs" % len(cpus): [video, test, ref],
            "ffmpeg psnr, 1 CPU": one + peer[:1] + ["-threads", "1", "-filter_threads", "1"] + peer[1:],
            "ffmpeg psnr, %d CPUs" % len(cpus): peer,
            "cat of both": ["sh", "-c", 'cat "$0" "$1" > /dev/null', test, ref],
        }
        times = {name: [] for name in runs}
        outputs = {}
        for _ in range(args.runs):
            for name, command in runs.items():
                elapsed, done = timed(command)
                times[name].append(elapsed)
                outputs[name] = done
        ours = outputs["psnr-video, 1 CPU"].stderr.decode()
        pooled_y = next(line.split("\t")[1] for line in ours.splitlines() if line.startswith("y_pooled"))
        theirs = outputs["ffmpeg psnr, 1 CPU"].stderr.decode()
        average_y = theirs.split("PSNR y:")[1].split()[0]
        print("%s %s, %d frames, %d runs, load %.2f; pooled Y %s, ffmpeg's %s" % (
            args.size, args.pix_fmt, args.frames, args.runs, os.getloadavg()[0], pooled_y, average_y))
        if abs(float(pooled_y) - float(average_y)) > 0.005:
            raise SystemExit("the values disagree")
        median = {name: statistics.median(values) for name, values in times.items()}
        print("| run | median ms |")
        print("|---|---|")
        for name, value in median.items():
            print("| %s | %.1f |" % (name, value * 1000))
        all_cpus = "psnr-video, %d CPUs" % len(cpus)
        print("ffmpeg 1 CPU / psnr-video 1 CPU: %.1f" % (median["ffmpeg psnr, 1 CPU"] / median["psnr-video, 1 CPU"]))
        print("ffmpeg 1 CPU / psnr-video all CPUs: %.1f" % (median["ffmpeg psnr, 1 CPU"] / median[all_cpus]))
        print("ffmpeg all CPUs / psnr-video all CPUs: %.1f" % (median["ffmpeg psnr, %d CPUs" % len(cpus)] / median[all_cpus]))
        print("psnr-video all CPUs / cat: %.2f" % (median[all_cpus] / median["cat of both"]))
        print("psnr-video 1 CPU / cat: %.2f" % (median["psnr-video, 1 CPU"] / median["cat of both"]))
        if args.decode:
            mp4 = os.path.join(folder, "test.mp4")
            subprocess.run(ffmpeg + ["-i", test, "-c:v", "libx264", "-preset", "veryfast", mp4], check=True)
            # Each process's own CPU time, the decoder's and psnr-video's, from GNU time.
            script = ('/usr/bin/time -f "%U %S" -o "$3.decoder" ffmpeg -v error -i "$0" -f yuv4mpegpipe'
                      ' - | /usr/bin/time -f "%U %S" -o "$3.video" "$1" - "$2" > /dev/null 2>&1')
            used = os.path.join(folder, "cpu")
            subprocess.run(["sh", "-c", script, mp4, video, ref, used], check=True)
            cpu = {}
            for who in ("decoder", "video"):
                with open(used + "." + who) as f:
                    cpu[who] = sum(float(x) for x in f.read().split()[:2])
            print("through a pipe from ffmpeg decoding the mp4: decoder %.2f s CPU, psnr-video %.3f s"
                  " CPU (%.1f %%)" % (cpu["decoder"], cpu["video"], 100 * cpu["video"] / cpu["decoder"]))

if __name__ == "__main__":
    main()
