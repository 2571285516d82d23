#!/usr/bin/env python3
"""psnr-report's page in headless chromium, driven over the DevTools protocol through a pipe
(no port is opened), with a profile in a temporary folder and nothing asked of the network.

  reportBrowser.py check PSNR_REPORT PSNR_BATCH SOURCE_DIR [PSNR_VIDEO]
      makes records and pages, checks them, runs the example of docs/scripting.md, and with
      PSNR_VIDEO draws its records of sequences made here
  reportBrowser.py example PSNR_REPORT PSNR_BATCH SOURCE_DIR OUT.png
      runs that example and writes the screenshot of its page (docs/report.png)

Exit 77 (skipped, with the reason) when chromium is missing."""

import csv
import fcntl
import json
import math
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--remote-debugging-pipe", "--hide-scrollbars",
                  "--mute-audio", "--disable-extensions"]
WINDOW = (1000, 1500)
SECONDS = 40  # the most a browser may take over all its steps


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """One headless chromium with a fresh profile; its messages through fds 3 and 4."""

    def __init__(self, chromium, folder):
        self.deadline = time.monotonic() + SECONDS
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        flags = CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(folder, "profile"),
                                  "--window-size=%d,%d" % WINDOW]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # chromium refuses to run as root with its sandbox

        def pipes():
            # Moved out of the way first: dup2 onto itself would keep close-on-exec.
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_child_r, from_child_w)]
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)
            os.setsid()

        self.process = subprocess.Popen([chromium] + flags + ["about:blank"], close_fds=False,
                                        preexec_fn=pipes, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(folder, "chromium.log"), "wb"),
                                        env=dict(os.environ, HOME=folder, TMPDIR=folder))
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        os.close(self.to_child)
        os.close(self.from_child)

    def _message(self):
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("chromium did not answer within %d s" % SECONDS)
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                piece = os.read(self.from_child, 1 << 16)
                if not piece:
                    raise EOFError("chromium closed its pipe")
                self.buffer += piece
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=True, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._message()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer["result"]
            self.events.append(answer)

    def wait_for(self, method):
        for index, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(index)
        while True:
            event = self._message()
            if event.get("method") == method:
                return event
            self.events.append(event)

    def open(self, url):
        if self.session is None:  # the one tab, attached once
            targets = self.call("Target.getTargets", session=False)["targetInfos"]
            page = next(t for t in targets if t["type"] == "page")
            self.session = self.call("Target.attachToTarget", session=False,
                                     targetId=page["targetId"], flatten=True)["sessionId"]
            for domain in ("Page", "Runtime", "Log", "Network"):
                self.call(domain + ".enable")
            self.call("Emulation.setDeviceMetricsOverride", width=WINDOW[0], height=WINDOW[1],
                      deviceScaleFactor=1, mobile=False)
        self.call("Page.navigate", url=url)
        # A load event may still be on its way from the page before: the page is this one once
        # the document says so.
        while self.evaluate("location.href + ' ' + document.readyState") != url + " complete":
            self.wait_for("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, path, clip=None):
        import base64
        params = {"format": "png", "captureBeyondViewport": False}
        if clip:
            params["clip"] = dict(zip(("x", "y", "width", "height"), clip), scale=1)
        shot = self.call("Page.captureScreenshot", **params)
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))


def printed(sse, samples, peak=255):
    # As the tools print it; exact at the few boundaries this fixture's fixed numbers meet.
    return "inf" if sse == 0 else "%.4f" % (10 * math.log10(peak * peak * samples / sse))


def write_pgm(path, width, height, samples):
    with open(path, "wb") as out:
        out.write(b"P5\n%d %d\n255\n" % (width, height) + bytes(samples))


