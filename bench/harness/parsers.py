"""What the tools' outputs say: wrk, strace -c, perf report, iperf3, curl, bigclient,
callgrind, the server's own start-up lines and the replies of the idle connections. Pure
functions of text, tested on recorded outputs (bench/tests)."""

import json
import re


def parse_latency(text):
    """wrk's duration ("415.79us", "1.06ms", "2.10s") in milliseconds, or None."""
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    if not m:
        return None
    v = float(m.group(1))
    return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v


def requests_served(out):
    """How many requests wrk counted, or None when its output holds no count."""
    m = re.search(r"(\d+) requests in", out)
    return int(m.group(1)) if m else None


def parse_wrk(out):
    """wrk's summary: req/s, requests, how long it kept the load up (ms), the p99 latency
    (ms, with --latency), and the counts of non-2xx/3xx replies and socket errors it saw."""
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    done = re.search(r"(\d+) requests in (\S+),", out)
    if not rps or not done:
        raise ValueError("wrk printed no summary")
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {
        "rps": float(rps.group(1)),
        "requests": int(done.group(1)),
        "load_ms": parse_latency(done.group(2)),
        "p99_ms": parse_latency(p99.group(1)) if p99 else None,
        "non_2xx": int(bad.group(1)) if bad else 0,
        "socket_errors": errors.group(1) if errors else None,
    }


def parse_strace_summary(text):
    """strace -c's table: calls per system call (the total line left out)."""
    counts = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            counts[f[-1]] = int(f[3])
    return counts


def perf_failure(stderr):
    """perf's first line that says something: it starts its complaints with "Error:"."""
    for line in stderr.splitlines():
        line = line.strip()
        if line and line != "Error:" and not line.startswith("[ perf record"):
            return line
    return ""


def parse_perf_report(stdout, top):
    """The flat profile of `perf report --stdio --no-children --show-nr-samples --sort dso,sym
    -t TAB`: self time by shared object and symbol, best first, the `top` first rows kept."""
    rows = []
    for line in stdout.splitlines():
        fields = [f.strip() for f in line.split("\t")]  # share, samples, object, symbol
        if line.startswith("#") or len(fields) < 4 or not fields[0].endswith("%"):
            continue
        sym = fields[3]
        rows.append({"share": float(fields[0].rstrip("%")), "samples": int(fields[1]), "kernel": sym.startswith("[k]"),
                     "dso": fields[2], "sym": sym[4:] if re.match(r"\[.\] ", sym) else sym})
    if not rows:
        raise ValueError("perf took no sample of the server")
    event = re.search(r"^# Samples: \S+\s+of event '([^']+)'", stdout, re.M)
    lost = re.search(r"^# Total Lost Samples: (\d+)", stdout, re.M)
    return {
        "samples": sum(r["samples"] for r in rows),
        "event": event.group(1) if event else "?",
        "lost": int(lost.group(1)) if lost else 0,
        "kernel_share": sum(r["share"] for r in rows if r["kernel"]),
        "top": rows[:top],
    }


def parse_iperf(text):
    """iperf3 -J's received rate in MB/s."""
    data = json.loads(text)
    if "error" in data:
        raise ValueError("iperf3: " + data["error"])
    return data["end"]["sum_received"]["bits_per_second"] / 8 / 1e6


def parse_curl(text):
    """curl -w '%{http_code} %{size_download} %{speed_download}': (status, bytes, MB/s)."""
    code, size, speed = text.split()
    return int(code), int(size), float(speed) / 1e6


def parse_bigclient(text):
    """bench/bigclient's JSON line: (MB/s over all its connections, bytes received)."""
    line = json.loads(text)
    return line["mb_per_s"], line["bytes"]


def parse_credentials(text):
    """The USERNAME and PASSWORD lines ombrix prints at start, or None before both are there."""
    user = re.search(r"^USERNAME: (\S+)$", text, re.M)
    pw = re.search(r"^PASSWORD: (\S+)$", text, re.M)
    return (user.group(1), pw.group(1)) if user and pw else None


def reply_state(buf):
    """Where a keep-alive reply read so far stands: None while its head or body is still
    coming, else whether it is a 200."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    m = re.search(rb"(?im)^content-length:\s*(\d+)", bytes(buf[:end]))
    if not m or len(buf) < end + 4 + int(m.group(1)):
        return None
    return buf.startswith(b"HTTP/1.1 200")


def parse_callgrind_total(text):
    """The instructions (Ir) a callgrind output file counted over the whole run."""
    m = re.search(r"^(?:totals|summary):\s+(\d+)", text, re.M)
    if not m:
        raise ValueError("no totals in the callgrind output")
    return int(m.group(1))
