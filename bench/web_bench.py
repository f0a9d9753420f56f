#!/usr/bin/env python3
"""The web page of `strandway web` at scale, in headless Chromium, against
peers measured in the same run:

1. A library of 10,000 records (web_bench_library writes it before the
   engine starts): the time until the page has shown the whole library
   (window.strandwayStats.libraryLoadedMs, from the page's navigation),
   against `strandway ls` listing the same library (wall time); and the size
   and answer time of /api/library.
2. Push to page: a throttled download paused and started through the API,
   from just before the request to the change of its row's status on the
   page (a MutationObserver), against a raw event-stream client of
   /api/events seeing the same change.

Medians of each; run on demand, with no other engine running (or in a
network namespace of its own):

    ninja -C build/bench strandway-engine strandway strandway-resolver hopper web_bench_library
    unshare -n bash -c 'ip link set lo up && /usr/bin/python3 bench/web_bench.py'

Options: --build DIR (build/bench), --records N (10000), --runs N (5),
--changes N (10 pauses and 10 starts).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
# The source tree stays free of compiled copies of the helpers.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web_browser"))
import web_browser_test as support  # noqa: E402  (the browser test's helpers)

KIB = 1024
MIB = 1024 * KIB


def milliseconds(seconds):
    return seconds * 1000.0


def time_ls(cli, work, runs):
    """Median wall time of `strandway ls` (seconds), and its line count."""
    times = []
    lines = 0
    for _ in range(runs):
        started = time.monotonic()
        done = subprocess.run([cli, "ls"], cwd=work, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        times.append(time.monotonic() - started)
        if done.returncode != 0:
            raise support.Failure(f"strandway ls ended with {done.returncode}: {done.stderr[-2000:]}")
        lines = done.stdout.count(b"\n")
    return statistics.median(times), lines


def time_library_api(web, runs):
    """Median seconds of GET /api/library, and its size in bytes."""
    times = []
    size = 0
    for _ in range(runs):
        request = urllib.request.Request(f"http://127.0.0.1:{web.port}/api/library",
                                         headers={"X-Strandway-Token": web.token})
        started = time.monotonic()
        with urllib.request.urlopen(request, timeout=60) as answer:
            body = answer.read()
        times.append(time.monotonic() - started)
        size = len(body)
    return statistics.median(times), size


def time_page_loads(driver, address, records, runs):
    """Median of the page's libraryLoadedMs over `runs` fresh loads."""
    loads = []
    for _ in range(runs):
        driver.get(address)
        # The page sets the time once it has shown the whole library.
        stats = support.wait_until(
            lambda: driver.execute_script(
                "const s = window.strandwayStats;"
                "return s && typeof s.libraryLoadedMs === 'number' ? s : null;"), 120,
            "window.strandwayStats.libraryLoadedMs on the page")
        if stats.get("records") != records:
            raise support.Failure(f"the page counted {stats.get('records')} records, not {records}")
        loads.append(stats["libraryLoadedMs"])
    return statistics.median(loads)


class FirstSeen:
    """The wall time (ms) at which an observer first saw each status of one
    record, since the last reset."""

    def __init__(self):
        self.seen = {}
        self._lock = threading.Lock()

    def saw(self, word, now):
        with self._lock:
            self.seen.setdefault(word, now)

    def reset(self):
        with self._lock:
            self.seen = {}

    def first(self, words):
        with self._lock:
            times = [self.seen[w] for w in words if w in self.seen]
        return min(times) if times else None


