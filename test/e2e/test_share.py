"""The http command end to end: console report, credentials, busy port, the end of a run by
a signal, and apt fetching from a share behind credentials."""
import base64
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from ombrix_e2e import (BIN, PORT, START_LIMIT, Server, machine_urls, missing_prerequisite, raw,
                        split_response, wait_port_free)


class AptSandbox:
    """apt-get with a configuration, sources, credentials and state of its own under `root`:
    the machine's apt set-up is neither read nor changed."""

    def __init__(self, root):
        self.root = root
        for d in ("etc/apt.conf.d", "etc/sources.list.d", "etc/preferences.d", "etc/auth.conf.d",
                  "state/lists/partial", "cache/archives/partial", "log"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "status"), "w").close()
        self.config = os.path.join(root, "apt.conf")
        with open(self.config, "w") as f:
            for key, value in [("Dir::Etc", "etc"), ("Dir::Etc::parts", "etc/apt.conf.d"),
                               ("Dir::Etc::main", "etc/apt.conf"), ("Dir::State", "state"),
                               ("Dir::State::status", "status"), ("Dir::Cache", "cache"),
                               ("Dir::Log", "log")]:
                f.write(f'{key} "{os.path.join(root, value)}";\n')
            # The download runs as the caller: the sandbox user could not enter a private
            # temporary directory.
            f.write('APT::Sandbox::User "root";\nAcquire::Languages "none";\n')
        open(os.path.join(root, "etc/apt.conf"), "w").close()

    def sources(self, line):
        with open(os.path.join(self.root, "etc/sources.list"), "w") as f:
            f.write(line + "\n")

    def auth(self, line):
        path = os.path.join(self.root, "etc/auth.conf.d/ombrix.conf")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(line + "\n")

    def run(self, *args, cwd=None):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(APT_CONFIG=self.config, LC_ALL="C")
        return subprocess.run(["apt-get", *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)


class ShareTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, "hello.txt"), "w") as f:
            f.write("hello\n")

    def tearDown(self):
        self.dir.cleanup()

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "-i", *args], capture_output=True, timeout=30).stdout

    def test_report_and_credentials(self):
        with Server("-p", self.dir.name) as s:
            lines = s.report
            urls = [l for l in lines if l.startswith("URL: ")]
            self.assertEqual(sorted(urls), sorted(f"URL: {u}\n" for u in machine_urls()))
            self.assertEqual(lines[:len(urls)], urls, "the URL lines come first")
            rest = lines[len(urls):]
            self.assertEqual(rest[0], f"root path: {self.dir.name}\n")
            self.assertEqual(rest[1], 'Use below info to login(you can use "--noauth" argument to disable auth).\n')
            self.assertRegex(rest[2], r"^USERNAME: \d{6}\n$")
            self.assertRegex(rest[3], r"^PASSWORD: \d{6}\n$")

            status, headers, body = split_response(self.curl("http://127.0.0.1:9090/"))
            self.assertEqual(status, "HTTP/1.1 401 Unauthorized")
            h = dict(headers)
            self.assertEqual(h["Www-Authenticate"], 'Basic realm="MY REALM"')
            self.assertEqual(h["Cache-Control"], "no-cache, no-store, must-revalidate;")
            self.assertEqual(h["Pragma"], "no-cache")
            self.assertEqual(h["X-Content-Type-Options"], "nosniff")
            self.assertEqual(body, b"Unauthorized.\n")

            ok = self.curl("-u", f"{s.username}:{s.password}", "http://127.0.0.1:9090/hello.txt")
            status, headers, body = split_response(ok)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(dict(headers)["Cache-Control"], "no-cache, no-store, must-revalidate;")
            self.assertEqual(body, b"hello\n")

            wrong = self.curl("-u", f"{s.username}:{s.password}x", "http://127.0.0.1:9090/hello.txt")
            self.assertTrue(wrong.startswith(b"HTTP/1.1 401 "))
            # Any scheme word passes; the diagnostics redirect needs no credentials.
            token = base64.b64encode(f"{s.username}:{s.password}".encode()).decode()
            bearer = raw(f"GET /hello.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\nConnection: close\r\n\r\n".encode())
            self.assertTrue(bearer.startswith(b"HTTP/1.1 200 OK"))
            redirect = raw(b"GET /debug/pprof HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertIn(b"\r\nLocation: /debug/pprof/\r\n", redirect)
            self.assertNotIn(b"Cache-Control", redirect)

    def test_loopback_only_machine_prints_no_url(self):
        # A network namespace of its own has nothing but the loopback interface: no URL line,
        # and the share still answers there on 127.0.0.1.
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            missing_prerequisite("no private network namespace here (it needs root): "
                                 + probe.stderr.decode(errors="replace").strip())
        with Server("-n", "-p", self.dir.name, private_network=True) as s:
            self.assertEqual(s.report, [f"root path: {self.dir.name}\n"])
            fetched = s.in_namespace("curl", "-sS", "http://127.0.0.1:9090/hello.txt")
            self.assertEqual((fetched.returncode, fetched.stdout), (0, b"hello\n"), fetched.stderr)

    def test_noauth_prints_no_credentials(self):
        with Server("-n", "-p", self.dir.name, "extra", "words") as s:
            self.assertFalse(any(l.startswith(("USERNAME", "PASSWORD", "Use below")) for l in s.report))
            status, headers, body = split_response(self.curl("http://127.0.0.1:9090/hello.txt"))
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertNotIn("Www-Authenticate", dict(headers))
            self.assertEqual(dict(headers)["Pragma"], "no-cache")

    def test_file_path_shares_its_directory(self):
        path = os.path.join(self.dir.name, "hello.txt")
        with Server("--noauth", f"--path={path}") as s:
            self.assertIn(f"root path: {path}\n", s.report)
            self.assertIn(b"hello\n", self.curl("http://127.0.0.1:9090/hello.txt"))

    def test_busy_port(self):
        with Server("-n", "-p", self.dir.name):
            second = subprocess.run([BIN, "http", "-p", self.dir.name], capture_output=True, timeout=10)
            self.assertEqual(second.stdout, b"ERROR:listen tcp :9090: bind: address already in use\n")
            self.assertEqual(second.returncode, 1)

    def test_signals_end_the_server_at_once_and_silently(self):
        with open(os.path.join(self.dir.name, "big.bin"), "wb") as f:
            f.truncate(256 << 20)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), Server("-p", self.dir.name) as s:
                token = base64.b64encode(f"{s.username}:{s.password}".encode()).decode()
                peers = self.busy_connections(token)
                try:
                    s.proc.send_signal(sig)
                    # A server that waited for its connections would wait for ever: the
                    # download's reader never reads on.
                    status = s.proc.wait(timeout=START_LIMIT)
                    self.assertEqual(status, -sig)
                    self.assertEqual(s.output_after_report(), "")
                    self.assertEqual(s.stderr(), "")
                    # The port is free once the process has gone: a server started again
                    # at once can listen on it.
                    self.assert_port_bindable()
                    for peer in peers:  # the kernel closed every connection of the process
                        self.assert_closed(peer)
                finally:
                    for peer in peers:
                        peer.close()
                wait_port_free()

    def assert_port_bindable(self):
        """Binds and listens on port 9090 as the server does (SO_REUSEADDR, every address)."""
        family = socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as listener:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            listener.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", PORT))
            listener.listen()

    def busy_connections(self, token):
        """An idle keep-alive connection, one with half a request, and a download in flight
        whose reader has stopped reading."""
        auth = f"Authorization: Basic {token}\r\n".encode()
        idle = socket.create_connection(("127.0.0.1", PORT), timeout=START_LIMIT)
        idle.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n")
        reply = b""
        while not reply.endswith(b"hello\n"):
            chunk = idle.recv(4096)
            self.assertTrue(chunk, "closed before the reply ended")
            reply += chunk
        partial = socket.create_connection(("127.0.0.1", PORT), timeout=START_LIMIT)
        partial.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n")
        download = socket.socket()
        download.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        download.settimeout(START_LIMIT)
        download.connect(("127.0.0.1", PORT))
        download.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n")
        self.assertTrue(download.recv(1024).startswith(b"HTTP/1.1 200 OK"))
        return [idle, partial, download]

    def assert_closed(self, sock):
        """Reads to the end of stream (or a reset), which must come before the timeout."""
        try:
            while sock.recv(1 << 20):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            self.fail("a connection stayed open after the server ended")

    def test_apt_through_the_share_with_credentials(self):
        # A flat repository in the share. apt asks for "debian/./InRelease", which the router
        # redirects to "debian/InRelease"; apt follows redirects without the credentials of
        # the URL, so they go into an auth.conf line, which apt sends to the host on every
        # path. apt runs on its own configuration and state, never the machine's.
        for tool in ("apt-get", "apt-ftparchive", "dpkg-deb", "dpkg-scanpackages"):
            if shutil.which(tool) is None:
                missing_prerequisite(f"{tool} is not installed (Debian packages 'apt', "
                                     "'apt-utils', 'dpkg-dev')")
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        deb = self.flat_repository(work.name)
        apt = AptSandbox(os.path.join(work.name, "apt"))
        with Server("-p", self.dir.name) as s:
            apt.sources("deb [trusted=yes] http://127.0.0.1:9090/debian ./")
            apt.auth(f"machine http://127.0.0.1:9090 login {s.username} password {s.password}")
            update = apt.run("update")
            self.assertEqual(update.returncode, 0, update.stdout)
            self.assertNotRegex(update.stdout, r"(?m)^(W|E|Err):", "apt warned or failed")
            self.assertRegex(update.stdout, r"(?m)^Get:\d+ http://127\.0\.0\.1:9090/debian \./ Packages")
            fetched = os.path.join(work.name, "fetched")
            os.mkdir(fetched)
            download = apt.run("download", "ombrix-apt-probe", cwd=fetched)
            self.assertEqual(download.returncode, 0, download.stdout)
            with open(os.path.join(fetched, os.path.basename(deb)), "rb") as got, open(deb, "rb") as want:
                self.assertEqual(got.read(), want.read())

    def flat_repository(self, work):
        """Builds a package into the share's "debian" directory with its Packages and Release
        files; returns the package's path."""
        tree = os.path.join(work, "probe")
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
            f.write("Package: ombrix-apt-probe\nVersion: 1.0\nArchitecture: all\n"
                    "Maintainer: ombrix tests <tests@example.org>\n"
                    "Description: a package that apt fetches from a share\n")
        repo = os.path.join(self.dir.name, "debian")
        os.mkdir(repo)
        deb = os.path.join(repo, "ombrix-apt-probe_1.0_all.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, deb], check=True,
                       capture_output=True, timeout=60)
        # As the README tells: dpkg-scanpackages . > Packages; apt-ftparchive release . > Release
        for name, command in [("Packages", ["dpkg-scanpackages", "."]),
                              ("Release", ["apt-ftparchive", "release", "."])]:
            index = subprocess.run(command, cwd=repo, check=True, capture_output=True,
                                   timeout=60).stdout
            with open(os.path.join(repo, name), "wb") as f:
                f.write(index)
        return deb

    def test_no_arguments_prints_nothing(self):
        r = subprocess.run([BIN], capture_output=True, timeout=10)
        self.assertEqual((r.stdout, r.stderr, r.returncode), (b"", b"", 0))


if __name__ == "__main__":
    unittest.main()
