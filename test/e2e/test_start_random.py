"""End-to-end: the start when the system's random source fails.

A small preload library stands in for an old kernel or a strict system-call filter: it makes
getrandom fail with ENOSYS and, when asked, refuses to open /dev/urandom. The program must
then take its credentials from the file, or stop at once with an "ERROR:" line that names
the cause - never wait.
"""
import os
import subprocess
import tempfile
import unittest

import ombrix_e2e as e2e

SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

ssize_t getrandom(void* buf, size_t n, unsigned flags) {
  (void)buf; (void)n; (void)flags;
  errno = ENOSYS;
  return -1;
}

static int openOrRefuse(const char* path, int flags, va_list args) {
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  if (getenv("SHIM_NO_URANDOM") && strcmp(path, "/dev/urandom") == 0) {
    errno = EACCES;
    return -1;
  }
  return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args; va_start(args, flags);
  int fd = openOrRefuse(path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args; va_start(args, flags);
  int fd = openOrRefuse(path, flags, args);
  va_end(args);
  return fd;
}
"""


class StartWithAFailingRandomSource(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        source = os.path.join(cls.dir.name, "shim.c")
        cls.shim = os.path.join(cls.dir.name, "shim.so")
        with open(source, "w") as f:
            f.write(SHIM)
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", cls.shim, source], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def env(self, **extra):
        env = dict(os.environ, LD_PRELOAD=self.shim, **extra)
        # A sanitizer build wants its runtime first among the preloaded libraries.
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        return env

    def test_no_source_at_all_stops_the_start_with_the_cause(self):
        e2e.wait_port_free()
        with tempfile.TemporaryDirectory() as share:
            # A hang here would be the bug; the timeout turns it into a failure.
            run = subprocess.run([e2e.BIN, "http", "-p", share], env=self.env(SHIM_NO_URANDOM="1"),
                                 capture_output=True, timeout=60)
        self.assertEqual(run.stdout.decode(),
                         "ERROR:cannot draw the credentials: no secure random source: getrandom: "
                         "function not implemented; /dev/urandom: permission denied\n")
        self.assertEqual(run.returncode, 1)
        e2e.wait_port_free()  # the listener opened first is gone with the process

    def test_without_getrandom_the_credentials_come_from_the_file(self):
        with tempfile.TemporaryDirectory() as share, \
                e2e.Server("-p", share, env=self.env()) as server:
            for credential in (server.username, server.password):
                self.assertRegex(credential, r"^[0-9]{6}$")
            reply = e2e.raw(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), reply[:40])


if __name__ == "__main__":
    unittest.main()
