# SPDX-License-Identifier: Apache-2.0
"""brannoc-host's per-station counters (the stats file's station.N keys)
against the simulator's own STATS line, request for request, under every
kind of fault the simulator injects on a line (tests/support/fault_tally.py);
and the run's figures beside them. The expected counts are the simulator's,
nothing of the host's."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import fault_tally  # noqa: E402
import rig as testrig  # noqa: E402

CYCLES = 40


def station_counters(stats):
    """{station: {word: count}} from the stats file's station.N.WORD lines."""
    stations = {}
    for key, value in stats.items():
        parts = key.split(".")
        if parts[0] != "station" or parts[-1] == "last_answer":
            continue
        stations.setdefault(int(parts[1]), {})[".".join(parts[2:])] = int(value)
    return stations


class StationCountersAgreeWithTheSimulator(unittest.TestCase):

    def test_every_request_and_every_fault_is_counted_as_the_simulator_counts_it(self):
        rig = testrig.Rig(sim_args=fault_tally.sim_args(), init="1 D 0 7\n")
        try:
            done, stats = rig.run_host(fault_tally.PROJECT,
                                       ["--per-station", "--cycles", str(CYCLES), "--retries", "1",
                                        "--timeout-ms", str(fault_tally.TIMEOUT_MS)])
            _, sim = rig.stop_sim()
        finally:
            rig.close()
        # Station 3 never answered: its block was never read.
        self.assertEqual(done.returncode, 6, done.stderr)
        stations = station_counters(stats)
        self.assertEqual(sorted(stations), [1, 3])
        fault_tally.check(self, stations, sim)
        self.assertEqual(int(stats["requests"]), int(sim["requests"]))
        self.assertEqual(stations[1]["stopped"], 0)
        self.assertEqual(stations[3]["stopped"], 0)
        # Station 1 answered, station 3 never.
        self.assertTrue(stats["station.1.last_answer"].endswith("Z"), stats)
        self.assertNotIn("station.3.last_answer", stats)
        # The run's figures: a cycle each, both blocks of station 1.
        self.assertGreater(float(stats["cycle_ms_median"]), 0)
        self.assertGreaterEqual(float(stats["cycle_ms_p99"]), float(stats["cycle_ms_median"]))
        self.assertGreater(float(stats["requests_per_s"]), 0)
        self.assertGreater(float(stats["line_busy_percent"]), 0)
        self.assertEqual(int(stats["cycles"]), CYCLES)



class TheLiveViewsSummary(unittest.TestCase):

    def test_the_summary_line_is_below_the_status_line(self):
        rig = testrig.Rig(init="1 D 0 7\n")
        try:
            project = rig.write_file("p.project", "D 0 1 a\n")
            code, out = testrig.run_on_terminal(["--port", rig.host_port, "--project", project, "--cycles", "3"],
                                                24, 100)
        finally:
            rig.close()
        self.assertEqual(code, 0, out)
        # A socat pair: the host's serial line at 115200 baud.
        self.assertRegex(out.decode("utf-8", "replace"),
                         r"line \d+ % busy  cycle [0-9.]+ ms \(p99 [0-9.]+\)  \d+ req/s")


if __name__ == "__main__":
    unittest.main()
