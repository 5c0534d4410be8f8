#!/usr/bin/python3
"""The benchmark suite: ombrix side by side with nginx and lighttpd on loopback.

Creates the fixtures and the peers' configurations in a temporary directory, then for each
CPU placement (unpinned; server on CPU 1 and client on CPU 0) and each case measures the
servers alternately, a fresh server process for every measurement. ombrix runs once per I/O
engine: "ombrix" with OMBRIX_IO unset (its own choice: io_uring first) and "ombrix-epoll" with
OMBRIX_IO=epoll; an OMBRIX_IO in the suite's own environment is ignored. The report names the
engine each one held open (its descriptors) and compares each with the better peer. Writes the table
to the terminal and to RESULTS.md. Everything it starts, it stops.

    bench/run.py --ombrix build-bench/ombrix --bigclient build-bench/bench/bigclient

Environment:
    BENCH_QUICK=1          smoke run: 1 run per case, 2 s per load, small fixtures
    BENCH_RUNS=N           runs per case (default 3)
    BENCH_DURATION=S       seconds per load (default 3)
    BENCH_CASES=a,b        only these cases (small close range multipart listing large auth
                           floors idle startup syscalls); floors measures what bounds the
                           targets (the same work by lighttpd without its stat cache, the
                           directory read alone); syscalls also takes the perf profile of
                           the small case ("Where the time goes"; a note when perf may not
                           sample here)
    BENCH_PLACEMENTS=a,b   only these placements (unpinned, pinned)
    BENCH_SERVERS=a,b      only these servers (ombrix ombrix-epoll nginx lighttpd)
    BENCH_IDLE=N           idle connections (default 10000; 1000 when quick)
    BENCH_ALL_CPUS=1       use every CPU of a machine with more than two; by default the suite
                           and everything it starts stay on CPUs 0 and 1, the size of the
                           machines its targets were set on, so that runs compare across them

Standard library only; Debian's /usr/bin/python3.
"""

import argparse
import base64
import ctypes
import datetime
import errno
import http.client
import json
import os
import platform
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# ---------------------------------------------------------------------------------------
# Settings

QUICK = os.environ.get("BENCH_QUICK") == "1"
RUNS = int(os.environ.get("BENCH_RUNS", "1" if QUICK else "3"))
DURATION = int(os.environ.get("BENCH_DURATION", "2" if QUICK else "3"))
BIG_SIZE = (32 if QUICK else 256) << 20
IDLE_CONNECTIONS = int(os.environ.get("BENCH_IDLE", "1000" if QUICK else "10000"))
LISTING_ENTRIES = 1000
STARTUP_TRIES = 3 if QUICK else 5
IPERF_SECONDS = 2 if QUICK else 3
SMALL_SIZE = 1024
PROFILE_SECONDS = 2 if QUICK else 3  # the perf pass's load
PROFILE_HZ = 1999  # samples per second of CPU
PROFILE_TOP = 8  # symbols kept per profile

OMBRIX_PORT = 9090  # ombrix always listens here
NGINX_PORT = 9181
LIGHTTPD_PORT = 9182
IPERF_PORT = 9183

PEER_USER = "318204"  # the peers' credentials: six digits each, like ombrix's
PEER_PASSWORD = "902765"

ALL_CASES = ["small", "close", "range", "multipart", "listing", "large", "auth", "floors", "idle",
             "startup", "syscalls"]
SYSCALL_CASES = ["small", "close", "range", "multipart", "listing", "auth"]
# ombrix once per I/O engine: what OMBRIX_IO is set to (None: unset), and the engine that
# setting should give.
OMBRIX_ENGINES = {"ombrix": (None, "io_uring"), "ombrix-epoll": ("epoll", "epoll")}
PEERS = ["nginx", "lighttpd"]
# lighttpd doing ombrix's work: without its stat cache it opens, checks and closes the file on
# every request. Measured in the floors case only, never a peer of the targets.
SAME_WORK_PEER = "lighttpd-nostat"
SAME_WORK_CASES = ["small", "range"]
DIR_READ_PASSES = 50 if QUICK else 300
ALL_SERVERS = [*OMBRIX_ENGINES, *PEERS]
ALL_PLACEMENTS = ["unpinned", "pinned"]
SERVER_CPU = "1"  # pinned placement
CLIENT_CPU = "0"
SUITE_CPUS = {0, 1}  # the suite's CPUs on a larger machine, unless BENCH_ALL_CPUS=1

CLK_TCK = os.sysconf("SC_CLK_TCK")
START = time.monotonic()


def log(msg):
    print(f"[{time.monotonic() - START:6.1f}s] {msg}", flush=True)


def env_list(name, default):
    v = os.environ.get(name)
    if not v:
        return list(default)
    items = [x.strip() for x in v.split(",") if x.strip()]
    bad = [x for x in items if x not in default]
    if bad:
        sys.exit(f"{name}: unknown {', '.join(bad)} (known: {', '.join(default)})")
    return [x for x in default if x in items]


# ---------------------------------------------------------------------------------------
# /proc helpers


def proc_children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        kids.setdefault(int(fields[1]), []).append(int(d))
    return kids


def process_tree(pid):
    """pid and all its descendants (nginx: the master and its worker)."""
    kids = proc_children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_times(pids):
    """(utime, stime) of the processes (every thread included), in seconds."""
    user = system = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        user += int(fields[11])  # utime (field 14)
        system += int(fields[12])  # stime (field 15)
    return user / CLK_TCK, system / CLK_TCK


