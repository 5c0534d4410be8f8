"""The cases: each one starts every server (a fresh process per measurement, in an order
that rotates from run to run), puts its load on it, and keeps the numbers in the results."""

import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from . import loads
from .loads import fetch
from .procfs import io_engines, loadavg, raise_nofile
from .servers import Server, describe_status, make_fixtures, write_configurations
from .settings import (MACHINE_CPUS, ALL_CASES, ALL_PLACEMENTS, ALL_SERVERS, CLIENT_CPU, DIR_READ_PASSES, IDLE_CONNECTIONS,
                       FLOOR, FLOORS, FLOOR_BASE_REQUESTS, FLOOR_CASES, FLOOR_COUNTED_REQUESTS, FLOOR_PORT, LISTING_ENTRIES, RUNS,
                       SCALE_CONNECTIONS_PER_THREAD, SCALE_LARGE_CONNECTIONS, SCALE_MIN_CPUS,
                       SCALE_SERVER_CPUS, SERVER_CPU, SMALL_SIZE, START, STARTUP_TRIES, SYSCALL_CASES, env_list, is_ombrix, log,
                       serves_case)
from .stats import Results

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


def cpu_list(cpus):
    """taskset's list of CPUs: runs of consecutive ones as ranges ("1-6", "7-14", "3")."""
    runs = []
    for c in cpus:
        if runs and runs[-1][1] == c - 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return ",".join(f"{a}-{b}" if a != b else str(a) for a, b in runs)


def shell_quote(s):
    return s if re.fullmatch(r"[\w@%+=:,./-]+", s) else "'" + s.replace("'", "'\\''") + "'"


