"""Peers that feed the diagnostics routes more than they look worth: the symbol route's reply
leaves as it is produced, whether or not its client reads, without holding up the other
connections of its thread; a form body costs the server no more than the fields the route
reads. The memory checks read /proc/PID/status of the real binary."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import ombrix_e2e as e2e
from ombrix_e2e import PORT, Server
from test_hostile import SANITIZED, read_reply, status_kib

MIB = 1024 * 1024
PEAK_LIMIT_KIB = 32 * 1024
POSITIVE = b'invalid value for "seconds" - must be a positive integer\n'


def reset_peak(pid):
    """Starts VmHWM again from the current RSS; returns that RSS in KiB."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return status_kib(pid, "VmRSS")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def wait_idle(pid, quiet=0.5, timeout=60):
    """Returns once the process has used no processor time for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last = cpu_ticks(pid)
    while time.monotonic() < deadline:
        time.sleep(quiet)
        now = cpu_ticks(pid)
        if now == last:
            return
        last = now
    raise AssertionError("the server never went idle")


def connect():
    return socket.create_connection(("127.0.0.1", PORT), timeout=60)


def post(target, body, content_type="text/plain"):
    return (f"POST {target} HTTP/1.1\r\nHost: a\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def read_chunked(s, on_data, timeout=120):
    """Reads one reply from s; passes its decoded body to on_data piece by piece (any framing
    the reply has). Returns the head."""
    s.settimeout(timeout)
    f = s.makefile("rb")
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = f.readline()
        if not line:
            raise AssertionError(f"the reply ended inside its head: {head!r}")
        head += line
    length = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
    if length:
        on_data(f.read(int(length.group(1))))
        return head
    while True:
        size = int(f.readline().split(b";")[0], 16)
        left = size
        while left:
            piece = f.read(min(left, 1 << 20))
            if not piece:
                raise AssertionError("the reply ended inside a chunk")
            on_data(piece)
            left -= len(piece)
        if f.readline() != b"\r\n":
            raise AssertionError("a chunk without its line end")
        if size == 0:
            return head


def longest_function(pid):
    """A code address inside the program's function of the longest name, as the running
    process has it."""
    if not shutil.which("nm"):
        e2e.missing_prerequisite("nm (binutils) not installed")
    listed = subprocess.run(["nm", "-S", "--defined-only", "-C", e2e.BIN], capture_output=True,
                            text=True, check=True).stdout
    best = None
    for line in listed.splitlines():
        parts = line.split(" ", 3)
        if len(parts) == 4 and parts[2] in ("t", "T", "W") and int(parts[1], 16) > 1:
            if best is None or len(parts[3]) > len(best[2]):
                best = (int(parts[0], 16), int(parts[1], 16), parts[3])
    binary = os.path.realpath(e2e.BIN)
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 6 and fields[5] == binary and int(fields[2], 16) == 0:
                bias = int(fields[0].split("-")[0], 16)
                break
        else:
            raise AssertionError(f"{binary} is not in the process's maps")
    return best[0] + best[1] // 2 + bias


class SymbolRoute(unittest.TestCase):
    """A body that repeats the address of the longest function name asks for a reply some
    240 times its size."""

    def start(self, srv):
        address = longest_function(srv.proc.pid)
        self.word = f"{address:#x}".encode()
        s = connect()
        s.sendall(post("/debug/pprof/symbol", self.word))
        got = bytearray()
        read_chunked(s, got.extend)
        s.close()
        first, self.line = bytes(got).split(b"\n", 1)
        self.assertEqual(first, b"num_symbols: 1")
        self.assertTrue(self.line.startswith(self.word + b" ") and self.line.endswith(b"\n"))
        self.assertGreater(len(self.line), 1000, self.line[:200])

    def body_of(self, size):
        words = size // (len(self.word) + 1)
        return b"+".join([self.word] * words), words

    def test_reply_is_the_same_in_any_size(self):
        with tempfile.TemporaryDirectory() as root, Server("-n", "-p", root) as srv:
            self.start(srv)
            for words in (1, 2, 60, 2000):
                with self.subTest(words=words):
                    s = connect()
                    s.sendall(post("/debug/pprof/symbol", b"+".join([self.word] * words)))
                    got = bytearray()
                    head = read_chunked(s, got.extend)
                    s.close()
                    self.assertEqual(bytes(got), b"num_symbols: 1\n" + self.line * words)
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                    self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8\r\n", head)
                    self.assertIn(b"\r\nX-Content-Type-Options: nosniff\r\n", head)
                    self.assertNotIn(b"Connection:", head)

    def test_memory_with_a_reader_and_without(self):
        with tempfile.TemporaryDirectory() as root, Server("-n", "-p", root) as srv:
            pid = srv.proc.pid
            self.start(srv)
            body, words = self.body_of(2 * MIB)
            expected = len(b"num_symbols: 1\n") + words * len(self.line)

            baseline = reset_peak(pid)
            s = connect()
            s.sendall(post("/debug/pprof/symbol", body))
            received = [0]
            last = bytearray()

            def on_data(piece):
                received[0] += len(piece)
                last[:] = (last + piece)[-len(self.line):]

            read_chunked(s, on_data, timeout=300)
            s.close()
            peak = status_kib(pid, "VmHWM") - baseline
            print(f"reader: {received[0] / MIB:.0f} MiB of reply to {len(body) / MIB:.1f} MiB, "
                  f"peak RSS growth {peak / 1024:.1f} MiB")
            self.assertEqual(received[0], expected)
            self.assertEqual(bytes(last), self.line)
            self.assertLessEqual(peak, PEAK_LIMIT_KIB)

            baseline = reset_peak(pid)
            s = connect()
            s.sendall(post("/debug/pprof/symbol", body))
            try:
                self.assertTrue(read_reply(s).startswith(b"HTTP/1.1 200 OK\r\n"))
                wait_idle(pid)  # as far as the server gets without the client reading
                peak = status_kib(pid, "VmHWM") - baseline
                held = status_kib(pid, "VmRSS") - baseline
            finally:
                s.close()
            print(f"non-reader: peak RSS growth {peak / 1024:.1f} MiB, "
                  f"{held / 1024:.1f} MiB held while it waits")
            self.assertLessEqual(peak, PEAK_LIMIT_KIB)

    def test_other_connections_of_the_thread_are_served_meanwhile(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            e2e.missing_prerequisite("two processors, one for the server and one for the clients")
        if not shutil.which("curl"):
            e2e.missing_prerequisite("curl not installed")
        mine = set(cpus)
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        self.addCleanup(os.sched_setaffinity, 0, mine)
        os.sched_setaffinity(0, {cpus[0]})  # the server inherits one processor: one thread
        try:
            srv = Server("-n", "-p", root.name).__enter__()
        finally:
            os.sched_setaffinity(0, mine - {cpus[0]})  # the clients keep off its processor
        try:
            self.start(srv)
            body, words = self.body_of(MIB if SANITIZED else 4 * MIB)
            latencies = []
            with tempfile.NamedTemporaryFile() as f:
                f.write(body)
                f.flush()
                probe = connect()
                began = time.monotonic()
                # A fast reader of its own process, so that the probe below waits for nobody
                # but the server.
                download = subprocess.Popen(
                    ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                     "-H", "Content-Type: text/plain", "--data-binary", "@" + f.name,
                     f"http://127.0.0.1:{PORT}/debug/pprof/symbol"], stdout=subprocess.PIPE)
                while download.poll() is None:
                    sent = time.monotonic()
                    probe.sendall(b"GET /debug/pprof/cmdline HTTP/1.1\r\nHost: a\r\n\r\n")
                    read_chunked(probe, lambda piece: None)
                    latencies.append(time.monotonic() - sent)
                    time.sleep(0.005)
                took = time.monotonic() - began
                size = int(download.communicate()[0])
                probe.close()
            worst = max(latencies)
            print(f"symbol reply of {size / MIB:.0f} MiB in {took:.2f} s; {len(latencies)} "
                  f"probes meanwhile, the slowest {worst * 1000:.1f} ms")
            self.assertEqual(size, len(b"num_symbols: 1\n") + words * len(self.line))
            self.assertGreaterEqual(len(latencies), 5)
            # Building the whole reply first kept the thread from its other connections for
            # about a second; in pieces they wait a few milliseconds at most.
            self.assertLess(worst, 1.0 if SANITIZED else 0.25)
        finally:
            srv.__exit__(None, None, None)


class FormBody(unittest.TestCase):
    def test_a_form_of_tiny_fields_costs_about_nothing(self):
        with tempfile.TemporaryDirectory() as root, Server("-n", "-p", root) as srv:
            pid = srv.proc.pid
            form = b"a&" * ((10 * MIB - len(b"seconds=0")) // 2) + b"seconds=0"
            self.assertLessEqual(len(form), 10 * MIB)
            urlencoded = "application/x-www-form-urlencoded"
            for _ in range(2):  # the heap profile's own memory comes before the baseline
                s = connect()
                s.sendall(post("/debug/pprof/heap?debug=1", b"debug=1", urlencoded))
                read_chunked(s, lambda piece: None)
                s.close()
            for reads in (True, False):
                baseline = reset_peak(pid)
                s = connect()
                s.sendall(post("/debug/pprof/heap?debug=1", form, urlencoded))
                if reads:
                    got = bytearray()
                    head = read_chunked(s, got.extend)
                else:
                    wait_idle(pid)  # the body read, the reply waiting for the client
                s.close()
                peak = status_kib(pid, "VmHWM") - baseline
                print(f"form of {len(form) / MIB:.0f} MiB, client {'reads' if reads else 'never reads'}: "
                      f"peak RSS growth {peak / 1024:.1f} MiB")
                self.assertLessEqual(peak, PEAK_LIMIT_KIB)
            # The field at its very end still counts.
            self.assertTrue(head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head)
            self.assertEqual(bytes(got), POSITIVE)


# A sanitizer build keeps freed memory in quarantine and pads every block: its RSS says
# nothing about the program's own memory (see test_hostile.py).
if SANITIZED:
    del SymbolRoute.test_memory_with_a_reader_and_without
    del FormBody


if __name__ == "__main__":
    unittest.main()
