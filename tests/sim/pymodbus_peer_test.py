# SPDX-License-Identifier: Apache-2.0
"""brannoc-sim as a Modbus TCP server, checked with pymodbus's
ModbusTcpClient: a master the project did not write. Its expectations come
from the controller's documented windows, written out below, not from the
simulator's table.

Run by CTest (Sim.PymodbusPeer) with BRANNOC_SIM naming the simulator.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig  # noqa: E402

from pymodbus.client import ModbusTcpClient  # noqa: E402
from pymodbus.exceptions import ModbusException  # noqa: E402

# Family, first family address, coil (else holding register), first Modbus
# address, units, writable.
WINDOWS = [
    ("M", 0, True, 0x0000, 8000, True),
    ("X", 0, True, 0x4000, 1040, False),
    ("Y", 0, True, 0x4800, 1040, True),
    ("S", 0, True, 0x5000, 1024, True),
    ("M", 8000, True, 0x6000, 768, True),
    ("T", 0, True, 0x6400, 640, True),
    ("C", 0, True, 0x6C00, 640, True),
    ("D", 0, False, 0x0000, 8000, True),
    ("TD", 0, False, 0x3000, 640, True),
    ("CD", 0, False, 0x3800, 640, True),
    ("D", 8000, False, 0x4000, 1024, True),
    ("ED", 0, False, 0x4400, 1024, True),
    ("FD", 0, False, 0x4800, 8000, True),
    ("FD", 8000, False, 0x6800, 1024, True),
]



def in_map(coil, wire):
    return any(c == coil and w <= wire < w + n for _, _, c, w, n, _ in WINDOWS)


# Station 1 and 2 preloaded apart: the unit id must pick the station.
INIT = "1 D 100 1111\n2 D 100 2222\n1 X 15 1\n"


class SimulatorAsModbusTcpServer(unittest.TestCase):
    def start(self, *args):
        workdir = rig.temp_dir("pymodbus")
        self.addCleanup(rig.remove_temp_dir, workdir)
        sim = rig.Simulator(None, workdir, ["--stations", "1,2"] + list(args), INIT, modbus_tcp_port=0)
        self.addCleanup(lambda: sim.returncode is None and sim.stop())
        prefix = "modbus-tcp:127.0.0.1:"
        self.assertTrue(sim.port.startswith(prefix), sim.port)
        client = ModbusTcpClient("127.0.0.1", port=int(sim.port[len(prefix):]), timeout=2, retries=0)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return sim, client

    def ok(self, response, what):
        self.assertFalse(response.isError(), f"{what}: {response}")
        return response

    def exception_code(self, response):
        self.assertTrue(response.isError(), response)
        return response.exception_code

    def test_every_window_on_each_station(self):
        _, client = self.start()
        for unit, base in ((1, 1000), (2, 3000)):
            for k, (family, first, coil, wire, units, writable) in enumerate(WINDOWS):
                last = wire + units - 1
                what = f"unit {unit} {family}{first}"
                if coil and not writable:
                    self.assertEqual(self.exception_code(client.write_coil(wire, True, slave=unit)), 2, what)
                elif coil:
                    self.ok(client.write_coil(wire, True, slave=unit), what)
                    self.ok(client.write_coil(last, unit == 1, slave=unit), what)
                    bits = self.ok(client.read_coils(wire, 1, slave=unit), what).bits
                    self.assertTrue(bits[0], what)
                    bits = self.ok(client.read_coils(last, 1, slave=unit), what).bits
                    self.assertEqual(bits[0], unit == 1, what)
                else:
                    self.ok(client.write_register(wire, base + k, slave=unit), what)
                    self.ok(client.write_register(last, base + 100 + k, slave=unit), what)
                    regs = self.ok(client.read_holding_registers(wire, 1, slave=unit), what).registers
                    self.assertEqual(regs, [base + k], what)
                    regs = self.ok(client.read_holding_registers(last, 1, slave=unit), what).registers
                    self.assertEqual(regs, [base + 100 + k], what)
                if in_map(coil, last + 1):
                    continue  # the next window starts right after it
                if coil:
                    self.assertEqual(self.exception_code(client.read_coils(last, 2, slave=unit)), 2, what)
                else:
                    self.assertEqual(self.exception_code(client.read_holding_registers(last, 2, slave=unit)), 2,
                                     what)
        # Each station kept its own: the unit id picks the memory.
        self.assertEqual(self.ok(client.read_holding_registers(0x4800, 1, slave=1), "FD0").registers, [1012])
        self.assertEqual(self.ok(client.read_holding_registers(0x4800, 1, slave=2), "FD0").registers, [3012])

    def test_preloads_multiple_writes_and_refusals(self):
        _, client = self.start()
        self.assertEqual(self.ok(client.read_holding_registers(100, 1, slave=1), "D100").registers, [1111])
        self.assertEqual(self.ok(client.read_holding_registers(100, 1, slave=2), "D100").registers, [2222])
        # X10..X17 on station 1: only X17 (bit 15) is on.
        bits = self.ok(client.read_coils(0x4008, 8, slave=1), "X10..X17").bits[:8]
        self.assertEqual(bits, [False] * 7 + [True])

        self.ok(client.write_registers(0x4000, [11, 12, 13], slave=2), "D8000..D8002")
        self.assertEqual(self.ok(client.read_holding_registers(0x4000, 3, slave=2), "D8000").registers, [11, 12, 13])
        pattern = [True, False, True, True, False, False, False, False, False, True]
        self.ok(client.write_coils(0x4800, pattern, slave=2), "Y0..Y11")
        self.assertEqual(self.ok(client.read_coils(0x4800, 10, slave=2), "Y0..Y11").bits[:10], pattern)
        self.assertEqual(self.exception_code(client.write_coils(0x4000, [True, True], slave=2)), 2)
        # A read across the gap after D7999, and functions the controller lacks.
        self.assertEqual(self.exception_code(client.read_holding_registers(0x1F3F, 2, slave=1)), 2)
        self.assertEqual(self.exception_code(client.read_input_registers(0, 1, slave=1)), 1)
        self.assertEqual(self.exception_code(client.read_discrete_inputs(0x4000, 1, slave=1)), 1)

    def test_faults_as_a_master_sees_them(self):
        # Request 1 busy (carried out), 2 refused with illegal data value,
        # 3 given device failure (carried out).
        _, client = self.start("--exception", "at:1", "--illegal-value", "at:2", "--device-failure", "at:3")
        self.assertEqual(self.exception_code(client.write_register(10, 101, slave=1)), 6)
        self.assertEqual(self.exception_code(client.write_register(11, 102, slave=1)), 3)
        self.assertEqual(self.exception_code(client.write_register(12, 103, slave=2)), 4)
        self.assertEqual(self.ok(client.read_holding_registers(10, 2, slave=1), "D10").registers, [101, 0])
        self.assertEqual(self.ok(client.read_holding_registers(12, 1, slave=2), "D12").registers, [103])

    def test_unit_not_simulated_gets_no_reply(self):
        sim, client = self.start()
        client.params.timeout = 0.3
        try:
            response = client.read_holding_registers(0, 1, slave=9)
            self.assertTrue(response.isError(), response)
            self.assertFalse(hasattr(response, "exception_code"), response)
        except ModbusException:
            pass
        _, stats = sim.stop()
        self.assertEqual(stats["ignored"], "1")


if __name__ == "__main__":
    unittest.main()
