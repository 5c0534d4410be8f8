"""The file tree against real clients: curl ranges and conditions, wget and lftp mirroring
through the listing pages, aria2c segmented downloads, raw replies byte for byte, a file
larger than 4 GiB and names that are not UTF-8."""
import email.utils
import filecmp
import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import ombrix_e2e
from ombrix_e2e import PORT, missing_prerequisite, raw, split_response

BASE = f"http://127.0.0.1:{PORT}"
TEN = b"0123456789"
# A small file (under 16 KiB) whose type its name tells: its body is read into the output
# buffer behind the reply's header.
MID = bytes(range(256)) * 47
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

# File names that are not UTF-8, with their contents; served from the directory "bytes".
BYTE_NAMES = {b"caf\xe9.txt": b"a Latin-1 name\n", b"\xff\xfe odd.bin": bytes(range(256))}

# A sparse file of 5 GiB with known bytes at a few places, zeros elsewhere.
GIB = 1 << 30
HUGE_SIZE = 5 * GIB
HUGE_MARKS = [
    (0, b"the first bytes of a huge file\n"),
    (4 * GIB - 64, bytes(range(128))),            # across the 4 GiB mark
    (4 * GIB + 100, b"just past 4 GiB\n" * 4),
    (HUGE_SIZE - 50, b"the last fifty bytes of the file, all of them.....\n"[:50]),
]

# Names that need escaping in links, and a tree to mirror.
ODD_NAMES = ["a b.txt", "R&D.txt", "q?.txt", "#hash.txt", "100%.txt", "x:y.txt",
             "résumé.txt", ".hidden", "semi;colon=eq.txt", "plus+sign.txt"]

# Directories and files that the trailing-slash redirects must lead back to; with the link
# "link to dir #1" to the directory "target", they live in the directory "redirects".
REDIRECT_DIRS = ["q?d", "nl\nd", " lead", "100%", "my dir", "café"]
REDIRECT_FILES = ["q?.txt", "#h.txt"]


def write(path, data, mtime=MTIME):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def without_date(reply: bytes) -> bytes:
    return DATE_FIELD.sub(b"\r\nDate: DATE\r\n", reply, count=1)


