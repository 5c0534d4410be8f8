#!/usr/bin/env python3
"""What the stat before the open costs: ombrix beside the floor server with and without it.

    bench/stat_floor.py [--ombrix build-bench/ombrix] [--floor build-bench/bench/floor]
                        [--rounds 3] [--seconds 3]

ombrix reads a path's status before it opens it (a FIFO or a device is refused unopened);
the floor server (bench/floor/floor.c) does not, unless FLOOR_STAT_FIRST=1. Each server runs
pinned on CPU 1 with `wrk -t1 -c50` on CPU 0 for the small file, one after another, in
rounds; the server's CPU per request comes from /proc/PID/stat (utime + stime of all its
threads) over the requests wrk counted. Run it on a quiet machine (make bench-build first);
it runs itself in a private network namespace when it can (as root).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from harness.procfs import cpu_times, port_answers

PORT = 9090


def in_private_netns():
    if os.environ.get("OMBRIX_STAT_FLOOR_INNER") or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    env = dict(os.environ, OMBRIX_STAT_FLOOR_INNER="1")
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable]
    sys.exit(subprocess.call(cmd + sys.argv, env=env))


def wait_listening(deadline):
    while time.monotonic() < deadline:
        if port_answers(PORT):
            return True
        time.sleep(0.05)
    return False


def wait_port_free(deadline):
    # A killed server's ring can hold its listener a few milliseconds longer.
    while time.monotonic() < deadline:
        if not port_answers(PORT):
            return
        time.sleep(0.02)
    raise RuntimeError(f"port {PORT} stays taken")


def cpu_seconds(pid):
    return sum(cpu_times([pid]))


def measure(cmd, env, seconds):
    wait_port_free(time.monotonic() + 10)
    proc = subprocess.Popen(["taskset", "-c", "1"] + cmd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(time.monotonic() + 10) or proc.poll() is not None:
            raise RuntimeError(f"{cmd[0]} did not start")
        before = cpu_seconds(proc.pid)
        out = subprocess.run(["taskset", "-c", "0", "wrk", "-t1", "-c50", f"-d{seconds}s",
                              f"http://127.0.0.1:{PORT}/small.txt"],
                             capture_output=True, text=True, check=True).stdout
        used = cpu_seconds(proc.pid) - before
        requests = int(re.search(r"(\d+) requests in", out).group(1))
        if requests == 0:
            raise RuntimeError(f"{cmd[0]}: no request answered:\n{out}")
        return requests / seconds, used / requests * 1e6
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ombrix", default="build-bench/ombrix")
    parser.add_argument("--floor", default="build-bench/bench/floor")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=3)
    args = parser.parse_args()
    in_private_netns()
    with tempfile.TemporaryDirectory(prefix="ombrix-stat-floor-") as root:
        with open(os.path.join(root, "small.txt"), "wb") as f:
            f.write(b"x" * 1024)
        servers = {
            "ombrix": ([os.path.abspath(args.ombrix), "http", "-n", "-p", root], {}),
            "floor": ([os.path.abspath(args.floor), str(PORT), root, "1"], {}),
            "floor+stat": ([os.path.abspath(args.floor), str(PORT), root, "1"],
                           {"FLOOR_STAT_FIRST": "1"}),
        }
        results = {name: [] for name in servers}
        for _ in range(args.rounds):
            for name, (cmd, extra) in servers.items():
                results[name].append(measure(cmd, dict(os.environ, **extra), args.seconds))
        for name, runs in results.items():
            rates = ", ".join(f"{r:,.0f}" for r, _ in runs)
            cpus = ", ".join(f"{c:.1f}" for _, c in runs)
            print(f"{name:11} req/s {rates}   CPU µs/req {cpus}")
        for i in range(args.rounds):
            o, f, s = (results[n][i][1] for n in ("ombrix", "floor", "floor+stat"))
            print(f"round {i + 1}: ombrix : floor {o / f:.2f}x   ombrix : floor+stat {o / s:.2f}x")


if __name__ == "__main__":
    main()
