"""The command line of the built binary: help and usage texts, parse errors, exit statuses,
completion requests, and the console report of `ombrix http`."""
import os
import re
import socket
import subprocess
import tempfile
import unittest

from ombrix_e2e import BIN, PORT, Server, machine_urls, wait_port_free

ROOT_USAGE = """Usage:
  ombrix [flags]
  ombrix [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  http        http

Flags:
  -h, --help   help for ombrix

Use "ombrix [command] --help" for more information about a command.
"""
ROOT_HELP = "ombrix\n\n" + ROOT_USAGE

HTTP_USAGE = """Usage:
  ombrix http [flags]

Flags:
  -h, --help          help for http
  -n, --noauth        diable auth with random username and password
  -p, --path string   path to serv as http root (default ".")
"""
HTTP_HELP = "http\n\n" + HTTP_USAGE

HELP_USAGE = """Usage:
  ombrix help [command] [flags]

Flags:
  -h, --help   help for help
"""
HELP_HELP = """Help provides help for any command in the application.
Simply type ombrix help [path to command] for full details.

""" + HELP_USAGE

COMPLETION_HELP = """Generate the autocompletion script for ombrix for the specified shell.
See each sub-command's help for details on how to use the generated script.

Usage:
  ombrix completion [command]

Available Commands:
  bash        Generate the autocompletion script for bash
  fish        Generate the autocompletion script for fish
  powershell  Generate the autocompletion script for powershell
  zsh         Generate the autocompletion script for zsh

Flags:
  -h, --help   help for completion

Use "ombrix completion [command] --help" for more information about a command.
"""

BARE_ROOT_USAGE = """Usage:
  ombrix
  ombrix [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  http        http

Use "ombrix [command] --help" for more information about a command.
"""

COMPLETE_USAGE = """Usage:
  ombrix __complete [command-line]

Aliases:
  __complete, __completeNoDesc

Flags:
  -h, --help   help for __complete
"""

BOOL_ERROR = ('invalid argument "maybe" for "-n, --noauth" flag: '
              'bool conversion: parsing "maybe": invalid syntax')


def run(*args, env=None):
    return subprocess.run([BIN, *args], capture_output=True, env=env, timeout=30)


def usage_error(text, usage):
    """What a parse error in a found command prints: (stdout, stderr)."""
    return text + "\n", "Error: " + text + "\n" + usage + "\n"


def find_error(text):
    return text + "\n", "Error: " + text + "\nRun 'ombrix --help' for usage.\n"


HTP = 'unknown command "htp" for "ombrix"\n\nDid you mean this?\n\thttp\n'

