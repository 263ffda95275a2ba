# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway's PREFIX/diag on Debian's mosquitto, read with
mosquitto_sub, against the simulator's own STATS line: every fault the
simulator injects (tests/support/fault_tally.py) in the per-station
counters, request for request; the diag retained, every --diag-interval,
and once more at the stop."""

import json
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import fault_tally  # noqa: E402
import rig as testrig  # noqa: E402
from mqtt_rig import GUARD_S, MOSQUITTO_SUB, start_gateway  # noqa: E402

# Requests to station 1 before the gateway is stopped: well past the last
# fault.
ENOUGH = 80


class RequestsSeen:
    """The simulator's frame log: how many requests it took off the line."""

    def __init__(self):
        self.cond = threading.Condition()
        self.seen = 0

    def line(self, text):
        if text.startswith("brannoc-sim: rx "):
            with self.cond:
                self.seen += 1
                self.cond.notify_all()

    def wait_for(self, count):
        with self.cond:
            if not self.cond.wait_for(lambda: self.seen >= count, GUARD_S):
                raise AssertionError("the simulator took %d requests off the line, not %d" % (self.seen, count))


def counters(diag):
    """{station: {word: count}} of a diag, with exception.NN for each code."""
    out = {}
    for station, c in diag["stations"].items():
        words = {k: v for k, v in c.items() if k not in ("exception_codes", "last_answer")}
        for code, n in c["exception_codes"].items():
            words["exception." + code] = n
        out[int(station)] = words
    return out


class DiagnosticsOnABroker(unittest.TestCase):

    def test_the_diag_counts_every_request_as_the_simulator_does(self):
        seen = RequestsSeen()
        rig = testrig.Rig(sim_args=fault_tally.sim_args(), init="1 D 0 7\n", on_log_line=seen.line)
        start_gateway(self, fault_tally.PROJECT, [], rig=rig,
                      args=["--per-station", "--retries", "1", "--timeout-ms", str(fault_tally.TIMEOUT_MS),
                            "--diag-interval", "1"])
        sub = self.sub

        def diags(ms):
            return [json.loads(p) for t, p in ms if t == "gw/diag"]
        sub.wait_for("a diag past the faults", lambda ms: next(
            (d for d in diags(ms) if d["stations"].get("1", {}).get("requests", 0) >= ENOUGH), None))
        during = diags(sub.messages)
        # Each diag covers the interval since the one before: about 1 s.
        self.assertGreaterEqual(len(during), 2)
        for d in during:
            self.assertEqual(d["version"], "1.0.0")
            self.assertTrue(d["time"].endswith("Z"))
            self.assertGreater(d["interval_s"], 0)
            self.assertIsNotNone(d["line_busy_percent"])
            self.assertEqual(d["broker"], {"reconnects": 0, "dropped": 0, "denied": 0})
            self.assertEqual(d["queues"], {"writes_waiting": 0, "sets_in_flight": 0, "results_held": 0})

        after = sub.count()
        testrig.stop(self.gateway)
        self.assertEqual(self.gateway.returncode, 6)  # station 3 never read
        final = json.loads(sub.wait_new("gw/diag", after))
        stations = counters(final)
        # The gateway's last request may have been cut short by the stop:
        # the simulator takes it off the line all the same.
        seen.wait_for(sum(c["requests"] for c in stations.values()))
        _, sim = rig.stop_sim()
        fault_tally.check(self, stations, sim)
        self.assertTrue(final["stations"]["1"]["last_answer"].endswith("Z"))
        self.assertIsNone(final["stations"]["3"]["last_answer"])
        self.assertEqual(sum(final["writes"].values()), 0)

        # Retained: a client that comes after the gateway is gone reads the
        # last one.
        done = testrig.run([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", "gw/diag",
                            "-C", "1", "-W", str(GUARD_S)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=GUARD_S + 5, universal_newlines=True)
        self.assertEqual(json.loads(done.stdout), final)

    def test_no_diag_with_an_interval_of_zero(self):
        start_gateway(self, "D 0 1 a\n", [(1, "D", 0, 7)], args=["--diag-interval", "0"])
        self.sub.wait_value("gw/a", "7")
        # Not at the stop either.
        testrig.stop(self.gateway)
        self.sub.wait_value("gw/status", "offline")
        self.assertFalse(any(t == "gw/diag" for t, _ in self.sub.messages))


if __name__ == "__main__":
    unittest.main()
