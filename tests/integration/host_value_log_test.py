# SPDX-License-Identifier: Apache-2.0
"""brannoc-host run --log: a CSV row of the values a pass, the time in ISO
8601 with milliseconds, empty values with their quality when no good reply
stands behind them, whole rows only for a reader while the run goes on; and
brannoc-host trend drawing such a log.

The expected values are the simulator's: D100 as its init file set it, TD3
counting the demo's 200 ms steps."""

import csv
import datetime
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

HOST_ARGS = ["--timeout-ms", "200", "--retries", "1"]
ISO_MS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
PROJECT = 'D 100 level\nTD 3 "step, count" \nM 0 4 relays\n'
COLUMNS = ["time", "level", "level.quality", "step, count", "step, count.quality", "relays", "relays.quality"]


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")


class ValueLog(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(sim_args=["--demo"], init="1 D 100 4660\n1 M 2 1\n")
        self.addCleanup(self.rig.close)

    def test_rows_hold_the_controllers_values_at_rising_times(self):
        log = self.rig.path("values.csv")
        before = datetime.datetime.utcnow() - datetime.timedelta(seconds=1)
        done, stats = self.rig.run_host(PROJECT, HOST_ARGS + ["--seconds", "2.5", "--interval", "100", "--log", log])
        after = datetime.datetime.utcnow() + datetime.timedelta(seconds=1)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_rows(log)
        self.assertEqual(rows[0], COLUMNS)
        body = rows[1:]
        self.assertEqual(len(body), int(stats["cycles"]), "one row a cycle")
        self.assertGreater(len(body), 10)
        times = [parse_time(r[0]) for r in body]
        for r in body:
            self.assertRegex(r[0], ISO_MS)
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[-1], times[0])
        self.assertTrue(before <= times[0] and times[-1] <= after, (times[0], times[-1]))
        for r in body:
            self.assertEqual(r[1:3], ["4660", "good"])
            self.assertEqual(r[5:7], ["0 0 1 0", "good"])
            self.assertEqual(r[4], "good")
        steps = [int(r[3]) for r in body]
        self.assertEqual(steps, sorted(steps), "TD3 counts up (it starts again at 100 steps)")
        # 2.5 s of 200 ms steps: about 12; generous bounds.
        self.assertTrue(6 <= steps[-1] - steps[0] <= 20, steps)

        # A second run appends to the same columns; other columns are refused.
        done, _ = self.rig.run_host(PROJECT, HOST_ARGS + ["--cycles", "2", "--log", log])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(read_rows(log)), len(rows) + 2)
        done, _ = self.rig.run_host("D 100\n", HOST_ARGS + ["--cycles", "1", "--log", log])
        self.assertEqual(done.returncode, 2)
        self.assertIn("other columns", done.stderr)
        self.assertEqual(len(read_rows(log)), len(rows) + 2)

    def test_values_without_a_good_reply_are_empty(self):
        log = self.rig.path("dead.csv")
        # Station 9 is not simulated: nothing answers.
        done, _ = self.rig.run_host("D 100\n", ["--timeout-ms", "50", "--retries", "0", "--station", "9",
                                                "--cycles", "2", "--log", log])
        self.assertNotEqual(done.returncode, 0)
        rows = read_rows(log)
        self.assertEqual(rows[0], ["time", "D100", "D100.quality"])
        self.assertEqual([r[1:] for r in rows[1:]], [["", "unknown"], ["", "unknown"]])

    def test_a_reader_finds_whole_rows_while_the_run_goes_on(self):
        log = self.rig.path("live.csv")
        project = self.rig.write_file("live.project", PROJECT)
        host = testrig.Popen(testrig.host_command("run", "--port", self.rig.host_port, "--project", project,
                                                  "--no-view", "--log", log, *HOST_ARGS),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
        self.addCleanup(testrig.stop, host)
        # The kernel copies a write into the file a page at a time, so a
        # read at that instant may end inside the row being written; every
        # row before it is whole, and what was read stays as it was.
        reads = 0
        before = b""
        deadline = time.monotonic() + 20
        while reads < 300 and time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log, "rb") as f:
                    text = f.read()
                if text:
                    reads += 1
                    self.assertTrue(text.startswith(before), "the log was not only appended to")
                    before = text
                    whole = text.rpartition(b"\n")[0]
                    rows = list(csv.reader(whole.decode().split("\n"))) if b"\n" in text else [COLUMNS]
                    self.assertEqual(rows[0], COLUMNS)
                    self.assertTrue(all(len(r) == len(COLUMNS) and ISO_MS.match(r[0]) for r in rows[1:]))
            time.sleep(0.002)
        self.assertEqual(reads, 300)
        host.send_signal(signal.SIGTERM)
        _, err = host.communicate(timeout=10)
        self.assertEqual(host.returncode, 0, err)
        with open(log, "rb") as f:
            self.assertTrue(f.read().endswith(b"\n"), "the log ends with a whole row")

    def test_no_log_is_written_through_a_planted_link(self):
        victim = self.rig.write_file("victim", "another user's file\n")
        link = self.rig.path("planted.csv")
        os.symlink(victim, link)
        done, _ = self.rig.run_host("D 100\n", HOST_ARGS + ["--cycles", "1", "--log", link])
        self.assertEqual(done.returncode, 2)
        with open(victim) as f:
            self.assertEqual(f.read(), "another user's file\n")


