"""The loads and the measurements: wrk, the large-file clients, iperf3, perf, strace, the
idle connections, the start-up clock and the kernel's own read of a directory. Each runs
its tool, reads the server's CPU or memory from /proc around it, and returns numbers."""

import ctypes
import errno
import http.client
import os
import platform
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

from . import parsers
from .procfs import cpu_times, io_engines, listening_inodes, owns_listener, port_answers, process_tree, rss_kib
from .settings import (BIG_SIZE, CLIENT_CPU, DURATION, IPERF_PORT, IPERF_SECONDS, PROFILE_HZ, PROFILE_SECONDS,
                       PROFILE_TOP, SERVER_CPU, is_ombrix)


def fetch(port, path, headers=None, method="GET"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body
    finally:
        c.close()


def client_prefix(pinned, cpus=None):
    """taskset for a client: on `cpus` (a CPU list such as "8-14") when given, else on the
    pinned placement's client CPU, else nothing."""
    return ["taskset", "-c", cpus] if cpus else ["taskset", "-c", CLIENT_CPU] if pinned else []


def run_wrk(suite, server, path, headers, pinned, label, client_cpus=None, threads=1, connections=50):
    url = f"http://127.0.0.1:{server.port}{path}"
    cmd = client_prefix(pinned, client_cpus) + ["wrk", f"-t{threads}", f"-c{connections}", f"-d{DURATION}s",
                                                "--latency"]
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
    w = parsers.parse_wrk(out)
    total, load_ms = w["requests"], w["load_ms"]
    notes = []
    if not alive:
        notes.append("the server was gone at the end of the load (no CPU reading)")
    if w["non_2xx"]:
        notes.append(f"{w['non_2xx']} non-2xx replies")
    if w["socket_errors"]:
        notes.append("socket errors: " + w["socket_errors"])
    measured = total and cpu1 is not None

    def per_request(side):
        return (cpu1[side] - cpu0[side]) * 1e6 / total if measured else None

    user_us, sys_us = per_request(0), per_request(1)
    busy = sum(cpu1) - sum(cpu0) if measured else None
    return {
        # CPUs the server kept busy: its CPU seconds over the seconds of load
        "cpus_busy": busy * 1000 / load_ms if busy is not None and load_ms else None,
        "rps": w["rps"],
        "p99_ms": w["p99_ms"],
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


def run_bigclient(suite, server, pinned, client_cpus=None, connections=4):
    cmd = client_prefix(pinned, client_cpus) + [suite.bigclient, "127.0.0.1", str(server.port), "/big.bin",
                                                str(DURATION), str(connections)]
    if server.authorization:
        cmd.append(server.authorization)
    suite.record_command(f"large {server.name}", cmd)
    cpu0 = cpu_times(server.refresh_pids())
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=DURATION + 60)
    alive = server.proc.poll() is None
    cpu1 = cpu_times(server.refresh_pids()) if alive else None
    if p.returncode != 0:
        raise RuntimeError(f"bigclient failed: {p.stderr} {p.stdout}")
    mbps, received = parsers.parse_bigclient(p.stdout)
    # The server's CPU for what it sent: where the client's copies set the rate, this tells
    # the servers' work apart.
    cpu = sum(cpu1) - sum(cpu0) if cpu1 is not None and received else None
    return {"mbps": mbps, "cpu_ms_per_gib": cpu * 1e3 * (1 << 30) / received if cpu is not None else None}


def run_curl(suite, server, pinned):
    cmd = client_prefix(pinned) + ["curl", "-s", "-o", "/dev/null", "-w",
                                   "%{http_code} %{size_download} %{speed_download}",
                                   f"http://127.0.0.1:{server.port}/big.bin"]
    suite.record_command(f"large-curl {server.name}", cmd)
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    code, size, mbps = parsers.parse_curl(p.stdout)
    if code != 200 or size != BIG_SIZE:
        raise RuntimeError(f"curl got {code} with {size} bytes")
    return mbps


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
        return parsers.parse_iperf(p.stdout)
    finally:
        if srv.poll() is None:
            srv.send_signal(signal.SIGTERM)
            try:
                srv.wait(timeout=5)
            except subprocess.TimeoutExpired:
                srv.kill()
                srv.wait()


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
        return f"perf record was refused: {parsers.perf_failure(p.stderr) or f'exit status {p.returncode}'}"
    return None


def record_profile(suite, server, path, placement, pinned):
    """perf samples the serving processes for exactly as long as a small keep-alive load
    runs (wrk is perf's workload, so the samples start before the first request and stop
    with the last). Returns the perf.data path."""
    data = os.path.join(suite.tmp, f"perf-{placement}-{server.name}.data")
    wrk = client_prefix(pinned) + ["wrk", "-t1", "-c50", f"-d{PROFILE_SECONDS}s",
                                   f"http://127.0.0.1:{server.port}{path}"]
    cmd = (["perf", "record", "-F", str(PROFILE_HZ), "--no-buildid-cache", "-o", data, "-p",
            ",".join(str(p) for p in server.serving_pids()), "--"] + wrk)
    pids_at = cmd.index("-p") + 1
    suite.record_command(f"profile {server.name}", cmd[:pids_at] + ["PIDS"] + cmd[pids_at + 1:])
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=PROFILE_SECONDS + 120)
    served = parsers.requests_served(p.stdout)
    if served is None:
        raise RuntimeError(parsers.perf_failure(p.stderr) or f"perf record exited with {p.returncode}")
    if served == 0:
        raise RuntimeError("no request was answered while perf sampled")
    return data


