"""Load and fault behaviour of the real binary: many idle peers, descriptor exhaustion,
slow readers and senders, peers that vanish mid-reply."""
import os
import resource
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from ombrix_e2e import BIN, PORT, Server, raw, wait_for_port, wait_port_free

GET = b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    return min(want, hard)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def read_reply(sock, size):
    """Reads one reply whose body is `size` bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed before the header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    while len(body) < size:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed inside the body")
        body += chunk
    return head


class LoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.dir.name, "small.txt"), "wb") as f:
            f.write(b"s" * 1024)
        with open(os.path.join(cls.dir.name, "big.bin"), "wb") as f:
            f.write(os.urandom(1 << 20) * 64)  # 64 MiB

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def timed_get(self):
        start = time.monotonic()
        reply = raw(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeout=10)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:100])
        return time.monotonic() - start

    def test_ten_thousand_idle_connections(self):
        want = raise_fd_limit(10_300)
        count = min(10_000, want - 200)
        with Server("-n", "-p", self.dir.name) as s:
            peers = []
            try:
                for i in range(count):
                    c = socket.create_connection(("127.0.0.1", PORT))
                    c.sendall(GET)
                    peers.append(c)
                    if len(peers) % 500 == 0:  # read replies in batches
                        for p in peers[-500:]:
                            read_reply(p, 1024)
                for p in peers[len(peers) - len(peers) % 500:]:
                    read_reply(p, 1024)
                self.assertGreaterEqual(fd_count(s.proc.pid), count)
                # New requests are still answered promptly while all of them are held.
                worst = max(self.timed_get() for _ in range(20))
                self.assertLess(worst, 2.0)
                # And an old idle connection is still usable.
                peers[0].sendall(GET)
                self.assertTrue(read_reply(peers[0], 1024).startswith(b"HTTP/1.1 200 OK"))
            finally:
                for p in peers:
                    p.close()

    def test_descriptor_exhaustion_backs_off_and_recovers(self):
        wait_port_free()
        proc = subprocess.Popen(["prlimit", "--nofile=48:48", BIN, "http", "-n", "-p", self.dir.name],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for_port()
            hogs = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(60)]
            time.sleep(0.3)
            # A peer queued while descriptors are exhausted is served once they are free.
            waiting = socket.create_connection(("127.0.0.1", PORT))
            waiting.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            time.sleep(0.5)
            for h in hogs:
                h.close()
            waiting.settimeout(10)
            reply = b""
            while True:
                chunk = waiting.recv(65536)
                if not chunk:
                    break
                reply += chunk
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:80])
            self.timed_get()
        finally:
            proc.kill()
            _, err = proc.communicate()
        lines = err.decode().splitlines()
        backoff = [l for l in lines if "http: Accept error: " in l]
        self.assertTrue(backoff, err)
        self.assertRegex(backoff[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: .*too many open files; retrying in 5ms$")
        # The delay doubles while accepting keeps failing (a freed descriptor may reset it).
        self.assertTrue(any(l.endswith("retrying in 10ms") for l in backoff), backoff)

    def test_stalled_and_vanishing_readers(self):
        with Server("-n", "-p", self.dir.name) as s:
            time.sleep(0.2)
            baseline = fd_count(s.proc.pid)
            # A reader that stops in the middle of a large file.
            stalled = socket.create_connection(("127.0.0.1", PORT))
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            stalled.recv(1000)
            time.sleep(0.3)
            worst = max(self.timed_get() for _ in range(20))
            self.assertLess(worst, 1.0)
            # Peers that vanish in the middle of replies.
            for _ in range(20):
                c = socket.create_connection(("127.0.0.1", PORT))
                c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                c.recv(10000)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                c.close()
            stalled.close()
            deadline = time.time() + 10
            while time.time() < deadline and fd_count(s.proc.pid) > baseline:
                time.sleep(0.1)
            self.assertEqual(fd_count(s.proc.pid), baseline)
            self.timed_get()

    def test_trickling_senders_do_not_hold_up_others(self):
        with Server("-n", "-p", self.dir.name):
            results = []

            def trickle():
                c = socket.create_connection(("127.0.0.1", PORT), timeout=30)
                for b in b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n":
                    c.send(bytes([b]))
                    time.sleep(0.01)
                data = b""
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                results.append(data)
                c.close()

            threads = [threading.Thread(target=trickle) for _ in range(5)]
            for t in threads:
                t.start()
            worst = max(self.timed_get() for _ in range(20))
            for t in threads:
                t.join()
            self.assertLess(worst, 1.0)
            self.assertEqual(len(results), 5)
            for r in results:
                self.assertTrue(r.startswith(b"HTTP/1.1 200 OK") and r.endswith(b"s" * 1024))


if __name__ == "__main__":
    unittest.main()
