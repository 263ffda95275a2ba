# SPDX-License-Identifier: Apache-2.0
"""brannoc-host against a controller we did not write: pymodbus's server
(RTU framer over TCP on 127.0.0.1), which answers a request outside its
datastore with exception 02 (illegal data address). What the host reports
of the refusal is checked against what pymodbus did: the values it holds
come from the test's own preload, and a refused write changes nothing.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from pymodbus_peer import PymodbusController  # noqa: E402

EXIT_INCOMPLETE = 6


class RefusedByPymodbus(unittest.TestCase):
    """pymodbus holds D0..D9 (holding registers 0..9); D50 is outside."""

    PROJECT = "D 0 3 inside\nD 50 1 outside\n"

    def run_host(self, command, args):
        controller = PymodbusController(10, [11, 22, 33])
        workdir = testrig.temp_dir("peer")
        try:
            project = os.path.join(workdir, "peer.project")
            with open(project, "w") as f:
                f.write(self.PROJECT)
            stats_path = os.path.join(workdir, "host.stats")
            done = testrig.run_host([command, "--port", controller.port, "--project", project,
                                     "--stats-file", stats_path, "--timeout-ms", "200", "--retries", "2"]
                                    + args)
            stats = testrig.read_stats(stats_path)
            # What pymodbus holds afterwards, read by the host in a run of its own.
            with open(project, "w") as f:
                f.write("D 0 3 inside\n")
            after = testrig.run_host(["read", "--port", controller.port, "--project", project, "--output", "csv"])
        finally:
            controller.close()
            testrig.remove_temp_dir(workdir)
        return done, stats, after

    def test_read_and_write_outside_the_datastore_are_refused_by_the_controller(self):
        done, stats, after = self.run_host("read", ["--write", "D50=5", "--write", "D1=77"])
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        # Every attempt (3: one send, two resends) of the write and of the
        # read of D50 was answered with exception 02.
        self.assertEqual(stats["exception.02"], "6")
        self.assertEqual(stats["giveups_exception"], "2")
        self.assertEqual(stats["giveups_length"], "0")
        self.assertEqual(stats["write.0.state"], "refused by the controller: illegal data address (02)")
        self.assertIn("write D50=5 refused by the controller: illegal data address (02)", done.stderr)
        self.assertEqual(stats["write.1.state"], "done")
        self.assertIn("read of station 1 D50 (1 word) refused by the controller: illegal data address (02)",
                      done.stderr)
        self.assertEqual(stats["value.1.D.0"], "11 77 33")
        self.assertEqual(stats["value.1.D.50"], "?")
        self.assertEqual(stats["blocks_never_read"], "1")
        # The refused write was not read back: the controller said it did not
        # do it, and pymodbus holds only the preload and the write done.
        self.assertNotIn("callback.%d.0" % 0x5242, stats)
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertIn("inside,1,D,0,u16,1,0,11 77 33", after.stdout)

    def test_live_run_names_the_refusal_in_the_trace_and_the_status(self):
        done, stats, _ = self.run_host("run", ["--no-view", "--cycles", "2", "--trace"])
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        refusals = [l for l in done.stdout.splitlines() if " RX " in l and "exception 0x02" in l]
        self.assertEqual(len(refusals), 6, done.stdout)
        self.assertTrue(refusals[-1].endswith("(exception 0x02 (illegal data address); given up)"), refusals[-1])
        self.assertIn("length 0  exception 2  cycles 2", done.stdout)
        self.assertEqual(stats["giveups_exception"], "2")
        # Said once, not at every pass.
        self.assertEqual(done.stderr.count("refused by the controller"), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()
