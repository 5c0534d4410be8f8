"""What the report's main table shows, row by row, and the targets, as data.

A target is (peer, op, value): ombrix's value compared run by run with that peer's ("best":
the better of nginx and lighttpd in that run; "floor": the floor server), or ("abs", op,
value) on ombrix's own median."""

from .stats import HIGHER, LOWER

# Where the targets were set, for the report's heading.
TARGETS_FROM = "issues 7 and 26"

# (case, metric key, label, unit, better, target)
METRICS = [
    ("small", "rps", "small 1 KiB keep-alive", "req/s", HIGHER, ("lighttpd", ">=", 1.0)),
    ("small", "p99_ms", "small: p99 latency", "ms", LOWER, None),
    ("small", "cpu_us", "small: server CPU per request", "µs", LOWER, ("floor", "<=", 1.05)),
    ("close", "rps", "close (new connection per request)", "req/s", HIGHER, ("best", ">=", 1.1)),
    ("close", "p99_ms", "close: p99 latency", "ms", LOWER, None),
    ("close", "cpu_us", "close: server CPU per request", "µs", LOWER, None),
    ("close", "client_us", "close: client (wrk) CPU per request", "µs", LOWER, None),
    ("close", "client_share", "close: client (wrk, one thread) busy, share of a CPU", "", LOWER, None),
    ("range", "rps", "range bytes=1000-1999", "req/s", HIGHER, ("lighttpd", ">=", 1.0)),
    ("range", "cpu_us", "range: server CPU per request", "µs", LOWER, ("floor", "<=", 1.05)),
    ("multipart", "rps", "multipart bytes=0-99,1000-1099", "req/s", HIGHER, ("best", ">=", 1.1)),
    ("multipart", "cpu_us", "multipart: server CPU per request", "µs", LOWER, None),
    ("listing", "rps", "listing of 1,000 entries", "req/s", HIGHER, ("nginx", ">=", 10.0)),
    ("listing", "cpu_us", "listing: server CPU per listing", "µs", LOWER, None),
    ("large", "mbps", "large 256 MiB, 4 connections (bigclient)", "MB/s", HIGHER, ("best", ">=", 0.95)),
    ("large", "cpu_ms_per_gib", "large: server CPU per GiB sent (bigclient)", "ms", LOWER, None),
    ("large", "curl_mbps", "large 256 MiB, curl to /dev/null", "MB/s", HIGHER, None),
    ("auth", "rps", "auth (Basic credentials) small 1 KiB", "req/s", HIGHER, ("lighttpd", ">=", 1.5)),
    ("auth", "p99_ms", "auth: p99 latency", "ms", LOWER, None),
    ("auth", "cpu_us", "auth: server CPU per request", "µs", LOWER, None),
    ("idle", "kib_per_conn", "idle: RSS per keep-alive connection", "KiB", LOWER, ("abs", "<=", 1.0)),
    ("startup", "ms", "startup: exec to first answer", "ms", LOWER, ("abs", "<=", 20.0)),
    ("startup", "size_kib", "binary size (file)", "KiB", LOWER, None),
    ("startup", "stripped_kib", "binary size (stripped)", "KiB", LOWER, None),
]


def target_text(target, unit):
    """A target as the table's cell shows it: "≥ 1.1× best peer", "≤ 20.0 ms"."""
    peer, op, value = target
    opt = "≥" if op == ">=" else "≤"
    return (f"{opt} {value} {unit}" if peer == "abs"
            else f"{opt} {value}× {'best peer' if peer == 'best' else peer}")

# The scaling case's targets on the small file's req/s, for every server CPU count: ombrix
# compared run by run with each of these peers (nginx and lighttpd with as many workers).
SCALING_TARGETS = [("nginx", ">=", 1.1), ("lighttpd", ">=", 0.9)]