class Suite:
    def __init__(self, args):
        self.ombrix = os.path.abspath(args.ombrix)
        self.bigclient = os.path.abspath(args.bigclient)
        self.floor = os.path.abspath(args.floor) if args.floor else None
        self.out = args.out
        self.cases = env_list("BENCH_CASES", ALL_CASES)
        self.placements = env_list("BENCH_PLACEMENTS", ALL_PLACEMENTS)
        self.servers = env_list("BENCH_SERVERS", ALL_SERVERS)
        if not self.floor and any(f in self.servers for f in FLOORS):
            self.servers = [s for s in self.servers if s not in FLOORS]
            log("no floor server given (--floor): the floors are left out")
        self.commands = {}
        self.results = Results()
        self.iperf = {}  # placement -> {"plain": [..], "zerocopy": [..]}
        self.notes = []
        self.extra = {}  # placement -> idle details
        self.syscalls = {}  # (case, server) -> {syscall: calls per request}
        self.cpu_split = {}  # placement -> server -> [(user µs, kernel µs) per small run]
        self.profiles = {}  # (placement, server) -> flat profile of a small load (profile_case)
        self.profile_notes = []  # why a profile is missing (perf refused, not installed, ...)
        self.engines_seen = {}  # ombrix server name -> the engines its processes held open
        self.perf_refused = None  # why perf cannot sample here ("" when it can; None: not asked yet)
        self.confs = {}
        self.scaling_note = None  # why the scaling case did not run
        self.scaling_cpus = {}  # server CPU count -> taskset's list
        self.scaling_client = None
        self.floor_instructions = None  # the floor's user-space instructions per small request
        self.floor_notes = []

    def conf(self, name, auth, workers=None):
        return os.path.join(self.tmp, f"{name}{'-auth' if auth else ''}{f'-w{workers}' if workers else ''}.conf")

    def record_command(self, label, cmd):
        if label not in self.commands:
            self.commands[label] = " ".join(shell_quote(c) for c in cmd).replace(self.tmp, "$TMP")

    def add(self, placement, case, metric, server, value):
        self.results.add(placement, case, metric, server, value)

    def order(self, run, servers=None):
        s = servers or self.servers
        k = run % len(s)
        return s[k:] + s[:k]

    def serving(self, case):
        """The servers of the run that take part in `case`."""
        return [s for s in self.servers if serves_case(s, case)]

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
        servers = servers or self.serving(case)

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
            return loads.run_wrk(self, srv, path, h, pinned, case)

        def describe(r):
            return (f"{r['rps']:>10,.0f} req/s  p99 {fmt(r['p99_ms'])} ms  "
                    f"CPU {fmt(r['cpu_us'])} µs/req")

        # the floor's lean-ness shows in its user time: kept on its loads for every server
        metrics = ("rps", "p99_ms", "cpu_us", "client_us", "client_share") + (("user_us",) if case in FLOOR_CASES
                                                                              else ())
        for run in range(RUNS):
            for name in self.order(run, servers):
                r = self.measure(placement, key, run, name, metrics, one, describe)
                if key == "small":
                    self.note_cpu_split(placement, name, r)

    def floors_case(self, placement):
        """What bounds the targets, whoever serves: the kernel's read of the listing's
        directory on the server's CPU, and (once) the floor server's user-space instructions
        per small request. The floor's timed runs are in the small and range cases."""
        if FLOOR in self.servers and self.floor_instructions is None and not self.floor_notes:
            self.count_floor_instructions()
        mine = os.sched_getaffinity(0)
        if placement == "pinned":
            os.sched_setaffinity(0, {int(SERVER_CPU)})
        try:
            for run in range(RUNS):
                us = loads.read_directory_us(os.path.join(self.root, "list"), DIR_READ_PASSES)
                self.add(placement, "floors", "dir_read_us", "kernel", us)
                log(f"{placement:8} floors    run {run + 1}/{RUNS} reading list/ alone: {us:,.0f} µs")
        finally:
            os.sched_setaffinity(0, mine)

    def count_floor_instructions(self):
        if not shutil.which("valgrind"):
            self.floor_notes.append("valgrind is not installed: no instruction count of the floor")
            log("floors    " + self.floor_notes[-1])
            return
        request = b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        try:
            self.floor_instructions = loads.instructions_per_request(
                self, [self.floor, str(FLOOR_PORT), self.root, "1"], FLOOR_PORT, request,
                FLOOR_COUNTED_REQUESTS, FLOOR_BASE_REQUESTS, FLOOR)
            log(f"floors    the floor: {self.floor_instructions:,.0f} user-space instructions per small request")
        except Exception as e:  # informational: note it and go on
            self.floor_notes.append(f"callgrind of the floor: FAILED: {e}")
            log("floors    " + self.floor_notes[-1])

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
            return dict(loads.run_bigclient(self, srv, pinned), curl_mbps=loads.run_curl(self, srv, pinned))

        def describe(r):
            return (f"{r['mbps']:>8,.0f} MB/s (4 connections)  CPU {fmt(r['cpu_ms_per_gib'])} ms/GiB  "
                    f"curl {r['curl_mbps']:,.0f} MB/s")

        for run in range(RUNS):
            for name in self.order(run, self.serving("large")):
                self.measure(placement, "large", run, name, ("mbps", "cpu_ms_per_gib", "curl_mbps"), one, describe)
            d = self.iperf.setdefault(placement, {"plain": [], "zerocopy": []})
            for key, zc in (("plain", False), ("zerocopy", True)):
                try:
                    d[key].append(loads.run_iperf(self, pinned, zc))
                except (RuntimeError, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
                    self.notes.append(f"{placement} iperf3 {key} run {run + 1}: FAILED: {e}")
            log(f"{placement:8} iperf3    run {run + 1}/{RUNS} "
                + ", ".join(f"{k} {fmt(v[-1]) if v else 'failed'} MB/s" for k, v in d.items()))

    def idle_case(self, placement):
        pinned = placement == "pinned"

        def one(srv):
            srv.start(pinned=pinned)
            fetch(srv.port, "/small.txt")
            before, after, n = loads.idle_connections(srv, IDLE_CONNECTIONS)
            self.extra.setdefault(placement, []).append((run + 1, srv.name, before, after, n))
            return {"kib_per_conn": (after - before) / n, "before": before, "after": after, "n": n}

        def describe(r):
            return (f"RSS {r['before']:,} KiB -> {r['after']:,} KiB over {r['n']:,} connections: "
                    f"{r['kib_per_conn']:.2f} KiB/connection")

        for run in range(RUNS):
            for name in self.order(run, self.serving("idle")):
                self.measure(placement, "idle", run, name, ("kib_per_conn",), one, describe)

    def startup_case(self, placement):
        pinned = placement == "pinned"

        def one(srv):
            times = []
            for i in range(STARTUP_TRIES):
                s = srv if i == 0 else Server(srv.name, self)
                try:
                    times.append(loads.measure_startup(s, pinned))
                finally:
                    s.stop()
                if s.exited_alone is not None:
                    raise RuntimeError(f"exited by itself ({describe_status(s.exited_alone)})")
            return {"ms": statistics.median(times), "size_kib": os.path.getsize(srv.binary) / 1024,
                    "stripped_kib": (self.stripped_size(srv.binary) or 0) / 1024}

        def describe(r):
            return f"{r['ms']:.2f} ms (median of {STARTUP_TRIES}), {r['size_kib']:,.0f} KiB"

        for run in range(RUNS):
            for name in self.order(run, self.serving("startup")):
                self.measure(placement, "startup", run, name, ("ms", "size_kib", "stripped_kib"), one, describe)

    def syscalls_case(self):
        """System calls per request under a short load, counted by strace -c on the
        process that serves (nginx: its worker). Not timed: strace slows every call."""
        for case in SYSCALL_CASES:
            path, headers, _ = WRK_CASES[case]
            for name in self.serving(case):
                srv = Server(name, self)
                try:
                    srv.start(auth=case == "auth")
                    h = list(headers) + ([f"Authorization: {srv.authorization}"] if case == "auth" else [])
                    if is_ombrix(name):
                        self.engines_seen.setdefault(name, set()).add(io_engines(srv.refresh_pids()))
                    per = loads.count_syscalls(self, srv, case, path, h)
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
            self.perf_refused = loads.perf_refusal(self.tmp) or ""
            if self.perf_refused:
                self.profile_notes.append(self.perf_refused)
                log(f"profile   {self.perf_refused}")
        if self.perf_refused:
            return
        pinned = placement == "pinned"
        path, _, check = WRK_CASES["small"]
        for name in self.serving("small"):
            srv = Server(name, self)
            try:
                srv.start(pinned=pinned)
                st, hd, body = fetch(srv.port, path)
                if not check(st, hd, body):
                    raise RuntimeError(f"sanity reply {st} with {len(body)} bytes")
                prof = loads.read_profile(loads.record_profile(self, srv, path, placement, pinned))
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

    def scaling_layout(self):
        """{server CPU count: its CPUs}, and the client's CPUs, or None on a machine with fewer
        than SCALE_MIN_CPUS. The suite's own CPUs 0 and 1 stay out where there are CPUs to spare."""
        cpus = MACHINE_CPUS
        if len(cpus) < SCALE_MIN_CPUS:
            return None
        first = min(2, len(cpus) - SCALE_MIN_CPUS)
        servers = {n: cpus[first:first + n] for n in SCALE_SERVER_CPUS}
        return servers, cpus[first + max(SCALE_SERVER_CPUS):]

    def scaling_case(self):
        """Every server on 1, 2 and 6 CPUs of its own, the client on the others: the small
        file (req/s, CPU per request, CPUs busy) and the large one (MB/s). Results go under the
        placement "scale-N"."""
        layout = self.scaling_layout()
        if layout is None:
            self.scaling_note = (f"not run: the machine has {len(MACHINE_CPUS)} CPUs, the case needs "
                                 f"{SCALE_MIN_CPUS}")
            log("scaling   " + self.scaling_note)
            return
        servers_at, client = layout
        self.scaling_cpus = {n: cpu_list(c) for n, c in servers_at.items()}
        self.scaling_client = cpu_list(client)
        threads = len(client)
        connections = SCALE_CONNECTIONS_PER_THREAD * threads
        path, headers, check = WRK_CASES["small"]
        for n in SCALE_SERVER_CPUS:
            placement, cpus = f"scale-{n}", self.scaling_cpus[n]

            def small(srv):
                srv.start(cpus=cpus)
                st, hd, body = fetch(srv.port, path)
                if not check(st, hd, body):
                    raise RuntimeError(f"sanity reply {st} with {len(body)} bytes")
                return loads.run_wrk(self, srv, path, headers, False, f"scaling small ({n} CPUs)",
                                     client_cpus=self.scaling_client, threads=threads, connections=connections)

            def large(srv):
                srv.start(cpus=cpus)
                return loads.run_bigclient(self, srv, False, client_cpus=self.scaling_client,
                                           connections=SCALE_LARGE_CONNECTIONS)

            def describe_small(r):
                return (f"{r['rps']:>10,.0f} req/s  CPU {fmt(r['cpu_us'])} µs/req  "
                        f"{fmt(r['cpus_busy'])} CPUs busy")

            for run in range(RUNS):
                for name in self.order(run, self.serving("small")):
                    self.measure(placement, "small", run, name, ("rps", "cpu_us", "cpus_busy"),
                                 lambda srv: small(self.scaled(srv, n)), describe_small)
                for name in self.order(run, self.serving("large")):
                    self.measure(placement, "large", run, name, ("mbps",), lambda srv: large(self.scaled(srv, n)),
                                 lambda r: f"{r['mbps']:>8,.0f} MB/s ({SCALE_LARGE_CONNECTIONS} connections)")

    @staticmethod
    def scaled(srv, n):
        """The server with n workers where it has a setting for them (nginx, lighttpd)."""
        srv.workers = n if n > 1 and srv.name in ("nginx", "lighttpd") else None
        return srv

    def stripped_size(self, binary):
        out = os.path.join(self.tmp, "stripped")
        p = subprocess.run(["strip", "-o", out, binary], capture_output=True)
        size = os.path.getsize(out) if p.returncode == 0 else None
        if os.path.exists(out):
            os.remove(out)
        return size

    # -- the whole run

    def run(self):
        """Measures every placement and case; the report is written from the results by
        report.write_report."""
        raise_nofile()
        self.load_before = loadavg()
        self.tmp = tempfile.mkdtemp(prefix="ombrix-bench-")
        os.chmod(self.tmp, 0o755)
        try:
            log(f"fixtures in {self.tmp}")
            self.root = make_fixtures(self.tmp)
            write_configurations(self.tmp, self.root, self.conf, SCALE_SERVER_CPUS)
            all_cpus = os.sched_getaffinity(0)
            for placement in self.placements:
                if placement == "pinned":
                    os.sched_setaffinity(0, {int(CLIENT_CPU)})  # our own client work: CPU 0
                try:
                    for case in self.cases:
                        self.run_case(placement, case)
                finally:
                    os.sched_setaffinity(0, all_cpus)
            if "scaling" in self.cases:
                self.scaling_case()
            self.confs = {n: open(self.conf(n.removesuffix("-auth"), n.endswith("-auth"))).read().replace(self.tmp, "$TMP")
                          for n in ("nginx", "nginx-auth", "lighttpd", "lighttpd-auth")}
        finally:
            for s in list(Server.running):
                s.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)
        self.load_after = loadavg()
        self.elapsed = time.monotonic() - START

    def run_case(self, placement, case):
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
        # scaling runs once, after the placements (run)
