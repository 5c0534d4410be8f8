"""Shared helpers for the end-to-end tests: run the real binary, talk to it over sockets."""
import ipaddress
import os
import select
import signal
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("OMBRIX_BIN", os.path.join(os.path.dirname(__file__), "../../build/ombrix"))
PORT = 9090
# Upper bound for the server to print its report and listen; generous for sanitizer builds
# on a busy machine, never a measured time.
START_LIMIT = 60.0
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")


def missing_prerequisite(why):
    """A test that cannot run on this machine. A developer's machine skips it; under CI=true
    the test fails, so that a missing tool never turns into a quiet skip."""
    if IN_CI:
        raise AssertionError(why + "; under CI this test must run, not be skipped")
    raise unittest.SkipTest(why)


CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")


def browser_tools_missing():
    """What this machine lacks to drive a page in headless Chromium, or None."""
    if not os.access(CHROMIUM, os.X_OK):
        return f"Chromium is not installed at {CHROMIUM} (Debian package 'chromium')"
    if shutil.which("node") is None or shutil.which("npm") is None:
        return "node and npm are not installed (Debian packages 'nodejs' and 'npm')"
    return None


def wait_for_port(port=PORT, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on port {port}")


def wait_port_free(port=PORT, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                pass
        except OSError:
            return
        time.sleep(0.05)
    raise TimeoutError(f"port {port} still busy")


def machine_urls(port=PORT):
    """The URL lines a share must print here: one per IPv4 address of the machine as `ip`
    lists them, loopback addresses left out."""
    listed = subprocess.run(["ip", "-4", "-o", "addr", "show"], check=True, capture_output=True,
                            text=True, timeout=30).stdout
    urls = []
    for line in listed.splitlines():
        address = ipaddress.IPv4Interface(line.split()[3]).ip
        if not address.is_loopback:
            urls.append(f"http://{address}:{port}")
    return urls


def default_signals():
    """Runs in the child before exec: a server started from a shell that ignores SIGINT (a
    background job) would inherit that, and a user's Ctrl-C never finds it ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


# Runs its arguments in a new network namespace that has only the loopback interface, up.
IN_PRIVATE_NETWORK = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']


def listening_socket_inodes():
    """The inodes of the machine's listening TCP sockets (state 0A in /proc/net/tcp*)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue  # no IPv6 here
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    inodes.add(fields[9])
    return inodes


def held_peers_and_files(pid, share):
    """The descriptors of the process that hold a connection or a file of the share.

    Its own descriptors (listeners, each I/O thread's reactor) are left out: the threads
    start while the first requests are served, so a plain count moves with them."""
    listening = listening_socket_inodes()
    share = os.path.realpath(share)  # the links name the files as the kernel resolved them
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith(share + "/"):
            held.append(target)
        elif target.startswith("socket:[") and target[8:-1] not in listening:
            held.append(target)
    return held


def status_kib(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM, ...) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def wait_until(predicate, timeout, what):
    """Polls until the predicate holds; fails the test when it does not in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Server:
    """`ombrix http ARGS` running in the background; reads its console report.

    private_network=True runs it in a network namespace of its own with only the loopback
    interface (root only): port 9090 there is not the machine's, so no port waits happen and
    `in_namespace` runs a command inside."""

    def __init__(self, *args, cwd=None, env=None, private_network=False):
        self.args = list(args)
        self.cwd = cwd
        self.env = env
        self.private_network = private_network
        self.proc = None
        self.report = []
        self.username = None
        self.password = None

    def __enter__(self):
        prefix = IN_PRIVATE_NETWORK if self.private_network else []
        if not self.private_network:
            wait_port_free()
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([*prefix, BIN, "http", *self.args], cwd=self.cwd, env=self.env,
                                     stdout=subprocess.PIPE, stderr=self.stderr_file, bufsize=0,
                                     preexec_fn=default_signals)
        self.pending = b""
        try:
            self.read_report(time.monotonic() + START_LIMIT)
            if not self.private_network:
                wait_for_port(timeout=START_LIMIT)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def read_report(self, deadline):
        want_auth = "-n" not in self.args and "--noauth" not in self.args
        while True:
            line = self.read_line(deadline)
            if not line:
                raise RuntimeError("ombrix ended before its report: " + "".join(self.report))
            self.report.append(line)
            if line.startswith("USERNAME: "):
                self.username = line.split(": ", 1)[1].strip()
            if line.startswith("PASSWORD: "):
                self.password = line.split(": ", 1)[1].strip()
                return
            if line.startswith("root path: ") and not want_auth:
                return

    def read_line(self, deadline):
        """One line of standard output ("" at its end), or TimeoutError at the deadline: a
        server that stalls before its report fails the test instead of hanging it."""
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("ombrix printed no complete line in time; so far: "
                                   + repr("".join(self.report) + self.pending.decode(errors="replace")))
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                line, self.pending = self.pending, b""
                return line.decode(errors="replace")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode(errors="replace") + "\n"

    def output_after_report(self, timeout=START_LIMIT):
        """Everything the server writes to standard output after its report, up to the
        end of that stream (the process has ended or is about to)."""
        deadline = time.monotonic() + timeout
        rest = []
        while line := self.read_line(deadline):
            rest.append(line)
        return "".join(rest)

    def in_namespace(self, *argv, timeout=60):
        """Runs argv in the server's network namespace; returns the finished process."""
        return subprocess.run(["nsenter", f"--net=/proc/{self.proc.pid}/ns/net", *argv],
                              capture_output=True, timeout=timeout)

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode(errors="replace")

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.stderr_file.close()
        if not self.private_network:
            wait_port_free()


class NoCloseError(AssertionError):
    """The server kept a connection open that it had to close."""


def raw(request: bytes, port=PORT, timeout=10.0, must_close=True) -> bytes:
    """Sends the bytes and returns everything the server sends back.

    must_close=True: the reply ends with the server's close, which must come within
    `timeout` seconds; a server that keeps the connection open (ignoring `Connection: close`,
    say) fails the test with NoCloseError instead of passing slowly.
    must_close=False: the connection may stay open; returns what arrived by the time the
    server closes or has been silent for `timeout` seconds."""
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            left = deadline - time.monotonic() if must_close else timeout
            try:
                if left <= 0:
                    raise socket.timeout()
                s.settimeout(left)
                data = s.recv(65536)
            except socket.timeout:
                if must_close:
                    raise NoCloseError(f"the server did not close within {timeout} s; it sent "
                                       + repr(b"".join(chunks)[:300])) from None
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)


def split_response(data: bytes):
    """Returns (status line, headers as a list of (name, value), body)."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(l.split(": ", 1)) for l in lines[1:]]
    return lines[0], headers, body
