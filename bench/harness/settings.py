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
FLOOR_PORT = 9184

PEER_USER = "318204"  # the peers' credentials: six digits each, like ombrix's
PEER_PASSWORD = "902765"

ALL_CASES = ["small", "close", "range", "multipart", "listing", "large", "auth", "floors", "idle",
             "startup", "syscalls", "scaling"]
SYSCALL_CASES = ["small", "close", "range", "multipart", "listing", "auth"]
# ombrix once per I/O engine: what OMBRIX_IO is set to (None: unset), and the engine that
# setting should give.
OMBRIX_ENGINES = {"ombrix": (None, "io_uring"), "ombrix-epoll": ("epoll", "epoll")}
PEERS = ["nginx", "lighttpd"]
# The floor server (bench/floor): ombrix's work for these loads in the least code, one
# io_uring ring per thread. It serves only them; never a peer of the best-peer ratios.
FLOOR = "floor"
# The floor server that also reads each path's status before its open (FLOOR_STAT_FIRST=1), as
# ombrix does to refuse a FIFO or a device unopened: the floor of ombrix's checks as well.
FLOOR_STAT = "floor-stat"
FLOORS = [FLOOR, FLOOR_STAT]
FLOOR_CASES = ["small", "range"]
# Its user-space instructions per request: callgrind over this many keep-alive requests,
# less a run of FLOOR_BASE_REQUESTS (start-up and the first requests).
FLOOR_COUNTED_REQUESTS = 10000 if QUICK else 50000
FLOOR_BASE_REQUESTS = 1000
DIR_READ_PASSES = 50 if QUICK else 300
ALL_SERVERS = [*OMBRIX_ENGINES, *PEERS, *FLOORS]
ALL_PLACEMENTS = ["unpinned", "pinned"]
SERVER_CPU = "1"  # pinned placement
CLIENT_CPU = "0"
SUITE_CPUS = {0, 1}  # the suite's CPUs on a larger machine, unless BENCH_ALL_CPUS=1
# The machine's CPUs before the suite kept to SUITE_CPUS (run.py passes them on through its
# re-execution in a network namespace).
MACHINE_CPUS = sorted(int(c) for c in os.environ["OMBRIX_BENCH_CPUS"].split(",")) \
    if os.environ.get("OMBRIX_BENCH_CPUS") else sorted(os.sched_getaffinity(0))

# The scaling case, on machines with SCALE_MIN_CPUS or more: the server on 1, 2 and 6 CPUs of
# its own, the client (wrk, one thread per CPU) on the CPUs after the largest server's, nginx
# with as many workers and lighttpd with as many server.max-worker.
SCALE_SERVER_CPUS = [1, 2, 6]
SCALE_MIN_CPUS = 8
SCALE_CONNECTIONS_PER_THREAD = 50
SCALE_LARGE_CONNECTIONS = 12  # bigclient's connections to the large file, every size alike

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


def serves_case(name, case):
    """Whether that server takes part in that case: the floors serve their loads only."""
    return name not in FLOORS or case in FLOOR_CASES


def in_private_network():
    """Whether the suite runs in a network namespace of its own (run.py enters one)."""
    return os.environ.get("OMBRIX_BENCH_IN_NETNS") == "1"
