# SPDX-License-Identifier: Apache-2.0
"""Plant values against brannoc-sim: a project's scale=, offset=, unit= and
decimals= words make every output of brannoc-host show raw x scale +
offset (read's table, CSV and JSON, the value log, the stats file), and a
write that names a label takes a plant value, turned back to the raw one
the controller gets; an address's write stays raw.

The expected values are worked out by hand from the simulator's --init
memory (D100 215, D101 65535, D102 65136 = -400 as s16) and the words."""

import csv
import io
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

FAST = ["--timeout-ms", "150", "--retries", "1"]
EXIT_BAD_ARGUMENTS = 2
PROJECT = """\
D 100 temp s16 rw scale=0.1 unit=°C
D 101 pressure u16 scale=0.01 offset=-1 unit=bar decimals=2
D 102 cold s16 scale=0.1 decimals=1
D 103 plain
"""
INIT = "1 D 100 215\n1 D 101 65535\n1 D 102 65136\n1 D 103 9\n"


class PlantValues(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(init=INIT)
        self.addCleanup(self.rig.close)

    def read(self, output):
        done, stats = self.rig.run_host(PROJECT, FAST + ["--output", output], command="read")
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout, stats

    def test_every_output_shows_the_plant_value(self):
        out, stats = self.read("csv")
        rows = list(csv.DictReader(io.StringIO(out)))
        self.assertEqual([(r["label"], r["value"], r["unit"]) for r in rows],
                         [("temp", "21.5", "°C"), ("pressure", "654.35", "bar"), ("cold", "-40.0", ""),
                          ("plain", "9", "")])
        # The unit is the last column: a reader by place finds the others where they were.
        self.assertEqual(out.splitlines()[0].split(",")[-2:], ["split", "unit"])
        self.assertEqual((stats["value.1.D.100"], stats["value.1.D.101"], stats["value.1.D.103"]),
                         ("21.5", "654.35", "9"))
        out, _ = self.read("json")
        variables = json.loads(out)["variables"]
        self.assertEqual([(v["values"], v["unit"]) for v in variables],
                         [([21.5], "°C"), ([654.35], "bar"), ([-40], ""), ([9], "")])
        out, _ = self.read("table")
        rows = {line.split()[0]: line for line in out.splitlines() if line}
        self.assertTrue(rows["temp"].endswith("s16    21.5 °C"), out)
        self.assertTrue(rows["pressure"].endswith("u16    654.35 bar"), out)
        self.assertTrue(rows["plain"].endswith("u16    9"), out)

    def test_a_labels_write_takes_a_plant_value_an_address_a_raw_one(self):
        log = self.rig.path("values.csv")
        # 21.55 is raw 215.5: rounded a half away from zero, 216.
        done, stats = self.rig.run_host(PROJECT, FAST + ["--cycles", "2", "--write", "temp=21.55",
                                                         "--write", "pressure=0", "--write", "D103=7",
                                                         "--log", log])
        dump, _ = self.rig.stop_sim()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertLessEqual({(1, "D", 100, 216), (1, "D", 101, 100), (1, "D", 103, 7)}, dump)
        self.assertEqual((stats["value.1.D.100"], stats["value.1.D.101"], stats["value.1.D.103"]),
                         ("21.6", "0.00", "7"))
        with open(log, newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual((rows[-1]["temp"], rows[-1]["pressure"], rows[-1]["cold"]), ("21.6", "0.00", "-40.0"))

    def test_a_value_outside_the_raw_range_is_refused(self):
        done, _ = self.rig.run_host(PROJECT, FAST + ["--cycles", "1", "--write", "temp=3276.8"])
        self.assertEqual(done.returncode, EXIT_BAD_ARGUMENTS, done.stderr)
        self.assertIn("write 'temp=3276.8': '3276.8' is outside -3276.8..3276.7 °C (raw 32768; s16 holds "
                      "-32768..32767)", done.stderr)


class PlantReadBack(unittest.TestCase):
    """The write's two attempts get no reply (the simulator carries it out
    all the same); its read-back is shown as the label shows the value."""

    def test_a_given_up_labels_write_is_read_back_in_plant_units(self):
        rig = testrig.Rig(sim_args=["--drop", "at:1,2"], init=INIT)
        try:
            done, _ = rig.run_host(PROJECT, FAST + ["--cycles", "1", "--write", "temp=-40"])
        finally:
            rig.close()
        self.assertIn("write temp=-40 given up; controller holds -40 (the value written)", done.stderr)


if __name__ == "__main__":
    unittest.main()
