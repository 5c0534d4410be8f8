#!/usr/bin/env python3
"""User-space instructions per request, counted by callgrind.

    bench/instructions.py [--ombrix build/ombrix] [--requests 20000] [--connections 50]
                          [--load small|range|auth] [--engine uring|epoll|both]

The server runs under `valgrind --tool=callgrind` on one CPU (so it starts one I/O thread)
and serves keep-alive requests on `--connections` connections, each with one request in
flight: a request on every connection, then every reply, round after round. After a warm-up
(the thread's buffers and caches in place) the counters are zeroed (`callgrind_control -z`),
`--requests` requests are served, and the counters are dumped (`callgrind_control -d`): the
total divided by the requests is the cost of one, with start-up, shut-down and the
connection's own set-up left out. Callgrind counts every instruction executed in user
space, on all of the server's threads: ours, Asio, liburing, libc.

Port 9090 must be free: the script runs itself in a private network namespace when it can
(as root; OMBRIX_INSTRUCTIONS_NETNS=0 keeps the current one).
"""
import argparse
import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PORT = 9090
SMALL_SIZE = 1024
BIG_SIZE = 1 << 20
WARM_REQUESTS = 200

LOADS = {
    # name: (path, extra header lines, whether the server asks for credentials)
    "small": ("/small.txt", [], False),
    "range": ("/big.bin", ["Range: bytes=1000-1999"], False),
    "auth": ("/small.txt", [], True),
}


def in_private_netns():
    if os.environ.get("OMBRIX_INSTRUCTIONS_NETNS") == "0" or os.environ.get("OMBRIX_INSTRUCTIONS_INNER"):
        return True
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return True
    env = dict(os.environ, OMBRIX_INSTRUCTIONS_INNER="1")
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
           sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd, env=env))


def make_fixtures(root):
    with open(os.path.join(root, "small.txt"), "wb") as f:
        line = b"the quick brown fox jumps over the lazy dog\n"
        f.write((line * (SMALL_SIZE // len(line) + 1))[:SMALL_SIZE])
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(bytes(range(256)) * (BIG_SIZE // 256))


def wait_listening(proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def credentials(out_path, deadline):
    while time.monotonic() < deadline:
        text = open(out_path, encoding="utf-8", errors="replace").read()
        user = re.search(r"^USERNAME: (\S+)$", text, re.M)
        password = re.search(r"^PASSWORD: (\S+)$", text, re.M)
        if user and password:
            pair = f"{user.group(1)}:{password.group(1)}".encode()
            return "Basic " + base64.b64encode(pair).decode()
        time.sleep(0.05)
    raise RuntimeError("the server printed no USERNAME/PASSWORD")


def read_reply(sock, pending):
    """Reads one reply with a Content-Length; returns the bytes that follow it."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("the server closed the connection")
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1]
    if status not in (b"200", b"206"):
        raise RuntimeError(f"unexpected reply: {head.decode(errors='replace')}")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("the server closed the connection mid-reply")
        rest += chunk
    return rest[length:]


def total_instructions(out_file):
    with open(out_file, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {out_file}")


def callgrind_control(option, pid):
    subprocess.run(["callgrind_control", option, str(pid)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)


def send_requests(socks, request, count):
    """`count` requests in rounds: one on every connection, then every reply."""
    pending = [b""] * len(socks)
    for start in range(0, count, len(socks)):
        round_socks = socks[:min(len(socks), count - start)]
        for sock in round_socks:
            sock.sendall(request)
        for i, sock in enumerate(round_socks):
            pending[i] = read_reply(sock, pending[i])


def counted_run(args, engine, root, tmp):
    """The user-space instructions of `args.requests` requests on `engine`."""
    path, extra, auth = LOADS[args.load]
    out_file = os.path.join(tmp, f"callgrind.{engine}")
    out_path = os.path.join(tmp, f"server.{engine}.out")
    cmd = ["taskset", "-c", args.cpu, "valgrind", "--tool=callgrind", "--trace-children=no",
           f"--callgrind-out-file={out_file}", args.ombrix, "http"]
    cmd += ([] if auth else ["-n"]) + ["-p", root]
    env = dict(os.environ)
    env.pop("OMBRIX_IO", None)
    if engine == "epoll":
        env["OMBRIX_IO"] = "epoll"
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    try:
        if not wait_listening(proc, time.monotonic() + 120):
            raise RuntimeError(f"the server did not start: {open(out_path).read()[-2000:]}")
        lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{PORT}"] + extra
        if auth:
            lines.append(f"Authorization: {credentials(out_path, time.monotonic() + 30)}")
        request = ("\r\n".join(lines) + "\r\n\r\n").encode()
        socks = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(args.connections)]
        try:
            for sock in socks:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            send_requests(socks, request, max(WARM_REQUESTS, 2 * args.connections))
            callgrind_control("-z", proc.pid)
            send_requests(socks, request, args.requests)
            callgrind_control("-d", proc.pid)
        finally:
            for sock in socks:
                sock.close()
    finally:
        # A thread that waits in the kernel does not take signals under valgrind: its own
        # monitor ends the process.
        subprocess.run(["vgdb", f"--pid={proc.pid}", "v.kill"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        proc.wait(timeout=60)
    dumps = [f for f in os.listdir(tmp) if f.startswith(f"callgrind.{engine}.")]
    if len(dumps) != 1:
        raise RuntimeError(f"expected one dump of the counters, found {dumps}")
    dump = os.path.join(tmp, dumps[0])
    if args.keep:
        kept = os.path.join(args.keep, f"callgrind.{engine}.{args.load}")
        shutil.copyfile(dump, kept)
        print(f"counts kept in {kept} (callgrind_annotate --inclusive=yes {kept})", flush=True)
    return total_instructions(dump)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ombrix", default="build/ombrix")
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--load", choices=sorted(LOADS), default="small")
    parser.add_argument("--engine", choices=["uring", "epoll", "both"], default="both")
    parser.add_argument("--connections", type=int, default=50,
                        help="keep-alive connections, each with one request in flight at a time "
                             "(50: as the benchmark's small load)")
    parser.add_argument("--cpu", default="0", help="the CPU the server runs on")
    parser.add_argument("--keep", metavar="DIR", help="keeps the counts of each run in DIR")
    args = parser.parse_args()
    args.ombrix = os.path.abspath(args.ombrix)
    if args.keep:
        args.keep = os.path.abspath(args.keep)
        os.makedirs(args.keep, exist_ok=True)
    in_private_netns()
    if not shutil.which("valgrind"):
        sys.exit("instructions: valgrind is not installed (apt-get install valgrind)")
    engines = ["uring", "epoll"] if args.engine == "both" else [args.engine]
    with tempfile.TemporaryDirectory(prefix="ombrix-instr-") as tmp:
        root = os.path.join(tmp, "share")
        os.mkdir(root)
        make_fixtures(root)
        for engine in engines:
            per_request = counted_run(args, engine, root, tmp) / args.requests
            print(f"{engine:5} {args.load:5} {per_request:9.0f} instructions per request "
                  f"({args.requests} requests, {args.connections} keep-alive connections)", flush=True)


if __name__ == "__main__":
    main()
