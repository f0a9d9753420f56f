#!/usr/bin/python3
"""Strandway as installed: `cmake --install` of the built tree into a
temporary prefix, the files that puts there, both programs' versions, the
user service's first start, and the engine as the service runs it
downloading a file with the installed command line.

    install_test.py BUILD_DIR CMAKE VERSION
"""

import http.server
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD_DIR = CMAKE = VERSION = ""
ENGINE_PORT = 52138

# What an install holds: every file and link, none of the tests, benchmarks or
# fuzz targets; the programs with their execute bits.
EXPECTED_FILES = {
    "bin/strandway",
    "bin/strandway-engine",
    "lib/strandway/strandway-engine",
    "lib/strandway/Strandway_you",
    "lib/strandway/libhopper.so",
    "lib/strandway/strandway-service",
    "lib/systemd/user/strandway-engine.service",
    "share/strandway/strandway.thrift",
}
PROGRAMS = [
    "bin/strandway",
    "lib/strandway/strandway-engine",
    "lib/strandway/Strandway_you",
    "lib/strandway/strandway-service",
]
# Quotes, a backslash, a tab and a letter beyond ASCII: each must come
# through the configuration file as it is.
AWKWARD_NAME = 'home "quoted" \\ tab\there \u00e9'


def user_environment(home, data_home=None):
    """The environment of a user whose home folder is `home`."""
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith("XDG_") and key != "HOME"
    }
    env["HOME"] = home
    if data_home is not None:
        env["XDG_DATA_HOME"] = data_home
    return env


