#!/usr/bin/env python3
"""The web page of `strandway web` in headless Chromium, as a person uses it.

The real engine and resolver run in a scratch folder (yt-dlp replaced by a
stand-in that describes the test's pages), `strandway web --port 0` serves
the page, and a local media server serves the files, some of them slowly.
The page adds downloads, pauses and starts one, removes a record with its
file, changes a setting, shows hostile titles and errors as text, folds a
playlist, filters the library, and follows the engine stopping and coming
back.

    web_browser_test.py --engine PATH --resolver PATH --hopper PATH --cli PATH

Screenshots go to $STRANDWAY_SCREENSHOTS (a new temporary folder when it is
not set); their paths are printed. Exits 77 (skipped) when Chromium,
chromedriver or Selenium is missing.
"""

import argparse
import ctypes
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"
ENGINE_PORT = 52138
SKIPPED = 77
KIB = 1024
MIB = 1024 * KIB

try:
    from selenium import webdriver
    from selenium.common.exceptions import (
        ElementClickInterceptedException,
        ElementNotInteractableException,
        NoAlertPresentException,
        NoSuchElementException,
        StaleElementReferenceException,
        TimeoutException,
    )
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None


class Failure(Exception):
    """A check of the test that did not hold."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, bound, what, interval=0.05):
    """predicate()'s first true value, polled for at most `bound` seconds."""
    deadline = time.monotonic() + bound
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"{what}: not within {bound} s")
        time.sleep(interval)


def test_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def tail(path, limit=6000, leave_out=()):
    """The end of a log, without the lines that hold any of `leave_out`."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError as error:
        return f"({error})"
    if leave_out:
        text = "".join(line for line in text.splitlines(keepends=True)
                       if not any(part in line for part in leave_out))
    return ("…" if len(text) > limit else "") + text[-limit:]


# --- The media server -------------------------------------------------------


class MediaServer:
    """Files at fixed paths on 127.0.0.1 with byte ranges, each optionally
    sent no faster than a number of bytes a second (changeable while a
    transfer runs). Records how many bytes of each path it has sent."""

    PIECE = 16 * KIB

    def __init__(self):
        self._lock = threading.Lock()
        self._files = {}  # path -> [content, type, bytes a second (0: unlimited)]
        self.sent = {}  # path -> bytes sent
        self._closing = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_HEAD(self):
                server._answer(self, body=False)

            def do_GET(self):
                server._answer(self, body=True)

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True
        )
        self._thread.start()

    def serve(self, path, content, content_type, speed=0):
        with self._lock:
            self._files[path] = [content, content_type, speed]

    def set_speed(self, path, speed):
        with self._lock:
            self._files[path][2] = speed

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self._closing.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)

    @staticmethod
    def _range(header, size):
        """(first, last) of a single "bytes=" range; None for the whole file;
        False when it is not satisfiable."""
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", header or "")
        if not match or match.group(1) == match.group(2) == "":
            return None
        if match.group(1) == "":
            count = int(match.group(2))
            return (max(0, size - count), size - 1) if count > 0 and size > 0 else False
        first = int(match.group(1))
        last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
        return (first, last) if first <= last else False

    def _answer(self, handler, body):
        path = handler.path.split("?", 1)[0]
        with self._lock:
            entry = self._files.get(path)
        if entry is None:
            handler.send_error(404)
            return
        content, content_type = entry[0], entry[1]
        size = len(content)
        chosen = self._range(handler.headers.get("Range"), size)
        if chosen is False:
            handler.send_response(416)
            handler.send_header("Content-Range", f"bytes */{size}")
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        first, last = chosen if chosen else (0, size - 1)
        handler.send_response(206 if chosen else 200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Accept-Ranges", "bytes")
        handler.send_header("Content-Length", str(last - first + 1))
        if chosen:
            handler.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        handler.end_headers()
        if not body:
            return
        start = time.monotonic()
        sent = 0
        at = first
        try:
            while at <= last and not self._closing.is_set():
                piece = content[at : min(at + self.PIECE, last + 1)]
                handler.wfile.write(piece)
                at += len(piece)
                sent += len(piece)
                with self._lock:
                    self.sent[path] = self.sent.get(path, 0) + len(piece)
                    speed = self._files[path][2]
                if speed > 0:
                    # Ahead of the speed: wait until the bytes sent are due,
                    # never longer than one piece takes.
                    due = start + sent / speed
                    time.sleep(min(max(0.0, due - time.monotonic()), self.PIECE / speed))
                else:
                    start, sent = time.monotonic(), 0
        except (BrokenPipeError, ConnectionResetError):
            pass


# --- The programs under test ------------------------------------------------


# Looked up once here: the child of a fork calls it and does nothing more.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Run in the child before exec: a test that is killed takes its
    programs with it, so the engine's port is free for the tests after it."""
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def port_answers(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def stop_process(process, sig=signal.SIGINT, bound=20):
    """Signals a process and waits for it for at most `bound` seconds, then
    kills it; returns its exit status."""
    if process is None:
        return None
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
    return process.returncode


class Engine:
    """The engine installed with the resolver and the segmented-stream
    plug-in in `bin`, run in the working folder `work`."""

    def __init__(self, args, folder, environment):
        self.bin = os.path.join(folder, "bin")
        self.work = os.path.join(folder, "work")
        os.makedirs(self.bin)
        os.makedirs(self.work)
        self.program = os.path.join(self.bin, "strandway-engine")
        shutil.copy2(args.engine, self.program)
        shutil.copy2(args.resolver, os.path.join(self.bin, "Strandway_you"))
        os.chmod(os.path.join(self.bin, "Strandway_you"), 0o755)
        shutil.copy2(args.hopper, os.path.join(self.bin, "libhopper.so"))
        self.environment = dict(os.environ, **environment)
        self.log = os.path.join(self.work, "engine.log")
        self.process = None

    def start(self):
        check(not port_answers(ENGINE_PORT),
              f"something already answers on the engine's port {ENGINE_PORT}: "
              "run this test alone, or in a network namespace of its own (unshare -n)")
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                [self.program], cwd=self.work, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, env=self.environment, preexec_fn=die_with_parent)
        wait_until(lambda: self.process.poll() is not None or port_answers(ENGINE_PORT), 30,
                   "the engine to listen")
        check(self.process.poll() is None,
              f"the engine ended at start with status {self.process.returncode}")

    def stop(self):
        """Interrupts the engine as Ctrl+C does and expects it to end well."""
        status = stop_process(self.process)
        self.process = None
        check(status == 0, f"the engine ended with status {status} on SIGINT")