def curl(*args, check=True):
    # The time limit is for a server that stalls, generous for the largest download here.
    return subprocess.run(["curl", "-sS", *args], capture_output=True, check=check, timeout=300)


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
        write(os.path.join(share, "mid.txt"), MID)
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
        os.symlink("../target", os.path.join(tree, "link to dir #1"))
        # Names whose bytes mean something in a URL reference or in a header value.
        for name in REDIRECT_DIRS:
            os.makedirs(os.path.join(share, "redirects", name))
        for name in REDIRECT_FILES:
            write(os.path.join(share, "redirects", name), f"the file {name!r}\n".encode())
        os.symlink("../target", os.path.join(share, "redirects", "link to dir #1"))
        os.mkfifo(os.path.join(share, "fifo"))
        for name, data in BYTE_NAMES.items():
            write(os.path.join(os.fsencode(share), b"bytes", name), data)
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

    def test_ranges_of_a_small_file_are_exact_on_a_kept_connection(self):
        # Header and body together overflow the 4 KiB output buffer in most of these: the
        # buffer grows, and exactly the range must go out, or the next reply is garbage.
        ranges = [(0, 4999), (100, 7999), (3000, 3999), (4000, 12031), (0, 12031), (12000, 12031)]
        request = b"".join(b"GET /mid.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=%d-%d\r\n\r\n" % r
                           for r in ranges)
        data = raw(request + b"GET /ten HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        for first, last in ranges:
            with self.subTest(range=(first, last)):
                head, _, data = data.partition(b"\r\n\r\n")
                status, headers, _ = split_response(head + b"\r\n\r\n")
                fields = dict(headers)
                self.assertEqual(status, "HTTP/1.1 206 Partial Content")
                self.assertEqual(fields["Content-Range"], f"bytes {first}-{last}/{len(MID)}")
                length = int(fields["Content-Length"])
                self.assertEqual(length, last - first + 1)
                self.assertEqual(data[:length], MID[first:last + 1])
                data = data[length:]
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data[:60])
        self.assertTrue(data.endswith(b"\r\n\r\n" + TEN), data[-60:])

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

    def test_lftp_mirror_enters_links_to_directories(self):
        # A link to a directory is listed like a file (no trailing slash); lftp's mirror finds
        # out that it is a directory and mirrors what it holds.
        if shutil.which("lftp") is None:
            missing_prerequisite("lftp is not installed (Debian package 'lftp')")
        out = self.scratch()
        env = dict(os.environ, HOME=out)  # no user settings, no history left behind
        subprocess.run(["lftp", "-e", "mirror tree; quit", f"{BASE}/"], cwd=out, env=env,
                       stdin=subprocess.DEVNULL, check=True, capture_output=True, timeout=300)
        source = os.path.join(self.share, "tree")
        mirror = os.path.join(out, "tree")
        expected = set()
        for top, _, files in os.walk(source, followlinks=True):
            expected.update(os.path.relpath(os.path.join(top, name), source) for name in files)
        got = set()
        for top, _, files in os.walk(mirror):
            got.update(os.path.relpath(os.path.join(top, name), mirror) for name in files)
        self.assertIn(os.path.join("link to dir #1", "inside.txt"), expected)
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

    def test_names_that_are_not_utf8(self):
        # The listing shows each name's own bytes and links to it percent-encoded; following
        # the link fetches that file.
        _, _, body = split_response(self.exchange("/bytes/"))
        links = dict((text, href) for href, text in
                     re.findall(rb'<a href="([^"]*)">([^<]*)</a>', body))
        self.assertEqual(set(links), set(BYTE_NAMES))
        for name, data in BYTE_NAMES.items():
            with self.subTest(name=name):
                href = links[name]
                self.assertRegex(href, rb"^[\x21-\x7e]+$", "a link must be plain ASCII")
                reply = raw(b"GET /bytes/" + href + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                status, _, got = split_response(reply)
                self.assertEqual((status, got), ("HTTP/1.1 200 OK", data))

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
                                 ("/tree/linked", "linked/"),
                                 ("/redirects/link%20to%20dir%20%231", "link to dir %231/"),
                                 ("/redirects/q%3Fd?x=1", "q%3Fd/?x=1"),
                                 ("/redirects/nl%0Ad", "nl%0Ad/"),
                                 ("/redirects/%20lead", "%20lead/"),
                                 ("/redirects/100%25", "100%25/"),
                                 ("/redirects/my%20dir", "my dir/"),
                                 ("/redirects/caf%C3%A9", "café/"),
                                 ("/redirects/q%3F.txt/", "../q%3F.txt"),
                                 ("/redirects/%23h.txt/?a", "../%23h.txt?a")]:
            with self.subTest(target=target):
                self.assertEqual(self.exchange(target), redirect(location))

    def test_curl_follows_trailing_slash_redirects(self):
        # Each name is asked for the way its listing links to it; curl -L must end on that
        # directory's listing, or on that file.
        listing_of_target = b'<pre>\n<a href="inside.txt">inside.txt</a>\n</pre>\n'
        empty_listing = b"<pre>\n</pre>\n"
        link = "link to dir #1"
        cases = [(link, link + "/", listing_of_target)]
        cases += [(name, name + "/", empty_listing) for name in REDIRECT_DIRS]
        cases += [(name + "/", name, f"the file {name!r}\n".encode()) for name in REDIRECT_FILES]
        for asked, reached, body in cases:
            with self.subTest(asked=asked):
                url = f"{BASE}/redirects/{urllib.parse.quote(asked)}"
                run = curl("-L", "-w", "\n%{http_code} %{num_redirects} %{url_effective}", url)
                got, _, summary = run.stdout.rpartition(b"\n")
                status, redirects, final = summary.decode().split(" ", 2)
                self.assertEqual((status, redirects), ("200", "1"), final)
                # curl writes the escapes it adds itself in lower case.
                path = urllib.parse.unquote(urllib.parse.urlsplit(final).path)
                self.assertEqual(path, f"/redirects/{reached}")
                self.assertEqual(got, body)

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
        with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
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


def huge_bytes(offset, length):
    """What the huge file holds at [offset, offset + length)."""
    out = bytearray(length)
    for at, data in HUGE_MARKS:
        lo, hi = max(at, offset), min(at + len(data), offset + length)
        if lo < hi:
            out[lo - offset:hi - offset] = data[lo - at:hi - at]
    return bytes(out)


def multipart_parts(content_type, body):
    """The (Content-Range, payload) of each part of a multipart/byteranges body."""
    boundary = content_type.split("boundary=")[1].encode()
    pieces = body.split(b"\r\n--" + boundary)
    if not pieces[0].startswith(b"--" + boundary + b"\r\n") or pieces[-1] != b"--\r\n":
        raise AssertionError(f"not a multipart body: {body[:200]!r}")
    parts = []
    for piece in [pieces[0][len(boundary) + 2:]] + pieces[1:-1]:
        head, _, payload = piece.partition(b"\r\n\r\n")
        fields = dict(line.split(": ", 1) for line in head.decode().split("\r\n") if line)
        parts.append((fields["Content-Range"], payload))
    return parts