def make_records(folder, psnr_batch):
    """Two psnr-batch runs of real pairs (one with an identical pair and a missing file), jsonl
    and csv, with their summaries; and two psnr-video runs written by hand in its shape: 40
    frames with chroma (csv, CR LF, one identical frame) and 3000 mono frames (jsonl), which is
    drawn as an envelope."""
    rng = random.Random(35)
    os.makedirs(os.path.join(folder, "pairs"))
    summaries = {}
    for name, noise, form in (("crf18", 3, "jsonl"), ("crf38", 12, "csv")):
        lines = []
        for i in range(12):
            reference = [rng.randrange(256) for _ in range(16 * 16)]
            test = reference if i == 4 else [min(255, max(0, s + rng.randint(-noise, noise)))
                                              for s in reference]
            ref_path = os.path.join(folder, "pairs", "%s-ref-%02d.pgm" % (name, i))
            test_path = os.path.join(folder, "pairs", "%s-test-%02d.pgm" % (name, i))
            write_pgm(ref_path, 16, 16, reference)
            write_pgm(test_path, 16, 16, test)
            lines.append("%s\t%s\n" % (test_path if i != 7 else test_path + ".missing", ref_path))
        summary = os.path.join(folder, name + ".summary")
        with open(os.path.join(folder, "%s.%s" % (name, form)), "wb") as out:
            subprocess.run([psnr_batch, "--format", form, "--summary", summary],
                           input="".join(lines).encode(), stdout=out, check=False, timeout=60)
        with open(summary, newline="") as f:
            if form == "jsonl":
                summaries[name] = json.load(f)
            else:
                rows = {row[0]: row[1:] for row in csv.reader(f)}
                summaries[name] = {k: int(rows[k][0]) if k in ("scored", "failed", "sse", "samples")
                                   else rows[k][0]
                                   for k in ("scored", "failed", "mean", "pooled", "sse", "samples")}
                summaries[name].update({k: dict(zip(("psnr", "test", "reference"), rows[k]))
                                        for k in ("min", "max")})
    for name, frames, chroma in (("clip", 40, True), ("mono", 40, False), ("long", 3000, False)):
        records = []
        for frame in range(frames):
            planes = [(rng.randrange(1, 40000) if frame != 9 else 0, 64 * 48)]
            if chroma:
                planes += [(rng.randrange(1, 9000), 32 * 24), (rng.randrange(1, 9000), 32 * 24)]
            record = {"frame": frame}
            total = (sum(p[0] for p in planes), sum(p[1] for p in planes))
            for plane, (sse, samples) in zip(("y_", "u_", "v_", ""), planes + [(None, None)] * (3 - len(planes)) + [total]):
                if sse is not None:
                    record.update({plane + "psnr": printed(sse, samples), plane + "sse": sse,
                                   plane + "samples": samples})
            records.append(record)
        columns = ["frame"] + [p + k for p in ("y_", "u_", "v_", "") for k in ("psnr", "sse", "samples")]
        if name == "clip":
            with open(os.path.join(folder, name + ".csv"), "w", newline="") as out:
                out.write(",".join(columns) + "\r\n")
                for record in records:
                    out.write(",".join(str(record.get(c, "")) for c in columns) + "\r\n")
        elif name == "mono":
            with open(os.path.join(folder, name + ".tsv"), "w") as out:
                for record in records:
                    out.write("\t".join(str(record.get(c, "")) for c in columns) + "\n")
        else:
            with open(os.path.join(folder, name + ".jsonl"), "w") as out:
                out.writelines(json.dumps(record) + "\n" for record in records)
    return summaries


def write_y4m(path, frames, colourspace, noise, rng):
    """64 x 48 frames of a moving ramp, 4:2:0 at 8 or 10 bits, with noise of `noise` levels."""
    deep = colourspace.endswith("p10")
    top = 1023 if deep else 255
    with open(path, "wb") as out:
        out.write(b"YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C%s\n" % colourspace.encode())
        for frame in range(frames):
            samples = [min(top, max(0, (x * 7 + frame * 3) % top + (rng.randint(-noise, noise) if noise else 0)))
                       for x in range(64 * 48 + 2 * 32 * 24)]
            out.write(b"FRAME\n")
            out.write(b"".join(s.to_bytes(2, "little") for s in samples) if deep else bytes(samples))