class WebFrontEnd:
    """`strandway web --port 0`, with the address it printed."""

    ADDRESS = re.compile(r"^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$")

    def __init__(self, cli, work):
        self.log = os.path.join(work, "web.log")
        self.out = os.path.join(work, "web.stdout")
        with open(self.out, "wb") as out, open(self.log, "wb") as err:
            self.process = subprocess.Popen(
                [cli, "web", "--port", "0"], cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                stderr=err, preexec_fn=die_with_parent)
        first = wait_until(self._first_line, 20, "strandway web to print its address")
        match = self.ADDRESS.match(first)
        check(match, f"the first line of strandway web is not the page's address: {first!r}")
        self.address = first
        self.port = int(match.group(1))
        self.token = match.group(2)

    def _first_line(self):
        check(self.process.poll() is None,
              f"strandway web ended with status {self.process.returncode}: {tail(self.log)}")
        with open(self.out, encoding="utf-8", errors="replace") as f:
            text = f.read()
        return text.split("\n", 1)[0] if "\n" in text else None

    def api(self, method, path, body=None):
        """(status, JSON answer) of a request with the session token."""
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}{path}", method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"X-Strandway-Token": self.token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def records(self):
        status, library = self.api("GET", "/api/library")
        return library["records"] if status == 200 else []

    def record(self, predicate, bound, what):
        """The first record for which predicate(record) holds, waiting at most
        `bound` seconds."""
        return wait_until(lambda: next((r for r in self.records() if predicate(r)), None),
                          bound, what, interval=0.1)

    def stop(self):
        status = stop_process(self.process)
        check(status == 0, f"strandway web ended with status {status} on SIGINT")


# --- The page -----------------------------------------------------------------

