# SPDX-License-Identifier: Apache-2.0
"""brannoc-host says at once when a controller stops answering, against
brannoc-sim: a station the simulator does not serve (dead from the start),
and dropped replies from a given request on (a line that dies mid-run and
comes back). The request numbers are the simulator's."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

FAST = ["--timeout-ms", "150", "--retries", "1"]
EXIT_INCOMPLETE = 6
SILENT = re.compile(r"no reply from station (\d+) since \d\d:\d\d:\d\d: check the controller's station number, "
                    r"baud rate and parity \(--station, --baud, --parity\) and the line's A/B wiring; "
                    r"brannoc-host scan finds the station and the line's settings")


def run_rig(sim_args, project, args, command=None, init=None):
    rig = testrig.Rig(sim_args=sim_args, init=init)
    try:
        return rig.run_host(project, args, command=command)
    finally:
        rig.close()


class SilenceIsSaidAtOnce(unittest.TestCase):

    def test_read_on_a_dead_line_says_so_after_the_first_block_and_ends(self):
        # 16 blocks, the default 3 resends: the first block's four attempts,
        # then the message, and the read ends (not 16 x 4 time-outs).
        project = "".join("D %d 1 v%d\n" % (i * 100, i) for i in range(16))
        done, stats = run_rig(["--stations", "2"], project, ["--timeout-ms", "150"], command="read")
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        self.assertEqual([m.group(1) for m in SILENT.finditer(done.stderr)], ["1"], done.stderr)
        self.assertIn("read ends: no station of the plan answers", done.stderr)
        self.assertEqual(stats["requests"], "4")
        self.assertEqual(stats["blocks_never_read"], "16")
        self.assertRegex(stats["no_reply_since.1"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertIn("last cycle - (no reply)", done.stdout)
        self.assertEqual(done.stdout.count(" ?\n"), 16)

    def test_read_with_a_write_on_a_dead_line(self):
        # The write and its read-back take their attempts; then the read
        # ends, and the write's outcome is not made up.
        done, stats = run_rig(["--stations", "2"], "D 0 1\nD 100 1\nD 200 1\n", FAST + ["--write", "D10=1"],
                              command="read")
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        self.assertEqual(len(SILENT.findall(done.stderr)), 1, done.stderr)
        self.assertEqual(stats["write.0.state"], "given up; outcome unknown")
        self.assertEqual(stats["blocks_never_read"], "3")
        self.assertLessEqual(int(stats["requests"]), 6)

    def test_line_dying_mid_run_is_said_once_and_its_return_too(self):
        # Pass 1 is answered (requests 1..4); requests 5..12 get no reply:
        # two blocks given up in a row, then the station is silent; it
        # answers again from request 13.
        project = "D 0 1 a\nD 100 1 b\nD 200 1 c\nD 300 1 d\n"
        drops = ",".join(str(n) for n in range(5, 13))
        done, stats = run_rig(["--drop", "at:" + drops], project, FAST + ["--cycles", "4"])
        self.assertEqual(len(SILENT.findall(done.stderr)), 1, done.stderr)
        self.assertEqual(len(re.findall(r"station 1 answers again \(no reply from \d\d:\d\d:\d\d to \d\d:\d\d:\d\d\)",
                                        done.stderr)), 1, done.stderr)
        self.assertLess(done.stderr.index("no reply from station 1"), done.stderr.index("answers again"))
        self.assertNotIn("no_reply_since.1", stats)
        self.assertEqual(stats["giveups_noreply"], "4")

    def test_one_block_the_controller_ignores_is_no_silence(self):
        # Every attempt at the second block goes unanswered; the blocks
        # around it answer: that block is given up, the station is not silent.
        project = "D 0 1 a\nD 100 1 b\nD 200 1 c\n"
        drops = ",".join(str(n) for n in (2, 3, 6, 7, 10, 11))
        done, stats = run_rig(["--drop", "at:" + drops], project, FAST + ["--cycles", "3"])
        self.assertEqual(SILENT.findall(done.stderr), [], done.stderr)
        self.assertEqual(stats["giveups_noreply"], "3")

    def test_values_of_a_station_found_silent_are_stale_in_every_output(self):
        # Pass 2: a's read answered (request 4), b's and c's two attempts
        # each unanswered (5..8): the station is silent at the pass's end,
        # and a, read before in that pass, is no longer confirmed either.
        project = "D 0 1 a\nD 100 1 b\nD 200 1 c\n"
        rig = testrig.Rig(sim_args=["--drop", "at:5,6,7,8"], init="1 D 0 11\n1 D 100 22\n1 D 200 33\n")
        try:
            log = rig.path("values.csv")
            done, stats = rig.run_host(project, FAST + ["--cycles", "2", "--log", log, "--output", "csv"])
            with open(log) as f:
                rows = [line.rstrip("\n") for line in f]
        finally:
            rig.close()
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        self.assertEqual(len(SILENT.findall(done.stderr)), 1, done.stderr)
        self.assertEqual(rows[1].split(",")[1:], ["11", "good", "22", "good", "33", "good"])
        self.assertEqual(rows[2].split(",")[1:], ["", "stale", "", "stale", "", "stale"])
        for address, value in ((0, "11"), (100, "22"), (200, "33")):
            self.assertEqual((stats["value.1.D.%d" % address], stats["stale_value.1.D.%d" % address],
                              stats["quality.1.D.%d" % address]), ("?", value, "stale"))
        # label,station,family,address,format,known,stale,value,split,unit
        self.assertEqual(done.stdout.splitlines()[1:], ["a,1,D,0,u16,1,1,11,0,", "b,1,D,100,u16,1,1,22,0,",
                                                        "c,1,D,200,u16,1,1,33,0,"])

    def test_per_station_each_station_for_itself(self):
        done, stats = run_rig(["--stations", "1"], "@1 D 0 1 a\n@2 D 0 1 b\n", FAST + ["--per-station"],
                              command="read", init="1 D 0 7\n")
        self.assertEqual([m.group(1) for m in SILENT.finditer(done.stderr)], ["2"], done.stderr)
        self.assertNotIn("read ends", done.stderr)
        self.assertEqual(stats["value.1.D.0"], "7")
        self.assertEqual(stats["value.2.D.0"], "?")
        self.assertIn("no_reply_since.2", stats)
        self.assertNotIn("no_reply_since.1", stats)


class LiveViewMarksTheSilence(unittest.TestCase):
    """On a terminal: once the station is silent every variable of it is
    marked at once, the last cycle time is not left standing, and the
    silence has its line."""

    def test_every_variable_marked_at_once(self):
        project = "D 0 1 a\nD 100 1 b\nD 200 1 c\nD 300 1 d\n"
        # Requests 5..24 unanswered: ten frames, about 6 s of silence.
        drops = ",".join(str(n) for n in range(5, 25))
        r = testrig.Rig(sim_args=["--drop", "at:" + drops], init="1 D 0 11\n1 D 100 22\n1 D 200 33\n1 D 300 44\n")
        try:
            path = r.write_file("view.project", project)
            _, out = testrig.run_on_terminal(["--port", r.host_port, "--project", path, "--seconds", "9", *FAST],
                                             30, 160)
        finally:
            r.close()
        text = out.decode("utf-8", "replace")
        screens = [s.split("\x1b[J")[0] for s in text.split("\x1b[H")[1:] if "requests" in s]
        silent = [s for s in screens if "no reply from station 1 since" in s and "answers again" not in s]
        self.assertTrue(silent, text[-3000:])
        for screen in silent:
            # All four at once, the values read before still shown.
            for label, value in (("a", 11), ("b", 22), ("c", 33), ("d", 44)):
                self.assertRegex(screen, r"\n%s\s+D\d+\s+u16\s+%d  \(stale: no reply from station 1\)" % (label, value))
            self.assertIn("last cycle - (no reply)", screen)
        # Answered again: the marks are gone, the cycle time is back.
        self.assertNotIn("stale", screens[-1])
        self.assertRegex(screens[-1], r"last cycle \d+\.\d ms")


if __name__ == "__main__":
    unittest.main()
