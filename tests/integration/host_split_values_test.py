# SPDX-License-Identifier: Apache-2.0
"""A 32-bit value (u32, s32, f32) is two words. Read in two requests while
the controller changes it, it shows a value the controller never held: the
simulator's --counter steps a u32 after every request, and from 65535 a
value read low word first and high word after the step shows 131071.

Where the block size lets one request carry both words the host reads
them together (its own read when the driver's plan cuts the value); where
it cannot (--block-size 1) check, plan and the run say so, and the value's
quality is split in every output.

The values the counter held come from its start (the init file) and the
number of requests the simulator answered, never from the host's code."""

import csv
import io
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

HOST_ARGS = ["--timeout-ms", "300", "--retries", "1"]
TORN = 0x1FFFF  # 0x0000FFFF's low word with 0x00010000's high word


def held_by_the_counter(stats):
    """Every value the counter held: from 65535, one up a request."""
    return set(range(0xFFFF, 0xFFFF + int(stats["requests"]) + 1))


class ValuesReadWhole(unittest.TestCase):
    def run_rig(self, project, counter, args, init_address=None):
        r = testrig.Rig(sim_args=["--counter", counter],
                        init="1 D %d 65535\n" % (init_address or int(counter[1:])))
        try:
            return r.run_host(project, HOST_ARGS + args)
        finally:
            r.close()

    def test_a_value_the_block_size_cuts_is_read_in_one_request(self):
        # 3 u32 values in D100..D105 at 3 words a request: the driver's plan
        # reads D100..D102 and D103..D105, the second value's words in two.
        done, stats = self.run_rig("D 100 3 arr u32\n", "D102", ["--cycles", "1", "--block-size", "3",
                                                                 "--output", "json"])
        self.assertEqual(done.returncode, 0, done.stderr)
        var = json.loads(done.stdout)["variables"][0]
        self.assertEqual(var["values"][0], 0)
        self.assertEqual(var["values"][2], 0)
        self.assertIn(var["values"][1], held_by_the_counter(stats), "a value the controller never held")
        self.assertFalse(var["split"])
        self.assertEqual(stats["quality.1.D.100"], "good")
        self.assertNotIn("split", done.stderr)

    def test_plan_shows_the_hosts_own_read(self):
        r = testrig.Rig()
        try:
            project = r.write_file("p.project", "D 100 3 arr u32\n")
            done = testrig.run_host(["plan", "--project", project, "--block-size", "3", "--output", "csv"])
        finally:
            r.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [row for row in csv.reader(io.StringIO(done.stdout)) if not row[0].startswith("#")]
        header, blocks = rows[0], rows[1:]
        where = [(b[header.index("family")], b[header.index("address")], b[header.index("units")]) for b in blocks]
        self.assertEqual(where, [("D", "100", "3"), ("D", "103", "3"), ("D", "102", "2")])
        self.assertIn("32-bit value", blocks[2][header.index("cut")])


class ValuesReadApart(unittest.TestCase):
    """--block-size 1: one word a request, so every 32-bit value is read in
    two; the run's first cycle reads the counter's 65535 and then 65536's
    high word."""

    PROJECT = "D 100 1 count u32\nD 200 1 plain\n"

    def setUp(self):
        self.rig = testrig.Rig(sim_args=["--counter", "D100"], init="1 D 100 65535\n1 D 200 7\n")
        self.addCleanup(self.rig.close)

    def run_host(self, *args):
        return self.rig.run_host(self.PROJECT, HOST_ARGS + ["--cycles", "1", "--block-size", "1"] + list(args))

    def test_every_output_says_split(self):
        log = self.rig.path("values.csv")
        done, stats = self.run_host("--output", "csv", "--log", log)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("count D100", done.stderr)
        self.assertIn("read in two requests", done.stderr)
        self.assertIn("split", done.stderr)
        # The value is shown as read, with its quality: it may be one the
        # controller never held (here it is).
        self.assertEqual(stats["value.1.D.100"], str(TORN))
        self.assertEqual(stats["quality.1.D.100"], "split")
        self.assertEqual(stats["quality.1.D.200"], "good")
        rows = list(csv.DictReader(io.StringIO(done.stdout)))
        self.assertEqual((rows[0]["value"], rows[0]["split"]), (str(TORN), "1"))
        self.assertEqual((rows[1]["value"], rows[1]["split"]), ("7", "0"))
        with open(log, newline="") as f:
            logged = list(csv.DictReader(f))
        self.assertEqual((logged[0]["count"], logged[0]["count.quality"]), (str(TORN), "split"))
        self.assertEqual(logged[0]["plain.quality"], "good")

    def test_table_and_json(self):
        done, _ = self.run_host("--output", "json")
        self.assertEqual(done.returncode, 0, done.stderr)
        variables = json.loads(done.stdout)["variables"]
        self.assertEqual([(v["label"], v["split"]) for v in variables], [("count", True), ("plain", False)])
        done, _ = self.run_host("--output", "table")
        self.assertRegex(done.stdout, r"(?m)^count\s+D100\+1\s+u32\s+\d+ \(split\)$")
        self.assertRegex(done.stdout, r"(?m)^plain\s+D200\s+u16\s+7$")

    def test_the_live_view_marks_it(self):
        project = self.rig.write_file("p.project", self.PROJECT)
        code, out = testrig.run_on_terminal(["--port", self.rig.host_port, "--project", project, "--cycles", "2",
                                             "--block-size", "1"] + HOST_ARGS, 24, 120)
        self.assertEqual(code, 0, out)
        self.assertIn(b"(split: its words read in two requests)", out)

    def test_check_and_plan_say_so(self):
        project = self.rig.write_file("p.project", self.PROJECT)
        for command in (["check", "--project", project, "--block-size", "1"],
                        ["plan", "--project", project, "--block-size", "1"]):
            with self.subTest(command[0]):
                done = testrig.run_host(command)
                self.assertEqual(done.returncode, 0, done.stderr)
                said = done.stdout + done.stderr
                self.assertIn("count D100", said)
                self.assertIn("read in two requests", said)
        # auto never takes a size that reads the value apart.
        for command in (["check", "--project", project], ["plan", "--project", project, "--block-size", "2"],
                        ["check", "--project", project, "--block-size", "auto"],
                        ["plan", "--project", project, "--block-size", "auto"]):
            with self.subTest(" ".join(command[:1] + command[3:])):
                done = testrig.run_host(command)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("two requests", done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
