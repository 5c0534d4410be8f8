"""The benchmark's readers of tool output, on outputs recorded on a real machine (recorded/),
and the statistics and report helpers that turn their numbers into the table.

    python3 -m unittest discover -s bench/tests -t bench
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import parsers  # noqa: E402
from harness.report import short_symbol  # noqa: E402
from harness.stats import HIGHER, LOWER, Results, run_by_run_ratio  # noqa: E402

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recorded")


def recorded(name, mode="r"):
    with open(os.path.join(RECORDED, name), mode) as f:
        return f.read()


class WrkTest(unittest.TestCase):
    def test_summaries(self):
        # (recording, req/s, requests, load ms, p99 ms, non-2xx, socket errors)
        cases = [
            ("wrk-latency.txt", 89506.65, 98611, 1100.0, 0.640, 0, None),
            ("wrk-non2xx.txt", 93266.51, 102774, 1100.0, None, 102774, None),
            ("wrk-refused.txt", 0.0, 0, 1000.0, None, 0, "connect 0, read 10, write 39971, timeout 0"),
        ]
        for name, rps, requests, load_ms, p99, non_2xx, errors in cases:
            with self.subTest(name):
                w = parsers.parse_wrk(recorded(name))
                self.assertAlmostEqual(w["rps"], rps)
                self.assertEqual(w["requests"], requests)
                self.assertAlmostEqual(w["load_ms"], load_ms)
                if p99 is None:
                    self.assertIsNone(w["p99_ms"])
                else:
                    self.assertAlmostEqual(w["p99_ms"], p99)
                self.assertEqual(w["non_2xx"], non_2xx)
                self.assertEqual(w["socket_errors"], errors)
                self.assertEqual(parsers.requests_served(recorded(name)), requests)

    def test_output_without_summary(self):
        self.assertRaises(ValueError, parsers.parse_wrk, "unable to connect to 127.0.0.1:9090 Connection refused\n")
        self.assertIsNone(parsers.requests_served(""))

    def test_durations(self):
        for text, ms in [("415.79us", 0.41579), ("1.06ms", 1.06), ("2.10s", 2100.0), ("7m", None), ("", None)]:
            with self.subTest(text):
                got = parsers.parse_latency(text)
                if ms is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, ms)


class StraceTest(unittest.TestCase):
    def test_calls_per_system_call(self):
        self.assertEqual(parsers.parse_strace_summary(recorded("strace-c.txt")),
                         {"io_uring_enter": 6531, "newfstatat": 17979, "setsockopt": 11, "close": 2, "brk": 6})

    def test_errors_column(self):
        # A line with an errors count has six fields; the calls are still the fourth.
        text = "  0.50    0.000100          10        10         3 openat\n"
        self.assertEqual(parsers.parse_strace_summary(text), {"openat": 10})


class PerfTest(unittest.TestCase):
    def test_flat_profile(self):
        p = parsers.parse_perf_report(recorded("perf-report.txt"), top=3)
        self.assertEqual(p["event"], "cpu-clock:ppp")
        self.assertEqual(p["lost"], 0)
        self.assertEqual(p["samples"], 82 + 66 + 53 + 52 + 46 + 42 + 41 + 40 + 40 + 36 + 31 + 31 + 31 + 1)
        self.assertEqual([r["sym"] for r in p["top"]], ["_raw_spin_unlock_irqrestore", "__pi_memset",
                                                         "__GI___fstatat64"])
        self.assertEqual([r["kernel"] for r in p["top"]], [True, True, False])
        self.assertEqual(p["top"][2]["dso"], "libc.so.6")
        self.assertAlmostEqual(p["kernel_share"], 3.72 + 3.00 + 2.36 + 2.09 + 1.91 + 1.86 + 1.82 + 1.82 + 1.63
                               + 1.41 + 1.41)

    def test_no_sample(self):
        header = "".join(line + "\n" for line in recorded("perf-report.txt").splitlines() if line.startswith("#"))
        self.assertRaises(ValueError, parsers.parse_perf_report, header, 8)

    def test_refusals(self):
        self.assertEqual(parsers.perf_failure(recorded("perf-record-refused.txt")),
                         "Couldn't create thread/CPU maps: No such process")
        text = ("Error:\nAccess to performance monitoring and observability operations is limited.\n"
                "[ perf record: Woken up 1 times to write data ]\n")
        self.assertEqual(parsers.perf_failure(text),
                         "Access to performance monitoring and observability operations is limited.")
        self.assertEqual(parsers.perf_failure("[ perf record: Captured and wrote 0.1 MB ]\n"), "")


class LargeFileClientsTest(unittest.TestCase):
    def test_iperf3(self):
        self.assertAlmostEqual(parsers.parse_iperf(recorded("iperf3.json")), 22326295591.153316 / 8 / 1e6)
        self.assertRaises(ValueError, parsers.parse_iperf, '{"error": "unable to connect to server"}')

    def test_bigclient(self):
        self.assertEqual(parsers.parse_bigclient(recorded("bigclient.json")), (11284.3, 11307843584))

    def test_curl(self):
        self.assertEqual(parsers.parse_curl(recorded("curl-write-out.txt")), (200, 4194304, 2197.121005))


class ServerOutputTest(unittest.TestCase):
    def test_credentials(self):
        self.assertEqual(parsers.parse_credentials(recorded("ombrix-start.txt")), ("033867", "799752"))
        self.assertIsNone(parsers.parse_credentials("root path: /srv\nUSERNAME: 033867\n"))


class IdleReplyTest(unittest.TestCase):
    def test_reply_as_it_arrives(self):
        ok, missing = recorded("reply-200.bin", "rb"), recorded("reply-404.bin", "rb")
        head_end = ok.index(b"\r\n\r\n") + 4
        cases = [(b"", None), (ok[:head_end - 2], None), (ok[:head_end], None), (ok[:-1], None), (ok, True),
                 (missing, False)]
        for buf, want in cases:
            with self.subTest(length=len(buf)):
                self.assertIs(parsers.reply_state(bytearray(buf)), want)


class CallgrindTest(unittest.TestCase):
    def test_totals(self):
        self.assertEqual(parsers.parse_callgrind_total(recorded("callgrind.out")), 2009581)
        self.assertRaises(ValueError, parsers.parse_callgrind_total, "events: Ir\n")


class StatsTest(unittest.TestCase):
    def test_ratio_run_by_run(self):
        data = {"ombrix": [90, None, 110, 100], "nginx": [100, 50, 100, 80], "lighttpd": [120, 60, None, 125]}
        # higher: runs 1, 3, 4 against 120, 100, 125
        self.assertAlmostEqual(run_by_run_ratio(data, HIGHER, "ombrix", ["nginx", "lighttpd"]), 0.8)
        # lower: against 100, 100, 80
        self.assertAlmostEqual(run_by_run_ratio(data, LOWER, "ombrix", ["nginx", "lighttpd"]), 1.1)
        self.assertIsNone(run_by_run_ratio(data, HIGHER, "ombrix", ["floor"]))

    def test_medians_skip_failed_runs(self):
        r = Results()
        for v in (3.0, None, 1.0, 2.0):
            r.add("pinned", "small", "rps", "ombrix", v)
        r.add("pinned", "small", "rps", "nginx", None)
        self.assertEqual(r.medians("pinned", "small", "rps"), {"ombrix": 2.0})
        self.assertEqual(r.medians("unpinned", "small", "rps"), {})


class SymbolTest(unittest.TestCase):
    def test_short_symbols(self):
        cases = [
            ("ombrix::http::Conn::serveOne(ombrix::http::Request const&)", "ombrix::http::Conn::serveOne"),
            ("std::vector<int, std::allocator<int> >::size() const", "std::vector<int, std::allocator<int> >::size"),
            ("_raw_spin_unlock_irqrestore", "_raw_spin_unlock_irqrestore"),
            ("x" * 70, "x" * 59 + "…"),
        ]
        for name, want in cases:
            with self.subTest(name):
                self.assertEqual(short_symbol(name), want)


if __name__ == "__main__":
    unittest.main()
