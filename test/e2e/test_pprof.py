"""End-to-end tests of the diagnostics routes under /debug/pprof/ against the real binary.

Every format-0 profile the server returns is decoded by pprof_decode/decode.mjs, which uses
the npm package pprof-format: a decoder written by others, independent of ours.
"""
import base64
import gzip
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import ombrix_e2e as e2e

HERE = os.path.dirname(os.path.abspath(__file__))
DECODER_DIR = os.path.join(HERE, "pprof_decode")
NAMED_PROFILES = {
    "allocs": [["alloc_objects", "count"], ["alloc_space", "bytes"],
               ["inuse_objects", "count"], ["inuse_space", "bytes"]],
    "heap": [["alloc_objects", "count"], ["alloc_space", "bytes"],
             ["inuse_objects", "count"], ["inuse_space", "bytes"]],
    "block": [["contentions", "count"], ["delay", "nanoseconds"]],
    "mutex": [["contentions", "count"], ["delay", "nanoseconds"]],
    "coroutine": [["coroutine", "count"]],
    "threadcreate": [["threadcreate", "count"]],
}
POSITIVE = 'invalid value for "seconds" - must be a positive integer'


def install_decoder():
    if os.path.isdir(os.path.join(DECODER_DIR, "node_modules", "pprof-format")):
        return
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=DECODER_DIR, check=True,
                   stdout=subprocess.DEVNULL)


def decode(body, *needles):
    with tempfile.NamedTemporaryFile(suffix=".pb.gz") as f:
        f.write(body)
        f.flush()
        out = subprocess.run(["node", os.path.join(DECODER_DIR, "decode.mjs"), f.name, *needles],
                             check=True, capture_output=True)
    return json.loads(out.stdout)


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())


