# SPDX-License-Identifier: Apache-2.0
"""brannoc-host scan: the simulator's stations found and their line settings
reported, an exception reply counted as a station that is there, nothing
written, the scan bounded by --seconds and ended at once by SIGTERM.

Over a socat pair the baud rate and parity are not enforced, so every
setting answers: what is checked is the station found, the setting named,
and that the scan stops at the first setting that answered unless --all."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402


def scan(port, *args, guard_s=60):
    return testrig.run_host(["scan", "--port", port] + list(args), guard_s=guard_s)


def answers(stdout):
    """(station, setting, rest) of each station line."""
    return [m.groups() for m in re.finditer(r"^station (\d+)  (\S+ \S+|over TCP)  (.*)$", stdout, re.M)]


class ScanOnALine(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(sim_args=["--stations", "3,7"])
        self.addCleanup(self.rig.close)

    def test_finds_the_stations_and_writes_nothing(self):
        done = scan(self.rig.host_port, "--stations", "1-9", "--bauds", "19200,9600", "--parities", "none,even")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(answers(done.stdout), [("3", "19200 8N1", "answers"), ("7", "19200 8N1", "answers")])
        self.assertIn("found: station 3 at 19200 8N1, station 7 at 19200 8N1", done.stdout)
        self.assertIn("[1/4] 19200 8N1: 2 stations answered", done.stderr)
        self.assertIn("not tried (--all tries them)", done.stderr)
        dump, stats = self.rig.stop_sim()
        self.assertEqual(dump, set(), "the scan wrote to the controller")
        # 9 tries, each station once; the stations 3 and 7 answered one read each.
        self.assertEqual(stats["requests"], "9")
        self.assertEqual(stats["replies"], "2")

    def test_all_tries_every_setting_the_port_takes(self):
        done = scan(self.rig.host_port, "--stations", "6-7", "--bauds", "9600,115200", "--parities", "none,odd",
                    "--all")
        self.assertEqual(done.returncode, 0, done.stderr)
        found = [a[:2] for a in answers(done.stdout)]
        self.assertEqual({station for station, _ in found}, {"7"})
        self.assertTrue({("7", "9600 8N1"), ("7", "115200 8N1")} <= set(found), found)
        # A pseudo-terminal may not take a parity: such a setting is said
        # not to be tried, and the scan goes on; every setting is accounted for.
        for setting in ("9600 8N1", "9600 8O1", "115200 8N1", "115200 8O1"):
            with self.subTest(setting=setting):
                self.assertTrue(("7", setting) in found or setting + " not tried: " in done.stderr, done.stderr)

    def test_nothing_answers(self):
        done = scan(self.rig.host_port, "--stations", "1,2", "--bauds", "9600", "--parities", "none")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(answers(done.stdout), [])
        self.assertIn("no station answered", done.stdout)

    def test_bounded_by_seconds_and_ended_by_sigterm(self):
        # 240 silent stations at 200 ms: a minute and a half without a bound.
        start = time.monotonic()
        done = scan(self.rig.host_port, "--stations", "8-247", "--bauds", "9600", "--parities", "none",
                    "--timeout-ms", "200", "--seconds", "1")
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(done.stderr, r"scan stopped \(--seconds\) after \d+ of 240 tries")

        host = testrig.Popen(testrig.host_command("scan", "--port", self.rig.host_port, "--stations", "8-247",
                                                  "--timeout-ms", "200"),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
        self.addCleanup(testrig.stop, host)
        testrig.read_lines_until(host.stderr, lambda ls: any("[1/15] 9600 8N1 ..." in l for l in ls), 10,
                                 "brannoc-host scan")
        time.sleep(0.5)
        host.send_signal(signal.SIGTERM)
        out, err = host.communicate(timeout=5)
        self.assertEqual(host.returncode, 1, err)
        self.assertRegex(err, r"scan stopped \(signal\) after \d+ of 3600 tries")
        self.assertIn("no station answered in the tries made", out)


class ScanFindsARefusingController(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(sim_args=["--stations", "2", "--illegal-address", "1"])
        self.addCleanup(self.rig.close)

    def test_an_exception_reply_is_a_station_that_is_there(self):
        done = scan(self.rig.host_port, "--stations", "1-3", "--bauds", "38400", "--parities", "none")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(answers(done.stdout),
                         [("2", "38400 8N1",
                           "refused the read with exception 0x02 (illegal data address): a controller is there")])


class ScanOverTcp(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(sim_args=["--stations", "5"], tcp=True)
        self.addCleanup(self.rig.close)

    def test_only_stations_are_tried_through_a_device_server(self):
        done = scan(self.rig.host_port, "--stations", "4-6")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(answers(done.stdout), [("5", "over TCP", "answers")])
        self.assertIn("3 tries (3 stations x 1 line settings)", done.stderr)


class ScanArguments(unittest.TestCase):
    def test_refused(self):
        cases = [
            ["--stations", "0-3"], ["--stations", "5-2"], ["--stations", "248"], ["--bauds", "12345"],
            ["--parities", "mark"], ["--timeout-ms", "0"], ["--seconds", "nan"],
        ]
        for args in cases:
            with self.subTest(args=args):
                done = scan("/dev/null", *args)
                self.assertEqual(done.returncode, 2, done.stderr)


if __name__ == "__main__":
    unittest.main()
