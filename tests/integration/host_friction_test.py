# SPDX-License-Identifier: Apache-2.0
"""Small things an engineer trips over on a first day with brannoc-host,
against brannoc-sim over a socat serial pair (and without a controller)."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

# D0/D1: pi as an f32 (0x40490FDB, low word first); D2/D3: 2^24 (0x4B800000);
# D4/D5: -0.0 (0x80000000).
INIT = "1 D 0 4059\n1 D 1 16457\n1 D 2 0\n1 D 3 19328\n1 D 4 0\n1 D 5 32768\n"


def host(*args, cwd=None):
    return testrig.run(testrig.host_command(*args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=testrig.HOST_GUARD_S, universal_newlines=True, cwd=cwd)


class AgainstTheSimulator(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(init=INIT)
        self.addCleanup(self.rig.close)

    def test_a_relative_device_path_is_the_file_in_the_current_folder(self):
        os.symlink(self.rig.host_port, self.rig.path("A"))
        for name in ("A", "./A"):
            with self.subTest(port=name):
                done = host("read", "--port", name, "--output", "csv", "D0", cwd=self.rig.workdir)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_f32_is_shown_with_the_shortest_text_of_the_same_float(self):
        done = host("read", "--port", self.rig.host_port, "--output", "json", "D0+5:f32")
        self.assertEqual(done.returncode, 0, done.stderr)
        # JSON numbers as text: json.loads would make them Python floats.
        self.assertIn("3.1415927", done.stdout)
        self.assertIn("16777216", done.stdout)
        table = host("read", "--port", self.rig.host_port, "D0+5:f32")
        self.assertIn("3.1415927 16777216 -0", table.stdout)

    def test_a_setting_the_port_refuses_is_named(self):
        for args, named in ((["--parity", "even"], "--parity even"), (["--data-bits", "7"], "--data-bits 7")):
            with self.subTest(args=args):
                done = host("read", "--port", self.rig.host_port, "D0", *args)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertIn(named, done.stderr)

    def test_each_write_outcome_is_said_once_beside_csv_or_json(self):
        for output in ("csv", "json"):
            with self.subTest(output=output):
                done = host("read", "--port", self.rig.host_port, "--output", output, "--write", "D10=7", "D10")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr.count("D10=7"), 1, done.stderr)
        # With the table on stdout as well: said once of the two streams a
        # terminal shows together.
        done = host("read", "--port", self.rig.host_port, "--write", "D10=7", "D10")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((done.stdout + done.stderr).count("D10=7"), 1, done.stdout + done.stderr)

    def test_a_quoted_label_is_written(self):
        done, _ = self.rig.run_host('D 500 1 "ext 500" s16\n', ["--cycles", "1", "--write", '"ext 500"=-4'])
        self.assertEqual(done.returncode, 0, done.stderr)
        dump, _ = self.rig.stop_sim()
        self.assertIn((1, "D", 500, 0xFFFC), dump)


def last_screen(rig, project_path, rows, columns):
    """Runs the host on a pseudo-terminal of rows x columns for 2 cycles;
    returns its exit status and the lines of the last screen drawn."""
    code, out = testrig.run_on_terminal(["--port", rig.host_port, "--project", project_path,
                                         "--cycles", "2", "--timeout-ms", "200"], rows, columns)
    text = out.decode("utf-8", "replace")
    screens = [s for s in text.split("\x1b[H")[1:] if "requests" in s]
    last = screens[-1].split("\x1b[J")[0] if screens else ""
    return code, [l.replace("\x1b[K", "").rstrip("\r") for l in last.split("\n")]


class LiveViewOnNarrowTerminals(unittest.TestCase):
    """A value cut at the edge is marked, the value column stays at 40
    columns, and a screen of 8 rows still shows its page number."""

    PROJECT = "Y 0 16 relays_0_15\n" + "".join("D %d 1 value_%d\n" % (i, i) for i in range(12))

    def setUp(self):
        self.rig = testrig.Rig(init="1 Y 5 1\n1 D 3 33\n")
        self.addCleanup(self.rig.close)
        self.path = self.rig.write_file("view.project", self.PROJECT)

    def test_sizes(self):
        relays = "0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 0"
        for rows, columns in ((24, 60), (24, 40), (8, 60)):
            with self.subTest(rows=rows, columns=columns):
                code, lines = last_screen(self.rig, self.path, rows, columns)
                self.assertEqual(code, 0, lines)
                self.assertLessEqual(len(lines), rows, lines)
                for line in lines:
                    self.assertLessEqual(len(line), columns, line)
                shown = "\n".join(lines)
                if rows == 8:
                    self.assertIn("page 1/", shown)
                    self.assertRegex(shown, r"relays_0_15\s+Y0")
                    continue
                if columns == 60:
                    self.assertIn(relays, shown)  # all 16 bits: the label column is no wider than the labels
                else:
                    row = next(l for l in lines if l.startswith("relays_0_15"))
                    self.assertTrue(row.endswith("\u2026"), row)
                    self.assertIn(row[:-1].split("bit", 1)[1].strip(), relays)
                    self.assertRegex(shown, r"value_3\s+D3\s+u16\s+33")


def screens_of(out):
    """The screens the live view drew, each as its lines (escapes removed)."""
    text = out.decode("utf-8", "replace") if isinstance(out, bytes) else out
    return [[l.replace("\x1b[K", "").rstrip("\r") for l in s.split("\x1b[J")[0].split("\n")]
            for s in text.split("\x1b[H")[1:] if "requests" in s]


class LiveViewAt80Columns(unittest.TestCase):
    """At 80 columns every mark keeps its exception code, the status line's
    counts stay with their names, and a write's outcome is said once."""

    def test_marks_status_and_writes_fit(self):
        rig = testrig.Rig(sim_args=["--illegal-address", "1"])
        self.addCleanup(rig.close)
        path = rig.write_file("view.project", "D 0 4 vals\nD 10 1 speed s16\n")
        code, out = testrig.run_on_terminal(["--port", rig.host_port, "--project", path, "--cycles", "3",
                                             "--retries", "0", "--timeout-ms", "200", "--write", "D10=5"], 24, 80)
        self.assertEqual(code, 6, out[-2000:])
        lines = screens_of(out)[-1]
        for line in lines:
            self.assertLessEqual(len(line), 80, line)
        shown = "\n".join(lines)
        # Both variables' marks whole, the second beside its value, the first
        # (four values) on the line below; no line cut.
        self.assertEqual(shown.count("(refused by the controller: illegal data address (02))"), 2, shown)
        self.assertRegex(shown, r"(?m)^give-ups: rejected \d+  no-reply \d+  length \d+  exception \d+")
        self.assertEqual(shown.count("D10=5"), 1, shown)
        self.assertNotIn("\u2026", shown)


