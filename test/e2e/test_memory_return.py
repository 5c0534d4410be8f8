"""Memory given back without a request asking for it: after bursts of readers that take a
listing and never read it, the server's resident memory comes back to where it was."""
import os
import socket
import tempfile
import time
import unittest

from ombrix_e2e import PORT, Server, held_peers_and_files, status_kib, wait_until

ROUNDS = 25
WARM_UP_ROUNDS = 2
READERS = 400
ENTRIES = 2_000
# How far above its level before the bursts the server may stay once the readers have gone.
SLACK_KIB = 16 * 1024
SETTLE_S = 2.0


def stalled_reader():
    """A connection that asks for the listing and reads nothing of it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", PORT))
    s.sendall(b"GET /dir/ HTTP/1.1\r\nHost: a\r\n\r\n")
    return s


def make_share(root):
    d = os.path.join(root, "dir")
    os.mkdir(d)
    for i in range(ENTRIES):
        open(os.path.join(d, f"entry-with-a-longish-name-{i:06d}.txt"), "w").close()


# A sanitizer build keeps freed memory in quarantine: its RSS says nothing about the program's
# own memory. The release build, which CI runs, is measured; against a sanitizer build the
# check does not exist, rather than skip.
SANITIZED = os.environ.get("OMBRIX_SANITIZE", "") != ""


class MemoryAfterBursts(unittest.TestCase):
    def burst(self, pid, root):
        readers = [stalled_reader() for _ in range(READERS)]
        wait_until(lambda: len(held_peers_and_files(pid, root)) >= READERS, 30,
                   "the readers to be served")
        for s in readers:
            s.close()
        wait_until(lambda: not held_peers_and_files(pid, root), 30,
                   "the readers' connections to close")

    def test_rss_returns_after_bursts_of_stalled_listing_readers(self):
        with tempfile.TemporaryDirectory() as root:
            make_share(root)
            with Server("-n", "-p", root) as srv:
                pid = srv.proc.pid
                # The first bursts start the threads that serve and list (kept for the life
                # of the process), and each thread's heap keeps up to 1 MiB free at its top:
                # the level after them is the one the others must come back to.
                for _ in range(WARM_UP_ROUNDS):
                    self.burst(pid, root)
                time.sleep(SETTLE_S)
                before = status_kib(pid, "VmRSS")
                worst = 0
                for _ in range(ROUNDS - WARM_UP_ROUNDS):
                    self.burst(pid, root)
                    worst = max(worst, status_kib(pid, "VmRSS"))
                time.sleep(SETTLE_S)
                after = status_kib(pid, "VmRSS")
                print(f"RSS after the first bursts {before / 1024:.1f} MiB, highest right after "
                      f"a later one {worst / 1024:.1f} MiB, {SETTLE_S:.0f} s after the last "
                      f"{after / 1024:.1f} MiB")
                self.assertLessEqual(after - before, SLACK_KIB,
                                     f"RSS {after} KiB {SETTLE_S} s after the readers left, "
                                     f"{before} KiB before the bursts")


if SANITIZED:
    del MemoryAfterBursts


if __name__ == "__main__":
    unittest.main()
