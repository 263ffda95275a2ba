# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway's answers to sets made while the adapter is unplugged, on
a real broker (Debian's mosquitto) and brannoc-sim: a set given up while
nothing answers is published again, with what the controller holds, once
the station answers; a set whose turn comes later than --write-max-age is
answered "expired; not sent" and never reaches the controller.

The expected values come from the simulator's --init memory and the sets
the test sends. The second set's age at its turn is at least the first
set's reply time-outs (22 of 400 ms), far above the limit of 2 s.
"""

import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gateway_reconnect_test import UnpluggableLine, done_writes, publish, wait_all, wait_log  # noqa: E402
from mqtt_rig import GATEWAY, GUARD_S, MEMORY, PROJECT, start_gateway  # noqa: E402
import rig as testrig  # noqa: E402

ISO_TIME = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$"


def results(sub, after):
    return [json.loads(p) for t, p in sub.messages[after:] if t == "gw/setpoint/set/result"]


class SetsWhileTheAdapterIsUnplugged(unittest.TestCase):

    def setUp(self):
        self.line = UnpluggableLine(MEMORY)
        start_gateway(self, PROJECT, MEMORY, rig=self.line, args=["--retries", "10", "--write-max-age", "2"])

    def test_a_late_set_expires_and_a_given_up_one_learns_the_outcome(self):
        sub = self.sub
        wait_all(sub, {"gw/setpoint": "-2", "gw/@1/status": "online"})
        self.line.unplug()
        wait_log(self, "lost the port")
        after = sub.count()
        # The first set's turn comes at once and it is given up on the lost
        # port (its 11 attempts, then its read-back's); the second waits
        # behind it.
        publish(self, "gw/setpoint/set", "5")
        publish(self, "gw/setpoint/set", "6")
        sub.wait_for("two results", lambda ms: True if len(results(sub, after)) >= 2 else None)
        first, second = results(sub, after)[:2]
        self.assertEqual((first["result"], first["value"]), ("given up; outcome unknown", "5"))
        self.assertEqual((second["result"], second["value"]), ("expired; not sent", "6"))
        self.assertNotIn("set_time", first)
        line = wait_log(self, "write D100:s16=6 expired; not sent (asked ")
        self.assertRegex(self.log[line - 1], r"--write-max-age 2 s\)$")
        # The adapter back: the station answers, and the first set is read
        # back once more; nothing reached the controller.
        self.line.plug()
        wait_log(self, "reopened")
        sub.wait_for("the later result", lambda ms: True if len(results(sub, after)) >= 3 else None)
        later = results(sub, after)[2]
        self.assertEqual((later["result"], later["value"]),
                         ("later read back: controller holds -2 (not the value written)", "5"))
        self.assertRegex(later["set_time"], ISO_TIME)
        self.assertRegex(later["time"], ISO_TIME)
        self.assertLessEqual(later["set_time"], later["time"])
        wait_log(self, "write D100:s16=5 (asked ")
        self.assertEqual(done_writes(self), ["given up; outcome unknown", "expired; not sent"])
        with open(self.rig.path("writes.log")) as f:
            log = f.read()
        self.assertRegex(log, re.compile(r"^write\.\d+\.later=later read back: controller holds -2 \(not the value "
                                         r"written\)$", re.M))
        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, set())



class WriteMaxAgeOption(unittest.TestCase):
    """The option takes what brannoc-host's does, and is refused the same way
    before anything is opened."""

    def test_bad_values_exit_2(self):
        for value in ("-1", "soon", "inf", "0.0001"):
            done = testrig.run([GATEWAY, "--port", "/nonexistent/tty", "--project", "/nonexistent/project",
                                "--write-max-age", value], timeout=GUARD_S, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, universal_newlines=True)
            self.assertEqual(done.returncode, 2, (value, done.stderr))
            self.assertIn("--write-max-age must be 0 (no limit)", done.stderr)


if __name__ == "__main__":
    unittest.main()
