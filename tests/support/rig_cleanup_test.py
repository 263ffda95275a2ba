# SPDX-License-Identifier: Apache-2.0
"""The rig ends what it started, whatever ends the test.

A small program uses the rig as a test does (socat, the simulator, a host
that would run for ten minutes), names the pids of what it started and its
folder, and is then ended from outside: by SIGTERM, by SIGKILL to it alone,
and by a CTest time-out. Afterwards none of those pids runs, and the folder
is gone (after a SIGKILL, once the next rig has started). The shell check of
the simulator is killed the same way. (CTest 3.25 itself kills the whole
tree of a test that times out, with SIGSTOP and SIGKILL; what only the rig
can do there is remove the folder. A SIGKILL to the test alone, as from a
CTest that kills only its child or an outside kill, leaves the processes to
the kernel's parent-death signal.)

Processes are told apart from later ones with the same pid by their start
time; an ended process that nobody reaps (a zombie) has ended.
"""

import json
import os
import signal
import sys
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig as testrig  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CTEST = os.environ.get("BRANNOC_CTEST", "ctest")
SIM_CHECK = os.path.join(HERE, "..", "sim", "run_sim_check.sh")
SIM_MASTER = os.environ.get("BRANNOC_SIM_MASTER", "")
# Only guards against a hung run; nothing is asserted on them.
GONE_GUARD_S = 30
READY_GUARD_S = 30

VICTIM = textwrap.dedent("""\
    import json, os, subprocess, sys, time
    sys.path.insert(0, %(support)r)
    import rig
    r = rig.Rig(init="1 D 0 7\\n")
    project = r.write_file("p.project", "D 0 1\\n")
    host = rig.Popen(rig.host_command("--port", r.host_port, "--project", project, "--no-view",
                                      "--seconds", "600"),
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    report = {"pids": rig.started(), "folder": r.workdir,
              "named": [r.pair.process.pid, r.sim.process.pid, host.pid]}
    with open(sys.argv[1] + ".part", "w") as f:
        json.dump(report, f)
    os.rename(sys.argv[1] + ".part", sys.argv[1])
    # The end comes while this waits for the host, as a test does.
    host.wait()
""")