def png_size(path):
    """(width, height) from a PNG's header chunk, after checking the signature."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("not a PNG: %r" % head[:16])
    return struct.unpack(">II", head[16:24])


class Trend(unittest.TestCase):
    # A label that would be gnuplot commands if the host put it into its
    # script as it stands.
    EVIL = "x'; system('touch INJECTED'); print '"

    @classmethod
    def setUpClass(cls):
        cls.rig = testrig.Rig(sim_args=["--demo"], init="1 D 100 4660\n")
        cls.log = cls.rig.path("values.csv")
        project = 'TD 3 slow\nTD 0 "%s"\nD 100 level hex\nM 0 4 relays\n' % cls.EVIL
        done, _ = cls.rig.run_host(project, HOST_ARGS + ["--seconds", "1.5", "--interval", "50", "--log", cls.log])
        if done.returncode != 0:
            cls.rig.close()
            raise AssertionError(done.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def trend(self, *args):
        return testrig.run([testrig.HOST, "trend", self.log] + list(args), cwd=self.rig.workdir,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60, universal_newlines=True)

    def test_the_log_drawn_as_a_png(self):
        out = self.rig.path("all.png")
        done = self.trend("-o", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(png_size(out), (1200, 600))
        self.assertGreater(os.path.getsize(out), 5000)
        # slow, the evil label and level (hex, 4660) on the value axis; the
        # four relays, which the demo leaves at 0, each in a lane of its own.
        self.assertIn("7 drawn: slow, %s, level; as bits: relays[0], relays[1], relays[2], relays[3]" % self.EVIL,
                      done.stdout)
        self.assertFalse(os.path.exists(self.rig.path("INJECTED")), "a label ran as gnuplot commands")

        out = self.rig.path("one.png")
        done = self.trend("--var", "slow", "--size", "640x480", "-o", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(png_size(out), (640, 480))
        self.assertIn("1 drawn: slow\n", done.stdout)

        done = self.trend("--var", "relays", "-o", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("4 drawn: as bits: relays[0], relays[1], relays[2], relays[3]\n", done.stdout)

    def test_values_of_a_wide_variable_and_a_variable_never_read(self):
        # A log of the host's own form: "wide" holds 40 words (the first 32
        # drawn), "bits" two bits of which one went high, "never" was never read.
        log = self.rig.path("hand.csv")
        with open(log, "w") as f:
            f.write("time,wide,wide.quality,bits,bits.quality,never,never.quality\n")
            for i in range(10):
                f.write("2026-12-25T06:00:%02d.500Z,%s,good,0 %d,good,,unknown\n"
                        % (i, " ".join(str(i * 100 + v) for v in range(40)), i % 2))
        out = self.rig.path("hand.png")
        done = testrig.run([testrig.HOST, "trend", log, "-o", out], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, universal_newlines=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("wide: the first 32 of its 40 values drawn", done.stderr)
        self.assertIn("10 rows, 34 drawn: wide[0], ", done.stdout)
        self.assertIn(", wide[31]; as bits: bits[0], bits[1]\n", done.stdout)
        self.assertEqual(png_size(out), (1200, 600))
        done = testrig.run([testrig.HOST, "trend", log, "--var", "never", "-o", out], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, universal_newlines=True)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("nothing to draw", done.stderr)

    def test_values_not_finite_are_gaps_and_counted(self):
        # An f32 holds NaN and infinities; the log writes them as the host
        # shows them. Each is a gap in its line, and stderr says how many.
        log = self.rig.path("nan.csv")
        cells = ["1.5", "nan", "2.5", "inf", "-inf", "3", "-nan", "4"]
        with open(log, "w") as f:
            f.write("time,temp,temp.quality,pair,pair.quality,lost,lost.quality\n")
            for i, cell in enumerate(cells):
                f.write("2026-12-25T06:00:%02d.500Z,%s,good,%s 7,good,nan,good\n" % (i, cell, cell))
        out = self.rig.path("nan.png")
        done = testrig.run([testrig.HOST, "trend", log, "-o", out], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, universal_newlines=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("8 rows, 3 drawn: temp, pair[0], pair[1]\n", done.stdout)
        self.assertIn("brannoc-host: temp: 4 of 8 values not finite (nan, inf): gaps in its line\n", done.stderr)
        self.assertIn("brannoc-host: pair[0]: 4 of 8 values not finite (nan, inf): gaps in its line\n", done.stderr)
        self.assertNotIn("pair[1]:", done.stderr)
        self.assertIn("brannoc-host: lost: 8 of 8 values not finite (nan, inf): not drawn\n", done.stderr)

    def test_refusals(self):
        out = self.rig.path("refused.png")
        cases = [
            (["--var", "nosuch", "-o", out], 2, "no variable 'nosuch'"),
            (["--size", "10x10", "-o", out], 2, "--size"),
            ([], 2, "-o FILE.png is required"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                done = self.trend(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(out))
        victim = self.rig.write_file("victim", "another user's file\n")
        link = self.rig.path("planted.png")
        os.symlink(victim, link)
        done = self.trend("-o", link)
        self.assertEqual(done.returncode, 2, done.stderr)
        with open(victim) as f:
            self.assertEqual(f.read(), "another user's file\n")


class StaleLog(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(sim_args=["--drop", "0.4"], init="1 D 100 4660\n")
        self.addCleanup(self.rig.close)

    def test_a_given_up_read_leaves_the_value_empty_and_stale(self):
        log = self.rig.path("stale.csv")
        self.rig.run_host("D 100\n", ["--timeout-ms", "50", "--retries", "0", "--cycles", "40", "--log", log])
        body = [r[1:] for r in read_rows(log)[1:]]
        self.assertEqual(len(body), 40)
        self.assertIn(["", "stale"], body)
        self.assertIn(["4660", "good"], body)
        self.assertTrue(set(map(tuple, body)) <= {("", "stale"), ("", "unknown"), ("4660", "good")}, body)


if __name__ == "__main__":
    unittest.main()