class FifosNeverOpened(unittest.TestCase):
    """A named pipe in the share is refused without being opened: a writer that waits in its
    own open for a reader must go on waiting, whether the pipe is asked for or stands in for
    a directory's index.html."""

    @classmethod
    def setUpClass(cls):
        cls.share = tempfile.mkdtemp(prefix="ombrix-e2e-fifos-")
        cls.addClassCleanup(shutil.rmtree, cls.share, True)
        os.mkfifo(os.path.join(cls.share, "fifo"))
        os.mkdir(os.path.join(cls.share, "withfifo"))
        os.mkfifo(os.path.join(cls.share, "withfifo", "index.html"))
        start_server(cls, cls.share, cls.addClassCleanup)

    @staticmethod
    def waiting_in_open(thread):
        try:
            with open(f"/proc/self/task/{thread.native_id}/wchan") as f:
                return f.read() == "wait_for_partner"
        except FileNotFoundError:  # the thread has ended
            return False

    def test_waiting_writer_stays_waiting(self):
        for target, fifo in (("/fifo", "fifo"), ("/withfifo/", "withfifo/index.html")):
            with self.subTest(target):
                path = os.path.join(self.share, fifo)
                opened = []
                writer = threading.Thread(target=lambda: opened.append(os.open(path, os.O_WRONLY)))
                writer.start()
                try:
                    deadline = time.monotonic() + 10
                    while not self.waiting_in_open(writer):
                        self.assertLess(time.monotonic(), deadline, "the writer never waited")
                        time.sleep(0.01)
                    request = f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                    status, _, body = split_response(raw(request.encode()))
                    self.assertEqual((status, body), ("HTTP/1.1 403 Forbidden", b"403 Forbidden\n"))
                    time.sleep(0.3)  # a writer the server released would be out of its open now
                    self.assertTrue(self.waiting_in_open(writer))
                    self.assertEqual(opened, [])
                finally:
                    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # lets the writer go
                    writer.join()
                    os.close(reader)
                    for fd in opened:
                        os.close(fd)


class TimesNoDateCanTell(unittest.TestCase):
    """Files and directories whose modification time no HTTP date can tell (past the year
    9999, or before the year 0000): no Last-Modified, and the date conditions find no time.
    ext4 cannot store such times; tmpfs can."""
    SHM = "/dev/shm"
    LATE = 253402300800 + 86400 * 400  # in the year 10001
    EARLY = -62167219200 - 86400  # the last day of the year -1
    LAST = 253402300799  # Fri, 31 Dec 9999 23:59:59 GMT, the last time a date can tell

    @classmethod
    def setUpClass(cls):
        if not os.access(cls.SHM, os.W_OK):
            missing_prerequisite(f"{cls.SHM} (tmpfs) is not writable here")
        cls.tmp = tempfile.mkdtemp(prefix="ombrix-e2e-times-", dir=cls.SHM)
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        for name, mtime in (("late", cls.LATE), ("early", cls.EARLY), ("last", cls.LAST)):
            write(os.path.join(cls.tmp, name), TEN, mtime)
            os.mkdir(os.path.join(cls.tmp, name + "-dir"))
            os.utime(os.path.join(cls.tmp, name + "-dir"), (mtime, mtime))
            if os.stat(os.path.join(cls.tmp, name)).st_mtime != mtime:
                missing_prerequisite(f"the file system of {cls.SHM} does not keep such times")
        start_server(cls, cls.tmp, cls.addClassCleanup)

    def fetch(self, target, fields=""):
        request = f"GET {target} HTTP/1.1\r\nHost: x\r\n{fields}Connection: close\r\n\r\n"
        status, headers, body = split_response(raw(request.encode()))
        return status, dict(headers), body

    def test_no_last_modified_and_no_time_in_conditions(self):
        dates = ["Sat, 01 Jan 0000 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
                 "Sun, 06 Nov 1994 08:49:37 GMT"]
        for target in ("/late", "/early", "/late-dir/", "/early-dir/"):
            with self.subTest(target):
                status, headers, _ = self.fetch(target)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertNotIn("Last-Modified", headers)
                for date in dates:
                    status, _, _ = self.fetch(target, f"If-Modified-Since: {date}\r\n")
                    self.assertEqual(status, "HTTP/1.1 200 OK", date)
                    if not target.endswith("/"):
                        status, _, _ = self.fetch(target, f"If-Unmodified-Since: {date}\r\n")
                        self.assertEqual(status, "HTTP/1.1 200 OK", date)
                        status, _, body = self.fetch(
                            target, f"Range: bytes=0-0\r\nIf-Range: {date}\r\n")
                        self.assertEqual((status, body), ("HTTP/1.1 200 OK", TEN), date)

    def test_the_last_time_a_date_tells_is_written(self):
        last = "Fri, 31 Dec 9999 23:59:59 GMT"
        for target in ("/last", "/last-dir/"):
            with self.subTest(target):
                status, headers, _ = self.fetch(target)
                self.assertEqual(headers.get("Last-Modified"), last)
                status, _, _ = self.fetch(target, f"If-Modified-Since: {last}\r\n")
                self.assertEqual(status, "HTTP/1.1 304 Not Modified")


