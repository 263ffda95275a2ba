# SPDX-License-Identifier: Apache-2.0
"""brannoc-host over Modbus TCP (--port modbus-tcp:HOST:PORT), as to an
Ethernet gateway: against the simulator's Modbus TCP listener, against
pymodbus's own ModbusTcpServer (a peer the project did not write, run with
the interpreter that has pymodbus, BRANNOC_PYMODBUS_PYTHON), and against a
hand-written peer that sends a stale reply (another transaction id) before
every right one, and a hand-written gateway that answers for a unit not on
its line with exception 0x0B.

Expected values are the peers' own memories, set below, never the host's.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import modbus_tcp_peers  # noqa: E402
import rig as testrig  # noqa: E402

FAST = ["--timeout-ms", "300", "--retries", "1"]
EXIT_INCOMPLETE = 6


class AgainstTheSimulator(unittest.TestCase):
    """brannoc-sim --modbus-tcp: the unit id picks the station."""

    def run_rig(self, project, args, command=None, sim_args=(), init=None):
        r = testrig.Rig(sim_args=list(sim_args), init=init, modbus_tcp=True)
        try:
            self.assertTrue(r.host_port.startswith("modbus-tcp:127.0.0.1:"), r.host_port)
            done, stats = r.run_host(project, FAST + list(args), command=command)
            dump, sim_stats = r.stop_sim()
        finally:
            r.close()
        return done, stats, dump, sim_stats

    def test_read_shows_the_stations_values(self):
        done, stats, _, _ = self.run_rig("@1 D 100 2\n@2 D 100 1\n@1 M 0 8\n", ["--per-station", "--output", "csv"],
                                         command="read", sim_args=["--stations", "1,2"],
                                         init="1 D 100 1111\n1 D 101 65535\n2 D 100 2222\n1 M 3 1\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["value.1.D.100"], "1111 65535")
        self.assertEqual(stats["value.2.D.100"], "2222")
        self.assertEqual(stats["value.1.M.0"], "0 0 0 1 0 0 0 0")
        self.assertEqual(stats["stale_replies"], "0")
        self.assertIn("2222", done.stdout)

    def test_run_writes_land(self):
        done, stats, dump, _ = self.run_rig("D 0 2\nM 0 8\n",
                                            ["--cycles", "3", "--write", "D7=77", "--write", "M5=1",
                                             "--write", "D30:u32=305419896"],
                                            init="1 D 0 11\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["value.1.D.0"], "11 0")
        for n in range(3):
            self.assertEqual(stats["write.%d.state" % n], "done")
        # 305419896 = 0x12345678, low word first.
        self.assertEqual(dump, {(1, "D", 7, 77), (1, "M", 5, 1), (1, "D", 30, 0x5678), (1, "D", 31, 0x1234)})
        self.assertEqual(stats["retries"], "0")

    def test_broadcast_is_sent_and_not_waited_for(self):
        done, stats, dump, _ = self.run_rig("@1 D 0 1\n@2 D 0 1\n", ["--per-station", "--cycles", "2", "--write", "@0:D20=1234"],
                                            sim_args=["--stations", "1,2"], init="1 D 0 7\n2 D 0 8\n")
        self.assertEqual(stats["write.0.state"], "broadcast sent; not confirmed")
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        self.assertEqual(stats["retries"], "0")
        self.assertEqual(stats["value.1.D.0"], "7")
        self.assertEqual(stats["value.2.D.0"], "8")
        self.assertEqual(dump, {(1, "D", 20, 1234), (2, "D", 20, 1234)})


class PeerRun:
    def __init__(self, peer):
        self.peer = peer
        self.workdir = testrig.temp_dir("mbtcp")

    def run_host(self, project, args, command=None):
        project_path = os.path.join(self.workdir, "test.project")
        with open(project_path, "w") as f:
            f.write(project)
        stats_path = os.path.join(self.workdir, "host.stats")
        if os.path.exists(stats_path):
            os.unlink(stats_path)
        lead = [command] if command else ["--no-view"]
        done = testrig.run_host(lead + ["--port", self.peer.address, "--project", project_path,
                                        "--stats-file", stats_path] + FAST + list(args))
        return done, testrig.read_stats(stats_path) if os.path.exists(stats_path) else {}

    def close(self):
        try:
            return self.peer.stop()
        finally:
            testrig.remove_temp_dir(self.workdir)


class AgainstPymodbus(unittest.TestCase):
    """pymodbus's ModbusTcpServer, unit 1: holding register n holds 1000 + n
    for n < 100, coil 3 is set; every other address is not in its memory."""

    def setUp(self):
        self.run = PeerRun(modbus_tcp_peers.ModbusTcpPeer("pymodbus"))

    def registers(self):
        lines = self.run.close()
        self.assertEqual(lines[-1:], ["END"])
        return {int(l.split()[1]): int(l.split()[2]) for l in lines if l.startswith("HR ")}

    def test_values_read(self):
        done, stats = self.run.run_host("D 0 4\nD 96 4\nM 0 8\n", [], command="read")
        self.registers()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["value.1.D.0"], "1000 1001 1002 1003")
        self.assertEqual(stats["value.1.D.96"], "1096 1097 1098 1099")
        self.assertEqual(stats["value.1.M.0"], "0 0 0 1 0 0 0 0")

    def test_a_write_lands(self):
        done, stats = self.run.run_host("D 0 8\n", ["--cycles", "2", "--write", "D7=77"])
        registers = self.registers()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["write.0.state"], "done")
        self.assertEqual(registers[7], 77)
        self.assertEqual(registers[6], 1006)
        self.assertEqual(stats["value.1.D.0"], "1000 1001 1002 1003 1004 1005 1006 77")

    def test_an_address_outside_its_memory_is_refused(self):
        # pymodbus answers exception 02 (illegal data address) for D200:
        # neither the write nor the read of it is done.
        done, stats = self.run.run_host("D 0 2\nD 200 2\n", ["--cycles", "2", "--write", "D200=5", "--trace"])
        registers = self.registers()
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        self.assertNotEqual(stats["write.0.state"], "done")
        self.assertEqual(stats["value.1.D.0"], "1000 1001")
        self.assertEqual(stats["value.1.D.200"], "? ?")
        self.assertEqual(registers[0], 1000)
        # The exception reply as the driver sees it: station 1, function
        # 03 | 0x80, code 02, and its CRC (pymodbus's RTU framer: 01 83 02 C0 F1).
        self.assertIn("RX 01 83 02 C0 F1", done.stdout)


class StaleTransactionIds(unittest.TestCase):
    """A peer that sends a reply under the transaction id before the
    request's first (every register 0xBAD0 = 47824), then the right one
    (register n holds 2000 + n), cut in two."""

    def run_peer(self, project, args, *options):
        run = PeerRun(modbus_tcp_peers.ModbusTcpPeer("stale", *options))
        try:
            return run.run_host(project, args)
        finally:
            run.close()

    def test_a_stale_reply_is_dropped_and_the_right_one_taken(self):
        done, stats = self.run_peer("D 0 3\nD 500 2\n", ["--cycles", "2"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["value.1.D.0"], "2000 2001 2002")
        self.assertEqual(stats["value.1.D.500"], "2500 2501")
        # Two blocks, two cycles: four requests, each preceded by a stale reply.
        self.assertEqual(stats["requests"], "4")
        self.assertEqual(stats["retries"], "0")
        self.assertEqual(stats["stale_replies"], "4")

    def test_a_late_reply_is_not_taken_for_the_next_requests(self):
        # The first request's replies come 800 ms late, after its 500 ms
        # time-out and within the retry's: the retry's wait sees them
        # first, under older transaction ids, and drops them.
        done, stats = self.run_peer("D 0 3\n", ["--cycles", "1", "--retries", "2", "--timeout-ms", "500"],
                                    "--late-first-ms", "800")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["value.1.D.0"], "2000 2001 2002")
        self.assertEqual(stats["retries"], "1")
        self.assertEqual(stats["requests"], "2")
        # Request 1's two replies, then the stale one before request 2's.
        self.assertEqual(stats["stale_replies"], "3")

    def test_a_header_no_reply_has_makes_the_connection_again(self):
        # Protocol id 1: what follows in the stream cannot be trusted to
        # start a reply, so the connection is closed and made again.
        run = PeerRun(modbus_tcp_peers.ModbusTcpPeer("stale", "--broken-first"))
        try:
            done, stats = run.run_host("D 0 3\n", ["--cycles", "6", "--retries", "3"])
        finally:
            lines = run.close()
        self.assertIn("out of step", done.stderr)
        self.assertIn("reopened", done.stderr)
        self.assertEqual(lines.count("ACCEPTED"), 2)
        self.assertEqual(stats["value.1.D.0"], "2000 2001 2002")


class GatewayAnswersForASilentUnit(unittest.TestCase):
    """A gateway's exception 0x0B (target device failed to respond) is the
    unit's silence: the unit is reported silent and tried seldom, and the
    unit that answers is read every pass."""

    def test_the_silent_unit_backs_off(self):
        run = PeerRun(modbus_tcp_peers.ModbusTcpPeer("gateway"))
        try:
            done, stats = run.run_host("@1 D 0 3\n@2 D 0 3\n", ["--per-station", "--seconds", "2"])
        finally:
            lines = run.close()
        self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
        self.assertIn("no reply from station 2 since", done.stderr)
        self.assertIn("(the gateway answers for it: gateway target device failed to respond (0B))", done.stderr)
        self.assertIn("station 2 is tried only every", done.stderr)
        self.assertNotIn("refused by the controller", done.stderr)
        self.assertEqual(stats["exception.0B"], "2")
        self.assertEqual(stats["value.1.D.0"], "2000 2001 2002")
        self.assertGreater(int(stats["frames_skipped_silent_station"]), 0)
        # Unit 2: its first read and the one retry, then nothing within the
        # back-off (at least 5 s); unit 1 every pass.
        self.assertIn("UNIT 2 2", lines)
        unit1 = [int(l.split()[2]) for l in lines if l.startswith("UNIT 1 ")]
        self.assertGreater(unit1[0], 100, lines)


class RtuOverTcpToAModbusTcpServer(unittest.TestCase):
    """tcp:HOST:PORT (RTU frames on a TCP stream) pointed at a Modbus TCP
    server, the gateway peer: it reads each RTU request as an MBAP header
    (the station and function code for a transaction id, the start address
    for the protocol id, the count for the length, the CRC's first byte for
    the unit id) and answers that unit with exception 0x0B under that
    header. The host names what it heard and the port to use instead,
    once."""

    def test_the_host_suggests_modbus_tcp(self):
        # Two registers: the MBAP reply (9 bytes) is the length of the RTU
        # reply; three: it is shorter, and the wait ends with its time-out.
        for project in ["D 0 2\n", "D 0 3\n"]:
            with self.subTest(project=project):
                peer = modbus_tcp_peers.ModbusTcpPeer("gateway")
                run = PeerRun(peer)
                try:
                    port = "tcp:127.0.0.1:%d" % peer.port
                    run.peer.address = port
                    done, _ = run.run_host(project, ["--trace"], command="read")
                finally:
                    run.close()
                self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
                advice = ("the replies on %s are Modbus TCP (an MBAP header, no CRC): the server speaks Modbus TCP, "
                          "not RTU over TCP; use --port modbus-tcp:127.0.0.1:%d" % (port, peer.port))
                self.assertEqual(done.stderr.count(advice), 1, done.stderr)
                self.assertNotIn("baud rate and parity", done.stderr)
                self.assertRegex(done.stdout, r"\] RX 01 03 00 00 00 03 (?:[0-9A-F]{2} ){2}0B \([^)]*; a Modbus TCP "
                                              r"reply; (?:retry|given up)")


if __name__ == "__main__":
    unittest.main()