# One row as the page shows it, read in one step (the list renders rows
# anew as it scrolls and updates): null when the row is not rendered.
ROW_STATE = """
const row = document.querySelector(`#records .record[data-id="${CSS.escape(arguments[0])}"]`);
if (!row) return null;
const one = (selector) => row.querySelector(selector);
const bar = one("progress");
return {
  title: one(".title") ? one(".title").textContent : null,
  choice: one(".choice") && !one(".choice").hidden ? one(".choice").textContent : "",
  status: one(".status") ? one(".status").textContent.trim() : "",
  progress: bar ? bar.position : null,
  error: one(".error") ? one(".error").textContent : null,
  actions: [...row.querySelectorAll("button[data-action]")].map((b) => b.dataset.action),
  download: one("a.download") ? new URL(one("a.download").href).pathname : null,
  // Elements inside the texts (a thumbnail beside them is the page's own).
  inner: [...row.querySelectorAll(".title *, .error *")].map((e) => e.localName),
  list: row.classList.contains("list"),
  expanded: one("button.toggle") ? one("button.toggle").getAttribute("aria-expanded") : null,
};
"""

RENDERED_IDS = """
return [...document.querySelectorAll("#records .record")].map((row) => row.dataset.id);
"""


def status_word(state):
    return state["status"].split()[0] if state and state["status"] else None


class Page:
    def __init__(self, driver, address, screenshots):
        self.driver = driver
        self.screenshots = screenshots
        self.console = []  # every console entry read so far
        driver.get(address)

    def row(self, record_id):
        return self.driver.execute_script(ROW_STATE, record_id)

    def rendered(self):
        return set(self.driver.execute_script(RENDERED_IDS))

    def wait(self, condition, bound, what):
        try:
            return WebDriverWait(self.driver, bound, poll_frequency=0.1).until(
                lambda _: condition())
        except TimeoutException:
            raise Failure(f"{what}: not within {bound} s") from None

    def wait_row(self, record_id, condition, bound, what):
        """The row's state once condition(state) holds."""
        def ready():
            state = self.row(record_id)
            return state if state and condition(state) else None
        return self.wait(ready, bound, what)

    def click(self, selector, bound=10):
        """Clicks the element, finding it again when the page drew it anew
        in between."""
        def clicked():
            try:
                element = self.driver.find_element(By.CSS_SELECTOR, selector)
                try:
                    element.click()
                except ElementNotInteractableException:
                    # A radio or checkbox drawn by its label.
                    self.driver.execute_script("arguments[0].click();", element)
                return True
            except (NoSuchElementException, StaleElementReferenceException,
                    ElementClickInterceptedException):
                return False
        self.wait(clicked, bound, f"a click on {selector}")

    def row_action(self, record_id, action):
        self.click(f'#records .record[data-id="{record_id}"] button[data-action="{action}"]')

    def text(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
            element_id)

    def dialog_open(self, element_id):
        return self.driver.execute_script(
            "const d = document.getElementById(arguments[0]); return Boolean(d && d.open);",
            element_id)

    def show(self, selector):
        self.driver.execute_script(
            "document.querySelector(arguments[0]).scrollIntoView({block: 'start'});", selector)

    def screenshot(self, name):
        path = os.path.join(self.screenshots, f"{name}.png")
        self.driver.save_screenshot(path)
        print(f"screenshot: {path}", flush=True)
        return path

    def read_console(self):
        try:
            self.console.extend(self.driver.get_log("browser"))
        except Exception as error:  # the browser has gone
            self.console.append({"level": "INFO", "message": f"(console not read: {error})"})
        return self.console

    def set_filter(self, name, search=""):
        self.click(f'input[name="filter"][value="{name}"]')
        # Typed over, as a person does, so that the page hears each change.
        box = self.driver.find_element(By.ID, "search")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.DELETE)
        if search:
            box.send_keys(search)


# --- The scenarios ----------------------------------------------------------