def request(method, target, body=None, headers=None, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", e2e.PORT, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    finally:
        conn.close()


def get(target, **kw):
    return request("GET", target, **kw)


def poll(attempt, done, deadline_seconds=60):
    """Calls attempt() until done(result) holds or the deadline passes; the last result."""
    deadline = time.monotonic() + deadline_seconds
    while True:
        result = attempt()
        if done(result) or time.monotonic() > deadline:
            return result
        time.sleep(0.05)


class LoadGenerator:
    """Requests the targets over and over, from a few threads, until stopped. The large
    listing keeps the server's own code busy; a file reply is mostly the kernel's work."""

    def __init__(self, threads=3, targets=("/big.bin", "/", "/sub/")):
        self.stop = threading.Event()
        self.count = 0
        self.targets = targets
        self.threads = [threading.Thread(target=self.run) for _ in range(threads)]

    def run(self):
        while not self.stop.is_set():
            for target in self.targets:
                try:
                    get(target, timeout=10)
                    self.count += 1
                except OSError:
                    pass

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


class PprofRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_decoder()
        cls.share = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.share.name, "big.bin"), "wb") as f:
            f.write(os.urandom(256 * 1024))
        os.mkdir(os.path.join(cls.share.name, "sub"))
        for i in range(2000):
            open(os.path.join(cls.share.name, "sub", f"entry-with-a-longish-name-{i:04}.txt"),
                 "w").close()
        cls.server = e2e.Server("-n", "-p", cls.share.name)
        cls.server.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.share.cleanup()

    def assertDiagnosticsError(self, r, status, message):
        self.assertEqual(r.status, status)
        self.assertEqual(r.body, (message + "\n").encode())
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(r.header("X-Ombrix-Pprof"), "1")
        self.assertIsNone(r.header("Content-Disposition"))

    def assertDecodes(self, info, sample_types):
        self.assertEqual(info["sampleTypes"], sample_types)
        self.assertTrue(info["firstStringEmpty"])
        self.assertEqual(info["unresolvedLocations"], 0)
        self.assertEqual(info["badSampleLocations"], 0)
        self.assertEqual(info["valueCountMismatch"], 0)
        self.assertGreaterEqual(info["mappings"], 1)
        # Ids non-zero and unique, every reference resolves, no data word named as code.
        self.assertEqual(info["problems"], [])

    def test_index_lists_nine_entries_sorted(self):
        r = get("/debug/pprof/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertIsNone(r.header("Cache-Control"))
        page = r.body.decode()
        rows = [line for line in page.split("\n") if line.startswith("<tr>")]
        names = [row.split("'>")[1].split("</a>")[0] for row in rows]
        self.assertEqual(names, sorted(list(NAMED_PROFILES) + ["cmdline", "profile", "trace"]))
        for fixed in ("cmdline", "profile", "trace"):
            self.assertIn(f"<tr><td>0</td><td><a href='{fixed}?debug=1'>{fixed}</a></td></tr>", page)
        self.assertTrue(page.endswith("</html>"))

    def test_router_redirects_to_the_index(self):
        r = get("/debug/pprof")
        self.assertEqual(r.status, 301)
        self.assertEqual(r.header("Location"), "/debug/pprof/")

    def test_every_named_profile_decodes_independently(self):
        for name, sample_types in NAMED_PROFILES.items():
            with self.subTest(name=name):
                r = get(f"/debug/pprof/{name}")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "application/octet-stream")
                self.assertEqual(r.header("Content-Disposition"), f'attachment; filename="{name}"')
                self.assertEqual(r.body[:2], b"\x1f\x8b")
                self.assertDecodes(decode(r.body), sample_types)
        self.assertEqual(decode(get("/debug/pprof/allocs").body)["defaultSampleType"], "alloc_space")
        threads = decode(get("/debug/pprof/threadcreate").body, "ombrix::")
        self.assertGreater(threads["hot"]["ombrix::"], 0, threads)

    def test_text_forms(self):
        r = get("/debug/pprof/heap?debug=1&gc=1")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertIsNone(r.header("Content-Disposition"))
        self.assertTrue(r.body.startswith(b"heap profile: "))
        dump = get("/debug/pprof/coroutine?debug=2").body.decode()
        self.assertIn("[serving a request]:\nconnection ", dump)
        self.assertIn("[accepting connections", dump)
        self.assertTrue(get("/debug/pprof/threadcreate?debug=1").body.startswith(
            b"threadcreate profile: total "))

    def test_failure_rows(self):
        cases = [
            ("/debug/pprof/nothing", 404, "Unknown profile"),
            ("/debug/pprof/heap/x", 404, "Unknown profile"),
            ("/debug/pprof/heap?seconds=0", 400, POSITIVE),
            ("/debug/pprof/heap?seconds=x", 400, POSITIVE),
            ("/debug/pprof/block?seconds=5&debug=1", 400,
             "seconds and debug params are incompatible"),
        ]
        for target, status, message in cases:
            with self.subTest(target=target):
                self.assertDiagnosticsError(get(target), status, message)

    def test_form_body_comes_before_the_query(self):
        r = request("POST", "/debug/pprof/heap?seconds=1", body="seconds=0",
                    headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertDiagnosticsError(r, 400, POSITIVE)

    def test_delta_profile(self):
        r = get("/debug/pprof/allocs?seconds=1")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Disposition"), 'attachment; filename="allocs-delta"')
        info = decode(r.body)
        self.assertDecodes(info, NAMED_PROFILES["allocs"])
        self.assertGreaterEqual(info["durationNanos"], 1_000_000_000)

    def test_cmdline(self):
        r = get("/debug/pprof/cmdline")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.body, b"\0".join(
            os.fsencode(w) for w in [e2e.BIN, "http", "-n", "-p", self.share.name]))

    def test_cpu_profile_names_the_hot_functions_of_a_loaded_server(self):
        # Profiles of a few seconds each until enough samples have come together: on a busy
        # machine the server gets less of the processor, so the count, not the clock, decides.
        wanted = 50
        total = hot = 0
        named = {}
        deadline = time.monotonic() + 120
        with LoadGenerator(threads=2, targets=("/sub/",)) as load:
            while total < wanted and time.monotonic() < deadline:
                r = get("/debug/pprof/profile?seconds=2")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Disposition"), 'attachment; filename="profile"')
                info = decode(r.body, "ombrix::")
                self.assertDecodes(info, [["samples", "count"], ["cpu", "nanoseconds"]])
                self.assertEqual(info["periodType"], ["cpu", "nanoseconds"])
                self.assertEqual(info["period"], 10_000_000)
                self.assertGreaterEqual(info["durationNanos"], 2_000_000_000)
                total += info["total"]
                hot += info["hot"]["ombrix::"]
                named.update(info["named"])
        self.assertGreater(load.count, 0)
        self.assertGreaterEqual(total, wanted, "too few samples before the deadline")
        self.assertGreater(hot, total // 2)

        # The symbol route names the same addresses the same way (addresses that no symbol
        # covers are named by object and offset in the profile, and by nothing there).
        named = [(a, n) for a, n in named.items() if not re.search(r"(^|\+)0x[0-9a-f]+$", n)]
        self.assertTrue(named)
        body = "+".join(address for address, _ in named)
        lines = request("POST", "/debug/pprof/symbol", body=body).body.decode().split("\n")
        self.assertEqual(lines[0], "num_symbols: 1")
        answered = dict(line.split(" ", 1) for line in lines[1:] if line)
        for address, name in named:
            self.assertEqual(answered.get(address), name)

    def test_every_listed_profile_is_consistent_under_load(self):
        # Everything the index links to that is a profile, as it is and as a delta, all
        # fetched together while clients keep the server busy with a large listing.
        page = get("/debug/pprof/").body.decode()
        names = re.findall(r"<tr><td>\d+</td><td><a href='([^'?]+)\?debug=1'>", page)
        self.assertEqual(sorted(names),
                         sorted(list(NAMED_PROFILES) + ["cmdline", "profile", "trace"]))
        types = dict(NAMED_PROFILES, profile=[["samples", "count"], ["cpu", "nanoseconds"]])
        targets = {"profile?seconds=3": "profile"}
        for name in NAMED_PROFILES:
            targets[name] = name
            targets[f"{name}?seconds=2"] = name
        replies = {}

        def fetch(target):
            replies[target] = get("/debug/pprof/" + target)

        with LoadGenerator(threads=2, targets=("/sub/",)) as load:
            threads = [threading.Thread(target=fetch, args=(t,)) for t in targets]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertGreater(load.count, 0)
        for target, name in targets.items():
            with self.subTest(target=target):
                self.assertEqual(replies[target].status, 200)
                self.assertDecodes(decode(replies[target].body), types[name])

    def test_symbol_route(self):
        self.assertEqual(get("/debug/pprof/symbol").body, b"num_symbols: 1\n")
        self.assertEqual(get("/debug/pprof/symbol?0").body, b"num_symbols: 1\n")
        r = request("POST", "/debug/pprof/symbol", body="1" * 5000)
        self.assertEqual(r.body, b"num_symbols: 1\nreading request: "
                                 b"a word is longer than the 4096-byte read buffer\n")

    def test_two_profiles_at_once_give_one_busy_reply(self):
        replies = []
        threads = [threading.Thread(target=lambda: replies.append(
            get("/debug/pprof/profile?seconds=2"))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(r.status for r in replies), [200, 500])
        busy = next(r for r in replies if r.status == 500)
        self.assertDiagnosticsError(
            busy, 500, "Could not enable CPU profiling: cpu profiling already in use")

    def test_a_client_that_leaves_ends_the_profile(self):
        busy = "Could not enable CPU profiling: cpu profiling already in use"
        s = socket.create_connection(("127.0.0.1", e2e.PORT))
        try:
            s.sendall(b"GET /debug/pprof/profile?seconds=120 HTTP/1.1\r\nHost: t\r\n\r\n")
            # First the server is serving that request (the task dump names the connection),
            # then the profile is running: a second request meets the busy reply.
            task = f"[serving a request]:\nconnection 127.0.0.1:{s.getsockname()[1]}\n"
            dump = poll(lambda: get("/debug/pprof/coroutine?debug=2").body.decode(),
                        lambda d: task in d)
            self.assertIn(task, dump)
            r = poll(lambda: get("/debug/pprof/profile?seconds=1"), lambda r: r.status == 500)
            self.assertDiagnosticsError(r, 500, busy)
        finally:
            s.close()
        # Released: a new profile can start.
        r = poll(lambda: get("/debug/pprof/profile?seconds=1"), lambda r: r.status == 200)
        self.assertEqual(r.status, 200)

    def test_trace_is_json_with_matching_slices(self):
        with LoadGenerator(threads=1):
            r = get("/debug/pprof/trace?seconds=0.5")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Disposition"), 'attachment; filename="trace"')
        events = json.loads(r.body)
        open_slices = {}
        requests = [e for e in events if e["ph"] == "X" and e.get("cat") == "http"]
        for e in events:
            for key in ("name", "ph", "ts", "pid", "tid"):
                self.assertIn(key, e)
            track = (e["pid"], e["tid"])
            if e["ph"] == "B":
                open_slices[track] = open_slices.get(track, 0) + 1
            if e["ph"] == "E":
                self.assertGreater(open_slices.get(track, 0), 0, e)
                open_slices[track] -= 1
        self.assertTrue(all(n == 0 for n in open_slices.values()), open_slices)
        self.assertTrue(requests)
        for key in ("method", "path", "status", "bytes"):
            self.assertIn(key, requests[0]["args"])
        self.assertTrue(any(e["ph"] == "M" and e["name"] == "thread_name" for e in events))

    def test_two_traces_at_once_give_one_busy_reply(self):
        replies = []
        threads = [threading.Thread(target=lambda: replies.append(
            get("/debug/pprof/trace?seconds=1.5"))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(r.status for r in replies), [200, 500])
        busy = next(r for r in replies if r.status == 500)
        self.assertDiagnosticsError(busy, 500,
                                    "Could not enable tracing: tracing is already enabled")
        self.assertEqual(get("/debug/pprof/trace?seconds=-1").status, 200)

    def test_profile_trace_and_delta_together_under_load(self):
        replies = {}

        def fetch(key, target):
            replies[key] = get(target)

        targets = {"profile": "/debug/pprof/profile?seconds=2",
                   "trace": "/debug/pprof/trace?seconds=2",
                   "delta": "/debug/pprof/heap?seconds=2"}
        with LoadGenerator(threads=2):
            threads = [threading.Thread(target=fetch, args=item) for item in targets.items()]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual({k: r.status for k, r in replies.items()},
                         {"profile": 200, "trace": 200, "delta": 200})
        self.assertDecodes(decode(replies["profile"].body),
                           [["samples", "count"], ["cpu", "nanoseconds"]])
        self.assertDecodes(decode(replies["delta"].body), NAMED_PROFILES["heap"])
        json.loads(replies["trace"].body)


class PprofBehindTheCredentialGate(unittest.TestCase):
    def test_every_route_asks_for_credentials(self):
        with tempfile.TemporaryDirectory() as share, e2e.Server("-p", share) as server:
            token = base64.b64encode(f"{server.username}:{server.password}".encode()).decode()
            for route in ("/debug/pprof/", "/debug/pprof/heap", "/debug/pprof/cmdline",
                          "/debug/pprof/profile?seconds=1", "/debug/pprof/symbol",
                          "/debug/pprof/trace?seconds=0.1"):
                with self.subTest(route=route):
                    r = get(route)
                    self.assertEqual(r.status, 401)
                    self.assertEqual(r.header("WWW-Authenticate"), 'Basic realm="MY REALM"')
                    self.assertIsNone(r.header("Cache-Control"))
                    ok = get(route, headers={"Authorization": "Basic " + token})
                    self.assertEqual(ok.status, 200)



class EverySymbolHasAName(unittest.TestCase):
    """Profiles name frames by the program's symbols, demangled. A symbol the demangler
    cannot read (generic lambdas inside templates can produce one) would show raw in every
    profile that happens to sample it, so every symbol of the binary must demangle."""

    def test_every_symbol_demangles(self):
        tools = [t for t in ("nm", "c++filt") if not shutil.which(t)]
        if tools:
            e2e.missing_prerequisite(f"{' and '.join(tools)} (binutils) not installed")
        listed = subprocess.run(["nm", "--defined-only", e2e.BIN], capture_output=True, text=True,
                                check=True).stdout
        mangled = sorted({line.split()[-1] for line in listed.splitlines()
                          if line.split() and line.split()[-1].startswith("_Z")})
        self.assertGreater(len(mangled), 1000)
        plain = subprocess.run(["c++filt"], input="\n".join(mangled) + "\n", capture_output=True,
                               text=True, check=True).stdout.splitlines()
        raw = [m for m, d in zip(mangled, plain) if m == d]
        self.assertEqual(raw, [], f"{len(raw)} symbols do not demangle, e.g. {raw[:2]}")


if __name__ == "__main__":
    unittest.main()
