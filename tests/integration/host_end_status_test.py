# SPDX-License-Identifier: Apache-2.0
"""The exit status and the stats file at the end of a run whose controller
stopped answering part-way, against brannoc-sim over a socat serial pair."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402


class ControllerDiesPartWay(unittest.TestCase):
    def setUp(self):
        # Requests 1 and 2 answered (D100 and D200 of cycle 1); from the
        # third on D100 gets no reply, D200 of the second cycle is answered.
        self.rig = testrig.Rig(sim_args=["--drop", "at:3,4"], init="1 D 100 65531\n1 D 200 7\n")
        self.addCleanup(self.rig.close)

    def test_a_last_read_given_up_is_exit_6_and_its_value_is_stale(self):
        done, stats = self.rig.run_host("D 100 1 speed s16\nD 200\n",
                                        ["--cycles", "2", "--retries", "1", "--timeout-ms", "100"])
        self.assertEqual(done.returncode, 6, done.stderr)
        self.assertIn("1 of 2 read blocks were given up on their last read", done.stderr)
        # A reader of value lines sees ? (not known), never the old value as this run's.
        self.assertEqual(stats["value.1.D.100"], "?")
        self.assertEqual(stats["stale_value.1.D.100"], "-5")
        self.assertEqual(stats["quality.1.D.100"], "stale")
        self.assertEqual(stats["value.1.D.200"], "7")
        self.assertEqual(stats["quality.1.D.200"], "good")
        self.assertEqual(stats["blocks_stale"], "1")
        self.assertEqual(stats["blocks_never_read"], "0")
        # The table at the end (stdout without a terminal) marks the stale
        # value, and only it.
        rows = {l.split()[0]: l for l in done.stdout.splitlines() if l.startswith(("speed ", "D200 "))}
        self.assertRegex(rows["speed"], r"^speed\s+D100\s+s16\s+.*\(stale\)$")
        self.assertRegex(rows["D200"], r"^D200\s+D200\s+u16\s+7$")


if __name__ == "__main__":
    unittest.main()
