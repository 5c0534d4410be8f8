"""Profiles of a loaded server, opened in speedscope as a user would: a 2-second processor
profile and a 1-second trace are fetched while a client keeps asking for a large listing, then
test/browser/view_profile.mjs opens each in speedscope (the web app shipped in the npm package,
served from a local HTTP server; nothing leaves the machine) in Debian's headless Chromium and
reports the frames that speedscope's flame graph and frame table show. Screenshots land in
test/browser/artifacts/."""
import base64
import functools
import http.client
import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

import ombrix_e2e as e2e

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.normpath(os.path.join(HERE, "..", "browser"))
SPEEDSCOPE_APP = os.path.join(BROWSER_DIR, "node_modules", "speedscope", "dist", "release")
ARTIFACTS = os.path.join(BROWSER_DIR, "artifacts")
LISTING = "/many/"
REQUESTS_PER_CONNECTION = 5
TRACKS = 4  # speedscope shows a trace one connection at a time; the test reads this many

# A value as speedscope writes it for a time unit ("280.00ms (34%)", "240.16µs (7.0%)"): a
# profile whose unit speedscope did not understand shows bare numbers instead.
TIME_VALUE = re.compile(r"^\d+(\.\d+)?(ns|µs|ms|s|min|h) \(")
# A frame that names no function and no object: speedscope could attribute it to nothing.
UNATTRIBUTED = re.compile(r"^(0x[0-9a-fA-F]+|\?\?|<unknown>|\(unnamed\))$")


def ensure_packages():
    """The pinned playwright-core and speedscope of test/browser/package-lock.json (the
    Makefile's test set-up installs them; a developer's first run does it here)."""
    if os.path.isfile(os.path.join(SPEEDSCOPE_APP, "index.html")) and os.path.isdir(
            os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR, env=env,
                   check=True, timeout=600)


