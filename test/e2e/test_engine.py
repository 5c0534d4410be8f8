"""End-to-end: the I/O engine the server runs on.

The server tries io_uring first, one ring per I/O thread (one I/O thread per CPU it may run
on), and takes epoll when the system refuses io_uring (an old kernel, the io_uring_disabled
switch, a container's system-call filter) or when OMBRIX_IO=epoll asks for it. The engine
shows in the server's descriptors: a ring is a link to anon_inode:[io_uring] under
/proc/PID/fd, an epoll instance a link to anon_inode:[eventpoll]. The ring threads share one
epoll instance too, for the listening socket alone (their rings wait on that instance, so
that no ring operation holds the listener). Falling back is silent:
the console report keeps its lines and the share answers as it always does.

A refusing system is played by no_io_uring (no_io_uring.c), which installs a seccomp filter
that fails io_uring_setup with a given errno and then runs the server.
"""
import base64
import collections
import contextlib
import ctypes
import errno
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

import ombrix_e2e as e2e

RING = "anon_inode:[io_uring]"
EPOLL = "anon_inode:[eventpoll]"
IO_URING_SETUP = 425  # the same number on every architecture
HERE = os.path.dirname(os.path.abspath(__file__))

MTIME = 784111777
BIG = bytes((i * 7919 + (i >> 11)) & 0xFF for i in range(1 << 20)) + b"and the tail\n"
SMALL = b"served by whichever engine the system allows\n"
LISTING = (b"<pre>\n"
           b"<a href=\"big.bin\">big.bin</a>\n"
           b"<a href=\"small.txt\">small.txt</a>\n"
           b"</pre>\n")


def io_uring_refusal():
    """Why this system refuses to set up a ring for this process, or None when it allows
    one."""
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)  # struct io_uring_params, zeroed
    fd = libc.syscall(IO_URING_SETUP, 1, params)
    if fd < 0:
        return f"this system refuses io_uring_setup: {os.strerror(ctypes.get_errno())}"
    os.close(fd)
    return None


def launcher(build_dir):
    """The seccomp launcher: the one CMake built, or one built here with cc."""
    built = os.environ.get("OMBRIX_NO_IO_URING")
    if built:
        return built
    path = os.path.join(build_dir, "no_io_uring")
    subprocess.run(["cc", "-O2", "-Wall", "-Werror", "-o", path, os.path.join(HERE, "no_io_uring.c")],
                   check=True, timeout=120)
    return path


def descriptor_kinds(pid):
    """How many descriptors of each anonymous kind the process holds, by link name."""
    kinds = collections.Counter()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:  # closed while we looked
            continue
        if link.startswith("anon_inode:"):
            kinds[link] += 1
    return kinds


def io_threads(pid):
    """The I/O threads an epoll server runs: one per CPU it may run on."""
    return len(os.sched_getaffinity(pid))


