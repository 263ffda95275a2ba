"""brannoc-host's commands and exit codes that need no controller."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

STUB_LIBRARY = os.environ.get("BRANNOC_STUB_LIBRARY", "")


def run(*args, library=True):
    command = harness.host_command(*args) if library else [harness.HOST] + list(args)
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=harness.HOST_GUARD_S, universal_newlines=True)


class Files:
    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="brannoc-cli-")
        test.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class ExitCodes(unittest.TestCase):
    def setUp(self):
        self.files = Files(self)
        self.good_project = self.files.write("good.project", "D 0 2\n")

    def test_exit_codes(self):
        bad = self.files.write("bad.project", "# ok so far\nD 0\nD 9999 2 too_long\n")
        rows = [
            # (arguments, library argument used, exit code, text on stderr)
            (["--project", self.good_project], True, 2, "--port is required"),
            (["--port", "x", "--project", self.good_project, "--baud", "fast"], True, 2, "--baud"),
            (["--port", "x", "--project", self.good_project, "--parity", "mark"], True, 2, "--parity"),
            (["--port", "x", "--project", self.good_project, "--write", "D100"], True, 2, "D100"),
            (["--port", "x", "--project", self.good_project, "--write", "X0=1"], True, 2, "X"),
            (["--port", "/nonexistent/tty", "--project", self.good_project], True, 3, "/nonexistent/tty"),
            (["--port", "x", "--project", self.good_project, "--library", "/nonexistent/libdriver.so"], False, 4,
             "/nonexistent/libdriver.so"),
            # The driver's own message and the line number.
            (["--port", "x", "--project", bad], True, 5, "bad.project:3: D 9999: Address Format:dddd, range:0~9999"),
            (["--port", "x", "--project", self.files.write("fmt.project", "M 0 1 flag u16\n")], True, 5,
             "fmt.project:1"),
            (["--port", "x", "--project", self.files.write("st.project", "@2 D 0\n")], True, 5, "--per-station"),
            (["--port", "x", "--project", self.files.write("kind.project", "Q 1\n")], True, 5,
             "Didn't have this register!"),
            (["--port", "x", "--project", "/nonexistent/project"], True, 5, "/nonexistent/project"),
        ]
        if STUB_LIBRARY:
            rows.append((["--port", "x", "--project", self.good_project, "--library", STUB_LIBRARY], False, 4,
                         "lacks the export"))
        for args, library, code, text in rows:
            with self.subTest(args=args):
                done = run(*args, library=library)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(text, done.stderr)


class PlanCommand(unittest.TestCase):
    def test_plan_merges_blocks_and_estimates_the_cycle(self):
        files = Files(self)
        # D 0 (1), D 5 (2) and D 40 (1) make two blocks: D0 of 7 words, D40 of 1.
        project = files.write("plan.project", "D 40\nD 5 2\nD 0\n")
        done = run("plan", "--project", project, "--baud", "9600")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [l.split() for l in done.stdout.splitlines() if re.match(r"^\d+\s+\d+\s+[A-Z]", l)]
        self.assertEqual([(r[2], r[3], r[4]) for r in rows], [("D", "0", "7"), ("D", "40", "1")])
        self.assertIn("2 requests, 16 request bytes, 26 reply bytes", done.stdout)
        # Requests of 8 bytes, replies of 5 + 2 x words bytes: 42 bytes of 11
        # bits at 9600 baud, and one silence per frame: 3.5 characters of 11
        # bits at 9600 baud = 4011 us, four frames.
        line_ms = 42 * 11 * 1000 / 9600
        silence_us = -(-7 * 11 * 1000000 // (2 * 9600))
        self.assertIn("%.2f ms" % (line_ms + 4 * silence_us / 1000), done.stdout)

    def test_plan_shows_the_request_bytes(self):
        files = Files(self)
        project = files.write("ten.project", "D 0 10\n")
        done = run("plan", "--project", project)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("01 03 00 00 00 0A C5 CD", done.stdout)


class EditorCommands(unittest.TestCase):
    ROWS = [
        (["check", "X", "2015"], 0, "address 1037"),
        (["check", "X", "2016"], 1, "Address Format:ooo, range:0~1037"),
        (["check", "D", "9999", "--extent", "1"], 1, "Address Format:dddd, range:0~9999"),
        (["check", "M", "100", "--kind", "word"], 1, "The register and address type isn't match!"),
        (["check", "D", "1 0", "--language", "zh"], 1, "寄存器地址不能包含空格!"),
        (["copy", "D", "100", "3", "10"], 0, "1 110 110\n2 120 120\n3 130 130\n"),
        (["copy", "X", "8", "2", "8"], 0, "1 20 16\n2 30 24\n"),
        (["copy", "S", "120", "3", "5"], 0,
         "1 125 125\n2 127 127\n3 127 127\n"
         "Copy has exceeded the maximum limit of the address, and whether to continue copying?"),
    ]

    def test_check_and_copy(self):
        for args, code, text in self.ROWS:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(text, done.stdout)


if __name__ == "__main__":
    unittest.main()