def read_json(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def port_accepts_connections(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class InstalledTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="strandway-install-")
        # A blank and a systemd placeholder sign in the prefix: the unit and
        # the service's program must name the installed files all the same.
        cls.prefix = os.path.join(cls.tmp, "prefix 100%", "usr")
        run = subprocess.run(
            [CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix],
            capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            shutil.rmtree(cls.tmp)
            raise AssertionError("cmake --install failed:\n" + run.stdout + run.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def service(self, home, command, data_home=None, **kwargs):
        return subprocess.run(
            [self.path("lib/strandway/strandway-service"), command],
            env=user_environment(home, data_home), capture_output=True, text=True,
            timeout=60, **kwargs)

    def new_home(self, name="home"):
        home = os.path.join(tempfile.mkdtemp(dir=self.tmp), name)
        os.makedirs(home)
        return home

    def test_installs_the_programs_beside_the_engine_and_nothing_else(self):
        found = set()
        for folder, _, files in os.walk(self.prefix):
            for name in files:
                found.add(os.path.relpath(os.path.join(folder, name), self.prefix))
        self.assertEqual(found, EXPECTED_FILES)
        for program in PROGRAMS:
            mode = os.stat(self.path(program)).st_mode
            self.assertEqual(mode & 0o111, 0o111, program + " is not executable by all")
        link = self.path("bin/strandway-engine")
        self.assertTrue(os.path.islink(link))
        self.assertFalse(os.path.isabs(os.readlink(link)), "the link must survive a move")
        self.assertEqual(os.path.realpath(link),
                         os.path.realpath(self.path("lib/strandway/strandway-engine")))

    def test_both_programs_print_the_package_version(self):
        for program, name in [("bin/strandway-engine", "strandway-engine"),
                              ("bin/strandway", "strandway")]:
            run = subprocess.run([self.path(program), "--version"],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual((run.returncode, run.stdout), (0, name + " " + VERSION + "\n"),
                             run.stderr)

    def test_unit_names_the_installed_service_program_and_verifies(self):
        unit = self.path("lib/systemd/user/strandway-engine.service")
        with open(unit, encoding="utf-8") as file:
            text = file.read()
        service = self.path("lib/strandway/strandway-service").replace("%", "%%")
        self.assertIn('\nExecStartPre="' + service + '" prepare\n', text)
        self.assertIn('\nExecStart="' + service + '" start\n', text)
        self.assertIn("\nRestart=on-failure\n", text)
        self.assertIn("\nKillSignal=SIGTERM\n", text)
        # The user manager's checks, the programs named included; it needs a
        # runtime folder of its own.
        runtime = tempfile.mkdtemp(dir=self.tmp)
        run = subprocess.run(
            ["systemd-analyze", "--user", "verify", unit],
            env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
            capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stderr.strip(), "")

    def test_first_start_writes_a_configuration_once(self):
        home = self.new_home(AWKWARD_NAME)
        run = self.service(home, "prepare")
        self.assertEqual(run.returncode, 0, run.stderr)
        config_path = os.path.join(home, ".local/share/strandway/strandway_config.json")
        config = read_json(config_path)
        # No videos folder is set for this user: ~/Videos.
        movies = os.path.join(home, "Videos", "Strandway")
        self.assertEqual(config,
                         {"movie_path": movies, "max_downloads": 3, "output_format": "Mp4"})
        self.assertTrue(os.path.isdir(movies))

        # The user's own configuration stays as it is, and the folder it no
        # longer names is not made again.
        changed = '{"movie_path": "/elsewhere", "max_downloads": 1}'
        with open(config_path, "w", encoding="utf-8") as file:
            file.write(changed)
        os.rmdir(movies)
        run = self.service(home, "prepare")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(config_path, encoding="utf-8") as file:
            self.assertEqual(file.read(), changed)
        self.assertFalse(os.path.exists(movies))
        self.assertEqual(os.listdir(os.path.dirname(config_path)), ["strandway_config.json"])

    def test_first_start_uses_the_data_home_and_the_named_videos_folder(self):
        home = self.new_home()
        videos = os.path.join(home, 'My "clips"')
        os.makedirs(videos)
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config/user-dirs.dirs"), "w", encoding="utf-8") as file:
            file.write('XDG_VIDEOS_DIR="$HOME/My \\"clips\\""\n')
        data_home = os.path.join(home, "data")
        run = self.service(home, "prepare", data_home=data_home)
        self.assertEqual(run.returncode, 0, run.stderr)
        config = read_json(os.path.join(data_home, "strandway/strandway_config.json"))
        expected = os.path.join(videos, "Strandway")
        self.assertEqual(config["movie_path"], expected)
        self.assertTrue(os.path.isdir(expected))
        self.assertFalse(os.path.exists(os.path.join(home, ".local")))

    def test_engine_started_as_the_service_downloads_into_the_videos_folder(self):
        home = self.new_home(AWKWARD_NAME)
        work = os.path.join(home, ".local/share/strandway")
        www = tempfile.mkdtemp(dir=self.tmp)
        content = os.urandom(1024 * 1024)
        with open(os.path.join(www, "clip.mp4"), "wb") as file:
            file.write(content)
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0),
            lambda *args: QuietHandler(*args, directory=www))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

        run = self.service(home, "prepare")
        self.assertEqual(run.returncode, 0, run.stderr)
        log_dir = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(log_dir, "engine.log"), "wb") as log:
            engine = subprocess.Popen(
                [self.path("lib/strandway/strandway-service"), "start"],
                env=user_environment(home), stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def stop_engine():
            if engine.poll() is None:
                engine.kill()
                engine.wait(timeout=30)

        self.addCleanup(stop_engine)

        def engine_log():
            with open(os.path.join(log_dir, "engine.log"), errors="replace") as file:
                return "\nengine log (end):\n" + file.read()[-4000:]

        deadline = time.monotonic() + 60
        while not port_accepts_connections(ENGINE_PORT):
            self.assertIsNone(engine.poll(), "the engine ended" + engine_log())
            self.assertLess(time.monotonic(), deadline, "the engine never served" + engine_log())
            time.sleep(0.05)
        # The service program became the engine itself, in its working folder.
        self.assertEqual(os.path.realpath("/proc/%d/exe" % engine.pid),
                         os.path.realpath(self.path("lib/strandway/strandway-engine")))
        self.assertEqual(os.readlink("/proc/%d/cwd" % engine.pid), work)

        url = "http://127.0.0.1:%d/clip.mp4" % server.server_address[1]
        add = subprocess.run([self.path("bin/strandway"), "add", "--wait", url],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(add.returncode, 0, add.stdout + add.stderr + engine_log())
        self.assertIn("FINISHED", add.stdout)
        with open(os.path.join(home, "Videos", "Strandway", "clip.mp4"), "rb") as file:
            self.assertTrue(file.read() == content, "the downloaded file differs")

        # The service's stop: SIGTERM, after which the engine saves its
        # configuration and exits with status 0, which systemd does not restart.
        engine.terminate()
        self.assertEqual(engine.wait(timeout=60), 0, engine_log())
        self.assertEqual(read_json(os.path.join(work, "strandway_config.json"))["movie_path"],
                         os.path.join(home, "Videos", "Strandway"))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    BUILD_DIR, CMAKE, VERSION = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
