"""What /proc says about processes and sockets, and what the machine is."""

import os
import platform
import resource
import socket

from .settings import CLK_TCK, IDLE_CONNECTIONS, log


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name (state first), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
    except OSError:
        return None
    return s[s.rindex(")") + 2:].split()


def proc_children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        fields = stat_fields(d)
        if fields is not None:
            kids.setdefault(int(fields[1]), []).append(int(d))
    return kids


def process_tree(pid):
    """pid and all its descendants (nginx: the master and its worker)."""
    kids = proc_children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_times(pids):
    """(utime, stime) of the processes (every thread included), in seconds."""
    user = system = 0
    for p in pids:
        fields = stat_fields(p)
        if fields is None:
            continue
        user += int(fields[11])  # utime (field 14)
        system += int(fields[12])  # stime (field 15)
    return user / CLK_TCK, system / CLK_TCK


def io_engines(pids):
    """The I/O engines the processes serve on, from their descriptors' link names: io_uring,
    epoll or both. A ring thread of ombrix holds one epoll instance too, which only watches
    the listening socket; epoll counts as an engine of its own when the processes hold more
    epoll instances than rings."""
    rings = epolls = 0
    for p in pids:
        try:
            fds = os.listdir(f"/proc/{p}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink(f"/proc/{p}/fd/{fd}")
            except OSError:
                continue
            if link == "anon_inode:[io_uring]":
                rings += 1
            elif link == "anon_inode:[eventpoll]":
                epolls += 1
    kinds = []
    if rings:
        kinds.append("io_uring")
    if epolls > rings:
        kinds.append("epoll")
    return "+".join(kinds) or "?"


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def listening_inodes(port):
    inodes = set()
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    local, state, inode = parts[1], parts[3], parts[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(inode)
        except OSError:
            pass
    return inodes


def owns_listener(pids, port):
    want = {f"socket:[{i}]" for i in listening_inodes(port)}
    for p in pids:
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                try:
                    if os.readlink(f"/proc/{p}/fd/{fd}") in want:
                        return True
                except OSError:
                    pass
        except OSError:
            pass
    return False


def port_answers(port):
    s = socket.socket()
    s.settimeout(0.5)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def loadavg():
    try:
        return " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        return "?"


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < IDLE_CONNECTIONS + 1000:
        log(f"warning: only {soft} open files allowed; the idle case needs {IDLE_CONNECTIONS + 1000}")
