# SPDX-License-Identifier: Apache-2.0
"""brannoc-host's own files and queue: the write log kept across runs, the
stats file replaced as a whole, neither written through a link put in their
place; a backlog of typed writes on a dead line bounded and ended by the
stop; a damaged project file refused.

The expected outcomes come from the writes the test asks for and the
simulator's memory, not from the host's code."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

HOST_ARGS = ["--timeout-ms", "200", "--retries", "1"]


def log_runs(path):
    """The runs of a write log: a list of {key: value}, one per run.start line."""
    runs = []
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key == "run.start":
                runs.append({})
            else:
                runs[-1][key] = value
    return runs


class OutputFiles(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(init="1 D 100 7\n")
        self.addCleanup(self.rig.close)

    def test_the_log_keeps_every_run_and_the_stats_file_is_replaced(self):
        log = self.rig.path("host.writes")
        stats = self.rig.path("host.stats")
        inodes = []
        for write in ("D10=5", "D11=6"):
            done, counters = self.rig.run_host("D 100\n", HOST_ARGS + ["--cycles", "1", "--write", write,
                                                                      "--write-log", log])
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(counters["writes_queued"], "1")
            self.assertNotIn("write.0.state", counters, "a finished write is in the log, not the stats file")
            inodes.append(os.stat(stats).st_ino)
        self.assertNotEqual(inodes[0], inodes[1], "the stats file is a new file, not rewritten in place")
        runs = log_runs(log)
        self.assertEqual([(r["write.0.text"], r["write.0.state"]) for r in runs],
                         [("D10=5", "done"), ("D11=6", "done")])
        dump, _ = self.rig.stop_sim()
        self.assertTrue({(1, "D", 10, 5), (1, "D", 11, 6)} <= dump)

    def test_no_file_is_written_through_a_planted_link(self):
        victim = self.rig.write_file("victim", "another user's file\n")
        link = self.rig.path("planted")
        os.symlink(victim, link)
        project = self.rig.write_file("test.project", "D 100\n")
        for option in ("--stats-file", "--write-log"):
            done = testrig.run_host(["--port", self.rig.host_port, "--project", project, "--no-view",
                                     "--cycles", "1", option, link] + HOST_ARGS)
            self.assertEqual(done.returncode, 2, option + ": " + done.stderr)
            self.assertIn("cannot write %s: it is a symbolic link" % link, done.stderr)
            with open(victim) as f:
                self.assertEqual(f.read(), "another user's file\n", option)
            self.assertTrue(os.path.islink(link))
            # Refused before the port is opened: a run that cannot keep its
            # records does not start.
            done = testrig.run_host(["--port", "/nonexistent/tty", "--project", project, option, link])
            self.assertEqual(done.returncode, 2, option + ": " + done.stderr)

    def dead_line_host(self, stdin, *args):
        """The host on a line nobody answers, typed writes from stdin."""
        self.rig.stop_sim()
        project = self.rig.write_file("test.project", "D 100\n")
        return subprocess.Popen(testrig.host_command("--port", self.rig.host_port, "--project", project,
                                                     "--no-view", "--seconds", "2", "--timeout-ms", "100",
                                                     "--retries", "0", "--stats-file", self.rig.path("host.stats"),
                                                     *args),
                                stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True)

    def test_typed_writes_on_a_dead_line_are_bounded_and_ended_by_the_stop(self):
        log = self.rig.path("host.writes")
        host = self.dead_line_host(subprocess.PIPE, "--write-log", log)
        typed = "".join("D%d=%d\n" % (i % 1000, i) for i in range(1500))
        try:
            out, err = host.communicate(typed, timeout=testrig.HOST_GUARD_S)
        finally:
            if host.poll() is None:
                testrig.stop(host)
        self.assertEqual(host.returncode, 6, err)
        stats = testrig.read_stats(self.rig.path("host.stats"))
        # The lines come faster than a dead line takes writes: 1,024 wait,
        # the rest are refused, said once a time the queue is full.
        refused = int(stats["writes_refused"])
        self.assertTrue(1500 - 1024 - 20 <= refused <= 1500 - 1024, stats["writes_refused"])
        shown = [line for line in err.splitlines() if "refused: 1024 writes wait already" in line]
        self.assertTrue(1 <= len(shown) <= 20, err[-2000:])
        if refused > len(shown):
            self.assertIn("%d more typed writes refused while the queue was full" % (refused - len(shown)), err)
        # Every write queued ends in the log, once, in order: the first few
        # given up on the dead line, the one on the line at the stop cut
        # short, the rest not sent; none done.
        (run,) = log_runs(log)
        queued = 1500 - refused
        self.assertNotIn("write.%d.state" % queued, run)
        states = [run["write.%d.state" % n] for n in range(queued)]
        sent = len(states) - states.count("not sent")
        self.assertEqual(set(states[:sent]) - {"given up; outcome unknown", "incomplete; may already be on the controller"}, set(), states[:sent])
        self.assertEqual(set(states[sent:]), {"not sent"})
        self.assertGreater(states.count("not sent"), 900)

    def test_endless_typed_input_does_not_hold_up_the_end(self):
        # A program that types without end: --seconds still ends the run,
        # memory and messages stay bounded.
        typist = subprocess.Popen(["yes", "D1=1"], stdout=subprocess.PIPE)
        self.addCleanup(testrig.stop, typist)
        host = self.dead_line_host(typist.stdout)
        typist.stdout.close()
        try:
            out, err = host.communicate(timeout=testrig.HOST_GUARD_S)
        finally:
            if host.poll() is None:
                testrig.stop(host)
        self.assertEqual(host.returncode, 6, err[-2000:])
        self.assertLess(len(err), 1 << 20)
        stats = testrig.read_stats(self.rig.path("host.stats"))
        self.assertGreater(int(stats["writes_refused"]), 0)
        self.assertIn("more typed writes refused while the queue was full", err)


class DamagedProject(unittest.TestCase):
    def test_a_nul_byte_is_refused_with_its_line(self):
        with tempfile.TemporaryDirectory(prefix="brannoc-nul-") as d:
            path = os.path.join(d, "plant.project")
            with open(path, "wb") as f:
                f.write(b"D 100 2 speed\n" + b"\0" * 512)
            done = testrig.run_host(["check", "--project", path])
        self.assertEqual(done.returncode, 5, done.stdout + done.stderr)
        self.assertIn("%s:2: a NUL byte" % path, done.stderr)


if __name__ == "__main__":
    unittest.main()
