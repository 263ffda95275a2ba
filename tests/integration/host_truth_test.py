# SPDX-License-Identifier: Apache-2.0
"""brannoc-host tells what it knows, against brannoc-sim: the exit status
and the end of a run, values never read, the read-back of a given-up write,
typed writes in the variables' formats, the read command's output, the
trace's notes, the line options and RTU over TCP.

Expected words come from Python's struct module and the simulator's memory,
never from the host's or the driver's code.
"""

import json
import os
import signal
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

FAST = ["--timeout-ms", "150", "--retries", "1"]
EXIT_INCOMPLETE = 6


def words_of(fmt, value):
    """The 16-bit words of a value, low word first, as the controller holds them."""
    raw = struct.pack("<" + fmt, value)
    return [v for v in struct.unpack("<%dH" % (len(raw) // 2), raw)]


class RunOutcomes(unittest.TestCase):
    """--cycles always ends; the exit status says whether everything was read
    and written; a value never read is "?"."""

    # (what, simulator options, project, host options, exit status, stats that must hold)
    ROWS = [
        ("every block read", [], "D 0 2\nM 0 8\n", ["--cycles", "2"], 0,
         {"cycles": "2", "blocks_never_read": "0", "value.1.D.0": "7 0"}),
        ("a dead station ends after its cycles", [], "D 0 2\n", ["--cycles", "2", "--station", "9"],
         EXIT_INCOMPLETE, {"cycles": "2", "blocks_never_read": "1", "value.9.D.0": "? ?", "good": "0"}),
        ("one dead station of two", ["--stations", "1"], "@1 D 0 2\n@3 D 0 1\n",
         ["--cycles", "2", "--per-station"], EXIT_INCOMPLETE,
         {"cycles": "2", "blocks_never_read": "1", "value.1.D.0": "7 0", "value.3.D.0": "?"}),
        ("an empty plan ends at once", [], "# nothing to read\n", ["--cycles", "5"], 0,
         {"cycles": "0", "blocks": "0", "requests": "0"}),
        ("an empty plan with a write ends when it is done", [], "", ["--cycles", "5", "--write", "D5=9"], 0,
         {"cycles": "0", "write.0.state": "done"}),
        ("a dead station with a write", [], "D 0 1\n", ["--cycles", "1", "--station", "9", "--write", "D5=9"],
         EXIT_INCOMPLETE, {"write.0.state": "given up; outcome unknown", "writes_not_done": "1",
                           "value.9.D.0": "?"}),
    ]

    def test_rows(self):
        for what, sim_args, project, args, code, expected in self.ROWS:
            with self.subTest(what):
                r = testrig.Rig(sim_args=sim_args, init="1 D 0 7\n")
                try:
                    done, stats = r.run_host(project, FAST + args)
                finally:
                    r.close()
                self.assertEqual(done.returncode, code, done.stderr)
                for key, value in expected.items():
                    self.assertEqual(stats.get(key), value, key)
                if code == EXIT_INCOMPLETE:
                    self.assertIn("incomplete", done.stderr)
                if project.strip("# nothing to read\n") == "":
                    self.assertIn("plans no read blocks", done.stderr)

    def test_values_at_the_end_of_a_no_view_run(self):
        r = testrig.Rig(init="1 D 0 7\n")
        try:
            done, _ = r.run_host("D 0 1 seven\nD 1 1 dead\n", FAST + ["--cycles", "1", "--station", "1"])
        finally:
            r.close()
        self.assertRegex(done.stdout, r"(?m)^seven\s+D0\s+u16\s+7$")


class GivenUpWritesAreReadBack(unittest.TestCase):
    """A given-up write may have arrived: the host reads the range back once."""

    def run_write(self, sim_args, write):
        r = testrig.Rig(sim_args=sim_args)
        try:
            done, stats = r.run_host("D 0 1\n", ["--timeout-ms", "150", "--retries", "0", "--cycles", "1",
                                                "--write", write])
            dump, _ = r.stop_sim()
        finally:
            r.close()
        return done, stats, dump

    def test_lost_acknowledgement_the_controller_holds_the_value(self):
        # The simulator applies the write and loses the reply; the read-back
        # (request 2) is answered.
        # That is the write's outcome: not a write not done, exit status 0.
        done, stats, dump = self.run_write(["--drop", "at:1"], "D20=1234")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(dump, {(1, "D", 20, 1234)})
        self.assertEqual(stats["write.0.state"], "given up; controller holds 1234 (the value written)")
        self.assertEqual(stats["writes_not_done"], "0")
        self.assertNotIn("not done", done.stderr)

    def test_read_back_failing_too_leaves_the_outcome_unknown_until_the_station_answers(self):
        # The read-back (request 2) is lost as well: the outcome stays unknown
        # until the station answers again (the cyclic read, request 3); then
        # the write is read back once more, and the value written found there
        # is its outcome, as after a first read-back.
        done, stats, _ = self.run_write(["--drop", "at:1,2"], "D20=1234")
        self.assertEqual(stats["write.0.state"], "given up; outcome unknown")
        self.assertEqual(stats["write.0.later"], "later read back: controller holds 1234 (the value written)")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["writes_not_done"], "0")


class TypedWrites(unittest.TestCase):
    """Writes by label and by address in the variable's format arrive as the
    right words, 32-bit values low word first in one request."""

    PROJECT = """\
D 10 1 temperature f32
D 20 1 total_parts u32
D 30 1 position s32
D 40 1 speed s16
D 50 1 status_word hex
M 3 1 flag
D 60 2 pair u32
"""
    # (write, the words or bits it must leave: (family, address, value))
    WRITES = [
        ("temperature=21.5", [("D", 10 + i, w) for i, w in enumerate(words_of("f", 21.5))]),
        ("total_parts=100000", [("D", 20 + i, w) for i, w in enumerate(words_of("I", 100000))]),
        ("position=-1", [("D", 30, 0xFFFF), ("D", 31, 0xFFFF)]),
        ("speed=-5", [("D", 40, 0xFFFB)]),
        ("status_word=0x00FF", [("D", 50, 0x00FF)]),
        ("flag=1", [("M", 3, 1)]),
        ("pair=1,0x12345678", [("D", 60, 1), ("D", 61, 0), ("D", 62, 0x5678), ("D", 63, 0x1234)]),
        ("D70:f32=1.5", [("D", 70 + i, w) for i, w in enumerate(words_of("f", 1.5))]),
        ("D80:s32=-100000", [("D", 80 + i, w) for i, w in enumerate(words_of("i", -100000))]),
        ("D40=-6", [("D", 40, 0xFFFA)]),  # D40 is speed: its s16 format applies
    ]

    def test_typed_values_arrive_as_words(self):
        args = FAST + ["--cycles", "2"]
        for text, _ in self.WRITES:
            args += ["--write", text]
        r = testrig.Rig()
        try:
            done, stats = r.run_host(self.PROJECT, args)
            dump, _ = r.stop_sim()
        finally:
            r.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = {}
        for _, units in self.WRITES:
            for family, address, value in units:
                expected[(family, address)] = value
        self.assertEqual(dump, {(1, f, a, v) for (f, a), v in expected.items() if v != 0})
        for i, (text, _) in enumerate(self.WRITES):
            with self.subTest(write=text):
                self.assertEqual(stats["write.%d.state" % i], "done")
        # Read back by the cycles after the writes, in the project's formats.
        self.assertEqual(stats["value.1.D.10"], "21.5")
        self.assertEqual(stats["value.1.D.20"], "100000")
        self.assertEqual(stats["value.1.D.30"], "-1")
        self.assertEqual(stats["value.1.D.40"], "-6")
        self.assertEqual(stats["value.1.D.50"].lower(), "0x00ff")
        self.assertEqual(stats["value.1.D.60"], "1 305419896")

    # (write, a piece of the message); each is refused with exit status 2
    REFUSED = [
        ("speed=40000", "s16"),
        ("total_parts=-1", "u32"),
        ("temperature=1e40", "f32"),
        ("temperature=nan", "f32"),
        # Written, it would be 0: a value the float cannot hold.
        ("temperature=1e-50", "'1e-50' is not a f32 value (the nearest 32-bit float is 0)"),
        ("status_word=0x10000", "hex"),
        ("flag=2", "bit"),
        ("d100=1", "families are upper case: D"),
        ("D30:f64=1", "unknown format"),
        ("M5:u16=1", "does not fit"),
        ("D7999:f32=1", "crosses D8000"),
        ("ED1023:u32=1", "ED's wire window"),
        ("M9024=1", "M's wire window"),
        ("ED1024=1", "ED's wire window"),
        ("X0=1", "cannot be written"),
        ("nosuchlabel=1", "neither a project label nor a family"),
    ]

    def test_bad_values_are_refused_with_the_format_named(self):
        r = testrig.Rig()
        try:
            for text, piece in self.REFUSED:
                with self.subTest(write=text):
                    done, _ = r.run_host(self.PROJECT, FAST + ["--cycles", "1", "--write", text])
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(piece, done.stderr)
        finally:
            r.close()


class ReadCommand(unittest.TestCase):
    """read: one pass over the plan, the values in the asked format."""

    INIT = "1 D 0 7\n1 D 1 65535\n" + "".join("1 D %d %d\n" % (100 + i, w)
                                                 for i, w in enumerate(words_of("f", -2.25)))
    PROJECT = "D 0 1 seven\nD 1 1 minus s16\nD 100 1 real f32\nM 8 4 bits\n"

    def read(self, output, extra=()):
        r = testrig.Rig(init=self.INIT + "1 M 9 1\n")
        try:
            return r.run_host(self.PROJECT, FAST + ["--output", output] + list(extra), command="read")
        finally:
            r.close()

    def test_json(self):
        done, stats = self.read("json")
        self.assertEqual(done.returncode, 0, done.stderr)
        doc = json.loads(done.stdout)
        values = {v["label"]: v["values"] for v in doc["variables"]}
        self.assertEqual(values, {"seven": [7], "minus": [-1], "real": [-2.25], "bits": [0, 1, 0, 0]})
        self.assertTrue(all(v["known"] for v in doc["variables"]))
        self.assertEqual(stats["cycles"], "1")

    def test_json_of_a_dead_station_has_nulls(self):
        done, _ = self.read("json", ["--station", "4"])
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        doc = json.loads(done.stdout)
        self.assertEqual([v["values"] for v in doc["variables"]], [[None], [None], [None], [None] * 4])
        self.assertFalse(any(v["known"] for v in doc["variables"]))

    def test_csv(self):
        done, _ = self.read("csv")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "label,station,family,address,format,known,stale,value,split,unit")
        self.assertIn("minus,1,D,1,s16,1,0,-1,0,", lines)
        self.assertIn("bits,1,M,8,bit,1,0,0 1 0 0,0,", lines)


class TraceNotes(unittest.TestCase):
    """Each reply line of the trace says what happened to it."""

    def test_notes_of_each_fault(self):
        # One block; requests 1 to 4 fail four ways (the fourth gives the
        # frame up with three retries), request 6 has stray bytes ahead.
        r = testrig.Rig(sim_args=testrig.PACED_LINE + ["--bad-crc", "at:1", "--wrong-station", "at:2", "--exception", "at:3",
                                  "--drop", "at:4", "--stray", "at:6"], init="1 D 0 42\n")
        try:
            done, _ = r.run_host("D 0 1\n", ["--timeout-ms", "150", "--retries", "3", "--trace", "--cycles", "3"])
        finally:
            r.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        notes = [line[line.index("(") + 1:line.rindex(")")] for line in done.stdout.splitlines()
                 if " RX " in line and "(" in line]
        self.assertEqual(notes[:5], ["CRC error; retry 1 of 3", "wrong station 2; retry 2 of 3",
                                     "exception 0x06 (server device busy); retry 3 of 3",
                                     "no reply after 150 ms; given up", "ok"])
        # The reply's tail comes right after the first reply-length bytes:
        # they are suspect, not handed over, and the tail is dropped.
        self.assertRegex(notes[5], r"^suspect: \d more bytes within the \d+ us guard; not handed over; retry 1 of 3$")
        self.assertRegex(notes[6], r"^\d bytes within the guard dropped$")
        # The give-up at request 4 ended the first cycle (the block was
        # visited); requests 5 and 7 end the other two.
        self.assertEqual(notes[7:], ["ok"])


class StopWhileWriting(unittest.TestCase):
    """SIGINT while a write is on the line: the host waits briefly for its
    remaining parts, then reports it incomplete."""

    def test_write_cut_short_is_incomplete(self):
        # Three one-word parts; the first reply comes 4 s late, after the
        # host's grace for a stop has passed.
        r = testrig.Rig(sim_args=["--late", "at:1", "--late-ms", "4000"])
        try:
            project = r.write_file("p.project", "D 0 1\n")
            stats_path = r.path("stats")
            host = testrig.Popen(
                testrig.host_command("--port", r.host_port, "--project", project, "--no-view", "--trace",
                                     "--timeout-ms", "6000", "--retries", "0", "--block-size", "1",
                                     "--write", "D10=1,2,3", "--stats-file", stats_path),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                testrig.read_lines_until(host.stdout, lambda ls: any(" TX " in l for l in ls),
                                         testrig.START_GUARD_S, "brannoc-host")
                os.kill(host.pid, signal.SIGINT)
                host.wait(timeout=testrig.HOST_GUARD_S)
            finally:
                testrig.stop(host)
                host.stdout.close()
                err = host.stderr.read().decode()
                host.stderr.close()
            stats = testrig.read_stats(stats_path)
        finally:
            r.close()
        self.assertEqual(host.returncode, EXIT_INCOMPLETE, err)
        self.assertEqual(stats["write.0.state"], "incomplete; may already be on the controller")


class LineOptions(unittest.TestCase):
    def test_rs485_on_a_pseudo_terminal_is_refused_clearly(self):
        r = testrig.Rig()
        try:
            done, _ = r.run_host("D 0 1\n", ["--rs485", "--cycles", "1"])
        finally:
            r.close()
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn("does not support the kernel's RS-485 mode", done.stderr)

    def test_interval_runs_its_cycles(self):
        r = testrig.Rig(sim_args=testrig.PACED_LINE, init="1 D 0 5\n")
        try:
            done, stats = r.run_host("D 0 1\n", FAST + ["--cycles", "3", "--interval", "50"])
        finally:
            r.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["cycles"], "3")
        self.assertEqual(stats["requests"], "3", "one request a cycle, none while waiting")


class LiveViewOnATerminal(unittest.TestCase):
    """On a terminal the view fits its size: lines cut to its width, the
    status line wrapped whole, a long project paged."""

    ROWS, COLUMNS = 15, 60

    def test_view_fits_a_small_terminal(self):
        project = "".join("D %d 1 value_%d\n" % (i, i) for i in range(30))
        r = testrig.Rig(init="1 D 3 33\n")
        try:
            path = r.write_file("view.project", project)
            code, out = testrig.run_on_terminal(["--port", r.host_port, "--project", path, "--cycles", "3", *FAST],
                                                self.ROWS, self.COLUMNS)
        finally:
            r.close()
        self.assertEqual(code, 0, out[-2000:])
        text = out.decode("utf-8", "replace")
        # The screens drawn: each starts at the home position.
        screens = [s for s in text.split("\x1b[H")[1:] if "requests" in s]
        self.assertTrue(screens, text[-2000:])
        last = screens[-1].split("\x1b[J")[0]
        lines = [l.replace("\x1b[K", "").rstrip("\r") for l in last.split("\n")]
        self.assertLessEqual(len(lines), self.ROWS)
        for line in lines:
            self.assertLessEqual(len(line), self.COLUMNS, line)
        self.assertIn("page 1/", last)
        # The status line is wrapped, not cut: every counter is there.
        status = " ".join(l for l in lines if "requests" in l or "cycle" in l or "exception" in l)
        for counter in ("requests", "good", "retries", "rejected", "no-reply", "length", "exception", "cycles",
                        "last cycle"):
            self.assertIn(counter, status)
        self.assertRegex(last, r"value_3\s+D3\s+u16\s+33")


class OverTcp(unittest.TestCase):
    """RTU frames over a TCP stream, as to a serial device server."""

    def setUp(self):
        # A simulator that cannot listen on TCP (or cannot be started) is a
        # missing prerequisite: the test fails rather than passing unrun.
        self.assertTrue(testrig.sim_has_option("--tcp-listen"), "brannoc-sim has no --tcp-listen or does not start")

    def test_reads_writes_and_faults_over_tcp(self):
        r = testrig.Rig(sim_args=["--drop", "at:2"] + testrig.PACED_LINE, init="1 D 0 11\n1 M 3 1\n", tcp=True)
        try:
            done, stats = r.run_host("D 0 2\nM 0 8\n", FAST + ["--cycles", "3", "--write", "D7=77"])
            dump, _ = r.stop_sim()
        finally:
            r.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["value.1.D.0"], "11 0")
        self.assertEqual(stats["value.1.M.0"], "0 0 0 1 0 0 0 0")
        self.assertEqual(stats["write.0.state"], "done")
        self.assertEqual(dump, {(1, "D", 7, 77)})
        self.assertEqual(stats["retries"], "1")


if __name__ == "__main__":
    unittest.main()