def check_video(psnr_report, psnr_video, source, browser, folder, expect):
    """psnr-video's own records, through a pipe into psnr-report -, drawn and summed as psnr-video
    sums them; 10-bit records refused without their peak and taken with it."""
    rng = random.Random(34)
    for name, colourspace, noise in (("ref", "420jpeg", 0), ("test", "420jpeg", 4),
                                     ("ref10", "420p10", 0), ("test10", "420p10", 12)):
        write_y4m(os.path.join(folder, name + ".y4m"), 12, colourspace, noise, rng)
    # The documents' example, as printed, with psnr-video's summary on standard error.
    doc, manual = doc_block(source, "report-video")
    expect(doc == manual, "the manual's example is not docs/scripting.md's: %s, %s" % (manual, doc))
    work = os.path.join(folder, "video")
    os.makedirs(os.path.join(work, "bin"))
    for name, tool in (("psnr-video", psnr_video), ("psnr-report", psnr_report)):
        os.symlink(os.path.abspath(tool), os.path.join(work, "bin", name))
    os.rename(os.path.join(folder, "test.y4m"), os.path.join(work, "test.y4m"))
    os.rename(os.path.join(folder, "ref.y4m"), os.path.join(work, "reference.y4m"))
    ran = subprocess.run(["sh", "-e", "-c", "\n".join(doc)], cwd=work, timeout=60,
                         env=dict(os.environ, PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"]),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    expect(ran.returncode == 0 and not ran.stdout, "the example: %s %r" % (ran.returncode, ran.stderr))
    page = os.path.join(work, "report.html")
    figures = json.loads(ran.stderr)
    browser.open("file://" + page)
    got = browser.evaluate("""[...document.querySelectorAll('g.series')].map(g =>
        [g.dataset.plane, g.dataset.points])""")
    expect(got == [["y", "12"], ["u", "12"], ["v", "12"], ["all", "12"]],
           "psnr-video's series: %s" % got)
    rows = browser.evaluate("""Object.fromEntries([...document.querySelectorAll('tr[data-plane]')]
        .map(r => [r.dataset.plane, Object.fromEntries([...r.querySelectorAll('td')]
        .map(td => [td.className, td.textContent]))]))""")
    for plane in ("y", "u", "v", "all"):
        key = "" if plane == "all" else plane + "_"
        row = rows[plane]
        mine = {k: row[k] for k in ("mean", "pooled", "min", "max", "sse", "samples")}
        theirs = {"mean": figures[key + "mean"], "pooled": figures[key + "pooled"],
                  "min": figures[key + "min"]["psnr"], "max": figures[key + "max"]["psnr"],
                  "sse": str(figures[key + "sse"]), "samples": str(figures[key + "samples"])}
        expect(mine == theirs and row["min-at"] == "frame %d" % figures[key + "min"]["frame"] and
               row["records"] == str(figures["frames"]),
               "plane %s: %s, psnr-video %s" % (plane, row, figures))
    records = os.path.join(folder, "ten.tsv")
    with open(records, "wb") as out:
        subprocess.run([psnr_video, os.path.join(folder, "test10.y4m"), os.path.join(folder, "ref10.y4m")],
                       stdout=out, stderr=subprocess.DEVNULL, timeout=60)
    refused = subprocess.run([psnr_report, records], capture_output=True, timeout=60)
    taken = subprocess.run([psnr_report, "--peak", "1023", records], capture_output=True, timeout=60)
    expect(refused.returncode == 2 and b": line 1: psnr is not the value" in refused.stderr and
           taken.returncode == 0 and b"with peak 1023" in taken.stdout,
           "10-bit records: %s, then with --peak 1023 %s" % (refused.stderr, taken.stderr))


def check(psnr_report, psnr_batch, source, chromium, folder, psnr_video=None):
    summaries = make_records(folder, psnr_batch)
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    def report(name, inputs):
        page = os.path.join(folder, name)
        with open(page, "wb") as out:
            made = subprocess.run([psnr_report, "--title", "codec day"] +
                                  [os.path.join(folder, f) for f in inputs],
                                  stdout=out, stderr=subprocess.PIPE, timeout=60)
        if made.returncode != 0:
            raise AssertionError("psnr-report failed: %s" % made.stderr.decode())
        return "file://" + page

    def series_and_cells():
        series = browser.evaluate("""[...document.querySelectorAll('g.series')].map(g => ({
            run: +g.dataset.run, plane: g.dataset.plane, points: g.dataset.points || null,
            columns: g.dataset.columns || null, visible: getComputedStyle(g).display !== 'none',
            drawn: g.querySelector('polyline') ? g.querySelector('polyline').points.numberOfItems
                 : (g.querySelector('path').getAttribute('d').match(/M/g) || []).length}))""")
        for s in series:
            count = s["points"] or s["columns"]
            expect(int(count) == s["drawn"], "series %s drew %s of %s" % (s, s["drawn"], count))
        cells = browser.evaluate("""[...document.querySelectorAll('section.run')].map(s =>
            [...s.querySelectorAll('tr[data-plane]')].map(r => Object.fromEntries(
                [...r.querySelectorAll('td')].map(td => [td.className, td.textContent]))))""")
        return series, cells

    def hover(index, point):
        """The tip shown with the mouse on a series' point."""
        at = browser.evaluate("""(() => {const g = document.querySelectorAll('g.series')[%d],
            p = g.querySelector('polyline').points.getItem(%d),
            r = document.getElementById('chart').getBoundingClientRect();
            return [r.left + p.x, r.top + p.y]})()""" % (index, point))
        at = [round(at[0]), round(at[1])]  # whole pixels, as the event gives them
        browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=at[0], y=at[1])
        # The tip stands 12 pixels right of and below the mouse.
        place = browser.evaluate("""(() => {const t = document.getElementById('tip'),
            r = document.getElementById('chart').getBoundingClientRect();
            return [t.style.left, t.style.top, r.left, r.top]})()""")
        expect(place[:2] == ["%gpx" % (at[0] - place[2] + 12), "%gpx" % (at[1] - place[3] + 12)],
               "the tip at %s for the mouse at %s" % (place, at))
        return browser.evaluate("document.getElementById('tip').hidden ? '' : "
                                "document.getElementById('tip').textContent")

    def screenshot(name, colours):
        shot = os.path.join(folder, name)
        chart = browser.evaluate("(() => {const r = document.getElementById('chart')"
                                 ".getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]})()")
        browser.screenshot(shot)
        expect(chart[2] <= WINDOW[0] and chart[3] <= WINDOW[1], "the chart is cut: %s" % chart)
        failures.extend(check_pixels(shot, chart, colours))

    batch_url = report("batch.html", ["crf18.jsonl", "crf38.csv"])
    video_url = report("video.html", ["clip.csv", "mono.tsv"])
    long_url = report("long.html", ["long.jsonl"])
    browser = Browser(chromium, folder)
    try:
        browser.open(batch_url)
        series, cells = series_and_cells()
        got = [(s["run"], s["plane"], s["points"], s["visible"]) for s in series]
        expect(got == [(0, "all", "11", True), (1, "all", "11", True)],
               "psnr-batch series (run, plane, points, shown): %s" % got)
        for index, name in enumerate(("crf18", "crf38")):
            summary, row = summaries[name], cells[index][0]
            expect(int(row["records"]) - int(row["failed"]) == summary["scored"] and
                   int(row["failed"]) == summary["failed"], "%s counts: %s" % (name, row))
            for key in ("mean", "pooled", "sse", "samples"):
                expect(row[key] == str(summary[key]), "%s %s: %s, psnr-batch %s"
                       % (name, key, row[key], summary[key]))
            for key in ("min", "max"):
                expect(row[key] == summary[key]["psnr"] and
                       row[key + "-at"] == summary[key]["test"] + " " + summary[key]["reference"],
                       "%s %s: %s %s, psnr-batch %s" % (name, key, row[key], row[key + "-at"],
                                                        summary[key]))
        with open(os.path.join(folder, "crf18.jsonl")) as f:
            scored = [json.loads(line) for line in f if '"psnr"' in line]
        # The sixth scored pair of crf18 is pair 6; pair 8 failed, so the eighth is pair 9.
        for point, pair in ((5, 6), (7, 9)):
            tip = hover(0, point)
            expect(tip == "crf18, pair %d %s: %s dB" % (pair, scored[point]["test"], scored[point]["psnr"]),
                   "hover on crf18's point %d: %r" % (point, tip))
        screenshot("batch.png", ("#1f77b4", "#d62728"))

        browser.open(video_url)
        series, cells = series_and_cells()
        got = [(s["run"], s["plane"], s["points"], s["visible"]) for s in series]
        expect(got == [(0, "y", "40", True), (0, "u", "40", False), (0, "v", "40", False),
                       (0, "all", "40", False), (1, "y", "40", True), (1, "all", "40", False)],
               "psnr-video series (run, plane, points, shown): %s" % got)
        with open(os.path.join(folder, "clip.csv")) as f:
            clip = [line.rstrip("\r\n").split(",") for line in f][1:]
        expect([r["records"] for r in cells[0]] == ["40"] * 4 and cells[0][0]["max"] == "inf" and
               cells[0][0]["max-at"] == "frame 9" and
               cells[0][0]["sse"] == str(sum(int(r[2]) for r in clip)) and
               cells[0][3]["samples"] == str(sum(int(r[12]) for r in clip)),
               "clip's rows: %s" % cells[0])
        tip = hover(0, 12)
        expect(tip == "clip Y, frame 12: %s dB" % clip[12][1], "hover on clip's frame 12: %r" % tip)
        # 28 pixels straight above or below a point, every other shown at least 25 away: past the
        # hover's reach, nothing is named.
        away = browser.evaluate("""(() => {const chart = document.getElementById('chart'),
            r = chart.getBoundingClientRect(), shown = [];
            chart.querySelectorAll('g.series').forEach(g => { if (g.style.display !== 'none')
                shown.push([...g.querySelector('polyline').points]); });
            for (const p of shown[0]) for (const y of [p.y - 28, p.y + 28]) {
                if (y < 30 || y > 370) continue;
                if (shown.every(points => points.every(q => Math.hypot(q.x - p.x, q.y - y) > 25)))
                    return [Math.round(r.left) + p.x, Math.round(r.top) + y];
            }})()""")
        browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=away[0], y=away[1])
        expect(browser.evaluate("document.getElementById('tip').hidden"),
               "a tip 28 pixels from the nearest point")
        # U shown on demand, and hidden again.
        displays = []
        for _ in range(2):
            browser.evaluate("document.querySelector('#planes input[value=u]').click()")
            displays.append(browser.evaluate("getComputedStyle(document.querySelector("
                                             "'g.series[data-plane=\"u\"]')).display"))
        expect(displays[0] != "none" and displays[1] == "none", "U's box: %s" % displays)
        screenshot("video.png", ("#1f77b4", "#d62728"))

        browser.open(long_url)
        series, cells = series_and_cells()
        got = [(s["plane"], s["columns"], s["visible"]) for s in series]
        expect(got == [("y", "880", True), ("all", "880", False)],
               "3000 frames, not one envelope column a pixel: %s" % got)
        expect(cells[0][0]["records"] == "3000", "long's rows: %s" % cells[0])
        # The documents give the columns' number as the page draws them.
        for document in (os.path.join("docs", "scripting.md"), os.path.join("cli", "psnr-report.1.in")):
            with open(os.path.join(source, document)) as f:
                expect("%s pixel columns" % series[0]["columns"] in " ".join(f.read().split()),
                       "%s does not say %s pixel columns" % (document, series[0]["columns"]))
        # A column's tip names its frames and its lowest and highest values.
        at = browser.evaluate("""(() => {const r = document.getElementById('chart').getBoundingClientRect(),
            s = JSON.parse(document.getElementById('data').textContent)[0];
            return [Math.round(r.left) + s.x[100] / 10 + 0.5, r.top + (s.lo[100] + s.hi[100]) / 20]})()""")
        browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=at[0], y=at[1])
        tip = browser.evaluate("document.getElementById('tip').textContent")
        with open(os.path.join(folder, "long.jsonl")) as f:
            long = [json.loads(line) for line in f]
        column = [r for r in long if r["frame"] * 880 // 3000 == 100]
        first, last = column[0]["frame"], column[-1]["frame"]
        low = min(column, key=lambda r: float(r["y_psnr"]))
        high = max(column, key=lambda r: float(r["y_psnr"]))
        expect(tip == "long Y, frames %d to %d: %s (frame %d) to %s dB"
               % (first, last, low["y_psnr"], low["frame"], high["y_psnr"]),
               "hover on long's column 100: %r" % tip)
        screenshot("long.png", ("#1f77b4",))
        failures.extend(example(psnr_report, psnr_batch, source, browser, folder))
        if psnr_video:
            check_video(psnr_report, psnr_video, source, browser, folder, expect)
        # Nothing said on the console, nothing fetched but the pages.
        for event in browser.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "warning"):
                failures.append("console: %s" % params)
            if method == "Runtime.exceptionThrown" or (
                    method == "Log.entryAdded" and params["entry"]["level"] in ("error", "warning")):
                failures.append("error: %s" % params)
            page_url = params.get("request", {}).get("url", "")
            if method == "Network.requestWillBeSent" and not (
                    page_url.startswith("file://" + folder + "/") and page_url.endswith(".html")):
                failures.append("fetched: %s" % params["request"]["url"])
    finally:
        browser.close()
    return failures


