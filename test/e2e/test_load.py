"""Load and fault behaviour of the real binary: many idle peers, descriptor exhaustion,
slow readers and senders, peers that vanish mid-reply."""
import datetime
import os
import resource
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import unittest
import zoneinfo

from ombrix_e2e import (BIN, PORT, START_LIMIT, Server, held_peers_and_files, missing_prerequisite,
                        raw, wait_for_port, wait_port_free)

GET = b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"
# Upper bound for any one read from the server; generous, never a measured time.
READ_LIMIT = 30.0
# How much slower than the idle server's median a new request may be answered while the
# server is busy: a server that lets one peer hold up the others is slower by far more (a
# trickling request takes 0.6 s, a stalled download for ever). The small absolute allowance
# absorbs scheduler noise when the baseline is a fraction of a millisecond.
SLOWDOWN = 10
NOISE = 0.02


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    return min(want, hard)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect():
    return socket.create_connection(("127.0.0.1", PORT), timeout=READ_LIMIT)


def wait_until(condition, what, timeout=READ_LIMIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s")
        time.sleep(0.02)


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
        reply = raw(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                    timeout=READ_LIMIT)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:100])
        return time.monotonic() - start

    def latency(self):
        """Median seconds for a new connection's small GET, over 21 of them."""
        return statistics.median(self.timed_get() for _ in range(21))

    def assert_not_held_up(self, busy, idle):
        self.assertLessEqual(busy, SLOWDOWN * idle + NOISE,
                             f"new requests took {busy * 1000:.1f} ms while busy, "
                             f"{idle * 1000:.1f} ms when idle")

    def assert_nothing_held(self, pid):
        """Every connection and file of the share is let go of within READ_LIMIT."""
        deadline = time.monotonic() + READ_LIMIT
        while time.monotonic() < deadline and held_peers_and_files(pid, self.dir.name):
            time.sleep(0.1)
        self.assertEqual(held_peers_and_files(pid, self.dir.name), [])

    def test_ten_thousand_idle_connections(self):
        want = raise_fd_limit(10_300)
        count = min(10_000, want - 200)
        with Server("-n", "-p", self.dir.name) as s:
            idle = self.latency()
            peers = []
            try:
                for i in range(count):
                    c = connect()
                    c.sendall(GET)
                    peers.append(c)
                    if len(peers) % 500 == 0:  # read replies in batches
                        for p in peers[-500:]:
                            read_reply(p, 1024)
                for p in peers[len(peers) - len(peers) % 500:]:
                    read_reply(p, 1024)
                self.assertGreaterEqual(fd_count(s.proc.pid), count)
                # New requests are still answered promptly while all of them are held.
                self.assert_not_held_up(self.latency(), idle)
                # And an old idle connection is still usable.
                peers[0].sendall(GET)
                self.assertTrue(read_reply(peers[0], 1024).startswith(b"HTTP/1.1 200 OK"))
            finally:
                for p in peers:
                    p.close()

    def test_descriptor_exhaustion_backs_off_and_recovers(self):
        wait_port_free()
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)

        def logged(text):
            log.seek(0)
            return text in log.read().decode(errors="replace")

        proc = subprocess.Popen(["prlimit", "--nofile=48:48", BIN, "http", "-n", "-p", self.dir.name],
                                stdout=subprocess.PIPE, stderr=log)
        try:
            wait_for_port(timeout=START_LIMIT)
            # A sanitizer build checks an object's type through a pipe, which needs two
            # descriptors: the server first serves a request and sees a peer leave, so
            # that those checks are done before descriptors run out.
            self.timed_get()
            connect().close()
            hogs = [connect() for _ in range(60)]
            wait_until(lambda: logged("too many open files; retrying in 5ms"), "the first back-off")
            # A peer queued while descriptors are exhausted is served once they are free.
            waiting = connect()
            waiting.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            wait_until(lambda: logged("retrying in 10ms"), "the second back-off")
            for h in hogs:
                h.close()
            reply = b""
            while True:
                chunk = waiting.recv(65536)
                if not chunk:
                    break
                reply += chunk
            waiting.close()
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:80])
            self.timed_get()
        finally:
            proc.kill()
            proc.communicate(timeout=READ_LIMIT)
        log.seek(0)
        err = log.read()
        lines = err.decode().splitlines()
        backoff = [l for l in lines if "http: Accept error: " in l]
        self.assertTrue(backoff, err)
        self.assertRegex(backoff[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp (\[::\]|0\.0\.0\.0):9090: accept4: too many open files; retrying in 5ms$")
        # The delay doubles while accepting keeps failing (a freed descriptor may reset it).
        self.assertTrue(any(l.endswith("retrying in 10ms") for l in backoff), backoff)

    def test_soft_descriptor_limit_raised_to_the_hard_one(self):
        """A server started under a low soft limit takes all the hard limit allows: slow
        readers, which it never times out, would otherwise lock new clients out."""
        raise_fd_limit(1_000)
        wait_port_free()
        proc = subprocess.Popen(["prlimit", "--nofile=256:2048", BIN, "http", "-n", "-p",
                                 self.dir.name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        readers = []
        try:
            wait_for_port(timeout=START_LIMIT)
            self.timed_get()  # served: the server has started serving, not just listening
            with open(f"/proc/{proc.pid}/limits") as f:
                limit = [l.split()[3:5] for l in f if l.startswith("Max open files")][0]
            self.assertEqual(limit, ["2048", "2048"])
            # Each reader holds its connection and the open file: twice the soft limit given.
            for _ in range(300):
                r = socket.socket()
                r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                r.settimeout(READ_LIMIT)
                r.connect(("127.0.0.1", PORT))
                r.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(r.recv(16).startswith(b"HTTP/1.1 200 OK"))
                readers.append(r)
            self.assertGreater(fd_count(proc.pid), 2 * 256)
            self.timed_get()
        finally:
            for r in readers:
                r.close()
            proc.kill()
            proc.communicate(timeout=READ_LIMIT)

    def test_log_under_descriptor_exhaustion_keeps_local_time(self):
        # The first line of the error log comes when no descriptor is free: the log's time
        # is still local time in a zone that is read from a file.
        zone = "Asia/Kolkata"  # UTC+05:30 all year, so UTC cannot pass for it
        if not os.path.exists(os.path.join("/usr/share/zoneinfo", zone)):
            missing_prerequisite(f"no zone file for {zone} (Debian package 'tzdata')")
        wait_port_free()
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)

        def logged():
            log.seek(0)
            return log.read().decode(errors="replace")

        # Both limits low: a server that raises its soft limit to the hard one stays short.
        proc = subprocess.Popen(["prlimit", "--nofile=48:48", BIN, "http", "-n", "-p", self.dir.name],
                                stdout=subprocess.PIPE, stderr=log, env=dict(os.environ, TZ=zone))
        try:
            wait_for_port(timeout=START_LIMIT)
            self.timed_get()  # see test_descriptor_exhaustion_backs_off_and_recovers
            connect().close()
            # The log's clock reads whole seconds from a coarse clock, which may lag this one.
            before = int(time.time()) - 1
            hogs = [connect() for _ in range(60)]
            wait_until(lambda: "retrying in 5ms" in logged(), "the first back-off")
            after = int(time.time())
            for h in hogs:
                h.close()
        finally:
            proc.kill()
            proc.communicate(timeout=READ_LIMIT)
        lines = logged().splitlines()
        self.assertRegex(lines[0], r" http: Accept error: .*too many open files; retrying in 5ms$",
                         "the back-off is the log's first line")
        local = zoneinfo.ZoneInfo(zone)
        stamps = {datetime.datetime.fromtimestamp(t, local).strftime("%Y/%m/%d %H:%M:%S")
                  for t in range(before, after + 1)}
        self.assertIn(lines[0][:19], stamps, f"the local time in {zone} was one of {sorted(stamps)}")

    def test_stalled_and_vanishing_readers(self):
        with Server("-n", "-p", self.dir.name) as s:
            idle = self.latency()
            self.assert_nothing_held(s.proc.pid)
            # A reader that stops in the middle of a large file.
            stalled = socket.socket()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.settimeout(READ_LIMIT)
            stalled.connect(("127.0.0.1", PORT))
            stalled.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            stalled.recv(1000)
            # Its connection and the file it reads are held meanwhile.
            self.assertEqual(len(held_peers_and_files(s.proc.pid, self.dir.name)), 2)
            self.assert_not_held_up(self.latency(), idle)
            # Peers that vanish in the middle of replies.
            for _ in range(20):
                c = connect()
                c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                c.recv(10000)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                c.close()
            stalled.close()
            self.assert_nothing_held(s.proc.pid)
            self.timed_get()

    def test_trickling_senders_do_not_hold_up_others(self):
        with Server("-n", "-p", self.dir.name):
            idle = self.latency()
            results = []

            def trickle():
                c = connect()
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
            busy = self.latency()
            for t in threads:
                t.join(READ_LIMIT)
            self.assert_not_held_up(busy, idle)
            self.assertEqual(len(results), 5)
            for r in results:
                self.assertTrue(r.startswith(b"HTTP/1.1 200 OK") and r.endswith(b"s" * 1024))


if __name__ == "__main__":
    unittest.main()
