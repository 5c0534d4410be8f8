"""The suite's settings: what the environment asks for, ports, sizes, and the names of the
cases, servers and placements."""

import os
import sys
import time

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


def is_ombrix(name):
    return name in OMBRIX_ENGINES


def in_private_network():
    """Whether the suite runs in a network namespace of its own (run.py enters one)."""
    return os.environ.get("OMBRIX_BENCH_IN_NETNS") == "1"
