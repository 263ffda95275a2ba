# SPDX-License-Identifier: Apache-2.0
"""A dead station does not slow the others: in per-station mode, once a
station is silent its plan reads go on the line only once every back-off
interval or so (5 s at these time-outs, 2.5 to 7.5 s apart at random), and
at once when bytes bearing its address come on the line; the rest are given
up at once; a write to it still goes out whole; and it rejoins at its first
reply. What went on the line is counted from the simulator's own frame
log."""

import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

FAST = ["--timeout-ms", "150", "--retries", "1"]
# Where live stations must never count as silent: a second without a reply,
# twice in a row, on each of two blocks, is far beyond what a loaded
# machine makes of the simulator's answers. The back-off is then 20 s, and
# each give-up of station 3 holds the line for 4 s (two attempts, each a
# time-out and the silence after it).
PATIENT = ["--timeout-ms", "1000", "--retries", "1"]
PATIENT_BACK_OFF = "station 3 is tried only every 20 s until it answers"
EXIT_OK = 0
EXIT_INCOMPLETE = 6
# Two blocks a station (D0 and D100 lie too far apart for one request).
PROJECT = "".join("@%d D 0 1 s%da\n@%d D 100 1 s%db\n" % (s, s, s, s) for s in (1, 2, 3))
BACK_OFF = "station 3 is tried only every 5 s until it answers"