class TerminalHost:
    """brannoc-host on a pseudo-terminal of its own that the test types on;
    it dies with the test."""

    def __init__(self, test, args, rows=24, columns=100):
        import fcntl
        import pty
        import struct
        import termios
        parent = os.getpid()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                testrig.die_with_parent(parent)
                os.execv(testrig.HOST, testrig.host_command(*args))
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.out = b""
        self.status = None
        test.addCleanup(self.close)

    def read_until(self, predicate, what, guard_s=testrig.HOST_GUARD_S):
        """Reads until predicate(last screen lines) holds; fails after guard_s
        (a guard against a hang, not a timing)."""
        import select
        deadline = time.monotonic() + guard_s
        while True:
            screens = screens_of(self.out)
            if screens and predicate(screens[-1]):
                return screens[-1]
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(0, left))
            if not ready:
                raise AssertionError("no screen with %s: %r" % (what, self.out[-2000:]))
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError("the host ended before a screen with %s: %r" % (what, self.out[-2000:]))
            self.out += chunk

    def type(self, keys):
        os.write(self.fd, keys)

    def wait(self, guard_s=testrig.HOST_GUARD_S):
        import select
        deadline = time.monotonic() + guard_s
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                break
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.out += chunk
        _, status = os.waitpid(self.pid, 0)
        self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
            self.status = -1
        try:
            os.close(self.fd)
        except OSError:
            pass


