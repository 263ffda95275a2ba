# SPDX-License-Identifier: Apache-2.0
"""A write's outcome stays true after it is given up, against brannoc-sim:
a write given up while its station did not answer is read back once more
when the station answers again, and a write whose turn comes too long after
it was asked is not sent at all.

The request numbers are the simulator's; a dropped reply leaves the request
carried out (docs/simulator.md), so the controller's memory is known from
the requests alone. No assertion rests on how long anything took: the ages
that expire a write are at least the reply time-outs it waited behind.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

FAST = ["--timeout-ms", "150", "--retries", "1"]
EXIT_INCOMPLETE = 6
LATER = "later read back: controller holds %s (%s)"


def log_records(path):
    """The write log's write.N.KEY lines as {(N, KEY): value}."""
    records = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            parts = key.split(".")
            if parts[0] == "write":
                records[(int(parts[1]), parts[2])] = value
    return records


class GivenUpWhileSilentIsReadBackLater(unittest.TestCase):
    """Requests 1 to 8 get no reply: the two writes to D10 (5, then 7) and
    their read-backs, two attempts each. Both are given up with their
    outcome unknown, though the controller carried both out; from request 9
    on it answers, and each write is read back once more."""

    def test_each_write_learns_what_the_controller_holds(self):
        rig = testrig.Rig(sim_args=["--drop", "at:" + ",".join(str(n) for n in range(1, 9))])
        try:
            log = rig.path("writes.log")
            done, _ = rig.run_host("D 0 1 a\nD 10 1 target hex\n",
                                   FAST + ["--cycles", "3", "--write", "D10=5", "--write", "target=7",
                                           "--write-log", log])
            dump, _ = rig.stop_sim()
            records = log_records(log)
        finally:
            rig.close()
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        self.assertEqual(dump, {(1, "D", 10, 7)})
        err = done.stderr
        # First the give-ups, as before; then the station answers, and each
        # write hears what the controller holds, in the variable's format,
        # with the time it was asked.
        self.assertEqual(records[(0, "state")], "given up; outcome unknown")
        self.assertEqual(records[(1, "state")], "given up; outcome unknown")
        self.assertEqual(records[(0, "later")], LATER % ("0x0007", "not the value written"))
        self.assertEqual(records[(1, "later")], LATER % ("0x0007", "the value written"))
        for n in (0, 1):
            self.assertRegex(records[(n, "asked")], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        first = re.search(r"write D10=5 \(asked \d\d:\d\d:\d\d\) " + re.escape(LATER % ("0x0007", "not the value written")),
                          err)
        second = re.search(r"write target=7 \(asked \d\d:\d\d:\d\d\) " + re.escape(LATER % ("0x0007", "the value written")),
                           err)
        self.assertIsNotNone(first, err)
        self.assertIsNotNone(second, err)
        self.assertLess(err.index("station 1 answers again"), first.start())
        self.assertLess(first.start(), second.start())
        # Each once.
        self.assertEqual(err.count("later read back"), 2, err)


class WriteMaxAge(unittest.TestCase):
    """Station 1 drops requests 1 and 2: the first write's one attempt and
    its read-back's (--retries 0), two time-outs of 150 ms, before the second
    write's turn. With --write-max-age 0.05 the second write is older than
    that when its turn comes: it is not sent. With 0 (no limit) it is."""

    def run_two_writes(self, max_age):
        rig = testrig.Rig(sim_args=["--drop", "at:1,2"])
        try:
            done, stats = rig.run_host("D 0 1\n", ["--timeout-ms", "150", "--retries", "0", "--cycles", "2",
                                                   "--write", "D10=1", "--write", "D11=2",
                                                   "--write-max-age", max_age])
            dump, _ = rig.stop_sim()
        finally:
            rig.close()
        return done, stats, dump

    def test_a_write_older_than_the_limit_is_not_sent(self):
        done, stats, dump = self.run_two_writes("0.05")
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        self.assertEqual(stats["write.1.state"], "expired; not sent")
        self.assertNotIn(11, [a for _, f, a, _ in dump if f == "D"])
        self.assertRegex(done.stderr, r"write D11=2 expired; not sent \(asked \d\d:\d\d:\d\d, [0-9.]+ s before its "
                                      r"turn; --write-max-age 0.05 s\)")
        # Said once, on stderr as it happened: the values at the end do not repeat it.
        self.assertNotIn("write D11=2: expired", done.stdout)
        self.assertRegex(done.stderr, r"incomplete: [12] writes? not done \([12] expired\)")
        self.assertEqual(stats["writes_expired"], "1" if stats["write.0.state"] != "expired; not sent" else "2")

    def test_no_limit_keeps_every_write(self):
        done, stats, dump = self.run_two_writes("0")
        self.assertEqual(stats["write.1.state"], "done", done.stderr)
        self.assertIn((1, "D", 11, 2), dump)
        self.assertEqual(stats["writes_expired"], "0")


if __name__ == "__main__":
    unittest.main()
