# SPDX-License-Identifier: Apache-2.0
"""Poll rates on the line: a variable with every=5s costs about a fifth of
the requests of one with every=1s, and one without every= is read every
cycle. What went on the line is counted from the simulator's own frame log;
the run's length is taken from the host's own trace (its first and last
request), and the bounds on the counts are derived from it, never from a
clock of the test's."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

# D0 every cycle; D100 once a second; D200 once every 5 s. Far apart, so
# that each is a block of its own.
PROJECT = "D 0 fast\nD 100 one every=1s\nD 200 five every=5s\n"
INIT = "1 D 0 7\n1 D 100 11\n1 D 200 55\n"
# Cycles at least 100 ms apart: about 20 s in all.
CYCLES = 200
INTERVAL_MS = 100
TRACE_TX = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\] TX ")


def trace_span_s(trace):
    """Seconds from the first request the host sent to its last."""
    times = []
    for line in trace.splitlines():
        m = TRACE_TX.match(line)
        if m:
            h, mi, s, ms = (int(g) for g in m.groups())
            times.append(((h * 60 + mi) * 60 + s) + ms / 1000.0)
    if len(times) < 2:
        return 0.0
    span = times[-1] - times[0]
    return span + 86400 if span < 0 else span  # across midnight


class PollRates(unittest.TestCase):

    def test_a_variable_every_5s_costs_a_fifth_of_one_every_second(self):
        work = testrig.temp_dir("rates")
        pair = testrig.SerialPair()
        log = testrig.FrameLog()
        sim = testrig.Simulator(pair.sim_end, work, init=INIT, on_log_line=log.line)
        try:
            project = os.path.join(work, "rates.project")
            with open(project, "w") as f:
                f.write(PROJECT)
            stats_path = os.path.join(work, "host.stats")
            done = testrig.run_host(["run", "--port", pair.host_end, "--project", project, "--no-view", "--trace",
                                     "--cycles", str(CYCLES), "--interval", str(INTERVAL_MS),
                                     "--stats-file", stats_path])
            sim.stop()
            self.assertEqual(done.returncode, 0, done.stderr)
            stats = testrig.read_stats(stats_path)
        finally:
            pair.close()
            testrig.remove_temp_dir(work)
        fast = log.count(1, 3, 0)
        one = log.count(1, 3, 100)
        five = log.count(1, 3, 200)
        span = trace_span_s(done.stdout)
        what = "in %.1f s: %d fast, %d every 1 s, %d every 5 s" % (span, fast, one, five)
        # Every block's request, and nothing else, went on the line.
        self.assertEqual(int(stats["requests"]), fast + one + five, what)
        self.assertEqual(fast, CYCLES, what)
        self.assertGreaterEqual(span, (CYCLES - 1) * INTERVAL_MS / 1000.0, what)
        # A slow read is handed over no sooner than its every= after the
        # one before (each may wait for a few frames ahead of it on the
        # line), and no later than a cycle and its hold after it is due: at
        # most one read more than the span holds, and far more than the
        # span holds at half the rate.
        for count, every_s in ((one, 1), (five, 5)):
            self.assertLessEqual(count, int(span / every_s) + 2, what)
            self.assertGreaterEqual(count, int(span / (1.5 * every_s)), what)
        # Beyond the first read of each, the requests in the ratio of the
        # rates: 5, within what the counts' rounding to whole reads allows.
        self.assertGreaterEqual(five, 3, what)
        ratio = (one - 1) / (five - 1)
        self.assertTrue(3.5 <= ratio <= 7.5, "ratio %.2f %s" % (ratio, what))
        self.assertEqual((stats["value.1.D.0"], stats["value.1.D.100"], stats["value.1.D.200"]), ("7", "11", "55"))


if __name__ == "__main__":
    unittest.main()