class Session:
    """Everything the scenarios share."""

    def __init__(self, media, engine, web, page, pages_dir):
        self.media = media
        self.engine = engine
        self.web = web
        self.page = page
        self.pages_dir = pages_dir
        self.finished_clip = None  # (id, path) of the file that the first scenario added
        self.add_message = None

    def add(self, *addresses, format_name="Mp4", quality=None):
        """Adds the addresses as a person does, through the add form (with the
        quality menu's choice when one is given); returns the form's
        message."""
        page = self.page
        box = page.driver.find_element(By.ID, "add-addresses")
        box.clear()
        box.send_keys("\n".join(addresses))
        page.click(f'input[name="add-format"][value="{format_name}"]')
        if quality is not None:
            Select(page.driver.find_element(By.ID, "add-quality")).select_by_value(str(quality))
        page.driver.execute_script("document.getElementById('add-message').textContent = '';")
        page.click("#add-button")
        self.add_message = page.wait(lambda: page.text("add-message"), 10,
                                     "the add form's message")
        return self.add_message

    def record_of(self, address, bound=30):
        return self.web.record(lambda r: r["page"] == address, bound,
                               f"the record of {address} in /api/library (the add form "
                               f"said {self.add_message!r})")

    def describe_page(self, name, description=None, error=None):
        """A web page at /pages/NAME.html whose description the yt-dlp
        stand-in prints (or whose yt-dlp error it reports)."""
        if description is not None:
            with open(os.path.join(self.pages_dir, f"{name}.json"), "w") as f:
                json.dump(description, f)
        if error is not None:
            with open(os.path.join(self.pages_dir, f"{name}.err"), "w") as f:
                f.write(error)
        path = f"/pages/{name}.html"
        self.media.serve(path, b"<html><body>a page</body></html>", "text/html; charset=utf-8")
        return self.media.url(path)


def scenario_added_file_finishes(s):
    """A file added through the form downloads whole; its finished row offers
    it for download and plays it in the page's player."""
    content = test_bytes(3 * MIB, 1)
    s.media.serve("/media/clip.mp4", content, "video/mp4")
    address = s.media.url("/media/clip.mp4")
    s.add(address)
    record = s.record_of(address)
    rid = record["id"]
    state = s.page.wait_row(rid, lambda st: status_word(st) == "FINISHED", 60,
                            "the added file's row to show FINISHED")
    check(state["progress"] == 1, f"a finished download's progress is {state['progress']}")
    check("clip" in state["title"], f"the title shown is {state['title']!r}")
    check(state["download"] == f"/files/{rid}", f"the download link is {state['download']!r}")
    check({"play", "open", "remove"} <= set(state["actions"]) and "pause" not in state["actions"],
          f"a finished row's actions are {state['actions']}")
    path = s.record_of(address)["path"]
    with open(path, "rb") as f:
        check(f.read() == content, f"{path} differs from what the server sent")

    s.page.row_action(rid, "play")
    s.page.wait(lambda: s.page.dialog_open("player"), 10, "the player to open")
    src = s.page.driver.execute_script(
        "const v = document.querySelector('#player video'); return v ? new URL(v.src).pathname : null;")
    check(src == f"/files/{rid}", f"the player plays {src!r}")
    s.page.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
    s.page.wait(lambda: not s.page.dialog_open("player"), 10, "the player to close on Escape")
    s.finished_clip = (rid, path)


def scenario_added_again(s):
    """An address that a record at the top of the library has is named with
    its title and status instead of being added; the message's "Add again"
    adds it anyway, as a record of its own."""
    check(s.finished_clip, "no finished file to add again (the first scenario failed)")
    rid, _ = s.finished_clip
    address = s.media.url("/media/clip.mp4")
    title = next(r for r in s.web.records() if r["id"] == rid)["title"]
    same = lambda: [r for r in s.web.records() if r["page"] == address]
    message = s.add(address)
    check(message.startswith(f"Already in the library: {title} (FINISHED)"),
          f"the add form said {message!r}")
    # The server answered once it had decided: nothing was handed to the engine.
    check(len(same()) == 1, f"the address was added again: {same()}")
    s.page.show("#add-form")
    s.page.screenshot("add-already-in-library")

    s.page.click("#add-again")
    s.page.wait(lambda: (s.page.text("add-message") or "").startswith("Added"), 10,
                "the add form to say the address was added again")
    again = wait_until(lambda: [r for r in same() if r["id"] != rid], 30,
                       "a second record of the address")[0]
    s.page.wait_row(again["id"], lambda st: status_word(st) == "FINISHED", 60,
                    "the record added again to finish")


