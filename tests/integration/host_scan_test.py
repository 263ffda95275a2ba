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


def crc16(data):
    """CRC-16/MODBUS, bit by bit (polynomial 0xA001 reflected, start 0xFFFF)."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


class NoisyController:
    """A controller on a pseudo-terminal of its own that answers a read of
    one holding register of its station at its baud rate and parity, and at
    any other setting sends what a master there hears of its reply: 7 bytes
    (the length of the reply the scan waits for), a garbled frame whose CRC
    does not hold, or, every second time, a frame whose CRC holds but from
    another station. A pseudo-terminal keeps the baud rate and odd parity
    as the master set them (no even parity): the peer reads them there."""

    def __init__(self, station, baud, parity):
        import termios
        import threading
        self.termios = termios
        self.station, self.speed, self.parity = station, getattr(termios, "B%d" % baud), parity
        self.master, self.slave = os.openpty()
        for fd in (self.master, self.slave):
            attrs = termios.tcgetattr(fd)
            attrs[0] = attrs[1] = attrs[3] = 0  # raw: no echo, no translation
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
        self.port = os.ttyname(self.slave)
        self.noise = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def at_its_setting(self):
        attrs = self.termios.tcgetattr(self.slave)
        parity = "O" if attrs[2] & self.termios.PARODD else "N"
        return attrs[5] == self.speed and parity == self.parity

    def serve(self):
        import select
        pending = b""
        while not self.stopping:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                pending += os.read(self.master, 256)
            except OSError:
                continue
            while len(pending) >= 8:
                request, pending = pending[:8], pending[8:]
                if request[0] != self.station or request[1] != 3 or crc16(request[:6]) != request[6:]:
                    continue
                if self.at_its_setting():
                    reply = bytes([self.station, 3, 2, 0, 42])
                    reply += crc16(reply)
                else:
                    self.noise += 1
                    if self.noise % 2:
                        reply = bytes([0xFE, 0x00, 0x7F, 0x80, 0x13, 0xFF, 0x3C])
                    else:
                        reply = bytes([self.station + 1, 3, 2, 0, 42])
                        reply += crc16(reply)
                os.write(self.master, reply)

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        os.close(self.master)
        os.close(self.slave)


class ScanHearsNoiseAtWrongSettings(unittest.TestCase):
    """Bytes that are no answer to the request (garbled, or a frame of
    another station) are shown as a hint and never count as a station
    found: the scan goes on at the other settings and finds the controller
    at its own, or ends with "no station answered" (exit 1)."""

    NOISE = re.compile(r"^7 bytes that are no answer \((CRC error|wrong station 3)\): a wrong baud rate or parity\?$")

    def noisy(self, baud, parity):
        peer = NoisyController(2, baud, parity)
        self.addCleanup(peer.stop)
        return peer

    def test_found_at_its_own_setting_after_noise_at_the_others(self):
        peer = self.noisy(57600, "N")
        # A time-out long enough that no loaded machine makes noise silence;
        # every try is answered at once, so the scan takes no longer for it.
        done = scan(peer.port, "--stations", "2", "--timeout-ms", "2000")
        self.assertEqual(done.returncode, 0, done.stderr)
        found = answers(done.stdout)
        # 9600, 19200 and 38400 at none and odd (even: not tried), then 57600 8N1.
        self.assertEqual([(st, setting) for st, setting, _ in found],
                         [("2", "%d 8%s1" % (b, p)) for b in (9600, 19200, 38400) for p in "NO"] +
                         [("2", "57600 8N1")])
        for _, setting, rest in found[:-1]:
            self.assertRegex(rest, self.NOISE, setting)
        self.assertEqual(found[-1][2], "answers")
        self.assertIn("(CRC error)", done.stdout)
        self.assertIn("(wrong station 3)", done.stdout)
        self.assertIn("found: station 2 at 57600 8N1\n", done.stdout)
        self.assertIn("answered: 1 station at 57600 8N1", done.stderr)

    def test_noise_alone_is_no_station(self):
        peer = self.noisy(4800, "N")
        done = scan(peer.port, "--stations", "2", "--bauds", "9600,19200", "--parities", "none,odd",
                    "--timeout-ms", "2000")
        self.assertEqual(done.returncode, 1, done.stderr)
        found = answers(done.stdout)
        self.assertEqual(len(found), 4, done.stdout)
        for _, setting, rest in found:
            self.assertRegex(rest, self.NOISE, setting)
        self.assertIn("no station answered", done.stdout)
        self.assertNotIn("found:", done.stdout)
        self.assertNotIn("answered:", done.stderr)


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


class ScanOnAMissingPort(unittest.TestCase):
    def test_one_line_and_status_3(self):
        # The port is missing at every setting: said once, not once a setting.
        for args in ([], ["--bauds", "9600", "--parities", "none"]):
            with self.subTest(args=args):
                done = scan("/dev/no-such-tty-here", *args)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("brannoc-host: "), lines[0])
                self.assertIn("/dev/no-such-tty-here", lines[0])
                self.assertNotIn("not tried", lines[0])


class ScanArguments(unittest.TestCase):
    def test_refused(self):
        cases = [
            ["--stations", "0-3"], ["--stations", "5-2"], ["--stations", "248"], ["--bauds", "12345"],
            ["--parities", "mark"], ["--timeout-ms", "0"], ["--seconds", "nan"],
        ]
        help_text = " ".join(testrig.run_host(["scan", "--help"]).stdout.split())
        for kind in ("tcp:HOST:PORT", "modbus-tcp:HOST:PORT"):
            self.assertIn(kind, help_text)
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

    def test_parities_in_either_spelling(self):
        # Taken (the port is then missing: status 3), as --parity takes them.
        for parities in ("N,E,O", "n,Even,ODD", "none,O"):
            with self.subTest(parities=parities):
                done = scan("/dev/no-such-tty-here", "--bauds", "9600", "--parities", parities)
                self.assertEqual(done.returncode, 3, done.stderr)


if __name__ == "__main__":
    unittest.main()