# (arguments, standard output, standard error, exit status)
CASES = [
    ((), "", "", 0),
    (("--", "http"), "", "", 0),
    (("--help",), ROOT_HELP, "", 0),
    (("-h",), ROOT_HELP, "", 0),
    (("help",), ROOT_HELP, "", 0),
    (("--help", "http"), ROOT_HELP, "", 0),
    (("-h", "http"), ROOT_HELP, "", 0),
    (("http", "--help"), HTTP_HELP, "", 0),
    (("http", "-h"), HTTP_HELP, "", 0),
    (("help", "http"), HTTP_HELP, "", 0),
    (("help", "http", "extra"), HTTP_HELP, "", 0),
    (("help", "--help"), HELP_HELP, "", 0),
    (("help", "help"), HELP_HELP, "", 0),
    (("completion",), COMPLETION_HELP, "", 0),
    (("completion", "--help"), COMPLETION_HELP, "", 0),
    (("help", "completion"), COMPLETION_HELP, "", 0),
    (("completion", "nosuch"), COMPLETION_HELP, "", 0),
    (("http", "--port", "80"), *usage_error("unknown flag: --port", HTTP_USAGE), 1),
    (("--port", "80"), *usage_error("unknown flag: --port", ROOT_USAGE), 1),
    (("help", "nosuch"), "", "Unknown help topic [`nosuch`]\n" + BARE_ROOT_USAGE, 0),
    (("help", "nosuch", "other"), "", "Unknown help topic [`nosuch` `other`]\n" + BARE_ROOT_USAGE, 0),
    (("help", "__complete"), "", "Unknown help topic [`__complete`]\n" + BARE_ROOT_USAGE, 0),
    (("htp",), *find_error(HTP), 1),
    (("Http",), *find_error('unknown command "Http" for "ombrix"\n\nDid you mean this?\n\thttp\n'), 1),
    (("co",), *find_error('unknown command "co" for "ombrix"\n\nDid you mean this?\n\tcompletion\n'), 1),
    (("hel",), *find_error('unknown command "hel" for "ombrix"'), 1),
    (("hepl",), *find_error('unknown command "hepl" for "ombrix"'), 1),
    (("bogus",), *find_error('unknown command "bogus" for "ombrix"'), 1),
    (("--help", "http", "extra"), *find_error('unknown command "extra" for "ombrix"'), 1),
    (("-n", "http"), *usage_error("unknown shorthand flag: 'n' in -n", ROOT_USAGE), 1),
    (("--noauth", "http"), *usage_error("unknown flag: --noauth", ROOT_USAGE), 1),
    (("--version",), *usage_error("unknown flag: --version", ROOT_USAGE), 1),
    (("-v",), *usage_error("unknown shorthand flag: 'v' in -v", ROOT_USAGE), 1),
    (("http", "--help", "--bogus"), *usage_error("unknown flag: --bogus", HTTP_USAGE), 1),
    (("http", "--bogus", "--help"), *usage_error("unknown flag: --bogus", HTTP_USAGE), 1),
    (("http", "-x"), *usage_error("unknown shorthand flag: 'x' in -x", HTTP_USAGE), 1),
    (("http", "-nx"), *usage_error("unknown shorthand flag: 'x' in -x", HTTP_USAGE), 1),
    (("http", "-xn"), *usage_error("unknown shorthand flag: 'x' in -xn", HTTP_USAGE), 1),
    (("http", "-p"), *usage_error("flag needs an argument: 'p' in -p", HTTP_USAGE), 1),
    (("http", "--path"), *usage_error("flag needs an argument: --path", HTTP_USAGE), 1),
    (("http", "---path", "x"), *usage_error("bad flag syntax: ---path", HTTP_USAGE), 1),
    (("http", "--noauth=maybe"), *usage_error(BOOL_ERROR, HTTP_USAGE), 1),
    (("help", "--bogus"), *usage_error("unknown flag: --bogus", HELP_USAGE), 1),
    (("__complete",), *usage_error("requires at least 1 arg(s), only received 0", COMPLETE_USAGE), 1),
    (("__completeNoDesc",), *usage_error("requires at least 1 arg(s), only received 0", COMPLETE_USAGE), 1),
    (("completion", "bash", "extra"),
     *usage_error('unknown command "extra" for "ombrix completion bash"',
                  "Usage:\n  ombrix completion bash\n\nFlags:\n"
                  "  -h, --help              help for bash\n"
                  "      --no-descriptions   disable completion descriptions\n"), 1),
    (("completion", "fish", "x"),
     *usage_error('unknown command "x" for "ombrix completion fish"',
                  "Usage:\n  ombrix completion fish [flags]\n\nFlags:\n"
                  "  -h, --help              help for fish\n"
                  "      --no-descriptions   disable completion descriptions\n"), 1),
]