def scenario_pause_and_start(s):
    """A slow download paused from its row stops taking bytes, starts again
    from its row, and its resumed file is whole."""
    content = test_bytes(6 * MIB, 2)
    s.media.serve("/media/slow.mp4", content, "video/mp4", speed=192 * KIB)
    address = s.media.url("/media/slow.mp4")
    s.add(address)
    rid = s.record_of(address)["id"]
    s.page.wait_row(rid, lambda st: status_word(st) == "DOWNLOADING" and 0.05 < (st["progress"] or 0) < 1,
                    30, "the slow download's row to show it under way")
    s.page.show("#records")
    s.page.screenshot("library-downloading")

    s.page.row_action(rid, "pause")
    # The engine calls it PAUSE; the page may word it STOP.
    state = s.page.wait_row(rid, lambda st: status_word(st) in ("PAUSE", "STOP"), 15,
                            "the paused download's row to show it stopped")
    check("start" in state["actions"], f"a paused row's actions are {state['actions']}")
    # Paused, the server's bytes stop coming in (one piece may be under way).
    time.sleep(0.5)
    before = s.media.sent.get("/media/slow.mp4", 0)
    time.sleep(1.5)
    check(s.media.sent.get("/media/slow.mp4", 0) - before <= 2 * MediaServer.PIECE,
          "the paused download still takes bytes")

    s.page.row_action(rid, "start")
    s.page.wait_row(rid, lambda st: status_word(st) == "DOWNLOADING", 15,
                    "the started download's row to show DOWNLOADING again")
    s.media.set_speed("/media/slow.mp4", 0)
    s.page.wait_row(rid, lambda st: status_word(st) == "FINISHED" and st["progress"] == 1, 60,
                    "the resumed download to finish")
    path = s.record_of(address)["path"]
    with open(path, "rb") as f:
        check(f.read() == content, "the resumed download's file differs from the source")


def scenario_remove_with_files(s):
    """The selected record removed with its file through the dialog leaves
    the page, the library and the disk."""
    check(s.finished_clip, "no finished file to remove (the first scenario failed)")
    rid, path = s.finished_clip
    s.page.click(f'#records .record[data-id="{rid}"] input.pick')
    s.page.click('#toolbar button[data-action="remove"]')
    s.page.wait(lambda: s.page.dialog_open("remove-dialog"), 10, "the remove dialog to open")
    s.page.click("#remove-with-files")
    s.page.wait(lambda: rid not in s.page.rendered(), 15, "the removed row to leave the page")
    wait_until(lambda: not os.path.exists(path), 15, f"{path} to be removed from disk")
    check(all(r["id"] != rid for r in s.web.records()), "the removed record is still in the library")
    check(not s.page.dialog_open("remove-dialog"), "the remove dialog stayed open")


def scenario_settings(s):
    """A setting saved in the page reaches the engine, which keeps it."""
    before = s.web.api("GET", "/api/settings")[1]["max_downloads"]
    wanted = before + 2
    s.page.show("#settings-form")
    box = s.page.driver.find_element(By.ID, "max-downloads")
    box.clear()
    box.send_keys(str(wanted))
    s.page.click("#settings-save")
    s.page.wait(lambda: s.page.text("settings-message"), 10, "the settings message")
    wait_until(lambda: s.web.api("GET", "/api/settings")[1]["max_downloads"] == wanted, 10,
               f"/api/settings to give max_downloads {wanted}")

    def stored():
        try:
            with open(os.path.join(s.engine.work, "strandway_config.json")) as f:
                return json.load(f).get("max_downloads") == wanted
        except (OSError, ValueError):
            return False
    wait_until(stored, 10, "the engine's configuration file to keep the new value")
    s.page.show("#settings-form")
    s.page.screenshot("settings")


