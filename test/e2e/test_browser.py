"""A real browser against a real share: headless Chromium (Debian's package, driven by
playwright-core from npm) opens the listing with the printed credentials, follows links whose
names need escaping, enters a subdirectory and a link to a directory, downloads a file and
is refused with a wrong password. The screenshot of the listing lands in test/browser/artifacts/listing.png."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import ombrix_e2e as e2e
from ombrix_e2e import Server

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.normpath(os.path.join(HERE, "..", "browser"))
ARTIFACTS = os.path.join(BROWSER_DIR, "artifacts")

# Names that a listing must escape in its links, each a file in the share root.
NAMES = ["a b.txt", "R&D.txt", "c#sharp.txt", "why?.txt", "résumé.txt", "a:b.txt"]
SUBDIR = "my docs"
# A symbolic link to SUBDIR whose name ends a URL early if a redirect carries it unescaped.
DIR_LINK = "link to dir #1"
DOWNLOAD = "blob.bin"


def ensure_playwright():
    """Installs the pinned playwright-core into test/browser/node_modules when it is missing.
    Only the library comes from npm; the browser is always Debian's."""
    if os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR, env=env,
                   check=True, timeout=600)


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = e2e.browser_tools_missing()
        if why:
            e2e.missing_prerequisite(why)
        ensure_playwright()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.contents = {}
        for name in NAMES:
            text = f"this is the file called {name}\n"
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
            self.contents[name] = text
        os.mkdir(os.path.join(root, SUBDIR))
        with open(os.path.join(root, SUBDIR, "inner.txt"), "w") as f:
            f.write("inside\n")
        os.mkdir(os.path.join(root, SUBDIR, "deeper"))
        os.symlink(SUBDIR, os.path.join(root, DIR_LINK))
        # Every byte value, then random bytes: a download must keep all of them.
        self.blob = bytes(range(256)) * 64 + os.urandom(300_000)
        with open(os.path.join(root, DOWNLOAD), "wb") as f:
            f.write(self.blob)
        self.out = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()
        self.out.cleanup()

    def browse(self, server):
        env = dict(os.environ,
                   OMBRIX_URL="http://127.0.0.1:9090/",
                   OMBRIX_USER=server.username,
                   OMBRIX_PASSWORD=server.password,
                   OMBRIX_NAMES=json.dumps(NAMES),
                   OMBRIX_SUBDIR=SUBDIR,
                   OMBRIX_DIR_LINK=DIR_LINK,
                   OMBRIX_DOWNLOAD=DOWNLOAD,
                   OMBRIX_OUT=self.out.name,
                   CHROMIUM=e2e.CHROMIUM)
        run = subprocess.run(["node", os.path.join(BROWSER_DIR, "browse_share.mjs")], env=env,
                             cwd=BROWSER_DIR, capture_output=True, timeout=600)
        self.assertEqual(run.returncode, 0,
                         "browser script failed:\n" + run.stderr.decode(errors="replace"))
        return json.loads(run.stdout.decode().strip().splitlines()[-1])

    def test_share_in_chromium(self):
        with Server("-p", self.dir.name) as server:
            self.assertRegex(server.username, r"^\d{6}$")
            report = self.browse(server)
            server_log = server.stderr()

        # The listing opens with the printed credentials and shows every name as it is.
        self.assertEqual(report["listingStatus"], 200)
        self.assertEqual(report["listingContentType"], "text/html; charset=utf-8")
        shown = [link["text"] for link in report["listingLinks"]]
        expected = sorted(NAMES + [DOWNLOAD, SUBDIR + "/", DIR_LINK], key=lambda n: n.encode())
        self.assertEqual(shown, expected)
        for name in NAMES:
            self.assertIn(name, report["listingText"])

        # Keep the screenshot where a person (or CI) can look at it.
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(self.out.name, "listing.png")
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        shutil.copy(shot, os.path.join(ARTIFACTS, "listing.png"))

        # Clicking each name opens exactly that file.
        for name in NAMES:
            with self.subTest(name=name):
                entry = report["names"][name]
                self.assertTrue(entry["visible"], f"no single visible link for {name!r}")
                self.assertEqual(entry["status"], 200)
                self.assertEqual(entry["path"], "/" + name)
                self.assertEqual(entry["body"].strip(), self.contents[name].strip())

        # The subdirectory link leads to the subdirectory's own listing.
        self.assertEqual(report["subdir"]["path"], f"/{SUBDIR}/")
        self.assertEqual([l["text"] for l in report["subdir"]["links"]], ["deeper/", "inner.txt"])

        # The link to a directory, listed without a slash, reaches that directory's listing.
        self.assertEqual(report["dirLink"]["status"], 200, report["dirLink"]["text"])
        self.assertEqual(report["dirLink"]["path"], f"/{DIR_LINK}/")
        self.assertEqual(report["dirLink"]["hash"], "")
        self.assertEqual([l["text"] for l in report["dirLink"]["links"]], ["deeper/", "inner.txt"])

        # The download is byte-identical.
        self.assertIsNone(report["download"]["failure"])
        self.assertEqual(report["download"]["suggestedFilename"], DOWNLOAD)
        with open(report["download"]["savedAs"], "rb") as f:
            self.assertEqual(f.read(), self.blob)

        # A wrong password, or none, is refused with the Basic challenge. Chromium then either
        # shows the 401 page or gives up on the credentials (ERR_INVALID_AUTH_CREDENTIALS).
        for key in ("wrongPassword", "noCredentials"):
            with self.subTest(refused=key):
                entry = report[key]
                self.assertTrue(entry["responses"], "the browser saw no reply")
                for response in entry["responses"]:
                    self.assertEqual(response["status"], 401)
                    self.assertEqual(response["challenge"], 'Basic realm="MY REALM"')
                if entry["error"] is None:
                    self.assertEqual(entry["status"], 401)
                    self.assertEqual(entry["body"].strip(), "Unauthorized.")
                else:
                    self.assertIn("ERR_INVALID_AUTH_CREDENTIALS", entry["error"])
        self.assertEqual(server_log, "")


if __name__ == "__main__":
    unittest.main()