class Host:
    """brannoc-host with a pipe for typed lines; its stderr is collected
    line by line and can be waited on."""

    def __init__(self, args):
        self.lines = []
        self.cond = threading.Condition()
        self.process = testrig.Popen(testrig.host_command(*args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.stdout = b""

    def _read(self):
        for raw in self.process.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, text):
        deadline = time.monotonic() + testrig.HOST_GUARD_S
        with self.cond:
            while not any(l is not None and text in l for l in self.lines):
                if None in self.lines:
                    raise AssertionError("the host ended before saying %r:\n%s" % (text, self.stderr()))
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("the host did not say %r:\n%s" % (text, self.stderr()))
                self.cond.wait(remaining)

    def type(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def end(self):
        """Waits for the host's own end; returns its exit status."""
        try:
            self.process.wait(timeout=testrig.HOST_GUARD_S)
        finally:
            testrig.stop(self.process)
        self.stdout = self.process.stdout.read()
        self.reader.join(testrig.START_GUARD_S)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()
        return self.process.returncode

    def stderr(self):
        return "".join(l for l in self.lines if l is not None)


def wait_until(condition, what):
    deadline = time.monotonic() + testrig.HOST_GUARD_S
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never came: " + what)
        time.sleep(0.05)


class DeadStationIsTriedSeldom(unittest.TestCase):

    def test_live_stations_stay_fresh_and_a_write_to_the_dead_one_goes_out(self):
        work = testrig.temp_dir("deadstation")
        pair = testrig.SerialPair()
        log = testrig.FrameLog()
        sim = testrig.Simulator(pair.sim_end, work, ["--stations", "1,2"], init="1 D 0 11\n2 D 100 22\n",
                                on_log_line=log.line)
        host = None
        try:
            project = os.path.join(work, "three.project")
            with open(project, "w") as f:
                f.write(PROJECT)
            stats_path = os.path.join(work, "host.stats")
            # Station 3's first block, then the write to it and its
            # read-back (4 s each), and as long again for the live stations.
            seconds = 16
            host = Host(["run", "--port", pair.host_end, "--project", project, "--per-station", "--no-view",
                         "--seconds", str(seconds), "--stats-file", stats_path] + PATIENT)
            host.wait_for(PATIENT_BACK_OFF)
            host.type("@3:D10=5")
            code = host.end()
            _, sim_stats = sim.stop()
            stats = testrig.read_stats(stats_path)
            err = host.stderr()
        finally:
            if host is not None:
                testrig.stop(host.process)
            if sim.returncode is None:
                sim.stop()
            pair.close()
            testrig.remove_temp_dir(work)

        self.assertEqual(code, EXIT_INCOMPLETE, err)
        self.assertEqual(err.count(PATIENT_BACK_OFF), 1, err)
        self.assertEqual(re.findall(r"no reply from station (\d+) since", err), ["3"], err)
        # Station 3's reads on the line: its first block's two attempts, then
        # at most one try in the 16 s (no two tries come sooner than half the
        # 20 s back-off apart).
        dead_reads = log.count(3, 0x03, 0) + log.count(3, 0x03, 100)
        self.assertGreaterEqual(dead_reads, 2)
        self.assertLessEqual(dead_reads, 2 + int(seconds / 10))
        # Without the back-off each pass would ask station 3 four times.
        self.assertGreater(log.count(1, 0x03, 100), 10 * dead_reads)
        self.assertGreater(log.count(2, 0x03, 0), 10 * dead_reads)
        self.assertGreater(int(stats["frames_skipped_silent_station"]), 0)
        # The stats count what went on the line, and nothing else.
        self.assertEqual(stats["requests"], sim_stats["requests"])
        # The write to the silent station: both attempts on the line, and
        # those of the read-back that looks for its outcome; the outcome is
        # not made up.
        self.assertEqual((log.count(3, 0x06, 10), log.count(3, 0x03, 10)), (2, 2), log.frames[-40:])
        self.assertEqual(stats["write.0.state"], "given up; outcome unknown")
        self.assertEqual((stats["value.1.D.0"], stats["quality.1.D.0"]), ("11", "good"))
        self.assertEqual((stats["value.2.D.100"], stats["quality.2.D.100"]), ("22", "good"))
        for address in (0, 100):
            self.assertEqual(stats["value.3.D.%d" % address], "?")
            self.assertEqual(stats["quality.3.D.%d" % address], "unknown")
        self.assertIn("no_reply_since.3", stats)
        self.assertEqual(stats["blocks_never_read"], "2")


class StationThatComesBackRejoins(unittest.TestCase):

    def test_first_reply_ends_the_back_off(self):
        # Station 3 is dead, then the controller comes back serving it (the
        # simulator restarted on the same TCP port, which the host
        # reconnects to): its next try is answered, and every block of it
        # goes on the line again from then on.
        work = testrig.temp_dir("deadstation")
        first = testrig.Simulator(None, work, ["--stations", "1,2"], tcp_port=0)
        second = None
        host = None
        try:
            project = os.path.join(work, "three.project")
            with open(project, "w") as f:
                f.write(PROJECT)
            stats_path = os.path.join(work, "host.stats")
            host = Host(["run", "--port", first.port, "--project", project, "--per-station", "--no-view",
                         "--stats-file", stats_path] + FAST)
            host.wait_for(BACK_OFF)
            first.stop()
            log = testrig.FrameLog()
            second = testrig.Simulator(None, work, ["--stations", "1,2,3"], init="3 D 0 33\n3 D 100 34\n",
                                       tcp_port=int(first.port.rsplit(":", 1)[1]), on_log_line=log.line)
            host.wait_for("station 3 answers again")
            live, back = log.count(1, 0x03, 0), log.count(3, 0x03, 100)
            wait_until(lambda: log.count(1, 0x03, 0) >= live + 10, "ten passes after the return")
            host.type("q")
            code = host.end()
            second.stop()
            # From then on station 3's blocks are read pass after pass, as
            # station 1's are (the two counts were taken a frame or two apart).
            live, back = log.count(1, 0x03, 0) - live, log.count(3, 0x03, 100) - back
            stats = testrig.read_stats(stats_path)
            err = host.stderr()
        finally:
            if host is not None:
                testrig.stop(host.process)
            for sim in (first, second):
                if sim is not None and sim.returncode is None:
                    sim.stop()
            testrig.remove_temp_dir(work)

        self.assertEqual(code, EXIT_OK, err)
        self.assertGreaterEqual(back, live - 2, (live, back))
        self.assertRegex(err, r"station 3 answers again \(no reply from \d\d:\d\d:\d\d to \d\d:\d\d:\d\d\); "
                              r"read every pass again")
        self.assertLess(err.index(BACK_OFF), err.index("station 3 answers again"))
        self.assertEqual((stats["value.3.D.0"], stats["quality.3.D.0"]), ("33", "good"))
        self.assertEqual((stats["value.3.D.100"], stats["quality.3.D.100"]), ("34", "good"))
        self.assertNotIn("no_reply_since.3", stats)



class SignOfASilentStationBringsItsTryForward(unittest.TestCase):
    """Station 2's first read (request 2) gets no reply in time: it is
    silent, and with --timeout-ms 1000 its next try is 10 to 30 s away. Then
    bytes that bear its address come on the line; it is tried at once, and
    read in the few cycles the run has left."""

    # (what, simulator options, the line that says it answers again must come)
    ROWS = [
        # Request 5, station 1's read, is answered as if by station 2.
        ("a reply bearing its address", ["--drop", "at:2", "--wrong-station", "at:5"], True),
        # Its reply comes 1.5 s late, within the whole time-out of quiet the
        # line keeps after a time-out, and is dropped there as stray bytes.
        # (Taken late by the reply's own wait instead, on a host held up
        # for half a second, it is an answer: station 2 is not silent then.)
        ("its late reply dropped as stray bytes", ["--late", "at:2", "--late-ms", "1500"], False),
    ]

    def test_rows(self):
        for what, sim_args, answers_again in self.ROWS:
            with self.subTest(what):
                rig = testrig.Rig(sim_args=["--stations", "1,2"] + sim_args, init="1 D 0 11\n2 D 0 22\n")
                try:
                    done, stats = rig.run_host("@1 D 0 1 a\n@2 D 0 1 b\n",
                                               ["--per-station", "--timeout-ms", "1000", "--retries", "0",
                                                "--cycles", "12"])
                finally:
                    rig.close()
                self.assertEqual((stats.get("value.2.D.0"), stats.get("quality.2.D.0")), ("22", "good"),
                                 done.stderr)
                self.assertEqual(stats.get("value.1.D.0"), "11", done.stderr)
                if answers_again:
                    self.assertRegex(done.stderr, r"station 2 answers again \(no reply from \d\d:\d\d:\d\d to "
                                                  r"\d\d:\d\d:\d\d\)")

if __name__ == "__main__":
    unittest.main()