def io_engines(pids):
    """The I/O engines the processes serve on, from their descriptors' link names: io_uring,
    epoll or both. A ring thread of ombrix holds one epoll instance too, which only watches
    the listening socket; epoll counts as an engine of its own when the processes hold more
    epoll instances than rings."""
    rings = epolls = 0
    for p in pids:
        try:
            fds = os.listdir(f"/proc/{p}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink(f"/proc/{p}/fd/{fd}")
            except OSError:
                continue
            if link == "anon_inode:[io_uring]":
                rings += 1
            elif link == "anon_inode:[eventpoll]":
                epolls += 1
    kinds = []
    if rings:
        kinds.append("io_uring")
    if epolls > rings:
        kinds.append("epoll")
    return "+".join(kinds) or "?"


def is_ombrix(name):
    return name in OMBRIX_ENGINES


def ombrix_env(name):
    """The environment an ombrix server of that name runs with: OMBRIX_IO as it asks."""
    io, _ = OMBRIX_ENGINES[name]
    env = {k: v for k, v in os.environ.items() if k != "OMBRIX_IO"}
    if io is not None:
        env["OMBRIX_IO"] = io
    return env


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def listening_inodes(port):
    inodes = set()
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    local, state, inode = parts[1], parts[3], parts[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(inode)
        except OSError:
            pass
    return inodes


def owns_listener(pids, port):
    want = {f"socket:[{i}]" for i in listening_inodes(port)}
    for p in pids:
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                try:
                    if os.readlink(f"/proc/{p}/fd/{fd}") in want:
                        return True
                except OSError:
                    pass
        except OSError:
            pass
    return False


def port_answers(port):
    s = socket.socket()
    s.settimeout(0.5)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


# ---------------------------------------------------------------------------------------
# Fixtures and the peers' configurations


def make_fixtures(tmp):
    root = os.path.join(tmp, "www")
    os.makedirs(os.path.join(root, "list"))
    with open(os.path.join(root, "small.txt"), "wb") as f:
        line = b"ombrix benchmark fixture: one KiB of text, served again and again.\n"
        f.write((line * (SMALL_SIZE // len(line) + 1))[:SMALL_SIZE])
    block = os.urandom(1 << 20)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for i in range(BIG_SIZE >> 20):
            f.write(block[i % 7:] + block[:i % 7])  # not one repeated megabyte
    for i in range(LISTING_ENTRIES):
        name = f"entry-{i:014d}"  # 20 characters
        assert len(name) == 20
        with open(os.path.join(root, "list", name), "wb") as f:
            f.write(b"x")
    # The peers' workers may run as another user: everything readable by all.
    for d, _, files in os.walk(tmp):
        os.chmod(d, 0o755)
        for n in files:
            os.chmod(os.path.join(d, n), 0o644)
    subprocess.run(["htpasswd", "-c", "-b", "-s", os.path.join(tmp, "htpasswd"), PEER_USER,
                    PEER_PASSWORD], check=True, capture_output=True)
    os.chmod(os.path.join(tmp, "htpasswd"), 0o644)
    return root


def nginx_conf(tmp, root, auth):
    temp_paths = "\n".join(
        f"  {k}_temp_path {tmp}/nginx-{k};" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    auth_lines = (f'    auth_basic "bench";\n    auth_basic_user_file {tmp}/htpasswd;\n' if auth else "")
    return f"""# generated by bench/run.py
worker_processes 1;
worker_rlimit_nofile 20000;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{
  worker_connections 16384;
}}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  autoindex on;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
{temp_paths}
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    root {root};
    location / {{
{auth_lines}    }}
  }}
}}
"""


def lighttpd_conf(tmp, root, auth):
    modules = ['"mod_auth"', '"mod_authn_file"'] if auth else []
    modules += ['"mod_indexfile"', '"mod_dirlisting"', '"mod_staticfile"']
    auth_lines = ""
    if auth:
        auth_lines = f"""auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = "{tmp}/htpasswd"
auth.require = ( "/" => ( "method" => "basic", "realm" => "bench", "require" => "valid-user" ) )
"""
    return f"""# generated by bench/run.py
server.modules = ( {", ".join(modules)} )
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {LIGHTTPD_PORT}
server.errorlog = "{tmp}/lighttpd-error.log"
server.max-fds = 20000
server.max-connections = 16000
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 300
server.max-read-idle = 300
server.max-write-idle = 360
dir-listing.activate = "enable"
index-file.names = ( "index.html" )
mimetype.assign = (
  ".txt" => "text/plain; charset=utf-8",
  ".html" => "text/html",
  ".bin" => "application/octet-stream",
  "" => "application/octet-stream",
)
{auth_lines}"""


# ---------------------------------------------------------------------------------------
# Servers


class Server:
    """One server process (and its children), started fresh for each measurement."""

    running = []  # every Server started and not yet stopped, for the final clean-up

    def __init__(self, name, suite):
        self.name = name
        self.suite = suite
        self.proc = None
        self.pids = []
        self.authorization = None
        self.exited_alone = None  # its exit status when it ended before we stopped it
        self.out_path = None
        self.program = "ombrix" if is_ombrix(name) else name.split("-")[0]  # lighttpd-nostat: lighttpd
        self.port = OMBRIX_PORT if is_ombrix(name) else {"nginx": NGINX_PORT, "lighttpd": LIGHTTPD_PORT}[self.program]
        self.binary = (suite.ombrix if is_ombrix(name)
                       else shutil.which(self.program) or f"/usr/sbin/{self.program}")
        self.env = ombrix_env(name) if is_ombrix(name) else None

    def command(self, auth):
        s = self.suite
        if is_ombrix(self.name):
            return [self.binary, "http"] + ([] if auth else ["-n"]) + ["-p", s.root]
        if self.name == "nginx":
            return [self.binary, "-c", s.conf("nginx", auth), "-p", s.tmp]
        return [self.binary, "-D", "-f", s.conf(self.name, auth)]

    def wait_port_free(self):
        deadline = time.monotonic() + 180
        warned = False
        while port_answers(self.port):
            if time.monotonic() > deadline:
                raise RuntimeError(f"port {self.port} stays busy (another program listens there)")
            if not warned:
                log(f"port {self.port} is busy (someone else's server?): waiting for it")
                warned = True
            time.sleep(1)

    def start(self, auth=False, pinned=False, wait=True):
        """Starts the server; returns the exec time (time.perf_counter) for startup timing."""
        self.wait_port_free()
        cmd = self.command(auth)
        if pinned:
            cmd = ["taskset", "-c", SERVER_CPU] + cmd
        asked = (self.env or {}).get("OMBRIX_IO") if is_ombrix(self.name) else None
        self.suite.record_command(f"server {self.name}{' (auth)' if auth else ''}",
                                  ([f"OMBRIX_IO={asked}"] if asked else []) + cmd)
        self.out_path = os.path.join(self.suite.tmp, f"{self.name}.out")
        out = open(self.out_path, "wb")
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=self.env)
        out.close()
        Server.running.append(self)
        if wait:
            self.wait_ready(auth)
        return t0

    def wait_ready(self, auth=False):
        deadline = time.monotonic() + 15
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}: {self.output_tail()}")
            if port_answers(self.port):
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.name} does not listen on {self.port}: {self.output_tail()}")
            time.sleep(0.005)
        self.pids = process_tree(self.proc.pid)
        if not owns_listener(self.pids, self.port):
            raise RuntimeError(f"port {self.port} is answered by a process that is not ours")
        if is_ombrix(self.name) and auth:
            self.authorization = None
            deadline = time.monotonic() + 5
            while self.authorization is None and time.monotonic() < deadline:
                text = open(self.out_path, encoding="utf-8", errors="replace").read()
                user = re.search(r"^USERNAME: (\S+)$", text, re.M)
                pw = re.search(r"^PASSWORD: (\S+)$", text, re.M)
                if user and pw:
                    self.authorization = basic(user.group(1), pw.group(1))
                else:
                    time.sleep(0.01)
            if self.authorization is None:
                raise RuntimeError("ombrix printed no USERNAME/PASSWORD")
        elif auth:
            self.authorization = basic(PEER_USER, PEER_PASSWORD)

    def refresh_pids(self):
        self.pids = process_tree(self.proc.pid)
        return self.pids

    def output_tail(self):
        if not self.out_path:
            return ""
        try:
            return open(self.out_path, errors="replace").read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is not None:
            self.exited_alone = self.proc.returncode
        pids = process_tree(self.proc.pid) if self.proc.poll() is None else []
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        # Children left behind (none expected): stop them by their ids.
        for p in pids:
            if p != self.proc.pid and os.path.exists(f"/proc/{p}"):
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
        if self in Server.running:
            Server.running.remove(self)
        self.proc = None
        # The next server on this port must not race with a listener still closing.
        deadline = time.monotonic() + 5
        while port_answers(self.port) and time.monotonic() < deadline:
            time.sleep(0.01)


def describe_status(code):
    return f"signal {-code} ({signal.Signals(-code).name})" if code < 0 else f"exit status {code}"


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# ---------------------------------------------------------------------------------------
# Clients


def fetch(port, path, headers=None, method="GET"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body
    finally:
        c.close()


def client_prefix(pinned):
    return ["taskset", "-c", CLIENT_CPU] if pinned else []


def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    if not m:
        return None
    v = float(m.group(1))
    return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v


def run_wrk(suite, server, path, headers, pinned, label):
    url = f"http://127.0.0.1:{server.port}{path}"
    cmd = client_prefix(pinned) + ["wrk", "-t1", "-c50", f"-d{DURATION}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(url)
    suite.record_command(f"{label} {server.name}", cmd)
    pids = server.refresh_pids()
    cpu0 = cpu_times(pids)
    out, err, code, client = run_measuring_cpu(cmd, DURATION + 60)
    alive = server.proc.poll() is None
    pids = server.refresh_pids() if alive else []
    cpu1 = cpu_times(pids) if alive else None
    if code != 0:
        raise RuntimeError(f"wrk failed: {err or out}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    done = re.search(r"(\d+) requests in (\S+),", out)
    total = int(done.group(1))
    load_ms = parse_latency(done.group(2))  # how long wrk kept the load up
    p99 = None
    m = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    if m:
        p99 = parse_latency(m.group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    notes = []
    if not alive:
        notes.append("the server was gone at the end of the load (no CPU reading)")
    if bad:
        notes.append(f"{bad.group(1)} non-2xx replies")
    if errors:
        notes.append("socket errors: " + errors.group(1))
    measured = total and cpu1 is not None

    def per_request(side):
        return (cpu1[side] - cpu0[side]) * 1e6 / total if measured else None

    user_us, sys_us = per_request(0), per_request(1)
    return {
        "rps": rps,
        "p99_ms": p99,
        "cpu_us": user_us + sys_us if measured else None,
        # wrk is one thread: a share near 1.0 means the client, not the server, set the pace
        "client_us": client * 1e6 / total if total else None,
        "client_share": client * 1000 / load_ms if load_ms else None,
        "user_us": user_us,
        "sys_us": sys_us,
        "io": io_engines(pids) if is_ombrix(server.name) and alive else None,
        "requests": total,
        "notes": "; ".join(notes),
    }


def run_measuring_cpu(cmd, timeout):
    """Runs a client to its end: (stdout, stderr, exit status, its own CPU seconds). taskset
    execs the client, so the child's resource usage is the client's."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                p.kill()
                pid, status, usage = os.wait4(p.pid, 0)
                break
            time.sleep(0.02)
        p.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        out.seek(0)
        err.seek(0)
        return (out.read().decode(errors="replace"), err.read().decode(errors="replace"), p.returncode,
                usage.ru_utime + usage.ru_stime)


def read_directory_us(path, passes):
    """The median time of one open, getdents64 until the end, close of `path`: the kernel's
    part of any listing of it, which no server can go below."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    sys_getdents64 = 217 if platform.machine() == "x86_64" else 61  # aarch64: 61
    buf = ctypes.create_string_buffer(1 << 16)
    times = []
    for _ in range(passes):
        t0 = time.perf_counter()
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            while libc.syscall(sys_getdents64, fd, buf, len(buf)) > 0:
                pass
        finally:
            os.close(fd)
        times.append((time.perf_counter() - t0) * 1e6)
    return statistics.median(times)


def run_bigclient(suite, server, pinned):
    cmd = client_prefix(pinned) + [suite.bigclient, "127.0.0.1", str(server.port), "/big.bin",
                                   str(DURATION), "4"]
    if server.authorization:
        cmd.append(server.authorization)
    suite.record_command(f"large {server.name}", cmd)
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=DURATION + 60)
    if p.returncode != 0:
        raise RuntimeError(f"bigclient failed: {p.stderr} {p.stdout}")
    return json.loads(p.stdout)["mb_per_s"]


def run_curl(suite, server, pinned):
    cmd = client_prefix(pinned) + ["curl", "-s", "-o", "/dev/null", "-w",
                                   "%{http_code} %{size_download} %{speed_download}",
                                   f"http://127.0.0.1:{server.port}/big.bin"]
    suite.record_command(f"large-curl {server.name}", cmd)
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    code, size, speed = p.stdout.split()
    if code != "200" or int(size) != BIG_SIZE:
        raise RuntimeError(f"curl got {code} with {size} bytes")
    return float(speed) / 1e6


def run_iperf(suite, pinned, zerocopy):
    server_cmd = (["taskset", "-c", SERVER_CPU] if pinned else []) + [
        "iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(IPERF_PORT)]
    client_cmd = client_prefix(pinned) + ["iperf3", "-c", "127.0.0.1", "-p", str(IPERF_PORT),
                                          "-t", str(IPERF_SECONDS), "-J"]
    if zerocopy:
        client_cmd.append("--zerocopy")
    suite.record_command("iperf3 server", server_cmd)
    suite.record_command(f"iperf3 client{' --zerocopy' if zerocopy else ''}", client_cmd)
    srv = subprocess.Popen(server_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Wait for the listener without connecting: a one-off server takes any connection
        # for its one test.
        deadline = time.monotonic() + 5
        while not listening_inodes(IPERF_PORT):
            if srv.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("iperf3 server did not start")
            time.sleep(0.01)
        p = subprocess.run(client_cmd, capture_output=True, text=True, timeout=IPERF_SECONDS + 60)
        data = json.loads(p.stdout)
        if "error" in data:
            raise RuntimeError("iperf3: " + data["error"])
        return data["end"]["sum_received"]["bits_per_second"] / 8 / 1e6
    finally:
        if srv.poll() is None:
            srv.send_signal(signal.SIGTERM)
            try:
                srv.wait(timeout=5)
            except subprocess.TimeoutExpired:
                srv.kill()
                srv.wait()


def perf_failure(stderr):
    """perf's first line that says something: it starts its complaints with "Error:"."""
    for line in stderr.splitlines():
        line = line.strip()
        if line and line != "Error:" and not line.startswith("[ perf record"):
            return line
    return ""


def perf_refusal(tmp):
    """Why perf cannot sample another process here (not installed, perf_event_paranoid, a
    container that withholds perf events), or None when it can."""
    if not shutil.which("perf"):
        return "perf is not installed (Debian's linux-perf; bench/install-peers.sh brings it)"
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        p = subprocess.run(["perf", "record", "--no-buildid-cache", "-o", os.path.join(tmp, "perf-probe.data"),
                            "-p", str(sleeper.pid), "--", "sleep", "0.1"],
                           capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        return f"perf record could not run: {e}"
    finally:
        sleeper.kill()
        sleeper.wait()
    if p.returncode != 0:
        return f"perf record was refused: {perf_failure(p.stderr) or f'exit status {p.returncode}'}"
    return None


def serving_pids(server):
    """The processes that answer requests: nginx's worker, not its master."""
    pids = server.refresh_pids()
    return [p for p in pids if p != server.proc.pid] if server.name == "nginx" else pids


def record_profile(suite, server, placement, pinned):
    """perf samples the serving processes for exactly as long as a small keep-alive load
    runs (wrk is perf's workload, so the samples start before the first request and stop
    with the last). Returns the perf.data path."""
    path = WRK_CASES["small"][0]
    data = os.path.join(suite.tmp, f"perf-{placement}-{server.name}.data")
    wrk = client_prefix(pinned) + ["wrk", "-t1", "-c50", f"-d{PROFILE_SECONDS}s",
                                   f"http://127.0.0.1:{server.port}{path}"]
    cmd = (["perf", "record", "-F", str(PROFILE_HZ), "--no-buildid-cache", "-o", data, "-p",
            ",".join(str(p) for p in serving_pids(server)), "--"] + wrk)
    pids_at = cmd.index("-p") + 1
    suite.record_command(f"profile {server.name}", cmd[:pids_at] + ["PIDS"] + cmd[pids_at + 1:])
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=PROFILE_SECONDS + 120)
    served = re.search(r"(\d+) requests in", p.stdout)
    if not served:
        raise RuntimeError(perf_failure(p.stderr) or f"perf record exited with {p.returncode}")
    if int(served.group(1)) == 0:
        raise RuntimeError("no request was answered while perf sampled")
    return data


def read_profile(data):
    """The flat profile of perf.data: self time by shared object and symbol, best first."""
    cmd = ["perf", "report", "-i", data, "--stdio", "--no-children", "--show-nr-samples", "--sort", "dso,sym",
           "-t", "\t"]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if p.returncode != 0:
        raise RuntimeError(perf_failure(p.stderr) or f"perf report exited with {p.returncode}")
    rows = []
    for line in p.stdout.splitlines():
        fields = [f.strip() for f in line.split("\t")]  # share, samples, object, symbol
        if line.startswith("#") or len(fields) < 4 or not fields[0].endswith("%"):
            continue
        sym = fields[3]
        rows.append({"share": float(fields[0].rstrip("%")), "samples": int(fields[1]), "kernel": sym.startswith("[k]"),
                     "dso": fields[2], "sym": sym[4:] if re.match(r"\[.\] ", sym) else sym})
    if not rows:
        raise RuntimeError("perf took no sample of the server")
    event = re.search(r"^# Samples: \S+\s+of event '([^']+)'", p.stdout, re.M)
    lost = re.search(r"^# Total Lost Samples: (\d+)", p.stdout, re.M)
    return {
        "samples": sum(r["samples"] for r in rows),
        "event": event.group(1) if event else "?",
        "lost": int(lost.group(1)) if lost else 0,
        "kernel_share": sum(r["share"] for r in rows if r["kernel"]),
        "top": rows[:PROFILE_TOP],
    }


def idle_connections(server, count):
    """Opens `count` keep-alive connections, each sends one GET and reads its reply; they
    stay open while the server's RSS is read. Returns (rss before, rss after) in KiB."""
    request = f"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n".encode()
    if server.authorization:
        request += f"Authorization: {server.authorization}\r\n".encode()
    request += b"\r\n"
    pids = server.refresh_pids()
    time.sleep(0.3)
    before = rss_kib(pids)
    sel = selectors.DefaultSelector()
    done, state = [], {}
    started = failures = 0
    in_flight_max = 200
    deadline = time.monotonic() + 120

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", server.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            return False
        state[s] = bytearray()
        sel.register(s, selectors.EVENT_WRITE)
        return True

    try:
        while len(done) + failures < count:
            if time.monotonic() > deadline:
                raise RuntimeError(f"idle: only {len(done)} of {count} connections after 120 s")
            while started < count and len(state) < in_flight_max:
                started += 1
                if not open_one():
                    failures += 1
            for key, ev in sel.select(timeout=1.0):
                s = key.fileobj
                if ev & selectors.EVENT_WRITE:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        sel.unregister(s)
                        s.close()
                        del state[s]
                        failures += 1
                        continue
                    s.send(request)  # a few dozen bytes into an empty send buffer
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                buf = state[s]
                if not chunk:
                    sel.unregister(s)
                    s.close()
                    del state[s]
                    failures += 1
                    continue
                buf += chunk
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    continue
                m = re.search(rb"(?im)^content-length:\s*(\d+)", bytes(buf[:end]))
                if not m or len(buf) < end + 4 + int(m.group(1)):
                    continue
                if not buf.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError("idle: reply " + bytes(buf[:40]).decode(errors="replace"))
                sel.unregister(s)
                del state[s]
                done.append(s)
        if failures > count // 100:
            raise RuntimeError(f"idle: {failures} connections failed")
        time.sleep(0.5)
        after = rss_kib(server.refresh_pids())
        return before, after, len(done)
    finally:
        for s in list(state) + done:
            s.close()
        sel.close()


def measure_startup(server, pinned):
    """Milliseconds from exec to the first answered request (GET /small.txt → 200)."""
    t0 = server.start(pinned=pinned, wait=False)
    request = f"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode()
    deadline = time.monotonic() + 10
    while True:
        if server.proc.poll() is not None:
            raise RuntimeError(f"{server.name} exited: {server.output_tail()}")
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", server.port))
            s.sendall(request)
            first = s.recv(16)
            if first.startswith(b"HTTP/1.1 200"):
                t1 = time.perf_counter()
                break
        except OSError:
            pass
        finally:
            s.close()
        if time.monotonic() > deadline:
            raise RuntimeError(f"{server.name} did not answer within 10 s")
        time.sleep(0.0002)
    server.pids = process_tree(server.proc.pid)
    if not owns_listener(server.pids, server.port):
        raise RuntimeError(f"port {server.port} is answered by a process that is not ours")
    return (t1 - t0) * 1000


# ---------------------------------------------------------------------------------------
# Cases

HIGHER, LOWER = "higher", "lower"

# (case, metric key, label, unit, better, target)
# target: (peer, op, factor) compared run by run with that peer ("best" = the better peer),
#         or ("abs", op, value) on ombrix's own median.
METRICS = [
    ("small", "rps", "small 1 KiB keep-alive", "req/s", HIGHER, ("lighttpd", ">=", 1.0)),
    ("small", "p99_ms", "small: p99 latency", "ms", LOWER, None),
    ("small", "cpu_us", "small: server CPU per request", "µs", LOWER, None),
    ("close", "rps", "close (new connection per request)", "req/s", HIGHER, ("best", ">=", 1.1)),
    ("close", "p99_ms", "close: p99 latency", "ms", LOWER, None),
    ("close", "cpu_us", "close: server CPU per request", "µs", LOWER, None),
    ("close", "client_us", "close: client (wrk) CPU per request", "µs", LOWER, None),
    ("close", "client_share", "close: client (wrk, one thread) busy, share of a CPU", "", LOWER, None),
    ("range", "rps", "range bytes=1000-1999", "req/s", HIGHER, ("lighttpd", ">=", 1.0)),
    ("range", "cpu_us", "range: server CPU per request", "µs", LOWER, None),
    ("multipart", "rps", "multipart bytes=0-99,1000-1099", "req/s", HIGHER, ("best", ">=", 1.1)),
    ("multipart", "cpu_us", "multipart: server CPU per request", "µs", LOWER, None),
    ("listing", "rps", "listing of 1,000 entries", "req/s", HIGHER, ("nginx", ">=", 10.0)),
    ("listing", "cpu_us", "listing: server CPU per listing", "µs", LOWER, None),
    ("large", "mbps", "large 256 MiB, 4 connections (bigclient)", "MB/s", HIGHER, ("best", ">=", 0.95)),
    ("large", "curl_mbps", "large 256 MiB, curl to /dev/null", "MB/s", HIGHER, None),
    ("auth", "rps", "auth (Basic credentials) small 1 KiB", "req/s", HIGHER, ("lighttpd", ">=", 1.5)),
    ("auth", "p99_ms", "auth: p99 latency", "ms", LOWER, None),
    ("auth", "cpu_us", "auth: server CPU per request", "µs", LOWER, None),
    ("idle", "kib_per_conn", "idle: RSS per keep-alive connection", "KiB", LOWER, ("abs", "<=", 1.0)),
    ("startup", "ms", "startup: exec to first answer", "ms", LOWER, ("abs", "<=", 20.0)),
    ("startup", "size_kib", "binary size (file)", "KiB", LOWER, None),
    ("startup", "stripped_kib", "binary size (stripped)", "KiB", LOWER, None),
]

WRK_CASES = {
    # case: (path, extra headers, check of the sanity reply)
    "small": ("/small.txt", [], lambda st, h, b: st == 200 and len(b) == SMALL_SIZE),
    "close": ("/small.txt", ["Connection: close"], lambda st, h, b: st == 200 and len(b) == SMALL_SIZE),
    "range": ("/big.bin", ["Range: bytes=1000-1999"], lambda st, h, b: st == 206 and len(b) == 1000),
    "multipart": ("/big.bin", ["Range: bytes=0-99,1000-1099"],
                  lambda st, h, b: st == 206 and h.get("content-type", "").startswith("multipart/byteranges")),
    "listing": ("/list/", [], lambda st, h, b: st == 200 and b.count(b"entry-") >= 2 * LISTING_ENTRIES),
    "auth": ("/small.txt", [], lambda st, h, b: st == 200 and len(b) == SMALL_SIZE),
}


class Suite:
    def __init__(self, args):
        self.ombrix = os.path.abspath(args.ombrix)
        self.bigclient = os.path.abspath(args.bigclient)
        self.out = args.out
        self.cases = env_list("BENCH_CASES", ALL_CASES)
        self.placements = env_list("BENCH_PLACEMENTS", ALL_PLACEMENTS)
        self.servers = env_list("BENCH_SERVERS", ALL_SERVERS)
        self.commands = {}
        # results[placement][case][metric][server] = [value per run]
        self.results = {}
        self.iperf = {}  # placement -> {"plain": [..], "zerocopy": [..]}
        self.notes = []
        self.extra = {}  # placement -> idle details
        self.syscalls = {}  # (case, server) -> {syscall: calls per request}
        self.cpu_split = {}  # placement -> server -> [(user µs, kernel µs) per small run]
        self.profiles = {}  # (placement, server) -> flat profile of a small load (profile_case)
        self.profile_notes = []  # why a profile is missing (perf refused, not installed, ...)
        self.engines_seen = {}  # ombrix server name -> the engines its processes held open
        self.perf_refused = None  # why perf cannot sample here ("" when it can; None: not asked yet)

    def conf(self, name, auth):
        return os.path.join(self.tmp, f"{name}{'-auth' if auth else ''}.conf")

    def record_command(self, label, cmd):
        if label not in self.commands:
            self.commands[label] = " ".join(shell_quote(c) for c in cmd).replace(self.tmp, "$TMP")

    def add(self, placement, case, metric, server, value):
        (self.results.setdefault(placement, {}).setdefault(case, {}).setdefault(metric, {})
         .setdefault(server, []).append(value))

    def order(self, run, servers=None):
        s = servers or self.servers
        k = run % len(s)
        return s[k:] + s[:k]

    # -- the cases

    def measure(self, placement, case, run, name, metrics, fn, describe):
        """Runs one measurement of one server; a failure is noted and leaves its values
        empty (None), so the other servers and runs go on and the runs stay aligned."""
        srv = Server(name, self)
        try:
            r = fn(srv)
        except Exception as e:  # one failed measurement must not lose the others
            r = {"failed": f"{type(e).__name__}: {e}"}
        finally:
            srv.stop()
        if srv.exited_alone is not None:
            msg = f"{name} exited by itself ({describe_status(srv.exited_alone)}): {srv.output_tail()[-300:]!r}"
            r["notes"] = (r.get("notes", "") + "; " if r.get("notes") else "") + msg
        for k in metrics:
            self.add(placement, case, k, name, r.get(k))
        if r.get("io"):
            self.engines_seen.setdefault(name, set()).add(r["io"])
        head = f"{placement:8} {case:9} run {run + 1}/{RUNS} {name:12} "
        if "failed" in r:
            self.notes.append(f"{placement} {case} run {run + 1} {name}: FAILED: {r['failed']}")
            log(head + "FAILED: " + r["failed"])
        else:
            log(head + describe(r))
        if r.get("notes"):
            self.notes.append(f"{placement} {case} run {run + 1} {name}: {r['notes']}")
            log(head + "note: " + r["notes"])
        return r

    def wrk_case(self, placement, case, servers=None, key=None):
        """Every server (or `servers`) under case's load; the values go under `key` (the
        case's own name by default)."""
        pinned = placement == "pinned"
        path, headers, check = WRK_CASES[case]
        auth = case == "auth"
        key = key or case

        def one(srv):
            srv.start(auth=auth, pinned=pinned)
            h = list(headers)
            if auth:
                h.append(f"Authorization: {srv.authorization}")
                st, _, _ = fetch(srv.port, path)
                if st != 401:
                    raise RuntimeError(f"without credentials the reply is {st}, not 401")
            st, hd, body = fetch(srv.port, path, dict(x.split(": ", 1) for x in h))
            if not check(st, hd, body):
                raise RuntimeError(f"sanity reply {st} with {len(body)} bytes")
            return run_wrk(self, srv, path, h, pinned, case)

        def describe(r):
            return (f"{r['rps']:>10,.0f} req/s  p99 {fmt(r['p99_ms'])} ms  "
                    f"CPU {fmt(r['cpu_us'])} µs/req")

        metrics = ("rps", "p99_ms", "cpu_us", "client_us", "client_share")
        for run in range(RUNS):
            for name in self.order(run, servers):
                r = self.measure(placement, key, run, name, metrics, one, describe)
                if key == "small":
                    self.note_cpu_split(placement, name, r)

    def floors_case(self, placement):
        """What bounds the targets, whoever serves: lighttpd doing ombrix's work (no stat
        cache), and the kernel's read of the listing's directory on the server's CPU."""
        if "ombrix" in self.servers and "lighttpd" in self.servers:
            for case in SAME_WORK_CASES:
                self.wrk_case(placement, case, ["ombrix", SAME_WORK_PEER], f"same-{case}")
        mine = os.sched_getaffinity(0)
        if placement == "pinned":
            os.sched_setaffinity(0, {int(SERVER_CPU)})
        try:
            for run in range(RUNS):
                us = read_directory_us(os.path.join(self.root, "list"), DIR_READ_PASSES)
                self.add(placement, "floors", "dir_read_us", "kernel", us)
                log(f"{placement:8} floors    run {run + 1}/{RUNS} reading list/ alone: {us:,.0f} µs")
        finally:
            os.sched_setaffinity(0, mine)

    def note_cpu_split(self, placement, name, r):
        """Keeps a small run's user and kernel CPU per request for "Where the time goes"."""
        runs = self.cpu_split.setdefault(placement, {}).setdefault(name, [])
        runs.append((r.get("user_us"), r.get("sys_us")))
        if r.get("user_us") is not None:
            log(f"{placement:8} small     run {len(runs)}/{RUNS} {name:12} "
                f"user {fmt(r['user_us'])} µs/req  kernel {fmt(r['sys_us'])} µs/req"
                + (f"  (engine {r['io']})" if r.get("io") else ""))

    def large_case(self, placement):
        pinned = placement == "pinned"

        def one(srv):
            srv.start(pinned=pinned)
            return {"mbps": run_bigclient(self, srv, pinned), "curl_mbps": run_curl(self, srv, pinned)}

        def describe(r):
            return f"{r['mbps']:>8,.0f} MB/s (4 connections)  curl {r['curl_mbps']:,.0f} MB/s"

        for run in range(RUNS):
            for name in self.order(run):
                self.measure(placement, "large", run, name, ("mbps", "curl_mbps"), one, describe)
            d = self.iperf.setdefault(placement, {"plain": [], "zerocopy": []})
            for key, zc in (("plain", False), ("zerocopy", True)):
                try:
                    d[key].append(run_iperf(self, pinned, zc))
                except (RuntimeError, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
                    self.notes.append(f"{placement} iperf3 {key} run {run + 1}: FAILED: {e}")
            log(f"{placement:8} iperf3    run {run + 1}/{RUNS} "
                + ", ".join(f"{k} {fmt(v[-1]) if v else 'failed'} MB/s" for k, v in d.items()))

    def idle_case(self, placement):
        pinned = placement == "pinned"

        def one(srv):
            srv.start(pinned=pinned)
            fetch(srv.port, "/small.txt")
            before, after, n = idle_connections(srv, IDLE_CONNECTIONS)
            self.extra.setdefault(placement, []).append((run + 1, srv.name, before, after, n))
            return {"kib_per_conn": (after - before) / n, "before": before, "after": after, "n": n}

        def describe(r):
            return (f"RSS {r['before']:,} KiB -> {r['after']:,} KiB over {r['n']:,} connections: "
                    f"{r['kib_per_conn']:.2f} KiB/connection")

        for run in range(RUNS):
            for name in self.order(run):
                self.measure(placement, "idle", run, name, ("kib_per_conn",), one, describe)

    def startup_case(self, placement):
        pinned = placement == "pinned"

        def one(srv):
            times = []
            for i in range(STARTUP_TRIES):
                s = srv if i == 0 else Server(srv.name, self)
                try:
                    times.append(measure_startup(s, pinned))
                finally:
                    s.stop()
                if s.exited_alone is not None:
                    raise RuntimeError(f"exited by itself ({describe_status(s.exited_alone)})")
            return {"ms": statistics.median(times), "size_kib": os.path.getsize(srv.binary) / 1024,
                    "stripped_kib": (self.stripped_size(srv.binary) or 0) / 1024}

        def describe(r):
            return f"{r['ms']:.2f} ms (median of {STARTUP_TRIES}), {r['size_kib']:,.0f} KiB"

        for run in range(RUNS):
            for name in self.order(run):
                self.measure(placement, "startup", run, name, ("ms", "size_kib", "stripped_kib"), one, describe)

    def syscalls_case(self):
        """System calls per request under a short load, counted by strace -c on the
        process that serves (nginx: its worker). Not timed: strace slows every call."""
        for case in SYSCALL_CASES:
            path, headers, _ = WRK_CASES[case]
            for name in self.servers:
                srv = Server(name, self)
                try:
                    srv.start(auth=case == "auth")
                    h = list(headers) + ([f"Authorization: {srv.authorization}"] if case == "auth" else [])
                    pids = srv.refresh_pids()
                    if is_ombrix(name):
                        self.engines_seen.setdefault(name, set()).add(io_engines(pids))
                    target = [p for p in pids if p != srv.proc.pid] if name == "nginx" else [srv.proc.pid]
                    out = os.path.join(self.tmp, f"strace-{case}-{name}.txt")
                    cmd = ["strace", "-f", "-c", "-o", out, "-p", str(target[0])]
                    self.record_command(f"syscalls {name}", cmd)
                    tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        time.sleep(0.5)  # attached to every thread
                        seconds = "3s" if case == "listing" else "1s"  # peers' listings crawl under strace
                        wrk = ["wrk", "-t1", "-c10", f"-d{seconds}"] + sum((["-H", x] for x in h), []) + [
                            f"http://127.0.0.1:{srv.port}{path}"]
                        self.record_command(f"syscalls {case}", wrk)
                        p = subprocess.run(wrk, capture_output=True, text=True, timeout=60)
                        total = int(re.search(r"(\d+) requests in", p.stdout).group(1))
                        if total == 0:
                            raise RuntimeError("no request was answered under strace")
                    finally:
                        tracer.send_signal(signal.SIGINT)
                        tracer.wait(timeout=10)
                    counts = {}
                    for line in open(out):
                        f = line.split()
                        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
                            counts[f[-1]] = int(f[3])
                    per = {k: v / total for k, v in counts.items()}
                    self.syscalls[(case, name)] = per
                    top = sorted(per.items(), key=lambda kv: -kv[1])
                    log(f"syscalls  {case:9} {name:12} {sum(per.values()):5.1f} per request: "
                        + ", ".join(f"{k} {v:.2f}" for k, v in top[:8]))
                except Exception as e:  # informational: note it and go on
                    self.notes.append(f"syscalls {case} {name}: FAILED: {e}")
                    log(f"syscalls  {case:9} {name:12} FAILED: {e}")
                finally:
                    srv.stop()

    def profile_case(self, placement):
        """Where a small keep-alive request's CPU goes, by symbol: perf samples the serving
        processes of a fresh server under a short load of their own, apart from the timed
        runs (sampling costs the server a little). A machine where perf may not sample gets
        a note in the report, not a failed run."""
        if self.perf_refused is None:
            self.perf_refused = perf_refusal(self.tmp) or ""
            if self.perf_refused:
                self.profile_notes.append(self.perf_refused)
                log(f"profile   {self.perf_refused}")
        if self.perf_refused:
            return
        pinned = placement == "pinned"
        path, _, check = WRK_CASES["small"]
        for name in self.servers:
            srv = Server(name, self)
            try:
                srv.start(pinned=pinned)
                st, hd, body = fetch(srv.port, path)
                if not check(st, hd, body):
                    raise RuntimeError(f"sanity reply {st} with {len(body)} bytes")
                prof = read_profile(record_profile(self, srv, placement, pinned))
                if is_ombrix(name):
                    prof["io"] = io_engines(srv.refresh_pids())
                    self.engines_seen.setdefault(name, set()).add(prof["io"])
                self.profiles[(placement, name)] = prof
                log(f"{placement:8} profile   {name:12} {prof['samples']:,} samples of {prof['event']}, "
                    f"kernel {prof['kernel_share']:.0f}%: "
                    + ", ".join(f"{r['sym'][:40]} {r['share']:.1f}%" for r in prof["top"][:4]))
            except Exception as e:  # informational: note it and go on
                self.profile_notes.append(f"{placement} {name}: FAILED: {e}")
                log(f"{placement:8} profile   {name:12} FAILED: {e}")
            finally:
                srv.stop()

    def stripped_size(self, binary):
        out = os.path.join(self.tmp, "stripped")
        p = subprocess.run(["strip", "-o", out, binary], capture_output=True)
        size = os.path.getsize(out) if p.returncode == 0 else None
        if os.path.exists(out):
            os.remove(out)
        return size

    # -- the whole run

    def run(self):
        raise_nofile()
        self.load_before = loadavg()
        self.tmp = tempfile.mkdtemp(prefix="ombrix-bench-")
        os.chmod(self.tmp, 0o755)
        try:
            log(f"fixtures in {self.tmp}")
            self.root = make_fixtures(self.tmp)
            for auth in (False, True):
                with open(self.conf("nginx", auth), "w") as f:
                    f.write(nginx_conf(self.tmp, self.root, auth))
                with open(self.conf("lighttpd", auth), "w") as f:
                    f.write(lighttpd_conf(self.tmp, self.root, auth))
            with open(self.conf(SAME_WORK_PEER, False), "w") as f:
                f.write(lighttpd_conf(self.tmp, self.root, False) + 'server.stat-cache-engine = "disable"\n')
            all_cpus = os.sched_getaffinity(0)
            for placement in self.placements:
                if placement == "pinned":
                    os.sched_setaffinity(0, {int(CLIENT_CPU)})  # our own client work: CPU 0
                try:
                    for case in self.cases:
                        if case in WRK_CASES:
                            self.wrk_case(placement, case)
                        elif case == "large":
                            self.large_case(placement)
                        elif case == "floors":
                            self.floors_case(placement)
                        elif case == "idle":
                            self.idle_case(placement)
                        elif case == "startup":
                            self.startup_case(placement)
                        elif case == "syscalls":
                            if placement == self.placements[0]:
                                self.syscalls_case()
                            self.profile_case(placement)
                finally:
                    os.sched_setaffinity(0, all_cpus)
            self.confs = {n: open(self.conf(n.removesuffix("-auth"), n.endswith("-auth"))).read().replace(self.tmp, "$TMP")
                          for n in ("nginx", "nginx-auth", "lighttpd", "lighttpd-auth", SAME_WORK_PEER)}
        finally:
            for s in list(Server.running):
                s.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)
        self.load_after = loadavg()
        self.elapsed = time.monotonic() - START
        report = self.report()
        print(report)
        if self.out:
            with open(self.out, "w") as f:
                f.write(report)
            log(f"wrote {self.out}")

    # -- the table

    def row(self, placement, case, metric, better, target, ours_name):
        """The medians of every server, and for ours_name (one ombrix engine) its ratio to
        the better peer and whether the target is met."""
        med = self.medians(placement, case, metric)
        ratio = self.ratio(placement, case, metric, better, ours_name, PEERS)
        met = None
        if target and ours_name in med:
            peer, op, value = target
            got = (med[ours_name] if peer == "abs" else ratio if peer == "best"
                   else self.ratio(placement, case, metric, better, ours_name, [peer]))
            if got is not None:
                met = got >= value if op == ">=" else got <= value
        return med, ratio, met

    def medians(self, placement, case, metric):
        """Each server's median over the runs that gave a value."""
        data = self.results.get(placement, {}).get(case, {}).get(metric, {})
        return {server: statistics.median(vals)
                for server, vals in ((s, [v for v in vs if v is not None]) for s, vs in data.items()) if vals}

    def ratio(self, placement, case, metric, better, ours_name, peers):
        """The median of ours_name's run-by-run ratio to the better of `peers` in that run."""
        data = self.results.get(placement, {}).get(case, {}).get(metric, {})
        pick = max if better == HIGHER else min
        rs = []
        for i, ours in enumerate(data.get(ours_name, [])):
            theirs = [data[p][i] for p in peers
                      if p in data and i < len(data[p]) and data[p][i] is not None]
            if ours is not None and theirs and pick(theirs):
                rs.append(ours / pick(theirs))
        return statistics.median(rs) if rs else None

    def report(self):
        lines = []
        w = lines.append
        w("# ombrix benchmarks: side by side with nginx and lighttpd")
        w("")
        w(f"Written by `make bench` (bench/run.py) on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC"
          f"{' — QUICK smoke run, not a measurement' if QUICK else ''}.")
        w("")
        w("## Machine")
        w("")
        used = len(os.sched_getaffinity(0))
        w(f"- nproc: {os.cpu_count()}" + (f"; the suite and every process it started ran on {used} of them "
                                          f"(CPUs {', '.join(str(c) for c in sorted(os.sched_getaffinity(0)))})"
                                          if used < os.cpu_count() else ""))
        w(f"- CPU: {cpu_model()}")
        w(f"- kernel: {platform.release()}")
        w(f"- load average (1, 5, 15 min) at the start: {self.load_before}; at the end: {self.load_after} "
          f"(other work on the machine skews absolute numbers; the suite took {self.elapsed / 60:.1f} min)")
        w(f"- ombrix: commit {git_commit()}, {self.ombrix}")
        for name, cmd in (("nginx", ["nginx", "-v"]), ("lighttpd", ["lighttpd", "-v"]),
                          ("wrk", ["wrk", "-v"]), ("iperf3", ["iperf3", "-v"]), ("curl", ["curl", "-V"])):
            w(f"- {name}: {version_of(cmd)}")
        w("")
        w(f"Each value is the median of {RUNS} run(s); the ratio is ombrix : the better peer of the same run, "
          "computed run by run, then the median, once for each I/O engine of ombrix. For 'lower is better' rows "
          "a ratio below 1 is ombrix ahead. Servers run one after another, in an order that rotates from run to "
          f"run, each a fresh process, with {DURATION} s of load per measurement.")
        w("")
        w(self.engines_sentence())
        w("")
        for placement in self.placements:
            title = ("unpinned (no CPU placement)" if placement == "unpinned"
                     else f"pinned (server on CPU {SERVER_CPU}, client on CPU {CLIENT_CPU}, via taskset)")
            w(f"## Results: {title}")
            w("")
            ours = [n for n in OMBRIX_ENGINES if n in self.servers]
            w(table_row(["case", "unit", "better", *(self.server_label(s) for s in ALL_SERVERS),
                         *(f"{self.engine_label(n)} : best peer" for n in ours), "target",
                         *(f"met ({self.engine_label(n)})" for n in ours)]))
            w("|---|---|---|" + "---:|" * (len(ALL_SERVERS) + len(ours)) + "---|" * (1 + len(ours)))
            for case, metric, label, unit, better, target in METRICS:
                if case not in self.cases:
                    continue
                rows = {n: self.row(placement, case, metric, better, target, n) for n in ours}
                med = self.row(placement, case, metric, better, target, None)[0]
                cells = [fmt(med.get(s)) for s in ALL_SERVERS]
                ratios = ["" if rows[n][1] is None else f"{rows[n][1]:.2f}×" for n in ours]
                mets = ["" if rows[n][2] is None else ("yes" if rows[n][2] else "**no**") for n in ours]
                tgt = ""
                if target:
                    peer, op, value = target
                    opt = "≥" if op == ">=" else "≤"
                    tgt = (f"{opt} {value} {unit}" if peer == "abs"
                           else f"{opt} {value}× {'best peer' if peer == 'best' else peer}")
                w(table_row([label, unit, better, *cells, *ratios, tgt, *mets]))
            if placement in self.iperf:
                d = self.iperf[placement]
                w("")
                w(f"Loopback limit (iperf3, one stream, median): {statistics.median(d['plain']):,.0f} MB/s; "
                  f"with --zerocopy {statistics.median(d['zerocopy']):,.0f} MB/s.")
            w("")
        self.report_floors(w)
        w("## Targets (ratios to the best peer, from issue 7)")
        w("")
        w("small and range ≥ 1.0× lighttpd req/s without caching open files; close and multipart ≥ 1.1× the "
          "best peer; auth ≥ 1.5× lighttpd; listing ≥ 10× nginx autoindex; large ≥ 0.95× the best peer with "
          "the same client; idle ≤ 1 KiB per connection at 10,000 connections; startup ≤ 20 ms.")
        w("")
        w("## How it was measured")
        w("")
        w(f"- Fixtures (temporary directory): `small.txt` ({SMALL_SIZE} bytes), `big.bin` ({BIG_SIZE >> 20} MiB), "
          f"`list/` with {LISTING_ENTRIES:,} files named `entry-NNNNNNNNNNNNNN` (20 characters).")
        w("- ombrix listens on 9090, nginx on 127.0.0.1:9181, lighttpd on 127.0.0.1:9182, iperf3 on 9183"
          + (", all inside a network namespace of the suite's own (`unshare --net`, loopback only, the kernel's "
             "default network settings), so no other server on the machine shares these ports."
             if in_private_network() else ", on the machine's own loopback."))
        w("- Server CPU per request: utime+stime of every process of the server (nginx: master and worker; all "
          "threads) from /proc/PID/stat before and after the load, divided by the requests wrk counted.")
        w(f"- idle: {IDLE_CONNECTIONS:,} connections (at most 200 connecting at once), each sends one "
          "`GET /small.txt` and reads the whole reply, then stays open; the server's VmRSS (all its processes) from "
          "/proc/PID/status before the first and 0.5 s after the last → (after − before) / connections. The suite "
          "raises its RLIMIT_NOFILE to the hard limit first; the servers inherit it.")
        w(f"- startup: from just before exec to the first `HTTP/1.1 200` of `GET /small.txt` (connect retried "
          f"every 0.2 ms), median of {STARTUP_TRIES} starts per run. Binary size: the file as built or "
          "installed, and after `strip` (Debian's nginx and lighttpd come stripped; all three use shared libraries).")
        w("- auth: ombrix runs without `-n` and its USERNAME/PASSWORD are read from its output; nginx `auth_basic` "
          "and lighttpd `mod_auth` (htpasswd backend) read the same htpasswd file made by `htpasswd -b -s` "
          "(one SHA-1 per check). Each server's sanity check also sees a 401 without credentials.")
        w("- Every measurement starts with one request whose status and body are checked (200/206, the length, "
          "multipart/byteranges, the listing's entries).")
        w("")
        w("### Commands (first run of each; pinned runs prefix `taskset -c 1` for servers, `taskset -c 0` for clients)")
        w("")
        w("```")
        for k, v in self.commands.items():
            w(f"{k}: {v}")
        w("```")
        w("")
        w("### Peer configurations ($TMP is the run's temporary directory)")
        for n, text in getattr(self, "confs", {}).items():
            w("")
            w(f"`{n}.conf`:")
            w("")
            w("```")
            w(text.rstrip())
            w("```")
        w("")
        if self.syscalls:
            w("## System calls per request (strace -c, unpinned, under `wrk -t1 -c10 -d1s` (listing: 3 s); not timed)")
            w("")
            w("On io_uring, one `io_uring_enter` submits a batch of operations (accepts, receives, sends, file "
              "opens, reads and closes) and collects their completions; the operations it carries are no calls of "
              "their own, so `io_uring_enter` per request is the io_uring engine's count of kernel crossings for "
              "the I/O, and the rest of its row is what still goes to the kernel directly.")
            w("")
            w("| case | server | per request | io_uring_enter per request | the most frequent, per request |")
            w("|---|---|---:|---:|---|")
            for (case, name), per in self.syscalls.items():
                top = sorted(per.items(), key=lambda kv: -kv[1])
                w(table_row([case, self.server_label(name), f"{sum(per.values()):.1f}", self.enter_cell(name, per),
                             ", ".join(f"{k} {v:.2f}" for k, v in top if v >= 0.05)]))
            w("")
        self.report_where_time_goes(w)
        w("## Every run")
        w("")
        w("| placement | case | metric | server | values |")
        w("|---|---|---|---|---|")
        for placement, cases in self.results.items():
            for case, metrics in cases.items():
                for metric, servers in metrics.items():
                    for server, vals in servers.items():
                        w(f"| {placement} | {case} | {metric} | {self.server_label(server)} | "
                          f"{', '.join(fmt(v) for v in vals)} |")
        for placement, rows in self.extra.items():
            for run, name, before, after, n in rows:
                w(f"| {placement} | idle | RSS before → after (KiB) | {self.server_label(name)} | run {run}: "
                  f"{before:,} → {after:,} over {n:,} |")
        for placement, d in self.iperf.items():
            w(f"| {placement} | loopback | iperf3 MB/s | — | {', '.join(fmt(v) for v in d['plain'])} |")
            w(f"| {placement} | loopback | iperf3 --zerocopy MB/s | — | {', '.join(fmt(v) for v in d['zerocopy'])} |")
        if self.notes:
            w("")
            w("Notes from wrk:")
            w("")
            for n in self.notes:
                w(f"- {n}")
        w("")
        return "\n".join(lines)

    def engine_label(self, name):
        """The engine an ombrix server ran on: the one its OMBRIX_IO setting should give, or
        what its processes held open instead ("auto→epoll" when io_uring was refused)."""
        io, expected = OMBRIX_ENGINES[name]
        seen = self.engines_seen.get(name, set())
        if not seen or seen == {expected}:  # not seen: no measurement got that far
            return expected
        return f"{io or 'auto'}→{' / '.join(sorted(seen))}"

    def server_label(self, name):
        if name == SAME_WORK_PEER:
            return "lighttpd (stat cache off)"
        return f"ombrix ({self.engine_label(name)})" if is_ombrix(name) else name

    def report_floors(self, w):
        if "floors" not in self.cases:
            return
        w("## Floors: what bounds the targets on this machine")
        w("")
        same = [(p, c) for p in self.placements for c in SAME_WORK_CASES
                if "ombrix" in self.medians(p, f"same-{c}", "rps")]
        if same:
            w("### The same work: lighttpd without its stat cache")
            w("")
            w("lighttpd keeps what it learnt of a file between requests (its stat cache). With "
              "`server.stat-cache-engine = \"disable\"` it opens, checks and closes the file on every request, as "
              "ombrix does (nothing is cached between requests). The same loads as the table's, the two servers run "
              "alternately; the ratio is taken run by run. For reference, the last column is lighttpd as configured "
              "for the targets, from the table above.")
            w("")
            w("| placement | case | ombrix (io_uring) req/s | lighttpd (stat cache off) req/s | ombrix : it | "
              "ombrix CPU µs/req | its CPU µs/req | lighttpd (stat cache on) req/s |")
            w("|---|---|---:|---:|---:|---:|---:|---:|")
            for p, c in same:
                rps, cpu = self.medians(p, f"same-{c}", "rps"), self.medians(p, f"same-{c}", "cpu_us")
                ratio = self.ratio(p, f"same-{c}", "rps", HIGHER, "ombrix", [SAME_WORK_PEER])
                w(table_row([p, c, fmt(rps.get("ombrix")), fmt(rps.get(SAME_WORK_PEER)),
                             "" if ratio is None else f"{ratio:.2f}×",
                             fmt(cpu.get("ombrix")), fmt(cpu.get(SAME_WORK_PEER)),
                             fmt(self.medians(p, c, "rps").get("lighttpd"))]))
            w("")
        if "close" in self.cases:
            w("### The client of the close case")
            w("")
            w("wrk runs one thread. The table's rows \"close: client (wrk) CPU per request\" and its busy share "
              "tell whether the client set the pace: a share near 1.0 means wrk had a whole CPU's worth of work, "
              "most of it in the kernel opening and closing connections, and no server could be answered faster "
              "by it.")
            w("")
        dirs = [(p, m["kernel"]) for p in self.placements
                if "kernel" in (m := self.medians(p, "floors", "dir_read_us"))]
        if dirs:
            w("### Reading the listing's directory")
            w("")
            w(f"The kernel's part of any listing of `list/`: open, `getdents64` until the end and close, "
              f"from this script through ctypes, median of {DIR_READ_PASSES} passes per run (pinned: on the "
              f"server's CPU {SERVER_CPU}), on the file system of the fixtures: "
              + "; ".join(f"{p} {v:,.0f} µs" for p, v in dirs)
              + ". The listing target (≥ 10× nginx) asks for at most 300 µs of CPU per listing, reply included.")
            w("")

    def enter_cell(self, name, per):
        """io_uring_enter calls per request, for an ombrix engine; the peers run on epoll."""
        return f"{per.get('io_uring_enter', 0):.2f}" if is_ombrix(name) and per is not None else "—"

    def engines_sentence(self):
        parts = []
        for name, (io, expected) in OMBRIX_ENGINES.items():
            if name not in self.servers:
                continue
            setting = f"OMBRIX_IO={io}" if io else "OMBRIX_IO unset (io_uring first, epoll when refused)"
            seen = self.engines_seen.get(name)
            held = (f"its processes held {' / '.join(sorted(seen))} open" if seen
                    else "no measurement read its descriptors")
            parts.append(f"{self.server_label(name)} runs with {setting}; {held}")
        return "ombrix runs once per I/O engine: " + "; ".join(parts) + "."

    def report_where_time_goes(self, w):
        """User and kernel CPU per small request from the timed runs, and the top symbols of
        the separate perf pass."""
        if not self.cpu_split and not self.profiles and not self.profile_notes:
            return
        w("## Where the time goes: small 1 KiB keep-alive")
        w("")
        w("User and kernel CPU per request: utime and stime of the serving processes (all of them, all "
          "threads) from /proc/PID/stat before and after each timed `small` load, divided by the requests "
          f"wrk counted; median of {RUNS} run(s). Profile: a fresh server under a separate "
          f"`wrk -t1 -c50 -d{PROFILE_SECONDS}s` load of `/small.txt`, sampled by `perf record -F {PROFILE_HZ} "
          "-p PIDS` (nginx: its worker) for exactly that load, then `perf report --no-children --sort dso,sym`: "
          "self time by symbol; k = kernel, u = user space (its object in brackets). Sampling slows the server "
          "a little; the profile's load is not timed. System calls and `io_uring_enter` calls per request: the "
          "`small` row of the strace pass (unpinned, one for all placements; on io_uring a request's receive, file "
          "reads and send travel inside `io_uring_enter`, whose kernel time is in the kernel column).")
        w("")
        w("| placement | server | user µs/req | kernel µs/req | kernel share of CPU | kernel share of samples "
          "| system calls/req | io_uring_enter/req |")
        w("|---|---|---:|---:|---:|---:|---:|---:|")
        for placement in self.placements:
            for name in self.servers:
                runs = self.cpu_split.get(placement, {}).get(name, [])
                user = statistics.median([u for u, _ in runs if u is not None] or [None])
                system = statistics.median([k for _, k in runs if k is not None] or [None])
                share = (f"{100 * system / (user + system):.0f}%"
                         if user is not None and system is not None and user + system > 0 else "—")
                prof = self.profiles.get((placement, name))
                sampled = "—" if prof is None else f"{prof['kernel_share']:.0f}%"
                calls = self.syscalls.get(("small", name))
                w(table_row([placement, self.server_label(name), fmt(user), fmt(system), share, sampled,
                             "—" if calls is None else f"{sum(calls.values()):.1f}", self.enter_cell(name, calls)]))
        w("")
        for placement in self.placements:
            names = [n for n in self.servers if (placement, n) in self.profiles]
            if not names:
                continue
            profs = [self.profiles[(placement, n)] for n in names]
            w(f"Top symbols, {placement}:")
            w("")
            w("| # | " + " | ".join(self.server_label(n) for n in names) + " |")
            w("|---:|" + "---|" * len(names))
            for i in range(PROFILE_TOP):
                cells = [symbol_cell(p["top"][i]) if i < len(p["top"]) else "" for p in profs]
                w(f"| {i + 1} | " + " | ".join(cells) + " |")
            counts = [f"{p['samples']:,} of {p['event']}" + (f", {p['lost']:,} lost" if p["lost"] else "")
                      for p in profs]
            w("| samples | " + " | ".join(counts) + " |")
            w("")
        events = {p["event"] for p in self.profiles.values()}
        if any(e.startswith("cpu-clock") for e in events):
            w("The sampling event is `cpu-clock`, a timer (perf takes it when the machine offers no hardware "
              "cycle counter): kernel code that runs with interrupts off is charged to the place where they come "
              "back on.")
            w("")
        if any(":" in e and "u" in e.split(":", 1)[1] and "k" not in e.split(":", 1)[1] for e in events):
            w("perf sampled user space only here (perf_event_paranoid): the kernel's share of the samples is "
              "missing, not zero.")
            w("")
        for n in self.profile_notes:
            w(f"- profile: {n}")
        if self.profile_notes:
            w("")
        if "syscalls" not in self.cases:
            w("(No profile: it runs with the `syscalls` case.)")
            w("")
        if "small" not in self.cases:
            w("(No user and kernel CPU: they come from the timed runs of the `small` case.)")
            w("")


def table_row(cells):
    return "| " + " | ".join(cells) + " |"


def symbol_cell(row):
    """One profile line for a Markdown table: share, side, a shortened symbol, its object."""
    where = "k" if row["kernel"] else f"u ({os.path.basename(row['dso'])})"
    return f"{row['share']:.1f}% {where} `{short_symbol(row['sym'])}`".replace("|", "\\|")


def short_symbol(name, width=60):
    """A C++ symbol without its parameter list (perf shows it demangled), cut to a width a
    table cell can hold."""
    if name.endswith(")") or name.endswith(") const"):
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            if name[i] == ")":
                depth += 1
            elif name[i] == "(":
                depth -= 1
                if depth == 0:
                    if i > 0:
                        name = name[:i]
                    break
    return name if len(name) <= width else name[:width - 1] + "…"


def fmt(v):
    if v is None:
        return "—"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def shell_quote(s):
    return s if re.fullmatch(r"[\w@%+=:,./-]+", s) else "'" + s.replace("'", "'\\''") + "'"


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def version_of(cmd):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        text = (p.stdout + p.stderr).strip().splitlines()
        return text[0] if text else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "not found"


def git_commit():
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        p = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
        changed = subprocess.run(["git", "-C", here, "status", "--porcelain", "--untracked-files=no"],
                                 capture_output=True, text=True).stdout.splitlines()
        # The results file is this suite's own output, rewritten by every run.
        dirty = [line for line in changed if not line.endswith("bench/RESULTS.md")]
        return (p.stdout.strip() or "?") + (" with uncommitted changes in the work tree" if dirty else "")
    except OSError:
        return "?"


def loadavg():
    try:
        return " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        return "?"


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < IDLE_CONNECTIONS + 1000:
        log(f"warning: only {soft} open files allowed; the idle case needs {IDLE_CONNECTIONS + 1000}")


def enter_private_network():
    """Runs the suite in a network namespace of its own (a private loopback): port 9090 and
    the peers' ports cannot collide with servers others run on the machine, and nothing of
    theirs reaches ours. BENCH_NETNS=0 keeps the machine's own network."""
    if os.environ.get("OMBRIX_BENCH_IN_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.environ.get("BENCH_NETNS", "1") != "1":
        return
    unshare, ip = shutil.which("unshare"), shutil.which("ip")
    if os.geteuid() != 0 or not unshare or not ip:
        log("note: not root or no unshare/ip: running on the machine's own loopback")
        return
    if subprocess.run([unshare, "--net", "true"], capture_output=True).returncode != 0:
        log("note: no network namespace here: running on the machine's own loopback")
        return
    env = dict(os.environ, OMBRIX_BENCH_IN_NETNS="1")
    sys.stdout.flush()
    os.execve(unshare, [unshare, "--net", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)


def in_private_network():
    return os.environ.get("OMBRIX_BENCH_IN_NETNS") == "1"


def confine_to_suite_cpus():
    """On a machine with more than two CPUs the suite and what it starts inherit CPUs 0 and 1."""
    cpus = os.sched_getaffinity(0)
    if os.environ.get("BENCH_ALL_CPUS") == "1" or len(cpus) <= len(SUITE_CPUS) or not SUITE_CPUS <= cpus:
        return
    os.sched_setaffinity(0, SUITE_CPUS)
    log(f"running on CPUs {sorted(SUITE_CPUS)} of {len(cpus)} (BENCH_ALL_CPUS=1 uses all)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ombrix", required=True, help="the optimised ombrix binary")
    ap.add_argument("--bigclient", required=True, help="bench/bigclient built from bench/bigclient.cpp")
    ap.add_argument("--out", default=None, help="where to write the Markdown report (RESULTS.md)")
    args = ap.parse_args()
    for tool in ("wrk", "nginx", "lighttpd", "iperf3", "curl", "htpasswd", "taskset"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"bench: {tool} is missing (make bench installs it)")
    for path in (args.ombrix, args.bigclient):
        if not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} is not built")

    confine_to_suite_cpus()
    enter_private_network()

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    suite = Suite(args)
    try:
        suite.run()
    except KeyboardInterrupt:
        sys.exit("bench: interrupted; everything started was stopped")
    log("done")


if __name__ == "__main__":
    main()