class CommandLineTest(unittest.TestCase):
    def test_texts_streams_and_statuses(self):
        for args, out, err, status in CASES:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.stdout.decode(), out)
                self.assertEqual(result.stderr.decode(), err)
                self.assertEqual(result.returncode, status)

    def test_suggestion_line_by_line(self):
        result = run("htp")
        self.assertEqual(result.stderr.decode().split("\n"), [
            'Error: unknown command "htp" for "ombrix"', "", "Did you mean this?", "\thttp", "",
            "Run 'ombrix --help' for usage.", ""])
        self.assertEqual(result.stdout.decode().split("\n"), [
            'unknown command "htp" for "ombrix"', "", "Did you mean this?", "\thttp", "", ""])

    def test_shell_help_texts(self):
        for shell, first in (("bash", "Generate the autocompletion script for the bash shell."),
                             ("zsh", "Generate the autocompletion script for the zsh shell."),
                             ("fish", "Generate the autocompletion script for the fish shell."),
                             ("powershell", "Generate the autocompletion script for powershell.")):
            with self.subTest(shell=shell):
                result = run("completion", shell, "-h")
                text = result.stdout.decode()
                self.assertEqual(result.returncode, 0)
                self.assertTrue(text.startswith(first + "\n\n"), text)
                in_use_line = "" if shell == "bash" else " [flags]"
                self.assertTrue(text.endswith(
                    f"\n\nUsage:\n  ombrix completion {shell}{in_use_line}\n\nFlags:\n"
                    f"  -h, --help              help for {shell}\n"
                    "      --no-descriptions   disable completion descriptions\n"), text)

    def test_scripts(self):
        for shell in ("bash", "zsh", "fish", "powershell"):
            with self.subTest(shell=shell):
                with_desc = run("completion", shell)
                without = run("completion", shell, "--no-descriptions")
                self.assertEqual(with_desc.returncode, 0)
                self.assertEqual(with_desc.stderr, b"")
                self.assertIn(b"__complete", with_desc.stdout)
                self.assertNotIn(b"__completeNoDesc", with_desc.stdout)
                self.assertIn(b"__completeNoDesc", without.stdout)
        self.assertTrue(run("completion", "zsh").stdout.startswith(b"#compdef ombrix\ncompdef "))
        self.assertTrue(run("completion", "bash").stdout.startswith(b"# bash"))

    def test_script_write_failure(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([BIN, "completion", "bash"], stdout=full,
                                    stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(result.returncode, 1)
        err = result.stderr.decode()
        self.assertTrue(err.startswith("Error: write /dev/stdout: no space left on device\n"), err)
        self.assertIn("Usage:\n  ombrix completion bash\n", err)


ROOT_DESC = "Generate the autocompletion script for the specified shell"

# (request words after __complete, candidate lines with descriptions, directive)
REQUESTS = [
    (("",), ["completion\t" + ROOT_DESC, "help\tHelp about any command", "http\thttp"], 4),
    (("h",), ["help\tHelp about any command", "http\thttp"], 4),
    (("x",), [], 4),
    (("-",), ["--help\thelp for ombrix", "-h\thelp for ombrix"], 4),
    (("--help",), ["--help\thelp for ombrix"], 4),
    (("http", ""), [], 0),
    (("http", "-"), ["--help\thelp for http", "-h\thelp for http",
                     "--noauth\tdiable auth with random username and password",
                     "-n\tdiable auth with random username and password",
                     "--path\tpath to serv as http root", "-p\tpath to serv as http root"], 4),
    (("http", "--"), ["--help\thelp for http",
                      "--noauth\tdiable auth with random username and password",
                      "--path\tpath to serv as http root"], 4),
    (("http", "--noauth", "-"), ["--help\thelp for http", "-h\thelp for http",
                                 "--path\tpath to serv as http root",
                                 "-p\tpath to serv as http root"], 4),
    (("http", "--path", ""), [], 0),
    (("http", "-p", ""), [], 0),
    (("http", "--path="), [], 0),
    (("http", "--help", ""), [], 4),
    (("http", "--", ""), [], 0),
    (("http", "x", ""), [], 0),
    (("http", "--noauth", ""), [], 0),
    (("completion", ""), [f"{s}\tGenerate the autocompletion script for {s}"
                          for s in ("bash", "fish", "powershell", "zsh")], 4),
    (("completion", "bash", ""), [], 4),
    (("completion", "bash", "-"), ["--help\thelp for bash", "-h\thelp for bash",
                                   "--no-descriptions\tdisable completion descriptions"], 4),
    (("help", ""), ["completion\t" + ROOT_DESC, "help\tHelp about any command", "http\thttp"], 4),
    (("help", "http", ""), [], 4),
]


class CompletionRequestTest(unittest.TestCase):
    def test_candidates_and_directives(self):
        for words, candidates, directive in REQUESTS:
            for request in ("__complete", "__completeNoDesc"):
                with self.subTest(request=request, words=words):
                    result = run(request, *words)
                    lines = candidates if request == "__complete" else [c.split("\t")[0] for c in candidates]
                    self.assertEqual(result.stdout.decode(), "".join(l + "\n" for l in lines) + f":{directive}\n")
                    err = result.stderr.decode()
                    self.assertRegex(err, r"\ACompletion ended with directive: [^\n]+\n\Z")
                    self.assertEqual(result.returncode, 0)

    def test_failed_requests(self):
        cases = [
            (("Http", ""), "[Debug] [Error] Unable to find a command for arguments: [Http]\n"),
            (("http", "--bogus="), "[Debug] [Error] Subcommand 'http' does not support flag 'bogus'\n"),
            (("http", "--bogus", ""),
             "[Debug] [Error] Error while parsing flags from args [--bogus]: unknown flag: --bogus\n"),
        ]
        for words, line in cases:
            with self.subTest(words=words):
                result = run("__complete", *words)
                self.assertEqual(result.stdout, b":0\n")
                self.assertTrue(result.stderr.decode().startswith(line + "Completion ended with directive: "))
                self.assertEqual(result.returncode, 0)

    def test_debug_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "comp.log")
            env = dict(os.environ, BASH_COMP_DEBUG_FILE=path)
            run("__complete", "Http", "", env=env)
            run("__complete", "", env=env)
            with open(path) as f:
                self.assertEqual(f.read(), "[Debug] [Error] Unable to find a command for arguments: [Http]\n")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class HttpReportTest(unittest.TestCase):
    """The console report and the start failure, on port 9090."""

    def check_report(self, report, path, auth):
        lines = [l.rstrip("\n") for l in report]
        urls = [l for l in lines if l.startswith("URL: ")]
        self.assertEqual(sorted(urls), sorted("URL: " + u for u in machine_urls()))
        rest = lines[len(urls):]
        self.assertEqual(lines[:len(urls)], urls, "URL lines come first")
        self.assertEqual(rest[0], "root path: " + path)
        if auth:
            self.assertEqual(rest[1], 'Use below info to login(you can use "--noauth" argument to disable auth).')
            self.assertRegex(rest[2], r"^USERNAME: \d{6}$")
            self.assertRegex(rest[3], r"^PASSWORD: \d{6}$")
            self.assertEqual(len(rest), 4)
        else:
            self.assertEqual(len(rest), 1)

    def test_report_with_credentials(self):
        with Server() as s:
            self.check_report(s.report, ".", True)

    def test_report_without_credentials(self):
        for flags in (("-n",), ("--noauth",)):
            with self.subTest(flags=flags), Server(*flags) as s:
                self.check_report(s.report, ".", False)

    def test_noauth_false_keeps_credentials(self):
        with Server("--noauth=false", "extra", "words") as s:
            self.check_report(s.report, ".", True)

    def test_root_path_is_shown_as_given(self):
        with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
            with Server("-n", "-p", f.name) as s:
                self.check_report(s.report, f.name, False)

    def test_busy_port(self):
        wait_port_free()
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A connection of an earlier test may linger in TIME_WAIT on the port; a listener
        # still takes it, and ombrix must still find it busy.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            blocker.bind(("0.0.0.0", PORT))
            blocker.listen(1)
            result = run("http")
        finally:
            blocker.close()
        self.assertEqual(result.stdout, b"ERROR:listen tcp :9090: bind: address already in use\n")
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
