# SPDX-License-Identifier: Apache-2.0
"""brannoc-host read and run with addresses on the command line and a
project on standard input, against brannoc-sim over a socat serial pair.

The expected values are the simulator's --init memory, written out here."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

# D100 = 1234, D20/D21 = 100000 as u32 (low word first), M3 = 1, TD0 = 0x0ABC.
INIT = "1 D 100 1234\n1 D 20 34464\n1 D 21 1\n1 M 3 1\n1 TD 0 2748\n"


class AddressesOnTheCommandLine(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(init=INIT)
        self.addCleanup(self.rig.close)

    def host(self, *args, stdin_text=None):
        feed = {"input": stdin_text} if stdin_text is not None else {"stdin": subprocess.DEVNULL}
        return testrig.run(testrig.host_command(*args), **feed, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=testrig.HOST_GUARD_S,
                           universal_newlines=True)

    def test_read_prints_the_named_addresses(self):
        done = self.host("read", "--port", self.rig.host_port, "--output", "json",
                         "D100", "D20:u32", "M0+15", "TD0:hex", "D100+1:s16", "D20+3:s32")
        self.assertEqual(done.returncode, 0, done.stderr)
        got = {(v["label"], v["format"]): v["values"] for v in json.loads(done.stdout)["variables"]}
        self.assertEqual(got, {
            ("D100", "u16"): [1234],
            ("D20", "u32"): [100000],
            ("M0", "bit"): [0, 0, 0, 1] + [0] * 12,
            ("TD0", "hex"): ["0x0ABC"],
            ("D100", "s16"): [1234, 0],
            ("D20", "s32"): [100000, 0],
        })

    def test_run_takes_addresses_and_a_project_on_stdin(self):
        stats = self.rig.path("run.stats")
        done = self.host("run", "--port", self.rig.host_port, "--project", "-", "--no-view", "--cycles", "1",
                         "--stats-file", stats, "TD0:hex", stdin_text="D 20 1 total u32\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        values = testrig.read_stats(stats)
        self.assertEqual(values["value.1.D.20"], "100000")
        self.assertEqual(values["value.1.TD.0"], "0x0ABC")

    def test_bad_addresses_are_refused_before_the_port(self):
        rows = [
            # (address, text on stderr): the driver's CheckAddrCorrect speaks for the range.
            ("D9999+1", "D 9999: Address Format:dddd, range:0~9999"),
            ("M0:u16", "format u16 does not fit the bit family M"),
            ("D0:s61", "unknown format 's61'"),
            ("d100", "families are upper case: D"),
            ("ED1024", "ED's wire window"),
            ("D0+x", "+N counts the units"),
            ("D0+2:f32", "a f32 value takes 2"),
            ("@2:D0", "--per-station"),
        ]
        for address, text in rows:
            with self.subTest(address=address):
                done = self.host("read", "--port", "/nonexistent/tty", address)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(text, done.stderr)
        done = self.host("read", "--port", "/nonexistent/tty", "--project", "-", stdin_text="D 0\nQ 1\n")
        self.assertEqual(done.returncode, 5, done.stderr)
        self.assertIn("stdin:2:", done.stderr)


class ProjectOnAStdinThatNeverEnds(unittest.TestCase):
    def test_a_stop_ends_the_wait_for_the_project(self):
        host = testrig.Popen(testrig.host_command("read", "--port", "/nonexistent/tty", "--project", "-"),
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            host.stdin.write(b"D 0\n")
            host.stdin.flush()
            time.sleep(1)  # the host is reading its project (a generous bound, not a measurement)
            testrig.stop(host)
            self.assertEqual(host.returncode, 5)
            self.assertIn(b"stopped before its end", host.stderr.read())
        finally:
            testrig.stop(host)
            host.stdin.close()
            host.stderr.close()


if __name__ == "__main__":
    unittest.main()