class ListingLoad:
    """One client that fetches the large listing over and over, on a new connection every few
    requests (as a browser or a recursive download does), so that connections open and close
    while the server is being recorded."""

    def __init__(self, auth):
        self.auth = auth
        self.stop = threading.Event()
        self.served = 0
        self.enough = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=self.run)

    def run(self):
        conn = None
        try:
            while not self.stop.is_set():
                if self.served % REQUESTS_PER_CONNECTION == 0:
                    if conn:
                        conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", e2e.PORT, timeout=60)
                conn.request("GET", LISTING, headers={"Authorization": self.auth})
                reply = conn.getresponse()
                reply.read()
                if reply.status != 200:
                    raise AssertionError(f"listing answered {reply.status}")
                self.served += 1
                if self.served >= 3:
                    self.enough.set()
        except Exception as e:  # reported by the test, which waits on this thread
            self.failure = e
            self.enough.set()
        finally:
            if conn:
                conn.close()

    def __enter__(self):
        self.thread.start()
        # Profile only once the server is busy with the listing.
        self.enough.wait(timeout=120)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class SpeedscopeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = e2e.browser_tools_missing()
        if why:
            e2e.missing_prerequisite(why)
        ensure_packages()
        cls.share = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.share.cleanup)
        os.mkdir(os.path.join(cls.share.name, LISTING.strip("/")))
        for i in range(3000):
            open(os.path.join(cls.share.name, LISTING.strip("/"),
                              f"entry-with-a-longish-name-{i:04}.txt"), "w").close()
        cls.site = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.site.cleanup)
        shutil.copytree(SPEEDSCOPE_APP, cls.site.name, dirs_exist_ok=True)
        with e2e.Server("-p", cls.share.name) as server:
            auth = "Basic " + base64.b64encode(
                f"{server.username}:{server.password}".encode()).decode()
            cls.profile, profile_load = cls.fetch_under_load(
                auth, "/debug/pprof/profile?seconds=2")
            cls.trace, trace_load = cls.fetch_under_load(auth, "/debug/pprof/trace?seconds=1")
            cls.server_log = server.stderr()
        cls.loads = (profile_load, trace_load)
        # The profiles stay beside the screenshots, for a look when a check fails.
        os.makedirs(ARTIFACTS, exist_ok=True)
        for name, data in (("cpu.pb.gz", cls.profile), ("trace.json", cls.trace)):
            for folder in (cls.site.name, ARTIFACTS):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
        cls.reports = cls.view(["cpu.pb.gz", "trace.json"])

    @classmethod
    def fetch_under_load(cls, auth, target):
        with ListingLoad(auth) as load:
            before = load.served
            conn = http.client.HTTPConnection("127.0.0.1", e2e.PORT, timeout=120)
            try:
                conn.request("GET", target, headers={"Authorization": auth})
                reply = conn.getresponse()
                body = reply.read()
            finally:
                conn.close()
            during = load.served - before
        if load.failure:
            raise load.failure
        if reply.status != 200:
            raise AssertionError(f"{target} answered {reply.status}: {body[:200]!r}")
        return body, during

    @classmethod
    def view(cls, files):
        """Serves speedscope and the profiles on a port of the loopback interface and runs
        the browser script against them."""
        handler = functools.partial(QuietFiles, directory=cls.site.name)
        with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as files_server:
            threading.Thread(target=files_server.serve_forever, daemon=True).start()
            try:
                out = tempfile.mkdtemp()
                env = dict(os.environ,
                           SPEEDSCOPE_BASE=f"http://127.0.0.1:{files_server.server_address[1]}/",
                           PROFILES=json.dumps(files), TRACKS=str(TRACKS), OMBRIX_OUT=out,
                           CHROMIUM=e2e.CHROMIUM)
                run = subprocess.run(["node", os.path.join(BROWSER_DIR, "view_profile.mjs")],
                                     env=env, cwd=BROWSER_DIR, capture_output=True, timeout=900)
            finally:
                files_server.shutdown()
        if run.returncode != 0:
            raise AssertionError("speedscope script failed:\n" + run.stderr.decode(errors="replace"))
        for name in os.listdir(out):
            shutil.copy(os.path.join(out, name), os.path.join(ARTIFACTS, name))
        shutil.rmtree(out)
        return json.loads(run.stdout.decode().strip().splitlines()[-1])

    def assertOpenedCleanly(self, report):
        self.assertEqual(report["dialogs"], [], "speedscope refused the file")
        self.assertEqual(report["errors"], [])
        self.assertEqual(report["blocked"], [], "speedscope reached for the network")

    def assertFramesAttributed(self, rows):
        for row in rows:
            with self.subTest(frame=row["name"][:120]):
                self.assertRegex(row["total"], TIME_VALUE)
                self.assertRegex(row["self"], TIME_VALUE)
                self.assertNotRegex(row["name"], UNATTRIBUTED)
                self.assertFalse(row["name"].startswith("_Z"), "a mangled name")

    def test_the_load_ran_while_recording(self):
        for served in self.loads:
            self.assertGreater(served, 0, "no listing was served while recording")
        self.assertEqual(self.server_log, "")

    def test_processor_profile_shows_our_functions(self):
        report = self.reports["cpu.pb.gz"]
        self.assertOpenedCleanly(report)
        self.assertEqual(report["warnings"], [])
        self.assertEqual(report["profileCount"], 1)

        # The flame graph's heaviest stack runs through the server's own code.
        stack = [frame["name"] for frame in report["stack"]]
        self.assertTrue(any(name.startswith("ombrix::") for name in stack), stack)
        for frame in report["stack"]:
            self.assertRegex(frame["value"], TIME_VALUE)

        # The frame table names the listing's functions and the server's, demangled.
        rows = report["tracks"][0]
        names = [row["name"] for row in rows]
        for area in ("ombrix::fileserver::", "ombrix::httpserver::"):
            self.assertTrue(any(n.startswith(area) and "(" in n for n in names),
                            f"no frame under {area}: {names}")
        self.assertFramesAttributed(rows)

    def test_trace_shows_the_requests(self):
        report = self.reports["trace.json"]
        self.assertOpenedCleanly(report)
        # One speedscope profile per connection track.
        self.assertGreaterEqual(report["profileCount"], 1)
        names = [row["name"] for rows in report["tracks"] for row in rows]
        self.assertTrue(any(n.startswith(f"GET {LISTING}") for n in names), names)
        self.assertIn("waiting for a request", names)
        for rows in report["tracks"]:
            self.assertFramesAttributed(rows)
        stack = [frame["name"] for frame in report["stack"]]
        self.assertTrue(stack, "the flame graph of the first track drew no frame")

    # speedscope pairs an end event with its begin event by name and arguments, and warns
    # about every pair that does not match.
    def test_trace_imports_without_warnings(self):
        self.assertEqual(self.reports["trace.json"]["warnings"], [])


if __name__ == "__main__":
    unittest.main()