def scenario_quality_choice(s):
    """The add box's quality and audio choices reach the records, whose rows
    show them; the default quality saved in the settings is the engine's, and
    the add box starts from it."""
    s.media.serve("/media/capped.mp4", test_bytes(256 * KIB, 40), "video/mp4")
    s.media.serve("/media/voice.mp4", test_bytes(256 * KIB, 41), "video/mp4")
    capped = s.media.url("/media/capped.mp4")
    voice = s.media.url("/media/voice.mp4")
    s.add(capped, quality=720)
    rid = s.record_of(capped)["id"]
    state = s.page.wait_row(rid, lambda st: st["choice"] == "\u2264720p", 30,
                            "the capped download's row to show its quality")
    def engine_log():
        with open(s.engine.log, errors="replace") as f:
            return f.read()
    wait_until(lambda: "output_format=Mp4, max_height=720)" in engine_log(), 10,
               "the engine to be given the cap")
    # Audio has no quality: the menu stands aside for it.
    s.page.click('input[name="add-format"][value="M4a"]')
    check(not s.page.driver.find_element(By.ID, "add-quality").is_enabled(),
          "the quality menu is offered for audio")
    s.add(voice, format_name="M4a")
    vid = s.record_of(voice)["id"]
    s.page.wait_row(vid, lambda st: st["choice"] == "m4a", 30,
                    "the audio download's row to show m4a")
    s.page.show("#records")
    s.page.screenshot("library-choices")

    s.page.show("#settings-form")
    Select(s.page.driver.find_element(By.ID, "default-quality")).select_by_value("1080")
    s.page.driver.execute_script("document.getElementById('settings-message').textContent = '';")
    s.page.click("#settings-save")
    s.page.wait(lambda: s.page.text("settings-message"), 10, "the settings message")
    wait_until(lambda: s.web.api("GET", "/api/settings")[1].get("max_height") == 1080, 10,
               "/api/settings to give max_height 1080")
    s.page.wait(lambda: s.page.driver.find_element(By.ID, "add-quality").get_attribute("value")
                == "1080", 10, "the add box to start from the default quality")
    s.page.show("#add-form")
    s.page.screenshot("add-box-choices")


HOSTILE_TITLE = "<img src=x onerror=alert(1)>"
HOSTILE_ERROR = 'Unsupported URL: <b id="hostile">bold</b> & <script>alert(2)</script>'


def scenario_hostile_text(s):
    """A title and an error that are markup are shown as text: no element
    comes of them and nothing runs."""
    s.media.serve("/media/hostile.mp4", test_bytes(256 * KIB, 3), "video/mp4")
    hostile = s.describe_page("hostile", description={
        "title": HOSTILE_TITLE,
        "webpage_url": s.media.url("/pages/hostile.html"),
        "formats": [{"url": s.media.url("/media/hostile.mp4"), "ext": "mp4", "protocol": "http"}],
    })
    broken = s.describe_page("broken", error=f"ERROR: [generic] {HOSTILE_ERROR}\n")
    s.add(hostile, broken)
    title_id = s.record_of(hostile)["id"]
    error_id = s.record_of(broken)["id"]
    state = s.page.wait_row(title_id, lambda st: status_word(st) == "FINISHED", 60,
                            "the hostile title's download to finish")
    check(state["title"].strip() == HOSTILE_TITLE, f"the title shown is {state['title']!r}")
    check(not state["inner"], f"the title made elements: {state['inner']}")
    state = s.page.wait_row(error_id, lambda st: status_word(st) == "ERRORS", 60,
                            "the failed page's row to show ERRORS")
    check(state["error"] and HOSTILE_ERROR in state["error"],
          f"the error shown is {state['error']!r}")
    check(not state["inner"], f"the error made elements: {state['inner']}")
    check(s.page.driver.execute_script(
        "return !document.getElementById('hostile') && !document.querySelector('img[onerror]');"),
        "the markup of the title or the error is in the page")
    try:
        s.page.driver.switch_to.alert
        raise Failure("the page opened an alert")
    except NoAlertPresentException:
        pass
    s.page.show("#records")
    s.page.screenshot("hostile-text")