def start_time(pid):
    """The process's start time, or None when it has ended (or is a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_until(predicate, guard_s):
    deadline = time.monotonic() + guard_s
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def still_running(started):
    """The (pid, start time) pairs whose process has not ended."""
    return [(pid, t) for pid, t in started if start_time(pid) == t]


def children_of(pid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % name) as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append((int(name), comm))
    return out


class EndsWhatItStarted(unittest.TestCase):
    def setUp(self):
        self.dir = testrig.temp_dir("cleanup")
        self.addCleanup(testrig.remove_temp_dir, self.dir)
        self.victim = os.path.join(self.dir, "victim.py")
        with open(self.victim, "w") as f:
            f.write(VICTIM % {"support": HERE})

    def read_report(self, path, process=None):
        ok = wait_until(lambda: os.path.exists(path) or (process is not None and process.poll() is not None),
                        READY_GUARD_S)
        self.assertTrue(ok and os.path.exists(path), "the rig program did not start")
        with open(path) as f:
            report = json.load(f)
        # The registry names socat, the simulator and the host.
        self.assertEqual(sorted(report["named"]), report["pids"])
        started = [(pid, start_time(pid)) for pid in report["pids"]]
        self.assertTrue(all(t is not None for _, t in started), started)
        self.assertTrue(os.path.isdir(report["folder"]))
        return started, report["folder"]

    def assert_all_ended(self, started):
        wait_until(lambda: not still_running(started), GONE_GUARD_S)
        self.assertEqual(still_running(started), [], "processes of the rig left running")

    def end_by_signal(self, sig):
        report = os.path.join(self.dir, "report-%d.json" % sig)
        victim = testrig.Popen([sys.executable, self.victim, report], stdin=testrig.subprocess.DEVNULL)
        try:
            started, folder = self.read_report(report, victim)
            os.kill(victim.pid, sig)
            victim.wait(timeout=GONE_GUARD_S)
        finally:
            testrig.stop(victim, signal.SIGKILL)
        self.assertEqual(victim.returncode, -sig)
        self.assert_all_ended(started)
        return folder

    def test_sigterm_stops_every_process_and_removes_the_folder(self):
        folder = self.end_by_signal(signal.SIGTERM)
        self.assertFalse(os.path.exists(folder))

    def test_sigkill_to_the_test_alone_ends_its_processes_and_the_next_rig_removes_the_folder(self):
        folder = self.end_by_signal(signal.SIGKILL)
        # Nothing of a SIGKILLed process runs to remove its folder: the next
        # rig does (under CTest -j a rig of another test may already have).
        testrig.remove_temp_dir(testrig.temp_dir("next"))
        self.assertFalse(os.path.exists(folder))

    def test_ctest_time_out(self):
        tests = os.path.join(self.dir, "ctest")
        os.mkdir(tests)
        report = os.path.join(self.dir, "report-ctest.json")
        with open(os.path.join(tests, "CTestTestfile.cmake"), "w") as f:
            f.write('add_test(victim "%s" "%s" "%s")\n' % (sys.executable, self.victim, report))
            f.write('set_tests_properties(victim PROPERTIES TIMEOUT "4")\n')
        ctest = testrig.Popen([CTEST, "--output-on-failure"], cwd=tests, stdin=testrig.subprocess.DEVNULL,
                              stdout=testrig.subprocess.PIPE, stderr=testrig.subprocess.STDOUT,
                              universal_newlines=True)
        try:
            started, folder = self.read_report(report, ctest)
            out, _ = ctest.communicate(timeout=GONE_GUARD_S + 10)
        finally:
            testrig.stop(ctest, signal.SIGKILL)
        self.assertIn("Timeout", out)
        self.assert_all_ended(started)
        testrig.remove_temp_dir(testrig.temp_dir("next"))
        self.assertFalse(os.path.exists(folder))


class ShellCheckEndsWhatItStarted(unittest.TestCase):
    """run_sim_check.sh killed outright while its simulator, socat and
    master run."""

    def test_sigkill_to_the_script_alone(self):
        self.assertTrue(SIM_MASTER, "BRANNOC_SIM_MASTER names the libmodbus master")
        script = testrig.Popen(["bash", SIM_CHECK, "faults", testrig.SIM, SIM_MASTER],
                               stdin=testrig.subprocess.DEVNULL, stdout=testrig.subprocess.DEVNULL,
                               stderr=testrig.subprocess.DEVNULL)
        try:
            # The master's fault checks take seconds; its start means socat
            # and the simulator are up.
            ok = wait_until(lambda: any(comm.startswith("sim_master") for _, comm in children_of(script.pid))
                            or script.poll() is not None, READY_GUARD_S)
            self.assertTrue(ok and script.poll() is None, "the check did not start its master")
            children = children_of(script.pid)
            names = sorted(comm for _, comm in children)
            self.assertIn("socat", names)
            self.assertIn("brannoc-sim", names)
            started = [(pid, start_time(pid)) for pid, _ in children]
            folders = [name for name in os.listdir(testrig.tempfile.gettempdir())
                       if name.startswith("brannoc-simcheck-%d-" % script.pid)]
            self.assertEqual(len(folders), 1, folders)
            os.kill(script.pid, signal.SIGKILL)
            script.wait(timeout=GONE_GUARD_S)
        finally:
            testrig.stop(script, signal.SIGKILL)
        wait_until(lambda: not still_running(started), GONE_GUARD_S)
        self.assertEqual(still_running(started), [], "processes of the check left running")
        folder = os.path.join(testrig.tempfile.gettempdir(), folders[0])
        # The next rig removes it (under CTest -j another test's may already
        # have).
        testrig.remove_temp_dir(testrig.temp_dir("next"))
        self.assertFalse(os.path.exists(folder))

    def test_rig_server_ends_with_the_script_that_started_it(self):
        # As scripts/demo and the benchmark start it: in the background of
        # a shell script, here killed outright.
        work = testrig.temp_dir("cleanup")
        self.addCleanup(testrig.remove_temp_dir, work)
        out = os.path.join(work, "serve.out")
        script = testrig.Popen(["bash", "-c", '"$@" >"%s" & echo $! >"%s.pid"; wait' % (out, out), "serve",
                                sys.executable, os.path.join(HERE, "rig.py"), "serve", "--sim", testrig.SIM],
                               stdin=testrig.subprocess.DEVNULL)
        try:
            ok = wait_until(lambda: "READY" in read_text(out) or script.poll() is not None, READY_GUARD_S)
            self.assertTrue(ok and script.poll() is None, "the rig server did not get ready")
            with open(out + ".pid") as f:
                server = int(f.read())
            children = children_of(server)
            self.assertEqual(sorted(comm for _, comm in children), ["brannoc-sim", "socat"])
            started = [(pid, start_time(pid)) for pid, _ in children + [(server, "")]]
            # The simulator's dump names the server's folder.
            with open("/proc/%d/cmdline" % children[[c for _, c in children].index("brannoc-sim")][0]) as f:
                dump = f.read().split("\0")[2]
            os.kill(script.pid, signal.SIGKILL)
            script.wait(timeout=GONE_GUARD_S)
        finally:
            testrig.stop(script, signal.SIGKILL)
        wait_until(lambda: not still_running(started), GONE_GUARD_S)
        self.assertEqual(still_running(started), [], "the rig server or its processes left running")
        self.assertIn("STATS", read_text(out), "the server stopped the simulator itself")
        self.assertFalse(os.path.exists(os.path.dirname(dump)))


if __name__ == "__main__":
    unittest.main()
