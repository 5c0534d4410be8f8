#!/usr/bin/python3
"""The benchmark suite: ombrix side by side with nginx and lighttpd on loopback.

Creates the fixtures and the peers' configurations in a temporary directory, then for each
CPU placement (unpinned; server on CPU 1 and client on CPU 0) and each case measures the
servers alternately, a fresh server process for every measurement. ombrix runs once per I/O
engine: "ombrix" with OMBRIX_IO unset (its own choice: io_uring first) and "ombrix-epoll" with
OMBRIX_IO=epoll; an OMBRIX_IO in the suite's own environment is ignored. The report names the
engine each one held open (its descriptors) and compares each with the better peer, and on the
small and range loads with the floor server (bench/floor), which does ombrix's work in the least
code. Writes the table to the terminal and to RESULTS.md. Everything it starts, it stops.

    bench/run.py --ombrix build-bench/ombrix --bigclient build-bench/bench/bigclient \
        --floor build-bench/bench/floor

Environment:
    BENCH_QUICK=1          smoke run: 1 run per case, 2 s per load, small fixtures
    BENCH_RUNS=N           runs per case (default 3)
    BENCH_DURATION=S       seconds per load (default 3)
    BENCH_CASES=a,b        only these cases (small close range multipart listing large auth
                           floors idle startup syscalls scaling); floors measures what bounds the
                           targets (the directory read alone, the floor server's instructions
                           per request under callgrind); syscalls also takes the perf profile of
                           the small case ("Where the time goes"; a note when perf may not
                           sample here)
                           scaling runs on machines with 8 CPUs or more: every server on 1,
                           2 and 6 CPUs of its own, wrk on the others
    BENCH_PLACEMENTS=a,b   only these placements (unpinned, pinned)
    BENCH_SERVERS=a,b      only these servers (ombrix ombrix-epoll nginx lighttpd floor floor-stat)
    BENCH_IDLE=N           idle connections (default 10000; 1000 when quick)
    BENCH_ALL_CPUS=1       use every CPU of a machine with more than two; by default the suite
                           and everything it starts stay on CPUs 0 and 1, the size of the
                           machines its targets were set on, so that runs compare across them

The modules are in bench/harness/ (servers, loads, parsers, stats, targets, cases, report);
their parsers' tests, on recorded outputs, in bench/tests/. Standard library only; Debian's
/usr/bin/python3.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys

from harness.cases import Suite
from harness.report import Report
from harness.settings import SUITE_CPUS, log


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


def confine_to_suite_cpus():
    """On a machine with more than two CPUs the suite and what it starts inherit CPUs 0 and 1."""
    cpus = os.sched_getaffinity(0)
    # the scaling case places its servers and clients on the machine's CPUs, not the suite's
    os.environ.setdefault("OMBRIX_BENCH_CPUS", ",".join(str(c) for c in sorted(cpus)))
    if os.environ.get("BENCH_ALL_CPUS") == "1" or len(cpus) <= len(SUITE_CPUS) or not SUITE_CPUS <= cpus:
        return
    os.sched_setaffinity(0, SUITE_CPUS)
    log(f"running on CPUs {sorted(SUITE_CPUS)} of {len(cpus)} (BENCH_ALL_CPUS=1 uses all)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ombrix", required=True, help="the optimised ombrix binary")
    ap.add_argument("--bigclient", required=True, help="bench/bigclient built from bench/bigclient.cpp")
    ap.add_argument("--floor", default=None, help="bench/floor built from bench/floor/floor.c (left out if not given)")
    ap.add_argument("--out", default=None, help="where to write the Markdown report (RESULTS.md)")
    args = ap.parse_args()
    for tool in ("wrk", "nginx", "lighttpd", "iperf3", "curl", "htpasswd", "taskset"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"bench: {tool} is missing (make bench installs it)")
    for path in (args.ombrix, args.bigclient, *([args.floor] if args.floor else [])):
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
    report = Report(suite).text()
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
        log(f"wrote {args.out}")
    log("done")


if __name__ == "__main__":
    main()