def scenario_playlist_and_filters(s):
    """A playlist's row folds its entries away and back; the filters and the
    search box show only the records they name."""
    entries = []
    for number in (1, 2):
        path = f"/media/entry{number}.mp4"
        s.media.serve(path, test_bytes(128 * KIB, 10 + number), "video/mp4")
        entries.append({"_type": "url", "url": s.media.url(path)})
    address = s.describe_page("playlist", description={
        "_type": "playlist", "title": "Two entries", "entries": entries})
    s.add(address)
    list_id = s.record_of(address)["id"]
    entry_ids = wait_until(
        lambda: (lambda ids: ids if len(ids) == 2 else None)(
            {r["id"] for r in s.web.records() if r["parent"] == list_id}),
        30, "the playlist's two entries in /api/library")
    state = s.page.wait_row(list_id, lambda st: st["list"] and st["expanded"] is not None, 15,
                            "the playlist's row with its toggle")
    s.page.wait(lambda: entry_ids <= s.page.rendered(), 15, "the playlist's entries on the page")
    for entry in entry_ids:
        s.page.wait_row(entry, lambda st: status_word(st) == "FINISHED", 60,
                        "the playlist's entries to finish")

    if state["expanded"] == "false":
        s.page.click(f'#records .record[data-id="{list_id}"] button.toggle')
    s.page.wait_row(list_id, lambda st: st["expanded"] == "true", 10, "the playlist to unfold")
    s.page.click(f'#records .record[data-id="{list_id}"] button.toggle')
    s.page.wait_row(list_id, lambda st: st["expanded"] == "false", 10, "the playlist to fold")
    s.page.wait(lambda: not entry_ids & s.page.rendered(), 10, "the folded entries to go")
    s.page.click(f'#records .record[data-id="{list_id}"] button.toggle')
    s.page.wait(lambda: entry_ids <= s.page.rendered(), 10, "the unfolded entries to come back")

    by_status = {r["id"]: r["status"] for r in s.web.records()}
    failed = {i for i, st in by_status.items() if st == "ERRORS"}
    check(failed, "no failed record to filter (the hostile-text scenario failed)")
    s.page.set_filter("failed")
    s.page.wait(lambda: s.page.rendered() == failed, 10, "only the failed records shown")
    finished = {i for i, st in by_status.items() if st == "FINISHED"}
    s.page.set_filter("finished")
    s.page.wait(lambda: finished - {list_id} <= s.page.rendered() <= finished | {list_id}, 10,
                "the finished records (and their playlist) alone shown")
    s.page.set_filter("all", search="onerror")
    hostile = {i for i, r in ((r["id"], r) for r in s.web.records()) if "onerror" in r["title"]}
    s.page.wait(lambda: s.page.rendered() == hostile, 10, "only the searched title shown")
    s.page.set_filter("all")
    s.page.wait(lambda: s.page.rendered() == set(by_status), 10, "every record shown again")


def scenario_engine_stops_and_returns(s):
    """The page says when the engine has stopped, and shows the library again
    when it is back."""
    s.page.wait(lambda: "Engine running" in (s.page.text("engine") or ""), 10,
                "the page to show the engine running")
    known = {r["id"] for r in s.web.records()}
    check(known, "no records to come back")
    s.engine.stop()
    s.page.wait(lambda: "Engine not running" in (s.page.text("engine") or ""), 20,
                "the page to show the engine not running")
    s.page.show("body")
    s.page.screenshot("engine-not-running")
    s.engine.start()
    s.page.wait(lambda: "Engine running" in (s.page.text("engine") or ""), 30,
                "the page to show the engine running again")
    s.page.wait(lambda: known <= s.page.rendered(), 15, "the library's rows to come back")


SCENARIOS = [
    scenario_added_file_finishes,
    scenario_added_again,
    scenario_pause_and_start,
    scenario_remove_with_files,
    scenario_settings,
    scenario_quality_choice,
    scenario_hostile_text,
    scenario_playlist_and_filters,
    scenario_engine_stops_and_returns,
]


# --- Setting up and running -------------------------------------------------

YTDLP_STAND_IN = """#!/bin/sh
# yt-dlp for the test's pages: /pages/NAME.html is described by NAME.json
# in this folder, or fails with NAME.err as yt-dlp's error.
for argument; do page=$argument; done
name=$(basename "${page%%\\?*}" .html)
if [ -f "$(dirname "$0")/$name.err" ]; then cat "$(dirname "$0")/$name.err" >&2; exit 1; fi
exec cat "$(dirname "$0")/$name.json"
"""


class LoopbackService(Service):
    """Selenium addresses its driver as "localhost", which a machine without
    /etc/hosts (a bare root) cannot resolve: this one says 127.0.0.1."""

    @property
    def service_url(self):
        return f"http://127.0.0.1:{self.port}"

    def is_connectable(self):
        return port_answers(self.port)