def doc_block(source, name):
    """The example NAME of docs/scripting.md, and the manual page's, with groff's escapes undone."""
    with open(os.path.join(source, "docs", "scripting.md")) as f:
        lines = f.read().split("\n")
    at = lines.index("<!-- example: %s -->" % name) + 2
    doc = lines[at:lines.index("```", at)]
    with open(os.path.join(source, "cli", "psnr-report.1.in")) as f:
        lines = f.read().split("\n")
    at = lines.index('.\\" example: %s' % name) + 1
    manual = [line.replace("\\-", "-").replace("\\e", "\\")
              for line in lines[at:lines.index(".fi", at)] if line not in (".nf", ".RS", ".RE")]
    return doc, manual


def example(psnr_report, psnr_batch, source, browser, folder, screenshot=None):
    """Runs the example on 48 frames of a clip and two encodes made here, and checks its page."""
    failures = []
    doc, manual = doc_block(source, "report")
    if doc != manual:
        failures.append("the manual's example is not docs/scripting.md's:\n%s\n%s" % (manual, doc))
    work = os.path.join(folder, "example")
    os.makedirs(os.path.join(work, "bin"))
    for name, tool in (("psnr-batch", psnr_batch), ("psnr-report", psnr_report)):
        os.symlink(os.path.abspath(tool), os.path.join(work, "bin", name))
    rng = random.Random(18)
    for name in ("original", "crf18", "crf28"):
        os.makedirs(os.path.join(work, name))
    for frame in range(48):
        original = [(x * 3 + y * 2 + frame * 4) % 200 + 20 +
                    (30 if abs(x - 10 - frame) < 6 and abs(y - 20) < 6 else 0)
                    for y in range(48) for x in range(64)]
        write_pgm(os.path.join(work, "original", "frame_%03d.pgm" % frame), 64, 48, original)
        # An intra frame every 12 is cleaner; a scene cut at 30 costs both encodes.
        base = (0.8 if frame % 12 == 0 else 1.4) + (3 if 30 <= frame < 33 else 0)
        for name, scale in (("crf18", 1), ("crf28", 3)):
            amplitude = base * scale
            decoded = [min(255, max(0, round(s + rng.uniform(-amplitude, amplitude))))
                       for s in original]
            write_pgm(os.path.join(work, name, "frame_%03d.pgm" % frame), 64, 48, decoded)
    ran = subprocess.run(["sh", "-e", "-c", "\n".join(doc)], cwd=work, timeout=60,
                         env=dict(os.environ, PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"]),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # psnr-batch's two summaries go to standard error, and nothing else.
    if ran.returncode != 0 or ran.stdout or ran.stderr.count(b'{"scored":48,"failed":0,') != 2:
        return failures + ["the example printed %r and %r, status %d"
                           % (ran.stdout, ran.stderr, ran.returncode)]
    browser.open("file://" + os.path.join(work, "report.html"))
    got = browser.evaluate("""[...document.querySelectorAll('g.series')].map(g =>
        [g.dataset.points, getComputedStyle(g).display !== 'none'])""")
    if got != [["48", True], ["48", True]]:
        failures.append("the example's series: %s" % got)
    chart = browser.evaluate("(() => {const r = document.getElementById('chart')"
                             ".getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]})()")
    shot = os.path.join(folder, "example.png")
    browser.screenshot(shot)
    failures += check_pixels(shot, chart, ("#1f77b4", "#d62728"))
    if screenshot:
        # The chart, its legend and the first run's table.
        bottom = browser.evaluate("document.querySelector('section.run table').getBoundingClientRect().bottom")
        browser.screenshot(screenshot, clip=(0, 0, WINDOW[0], int(bottom) + 16))
    return failures


def check_pixels(path, chart, colours):
    """The screenshot holds the chart whole: not one colour, each run's colour in the plot, and
    the axes' corner where the page puts it."""
    from PIL import Image
    image = Image.open(path).convert("RGB")
    failures = []
    if image.size != WINDOW:
        failures.append("screenshot of %s, not %s" % (image.size, WINDOW))
    left, top = int(chart[0]), int(chart[1])
    plot = image.crop((left + 60, top + 10, left + 940, top + 371))
    present = set(c for _, c in plot.getcolors(1 << 20))
    for hex_colour in colours:
        rgb = tuple(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))
        if rgb not in present:
            failures.append("no pixel of %s in the plot" % hex_colour)
    corner = image.getpixel((left + 60, top + 370))
    if max(corner) > 120:
        failures.append("no axis at the plot's corner: %s" % (corner,))
    return failures


def main():
    if len(sys.argv) < 5 or (sys.argv[1], len(sys.argv)) not in (("check", 5), ("check", 6),
                                                                  ("example", 6)):
        print(__doc__)
        return 2
    chromium = find_chromium()
    if chromium is None:
        print("chromium not installed (Debian: chromium)")
        return 77
    try:
        import PIL  # noqa: F401 # the screenshot's pixels are read with it
    except ImportError:
        print("Pillow not installed for %s (Debian: python3-pil)" % sys.executable)
        return 77
    psnr_report, psnr_batch, source = sys.argv[2:5]
    with tempfile.TemporaryDirectory() as folder:
        if sys.argv[1] == "example":
            browser = Browser(chromium, folder)
            try:
                failures = example(psnr_report, psnr_batch, source, browser, folder,
                                   os.path.abspath(sys.argv[5]))
            finally:
                browser.close()
        else:
            failures = check(psnr_report, psnr_batch, source, chromium, folder,
                             sys.argv[5] if len(sys.argv) > 5 else None)
        if os.environ.get("PSNR_KEEP"):
            shutil.copytree(folder, os.environ["PSNR_KEEP"], dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("profile", "org.chromium.*"))
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