class LiveViewKeys(unittest.TestCase):
    def view(self, init, project):
        """The simulator with init and the host's live view of project."""
        rig = testrig.Rig(init=init)
        self.addCleanup(rig.close)
        path = rig.write_file("view.project", project)
        return rig, TerminalHost(self, ["--port", rig.host_port, "--project", path, "--timeout-ms", "200"])

    @staticmethod
    def shows(host, pattern):
        """Reads until a line of the screen matches pattern."""
        host.read_until(lambda lines: any(re.match(pattern, l) for l in lines), pattern)

    def quit(self, rig, host):
        """q quits the view with status 0; returns the controller's memory."""
        host.type(b"q")
        self.assertEqual(host.wait(), 0, host.out[-2000:])
        dump, _ = rig.stop_sim()
        return dump

    def test_upper_case_q_begins_a_line_and_q_quits(self):
        # A label that starts with Q: typed, it must not quit the view.
        rig, host = self.view("1 D 0 7\n", "D 0 1 Qlevel\n")
        self.shows(host, r"^Qlevel\s+D0\s+u16\s+7$")
        host.type(b"Q")
        host.read_until(lambda lines: lines[-1].endswith("to quit> Q"), "Q on the prompt line")
        host.type(b"level=9\r")
        self.shows(host, r"^Qlevel\s+D0\s+u16\s+9$")
        self.assertIn((1, "D", 0, 9), self.quit(rig, host))

    def test_a_plant_value_is_shown_with_its_unit_and_typed_as_one(self):
        # D0 = 215 at scale 0.1: 21.5 °C; 21.55 typed is raw 215.5, a half
        # rounded away from zero: 216.
        rig, host = self.view("1 D 0 215\n", "D 0 temp s16 scale=0.1 unit=°C\n")
        self.shows(host, r"^temp\s+D0\s+s16\s+21\.5 °C$")
        host.type(b"temp=21.55\r")
        self.shows(host, r"^temp\s+D0\s+s16\s+21\.6 °C$")
        host.type(b"temp=3276.8\r")
        self.shows(host, r".*'3276\.8' is outside -3276\.8\.\.3276\.7 °C \(raw 32768")
        self.assertIn((1, "D", 0, 216), self.quit(rig, host))


class LiveViewWhenThePortIsLost(unittest.TestCase):
    """A port lost mid-run is shown as the line's state, not as every
    station silent; once it is back the marks go."""

    def test_the_line_state_is_shown(self):
        workdir = testrig.temp_dir("lost")
        self.addCleanup(testrig.remove_temp_dir, workdir)
        pair = testrig.SerialPair(link_dir=workdir)
        ended = []
        self.addCleanup(lambda: ended or pair.close())
        sim = testrig.Simulator(pair.sim_end, workdir, [], "1 D 0 7\n1 D 100 8\n")
        self.addCleanup(lambda: ended or sim.stop())
        project = os.path.join(workdir, "view.project")
        with open(project, "w") as f:
            f.write("D 0 1 a\nD 100 1 b\n")
        host = TerminalHost(self, ["--port", pair.host_end, "--project", project, "--timeout-ms", "100",
                                   "--retries", "0"])
        host.read_until(lambda lines: any(re.match(r"^b\s+D100\s+u16\s+8$", l) for l in lines), "b's value")
        sim.stop()
        pair.close()
        ended.append(True)
        lost = host.read_until(lambda lines: any("is lost since" in l for l in lines), "the port lost")
        shown = " ".join(lost)
        self.assertRegex(shown, r"the port %s is lost since \d\d:\d\d:\d\d; it is opened again when it returns"
                         % re.escape(pair.host_end))
        self.assertNotIn("no reply from station", shown)
        host.read_until(lambda lines: any(re.match(r"^b\s+D100\s+u16\s+8  \(stale: the port is lost\)$", l)
                                          for l in lines), "b marked: the port is lost")
        host.type(b"q")
        self.assertEqual(host.wait(), 6, host.out[-2000:])


class WithoutAController(unittest.TestCase):
    def setUp(self):
        self.dir = testrig.temp_dir("friction")
        self.addCleanup(testrig.remove_temp_dir, self.dir)

    def project(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_messages_name_what_is_wrong(self):
        rows = [
            # (arguments, exit status, text on stderr)
            (["reed", "--port", "x", "D0"], 2, "unknown command 'reed' (did you mean 'read'?)"),
            (["--port", "tcp:127.0.0.1", "D0"], 2, "is not tcp:HOST:PORT"),
            (["--port", "x", "--project", self.project("format.project", "D 10 1 speed s61\n")], 5, "unknown format 's61'"),
            (["--port", "x", "--project", self.project("family.project", "Q 1\n")], 5, "(the families: X Y M S T C D TD CD ED FD)"),
            (["--port", "x", "--write", '"no such"=1', "D0"], 2, 'no project label "no such"'),
        ]
        for args, code, text in rows:
            with self.subTest(args=args):
                done = host(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(text, done.stderr)

    def test_every_help_answers_and_names_no_source_path(self):
        for args in (["--help"], ["--help-all"], ["run", "--help"], ["run", "--help-all"], ["read", "--help-all"]):
            with self.subTest(args=args):
                done = host(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("Usage: brannoc-host", done.stdout)
                self.assertNotIn("docs/", done.stdout)
                self.assertNotIn(".md", done.stdout)


if __name__ == "__main__":
    unittest.main()
