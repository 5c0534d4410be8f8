"""The server on the wire, byte for byte: request parsing and its own error replies,
the router's answers, the credential gate, status lines, header order, framing,
keep-alive, pipelining, body draining and lingering close.

Every case sends raw bytes to `ombrix http -n -p SHARE` (or, for the gate, with the
credential check on) and compares everything that comes back, with the 29-character
value of each Date field replaced by DATE after checking its form."""
import base64
import os
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest
from email.utils import parsedate_to_datetime

import ombrix_e2e
from ombrix_e2e import PORT

TEN = b"0123456789"
MTIME = 784111777
MTIME_TEXT = "Sun, 06 Nov 1994 08:49:37 GMT"
PLAIN = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"
WRAPPER = [("Cache-Control", "no-cache, no-store, must-revalidate;"),
           ("Pragma", "no-cache"),
           ("X-Content-Type-Options", "nosniff")]
DATE = ("Date", "DATE")
DATE_FIELD = re.compile(rb"\r\nDate: ([^\r\n]*)\r\n")
IMF_FIXDATE = re.compile(rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                         rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                         rb"\d\d:\d\d:\d\d GMT")
DRAIN_LIMIT = 262144
BUDGET_OVER = 1_100_000

# --- the replies the server writes by itself -------------------------------------------------

OWN_BLOCK = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
BAD = b"HTTP/1.1 400 Bad Request" + OWN_BLOCK + b"400 Bad Request"
TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large" + OWN_BLOCK
             + b"431 Request Header Fields Too Large")
UNSUPPORTED_TE = b"HTTP/1.1 501 Not Implemented" + OWN_BLOCK + b"Unsupported transfer encoding"


def own(code, phrase, text):
    line = b"%d %s: %s" % (code, phrase, text)
    return b"HTTP/1.1 " + line + OWN_BLOCK + line


NO_HOST = own(400, b"Bad Request", b"missing required Host header")
BAD_HOST = own(400, b"Bad Request", b"malformed Host header")
BAD_NAME = own(400, b"Bad Request", b"invalid header name")
BAD_VERSION = own(505, b"HTTP Version Not Supported", b"unsupported protocol version")


# --- replies that go through the response writer ----------------------------------------------

def reply(status, handler=(), auto=(DATE,), body=b"", version="HTTP/1.1"):
    """Status line, the handler's fields in ascending byte order of their names, then the
    automatic fields in the order given, an empty line and the body."""
    lines = [f"{version} {status}"]
    lines += [f"{n}: {v}" for n, v in sorted(handler, key=lambda f: f[0].encode())]
    lines += [f"{n}: {v}" for n, v in auto]
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return head + body


TEN_FIELDS = WRAPPER + [("Accept-Ranges", "bytes"), ("Content-Length", "10"),
                        ("Content-Type", PLAIN), ("Last-Modified", MTIME_TEXT)]


def ten(version="HTTP/1.1", connection=None, head=False):
    auto = [DATE] + ([("Connection", connection)] if connection else [])
    return reply("200 OK", TEN_FIELDS, auto, b"" if head else TEN, version)


FOLLOW = b"GET /ten HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
FOLLOW_REPLY = ten(connection="close")


def plain_error(status, message, extra=(), auto_more=(), version="HTTP/1.1"):
    body = message + b"\n"
    return reply(status, [("Content-Type", PLAIN), ("X-Content-Type-Options", "nosniff"), *extra],
                 [DATE, ("Content-Length", str(len(body))), *auto_more], body, version)


NOT_FOUND_TREE = plain_error("404 Not Found", b"404 page not found",
                             [("Cache-Control", WRAPPER[0][1]), ("Pragma", "no-cache")])


def router_redirect(location, method="GET", link=None, connection=None):
    tail = [("Connection", connection)] if connection else []
    if method not in ("GET", "HEAD"):
        return reply("301 Moved Permanently", [("Location", location)],
                     [DATE, ("Content-Length", "0"), *tail])
    if method == "HEAD":
        return reply("301 Moved Permanently", [("Content-Type", HTML), ("Location", location)], [DATE, *tail])
    link = (link if link is not None else location.encode("latin-1"))
    for a, b in ((b"&", b"&amp;"), (b"<", b"&lt;"), (b">", b"&gt;"), (b'"', b"&#34;"), (b"'", b"&#39;")):
        link = link.replace(a, b)
    body = b'<a href="' + link + b'">Moved Permanently</a>.\n\n'
    return reply("301 Moved Permanently", [("Content-Type", HTML), ("Location", location)],
                 [DATE, ("Content-Length", str(len(body))), *tail], body)


# --- directory listings as the file tree writes them ---------------------------------------------

URL_SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+,/:;=@")


def listing(names):
    out = [b"<pre>\n"]
    for name in sorted(n.encode() for n in names):
        href = b"".join(bytes([c]) if c in URL_SAFE else b"%%%02X" % c for c in name)
        text = name
        for a, b in ((b"&", b"&amp;"), (b"<", b"&lt;"), (b">", b"&gt;"), (b'"', b"&#34;"), (b"'", b"&#39;")):
            text = text.replace(a, b)
        out.append(b'<a href="' + href + b'">' + text + b"</a>\n")
    out.append(b"</pre>\n")
    return b"".join(out)


