"""The generated completion scripts, loaded into real bash, zsh and fish and driven through
each shell's own completion machinery.

bash: the completion function is called with COMP_WORDS/COMP_CWORD/COMP_LINE/COMP_POINT
set, with and without the bash-completion package; an interactive bash on a terminal shows
listings, file-name fallback and insertion. zsh: an interactive zsh with compinit on a
terminal. fish: `complete -C`. PowerShell is not packaged here: its script is checked for
its structure only.
"""
import fcntl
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

from ombrix_e2e import BIN

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
WAIT = 30.0  # upper bound for a shell to show what is expected; never a measured time
ANSI = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|\][^\x07]*\x07|[()][0-9A-Za-z]|[=>78])")

ROOT_DESC = "Generate the autocompletion script for the specified shell"


def script(shell, *flags):
    return subprocess.run([BIN, "completion", shell, *flags], check=True,
                          capture_output=True, text=True, timeout=60).stdout


class Sandbox:
    """A directory with `ombrix` on a private PATH and a few files to complete."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ombrix-shells-")
        self.bin = os.path.join(self.dir, "bin")
        self.work = os.path.join(self.dir, "work")
        os.makedirs(self.bin)
        os.makedirs(os.path.join(self.work, "data", "sub"))
        for name in ("alpha.txt", "beta.md"):
            open(os.path.join(self.work, "data", name), "w").close()
        os.symlink(os.path.abspath(BIN), os.path.join(self.bin, "ombrix"))
        for shell in ("bash", "zsh", "fish", "powershell"):
            for suffix, flags in (("", ()), ("-nodesc", ("--no-descriptions",))):
                with open(os.path.join(self.dir, f"{shell}{suffix}.script"), "w") as f:
                    f.write(script(shell, *flags))

    def env(self, **extra):
        env = {
            "PATH": self.bin + ":/usr/local/bin:/usr/bin:/bin",
            "HOME": self.dir,
            "TERM": "xterm",
            "LANG": "C.UTF-8",
            "COLUMNS": "200",
        }
        env.update(extra)
        return env

    def script_path(self, shell, descriptions=True):
        return os.path.join(self.dir, f"{shell}{'' if descriptions else '-nodesc'}.script")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Terminal:
    """A shell on a pseudo-terminal: type keys, wait for what the screen shows."""

    def __init__(self, argv, env, cwd, cols=200, rows=50):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
                os.chdir(cwd)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.seen = ""

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def wait_for(self, pattern):
        """Reads until the cleaned screen text matches; returns the text read so far."""
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + WAIT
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

    def inserted(self, line):
        """Completes line once, types END, then runs the line under printf to read the words
        it became: "ombrix http END" when a space followed the completion."""
        self.type(line + "\tEND\x01printf '%s|' \x05; echo\n")
        text = self.wait_for(r"^ombrix\|.*END\|$")
        words = re.search(r"^(ombrix\|.*END)\|$", text, re.M).group(1)
        return words.replace("|", " ")

    def ready(self, marker):
        """Runs a command whose output, not its echo, tells that the shell has done what
        was typed before, then waits for the prompt after it: only at the prompt is the
        line editor reading keys again."""
        self.type(f"echo {marker}-$((40+2))\n")
        self.wait_for(rf"^{marker}-42\n[\s\S]*PROMPT> ")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


class ShellCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()

    @classmethod
    def tearDownClass(cls):
        cls.box.close()


def bash_words(line):
    """Splits a line as bash does for COMP_WORDS: at blanks, and around "=" and ":"."""
    words = []
    for blank_word in line.split(" "):
        if blank_word == "" and words:
            continue
        parts = re.split(r"([=:]+)", blank_word)
        words.extend(p for p in parts if p != "")
    if line.endswith(" ") or not words:
        words.append("")
    return words


class BashFunctionTest(ShellCase):
    """Calls the completion function the way bash does and reads COMPREPLY."""

    def complete(self, line, with_bash_completion, descriptions=True, extra_env=None,
                 with_line=True):
        words = bash_words(line)
        setup = f"source {BASH_COMPLETION}\n" if with_bash_completion else ""
        words_literal = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
        program = (
            setup
            + f"source {self.box.script_path('bash', descriptions)}\n"
            + "complete -p ombrix\n"
            + f"COMP_WORDS=({words_literal})\n"
            + f"COMP_CWORD={len(words) - 1}\n"
            + ("COMP_LINE=$1\nCOMP_POINT=${#COMP_LINE}\nCOMP_TYPE=9\n" if with_line else "")
            + "COMPREPLY=()\n"
            + '__start_ombrix ombrix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"\n'
            + "printf 'reply:%s\\n' \"${COMPREPLY[@]}\"\n"
        )
        env = self.box.env(**(extra_env or {}))
        run = subprocess.run(["bash", "--norc", "--noprofile", "-c", program, "bash", line],
                             env=env, cwd=self.box.work, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertIn("-o default", lines[0])
        self.assertTrue(lines[0].endswith("-F __start_ombrix ombrix"), lines[0])
        return [l[len("reply:"):] for l in lines[1:] if l.startswith("reply:") and l != "reply:"]

    def names(self, replies):
        return [r.split("  (")[0].rstrip() for r in replies]

    def test_candidates(self):
        cases = [
            ("ombrix ", ["completion", "help", "http"]),
            ("ombrix h", ["help", "http"]),
            ("ombrix htt", ["http"]),
            ("ombrix http --", ["--help", "--noauth", "--path"]),
            ("ombrix http -", ["--help", "-h", "--noauth", "-n", "--path", "-p"]),
            ("ombrix completion ", ["bash", "fish", "powershell", "zsh"]),
            ("ombrix completion z", ["zsh"]),
            ("ombrix help ", ["completion", "help", "http"]),
            ("ombrix http --path ", []),
            ("ombrix http --path=", []),
            ("ombrix x", []),
            ("ombrix Http ", []),
        ]
        for with_bc in (False, True):
            for line, want in cases:
                with self.subTest(line=line, bash_completion=with_bc):
                    self.assertEqual(self.names(self.complete(line, with_bc)), want)

    def test_words_alone_without_the_line(self):
        cases = [
            ("ombrix h", ["help", "http"]),
            ("ombrix http --", ["--help", "--noauth", "--path"]),
            ("ombrix http --path=", []),
            ("ombrix http --noauth=", []),
        ]
        for with_bc in (False, True):
            for line, want in cases:
                with self.subTest(line=line, bash_completion=with_bc):
                    self.assertEqual(self.names(self.complete(line, with_bc, with_line=False)), want)

    def test_descriptions_are_laid_out_and_dropped_for_a_single_candidate(self):
        for with_bc in (False, True):
            with self.subTest(bash_completion=with_bc):
                self.assertEqual(self.complete("ombrix h", with_bc),
                                 ["help  (Help about any command)", "http  (http)"])
                self.assertEqual(self.complete("ombrix http --n", with_bc), ["--noauth"])

    def test_long_descriptions_are_cut_to_the_terminal(self):
        replies = self.complete("ombrix ", False, extra_env={"COLUMNS": "40"})
        self.assertEqual(replies[0], "completion  (Generate the autocomplet…)")
        self.assertTrue(all(len(r) <= 39 for r in replies), replies)

    def test_script_without_descriptions(self):
        for with_bc in (False, True):
            with self.subTest(bash_completion=with_bc):
                self.assertEqual(self.complete("ombrix ", with_bc, descriptions=False),
                                 ["completion", "help", "http"])
                self.assertEqual(self.complete("ombrix h", with_bc, descriptions=False),
                                 ["help", "http"])

    def test_debug_file_gets_the_script_and_program_lines(self):
        log = os.path.join(self.box.dir, "bash-debug.log")
        self.complete("ombrix Http ", False, extra_env={"BASH_COMP_DEBUG_FILE": log})
        with open(log) as f:
            content = f.read()
        self.assertIn("[Debug] [Error] Unable to find a command for arguments: [Http]\n", content)
        self.assertIn("completion of ombrix", content)
        os.remove(log)


class BashTerminalTest(ShellCase):
    """An interactive bash: listings, file-name fallback and insertion as a user sees them."""

    def start(self, descriptions=True, with_bash_completion=False):
        inputrc = os.path.join(self.box.dir, "inputrc")
        with open(inputrc, "w") as f:
            f.write("set show-all-if-ambiguous on\nset bell-style none\n"
                    "set completion-query-items 0\nset page-completions off\n")
        term = Terminal(["bash", "--norc", "--noprofile", "-i"],
                        self.box.env(INPUTRC=inputrc, PS1="PROMPT> "), self.box.work)
        self.addCleanup(term.close)
        if with_bash_completion:
            term.type(f"source {BASH_COMPLETION}\n")
        term.type(f"source {self.box.script_path('bash', descriptions)}\n")
        term.ready("LOADED")
        return term


    def test_listings(self):
        for with_bc in (False, True):
            with self.subTest(bash_completion=with_bc):
                term = self.start(with_bash_completion=with_bc)
                term.type("ombrix \t")
                text = term.wait_for(r"http\s+\(http\)")
                self.assertIn("completion  (" + ROOT_DESC + ")", text)
                term.type("\x15")
                term.ready("A")
                term.type("ombrix h\t")
                text = term.wait_for(r"http\s+\(http\)")
                self.assertIn("help  (Help about any command)", text)
                self.assertNotIn("completion", text)
                term.type("\x15")
                term.ready("B")
                term.type("ombrix http --\t")
                text = term.wait_for(r"--path\s+\(path to serv as http root\)")
                self.assertIn("--noauth", text)
                term.type("\x15")
                term.ready("C")
                term.type("ombrix completion \t")
                term.wait_for(r"powershell\s+\(Generate the autocompletion script for powershell\)")

    def test_insertion(self):
        for with_bc in (False, True):
            with self.subTest(bash_completion=with_bc):
                term = self.start(with_bash_completion=with_bc)
                self.assertEqual(term.inserted("ombrix htt"), "ombrix http END")
                self.assertEqual(term.inserted("ombrix completion zs"), "ombrix completion zsh END")
                self.assertEqual(term.inserted("ombrix http --noa"), "ombrix http --noauth END")

    def test_path_falls_back_to_file_names(self):
        for with_bc in (False, True):
            with self.subTest(bash_completion=with_bc):
                term = self.start(with_bash_completion=with_bc)
                term.type("ombrix http --path data/\t")
                text = term.wait_for(r"beta\.md")
                self.assertIn("alpha.txt", text)
                self.assertIn("sub/", text)
                term.type("\x15")
                term.ready("D")
                self.assertEqual(term.inserted("ombrix http --path=data/al"), "ombrix http --path=data/alpha.txt END")
                self.assertEqual(term.inserted("ombrix http -p data/be"), "ombrix http -p data/beta.md END")

    def test_no_file_names_where_the_program_forbids_them(self):
        term = self.start()
        self.assertEqual(term.inserted("ombrix completion bash d"), "ombrix completion bash dEND")

    def test_script_without_descriptions(self):
        term = self.start(descriptions=False)
        term.type("ombrix h\t")
        text = term.wait_for(r"http")
        self.assertIn("help", text)
        self.assertNotIn("Help about any command", text)
        self.assertNotIn("(http)", text)


class ZshTerminalTest(ShellCase):
    """An interactive zsh with its completion system."""

    def start(self, descriptions=True):
        term = Terminal(["zsh", "-f", "-i"], self.box.env(), self.box.work)
        self.addCleanup(term.close)
        term.type("PS1='PROMPT> '; autoload -U compinit; compinit -u; "
                  f"source {self.box.script_path('zsh', descriptions)}\n")
        term.ready("LOADED")
        return term


    def test_listings(self):
        term = self.start()
        term.type("ombrix \t")
        text = term.wait_for(r"http\s+--\s+http")
        self.assertRegex(text, r"completion\s+--\s+" + ROOT_DESC)
        self.assertRegex(text, r"help\s+--\s+Help about any command")
        term.type("\x15")
        term.ready("A")
        term.type("ombrix h\t")
        text = term.wait_for(r"http\s+--\s+http")
        self.assertRegex(text, r"help\s+--\s+Help about any command")
        self.assertNotIn("completion", text)
        term.type("\x15")
        term.ready("B")
        term.type("ombrix http --\t")
        text = term.wait_for(r"--path\s+--\s+path to serv as http root")
        self.assertRegex(text, r"--noauth\s+--\s+diable auth")
        term.type("\x15")
        term.ready("C")
        term.type("ombrix completion \t")
        term.wait_for(r"powershell\s+--\s+Generate the autocompletion script for powershell")

    def test_insertion(self):
        term = self.start()
        self.assertEqual(term.inserted("ombrix htt"), "ombrix http END")
        self.assertEqual(term.inserted("ombrix completion zs"), "ombrix completion zsh END")
        self.assertEqual(term.inserted("ombrix http --noa"), "ombrix http --noauth END")

    def test_path_falls_back_to_file_names(self):
        term = self.start()
        term.type("ombrix http --path data/\t")
        text = term.wait_for(r"beta\.md")
        self.assertIn("alpha.txt", text)
        self.assertIn("sub/", text)
        term.type("\x15")
        term.ready("D")
        self.assertEqual(term.inserted("ombrix http --path=data/al"), "ombrix http --path=data/alpha.txt END")
        self.assertEqual(term.inserted("ombrix http -p data/be"), "ombrix http -p data/beta.md END")

    def test_no_file_names_where_the_program_forbids_them(self):
        term = self.start()
        self.assertEqual(term.inserted("ombrix completion bash d"), "ombrix completion bash dEND")

    def test_script_without_descriptions(self):
        term = self.start(descriptions=False)
        term.type("ombrix h\t")
        text = term.wait_for(r"http")
        self.assertIn("help", text)
        self.assertNotIn("Help about any command", text)

    def test_script_autoloaded_from_the_function_path(self):
        functions = os.path.join(self.box.dir, "zfunc")
        os.makedirs(functions, exist_ok=True)
        shutil.copy(self.box.script_path("zsh"), os.path.join(functions, "_ombrix"))
        term = Terminal(["zsh", "-f", "-i"], self.box.env(), self.box.work)
        self.addCleanup(term.close)
        term.type(f"PS1='PROMPT> '; fpath=({functions} $fpath); autoload -U compinit; compinit -u\n")
        term.ready("LOADED")
        term.type("ombrix h\t")
        text = term.wait_for(r"http\s+--\s+http")
        self.assertRegex(text, r"help\s+--\s+Help about any command")

    def test_script_starts_with_compdef(self):
        lines = script("zsh").splitlines()
        self.assertEqual(lines[0], "#compdef ombrix")
        self.assertEqual(lines[1], "compdef _ombrix ombrix")


class FishTest(ShellCase):
    """fish's own completion of a command line, `complete -C`."""

    def complete(self, line, descriptions=True, extra_env=None):
        command = (f"source {self.box.script_path('fish', descriptions)}; "
                   f"complete -C '{line}'")
        run = subprocess.run(["fish", "--no-config", "-c", command],
                             env=self.box.env(**(extra_env or {})), cwd=self.box.work,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.splitlines()

    def test_candidates_with_descriptions(self):
        self.assertEqual(self.complete("ombrix "), [
            "completion\t" + ROOT_DESC, "help\tHelp about any command", "http\thttp"])
        self.assertEqual(self.complete("ombrix h"), ["help\tHelp about any command", "http\thttp"])
        self.assertEqual(self.complete("ombrix http --"), [
            "--help\thelp for http",
            "--noauth\tdiable auth with random username and password",
            "--path\tpath to serv as http root"])
        self.assertEqual(self.complete("ombrix completion "), [
            f"{s}\tGenerate the autocompletion script for {s}"
            for s in ("bash", "fish", "powershell", "zsh")])

    def test_path_falls_back_to_file_names(self):
        self.assertEqual(sorted(self.complete("ombrix http --path data/")),
                         ["data/alpha.txt", "data/beta.md", "data/sub/"])
        self.assertEqual(sorted(self.complete("ombrix http --path=data/")),
                         ["--path=data/alpha.txt", "--path=data/beta.md", "--path=data/sub/"])

    def test_no_file_names_where_the_program_forbids_them(self):
        self.assertEqual(self.complete("ombrix completion bash "), [])
        self.assertEqual(self.complete("ombrix x"), [])

    def test_script_without_descriptions(self):
        self.assertEqual(self.complete("ombrix ", descriptions=False), ["completion", "help", "http"])

    def test_active_help_is_switched_off_for_requests(self):
        log = os.path.join(self.box.dir, "fish-debug.log")
        self.complete("ombrix Http ", extra_env={"BASH_COMP_DEBUG_FILE": log})
        with open(log) as f:
            content = f.read()
        self.assertIn("[Debug] [Error] Unable to find a command for arguments: [Http]", content)
        self.assertIn("set -lx OMBRIX_ACTIVE_HELP 0", script("fish"))
        os.remove(log)


class PowerShellScriptTest(unittest.TestCase):
    """No PowerShell here: the script's structure only."""

    def test_structure(self):
        text = script("powershell")
        self.assertRegex(text.splitlines()[0], r"^# powershell .*ombrix")
        self.assertIn("Register-ArgumentCompleter -Native -CommandName 'ombrix'", text)
        self.assertIn("& $program __complete @passed 2>$null", text)
        self.assertIn("$env:OMBRIX_ACTIVE_HELP = 0", text)
        self.assertIn("BASH_COMP_DEBUG_FILE", text)
        self.assertIn("CompletionResult", text)
        for opening, closing in ("{}", "()"):
            self.assertEqual(text.count(opening), text.count(closing), opening + closing)
        nodesc = script("powershell", "--no-descriptions")
        self.assertIn("& $program __completeNoDesc @passed 2>$null", nodesc)


if __name__ == "__main__":
    unittest.main()
