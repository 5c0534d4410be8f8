"""The file tree against real clients: curl ranges and conditions, wget mirroring through
the listing pages, aria2c segmented downloads, and raw replies byte for byte."""
import email.utils
import filecmp
import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

import ombrix_e2e
from ombrix_e2e import PORT, raw, split_response

BASE = f"http://127.0.0.1:{PORT}"
TEN = b"0123456789"
BIG_SIZE = 64 * 1024 * 1024
# Sun, 06 Nov 1994 08:49:37 GMT
MTIME = 784111777
MTIME_TEXT = "Sun, 06 Nov 1994 08:49:37 GMT"
WRAPPER_FIELDS = (
    "Cache-Control: no-cache, no-store, must-revalidate;\r\n",
    "Pragma: no-cache\r\n",
    "X-Content-Type-Options: nosniff\r\n",
)
DATE_FIELD = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")

# Names that need escaping in links, and a tree to mirror.
ODD_NAMES = ["a b.txt", "R&D.txt", "q?.txt", "#hash.txt", "100%.txt", "x:y.txt",
             "résumé.txt", ".hidden", "semi;colon=eq.txt", "plus+sign.txt"]


def write(path, data, mtime=MTIME):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def without_date(reply: bytes) -> bytes:
    return DATE_FIELD.sub(b"\r\nDate: DATE\r\n", reply, count=1)


def curl(*args, check=True):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, check=check)


def curl_reply(*args):
    """Runs curl with -i and returns (status code, headers as dict, body)."""
    out = curl("-i", *args).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers, body


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def start_server(owner, share, cleanup):
    owner.server = ombrix_e2e.Server("-n", "-p", share)
    owner.server.__enter__()
    cleanup(owner.server.__exit__, None, None, None)


class Scratch:
    def scratch(self):
        path = tempfile.mkdtemp(dir=self.tmp)
        self.addCleanup(shutil.rmtree, path, True)
        return path


