# SPDX-License-Identifier: Apache-2.0
"""The options brannoc-gateway shares with brannoc-host run: the same help,
the same values taken and the same refusals, with exit status 2 for every
bad command line (the service is not restarted on 2). No broker is needed:
every case ends before the gateway connects.
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mqtt_rig import GATEWAY, GUARD_S  # noqa: E402
import rig as testrig  # noqa: E402

# The options each front end defines for itself: a run reads a project
# from standard input or takes addresses without one; the gateway needs a file.
OWN = {"--project", "--help", "--help-all"}


def gateway(*args):
    command = [GATEWAY] + (["--library", testrig.LIBRARY] if testrig.LIBRARY else []) + list(args)
    return testrig.run(command, timeout=GUARD_S, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True)


def help_entries(text):
    """{--option: its entry (value name and help, the words of its lines)}
    of a --help text's option list."""
    entries, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^  (?:-\w, )?(--[\w-]+)(.*)$", line)
        if m:
            current = m.group(1)
            entries[current] = m.group(2).split()
        elif current and line.startswith("    "):
            entries[current] += line.split()
        else:
            current = None
    return {name: " ".join(words) for name, words in entries.items()}


class SharedOptions(unittest.TestCase):

    def test_the_shared_options_read_the_same(self):
        run = help_entries(testrig.run_host(["run", "--help"]).stdout)
        gw = help_entries(testrig.run([GATEWAY, "--help"], timeout=GUARD_S, stdout=subprocess.PIPE,
                                      universal_newlines=True).stdout)
        shared = (set(run) & set(gw)) - OWN
        for option in ("--port", "--parity", "--baud", "--library", "--retries", "--write-log", "--write-max-age"):
            self.assertIn(option, shared)
        for option in sorted(shared):
            with self.subTest(option=option):
                self.assertEqual(gw[option], run[option])

    def test_bad_command_lines_exit_2(self):
        cases = [
            (["--bogus"], "bogus"),
            (["--port"], "--port"),
            (["--parity", "mark"], "--parity must be none, even or odd"),
            (["--retries", "-1"], "--retries must be a number from 0 to 1000"),
            (["--block-size", "124"], "--block-size must be a number from 1 to 123"),
            (["--station", "248"], "--station must be a number from 1 to 247"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                done = gateway("--port", "/nonexistent/tty", "--project", "/nonexistent/project", *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("brannoc-gateway: "), done.stderr)
                self.assertIn(said, done.stderr)

    def test_block_size_auto_is_taken(self):
        # Taken: the gateway goes on to the project, which is missing (5).
        done = gateway("--port", "/nonexistent/tty", "--project", "/nonexistent/project", "--block-size", "auto")
        self.assertEqual(done.returncode, 5, done.stderr)
        self.assertIn("/nonexistent/project", done.stderr)
        done = gateway("--port", "/nonexistent/tty", "--project", "/nonexistent/project", "--block-size", "best")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("--block-size must be a number from 1 to 123, or auto", done.stderr)

    def test_parity_in_either_spelling(self):
        # Taken: the gateway goes on to the project, which is missing (5).
        for parity in ("E", "odd", "n", "NONE"):
            with self.subTest(parity=parity):
                done = gateway("--port", "/nonexistent/tty", "--project", "/nonexistent/project", "--parity", parity)
                self.assertEqual(done.returncode, 5, done.stderr)
                self.assertIn("/nonexistent/project", done.stderr)


if __name__ == "__main__":
    unittest.main()
