"""`make install DESTDIR=...`: every file lands where its reader looks, and a fresh bash, zsh
and fish complete `ombrix ht<TAB>` to `http` from the installed files alone.

The install tree stands in for the prefix: the shells see it the way a login shell sees
/usr/local (PATH, XDG_DATA_DIRS, zsh's site-functions in fpath), with a throw-away HOME.
"""
import fcntl
import gzip
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from ombrix_e2e import BIN, missing_prerequisite

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.path.dirname(os.path.abspath(BIN))
PREFIX = "/usr/local"
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
WAIT = 30.0  # upper bound for a shell to show something; never a measured time
PROMPT = "ready> "  # every shell here prints this prompt, so a test can wait for it
ANSI = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|\][^\x07]*(\x07|\x1b\\)|[()][0-9A-Za-z]|[=>78])")

# Relative to the prefix.
EXPECTED_FILES = {
    "bin/ombrix",
    "share/man/man1/ombrix.1.gz",
    "share/bash-completion/completions/ombrix",
    "share/zsh/site-functions/_ombrix",
    "share/zsh/vendor-completions/_ombrix",
    "share/fish/vendor_completions.d/ombrix.fish",
}


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(ombrix VERSION ([0-9.]+)", f.read()).group(1)


def completion_script(shell):
    return subprocess.run([BIN, "completion", shell], check=True, capture_output=True,
                          timeout=60).stdout


class Terminal:
    """A shell on a pseudo-terminal: type keys, wait for what the screen shows."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
                os.chdir(cwd)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.seen = ""

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def wait_for(self, pattern, timeout=WAIT):
        """Reads until the screen text (escape sequences removed) matches pattern; returns
        that text."""
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            text = ANSI.sub("", self.seen).replace("\r", "")
            if regex.search(text):
                self.seen = ""
                return text
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the shell never showed {pattern!r}; it showed:\n{text}")
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if ready:
                try:
                    self.seen += os.read(self.fd, 65536).decode(errors="replace")
                except OSError:
                    pass

    def ready(self, marker):
        """Runs a command whose output (not its echo) shows that the shell has read its
        start-up files, then waits for the prompt after it, so that the keys that follow
        reach the line editor and not a command still running."""
        self.type(f"echo {marker}-$((40+2))\n" if marker != "fish" else "echo fish-(math 40+2)\n")
        self.wait_for(rf"^{marker}-42\n[\s\S]*{PROMPT}")

    def complete_once(self, line, completes):
        """Types line and one TAB, then runs the edited line under printf: returns the words
        the line became, e.g. "ombrix http" when the TAB completed "ht" to "http ".
        `completes`: the TAB is expected to complete, so the test waits for the completed
        line before typing on, not while the completion still runs. bash reads the keys
        after a TAB only once the TAB is done, so the control test types on at once."""
        self.type(line + "\t")
        if completes:
            self.wait_for(r"ombrix http ")
        self.type("\x01printf '<%s>' \x05; echo\n")
        # The whole output line, up to echo's line feed: fish's printf writes each word on its
        # own, so "<ombrix>" may arrive, and match, before "<http>" does.
        text = self.wait_for(r"^<ombrix>.*\n")
        return " ".join(re.findall(r"<([^<>]*)>", re.search(r"^<ombrix>.*$", text, re.M).group(0)))

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ombrix-install-")
        cls.destdir = os.path.join(cls.tmp, "root")
        cls.root = cls.destdir + PREFIX
        # `make install` records what it wrote in the build directory; keep the records of a
        # real install made from the same build directory.
        cls.manifest = os.path.join(BUILD, "make-install-manifest.txt")
        cls.saved = {}
        for name in ("install_manifest.txt", "make-install-manifest.txt"):
            path = os.path.join(BUILD, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    cls.saved[path] = f.read()
        sanitize = cache_value("OMBRIX_SANITIZE")
        cmd = ["make", "--no-print-directory", "install", f"DESTDIR={cls.destdir}",
               f"BUILD={BUILD}", f"BUILD_TYPE={cache_value('CMAKE_BUILD_TYPE') or 'Release'}",
               f"CMAKE_FLAGS=-DOMBRIX_SANITIZE={sanitize}"]
        cls.install = subprocess.run(cmd, cwd=REPO, capture_output=True, text=True, timeout=900)

    @classmethod
    def tearDownClass(cls):
        for name in ("install_manifest.txt", "make-install-manifest.txt"):
            path = os.path.join(BUILD, name)
            if path in cls.saved:
                with open(path, "wb") as f:
                    f.write(cls.saved[path])
            elif os.path.exists(path):
                os.remove(path)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)

    def installed_files(self):
        found = set()
        for dirpath, _, files in os.walk(self.destdir):
            for name in files:
                found.add(os.path.relpath(os.path.join(dirpath, name), self.root))
        return found

    def read(self, rel):
        with open(os.path.join(self.root, rel), "rb") as f:
            return f.read()

    def test_files_in_place(self):
        self.assertEqual(self.installed_files(), EXPECTED_FILES)
        binary = os.path.join(self.root, "bin/ombrix")
        self.assertTrue(os.access(binary, os.X_OK))
        with open(BIN, "rb") as f:
            self.assertEqual(self.read("bin/ombrix"), f.read())
        for rel in EXPECTED_FILES - {"bin/ombrix"}:
            mode = os.stat(os.path.join(self.root, rel)).st_mode & 0o777
            self.assertEqual(mode, 0o644, rel)

        # The completion scripts are what the binary itself writes.
        self.assertEqual(self.read("share/bash-completion/completions/ombrix"),
                         completion_script("bash"))
        zsh = completion_script("zsh")
        self.assertTrue(zsh.startswith(b"#compdef ombrix\n"))
        self.assertEqual(self.read("share/zsh/site-functions/_ombrix"), zsh)
        self.assertEqual(self.read("share/zsh/vendor-completions/_ombrix"), zsh)
        self.assertEqual(self.read("share/fish/vendor_completions.d/ombrix.fish"),
                         completion_script("fish"))

        # The manual page: compressed without a time stamp, carrying the project's version.
        packed = self.read("share/man/man1/ombrix.1.gz")
        self.assertEqual(packed[:2], b"\x1f\x8b")
        self.assertEqual(packed[4:8], b"\0\0\0\0", "gzip header carries a time stamp")
        page = gzip.decompress(packed).decode()
        th = re.search(r"^\.TH .*$", page, re.M).group(0)
        self.assertIn(f'"ombrix {project_version()}"', th)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                        "CONSOLE REPORT", "ROUTES", "EXIT STATUS", "SECURITY", "EXAMPLES",
                        "SEE ALSO"):
            self.assertRegex(page, rf'(?m)^\.SH "?{section}"?$')

    def test_manual_renders(self):
        if shutil.which("man") is None:
            missing_prerequisite("man is not installed (Debian package 'man-db')")
        run = subprocess.run(["man", "--warnings", "-l",
                              os.path.join(self.root, "share/man/man1/ombrix.1.gz")],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat",
                                      LC_ALL="C.UTF-8"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertIn("ombrix - share one directory over HTTP", run.stdout)
        self.assertIn("/debug/pprof/profile", run.stdout)
        self.assertIn(f"ombrix {project_version()}", run.stdout.splitlines()[-1])

    def test_uninstall_removes_every_file(self):
        # Uninstall from a copy of the tree with a copy of the record, so the other tests
        # keep theirs. The record names the files without DESTDIR.
        copy = os.path.join(self.tmp, "uninstall")
        shutil.copytree(self.destdir, copy, symlinks=True)
        build_copy = os.path.join(self.tmp, "uninstall-build")
        os.makedirs(build_copy)
        shutil.copy(self.manifest, build_copy)
        with open(self.manifest) as f:
            listed = f.read().split()
        self.assertEqual({os.path.relpath(p, PREFIX) for p in listed}, EXPECTED_FILES)
        run = subprocess.run(["make", "--no-print-directory", "uninstall", f"BUILD={build_copy}",
                              f"DESTDIR={copy}"],
                             cwd=REPO, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(len(run.stdout.splitlines()), len(EXPECTED_FILES), run.stdout)
        left = [os.path.join(d, n) for d, _, files in os.walk(copy) for n in files]
        self.assertEqual(left, [])
        # The installed tree itself is untouched.
        self.assertEqual(self.installed_files(), EXPECTED_FILES)

    # --- a fresh shell of each kind, seeing only the installed files ------------------------

    def shell_env(self, home, **extra):
        env = {
            "PATH": f"{self.root}/bin:/usr/bin:/bin",
            "HOME": home,
            "TERM": "xterm",
            "LANG": "C.UTF-8",
            "XDG_DATA_DIRS": f"{self.root}/share:/usr/share",
        }
        env.update(extra)
        return env

    def home(self, name):
        home = os.path.join(self.tmp, "home-" + name)
        os.makedirs(home, exist_ok=True)
        return home

    def complete_in(self, argv, env, marker, completes=True):
        """The words "ombrix ht<TAB>" became in a fresh shell."""
        term = Terminal(argv, env, env["HOME"])
        try:
            term.ready(marker)
            return term.complete_once("ombrix ht", completes)
        finally:
            term.close()

    def bash_rc(self, home):
        rc = os.path.join(home, "bashrc")
        with open(rc, "w") as f:
            # What Debian's /etc/profile.d/bash_completion.sh does for an interactive shell.
            f.write(f". {BASH_COMPLETION}\nPS1='{PROMPT}'\n")
        return rc

    def test_bash_completes_from_the_install(self):
        if not os.path.exists(BASH_COMPLETION):
            self.fail("bash-completion is not installed (Debian package 'bash-completion')")
        home = self.home("bash")
        argv = ["bash", "--noprofile", "--rcfile", self.bash_rc(home), "-i"]
        self.assertEqual(self.complete_in(argv, self.shell_env(home), "bash"), "ombrix http")

    def test_bash_without_the_install_does_not_complete(self):
        # The control for the test above: the same shell with this prefix's share directory
        # missing from XDG_DATA_DIRS finds no completion. With XDG_DATA_DIRS=/usr/share,
        # bash-completion looks only there, in its own directory and in the compatibility
        # directory; a completion installed in one of them would spoil the control.
        if not os.path.exists(BASH_COMPLETION):
            self.fail("bash-completion is not installed (Debian package 'bash-completion')")
        for path in ("/usr/share/bash-completion/completions/ombrix",
                     "/etc/bash_completion.d/ombrix"):
            if os.path.exists(path):
                missing_prerequisite(f"an ombrix completion is installed system-wide: {path}")
        home = self.home("bash-control")
        argv = ["bash", "--noprofile", "--rcfile", self.bash_rc(home), "-i"]
        env = self.shell_env(home, XDG_DATA_DIRS="/usr/share")
        self.assertEqual(self.complete_in(argv, env, "bash", completes=False), "ombrix ht")

    def test_zsh_completes_from_the_install(self):
        home = self.home("zsh")
        with open(os.path.join(home, ".zshrc"), "w") as f:
            # Debian's zsh has $prefix/share/zsh/site-functions in fpath for /usr/local.
            f.write(f"fpath=({self.root}/share/zsh/site-functions $fpath)\n"
                    "autoload -Uz compinit\n"
                    f"compinit -u -d {home}/.zcompdump\n"
                    "bindkey -e\n"
                    f"PS1='{PROMPT}'\n")
        env = self.shell_env(home, ZDOTDIR=home)
        self.assertEqual(self.complete_in(["zsh", "-i"], env, "zsh"), "ombrix http")

    def test_fish_completes_from_the_install(self):
        home = self.home("fish")
        conf = os.path.join(home, ".config", "fish")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "config.fish"), "w") as f:
            f.write("set -g fish_greeting ''\n"
                    f"function fish_prompt; echo -n '{PROMPT}'; end\n")
        # fish takes its vendor completion directories from XDG_DATA_DIRS.
        env = self.shell_env(home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                             XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        self.assertEqual(self.complete_in(["fish", "-i"], env, "fish"), "ombrix http")


if __name__ == "__main__":
    unittest.main()