class FileTree(Scratch, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ombrix-e2e-files-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.share = os.path.join(cls.tmp, "share")
        share = cls.share
        write(os.path.join(share, "ten"), TEN)
        write(os.path.join(share, "empty"), b"")
        write(os.path.join(share, "page.html"), b"<p>page</p>")
        write(os.path.join(share, "sub", "b"), b"b")
        write(os.path.join(share, "sub", "A"), b"A")
        write(os.path.join(share, "sub", "a"), b"a")
        write(os.path.join(share, "sub", "B.txt"), b"B")
        os.utime(os.path.join(share, "sub"), (MTIME, MTIME))
        write(os.path.join(share, "withindex", "index.html"), b"<h1>index</h1>")
        tree = os.path.join(share, "tree")
        for i, name in enumerate(ODD_NAMES):
            write(os.path.join(tree, name), f"content of {name} {i}\n".encode())
        write(os.path.join(tree, "nested dir", "deep", "leaf.bin"), bytes(range(256)) * 40)
        write(os.path.join(tree, "nested dir", "x&y#z.txt"), b"amp hash\n")
        write(os.path.join(share, "target", "inside.txt"), b"reached through a link\n")
        os.symlink("../target", os.path.join(tree, "linked"))
        os.mkfifo(os.path.join(share, "fifo"))
        start_server(cls, share, cls.addClassCleanup)

    # --- ranges with curl -------------------------------------------------------------

    def test_ranges_with_curl(self):
        cases = [
            # range, status, Content-Range, body
            ("0-0", 206, "bytes 0-0/10", b"0"),
            ("-3", 206, "bytes 7-9/10", b"789"),
            ("-20", 206, "bytes 0-9/10", TEN),
            ("5-", 206, "bytes 5-9/10", b"56789"),
            ("8-20", 206, "bytes 8-9/10", b"89"),
            ("10-,0-1", 206, "bytes 0-1/10", b"01"),
            ("10-", 416, "bytes */10", b"invalid range: failed to overlap\n"),
            ("-0", 416, "bytes */10", b"invalid range: failed to overlap\n"),
            ("5-3", 416, None, b"invalid range\n"),
            ("0-1,x", 416, None, b"invalid range\n"),
            ("a-b", 416, None, b"invalid range\n"),
            ("0-5,3-9", 200, None, TEN),
        ]
        for spec, status, content_range, body in cases:
            with self.subTest(range=spec):
                code, headers, got = curl_reply("-r", spec, f"{BASE}/ten")
                self.assertEqual(code, status)
                self.assertEqual(headers.get("Content-Range"), content_range)
                self.assertEqual(got, body)
                self.assertEqual(headers["Content-Length"], str(len(body)))
                self.assertEqual(headers["Last-Modified"], MTIME_TEXT)
                if status != 416:
                    self.assertEqual(headers["Accept-Ranges"], "bytes")
                    self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")

    def test_range_header_forms_curl_cannot_send(self):
        for value, status, body in [("Bytes=0-1", 416, b"invalid range\n"),
                                    ("bytes=", 200, TEN)]:
            with self.subTest(range=value):
                code, _, got = curl_reply("-H", f"Range: {value}", f"{BASE}/ten")
                self.assertEqual((code, got), (status, body))

    def test_empty_file_ignores_ranges(self):
        for spec in ("0-", "-5"):
            code, headers, body = curl_reply("-r", spec, f"{BASE}/empty")
            self.assertEqual((code, headers["Content-Length"], body), (200, "0", b""))

    def test_if_range(self):
        code, _, body = curl_reply("-r", "0-0", "-H", 'If-Range: "tag"', f"{BASE}/ten")
        self.assertEqual((code, body), (200, TEN))
        code, _, body = curl_reply("-r", "0-0", "-H", f"If-Range: {MTIME_TEXT}", f"{BASE}/ten")
        self.assertEqual((code, body), (206, b"0"))
        code, _, body = curl_reply("-X", "POST", "-r", "0-0", "-H", 'If-Range: "tag"', f"{BASE}/ten")
        self.assertEqual((code, body), (206, b"0"))

    # --- multipart, byte for byte -------------------------------------------------------

    def test_multipart_reply_bytes(self):
        reply = raw(b"GET /ten HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0,2-2\r\nConnection: close\r\n\r\n")
        match = re.search(rb"boundary=([0-9a-f]{60})\r\n", reply)
        self.assertIsNotNone(match, reply)
        boundary = match.group(1)
        expected = (
            b"HTTP/1.1 206 Partial Content\r\n"
            b"Accept-Ranges: bytes\r\n"
            b"Cache-Control: no-cache, no-store, must-revalidate;\r\n"
            b"Content-Length: 344\r\n"
            b"Content-Type: multipart/byteranges; boundary=" + boundary + b"\r\n"
            b"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            b"Pragma: no-cache\r\n"
            b"X-Content-Type-Options: nosniff\r\n"
            b"Date: DATE\r\n"
            b"Connection: close\r\n"
            b"\r\n"
            b"--" + boundary + b"\r\n"
            b"Content-Range: bytes 0-0/10\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\n"
            b"\r\n"
            b"0\r\n"
            b"--" + boundary + b"\r\n"
            b"Content-Range: bytes 2-2/10\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\n"
            b"\r\n"
            b"2\r\n"
            b"--" + boundary + b"--\r\n")
        self.assertEqual(without_date(reply), expected)
        body = reply.partition(b"\r\n\r\n")[2]
        self.assertEqual(len(body), 344)

    # --- conditions with curl -z ------------------------------------------------------------

    def test_curl_time_conditions(self):
        code, headers, body = curl_reply("-z", MTIME_TEXT, f"{BASE}/ten")
        self.assertEqual((code, body), (304, b""))
        self.assertEqual(headers["Last-Modified"], MTIME_TEXT)
        for absent in ("Content-Type", "Content-Length", "Accept-Ranges"):
            self.assertNotIn(absent, headers)
        code, _, body = curl_reply("-z", "Sun, 06 Nov 1994 08:49:36 GMT", f"{BASE}/ten")
        self.assertEqual((code, body), (200, TEN))
        # A leading "-" makes it If-Unmodified-Since.
        code, _, _ = curl_reply("-z", "-Sun, 06 Nov 1994 08:49:36 GMT", f"{BASE}/ten")
        self.assertEqual(code, 412)
        code, _, body = curl_reply("-z", "-Sun, 06 Nov 1994 09:49:37 GMT", f"{BASE}/ten")
        self.assertEqual((code, body), (200, TEN))
        # A local file's time: curl downloads only when the server's copy is newer.
        out = self.scratch()
        reference = os.path.join(out, "ref")
        write(reference, b"", mtime=MTIME + 60)
        result = curl("-z", reference, "-o", os.path.join(out, "got"), "-w", "%{http_code}",
                      f"{BASE}/ten")
        self.assertEqual(result.stdout, b"304")
        self.assertFalse(os.path.exists(os.path.join(out, "got")))

    def test_entity_tag_conditions(self):
        for method, fields, status in [
            ("GET", ["If-None-Match: *"], 304),
            ("HEAD", ["If-None-Match: *"], 304),
            ("POST", ["If-None-Match: *"], 412),
            ("PUT", ["If-None-Match: *"], 412),
            ("GET", ['If-Match: "x"'], 412),
            ("GET", ["If-Match: *"], 200),
            ("GET", ['If-Match: "x", *'], 200),
            ("GET", ['If-None-Match: "x"', "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"], 200),
            ("POST", [f"If-Modified-Since: {MTIME_TEXT}"], 200),
        ]:
            with self.subTest(method=method, fields=fields):
                args = ["-o", "/dev/null", "-w", "%{http_code}", "-X", method]
                if method == "HEAD":
                    args = ["-I", "-o", "/dev/null", "-w", "%{http_code}"]
                for field in fields:
                    args += ["-H", field]
                self.assertEqual(curl(*args, f"{BASE}/ten").stdout.decode(), str(status))

    # --- mirroring through the listing pages -------------------------------------------------

    def test_wget_mirror_through_listings(self):
        out = self.scratch()
        subprocess.run(["wget", "-q", "--recursive", "--no-parent", "-e", "robots=off",
                        "--no-host-directories", "-P", out, f"{BASE}/tree/"],
                       check=True, timeout=300)
        mirror = os.path.join(out, "tree")
        source = os.path.join(self.share, "tree")
        expected = set()
        for top, _, files in os.walk(source, followlinks=True):
            for name in files:
                expected.add(os.path.relpath(os.path.join(top, name), source))
        got = set()
        for top, _, files in os.walk(mirror):
            for name in files:
                rel = os.path.relpath(os.path.join(top, name), mirror)
                if os.path.basename(rel) != "index.html":  # the saved listing pages
                    got.add(rel)
        self.assertEqual(got, expected)
        for rel in expected:
            with self.subTest(file=rel):
                self.assertTrue(filecmp.cmp(os.path.join(source, rel), os.path.join(mirror, rel),
                                            shallow=False))

    # --- raw replies ---------------------------------------------------------------------------

    def exchange(self, target, method="GET", fields=""):
        request = f"{method} {target} HTTP/1.1\r\nHost: x\r\n{fields}Connection: close\r\n\r\n"
        return without_date(raw(request.encode()))

    def test_listing_bytes(self):
        body = (b"<pre>\n"
                b"<a href=\"A\">A</a>\n"
                b"<a href=\"B.txt\">B.txt</a>\n"
                b"<a href=\"a\">a</a>\n"
                b"<a href=\"b\">b</a>\n"
                b"</pre>\n")
        head = ("HTTP/1.1 200 OK\r\n"
                "Cache-Control: no-cache, no-store, must-revalidate;\r\n"
                "Content-Type: text/html; charset=utf-8\r\n"
                f"Last-Modified: {MTIME_TEXT}\r\n"
                "Pragma: no-cache\r\n"
                "X-Content-Type-Options: nosniff\r\n"
                "Date: DATE\r\n"
                f"Content-Length: {len(body)}\r\n"
                "Connection: close\r\n\r\n").encode()
        self.assertEqual(self.exchange("/sub/"), head + body)
        self.assertEqual(self.exchange("/sub/", "HEAD"), head)

    def test_odd_names_in_listing(self):
        _, _, body = split_response(self.exchange("/tree/"))
        lines = body.decode().splitlines()
        self.assertEqual(lines[0], "<pre>")
        self.assertEqual(lines[-1], "</pre>")
        for line in ['<a href="%23hash.txt">#hash.txt</a>',
                     '<a href="100%25.txt">100%.txt</a>',
                     '<a href="R&D.txt">R&amp;D.txt</a>',
                     '<a href="a%20b.txt">a b.txt</a>',
                     '<a href="linked">linked</a>',
                     '<a href="nested%20dir/">nested dir/</a>',
                     '<a href="q%3F.txt">q?.txt</a>',
                     '<a href="r%C3%A9sum%C3%A9.txt">résumé.txt</a>',
                     '<a href="./x:y.txt">x:y.txt</a>',
                     '<a href=".hidden">.hidden</a>']:
            self.assertIn(line, lines)
        names = [re.search(r">(.*)</a>", line).group(1) for line in lines[1:-1]]
        self.assertEqual([n.encode() for n in names], sorted(n.encode() for n in names))

    def test_redirect_bytes(self):
        def redirect(location):
            return ("HTTP/1.1 301 Moved Permanently\r\n"
                    "Cache-Control: no-cache, no-store, must-revalidate;\r\n"
                    f"Location: {location}\r\n"
                    "Pragma: no-cache\r\n"
                    "X-Content-Type-Options: nosniff\r\n"
                    "Date: DATE\r\n"
                    "Content-Length: 0\r\n"
                    "Connection: close\r\n\r\n").encode()
        for target, location in [("/sub", "sub/"), ("/sub?x=1", "sub/?x=1"),
                                 ("/ten/", "../ten"), ("/index.html", "./"),
                                 ("/sub/index.html?v=2", "./?v=2"),
                                 ("/tree/nested%20dir", "nested dir/"),
                                 ("/tree/linked", "linked/")]:
            with self.subTest(target=target):
                self.assertEqual(self.exchange(target), redirect(location))

    def test_error_replies(self):
        def error(status, message):
            return (f"HTTP/1.1 {status}\r\n"
                    "Cache-Control: no-cache, no-store, must-revalidate;\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n"
                    "Pragma: no-cache\r\n"
                    "X-Content-Type-Options: nosniff\r\n"
                    "Date: DATE\r\n"
                    f"Content-Length: {len(message) + 1}\r\n"
                    "Connection: close\r\n\r\n"
                    f"{message}\n").encode()
        for target, status, message in [
            ("/missing", "404 Not Found", "404 page not found"),
            ("/ten/more", "404 Not Found", "404 page not found"),
            ("/a%00b", "500 Internal Server Error", "500 Internal Server Error"),
            ("/fifo", "403 Forbidden", "403 Forbidden"),
        ]:
            with self.subTest(target=target):
                self.assertEqual(self.exchange(target), error(status, message))

    def test_index_file_and_directory_conditions(self):
        status, headers, body = split_response(self.exchange("/withindex/"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(("Content-Type", "text/html; charset=utf-8"), headers)
        self.assertEqual(body, b"<h1>index</h1>")
        since = f"If-Modified-Since: {MTIME_TEXT}\r\n"
        status, headers, body = split_response(self.exchange("/sub/", fields=since))
        self.assertEqual(status, "HTTP/1.1 304 Not Modified")
        self.assertNotIn("Last-Modified", dict(headers))
        status, _, _ = split_response(self.exchange("/sub/", "POST", since))
        self.assertEqual(status, "HTTP/1.1 200 OK")

    def test_keep_alive_across_file_replies(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(b"GET /ten HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /ten HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0,2-2\r\n\r\n"
                      b"HEAD /ten HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /sub/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 "), 4)
        self.assertTrue(data.endswith(b"</pre>\n"))


class LargeDownloads(Scratch, unittest.TestCase):
    """A 64 MiB file fetched whole, in segments, resumed and in ranges. Each test gets its own
    server, so that one client's abrupt closes cannot spoil the next test."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ombrix-e2e-large-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.share = os.path.join(cls.tmp, "share")
        os.makedirs(cls.share)
        with open(os.path.join(cls.share, "big.bin"), "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(BIG_SIZE >> 20):
                f.write(hashlib.sha256(bytes([i])).digest() + block[32:])

    def setUp(self):
        start_server(self, self.share, self.addCleanup)

    def assert_still_serving(self):
        """Clients that drop connections mid-body must not take the server down."""
        code, _, _ = curl_reply("-I", f"{BASE}/big.bin")
        self.assertEqual(code, 200)
        self.assertIsNone(self.server.proc.poll(), "the server has ended")

    def test_multipart_of_a_large_file_with_curl(self):
        path = os.path.join(self.share, "big.bin")
        with open(path, "rb") as f:
            data = f.read(3 << 20)
        code, headers, body = curl_reply("-r", "0-99,1048576-2097151,100-199", f"{BASE}/big.bin")
        self.assertEqual(code, 206)
        self.assertEqual(int(headers["Content-Length"]), len(body))
        boundary = headers["Content-Type"].split("boundary=")[1].encode()
        parts = body.split(b"--" + boundary)
        payloads = [p.partition(b"\r\n\r\n")[2][:-2] for p in parts[1:-1]]
        self.assertEqual(payloads, [data[0:100], data[1048576:2097152], data[100:200]])
        self.assertEqual(parts[-1], b"--\r\n")

    def test_curl_resume(self):
        out = self.scratch()
        target = os.path.join(out, "big.bin")
        source = os.path.join(self.share, "big.bin")
        with open(source, "rb") as src, open(target, "wb") as dst:
            dst.write(src.read(12_345_678))
        curl("-C", "-", "-o", target, f"{BASE}/big.bin")
        self.assertEqual(os.path.getsize(target), BIG_SIZE)
        self.assertEqual(sha256(target), sha256(source))

    def test_aria2c_segmented_download(self):
        out = self.scratch()
        subprocess.run(["aria2c", "-q", "-x4", "-s4", "--file-allocation=none",
                        "--allow-overwrite=true", "-d", out, "-o", "big.bin", f"{BASE}/big.bin"],
                       check=True, timeout=300)
        self.assertEqual(sha256(os.path.join(out, "big.bin")),
                         sha256(os.path.join(self.share, "big.bin")))
        self.assert_still_serving()

    def test_head_of_large_file(self):
        code, headers, body = curl_reply("-I", f"{BASE}/big.bin")
        self.assertEqual((code, headers["Content-Length"], body), (200, str(BIG_SIZE), b""))


if __name__ == "__main__":
    unittest.main()