class Watcher(FirstSeen):
    """`strandway watch`, another front end of the engine: the wall time (ms)
    at which it first printed each status of one record, since the last
    reset. It shows when the engine's push reaches a front end."""

    def __init__(self, cli, work, record_id):
        super().__init__()
        self.short_id = record_id[:8]
        self.heard = False  # it printed a line about the record: it is registered
        self._process = subprocess.Popen([cli, "watch"], cwd=work, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        # "HH:MM:SS  item  ID8  STATUS ..." and "HH:MM:SS  progress  ID8  0.5% ..."
        for line in self._process.stdout:
            now = time.time() * 1000
            words = line.split()
            if len(words) >= 4 and words[2] == self.short_id:
                self.heard = True
                if words[1] == "item":
                    self.saw(words[3], now)

    def close(self):
        support.stop_process(self._process, bound=10)


class EventStream(FirstSeen):
    """A raw client of /api/events."""

    def __init__(self, web, record_id):
        super().__init__()
        self.record_id = record_id
        request = urllib.request.Request(f"http://127.0.0.1:{web.port}/api/events",
                                         headers={"X-Strandway-Token": web.token})
        self._answer = urllib.request.urlopen(request, timeout=30)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        event = None
        try:
            for raw in self._answer:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: ") and event == "record":
                    now = time.time() * 1000
                    record = json.loads(line[6:])
                    if record["id"] == self.record_id:
                        self.saw(record["status"].split()[0], now)
        except Exception:  # noqa: BLE001  (closed under it by close())
            pass

    def close(self):
        self._answer.close()


# Notes, in the page, the wall time at which the row's status first shows
# each word; rows drawn anew count as changes too.
OBSERVE_STATUS = """
const id = arguments[0];
window.benchSeen = {};
const box = document.getElementById("records");
const look = () => {
  const status = box.querySelector(`.record[data-id="${CSS.escape(id)}"] .status`);
  if (!status) return;
  const word = status.textContent.trim().split(/\\s+/)[0];
  if (!(word in window.benchSeen)) window.benchSeen[word] = performance.timeOrigin + performance.now();
};
new MutationObserver(look).observe(box, {subtree: true, childList: true, characterData: true});
look();
"""

SEEN_IN_PAGE = """
const times = arguments[0].filter((w) => w in window.benchSeen).map((w) => window.benchSeen[w]);
return times.length ? Math.min(...times) : null;
"""


def time_pushes(driver, web, media, cli, work, changes):
    """Latencies (ms) of `changes` pauses and as many starts of a throttled
    download: until the page shows them, until a raw event stream and
    `strandway watch` carry them, and until the request's answer."""
    media.serve("/bench/slow.mp4", bytes(64 * MIB), "video/mp4", speed=128 * KIB)
    address = media.url("/bench/slow.mp4")
    status, answer = web.api("POST", "/api/add", {"addresses": address})
    if status != 202:
        raise support.Failure(f"/api/add answered {status}: {answer}")
    record = web.record(lambda r: r["page"] == address and r["status"] == "DOWNLOADING", 60,
                        "the throttled download to begin")
    rid = record["id"]
    support.wait_until(lambda: driver.execute_script(
        "return document.querySelector(`#records .record[data-id=\"${arguments[0]}\"]`) !== null;",
        rid), 30, "the download's row on the page")
    driver.execute_script(OBSERVE_STATUS, rid)
    stream = EventStream(web, rid)
    watcher = Watcher(cli, work, rid)
    support.wait_until(lambda: watcher.heard, 20, "strandway watch to follow the download")
    page_ms, stream_ms, watch_ms, answer_ms = [], [], [], []
    try:
        # The engine says PAUSE; a page may word it STOP.
        for action, words in [("pause", ["PAUSE", "STOP"]), ("start", ["DOWNLOADING"])] * changes:
            driver.execute_script("window.benchSeen = {};")
            stream.reset()
            watcher.reset()
            sent = time.time() * 1000
            status, answer = web.api("POST", f"/api/{action}", {"ids": [rid]})
            answer_ms.append(time.time() * 1000 - sent)
            if status != 202:
                raise support.Failure(f"/api/{action} answered {status}: {answer}")
            in_page = support.wait_until(
                lambda: driver.execute_script(SEEN_IN_PAGE, words), 20,
                f"the page to show {words[0]}")
            in_stream = support.wait_until(lambda: stream.first(words), 20,
                                           f"the event stream to carry {words[0]}")
            in_watch = support.wait_until(lambda: watcher.first(words), 20,
                                          f"strandway watch to print {words[0]}")
            page_ms.append(in_page - sent)
            stream_ms.append(in_stream - sent)
            watch_ms.append(in_watch - sent)
            # Let the change settle before the next one.
            time.sleep(0.3)
    finally:
        stream.close()
        watcher.close()
    web.api("POST", "/api/remove", {"ids": [rid], "files": True})
    return page_ms, stream_ms, watch_ms, answer_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--records", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--changes", type=int, default=10)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    programs = argparse.Namespace(
        engine=os.path.join(build, "strandway-engine"),
        resolver=os.path.join(build, "Strandway_you"),
        hopper=os.path.join(build, "libhopper.so"),
        cli=os.path.join(build, "strandway"),
        library=os.path.join(build, "bench", "web_bench_library"))
    missing = [p for p in vars(programs).values() if not os.path.exists(p)]
    if missing:
        print(f"build these first (see the top of this file): {missing}", file=sys.stderr)
        return 2

    folder = tempfile.mkdtemp(prefix="strandway-web-bench-")
    media = engine = web = driver = None
    try:
        engine = support.Engine(programs, folder, {})
        made = subprocess.run([programs.library, engine.work, str(options.records)],
                              stdout=subprocess.PIPE, timeout=600, check=True)
        print(made.stdout.decode().strip())
        engine.start()
        web = support.WebFrontEnd(programs.cli, engine.work)
        support.wait_until(lambda: len(web.records()) == options.records, 120,
                           "strandway web to have the whole library")

        ls_seconds, ls_lines = time_ls(programs.cli, engine.work, options.runs)
        api_seconds, api_bytes = time_library_api(web, options.runs)
        driver = support.start_browser(os.path.join(folder, "browser"))
        page_ms = time_page_loads(driver, web.address, options.records, options.runs)

        media = support.MediaServer()
        push_page, push_stream, push_watch, push_answer = time_pushes(
            driver, web, media, programs.cli, engine.work, options.changes)
    except support.Failure as failure:
        print(f"bench failed: {failure}", file=sys.stderr)
        if engine is not None:
            print(support.tail(engine.log, limit=3000, leave_out=(
                "reported", "QueryMedias", "Add item to db")), file=sys.stderr)
        return 1
    finally:
        if driver is not None:
            support.quit_browser(driver)
        for part in (web, engine):
            if part is not None and part.process is not None:
                support.stop_process(part.process)
        if media is not None:
            media.close()
        shutil.rmtree(folder, ignore_errors=True)

    page_median = statistics.median(push_page)
    stream_median = statistics.median(push_stream)
    print(f"\nstrandway web, a library of {options.records} records "
          f"(medians of {options.runs} runs; strandway ls printed {ls_lines} lines)")
    print(f"  {'measure':<40} {'page':>10} {'peer':>10} {'ratio':>7}")
    print(f"  {'whole library shown / strandway ls':<40} {page_ms:>8.0f}ms "
          f"{milliseconds(ls_seconds):>8.0f}ms {page_ms / milliseconds(ls_seconds):>7.2f}")
    print(f"  {'GET /api/library: answered in':<40} {milliseconds(api_seconds):>8.0f}ms "
          f"{'':>10} {'':>7}   ({api_bytes / MIB:.2f} MiB)")
    print(f"\npush to page: {len(push_page)} status changes (medians; peer: a raw "
          f"/api/events client)")
    print(f"  {'request to change seen':<40} {page_median:>8.1f}ms {stream_median:>8.1f}ms "
          f"{page_median / stream_median:>7.2f}")
    print(f"  {'the slowest of them':<40} {max(push_page):>8.1f}ms {max(push_stream):>8.1f}ms")
    print(f"  {'the request until its answer (202)':<40} {statistics.median(push_answer):>8.1f}ms")
    print(f"  {'strandway watch prints the change':<40} {statistics.median(push_watch):>8.1f}ms"
          f"   (the engine's push reaching a front end)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
