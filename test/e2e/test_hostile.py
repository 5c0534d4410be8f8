"""Hostile peers and departed clients: memory held before login, logged-in users served while
peers without credentials send huge heads, the header budget counted to the byte, stray control
bytes in field values, and a client that leaves while a profile runs."""
import base64
import multiprocessing
import os
import select
import selectors
import socket
import statistics
import tempfile
import threading
import time
import unittest

from ombrix_e2e import PORT, Server, held_peers_and_files, status_kib, wait_until

BUDGET = 1_048_576 + 4_096
REPLY_431 = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
             b"charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large")
REPLY_400 = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\n400 Bad Request")
MIB = 1024 * 1024


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 * 1024)
    return s


def send_all_interleaved(socks, payloads, piece=64 * 1024, deadline_s=120):
    """Sends each socket its payload, a piece at a time round the sockets, without blocking on
    any one of them; returns when everything has gone out."""
    sel = selectors.DefaultSelector()
    left = {}
    for s, p in zip(socks, payloads):
        s.setblocking(False)
        left[s] = memoryview(p)
        sel.register(s, selectors.EVENT_WRITE)
    deadline = time.monotonic() + deadline_s
    while left:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{len(left)} connections still sending")
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                n = s.send(left[s][:piece])
            except BlockingIOError:
                continue
            left[s] = left[s][n:]
            if not len(left[s]):
                del left[s]
                sel.unregister(s)
    for s in socks:
        s.setblocking(True)


def read_reply(s, until=b"\r\n\r\n", timeout=30):
    s.settimeout(timeout)
    data = b""
    while until not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def read_to_close(s, timeout=30):
    s.settimeout(timeout)
    chunks = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


# A sanitizer build keeps freed memory in quarantine and pads every block: its RSS says
# nothing about the program's own memory. The release build, which CI runs, is measured;
# against a sanitizer build these checks do not exist (see below), rather than skip.
SANITIZED = os.environ.get("OMBRIX_SANITIZE", "") != ""


