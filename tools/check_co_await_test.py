"""Tests of check_co_await.py on a fixture whose refused lines are marked."""
import os
import subprocess
import sys
import unittest

import check_co_await

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "testdata", "co_await_cases.cpp")


class CoAwaitRule(unittest.TestCase):
    def test_reports_exactly_the_marked_lines(self):
        with open(CASES) as f:
            text = f.read()
        marked = {n for n, line in enumerate(text.splitlines(), 1) if "// refused" in line}
        self.assertGreaterEqual(len(marked), 10)
        reported = {line for line, _ in check_co_await.problems(text)}
        self.assertEqual(sorted(reported - marked), [], "reported but allowed")
        self.assertEqual(sorted(marked - reported), [], "refused but not reported")

    def test_the_command_fails_on_a_planted_violation_and_names_its_line(self):
        run = subprocess.run([sys.executable, os.path.join(HERE, "check_co_await.py"), CASES],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        with open(CASES, encoding="utf-8") as f:
            planted = next(n for n, line in enumerate(f, 1)
                           if line.lstrip().startswith("if (!co_await"))
        self.assertIn(f"co_await_cases.cpp:{planted}: co_await inside parentheses", run.stdout)

    def test_folders_leave_testdata_out(self):
        run = subprocess.run([sys.executable, os.path.join(HERE, "check_co_await.py"), HERE],
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
