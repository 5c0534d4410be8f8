"""The floor server answers the benchmark's small and range requests with ombrix's bytes: the
same status line, the same fields in the same order, the same body, and a Date of the current
second. Runs ombrix (port 9090) and the floor (a port the kernel picks) on the same files."""

import email.utils
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

OMBRIX = os.environ.get("OMBRIX_BIN", "")
FLOOR = os.environ.get("FLOOR_BIN", "")
OMBRIX_PORT = 9090

REQUESTS = {
    "small": b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "range": b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-1999\r\n\r\n",
}


def exchange(port, requests):
    """Sends the requests one after another on one keep-alive connection; the replies."""
    replies = []
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        buf = b""
        for req in requests:
            s.sendall(req)
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    length = int(re.search(rb"(?im)^content-length: (\d+)", buf[:end]).group(1))
                    if len(buf) >= end + 4 + length:
                        replies.append(buf[:end + 4 + length])
                        buf = buf[end + 4 + length:]
                        break
                chunk = s.recv(65536)
                if not chunk:
                    raise AssertionError(f"port {port} closed the connection after {len(replies)} replies")
                buf += chunk
    return replies


def wait_listening(port, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"the server on port {port} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"nothing listens on port {port}")


class FloorReplyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for what, path in (("OMBRIX_BIN", OMBRIX), ("FLOOR_BIN", FLOOR)):
            if not os.access(path, os.X_OK):
                raise AssertionError(f"{what} names no program ({path!r}); ctest sets it")
        cls.root = tempfile.mkdtemp(prefix="floor-reply-")
        line = b"ombrix benchmark fixture: one KiB of text, served again and again.\n"
        with open(os.path.join(cls.root, "small.txt"), "wb") as f:
            f.write((line * 20)[:1024])
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(bytes(range(256)) * 64)
        cls.procs = []
        ombrix = subprocess.Popen([OMBRIX, "http", "-n", "-p", cls.root], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        cls.procs.append(ombrix)
        floor = subprocess.Popen([FLOOR, "0", cls.root, "2"], stdout=subprocess.PIPE, text=True)
        cls.procs.append(floor)
        cls.floor_port = int(re.search(r"on port (\d+)", floor.stdout.readline()).group(1))
        wait_listening(OMBRIX_PORT, ombrix)
        wait_listening(cls.floor_port, floor)

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_same_bytes_but_the_date(self):
        order = ["small", "range", "small"]
        before = time.time()
        ours = exchange(OMBRIX_PORT, [REQUESTS[k] for k in order])
        floors = exchange(self.floor_port, [REQUESTS[k] for k in order])
        after = time.time()
        date = re.compile(rb"\r\nDate: ([^\r]*)\r\n")
        for name, mine, theirs in zip(order, ours, floors):
            with self.subTest(name):
                self.assertEqual(date.sub(b"\r\nDate: -\r\n", theirs), date.sub(b"\r\nDate: -\r\n", mine))
                stamp = email.utils.parsedate_to_datetime(date.search(theirs).group(1).decode()).timestamp()
                self.assertTrue(int(before) <= stamp <= after + 1, f"Date {stamp} outside {before}..{after}")
                self.assertRegex(theirs, rb"\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n")

    def test_every_request_sees_the_file_as_it_is(self):
        path = os.path.join(self.root, "small.txt")
        first = exchange(self.floor_port, [REQUESTS["small"]])[0]
        with open(path, "wb") as f:
            f.write(b"changed")
        try:
            second = exchange(self.floor_port, [REQUESTS["small"]])[0]
        finally:
            line = b"ombrix benchmark fixture: one KiB of text, served again and again.\n"
            with open(path, "wb") as f:
                f.write((line * 20)[:1024])
        self.assertIn(b"\r\nContent-Length: 1024\r\n", first)
        self.assertIn(b"\r\nContent-Length: 7\r\n", second)
        self.assertTrue(second.endswith(b"\r\n\r\nchanged"))


if __name__ == "__main__":
    unittest.main()
