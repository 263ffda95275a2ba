# SPDX-License-Identifier: Apache-2.0
"""brannoc-host when things around it go wrong: the serial pair goes away and
comes back, the driver's write list overflows, the project file is garbage.

The processes come from the test rig (tests/support/rig.py):
socat and the simulator signal readiness and are stopped by process id. The
host is ready when it reports a typed write as done. Expected memory comes
from the writes the test asks for, never from the host's or driver's code.
"""

import os
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

HOST_ARGS = ["--timeout-ms", "100", "--retries", "3"]
# Only a guard against a hung run; nothing is asserted on it.
WAIT_GUARD_S = 20
# How long the host is given to say something about a vanished port.
MESSAGE_GUARD_S = 10


class TypedHost:
    """brannoc-host with writes typed on its standard input and its messages
    read from standard error."""

    def __init__(self, port, workdir, project_text, args=()):
        self.project = os.path.join(workdir, "test.project")
        with open(self.project, "w") as f:
            f.write(project_text)
        self.stats_path = os.path.join(workdir, "host.stats")
        self.process = testrig.Popen(
            testrig.host_command("--port", port, "--project", self.project, "--no-view",
                                 "--stats-file", self.stats_path, *(HOST_ARGS + list(args))),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.messages = []
        self._buffer = b""

    def type(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def wait_for(self, predicate, guard_s=WAIT_GUARD_S):
        """Returns the first message (from now on) that satisfies predicate, or None."""
        deadline = time.monotonic() + guard_s
        fd = self.process.stderr.fileno()
        seen = len(self.messages)
        while True:
            for line in self.messages[seen:]:
                if predicate(line):
                    return line
            seen = len(self.messages)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                return None
            self._buffer += chunk
            *lines, self._buffer = self._buffer.split(b"\n")
            self.messages += [l.decode("utf-8", "replace") for l in lines]

    def write_and_wait(self, text):
        """Types a write; returns its outcome ('done', 'given up', ...) or None."""
        self.type(text)
        prefix = "write %s " % text
        line = self.wait_for(lambda l: l.startswith(prefix) and not l.endswith(" queued")
                             and not l.endswith("; reading back"))
        return line[len(prefix):] if line else None

    def quit(self):
        """Types q; returns (exit code, stats)."""
        self.type("q")
        try:
            self.process.wait(timeout=WAIT_GUARD_S)
        except subprocess.TimeoutExpired:
            testrig.stop(self.process)
        self.process.stdin.close()
        self.process.stderr.close()
        stats = testrig.read_stats(self.stats_path) if os.path.exists(self.stats_path) else {}
        return self.process.returncode, stats

    def kill(self):
        if self.process.poll() is None:
            testrig.stop(self.process)


class LineGoesAway(unittest.TestCase):
    """The serial pair and the simulator disappear while the host runs, and
    come back under the same names."""

    PROJECT = "D 0 4\nM 0 8\n"

    def setUp(self):
        self.workdir = testrig.temp_dir("faults")
        self.pair = testrig.SerialPair(link_dir=self.workdir)
        self.sim = testrig.Simulator(self.pair.sim_end, self.workdir)
        self.host = TypedHost(self.pair.host_end, self.workdir, self.PROJECT)
        # Ready: the host reads, writes and hears back over the line.
        self.assertEqual(self.host.write_and_wait("D10=1"), "done")

    def tearDown(self):
        self.host.kill()
        if self.sim is not None:
            self.sim.stop()
        if self.pair is not None:
            self.pair.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def take_the_line_away(self):
        self.sim.stop()
        self.sim = None
        self.pair.close()
        self.pair = None

    def bring_the_line_back(self):
        self.pair = testrig.SerialPair(link_dir=self.workdir)
        self.sim = testrig.Simulator(self.pair.sim_end, self.workdir)

    def test_host_keeps_running_and_gives_up_writes_without_a_line(self):
        self.take_the_line_away()
        # Without a line a write can only be given up, and its read-back
        # fails too; the host goes on.
        self.assertEqual(self.host.write_and_wait("D11=2"), "given up; outcome unknown")
        self.assertIsNone(self.host.process.poll(), "the host ended without its line")
        code, stats = self.host.quit()
        self.assertEqual(code, 6, "a given-up write makes the run incomplete")
        self.assertEqual(stats["write.1.state"], "given up; outcome unknown")
        self.assertEqual(stats["write.0.callbacks"], "1:1")
        self.assertEqual(stats["write.1.callbacks"], "1:2")

    def test_host_reports_the_lost_port_and_recovers_when_it_returns(self):
        port = self.pair.host_end
        self.take_the_line_away()
        lost_at = time.monotonic()
        lost = self.host.wait_for(lambda l: port in l, MESSAGE_GUARD_S)
        self.assertIsNotNone(lost, "no message about the lost port")
        time.sleep(1)
        self.bring_the_line_back()
        back = self.host.wait_for(lambda l: port in l, MESSAGE_GUARD_S)
        self.assertIsNotNone(back, "no message about the port being back")
        outage_s = time.monotonic() - lost_at
        stamp = r"^brannoc-host: \[\d\d:\d\d:\d\d\.\d{3}\] "
        self.assertRegex(lost, stamp + "lost the port")
        self.assertRegex(back, stamp + r"port .* reopened after \d+\.\d s")
        self.assertEqual(self.host.write_and_wait("D12=3"), "done")
        code, stats = self.host.quit()
        dump, _ = self.sim.stop()
        self.sim = None
        self.assertEqual(code, 0)
        # The new simulator started from zero: it holds only the write made after the return.
        self.assertEqual(dump, {(1, "D", 12, 3)})
        self.assertGreater(int(stats["cycles"]), 0)
        self.assertEqual(stats["port_losses"], "1")
        # The port was away a second at least, and no longer than the test waited.
        self.assertTrue(900 <= int(stats["port_outage_ms"]) <= outage_s * 1000 + 500, stats["port_outage_ms"])


class FullWriteList(unittest.TestCase):
    """More items in one write than the driver's list takes at once."""

    # (what, project, host options, writes)
    ROWS = [
        # One word run cut into 1100 one-word items: the list holds 1024.
        ("word run of 1100 items", "D 2000\n", ["--block-size", "1"],
         ["D0=" + ",".join(str(i + 1) for i in range(1100))]),
        # One bit run: one item per bit.
        ("bit run of 1100 items", "D 2000\n", [],
         ["M0=" + ",".join("1" for _ in range(1100))]),
    ]

    def run_row(self, what, project, args, writes):
        rig = testrig.Rig(init="1 D 2000 77\n")
        try:
            cmd = HOST_ARGS + args + ["--cycles", "2"]
            for w in writes:
                cmd += ["--write", w]
            done, stats = rig.run_host(project, cmd)
            dump, _ = rig.stop_sim()
        finally:
            rig.close()
        # The write is refused whole: not one unit of it reaches the
        # controller, and the run says the write was not done.
        self.assertEqual(done.returncode, 6, done.stderr)
        self.assertIn("refused by the driver", done.stderr)
        self.assertEqual(dump, set(), "a write the list cannot hold whole must not be half sent")
        self.assertEqual(stats["write.0.state"], "refused")
        self.assertEqual(stats["writes_not_done"], "1")
        # The driver gave it up at once; cyclic reads went on.
        self.assertEqual(stats["callbacks_failed"], "1")
        self.assertEqual(stats["value.1.D.2000"], "77")
        self.assertGreaterEqual(int(stats["cycles"]), 2)

    def test_more_writes_than_the_list_holds_one_variable_each(self):
        # The host hands the driver one variable at a time, so 1100 of them
        # never fill the list: every one is queued, arrives and is called back once.
        writes = ["D%d=%d" % (i, i + 1) for i in range(1100)]
        rig = testrig.Rig()
        try:
            cmd = HOST_ARGS + ["--cycles", "1"]
            for w in writes:
                cmd += ["--write", w]
            done, stats = rig.run_host("D 2000\n", cmd)
            dump, _ = rig.stop_sim()
        finally:
            rig.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(dump, {(1, "D", i, i + 1) for i in range(1100)})
        self.assertEqual(stats["writes_queued"], "1100")
        self.assertEqual(stats["callbacks_done"], "1100")
        self.assertEqual([stats["write.%d.callbacks" % i] for i in range(1100)], ["1:1"] * 1100)


def _add_rows():
    for row in FullWriteList.ROWS:
        name = "test_" + row[0].replace(" ", "_")
        setattr(FullWriteList, name, lambda self, row=row: self.run_row(*row))


_add_rows()


class GarbageProjectLines(unittest.TestCase):
    """A project file with a bad line: the host names the file and line and
    exits with code 5. The project is read before the port is opened."""

    # (bad line, a piece of the message)
    ROWS = [
        ("garbage", "expected FAMILY ADDRESS"),
        ("D", "expected FAMILY ADDRESS"),
        ("Q 5", "Didn't have this register!"),
        ("\x01\xff\xfe junk", "Didn't have this register!"),
        ("x" * 100000, "expected FAMILY ADDRESS"),
        ('D 1 "open', "unterminated quote"),
        ("D 1 a b", "unexpected field 'b'"),
        ("D 0 0", "COUNT must be at least 1"),
        ("D -5", "D -5"),
        ("D 9999 5", "D 9999"),
        ("X 8", "X 8"),
        ("M 0 1 flag u16", "does not fit"),
        ("@2 D 1", "per-station"),
        ("@0 D 1", "bad station"),
    ]
    # A count whose units do not fit the host's integer: taken as valid today.
    OVERFLOW_ROWS = [
        ("D 0 2000000000 big u32", "D 0"),
        ("D 0 2147483647 big f32", "D 0"),
    ]

    def check_rows(self, rows):
        workdir = testrig.temp_dir("faults")
        try:
            for bad, piece in rows:
                with self.subTest(line=bad[:40]):
                    path = os.path.join(workdir, "bad.project")
                    with open(path, "wb") as f:
                        # latin-1 keeps \xff a single byte: not UTF-8.
                        f.write(("D 0\n# the next lines are fine\nM 0 8\n%s\nD 10\n" % bad).encode("latin-1"))
                    done = testrig.run(
                        testrig.host_command("--port", os.path.join(workdir, "no-such-port"),
                                             "--project", path, "--no-view", "--cycles", "1"),
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        timeout=WAIT_GUARD_S)
                    message = done.stderr.decode("utf-8", "replace")
                    self.assertEqual(done.returncode, 5, message)
                    self.assertIn("bad.project:4:", message)
                    self.assertIn(piece, message)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def test_bad_line_is_named_and_refused(self):
        self.check_rows(self.ROWS)

    def test_count_too_large_for_any_family_is_refused(self):
        self.check_rows(self.OVERFLOW_ROWS)


if __name__ == "__main__":
    unittest.main()