def names_for_listing(size):
    """File names whose listing page is exactly `size` bytes long."""
    names = []
    rest = size - len(listing([]))
    if rest % 2:
        names.append("<")                      # 23 bytes: an odd line
        rest -= len(listing(["<"])) - len(listing([]))
    letter = 0
    while rest >= 216 + 18:                    # a 100-byte name gives a 216-byte line
        names.append(chr(ord("a") + letter) * 100)
        letter += 1
        rest -= 216
    names.append(chr(ord("a") + letter) * ((rest - 16) // 2))
    assert len(listing(names)) == size, (size, len(listing(names)))
    return names


def listing_fields():
    return WRAPPER + [("Content-Type", HTML), ("Last-Modified", MTIME_TEXT)]


def dechunk(data: bytes):
    """Decodes a chunked body strictly; returns (body, bytes after the last chunk)."""
    body = b""
    while True:
        m = re.match(rb"([0-9a-f]+)\r\n", data)
        if not m:
            raise AssertionError(f"bad chunk header at {data[:40]!r}")
        size = int(m.group(1), 16)
        data = data[m.end():]
        if size == 0:
            if not data.startswith(b"\r\n"):
                raise AssertionError(f"bad chunked ending {data[:40]!r}")
            return body, data[2:]
        body += data[:size]
        if data[size:size + 2] != b"\r\n":
            raise AssertionError("chunk data not followed by CR LF")
        data = data[size + 2:]


def basic(user, password, scheme="Basic"):
    return f"{scheme} " + base64.b64encode(f"{user}:{password}".encode()).decode()


# --- talking to the server ---------------------------------------------------------------------

class Conn:
    """One client connection with a reader that knows where an HTTP/1.x reply ends."""

    # Every read waits at most this long. No test here passes by waiting it out, so it is
    # generous, for sanitizer builds on a loaded machine; never a measured time.
    def __init__(self, timeout=30.0):
        self.timeout = timeout
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        self.buf = b""
        self.eof = False
        self.timed_out = False
        self.last_data_at = None  # when the latest bytes arrived (time.monotonic())

    def close(self):
        self.sock.close()

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def _more(self):
        if self.eof:
            return False
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            self.timed_out = True
            return False
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        self.last_data_at = time.monotonic()
        return True

    def _take(self, n):
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self, head=False):
        """Reads one reply (interim replies count as one); returns its bytes, or whatever
        arrived when the connection ends or goes quiet first."""
        self.timed_out = False
        while b"\r\n\r\n" not in self.buf:
            if not self._more():
                return self._take(len(self.buf))
        end = self.buf.index(b"\r\n\r\n") + 4
        top = self.buf[:end].decode("latin-1").split("\r\n")
        try:
            code = int(top[0].split(" ")[1])
        except (IndexError, ValueError):
            return self._take(len(self.buf))
        fields = {}
        for line in top[1:]:
            if ": " in line:
                name, value = line.split(": ", 1)
                fields.setdefault(name.lower(), value)
        if code < 200 or code in (204, 304) or head:
            return self._take(end)
        if fields.get("transfer-encoding", "").lower() == "chunked":
            pos = end
            while True:
                m = re.compile(rb"([0-9a-fA-F]+)[^\r\n]*\r\n").match(self.buf, pos)
                if not m:
                    if b"\r\n" in self.buf[pos:] or not self._more():
                        return self._take(len(self.buf))
                    continue
                size = int(m.group(1), 16)
                need = m.end() + size + 2
                while len(self.buf) < need:
                    if not self._more():
                        return self._take(len(self.buf))
                pos = need
                if size == 0:
                    return self._take(pos)
        if "content-length" in fields:
            need = end + int(fields["content-length"])
            while len(self.buf) < need:
                if not self._more():
                    break
            return self._take(min(need, len(self.buf)))
        return self.rest()

    def rest(self):
        """Everything until the server closes (or goes quiet)."""
        self.timed_out = False
        while self._more():
            pass
        return self._take(len(self.buf))

    def quiet_for(self, seconds):
        """True when nothing arrives and the connection stays open for `seconds`."""
        self.sock.settimeout(seconds)
        try:
            self.sock.recv(1, socket.MSG_PEEK)
        except socket.timeout:
            return True
        except OSError:
            return False
        finally:
            self.sock.settimeout(self.timeout)
        return False


def normalize(data: bytes, test=None) -> bytes:
    """Replaces each Date value by DATE after checking that it is the current time as an
    IMF-fixdate (29 characters)."""
    def swap(m):
        value = m.group(1)
        if test is not None:
            test.assertEqual(len(value), 29, value)
            test.assertRegex(value, IMF_FIXDATE)
            when = parsedate_to_datetime(value.decode()).timestamp()
            test.assertLess(abs(when - time.time()), 15, value)
        return b"\r\nDate: DATE\r\n"
    return DATE_FIELD.sub(swap, data)


# A lingering close waits 500 ms after the half-close; the reply arrives just before that
# wait starts, so a little less than 500 ms may pass on this side.
LINGER_AT_LEAST = 0.45
# Upper bound for the close to come at all, generous for a loaded machine and sanitizer
# builds; never a measured time.
CLOSE_LIMIT = 30.0


def linger_after_reply(conn, limit=CLOSE_LIMIT):
    """Once the server has sent its reply and shut its sending side: seconds from the
    arrival of the reply's last bytes until the server closes the socket for good, seen as
    a failing send; None when it stays open past the limit."""
    while time.monotonic() - conn.last_data_at < limit:
        try:
            conn.sock.send(b"z")
        except OSError:
            return time.monotonic() - conn.last_data_at
        time.sleep(0.01)
    return None


def send_in_background(conn, data):
    t = threading.Thread(target=conn.send, args=(data,), daemon=True)
    t.start()
    return t


def tls_client_hello():
    """A TLS 1.2/1.3 ClientHello without any line feed byte."""
    rnd = bytes((i * 37 + 11) % 256 or 1 for i in range(32)).replace(b"\n", b"\x0b")
    sid = bytes((i * 91 + 5) % 256 for i in range(32)).replace(b"\n", b"\x0b")
    host = b"localhost"
    sni = b"\x00\x00" + (len(host) + 5).to_bytes(2, "big") + (len(host) + 3).to_bytes(2, "big") \
        + b"\x00" + len(host).to_bytes(2, "big") + host
    versions = b"\x00\x2b\x00\x05\x04\x03\x04\x03\x03"
    exts = sni + versions
    body = (b"\x03\x03" + rnd + bytes([len(sid)]) + sid + b"\x00\x06\x13\x01\x13\x02\xc0\x2f"
            + b"\x01\x00" + len(exts).to_bytes(2, "big") + exts)
    hs = b"\x01" + len(body).to_bytes(3, "big") + body
    hello = b"\x16\x03\x01" + len(hs).to_bytes(2, "big") + hs
    assert b"\n" not in hello
    return hello


class Wire(unittest.TestCase):
    """Base: a share with known files and a Server started for the class."""
    server_args = ("-n",)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ombrix-e2e-wire-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        share = os.path.join(cls.tmp, "share")

        def write(path, data):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (MTIME, MTIME))

        write(os.path.join(share, "ten"), TEN)
        write(os.path.join(share, "sub", "x"), b"x")
        cls.listings = {}
        for size in (2048, 2049):
            d = os.path.join(share, f"l{size}")
            names = names_for_listing(size)
            for name in names:
                write(os.path.join(d, name), b"")
            cls.listings[size] = listing(names)
        for d in ("sub", "l2048", "l2049"):
            os.utime(os.path.join(share, d), (MTIME, MTIME))
        cls.share = share
        cls.server = ombrix_e2e.Server(*cls.server_args, "-p", share)
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)

    # One request, then (if the connection is still open) FOLLOW; all bytes up to the close.
    def exchange(self, request, head=False, follow=FOLLOW):
        conn = Conn()
        try:
            conn.send(request)
            data = conn.response(head=head)
            if not conn.eof and not conn.timed_out and follow:
                conn.send(follow)
            data += conn.rest()
            return normalize(data, self), conn.eof
        finally:
            conn.close()

    def until_close(self, request):
        conn = Conn()
        try:
            conn.send(request)
            data = conn.rest()
            return normalize(data, self), conn.eof
        finally:
            conn.close()

    def check_table(self, cases, runner=None):
        for name, request, expected, *opts in cases:
            with self.subTest(name, request=request[:120]):
                head = bool(opts and opts[0] == "HEAD")
                got, closed = (runner or (lambda r: self.exchange(r, head=head)))(request)
                self.assertEqual(got, expected)
                self.assertTrue(closed, "the connection did not close")