def read_profile(data):
    """The flat profile of perf.data: self time by shared object and symbol, best first."""
    cmd = ["perf", "report", "-i", data, "--stdio", "--no-children", "--show-nr-samples", "--sort", "dso,sym",
           "-t", "\t"]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if p.returncode != 0:
        raise RuntimeError(parsers.perf_failure(p.stderr) or f"perf report exited with {p.returncode}")
    try:
        return parsers.parse_perf_report(p.stdout, PROFILE_TOP)
    except ValueError as e:
        raise RuntimeError(str(e)) from None


def count_syscalls(suite, server, case, path, headers):
    """System calls per request of the process that serves (nginx: its worker) under a
    short wrk load, counted by strace -c. Not timed: strace slows every call."""
    pids = server.refresh_pids()
    target = [p for p in pids if p != server.proc.pid] if server.name == "nginx" else [server.proc.pid]
    out = os.path.join(suite.tmp, f"strace-{case}-{server.name}.txt")
    cmd = ["strace", "-f", "-c", "-o", out, "-p", str(target[0])]
    suite.record_command(f"syscalls {server.name}", cmd)
    tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)  # attached to every thread
        seconds = "3s" if case == "listing" else "1s"  # peers' listings crawl under strace
        wrk = ["wrk", "-t1", "-c10", f"-d{seconds}"] + sum((["-H", x] for x in headers), []) + [
            f"http://127.0.0.1:{server.port}{path}"]
        suite.record_command(f"syscalls {case}", wrk)
        p = subprocess.run(wrk, capture_output=True, text=True, timeout=60)
        total = parsers.requests_served(p.stdout) or 0
        if total == 0:
            raise RuntimeError("no request was answered under strace")
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=10)
    counts = parsers.parse_strace_summary(open(out).read())
    return {k: v / total for k, v in counts.items()}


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
                ok = parsers.reply_state(buf)
                if ok is None:
                    continue
                if not ok:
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


def keep_alive_requests(port, request, count):
    """Sends `request` `count` times, one after another, on one keep-alive connection, each
    after the whole 200 reply to the one before."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        for _ in range(count):
            s.sendall(request)
            buf = bytearray()
            while (ok := parsers.reply_state(buf)) is None:
                chunk = s.recv(65536)
                if not chunk:
                    raise RuntimeError(f"the server closed the connection after {len(buf)} bytes of a reply")
                buf += chunk
            if not ok:
                raise RuntimeError("reply " + bytes(buf[:40]).decode(errors="replace"))


def callgrind_instructions(suite, cmd, port, request, count, label):
    """The user-space instructions (callgrind's Ir: the program and every library it runs)
    of `cmd`, a server that ends by itself after `count` replies, over `count` keep-alive
    requests."""
    out = os.path.join(suite.tmp, f"callgrind-{label}-{count}.out")
    full = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + cmd + [str(count)]
    suite.record_command(f"instructions {label}", full[:2] + ["--callgrind-out-file=OUT"] + full[3:])
    proc = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not port_answers(port):  # one connection more in every run: it cancels out
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{label} did not listen under callgrind")
            time.sleep(0.05)
        keep_alive_requests(port, request, count)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    with open(out) as f:
        return parsers.parse_callgrind_total(f.read())


def instructions_per_request(suite, cmd, port, request, counted, base, label):
    """Instructions per request: the difference of two runs, base + counted and base
    requests, over `counted`; start-up and exit cancel out."""
    more = callgrind_instructions(suite, cmd, port, request, base + counted, label)
    fewer = callgrind_instructions(suite, cmd, port, request, base, label)
    return (more - fewer) / counted