class HugeFile(unittest.TestCase):
    """A 5 GiB file (sparse: it costs no disk): lengths, ranges and multipart parts beyond
    the 4 GiB mark, where 32-bit offsets and lengths would wrap."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ombrix-e2e-huge-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        path = os.path.join(cls.tmp, "huge.bin")
        with open(path, "wb") as f:
            f.truncate(HUGE_SIZE)
            for at, data in HUGE_MARKS:
                os.pwrite(f.fileno(), data, at)
        if os.stat(path).st_blocks * 512 > GIB:
            missing_prerequisite(f"the file system of {cls.tmp} does not keep files sparse")
        start_server(cls, cls.tmp, cls.addClassCleanup)

    def fetch(self, method="GET", fields=""):
        request = f"{method} /huge.bin HTTP/1.1\r\nHost: x\r\n{fields}Connection: close\r\n\r\n"
        status, headers, body = split_response(raw(request.encode()))
        return status, dict(headers), body

    def test_whole_file(self):
        status, headers, body = self.fetch("HEAD")
        self.assertEqual((status, headers["Content-Length"], body),
                         ("HTTP/1.1 200 OK", str(HUGE_SIZE), b""))
        # A GET announces the whole length; read its first bytes only, then hang up.
        with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
            s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 4096:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed before the first 4 KiB of the body")
                data += chunk
        status, headers, body = split_response(data)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(dict(headers)["Content-Length"], str(HUGE_SIZE))
        self.assertEqual(body[:4096], huge_bytes(0, 4096))

    def test_single_ranges(self):
        cases = [
            # Range value, first byte, last byte
            ("bytes=4294967296-4294967395", 4 * GIB, 4 * GIB + 99),
            ("bytes=4294967232-4294967359", 4 * GIB - 64, 4 * GIB + 63),
            ("bytes=-100", HUGE_SIZE - 100, HUGE_SIZE - 1),
            ("bytes=5368709000-", 5368709000, HUGE_SIZE - 1),
            ("bytes=4294967390-4294967999", 4 * GIB + 94, 4 * GIB + 703),
        ]
        for value, first, last in cases:
            with self.subTest(range=value):
                status, headers, body = self.fetch(fields=f"Range: {value}\r\n")
                self.assertEqual(status, "HTTP/1.1 206 Partial Content")
                self.assertEqual(headers["Content-Range"], f"bytes {first}-{last}/{HUGE_SIZE}")
                self.assertEqual(headers["Content-Length"], str(last - first + 1))
                self.assertEqual(body, huge_bytes(first, last - first + 1))

    def test_multipart_across_4_gib(self):
        status, headers, body = self.fetch(
            fields="Range: bytes=4294967200-4294967400,0-30,-50\r\n")
        self.assertEqual(status, "HTTP/1.1 206 Partial Content")
        self.assertEqual(headers["Content-Length"], str(len(body)))
        self.assertEqual(multipart_parts(headers["Content-Type"], body), [
            (f"bytes 4294967200-4294967400/{HUGE_SIZE}", huge_bytes(4 * GIB - 96, 201)),
            (f"bytes 0-30/{HUGE_SIZE}", huge_bytes(0, 31)),
            (f"bytes {HUGE_SIZE - 50}-{HUGE_SIZE - 1}/{HUGE_SIZE}", huge_bytes(HUGE_SIZE - 50, 50)),
        ])


if __name__ == "__main__":
    unittest.main()