class ServerOwnReplies(Wire):
    """Malformed requests: the replies the server writes by itself, and then closes."""

    def test_request_line(self):
        cases = [
            ("two spaces", b"GET  /ten HTTP/1.1\r\nHost: x\r\n\r\n", BAD),
            ("no version", b"GET /ten\r\nHost: x\r\n\r\n", BAD),
            ("trailing word", b"GET /ten HTTP/1.1 x\r\nHost: x\r\n\r\n", BAD),
            ("method not a token", b"G(T /ten HTTP/1.1\r\nHost: x\r\n\r\n", BAD),
            ("lower-case protocol name", b"GET /ten http/1.1\r\nHost: x\r\n\r\n", BAD),
            ("two-digit minor", b"GET /ten HTTP/1.10\r\nHost: x\r\n\r\n", BAD),
            ("two-digit major", b"GET /ten HTTP/10.1\r\nHost: x\r\n\r\n", BAD),
            ("no minor", b"GET /ten HTTP/1\r\nHost: x\r\n\r\n", BAD),
            ("letter version", b"GET /ten HTTP/1.x\r\nHost: x\r\n\r\n", BAD),
            ("relative target", b"GET ten HTTP/1.1\r\nHost: x\r\n\r\n", BAD),
            ("authority form without CONNECT", b"GET 127.0.0.1:9090 HTTP/1.1\r\nHost: x\r\n\r\n", BAD),
            ("empty line first", b"\r\nGET /ten HTTP/1.1\r\nHost: x\r\n\r\n", BAD),
            ("no method", b" /ten HTTP/1.1\r\nHost: x\r\n\r\n", BAD),
        ]
        self.check_table(cases)

    def test_header_syntax(self):
        cases = [
            ("first line folded", b"GET /ten HTTP/1.1\r\n Host: x\r\n\r\n", BAD),
            ("first line tab", b"GET /ten HTTP/1.1\r\n\tX-A: 1\r\nHost: x\r\n\r\n", BAD),
            ("line without colon", b"GET /ten HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", BAD),
            ("at sign in name", b"GET /ten HTTP/1.1\r\nHost: x\r\nX@Y: 1\r\n\r\n", BAD),
            ("tab in name", b"GET /ten HTTP/1.1\r\nHost: x\r\nX\tY: 1\r\n\r\n", BAD),
            ("control byte in value", b"GET /ten HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n\r\n", BAD),
            ("NUL in value", b"GET /ten HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", BAD),
            ("DEL in value", b"GET /ten HTTP/1.1\r\nHost: x\r\nX-A: a\x7fb\r\n\r\n", BAD),
            ("CR in value", b"GET /ten HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", BAD),
            ("two Host fields", b"GET /ten HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", BAD),
            ("two equal Host fields", b"GET /ten HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", BAD),
            ("two Host fields 1.0", b"GET /ten HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", BAD),
        ]
        self.check_table(cases)

    def test_content_length(self):
        cases = [
            ("5 and 6", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                        b"Content-Length: 6\r\n\r\nhello!", BAD),
            ("not a number", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", BAD),
            ("negative", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", BAD),
            ("2 to the 63", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", BAD),
            ("list in one field", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", BAD),
            ("bad on 1.0", b"POST /ten HTTP/1.0\r\nContent-Length: x\r\n\r\n", BAD),
        ]
        self.check_table(cases)

    def test_transfer_encoding_on_1_1(self):
        cases = [
            ("gzip, chunked", b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                              b"5\r\nhello\r\n0\r\n\r\n", UNSUPPORTED_TE),
            ("identity", b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", UNSUPPORTED_TE),
            ("chunked twice", b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", UNSUPPORTED_TE),
            ("on a GET", b"GET /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", UNSUPPORTED_TE),
        ]
        self.check_table(cases)

    def test_checks_after_the_header_section_in_order(self):
        cases = [
            ("HTTP/2.0", b"GET /ten HTTP/2.0\r\nHost: x\r\n\r\n", BAD_VERSION),
            ("HTTP/0.9", b"GET /ten HTTP/0.9\r\nHost: x\r\n\r\n", BAD_VERSION),
            ("HTTP/3.1", b"GET /ten HTTP/3.1\r\nHost: x\r\n\r\n", BAD_VERSION),
            ("version before Host", b"GET /ten HTTP/2.0\r\n\r\n", BAD_VERSION),
            ("version before header name", b"GET /ten HTTP/0.9\r\nFoo Bar: 1\r\n\r\n", BAD_VERSION),
            ("PRI with a path", b"PRI / HTTP/2.0\r\n\r\n", BAD_VERSION),
            ("missing Host 1.1", b"GET /ten HTTP/1.1\r\n\r\n", NO_HOST),
            ("missing Host 1.5", b"GET /ten HTTP/1.5\r\n\r\n", NO_HOST),
            ("missing Host, absolute target", b"GET http://x/ten HTTP/1.1\r\n\r\n", NO_HOST),
            ("Host before header name", b"GET /ten HTTP/1.1\r\nFoo Bar: 1\r\n\r\n", NO_HOST),
            ("preface with a field", b"PRI * HTTP/2.0\r\nFoo: bar\r\n\r\n", NO_HOST),
            ("Host with slash", b"GET /ten HTTP/1.1\r\nHost: a/b\r\n\r\n", BAD_HOST),
            ("Host with blank", b"GET /ten HTTP/1.1\r\nHost: a b\r\n\r\n", BAD_HOST),
            ("Host folded onto two lines", b"GET /ten HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", BAD_HOST),
            ("Host with at sign", b"GET /ten HTTP/1.1\r\nHost: user@x\r\n\r\n", BAD_HOST),
            ("Host with byte above 127", b"GET /ten HTTP/1.1\r\nHost: \xe9x\r\n\r\n", BAD_HOST),
            ("Host on 1.0", b"GET /ten HTTP/1.0\r\nHost: a\"b\r\n\r\n", BAD_HOST),
            ("malformed Host before header name", b"GET /ten HTTP/1.1\r\nHost: a/b\r\nFoo Bar: 1\r\n\r\n",
             BAD_HOST),
            ("Foo Bar", b"GET /ten HTTP/1.1\r\nHost: x\r\nFoo Bar: 1\r\n\r\n", BAD_NAME),
            ("space before colon", b"GET /ten HTTP/1.1\r\nHost: x\r\nFoo : 1\r\n\r\n", BAD_NAME),
            ("Foo Bar on 1.0", b"GET /ten HTTP/1.0\r\nFoo Bar: 1\r\n\r\n", BAD_NAME),
        ]
        self.check_table(cases)

    def test_peer_stops_sending_mid_request(self):
        for name, partial in [("in the request line", b"GET /ten HT"),
                              ("in the header section", b"GET /ten HTTP/1.1\r\nHost: x\r\n"),
                              ("in a field", b"GET /ten HTTP/1.1\r\nHost: x\r\nX-A: 1")]:
            with self.subTest(name):
                conn = Conn()
                conn.send(partial)
                conn.sock.shutdown(socket.SHUT_WR)
                got = conn.rest()
                conn.close()
                self.assertEqual(got, BAD)
                self.assertTrue(conn.eof)

    def test_no_bytes_no_reply(self):
        conn = Conn()
        conn.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(conn.rest(), b"")
        self.assertTrue(conn.eof)
        conn.close()

    def test_tls_client_hello(self):
        conn = Conn()
        conn.send(tls_client_hello())
        self.assertTrue(conn.quiet_for(1.0), "the server answered before any line feed")
        conn.send(b"\n")
        got = conn.rest()
        conn.close()
        self.assertEqual(got, BAD)
        self.assertTrue(conn.eof)


class HeaderBudget(Wire):

    def over_budget(self, request):
        conn = Conn()
        sender = send_in_background(conn, request)
        got = conn.rest()
        linger = linger_after_reply(conn) if conn.eof else None
        sender.join(10)
        conn.close()
        return got, conn.eof, linger

    def test_431_with_lingering_close(self):
        pad = BUDGET_OVER - len(b"GET /ten HTTP/1.1\r\nHost: x\r\nX-Big: \r\n\r\n")
        cases = [
            ("one big field", b"GET /ten HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * pad + b"\r\n\r\n"),
            ("many small fields",
             b"GET /ten HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-F%06d: v\r\n" % i for i in range(BUDGET_OVER // 14))
             + b"\r\n"),
            ("long request line", b"GET /" + b"a" * BUDGET_OVER + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("budget ends inside a field with a control byte",
             b"GET /ten HTTP/1.1\r\nHost: x\r\nX-Big: \x01" + b"a" * pad + b"\r\n\r\n"),
        ]
        for name, request in cases:
            with self.subTest(name, size=len(request)):
                self.assertGreaterEqual(len(request), BUDGET_OVER - 16)
                got, closed, linger = self.over_budget(request)
                self.assertEqual(got, TOO_LARGE)
                self.assertTrue(closed, "no end of stream after the 431 reply")
                self.assertIsNotNone(linger, "the socket was never closed after the half-close")
                self.assertGreaterEqual(linger, LINGER_AT_LEAST, "closed without waiting after the half-close")

    def test_a_large_header_section_within_budget_is_served(self):
        request = b"GET /ten HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 1_000_000 + b"\r\n\r\n"
        got, closed = self.exchange(request)
        self.assertEqual(got, ten() + FOLLOW_REPLY)
        self.assertTrue(closed)


class Accepted(Wire):
    """Requests at the edge of the syntax that are served; after each reply the connection
    carries one more request (or, where HTTP/1.0 or `Connection: close` ends it, it closes
    instead)."""

    def test_versions(self):
        cases = [
            ("1.0 without Host", b"GET /ten HTTP/1.0\r\n\r\n", ten("HTTP/1.0")),
            ("1.5 as 1.1", b"GET /ten HTTP/1.5\r\nHost: x\r\n\r\n", ten() + FOLLOW_REPLY),
            ("1.5 with close", b"GET /ten HTTP/1.5\r\nHost: x\r\nConnection: close\r\n\r\n",
             ten(connection="close")),
        ]
        self.check_table(cases)

    def test_header_forms(self):
        base = b"GET /ten HTTP/1.1\r\nHost: x\r\n"
        cases = [
            ("tab in value", base + b"X-A: a\tb\r\n\r\n"),
            ("bytes above 127 in value", base + b"X-A: caf\xc3\xa9 \xff\r\n\r\n"),
            ("folded value", base + b"X-A: a\r\n b\r\n\tc\r\n\r\n"),
            ("empty name skipped", base + b": nothing\r\n\r\n"),
            ("blanks around value", base + b"X-A:    a   \r\n\r\n"),
            ("empty Host value", b"GET /ten HTTP/1.1\r\nHost:\r\n\r\n"),
            ("Host with IPv6 and port", b"GET /ten HTTP/1.1\r\nHost: [::1]:9090\r\n\r\n"),
            ("Host with every allowed mark", b"GET /ten HTTP/1.1\r\nHost: a!$%&'()*+,-.:;=[]_~\r\n\r\n"),
            ("lower-case method", b"get /ten HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("unknown method", b"BREW /ten HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("absolute target", b"GET http://example.com/ten HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("many fields", base + b"".join(b"X-N%d: %d\r\n" % (i, i) for i in range(3000)) + b"\r\n"),
        ]
        self.check_table([(n, r, ten() + FOLLOW_REPLY) for n, r in cases])

    def test_body_framing(self):
        cases = [
            ("Content-Length 5 and 5", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             b"Content-Length: 5\r\n\r\nhello", ten() + FOLLOW_REPLY),
            ("Content-Length with blanks", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length:  5 \r\n\r\nhello",
             ten() + FOLLOW_REPLY),
            ("chunked, any case", b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ChUnKeD\r\n\r\n"
             b"5\r\nhello\r\n0\r\n\r\n", ten() + FOLLOW_REPLY),
            ("chunked drops Content-Length", b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
             b"Content-Length: 100\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ten() + FOLLOW_REPLY),
            ("1.0 ignores gzip, chunked", b"POST /ten HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
             ten("HTTP/1.0")),
            ("1.0 ignores it and uses Content-Length",
             b"POST /ten HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip, chunked\r\n"
             b"Content-Length: 5\r\n\r\nhello", ten("HTTP/1.0", "keep-alive") + FOLLOW_REPLY),
            # Without a body the chunked bytes are the next request line.
            ("1.0 chunked is no body", b"POST /ten HTTP/1.0\r\nConnection: keep-alive\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ten("HTTP/1.0", "keep-alive") + BAD),
        ]
        self.check_table(cases)

    def test_stray_line_ends_after_post(self):
        post = b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
        get = b"GET /ten HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("empty line between GETs", get + b"\r\n" + FOLLOW, ten() + BAD),
            ("bare LF between GETs", get + b"\n" + FOLLOW, ten() + BAD),
            ("CR LF after POST", post + b"\r\n" + FOLLOW, ten() + FOLLOW_REPLY),
            ("four bytes after POST", post + b"\r\n\r\n" + FOLLOW, ten() + FOLLOW_REPLY),
            ("four LF after POST", post + b"\n\n\n\n" + FOLLOW, ten() + FOLLOW_REPLY),
            ("five LF after POST", post + b"\n\n\n\n\n" + FOLLOW, ten() + BAD),
            ("six bytes after POST", post + b"\r\n\r\n\r\n" + FOLLOW, ten() + BAD),
        ]
        self.check_table(cases, runner=self.until_close)

    def test_stray_line_end_sent_later(self):
        conn = Conn()
        conn.send(b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        first = conn.response()
        conn.send(b"\r\n")
        time.sleep(0.2)
        conn.send(FOLLOW)
        got = normalize(first + conn.rest(), self)
        conn.close()
        self.assertEqual(got, ten() + FOLLOW_REPLY)

    def test_pipelined_requests_in_order(self):
        request = (b"GET /ten HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"HEAD /sub/ HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"GET /sub HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"GET /ten HTTP/1.1\r\nHost: x\r\nRange: bytes=9-\r\n\r\n"
                   + FOLLOW
                   + b"GET /ten HTTP/1.1\r\nHost: x\r\n\r\n")      # after the close: never answered
        sub = listing(["x"])
        expected = (ten()
                    + reply("200 OK", listing_fields(), [DATE, ("Content-Length", str(len(sub)))])
                    + NOT_FOUND_TREE
                    + reply("301 Moved Permanently", WRAPPER + [("Location", "sub/")],
                            [DATE, ("Content-Length", "0")])
                    + reply("206 Partial Content", TEN_FIELDS[:4] + [("Content-Length", "1"),
                            ("Content-Range", "bytes 9-9/10"), ("Content-Type", PLAIN),
                            ("Last-Modified", MTIME_TEXT)], body=b"9")
                    + FOLLOW_REPLY)
        got, closed = self.until_close(request)
        self.assertEqual(got, expected)
        self.assertTrue(closed)

    def test_many_pipelined_requests(self):
        request = b"GET /ten HTTP/1.1\r\nHost: x\r\n\r\n" * 200 + FOLLOW
        got, closed = self.until_close(request)
        self.assertEqual(got, ten() * 200 + FOLLOW_REPLY)
        self.assertTrue(closed)


class Continue(Wire):

    def test_interim_reply_when_the_handler_reads_the_body(self):
        conn = Conn()
        conn.send(b"POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        interim = conn.response()
        self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
        conn.send(b"0")
        final = normalize(conn.response(), self)
        conn.send(FOLLOW)
        rest = normalize(conn.rest(), self)
        conn.close()
        body = b"num_symbols: 1\n"
        self.assertEqual(final, reply("200 OK", [("Content-Type", PLAIN), ("X-Content-Type-Options", "nosniff")],
                                      [DATE, ("Content-Length", str(len(body)))], body))
        self.assertEqual(rest, FOLLOW_REPLY)

    def test_interim_reply_when_the_body_came_along(self):
        body = b"num_symbols: 1\n"
        final = reply("200 OK", [("Content-Type", PLAIN), ("X-Content-Type-Options", "nosniff")],
                      [DATE, ("Content-Length", str(len(body)))], body)
        cases = [
            ("1.1", b"POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
             b"Expect: 100-continue\r\n\r\n0" + FOLLOW, b"HTTP/1.1 100 Continue\r\n\r\n" + final + FOLLOW_REPLY),
            ("1.0 gets none", b"POST /debug/pprof/symbol HTTP/1.0\r\nContent-Length: 1\r\n"
             b"Expect: 100-continue\r\n\r\n0",
             final.replace(b"HTTP/1.1 ", b"HTTP/1.0 ", 1)),
        ]
        self.check_table(cases, runner=self.until_close)

    def test_no_interim_reply_when_the_body_is_never_read(self):
        cases = [
            ("100-continue", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             b"Expect: 100-continue\r\n\r\n", ten(connection="close")),
            ("any letter case", b"PUT /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             b"Expect: 100-Continue\r\n\r\n", ten(connection="close")),
            ("chunked", b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
             b"Expect: 100-continue\r\n\r\n", ten(connection="close")),
        ]
        # The body is never sent: the reply must come without it, then the close.
        self.check_table(cases, runner=self.until_close)

    def test_ignored_expectations(self):
        cases = [
            ("no body", b"GET /ten HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
             ten() + FOLLOW_REPLY),
            ("Content-Length 0", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
             b"Expect: 100-continue\r\n\r\n", ten() + FOLLOW_REPLY),
            ("HTTP/1.0", b"POST /ten HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
             ten("HTTP/1.0")),
            ("empty value", b"GET /ten HTTP/1.1\r\nHost: x\r\nExpect:\r\n\r\n", ten() + FOLLOW_REPLY),
        ]
        self.check_table(cases)

    def assert_fields(self, got, status_line, fields, date_optional=False):
        """Status line, exactly these fields in any order (this reply's field order is not
        part of its contract), no body."""
        head, sep, body = got.partition(b"\r\n\r\n")
        self.assertEqual(sep, b"\r\n\r\n", got)
        lines = head.decode("latin-1").split("\r\n")
        self.assertEqual(lines[0], status_line)
        have = sorted(lines[1:])
        want = sorted(f"{n}: {v}" for n, v in fields)
        if date_optional and "Date: DATE" not in have:
            want.remove("Date: DATE")
        self.assertEqual(have, want)
        self.assertEqual(body, b"")

    def test_other_expectation_417(self):
        cases = [
            ("GET", b"GET /ten HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n" + FOLLOW, "HTTP/1.1"),
            ("POST without sending the body", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             b"Expect: 200-ok\r\n\r\n", "HTTP/1.1"),
            ("HTTP/1.0", b"GET /ten HTTP/1.0\r\nExpect: foo\r\nConnection: keep-alive\r\n\r\n" + FOLLOW,
             "HTTP/1.0"),
        ]
        for name, request, version in cases:
            with self.subTest(name):
                got, closed = self.until_close(request)
                self.assert_fields(got, f"{version} 417 Expectation Failed",
                                   [("Connection", "close"), ("Content-Length", "0"), DATE],
                                   date_optional=True)
                self.assertTrue(closed)


class Options(Wire):

    def test_options_star(self):
        ka = [("Connection", "keep-alive")]
        cases = [
            # name, request, status line, fields in any order, stays open
            ("no body", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1", [], True),
            ("small body", b"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + b"o" * 100,
             "HTTP/1.1", [], True),
            ("4096-byte body", b"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + b"o" * 4096,
             "HTTP/1.1", [], True),
            ("longer body", b"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + b"o" * 5000,
             "HTTP/1.1", [("Connection", "close")], False),
            ("1.0", b"OPTIONS * HTTP/1.0\r\n\r\n", "HTTP/1.0", [], False),
            ("1.0 keep-alive", b"OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0", ka, True),
        ]
        for name, request, version, more, stays in cases:
            with self.subTest(name):
                conn = Conn()
                conn.send(request)
                first = normalize(conn.response(), self)
                if not conn.eof:
                    conn.send(FOLLOW)
                rest = normalize(conn.rest(), self)
                conn.close()
                head, sep, body = first.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                self.assertEqual(lines[0], f"{version} 200 OK")
                self.assertEqual(sorted(lines[1:]),
                                 sorted(["Content-Length: 0", "Date: DATE"] + [f"{n}: {v}" for n, v in more]))
                self.assertEqual((sep, body), (b"\r\n\r\n", b""))
                self.assertEqual(rest, FOLLOW_REPLY if stays else b"")
                self.assertTrue(conn.eof)


class Router(Wire):

    def test_redirects(self):
        def get(target, method=b"GET", extra=b""):
            return method + b" " + target + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n" + FOLLOW
        cases = [
            ("/debug/pprof", get(b"/debug/pprof"), router_redirect("/debug/pprof/") + FOLLOW_REPLY),
            ("cleaned to /debug/pprof", get(b"/debug/x/../pprof"), router_redirect("/debug/pprof/") + FOLLOW_REPLY),
            ("/a/../b?x=1", get(b"/a/../b?x=1"), router_redirect("/b?x=1") + FOLLOW_REPLY),
            ("HEAD //a", get(b"//a", b"HEAD"), router_redirect("/a", "HEAD") + FOLLOW_REPLY),
            ("POST /a/./b", get(b"/a/./b", b"POST", b"Content-Length: 0\r\n"),
             router_redirect("/a/b", "POST") + FOLLOW_REPLY),
            ("DELETE /a/./b", get(b"/a/./b", b"DELETE"), router_redirect("/a/b", "DELETE") + FOLLOW_REPLY),
            ("parent of the root", get(b"/../ten"), router_redirect("/ten") + FOLLOW_REPLY),
            ("trailing slash kept", get(b"/sub/./"), router_redirect("/sub/") + FOLLOW_REPLY),
            ("empty query dropped", get(b"//b?"), router_redirect("/b") + FOLLOW_REPLY),
            ("query escaped in the link", get(b"//b?x=1&y='2'"), router_redirect("/b?x=1&y='2'") + FOLLOW_REPLY),
            ("query bytes of 128 and above", get(b"/a/../b?q=\xe9\xff&r=1"),
             router_redirect("/b?q=%e9%ff&r=1", link=b"/b?q=\xe9\xff&r=1") + FOLLOW_REPLY),
            ("path encoded", get(b"/a/../b%20c"), router_redirect("/b%20c") + FOLLOW_REPLY),
            ("path bytes of 128 and above", get(b"/a/../\xc3\xa9"), router_redirect("/%C3%A9") + FOLLOW_REPLY),
            ("encoded slash", get(b"/a/..%2Fb"), router_redirect("/b") + FOLLOW_REPLY),
            ("absolute target", get(b"http://example.com/a/../ten?v=2"), router_redirect("/ten?v=2") + FOLLOW_REPLY),
            ("with close", get(b"//b", extra=b"Connection: close\r\n"), router_redirect("/b", connection="close")),
            ("1.0", b"GET //ten HTTP/1.0\r\n\r\n" + FOLLOW,
             router_redirect("/ten").replace(b"HTTP/1.1 ", b"HTTP/1.0 ", 1)),
        ]
        self.check_table(cases, runner=self.until_close)

    def test_decoded_path_that_is_clean_is_not_redirected(self):
        got, closed = self.exchange(b"GET /%74en HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(got, ten() + FOLLOW_REPLY)

    def test_star_target(self):
        bad_close = reply("400 Bad Request", [("Connection", "close")], [DATE, ("Content-Length", "0")])
        cases = [
            ("GET 1.1", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n" + FOLLOW, bad_close),
            ("POST 1.1", b"POST * HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + FOLLOW, bad_close),
            ("HEAD 1.1", b"HEAD * HTTP/1.1\r\nHost: x\r\n\r\n" + FOLLOW,
             reply("400 Bad Request", [("Connection", "close")], [DATE])),
            ("GET 1.0", b"GET * HTTP/1.0\r\n\r\n" + FOLLOW,
             reply("400 Bad Request", [], [DATE, ("Content-Length", "0")], version="HTTP/1.0")),
            ("GET 1.0 keep-alive", b"GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + FOLLOW,
             reply("400 Bad Request", [], [DATE, ("Content-Length", "0"), ("Connection", "keep-alive")],
                   version="HTTP/1.0") + FOLLOW_REPLY),
            ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", bad_close),
            ("HTTP/2 preface and frames", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
             b"\x00\x00\x00\x04\x00\x00\x00\x00\x00", bad_close),
            ("PRI * with Host", b"PRI * HTTP/2.0\r\nHost: x\r\n\r\n" + FOLLOW, bad_close),
        ]
        self.check_table(cases, runner=self.until_close)

    def test_connect(self):
        cases = [
            ("subtree without slash", b"CONNECT /debug/pprof HTTP/1.1\r\nHost: x\r\n\r\n",
             router_redirect("/debug/pprof/", "CONNECT") + FOLLOW_REPLY),
            ("path not cleaned", b"CONNECT /a/../ten HTTP/1.1\r\nHost: x\r\n\r\n", ten() + FOLLOW_REPLY),
            ("authority form", b"CONNECT 127.0.0.1:9090 HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n",
             plain_error("404 Not Found", b"404 page not found") + FOLLOW_REPLY),
            ("authority form without Host", b"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
             plain_error("404 Not Found", b"404 page not found") + FOLLOW_REPLY),
        ]
        self.check_table(cases)

    def test_no_cache_headers_on_the_file_tree_only(self):
        tree = [b"/ten", b"/sub/", b"/sub", b"/missing", b"/debug", b"/debug/x", b"/index.html"]
        diagnostics = [b"/debug/pprof/", b"/debug/pprof/cmdline", b"/debug/pprof/nothing",
                       b"/debug/pprof/cmdline/extra", b"/debug/pprof/symbol"]
        for path in tree + diagnostics:
            with self.subTest(path=path):
                got, _ = self.until_close(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                head = got.partition(b"\r\n\r\n")[0].split(b"\r\n")
                for field in WRAPPER:
                    line = f"{field[0]}: {field[1]}".encode()
                    if path in tree:
                        self.assertIn(line, head)
                    elif field[0] != "X-Content-Type-Options":
                        self.assertNotIn(field[0].encode(), b"\n".join(head))


class StatusLinesAndHeaders(Wire):

    def test_file_tree_replies(self):
        lm = [("Last-Modified", MTIME_TEXT)]
        cases = [
            ("HEAD file", b"HEAD /ten HTTP/1.1\r\nHost: x\r\n\r\n", ten(head=True), "HEAD"),
            ("206", b"GET /ten HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\r\n\r\n",
             reply("206 Partial Content", WRAPPER + lm + [("Accept-Ranges", "bytes"), ("Content-Length", "1"),
                   ("Content-Range", "bytes 0-0/10"), ("Content-Type", PLAIN)], body=b"0")),
            ("304", f"GET /ten HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: {MTIME_TEXT}\r\n\r\n".encode(),
             reply("304 Not Modified", WRAPPER + lm)),
            ("412", b'GET /ten HTTP/1.1\r\nHost: x\r\nIf-Match: "t"\r\n\r\n',
             reply("412 Precondition Failed", WRAPPER + lm, [DATE, ("Content-Length", "0")])),
            ("416", b"GET /ten HTTP/1.1\r\nHost: x\r\nRange: bytes=10-\r\n\r\n",
             plain_error("416 Requested Range Not Satisfiable", b"invalid range: failed to overlap",
                         WRAPPER[:2] + lm + [("Content-Range", "bytes */10")])),
            ("404", b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", NOT_FOUND_TREE),
            ("500", b"GET /%00 HTTP/1.1\r\nHost: x\r\n\r\n",
             plain_error("500 Internal Server Error", b"500 Internal Server Error", WRAPPER[:2])),
            ("301 of the file tree", b"GET /sub?v=1 HTTP/1.1\r\nHost: x\r\n\r\n",
             reply("301 Moved Permanently", WRAPPER + [("Location", "sub/?v=1")], [DATE, ("Content-Length", "0")])),
            ("301 index.html", b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n",
             reply("301 Moved Permanently", WRAPPER + [("Location", "./")], [DATE, ("Content-Length", "0")])),
        ]
        self.check_table([(n, r, e + FOLLOW_REPLY, *o) for n, r, e, *o in cases])

    def test_automatic_fields_and_framing(self):
        sub = listing(["x"])
        l48, l49 = self.listings[2048], self.listings[2049]
        fields = listing_fields()
        cl = lambda body: ("Content-Length", str(len(body)))  # noqa: E731
        cases = [
            ("listing, known length", b"GET /sub/ HTTP/1.1\r\nHost: x\r\n\r\n",
             reply("200 OK", fields, [DATE, cl(sub)], sub) + FOLLOW_REPLY),
            ("listing with close", b"GET /sub/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
             reply("200 OK", fields, [DATE, cl(sub), ("Connection", "close")], sub)),
            ("HEAD listing counts the bytes", b"HEAD /sub/ HTTP/1.1\r\nHost: x\r\n\r\n",
             reply("200 OK", fields, [DATE, cl(sub)]) + FOLLOW_REPLY, "HEAD"),
            ("2048 bytes", b"GET /l2048/ HTTP/1.1\r\nHost: x\r\n\r\n",
             reply("200 OK", fields, [DATE, ("Content-Length", "2048")], l48) + FOLLOW_REPLY),
            ("2048 bytes 1.0", b"GET /l2048/ HTTP/1.0\r\n\r\n",
             reply("200 OK", fields, [DATE, ("Content-Length", "2048")], l48, "HTTP/1.0")),
            ("2049 bytes 1.0, close-delimited", b"GET /l2049/ HTTP/1.0\r\n\r\n",
             reply("200 OK", fields, [DATE], l49, "HTTP/1.0")),
            ("2049 bytes 1.0 keep-alive, close-delimited", b"GET /l2049/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             reply("200 OK", fields, [DATE], l49, "HTTP/1.0")),
        ]
        self.check_table(cases)

    def test_chunked_reply(self):
        l49 = self.listings[2049]
        fields = listing_fields()
        for name, request, auto, more in [
                ("keep-alive", b"GET /l2049/ HTTP/1.1\r\nHost: x\r\n\r\n" + FOLLOW,
                 [DATE, ("Transfer-Encoding", "chunked")], FOLLOW_REPLY),
                ("with close", b"GET /l2049/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + FOLLOW,
                 [DATE, ("Connection", "close"), ("Transfer-Encoding", "chunked")], b"")]:
            with self.subTest(name):
                got, closed = self.until_close(request)
                head, sep, rest = got.partition(b"\r\n\r\n")
                self.assertEqual(head + sep, reply("200 OK", fields, auto))
                body, after = dechunk(rest)
                self.assertEqual(body, l49)
                self.assertEqual(after, more)
                self.assertTrue(closed)

    def test_http_1_0_keep_alive(self):
        ims = f"If-Modified-Since: {MTIME_TEXT}\r\n".encode()
        cases = [
            ("without keep-alive", b"GET /ten HTTP/1.0\r\n\r\n", ten("HTTP/1.0")),
            ("keep-alive, known length", b"GET /ten HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             ten("HTTP/1.0", "keep-alive") + FOLLOW_REPLY),
            ("keep-alive, HEAD", b"HEAD /ten HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             ten("HTTP/1.0", "keep-alive", head=True) + FOLLOW_REPLY, "HEAD"),
            ("keep-alive, automatic length",
             b"GET /sub/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             reply("200 OK", listing_fields(), [DATE, ("Content-Length", str(len(listing(["x"])))),
                   ("Connection", "keep-alive")], listing(["x"]), "HTTP/1.0") + FOLLOW_REPLY),
            ("keep-alive, 304", b"GET /ten HTTP/1.0\r\nConnection: keep-alive\r\n" + ims + b"\r\n",
             reply("304 Not Modified", WRAPPER + [("Last-Modified", MTIME_TEXT)],
                   [DATE, ("Connection", "keep-alive")], version="HTTP/1.0") + FOLLOW_REPLY),
            ("1.1 close", b"GET /ten HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ten(connection="close")),
        ]
        self.check_table(cases)


class BodyDrain(Wire):

    def with_body(self, head, body, follow=FOLLOW):
        conn = Conn()
        sender = send_in_background(conn, head + body + follow)
        data = conn.rest()
        linger = linger_after_reply(conn) if conn.eof else None
        sender.join(10)
        conn.close()
        return normalize(data, self), conn.eof, linger

    def test_drained_bodies(self):
        cases = [
            ("10 bytes", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", b"0123456789"),
            ("262,143 bytes", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n",
             b"d" * (DRAIN_LIMIT - 1)),
            ("small chunked body", b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer-A: 1\r\n\r\n"),
            ("chunked body of 262,143 bytes", b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"%x\r\n" % (DRAIN_LIMIT - 1) + b"d" * (DRAIN_LIMIT - 1) + b"\r\n0\r\n\r\n"),
            ("1.0 keep-alive", b"POST /ten HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\n",
             b"0123456789"),
        ]
        for name, head, body in cases:
            with self.subTest(name):
                got, closed, _ = self.with_body(head, body)
                version = "HTTP/1.0" if b"HTTP/1.0" in head else "HTTP/1.1"
                self.assertEqual(got, ten(version, "keep-alive" if version == "HTTP/1.0" else None)
                                 + FOLLOW_REPLY)
                self.assertTrue(closed)

    def test_bodies_too_long_to_drain(self):
        cases = [
            ("262,144 bytes", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n",
             b"d" * DRAIN_LIMIT),
            ("300,000 bytes", b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n", b"d" * 300000),
            ("chunked 300,000 bytes", b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"%x\r\n" % 300000 + b"d" * 300000 + b"\r\n0\r\n\r\n"),
            ("declared length far beyond", b"POST /ten HTTP/1.1\r\nHost: x\r\n"
             b"Content-Length: 9223372036854775807\r\n\r\n", b"d" * 1000),
        ]
        for name, head, body in cases:
            with self.subTest(name):
                got, closed, linger = self.with_body(head, body)
                self.assertEqual(got, ten(connection="close"))
                self.assertTrue(closed)
                self.assertIsNotNone(linger, "the socket was never closed after the half-close")
                self.assertGreaterEqual(linger, LINGER_AT_LEAST, "closed without waiting after the half-close")

    def test_body_cut_short(self):
        conn = Conn()
        conn.send(b"POST /ten HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234")
        conn.sock.shutdown(socket.SHUT_WR)
        got = normalize(conn.rest(), self)
        conn.close()
        self.assertEqual(got, ten(connection="close"))
        self.assertTrue(conn.eof)

    def test_body_that_fails_to_drain(self):
        got, closed, _ = self.with_body(
            b"POST /ten HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", b"zz\r\nhello\r\n0\r\n\r\n")
        self.assertEqual(got, ten(connection="close"))
        self.assertTrue(closed)


class CredentialGate(Wire):
    server_args = ()

    def challenge(self, wrapper=True):
        extra = [("Www-Authenticate", 'Basic realm="MY REALM"')] + (WRAPPER[:2] if wrapper else [])
        return plain_error("401 Unauthorized", b"Unauthorized.", extra)

    def challenge_close(self, wrapper=True):
        return self.challenge(wrapper).replace(b"Content-Length: 14\r\n",
                                               b"Content-Length: 14\r\nConnection: close\r\n")

    def test_challenge_bytes(self):
        cases = [
            ("file tree", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", self.challenge()),
            ("file", b"GET /ten HTTP/1.1\r\nHost: x\r\n\r\n", self.challenge()),
            ("HEAD", b"HEAD /ten HTTP/1.1\r\nHost: x\r\n\r\n",
             self.challenge()[:-len(b"Unauthorized.\n")], "HEAD"),
            ("diagnostics", b"GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n", self.challenge(wrapper=False)),
            ("diagnostics route", b"GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n",
             self.challenge(wrapper=False)),
        ]
        good = f"Authorization: {basic(self.server.username, self.server.password)}\r\n".encode()
        follow = FOLLOW.replace(b"Host: x\r\n", b"Host: x\r\n" + good)
        for name, request, expected, *opts in cases:
            with self.subTest(name):
                got, closed = self.exchange(request, head=bool(opts), follow=follow)
                self.assertEqual(got, expected + FOLLOW_REPLY)
                self.assertTrue(closed)

    def test_credentials(self):
        user, password = self.server.username, self.server.password
        good = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.assertTrue(good.endswith("="))
        cases = [
            ("Basic", f"Basic {good}", True),
            ("Bearer", f"Bearer {good}", True),
            ("basic", f"basic {good}", True),
            ("password with \":x\" appended", basic(user, password + ":x"), False),
            ("padding removed", f"Basic {good.rstrip('=')}", False),
            ("two blanks", f"Basic  {good}", False),
            ("no blank", f"Basic{good}", False),
            ("no colon", "Basic " + base64.b64encode(f"{user}{password}".encode()).decode(), False),
            ("password with an extra character", basic(user, password + "0"), False),
            ("wrong password", basic(user, "x" + password[1:]), False),
            ("user name only", basic(user, ""), False),
            ("empty", "", False),
        ]
        for name, value, ok in cases:
            with self.subTest(name):
                request = f"GET /ten HTTP/1.1\r\nHost: x\r\nAuthorization: {value}\r\nConnection: close\r\n\r\n"
                got, closed = self.until_close(request.encode())
                self.assertEqual(got, ten(connection="close") if ok else self.challenge_close())
                self.assertTrue(closed)

    def test_answered_without_credentials(self):
        bad_close = reply("400 Bad Request", [("Connection", "close")], [DATE, ("Content-Length", "0")])
        cases = [
            ("/debug/pprof", b"GET /debug/pprof HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
             router_redirect("/debug/pprof/", connection="close")),
            ("/a/../b", b"GET /a/../b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
             router_redirect("/b", connection="close")),
            ("GET *", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", bad_close),
        ]
        self.check_table(cases, runner=self.until_close)

    def test_options_star_needs_no_credentials(self):
        got, closed = self.until_close(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _, body = got.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertEqual(sorted(lines[1:]), sorted(["Content-Length: 0", "Date: DATE", "Connection: close"]))
        self.assertEqual(body, b"")
        self.assertTrue(closed)

    def test_diagnostics_with_credentials_have_no_cache_headers(self):
        auth = f"Authorization: {basic(self.server.username, self.server.password)}\r\n".encode()
        got, _ = self.until_close(b"GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n" + auth
                                  + b"Connection: close\r\n\r\n")
        head = got.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        self.assertEqual(head[0], "HTTP/1.1 200 OK")
        self.assertEqual([line.split(":")[0] for line in head[1:]],
                         ["Content-Type", "X-Content-Type-Options", "Date", "Content-Length", "Connection"])


if __name__ == "__main__":
    unittest.main()
