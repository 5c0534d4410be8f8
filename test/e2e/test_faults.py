"""Faults a user meets on a long-running share: descriptors that every kind of reply must
give back, and a file that shrinks while it is being downloaded."""
import base64
import os
import shutil
import socket
import tempfile
import time
import unittest

from ombrix_e2e import PORT, Server, raw, split_response

MTIME = 784111777
MTIME_TEXT = "Sun, 06 Nov 1994 08:49:37 GMT"
# Upper bound for the server to close what it no longer needs; generous, never a measured time.
SETTLE_LIMIT = 30.0
ROUNDS = 3  # each case runs this many times, so that a leak of one descriptor shows as three


def descriptors(pid):
    """The process's open descriptors: number -> what it refers to."""
    found = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found[fd] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:  # closed while listing
            pass
    return found


def wait_for_count(pid, want, timeout=SETTLE_LIMIT):
    """Polls the descriptor count until it equals want; returns the last listing."""
    deadline = time.monotonic() + timeout
    while True:
        now = descriptors(pid)
        if len(now) == want or time.monotonic() > deadline:
            return now
        time.sleep(0.05)


def steady_descriptors(pid, timeout=SETTLE_LIMIT):
    """The listing once its count has stayed the same for half a second (the connection
    that found the port open is closed by then)."""
    deadline = time.monotonic() + timeout
    last, since = descriptors(pid), time.monotonic()
    while time.monotonic() - since < 0.5 and time.monotonic() < deadline:
        time.sleep(0.05)
        now = descriptors(pid)
        if len(now) != len(last):
            last, since = now, time.monotonic()
    return last


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (MTIME, MTIME))


def read_head(sock):
    """Reads up to the end of a reply's header section; returns (head, body bytes so far)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"closed before the header section ended: {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


class DescriptorLeaks(unittest.TestCase):
    """Every kind of reply, each a few times; the server's descriptor count must come back
    to where it was before. The share has the credential check on, so that 401 is one of
    the kinds."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ombrix-e2e-leaks-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        share = cls.tmp
        write(os.path.join(share, "ten"), b"0123456789")
        write(os.path.join(share, "sub", "x"), b"x")
        os.utime(os.path.join(share, "sub"), (MTIME, MTIME))
        write(os.path.join(share, "withindex", "index.html"), b"<p>index</p>")
        write(os.path.join(share, "big.bin"), os.urandom(1 << 20) * 16)
        # Neither regular files nor directories: a FIFO and a device are opened and refused;
        # a socket file cannot be opened at all, and as it is no directory it counts as
        # missing.
        os.mkfifo(os.path.join(share, "fifo"))
        os.symlink("/dev/null", os.path.join(share, "device"))
        cls.unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        cls.unix.bind(os.path.join(share, "socket"))
        cls.addClassCleanup(cls.unix.close)
        cls.server = Server("-p", share)
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)
        token = base64.b64encode(f"{cls.server.username}:{cls.server.password}".encode())
        cls.auth = b"Authorization: Basic " + token + b"\r\n"

    def request(self, target, fields=b"", method=b"GET", auth=True):
        """One request with `Connection: close`; returns the status code."""
        reply = raw(method + b" " + target + b" HTTP/1.1\r\nHost: x\r\n" + (self.auth if auth else b"")
                    + fields + b"Connection: close\r\n\r\n")
        return int(split_response(reply)[0].split(" ")[1])

    def keep_alive_then_hang_up(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=SETTLE_LIMIT) as s:
            s.sendall(b"GET /ten HTTP/1.1\r\nHost: x\r\n" + self.auth + b"\r\n")
            head, body = read_head(s)
            while len(body) < 10:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed inside the body")
                body += chunk
            return int(head.split(b" ")[1])

    def half_a_request_then_hang_up(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=SETTLE_LIMIT) as s:
            s.sendall(b"GET /ten HTTP/1.1\r\nHost: x\r\n")
        return None

    def download_then_reset(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=SETTLE_LIMIT) as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n" + self.auth + b"\r\n")
            head, _ = read_head(s)
            s.recv(65536)
            # Close with a reset: the server's next write fails.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            return int(head.split(b" ")[1])

    def cases(self):
        ims = f"If-Modified-Since: {MTIME_TEXT}\r\n".encode()
        return [
            # name, exchange, status it must give
            ("200 file", lambda: self.request(b"/ten"), 200),
            ("200 HEAD", lambda: self.request(b"/ten", method=b"HEAD"), 200),
            ("200 index page", lambda: self.request(b"/withindex/"), 200),
            ("200 listing", lambda: self.request(b"/sub/"), 200),
            ("206", lambda: self.request(b"/ten", b"Range: bytes=2-5\r\n"), 206),
            ("206 multipart", lambda: self.request(b"/ten", b"Range: bytes=0-0,2-2\r\n"), 206),
            ("304 file", lambda: self.request(b"/ten", ims), 304),
            ("304 listing", lambda: self.request(b"/sub/", ims), 304),
            ("412", lambda: self.request(b"/ten", b'If-Match: "x"\r\n'), 412),
            ("416", lambda: self.request(b"/ten", b"Range: bytes=10-\r\n"), 416),
            ("403 FIFO", lambda: self.request(b"/fifo"), 403),
            ("403 device", lambda: self.request(b"/device"), 403),
            ("404 socket file", lambda: self.request(b"/socket"), 404),
            ("404", lambda: self.request(b"/missing"), 404),
            ("404 below a file", lambda: self.request(b"/ten/more"), 404),
            ("500", lambda: self.request(b"/a%00b"), 500),
            ("301 of the file tree", lambda: self.request(b"/sub"), 301),
            ("301 of index.html", lambda: self.request(b"/withindex/index.html"), 301),
            ("301 of the router", lambda: self.request(b"/a/../ten"), 301),
            ("401", lambda: self.request(b"/ten", auth=False), 401),
            ("401 with a wrong password", lambda: self.request(
                b"/ten", b"Authorization: Basic " + base64.b64encode(b"a:b") + b"\r\n", auth=False), 401),
            ("diagnostics", lambda: self.request(b"/debug/pprof/cmdline"), 200),
            ("keep-alive, then the peer hangs up", self.keep_alive_then_hang_up, 200),
            ("half a request, then the peer hangs up", self.half_a_request_then_hang_up, None),
            ("download cut by a reset", self.download_then_reset, 200),
        ]

    def test_every_reply_gives_its_descriptors_back(self):
        pid = self.server.proc.pid
        baseline = steady_descriptors(pid)
        for name, exchange, status in self.cases():
            with self.subTest(name):
                for _ in range(ROUNDS):
                    self.assertEqual(exchange(), status)
                now = wait_for_count(pid, len(baseline))
                extra = {fd: what for fd, what in now.items() if baseline.get(fd) != what}
                self.assertEqual(len(now), len(baseline), f"descriptors not given back: {extra}")


