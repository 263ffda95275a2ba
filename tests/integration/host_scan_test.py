# SPDX-License-Identifier: Apache-2.0
"""brannoc-host scan: the simulator's stations found and their line settings
reported, an exception reply counted as a station that is there, nothing
written, the scan bounded by --seconds and ended at once by SIGTERM.

Over a socat pair the baud rate and parity are not enforced, so every
setting answers: what is checked there is the station found, the setting
named, and the narrowing to the first setting that answered. On the
simulator's own pseudo-terminal with --strict-line only its settings answer,
and its request count shows the order of the tries: stations in rounds of 8
at every setting, then the rest at the setting that answered."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import modbus_tcp_peers  # noqa: E402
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
        self.assertIn("stations 1-8 at 4 line settings ...", done.stderr)
        self.assertIn("station 3 answered at 19200 8N1; the other stations are tried at 19200 8N1 only",
                      done.stderr)
        self.assertIn("the other line settings are not tried (--all tries them)", done.stderr)
        self.assertIn("station 9 at 19200 8N1 ...", done.stderr)
        self.assertIn("answered: 2 stations at 19200 8N1", done.stderr)
        dump, stats = self.rig.stop_sim()
        self.assertEqual(dump, set(), "the scan wrote to the controller")
        # 9 tries, each station once; the stations 3 and 7 answered one read each.
        self.assertEqual(stats["requests"], "9")
        self.assertEqual(stats["replies"], "2")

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
        testrig.read_lines_until(host.stderr, lambda ls: any("stations 8-15 at 15 line settings ..." in l for l in ls),
                                 10, "brannoc-host scan")
        time.sleep(0.5)
        host.send_signal(signal.SIGTERM)
        out, err = host.communicate(timeout=5)
        self.assertEqual(host.returncode, 1, err)
        self.assertRegex(err, r"scan stopped \(signal\) after \d+ of 3600 tries")
        self.assertIn("no station answered in the tries made", out)


class ScanOnAStrictLine(unittest.TestCase):
    """Stations 5 and 12 that answer at 57600 8N1 only. The pseudo-terminal
    takes no even parity: of the 15 default settings those at even are not
    tried, and 9600, 19200 and 38400 at none and odd come before 57600 8N1."""

    def setUp(self):
        workdir = testrig.temp_dir("scan")
        self.addCleanup(testrig.remove_temp_dir, workdir)
        self.sim = testrig.Simulator(None, workdir, ["--strict-line", "--baud", "57600", "--parity", "N",
                                                     "--stations", "5,12"], pty=True)
        self.stats = None
        self.addCleanup(self.stop_sim)

    def stop_sim(self):
        if self.stats is None:
            self.dump, self.stats = self.sim.stop()
        return self.dump, self.stats

    def assert_even_not_tried_once(self, stderr, bauds):
        for baud in bauds:
            with self.subTest(baud=baud):
                self.assertEqual(stderr.count("%d 8E1 not tried: " % baud), 1, stderr)

    def test_rounds_then_the_setting_that_answered(self):
        done = scan(self.sim.port, "--stations", "1-40")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(answers(done.stdout), [("5", "57600 8N1", "answers"), ("12", "57600 8N1", "answers")])
        self.assertIn("found: station 5 at 57600 8N1, station 12 at 57600 8N1", done.stdout)
        self.assertIn("stations 1-8 at 15 line settings ...", done.stderr)
        self.assertIn("station 5 answered at 57600 8N1; the other stations are tried at 57600 8N1 only",
                      done.stderr)
        self.assertIn("stations 9-40 at 57600 8N1 ...", done.stderr)
        self.assertIn("answered: 2 stations at 57600 8N1", done.stderr)
        self.assert_even_not_tried_once(done.stderr, (9600, 19200, 38400))
        self.assertNotIn("57600 8E1", done.stderr)
        dump, stats = self.stop_sim()
        self.assertEqual(dump, set(), "the scan wrote to the controller")
        # Stations 1-8 at 9600 8N1, 9600 8O1, 19200 8N1, 19200 8O1, 38400 8N1,
        # 38400 8O1 and 57600 8N1: 56; then 9-40 at 57600 8N1 alone: 32.
        # Setting after setting it would have been 6 x 40 + 40 = 280.
        self.assertEqual(stats["requests"], "88")
        self.assertEqual(stats["wrong-line-settings"], "48")
        self.assertEqual(stats["replies"], "2")

    def test_all_tries_every_pair(self):
        done = scan(self.sim.port, "--stations", "1-12", "--bauds", "9600,57600", "--all")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(answers(done.stdout), [("5", "57600 8N1", "answers"), ("12", "57600 8N1", "answers")])
        self.assertIn("stations 1-8 at 6 line settings ...", done.stderr)
        # The settings the port refused are said once and left out after.
        self.assertIn("stations 9-12 at 4 line settings ...", done.stderr)
        self.assert_even_not_tried_once(done.stderr, (9600, 57600))
        self.assertNotIn("not tried (--all", done.stderr)
        _, stats = self.stop_sim()
        # 12 stations x 4 settings the port took (9600 and 57600 at none and odd).
        self.assertEqual(stats["requests"], "48")
        self.assertEqual(stats["wrong-line-settings"], "36")
        self.assertEqual(stats["replies"], "2")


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
        self.assertIn("found: station 5 over TCP\n", done.stdout)


class ScanThroughAModbusTcpGateway(unittest.TestCase):
    def test_a_gateways_no_response_is_no_station(self):
        # The gateway's line holds unit 1; for every other unit it answers
        # exception 0B (target device failed to respond).
        peer = modbus_tcp_peers.ModbusTcpPeer("gateway")
        self.addCleanup(peer.stop)
        done = scan(peer.address, "--stations", "1-5")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(answers(done.stdout), [("1", "over TCP", "answers")])
        self.assertIn("found: station 1 over TCP\n", done.stdout)
        self.assertIn("the gateway answered for 4 stations that did not respond: gateway target device failed to "
                      "respond (0B)", done.stderr)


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
        # A TCP port without its number, as for run and read.
        for port in ["tcp:localhost", "modbus-tcp:localhost"]:
            with self.subTest(port=port):
                done = scan(port)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("--port %s is not %s:HOST:PORT" % (port, port.split(":")[0]), done.stderr)


if __name__ == "__main__":
    unittest.main()
