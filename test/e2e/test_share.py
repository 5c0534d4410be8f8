"""The http command end to end: console report, credentials, busy port."""
import base64
import os
import re
import subprocess
import tempfile
import unittest

from ombrix_e2e import BIN, Server, raw, split_response


class ShareTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, "hello.txt"), "w") as f:
            f.write("hello\n")

    def tearDown(self):
        self.dir.cleanup()

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "-i", *args], capture_output=True, timeout=30).stdout

    def test_report_and_credentials(self):
        with Server("-p", self.dir.name) as s:
            lines = s.report
            urls = [l for l in lines if l.startswith("URL: ")]
            for u in urls:
                self.assertRegex(u, r"^URL: http://\d+\.\d+\.\d+\.\d+:9090\n$")
                self.assertNotIn("127.", u)
            rest = lines[len(urls):]
            self.assertEqual(rest[0], f"root path: {self.dir.name}\n")
            self.assertEqual(rest[1], 'Use below info to login(you can use "--noauth" argument to disable auth).\n')
            self.assertRegex(rest[2], r"^USERNAME: \d{6}\n$")
            self.assertRegex(rest[3], r"^PASSWORD: \d{6}\n$")

            status, headers, body = split_response(self.curl("http://127.0.0.1:9090/"))
            self.assertEqual(status, "HTTP/1.1 401 Unauthorized")
            h = dict(headers)
            self.assertEqual(h["Www-Authenticate"], 'Basic realm="MY REALM"')
            self.assertEqual(h["Cache-Control"], "no-cache, no-store, must-revalidate;")
            self.assertEqual(h["Pragma"], "no-cache")
            self.assertEqual(h["X-Content-Type-Options"], "nosniff")
            self.assertEqual(body, b"Unauthorized.\n")

            ok = self.curl("-u", f"{s.username}:{s.password}", "http://127.0.0.1:9090/hello.txt")
            status, headers, body = split_response(ok)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(dict(headers)["Cache-Control"], "no-cache, no-store, must-revalidate;")
            self.assertEqual(body, b"hello\n")

            wrong = self.curl("-u", f"{s.username}:{s.password}x", "http://127.0.0.1:9090/hello.txt")
            self.assertTrue(wrong.startswith(b"HTTP/1.1 401 "))
            # Any scheme word passes; the diagnostics redirect needs no credentials.
            token = base64.b64encode(f"{s.username}:{s.password}".encode()).decode()
            bearer = raw(f"GET /hello.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\nConnection: close\r\n\r\n".encode())
            self.assertTrue(bearer.startswith(b"HTTP/1.1 200 OK"))
            redirect = raw(b"GET /debug/pprof HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertIn(b"\r\nLocation: /debug/pprof/\r\n", redirect)
            self.assertNotIn(b"Cache-Control", redirect)

    def test_noauth_prints_no_credentials(self):
        with Server("-n", "-p", self.dir.name, "extra", "words") as s:
            self.assertFalse(any(l.startswith(("USERNAME", "PASSWORD", "Use below")) for l in s.report))
            status, headers, body = split_response(self.curl("http://127.0.0.1:9090/hello.txt"))
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertNotIn("Www-Authenticate", dict(headers))
            self.assertEqual(dict(headers)["Pragma"], "no-cache")

    def test_file_path_shares_its_directory(self):
        path = os.path.join(self.dir.name, "hello.txt")
        with Server("--noauth", f"--path={path}") as s:
            self.assertIn(f"root path: {path}\n", s.report)
            self.assertIn(b"hello\n", self.curl("http://127.0.0.1:9090/hello.txt"))

    def test_busy_port(self):
        with Server("-n", "-p", self.dir.name):
            second = subprocess.run([BIN, "http", "-p", self.dir.name], capture_output=True, timeout=10)
            self.assertEqual(second.stdout, b"ERROR:listen tcp :9090: bind: address already in use\n")
            self.assertEqual(second.returncode, 1)

    def test_no_arguments_prints_nothing(self):
        r = subprocess.run([BIN], capture_output=True, timeout=10)
        self.assertEqual((r.stdout, r.stderr, r.returncode), (b"", b"", 0))


if __name__ == "__main__":
    unittest.main()
