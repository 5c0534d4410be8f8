"""Shared helpers for the end-to-end tests: run the real binary, talk to it over sockets."""
import os
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("OMBRIX_BIN", os.path.join(os.path.dirname(__file__), "../../build/ombrix"))
PORT = 9090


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


class Server:
    """`ombrix http ARGS` running in the background; reads its console report."""

    def __init__(self, *args, cwd=None, env=None):
        self.args = list(args)
        self.cwd = cwd
        self.env = env
        self.proc = None
        self.report = []
        self.username = None
        self.password = None

    def __enter__(self):
        wait_port_free()
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([BIN, "http", *self.args], cwd=self.cwd, env=self.env,
                                     stdout=subprocess.PIPE, stderr=self.stderr_file)
        want_auth = "-n" not in self.args and "--noauth" not in self.args
        while True:
            line = self.proc.stdout.readline().decode()
            if not line:
                raise RuntimeError("ombrix ended before its report: " + "".join(self.report))
            self.report.append(line)
            if line.startswith("USERNAME: "):
                self.username = line.split(": ", 1)[1].strip()
            if line.startswith("PASSWORD: "):
                self.password = line.split(": ", 1)[1].strip()
                break
            if line.startswith("root path: ") and not want_auth:
                break
        wait_for_port()
        return self

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode(errors="replace")

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.stderr_file.close()
        wait_port_free()


def raw(request: bytes, port=PORT, timeout=5.0, read_until_close=True) -> bytes:
    """Sends the bytes and returns everything the server sends until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            chunks.append(data)
            if not read_until_close:
                break
        return b"".join(chunks)


def split_response(data: bytes):
    """Returns (status line, headers as a list of (name, value), body)."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(l.split(": ", 1)) for l in lines[1:]]
    return lines[0], headers, body