def start_browser(folder):
    """Chromium on a debugging port of 127.0.0.1, and its driver attached
    to it: a driver that starts Chromium itself reaches it as "localhost",
    which a machine without /etc/hosts cannot resolve."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    chromium = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--window-size=1280,900",
         "--disable-dev-shm-usage", f"--user-data-dir={folder}",
         "--remote-debugging-address=127.0.0.1", f"--remote-debugging-port={port}",
         "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
    try:
        wait_until(lambda: port_answers(port), 60, "Chromium's debugging port")
        options = webdriver.ChromeOptions()
        options.debugger_address = f"127.0.0.1:{port}"
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=LoopbackService(executable_path=CHROMEDRIVER),
                                  options=options)
    except BaseException:
        stop_process(chromium, signal.SIGTERM, bound=10)
        raise
    driver.strandway_chromium = chromium
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    return driver


def quit_browser(driver):
    """Ends the driver and the browser, waiting a bounded time."""
    ending = threading.Thread(target=driver.quit, daemon=True)
    ending.start()
    ending.join(timeout=20)
    process = getattr(driver.service, "process", None)
    if process is not None and process.poll() is None:
        process.kill()
        process.wait(timeout=10)
    stop_process(driver.strandway_chromium, signal.SIGTERM, bound=10)


def report_error(what, error, page, engine, web):
    print(f"FAILED {what}: {error}", flush=True)
    if not isinstance(error, Failure):
        traceback.print_exc()
    report_failure(page, engine, web)


def report_failure(page, engine, web):
    if page is not None:
        try:
            page.screenshot("failure")
        except Exception as error:
            print(f"(no screenshot: {error})")
        print("--- the browser's console:")
        for entry in page.read_console():
            print(f"  {entry.get('level')}: {entry.get('message')}")
    if engine is not None:
        # Downloads report their progress several times a second.
        quiet = tail(engine.log, leave_out=("Progress reported", "Bytes Read read reported"))
        print(f"--- the engine's log ({engine.log}), its end without progress reports:\n{quiet}")
    if web is not None:
        print(f"--- strandway web's output:\n{tail(web.out)}\n{tail(web.log)}")
        try:
            print("--- /api/library's records:")
            for r in web.records():
                print(f"  {r['id']} {r['status']} {r['page']} {r['title']!r} {r['error']!r}")
        except Exception as error:
            print(f"  (not read: {error})")
    sys.stdout.flush()


def page_errors(page):
    """The console's reports of scripts that failed or broke the page's
    policy: a page without faults has none."""
    return [e["message"] for e in page.read_console()
            if e.get("level") == "SEVERE"
            and ("Uncaught" in e["message"] or "Content Security Policy" in e["message"])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for name in ("engine", "resolver", "hopper", "cli"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if webdriver is None or missing:
        print(f"skipped: needs chromium, chromium-driver and python3-selenium "
              f"(missing: {missing or 'selenium'})")
        return SKIPPED
    screenshots = os.environ.get("STRANDWAY_SCREENSHOTS") or tempfile.mkdtemp(
        prefix="strandway-screenshots-")
    os.makedirs(screenshots, exist_ok=True)

    folder = tempfile.mkdtemp(prefix="strandway-web-browser-")
    media = engine = web = driver = page = None
    passed = failed = 0
    try:
        media = MediaServer()
        pages_dir = os.path.join(folder, "pages")
        os.makedirs(pages_dir)
        stand_in = os.path.join(pages_dir, "yt-dlp")
        with open(stand_in, "w") as f:
            f.write(YTDLP_STAND_IN)
        os.chmod(stand_in, 0o755)
        engine = Engine(args, folder, {"STRANDWAY_YTDLP": stand_in})
        engine.start()
        web = WebFrontEnd(args.cli, engine.work)
        print(f"page: {web.address}", flush=True)
        driver = start_browser(os.path.join(folder, "browser"))
        page = Page(driver, web.address, screenshots)
        page.wait(lambda: "Engine running" in (page.text("engine") or ""), 20,
                  "the page to show the engine running")
        session = Session(media, engine, web, page, pages_dir)
        for scenario in SCENARIOS:
            name = scenario.__name__
            started = time.monotonic()
            try:
                scenario(session)
                errors = page_errors(page)
                check(not errors, f"the page reported errors: {errors}")
            except Exception as error:
                failed += 1
                report_error(name, error, page, engine, web)
                # The scenarios build on one another: the rest would only
                # fail after it.
                break
            passed += 1
            print(f"ok {name} ({time.monotonic() - started:.1f} s)", flush=True)
        if not failed:
            web_process, web = web, None
            web_process.stop()
            engine_process, engine = engine, None
            engine_process.stop()
    except Exception as error:
        failed += 1
        report_error("setting up or ending", error, page, engine, web)
    finally:
        if driver is not None:
            quit_browser(driver)
        for process in (web and web.process, engine and engine.process):
            stop_process(process, signal.SIGKILL, bound=10)
        if media is not None:
            media.close()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"web browser test: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