def wait_until(server, what, probe, done):
    """Polls probe() until done(value) holds; fails with the last value at the start limit,
    or at once when the server has ended."""
    deadline = time.monotonic() + e2e.START_LIMIT
    while True:
        if server.proc.poll() is not None:
            raise AssertionError(f"the server ended ({server.proc.returncode}) while waiting for {what}; "
                                 f"standard error: {server.stderr()!r}")
        value = probe()
        if done(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: still {value!r}")
        time.sleep(0.02)


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for_io_threads(server):
    """Returns once every I/O thread exists (the first is the main thread)."""
    pid = server.proc.pid
    wait_until(server, "threads of the server", lambda: len(os.listdir(f"/proc/{pid}/task")),
               lambda n: n >= io_threads(pid))


@contextlib.contextmanager
def cpus(allowed):
    """Runs the block on the given CPUs; a server started inside inherits them."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, allowed)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def engine_env(io):
    env = {k: v for k, v in os.environ.items() if k != "OMBRIX_IO"}
    if io is not None:
        env["OMBRIX_IO"] = io
    return env


class RefusedServer(e2e.Server):
    """A server started through no_io_uring: io_uring_setup fails with `error`."""

    def __init__(self, launcher_path, error, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.prefix = [launcher_path, error]

    def __enter__(self):
        e2e.wait_port_free()
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([*self.prefix, e2e.BIN, "http", *self.args], cwd=self.cwd,
                                     env=self.env, stdout=subprocess.PIPE, stderr=self.stderr_file,
                                     bufsize=0, preexec_fn=e2e.default_signals)
        self.pending = b""
        try:
            self.read_report(time.monotonic() + e2e.START_LIMIT)
            wait_until(self, "the listener", lambda: listening(e2e.PORT), bool)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self


def replies(data):
    """Splits replies framed by Content-Length: [(head, body)]."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        length = re.search(rb"\r\nContent-Length: (\d+)\r\n", head + b"\r\n")
        if not sep or not length:
            raise AssertionError(f"not a reply framed by its length: {data[:200]!r}")
        size = int(length.group(1))
        out.append((head, rest[:size]))
        data = rest[size:]
    return out


class EngineChoice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.share = os.path.join(cls.tmp.name, "share")
        os.makedirs(os.path.join(cls.share, "sub"))
        for name, data in (("big.bin", BIG), ("small.txt", SMALL)):
            path = os.path.join(cls.share, "sub", name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (MTIME, MTIME))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def serve_and_check(self, server):
        """A file and a listing on one connection with the server's credentials, then the
        same without them; checks every body and returns the replies with their dates
        blanked, for comparison between starts."""
        token = base64.b64encode(f"{server.username}:{server.password}".encode()).decode()
        auth = f"Authorization: Basic {token}\r\n"
        request = (f"GET /sub/big.bin HTTP/1.1\r\nHost: x\r\n{auth}\r\n"
                   f"GET /sub/ HTTP/1.1\r\nHost: x\r\n{auth}\r\n"
                   f"GET /sub/small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode()
        got = replies(e2e.raw(request))
        self.assertEqual([head.split(b"\r\n", 1)[0] for head, _ in got],
                         [b"HTTP/1.1 200 OK", b"HTTP/1.1 200 OK", b"HTTP/1.1 401 Unauthorized"])
        self.assertEqual(got[0][1], BIG)
        self.assertEqual(got[1][1], LISTING)
        return [re.sub(rb"\r\nDate: [^\r]*", b"\r\nDate: DATE", head) + b"\r\n\r\n" + body
                for head, body in got]

    def report_shape(self, server):
        """Everything the server wrote on standard output, from its start to its end, with
        the two random credentials (six digits each) blanked."""
        server.proc.kill()
        server.proc.wait()
        text = "".join(server.report) + server.output_after_report()
        shape, blanked = re.subn(r"^(USERNAME|PASSWORD): \d{6}$", r"\1: DIGITS", text, flags=re.M)
        self.assertEqual(blanked, 2, text)
        return shape

    def test_default_engine_holds_one_ring_per_io_thread(self):
        if why := io_uring_refusal():
            e2e.missing_prerequisite(why)
        ours = sorted(os.sched_getaffinity(0))
        placements = [{ours[0]}, set(ours)] if len(ours) > 1 else [set(ours)]
        for allowed in placements:
            with self.subTest(cpus=sorted(allowed)), cpus(allowed), \
                    e2e.Server("-p", self.share, env=engine_env(None)) as server:
                pid = server.proc.pid
                rings = len(allowed)
                self.serve_and_check(server)
                # The ring threads share one epoll instance that holds the listener.
                kinds = wait_until(server, "io_uring descriptors", lambda: descriptor_kinds(pid),
                                   lambda k: k[RING] >= rings and k[EPOLL] >= 1)
                self.assertEqual(kinds[RING], rings, kinds)
                self.assertEqual(kinds[EPOLL], 1, kinds)

    def test_epoll_when_asked(self):
        with e2e.Server("-p", self.share, env=engine_env("epoll")) as server:
            pid = server.proc.pid
            wait_for_io_threads(server)
            self.serve_and_check(server)
            kinds = descriptor_kinds(pid)
            self.assertEqual(kinds[RING], 0, kinds)
            self.assertGreaterEqual(kinds[EPOLL], 1, kinds)

    def test_refused_io_uring_falls_back_to_epoll_silently(self):
        path = launcher(self.tmp.name)
        with e2e.Server("-p", self.share, env=engine_env(None)) as server:
            wait_for_io_threads(server)
            normal_replies = self.serve_and_check(server)
            normal_shape = self.report_shape(server)
        for error in ("EPERM", "ENOSYS"):
            with self.subTest(refused_with=error), \
                    RefusedServer(path, error, "-p", self.share, env=engine_env(None)) as server:
                pid = server.proc.pid
                wait_for_io_threads(server)
                self.assertEqual(self.serve_and_check(server), normal_replies)
                kinds = descriptor_kinds(pid)
                self.assertEqual(kinds[RING], 0, kinds)
                self.assertGreaterEqual(kinds[EPOLL], 1, kinds)
                self.assertEqual(self.report_shape(server), normal_shape, server.stderr())

    def test_the_launcher_refuses_io_uring_setup_with_the_errno_asked(self):
        # The fallback tests above mean something only if the filter really bites.
        path = launcher(self.tmp.name)
        probe = ("import ctypes; libc = ctypes.CDLL(None, use_errno=True); "
                 f"fd = libc.syscall({IO_URING_SETUP}, 1, ctypes.create_string_buffer(120)); "
                 "print(fd, ctypes.get_errno())")
        for name, number in (("EPERM", errno.EPERM), ("ENOSYS", errno.ENOSYS)):
            with self.subTest(error=name):
                out = subprocess.run([path, name, "python3", "-c", probe], capture_output=True,
                                     text=True, check=True, timeout=60).stdout
                self.assertEqual(out, f"-1 {number}\n")


if __name__ == "__main__":
    unittest.main()