class MemoryBeforeLogin(unittest.TestCase):
    CONNECTIONS = 100

    def settle(self, srv):
        """Baseline after a first request, so that start-up allocations are behind us."""
        s = connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        read_to_close(s)
        s.close()
        time.sleep(0.3)
        return status_kib(srv.proc.pid, "VmRSS")

    def assert_returns_to(self, srv, baseline_kib, root):
        wait_until(lambda: not held_peers_and_files(srv.proc.pid, root), 30,
                   "the connections to close")
        deadline = time.monotonic() + 1.0
        while True:
            rss = status_kib(srv.proc.pid, "VmRSS")
            if rss <= baseline_kib + 16 * 1024 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertLessEqual(rss - baseline_kib, 16 * 1024,
                             f"RSS {rss} KiB a second after close, baseline {baseline_kib} KiB")

    def test_unfinished_heads_of_tiny_fields(self):
        with tempfile.TemporaryDirectory() as root, Server("-p", root) as srv:
            baseline = self.settle(srv)
            head = b"GET / HTTP/1.1\r\nHost: a\r\n"
            held = 1_000_000  # below the budget: every head is still open when we measure
            body = head + b"a:\r\n" * ((held - len(head)) // 4)
            socks = [connect() for _ in range(self.CONNECTIONS)]
            try:
                send_all_interleaved(socks, [body] * len(socks))
                in_flight = len(body) * len(socks)
                wait_until(lambda: status_kib(srv.proc.pid, "VmRSS") - baseline
                           >= in_flight // 1024 // 2, 30, "the server to take the bytes")
                time.sleep(0.5)
                peak = status_kib(srv.proc.pid, "VmHWM") - baseline
                print(f"unfinished heads: {in_flight / MIB:.1f} MiB in flight, "
                      f"peak RSS growth {peak / 1024:.1f} MiB")
                self.assertLessEqual(peak * 1024, 1.3 * in_flight)
                # Past the budget every one of them gets the 431 reply.
                send_all_interleaved(socks, [b"a:\r\n" * 20_000] * len(socks))
                for s in socks:
                    self.assertEqual(read_to_close(s), REPLY_431)
            finally:
                for s in socks:
                    s.close()
            print(f"peak RSS growth over the test {(status_kib(srv.proc.pid, 'VmHWM') - baseline) / 1024:.1f} MiB")
            self.assert_returns_to(srv, baseline, root)

    def test_complete_heads_of_tiny_fields_answered_401(self):
        with tempfile.TemporaryDirectory() as root, Server("-p", root) as srv:
            baseline = self.settle(srv)
            head = b"GET / HTTP/1.1\r\nHost: a\r\n"
            request = head + b"a:\n" * ((MIB - len(head) - 2) // 3) + b"\r\n"
            self.assertLessEqual(len(request), BUDGET)
            socks = [connect() for _ in range(self.CONNECTIONS)]
            try:
                send_all_interleaved(socks, [request] * len(socks))
                for s in socks:
                    reply = read_reply(s)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), reply[:80])
            finally:
                for s in socks:
                    s.close()
            in_flight = len(request) * len(socks)
            peak = status_kib(srv.proc.pid, "VmHWM") - baseline
            print(f"complete heads: {in_flight / MIB:.1f} MiB in flight, "
                  f"peak RSS growth {peak / 1024:.1f} MiB")
            self.assertLessEqual(peak * 1024, 3 * in_flight)
            self.assert_returns_to(srv, baseline, root)


if SANITIZED:
    del MemoryBeforeLogin


def send_heads_without_credentials(head, peers, stop, answered, failures):
    """Runs in a process of its own, so that the peers' work does not delay the probe's own
    client: each peer sends the head and reads the 401 until told to stop."""
    def peer(i):
        try:
            s = connect()
            while not stop.is_set():
                s.sendall(head)
                reply = read_reply(s, until=b"Unauthorized.\n")
                if not reply.startswith(b"HTTP/1.1 401 Unauthorized\r\n"):
                    raise AssertionError(reply[:80])
                answered[i] += 1
            s.close()
        except Exception as e:
            failures.put(repr(e))

    threads = [threading.Thread(target=peer, args=(i,)) for i in range(peers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class LoggedInWhileHeadsOfStrangersArrive(unittest.TestCase):
    """Peers without credentials that send heads of a megabyte (a Host field and one field of a
    megabyte of "A"s) over and over must not slow a logged-in user: each of their checks takes
    the share's lock, and what it does there may not grow with the head."""
    PEERS = 16
    PROBES = 100

    def test_logged_in_probe_stays_quick(self):
        head = b"GET / HTTP/1.1\r\nHost: a\r\nX-Filler: "
        head += b"A" * (MIB - len(head) - 4) + b"\r\n\r\n"
        self.assertLessEqual(len(head), BUDGET)
        processes = multiprocessing.get_context("fork")
        stop = processes.Event()
        answered = processes.Array("q", self.PEERS)
        failures = processes.Queue()
        with tempfile.TemporaryDirectory() as root, Server("-p", root) as srv:
            with open(os.path.join(root, "f.txt"), "w") as f:
                f.write("shared")
            token = base64.b64encode(f"{srv.username}:{srv.password}".encode())
            probe = b"GET /f.txt HTTP/1.1\r\nHost: a\r\nAuthorization: Basic " + token + b"\r\n\r\n"
            strangers = processes.Process(target=send_heads_without_credentials,
                                          args=(head, self.PEERS, stop, answered, failures))
            strangers.start()
            try:
                wait_until(lambda: all(answered) or not failures.empty(), 60,
                           "every peer to be answered")
                s = connect()
                times = []
                for _ in range(self.PROBES):
                    started = time.monotonic()
                    s.sendall(probe)
                    reply = read_reply(s, until=b"shared")
                    times.append(time.monotonic() - started)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:80])
                    time.sleep(0.01)
                s.close()
                served = sum(answered)
            finally:
                stop.set()
                strangers.join(60)
            self.assertEqual(strangers.exitcode, 0)
            self.assertTrue(failures.empty(), failures.get() if not failures.empty() else "")
            median_ms = statistics.median(times) * 1000
            print(f"logged-in probe: median {median_ms:.2f} ms, max {max(times) * 1000:.1f} ms, "
                  f"while {self.PEERS} peers were answered {served} times")
            self.assertLessEqual(median_ms, 10.0)


# Under a sanitizer every byte of the peers' heads is checked as it is parsed: the probe then
# waits for that work, not for the lock, and the figure says nothing (see SANITIZED above).
if SANITIZED:
    del LoggedInWhileHeadsOfStrangersArrive


class ListingsNobodyReads(unittest.TestCase):
    """Readers that ask for the listing of a large directory and then stop reading (a server
    never times them out): each may hold no more than twice the names' bytes, plus a little."""
    ENTRIES = 100_000
    CLIENTS = 20

    def test_unread_listings_hold_little_more_than_the_names(self):
        with tempfile.TemporaryDirectory() as root, Server("-n", "-p", root) as srv:
            name_bytes = 0
            for i in range(self.ENTRIES):
                name = f"entry{i:06d}-{'r&d!' if i % 97 == 0 else 'data'}.txt"
                if i % 10 == 0:
                    os.mkdir(os.path.join(root, name))
                else:
                    os.close(os.open(os.path.join(root, name), os.O_CREAT | os.O_WRONLY, 0o644))
                name_bytes += len(name)
            request = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
            # One listing read whole first: the page is whole, and the threads and pools that
            # serving a listing starts are in the baseline.
            s = connect()
            s.sendall(request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
            page = read_to_close(s, timeout=60).partition(b"\r\n\r\n")[2]
            s.close()
            self.assertGreater(len(page), 2 * name_bytes)
            time.sleep(0.5)
            baseline = status_kib(srv.proc.pid, "VmRSS")
            socks = []
            try:
                for _ in range(self.CLIENTS):
                    s = socket.socket()
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before the window is set
                    s.connect(("127.0.0.1", PORT))
                    s.sendall(request)
                    socks.append(s)
                # Every reply has begun (so every listing has been read and sorted), and then
                # nobody reads on.
                for s in socks:
                    s.settimeout(60)
                    self.assertTrue(s.recv(16).startswith(b"HTTP/1.1 200 OK"))
                time.sleep(1.0)
                held = status_kib(srv.proc.pid, "VmRSS") - baseline
                per_listing = held * 1024 / self.CLIENTS
                allowed = 2 * name_bytes + MIB // 4
                print(f"unread listings: {per_listing / MIB:.2f} MiB each for "
                      f"{name_bytes / MIB:.2f} MiB of names (allowed {allowed / MIB:.2f} MiB)")
                self.assertLessEqual(per_listing, allowed)
            finally:
                for s in socks:
                    s.close()


if SANITIZED:
    del ListingsNobodyReads


class HeaderBudget(unittest.TestCase):
    """The budget is a count of the bytes read for one request until its head is complete."""

    @staticmethod
    def request_of(total, line_len, target=b"/"):
        start = b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n"
        end = b"\r\n"
        room = total - len(start) - len(end)
        lines = []
        while room > 0:
            n = min(line_len, room)
            if 0 < room - n < 4:  # no line shorter than "x:" CR LF: this one takes the rest
                n = room
            lines.append(b"x:" + b"y" * (n - 4) + b"\r\n")
            room -= n
        request = start + b"".join(lines) + end
        assert len(request) == total, (len(request), total)
        return request

    def status_line(self, request):
        s = connect()
        try:
            s.sendall(request)
            return read_reply(s).split(b"\r\n", 1)[0]
        finally:
            s.close()

    def test_exact_budget_served_one_more_byte_431(self):
        cases = [
            ("short lines", dict(line_len=4)),
            ("lines of about 1,000 bytes", dict(line_len=1000)),
            ("long lines of 9,000 bytes", dict(line_len=9000)),
            ("a request line of a megabyte", dict(line_len=1000, target=b"/" + b"t" * MIB)),
        ]
        with tempfile.TemporaryDirectory() as root, Server("-n", "-p", root):
            for name, kw in cases:
                with self.subTest(name):
                    served = self.status_line(self.request_of(BUDGET, **kw))
                    self.assertRegex(served, rb"^HTTP/1\.1 (?!431)\d{3} ")
                    s = connect()
                    s.sendall(self.request_of(BUDGET + 1, **kw))
                    self.assertEqual(read_to_close(s), REPLY_431)
                    s.close()


class StrayControlBytes(unittest.TestCase):
    def test_field_values_with_a_stray_cr_get_400(self):
        cases = [
            b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\r\n\r\nhello",
            b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\r\n\r\n0\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\r\n\r\n",
        ]
        with tempfile.TemporaryDirectory() as root, Server("-n", "-p", root):
            for request in cases:
                with self.subTest(request=request):
                    s = connect()
                    s.sendall(request)
                    self.assertEqual(read_to_close(s), REPLY_400)
                    s.close()

    def test_chunked_trailer_with_a_stray_cr_closes_the_connection(self):
        with tempfile.TemporaryDirectory() as root, Server("-n", "-p", root):
            s = connect()
            s.sendall(b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"3\r\nabc\r\n0\r\nX-Sum: 1\r\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n")
            data = read_to_close(s)
            s.close()
            # One reply, then the close: the bytes after the bad trailer are never served.
            self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)
            self.assertIn(b"Connection: close\r\n", data)


class DepartedClient(unittest.TestCase):
    BUSY = b"Could not enable CPU profiling: cpu profiling already in use"

    def profile_state(self):
        """Status of a short profile request: 200 when the profiler was free, 500 when busy."""
        s = connect()
        s.sendall(b"GET /debug/pprof/profile?seconds=1 HTTP/1.1\r\nHost: a\r\n"
                  b"Connection: close\r\n\r\n")
        data = read_to_close(s, timeout=60)
        s.close()
        return data

    def start_long_profile(self, request):
        """Sends the request until its profile runs: a probe is refused as busy while the
        request itself got no reply (a probe that came first would have taken the profiler)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            s = connect()
            s.sendall(request)
            if self.BUSY in self.profile_state():
                readable, _, _ = select.select([s], [], [], 0)
                if not readable:
                    return s
            s.close()
            time.sleep(0.2)
        raise AssertionError("the long profile never ran")

    def test_profile_released_when_peer_leaves_with_bytes_unread(self):
        cases = [
            ("a pipelined byte", b"GET /debug/pprof/profile?seconds=100000000 HTTP/1.1\r\n"
                                 b"Host: a\r\n\r\nG"),
            ("an unread body", b"POST /debug/pprof/profile?seconds=100000000 HTTP/1.1\r\n"
                               b"Host: a\r\nContent-Length: 10\r\n\r\nx"),
            ("nothing unread", b"GET /debug/pprof/profile?seconds=100000000 HTTP/1.1\r\n"
                               b"Host: a\r\n\r\n"),
        ]
        with tempfile.TemporaryDirectory() as root, Server("-n", "-p", root) as srv:
            for name, request in cases:
                with self.subTest(name):
                    s = self.start_long_profile(request)
                    s.close()
                    left = time.monotonic()
                    wait_until(lambda: b"HTTP/1.1 200 OK\r\n" in self.profile_state(), 10,
                               "the profiler to be free again")
                    print(f"{name}: released within {time.monotonic() - left:.2f} s "
                          "(one second of it the probing profile)")


if __name__ == "__main__":
    unittest.main()