class ShrinkingFile(unittest.TestCase):
    """A file cut short while a slow reader downloads it: the server ends that reply by
    closing the connection, and goes on serving."""

    SIZE = 32 << 20

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ombrix-e2e-shrink-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        write(os.path.join(self.tmp, "small.txt"), b"still here\n")
        self.path = os.path.join(self.tmp, "shrinking.bin")
        self.content = os.urandom(1 << 20) * (self.SIZE >> 20)
        self.server = Server("-n", "-p", self.tmp)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    def test_file_cut_during_the_download(self):
        baseline = steady_descriptors(self.server.proc.pid)
        for cut_to in (0, 12 << 20):
            with self.subTest(cut_to=cut_to):
                write(self.path, self.content)
                body, closed = self.download_while_cutting(cut_to)
                self.assertTrue(closed, "the connection stayed open after the file was cut")
                self.assertLess(len(body), self.SIZE)
                # What came is the file's beginning; the bytes up to the new end came too.
                self.assertGreaterEqual(len(body), cut_to)
                self.assertTrue(body == self.content[:len(body)], "the body is not the file's beginning")
                # The server is still there, and serves the next connection.
                self.assertIsNone(self.server.proc.poll())
                reply = raw(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(split_response(reply)[2], b"still here\n")
                now = wait_for_count(self.server.proc.pid, len(baseline))
                self.assertEqual(len(now), len(baseline), "the cut download's descriptors stay open")

    def download_while_cutting(self, cut_to):
        """Starts a download with a small receive buffer, reads its first 64 KiB slowly, cuts
        the file to cut_to bytes, then reads on. Returns (body, whether the server closed)."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(SETTLE_LIMIT)
        s.connect(("127.0.0.1", PORT))
        try:
            s.sendall(b"GET /shrinking.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            head, body = read_head(s)
            self.assertIn(f"\r\nContent-Length: {self.SIZE}".encode(), head)
            while len(body) < 65536:
                chunk = s.recv(4096)
                self.assertTrue(chunk, "closed before the file was cut")
                body += chunk
                time.sleep(0.001)
            os.truncate(self.path, cut_to)
            while True:
                try:
                    chunk = s.recv(1 << 20)
                except socket.timeout:
                    return body, False
                except ConnectionResetError:
                    return body, True
                if not chunk:
                    return body, True
                body += chunk
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
