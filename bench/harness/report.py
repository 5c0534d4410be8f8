"""The report: the Markdown that `make bench` writes to bench/RESULTS.md, from a finished
suite's results. Nothing here measures."""

import datetime
import os
import platform
import statistics
import subprocess

from .cases import fmt
from .procfs import cpu_model
from .settings import (ALL_SERVERS, BIG_SIZE, CLIENT_CPU, DIR_READ_PASSES, DURATION, IDLE_CONNECTIONS,
                       LISTING_ENTRIES, OMBRIX_ENGINES, PEERS, PROFILE_HZ, PROFILE_SECONDS, PROFILE_TOP, QUICK,
                       RUNS, SCALE_CONNECTIONS_PER_THREAD, SCALE_LARGE_CONNECTIONS, SCALE_SERVER_CPUS, FLOOR, FLOOR_STAT,
                       FLOOR_BASE_REQUESTS, FLOOR_CASES, FLOOR_COUNTED_REQUESTS, SERVER_CPU, SMALL_SIZE, STARTUP_TRIES,
                       in_private_network, is_ombrix)
from .stats import HIGHER, LOWER, meets
from .targets import METRICS, SCALING_TARGETS, TARGETS_FROM, target_text


class Report:
    """Reads what a Suite measured; text() is the whole report."""

    def __init__(self, suite):
        for name in ("cases", "placements", "servers", "commands", "results", "iperf", "notes", "extra",
                     "syscalls", "cpu_split", "profiles", "profile_notes", "engines_seen", "load_before",
                     "load_after", "elapsed", "ombrix", "confs", "floor_instructions", "floor_notes",
                     "scaling_note", "scaling_cpus", "scaling_client"):
            setattr(self, name, getattr(suite, name))

    def row(self, placement, case, metric, better, target, ours_name):
        """The medians of every server, and for ours_name (one ombrix engine) its ratio to
        the better peer and whether the target is met."""
        med = self.results.medians(placement, case, metric)
        ratio = self.results.ratio(placement, case, metric, better, ours_name, PEERS)
        met = None
        if target and ours_name in med:
            peer, op, value = target
            got = (med[ours_name] if peer == "abs" else ratio if peer == "best"
                   else self.results.ratio(placement, case, metric, better, ours_name, [peer]))
            if got is not None:
                met = meets(got, op, value)
        return med, ratio, met

    def text(self):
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
                tgt = target_text(target, unit) if target else ""
                w(table_row([label, unit, better, *cells, *ratios, tgt, *mets]))
            if placement in self.iperf:
                d = self.iperf[placement]
                w("")
                w(f"Loopback limit (iperf3, one stream, median): {statistics.median(d['plain']):,.0f} MB/s; "
                  f"with --zerocopy {statistics.median(d['zerocopy']):,.0f} MB/s.")
            w("")
        self.report_floors(w)
        self.report_scaling(w)
        self.report_targets(w)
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
        for n, text in self.confs.items():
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
        for placement, cases in self.results.data.items():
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

    def report_scaling(self, w):
        """Every server on 1, 2 and 6 CPUs of its own, the client on others."""
        if "scaling" not in self.cases:
            return
        w("## Scaling: the server on 1, 2 and 6 CPUs of its own")
        w("")
        if self.scaling_note:
            w(f"The scaling case was {self.scaling_note}.")
            w("")
            return
        w(f"Each server under `taskset -c` on the CPUs of the first column; the client on CPUs {self.scaling_client} "
          f"(as clients on a network are other machines): for the small file wrk with one thread per client CPU "
          f"and {SCALE_CONNECTIONS_PER_THREAD} connections per thread, for the large file bigclient with "
          f"{SCALE_LARGE_CONNECTIONS} connections. nginx runs `worker_processes N` and lighttpd "
          "`server.max-worker = N` for N CPUs (one worker each on one CPU); ombrix and the floor take their "
          "thread counts from the CPUs they may run on. CPUs busy: the server's CPU seconds over the seconds of "
          "load. The ratios are ombrix : that peer, run by run; the targets are "
          + ", ".join(target_text(t, "req/s") for t in SCALING_TARGETS) + " on the small file's req/s.")
        w("")
        servers = [s for s in ALL_SERVERS if s in self.servers]
        w("| server CPUs | server | small req/s | small CPU µs/req | CPUs busy | large MB/s |")
        w("|---|---|---:|---:|---:|---:|")
        for n in SCALE_SERVER_CPUS:
            p = f"scale-{n}"
            rps, cpu = self.results.medians(p, "small", "rps"), self.results.medians(p, "small", "cpu_us")
            busy, mbps = self.results.medians(p, "small", "cpus_busy"), self.results.medians(p, "large", "mbps")
            for name in servers:
                w(table_row([f"{n} ({self.scaling_cpus.get(n, '?')})", self.server_label(name), fmt(rps.get(name)),
                             fmt(cpu.get(name)), fmt(busy.get(name)), fmt(mbps.get(name))]))
        w("")
        ours = [n for n in OMBRIX_ENGINES if n in self.servers]
        peers = [t for t in SCALING_TARGETS if t[0] in self.servers]
        floors = [f for f in (FLOOR, FLOOR_STAT) if f in self.servers]
        w(table_row(["server CPUs", "ombrix", *(f"small req/s : {t[0]}" for t in peers),
                     *(f"met ({target_text(t, 'req/s')})" for t in peers),
                     *(f"small req/s : {f}" for f in floors), "large MB/s : best peer"]))
        w("|---|---|" + "---:|" * len(peers) + "---|" * len(peers) + "---:|" * (len(floors) + 1))
        for n in SCALE_SERVER_CPUS:
            p = f"scale-{n}"
            for name in ours:
                ratios = [self.results.ratio(p, "small", "rps", HIGHER, name, [t[0]]) for t in peers]
                mets = ["" if r is None else ("yes" if meets(r, t[1], t[2]) else "**no**") for r, t in zip(ratios, peers)]
                extra = [self.results.ratio(p, "small", "rps", HIGHER, name, [f]) for f in floors]
                large = self.results.ratio(p, "large", "mbps", HIGHER, name, PEERS)
                w(table_row([str(n), self.engine_label(name), *(ratio_cell(r) for r in ratios), *mets,
                             *(ratio_cell(r) for r in extra), ratio_cell(large)]))
        w("")

    def report_targets(self, w):
        """The targets of the table above, listed from the same table (targets.METRICS)."""
        w(f"## Targets (ratios to the best peer, from {TARGETS_FROM})")
        w("")
        for case, _, label, unit, _, target in METRICS:
            if target:
                w(f"- {label}: {target_text(target, unit)}" + ("" if target[0] == "abs" else f" ({unit})"))
        w("")

    def engine_label(self, name):
        """The engine an ombrix server ran on: the one its OMBRIX_IO setting should give, or
        what its processes held open instead ("auto→epoll" when io_uring was refused)."""
        io, expected = OMBRIX_ENGINES[name]
        seen = self.engines_seen.get(name, set())
        if not seen or seen == {expected}:  # not seen: no measurement got that far
            return expected
        return f"{io or 'auto'}→{' / '.join(sorted(seen))}"

    def server_label(self, name):
        return f"ombrix ({self.engine_label(name)})" if is_ombrix(name) else name

    def report_floors(self, w):
        if "floors" not in self.cases:
            return
        w("## Floors: what bounds the targets on this machine")
        w("")
        self.report_floor_server(w)
        if "close" in self.cases:
            w("### The client of the close case")
            w("")
            w("wrk runs one thread. The table's rows \"close: client (wrk) CPU per request\" and its busy share "
              "tell whether the client set the pace: a share near 1.0 means wrk had a whole CPU's worth of work, "
              "most of it in the kernel opening and closing connections, and no server could be answered faster "
              "by it.")
            w("")
        dirs = [(p, m["kernel"]) for p in self.placements
                if "kernel" in (m := self.results.medians(p, "floors", "dir_read_us"))]
        if dirs:
            w("### Reading the listing's directory")
            w("")
            w(f"The kernel's part of any listing of `list/`: open, `getdents64` until the end and close, "
              f"from this script through ctypes, median of {DIR_READ_PASSES} passes per run (pinned: on the "
              f"server's CPU {SERVER_CPU}), on the file system of the fixtures: "
              + "; ".join(f"{p} {v:,.0f} µs" for p, v in dirs)
              + ". The listing target (≥ 10× nginx) asks for at most 300 µs of CPU per listing, reply included.")
            w("")

    def report_floor_server(self, w):
        """ombrix : the floor server, on the floor's loads, in every placement; the floor's
        own user time and instructions per request, which tell that it is lean."""
        if FLOOR not in self.servers:
            return
        w("### The floor server: ombrix's work in the least code")
        w("")
        w("bench/floor/floor.c does what ombrix does for the small and range loads and nothing more: one "
          "io_uring ring per thread (one thread per CPU it may run on), a multishot accept, a multishot receive "
          "into a provided-buffer ring, and per request `openat`, a plain `fstat`, `read`, then `close` and one "
          "`send` submitted together, all on the ring but the `fstat`; nothing is kept between requests. Its "
          "replies carry ombrix's status line and fields in ombrix's order with the current Date "
          "(bench/tests/test_floor_reply.py checks them byte for byte). It runs in the same rotation as the "
          "others, under the same loads; the ratios are ombrix : the floor, run by run. "
          f"{FLOOR_STAT} is the same server reading each path's status before its open "
          "(`FLOOR_STAT_FIRST=1`), as ombrix does to refuse a FIFO or a device unopened.")
        w("")
        ours = [n for n in OMBRIX_ENGINES if n in self.servers]
        with_stat = FLOOR_STAT in self.servers
        w(table_row(["placement", "case", *(f"{self.server_label(n)} req/s" for n in ours), "floor req/s",
                     *(f"{self.engine_label(n)} : floor req/s" for n in ours),
                     *(f"{self.engine_label(n)} CPU µs/req" for n in ours), "floor CPU µs/req",
                     *(f"{self.engine_label(n)} : floor CPU" for n in ours), "floor user µs/req",
                     *([f"{FLOOR_STAT} CPU µs/req", *(f"{self.engine_label(n)} : {FLOOR_STAT} CPU" for n in ours)]
                       if with_stat else [])]))
        w("|---|---|" + "---:|" * (4 * len(ours) + 3 + ((len(ours) + 1) if with_stat else 0)))
        for p in self.placements:
            for c in FLOOR_CASES:
                if c not in self.cases:
                    continue
                rps, cpu = self.results.medians(p, c, "rps"), self.results.medians(p, c, "cpu_us")
                user = self.results.medians(p, c, "user_us").get(FLOOR)

                def ratio(metric, better, n, floor=FLOOR):
                    r = self.results.ratio(p, c, metric, better, n, [floor])
                    return "" if r is None else f"{r:.2f}×"

                stat_cells = ([fmt(cpu.get(FLOOR_STAT)), *(ratio("cpu_us", LOWER, n, FLOOR_STAT) for n in ours)]
                              if with_stat else [])
                w(table_row([p, c, *(fmt(rps.get(n)) for n in ours), fmt(rps.get(FLOOR)),
                             *(ratio("rps", HIGHER, n) for n in ours), *(fmt(cpu.get(n)) for n in ours),
                             fmt(cpu.get(FLOOR)), *(ratio("cpu_us", LOWER, n) for n in ours), fmt(user),
                             *stat_cells]))
        w("")
        if self.floor_instructions is not None:
            w(f"The floor's user-space instructions (callgrind's Ir: its code, liburing's and libc's) per small "
              f"keep-alive request: {self.floor_instructions:,.0f}, from two runs under `valgrind --tool=callgrind` "
              f"of one thread serving {FLOOR_BASE_REQUESTS + FLOOR_COUNTED_REQUESTS:,} and {FLOOR_BASE_REQUESTS:,} "
              f"requests sent one after another on one connection, the difference over {FLOOR_COUNTED_REQUESTS:,}.")
            w("")
        for n in self.floor_notes:
            w(f"- floor: {n}")
        if self.floor_notes:
            w("")

    def enter_cell(self, name, per):
        """io_uring_enter calls per request, for an ombrix engine and the floor; the peers
        run on epoll."""
        uring = is_ombrix(name) or name in (FLOOR, FLOOR_STAT)
        return f"{per.get('io_uring_enter', 0):.2f}" if uring and per is not None else "—"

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



def ratio_cell(r):
    return "" if r is None else f"{r:.2f}×"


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


