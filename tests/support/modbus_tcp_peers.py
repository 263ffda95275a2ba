# SPDX-License-Identifier: Apache-2.0
"""Modbus TCP servers on 127.0.0.1 for the host's modbus-tcp: line.

    python3 modbus_tcp_peers.py pymodbus
        pymodbus's own ModbusTcpServer for unit 1: holding registers 0 to 99
        (register n holds 1000 + n) and coils 0 to 15 (coil 3 set); any
        other address gets pymodbus's exception reply. Needs pymodbus: run
        it with an interpreter that has it (BRANNOC_PYMODBUS_PYTHON). On
        SIGTERM it prints "HR n v" for every holding register, then "END".
    python3 modbus_tcp_peers.py stale [--late-first-ms MS]
        a hand-written server of read holding registers (function 3) only:
        each reply is sent twice, first under the transaction id before the
        request's with every register 0xBAD0, then under the request's
        own, register n holding 2000 + n, cut in two writes. With
        --late-first-ms the first request's replies wait MS ms. Anything
        else is answered with exception 01. With --broken-first the
        first request is answered with protocol id 1 instead, and nothing
        else on that connection.
    python3 modbus_tcp_peers.py gateway
        an Ethernet gateway whose line holds unit 1 alone: unit 1's reads
        of holding registers are answered (register n holding 2000 + n),
        every other unit's request with the exception a gateway sends for
        a device that does not respond (0x0B). On SIGTERM it prints
        "UNIT u n" for the requests each unit got, then "END".

Prints "PORT <n>" and "READY" once it listens, and ends on SIGTERM or SIGINT.

From a test: ModbusTcpPeer(mode, ...) starts it and waits for READY; stop()
ends it by its process id and returns what it printed after READY.
"""

import argparse
import os
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
from pymodbus_peer import PYMODBUS_PYTHON  # noqa: E402

REGISTERS = 100


def _serve_pymodbus():
    import asyncio
    import logging

    # pymodbus logs each connection the stop cancels as an error.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.server.async_io import ModbusTcpServer

    coils = [False] * 16
    coils[3] = True
    # zero_mode: the request's address is the block's address.
    unit = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [1000 + n for n in range(REGISTERS)]),
                              co=ModbusSequentialDataBlock(0, coils), zero_mode=True)
    context = ModbusServerContext(slaves={1: unit}, single=False)

    async def main():
        server = ModbusTcpServer(context, address=("127.0.0.1", 0), allow_reuse_address=True)
        serving = asyncio.ensure_future(server.serve_forever())
        await server.serving
        port = server.server.sockets[0].getsockname()[1]
        print("PORT %d" % port)
        print("READY", flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        loop.add_signal_handler(signal.SIGINT, stop.set)
        await stop.wait()
        for n, v in enumerate(unit.getValues(3, 0, REGISTERS)):
            print("HR %d %d" % (n, v))
        print("END", flush=True)
        await server.shutdown()
        serving.cancel()

    asyncio.run(main())
    return 0


def _read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _serve_stale(late_first_ms, broken_first, gateway=False):
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(0.1)
    print("PORT %d" % listener.getsockname()[1])
    print("READY", flush=True)
    first = True
    requests = {}
    while not stopping:
        try:
            conn, _ = listener.accept()
        except (socket.timeout, InterruptedError):
            continue
        conn.settimeout(None)
        print("ACCEPTED", flush=True)
        try:
            while not stopping:
                header = _read_exactly(conn, 7)
                if header is None:
                    break
                tid, protocol, length, unit = struct.unpack(">HHHB", header)
                pdu = _read_exactly(conn, length - 1)
                if pdu is None:
                    break
                if first and late_first_ms:
                    time.sleep(late_first_ms / 1000.0)
                if first and broken_first:
                    first = False
                    conn.sendall(struct.pack(">HHHB", tid, 1, 3, unit) + bytes([3, 0]))
                    while _read_exactly(conn, 1) is not None:
                        pass
                    break
                first = False
                requests[unit] = requests.get(unit, 0) + 1
                if gateway:
                    if unit != 1:
                        reply = bytes([pdu[0] | 0x80, 0x0B])
                    elif pdu[0] == 3 and len(pdu) == 5:
                        address, count = struct.unpack(">HH", pdu[1:])
                        reply = bytes([3, 2 * count]) + struct.pack(">%dH" % count,
                                                                    *[2000 + address + i for i in range(count)])
                    else:
                        reply = bytes([pdu[0] | 0x80, 1])
                    conn.sendall(struct.pack(">HHHB", tid, 0, len(reply) + 1, unit) + reply)
                    continue
                if pdu[0] == 3 and len(pdu) == 5:
                    address, count = struct.unpack(">HH", pdu[1:])
                    stale = bytes([3, 2 * count]) + struct.pack(">%dH" % count, *([0xBAD0] * count))
                    right = bytes([3, 2 * count]) + struct.pack(">%dH" % count,
                                                                *[2000 + address + i for i in range(count)])
                else:
                    stale = bytes([pdu[0] | 0x80, 1])
                    right = stale
                conn.sendall(struct.pack(">HHHB", (tid - 1) & 0xFFFF, 0, len(stale) + 1, unit) + stale)
                time.sleep(0.01)
                adu = struct.pack(">HHHB", tid, 0, len(right) + 1, unit) + right
                conn.sendall(adu[:5])
                time.sleep(0.01)
                conn.sendall(adu[5:])
        except OSError:
            pass
        conn.close()
    listener.close()
    if gateway:
        for unit in sorted(requests):
            print("UNIT %d %d" % (unit, requests[unit]))
        print("END", flush=True)
    return 0


def _serve(argv):
    parser = argparse.ArgumentParser(prog="modbus_tcp_peers.py")
    parser.add_argument("mode", choices=["pymodbus", "stale", "gateway"])
    parser.add_argument("--late-first-ms", type=float, default=0)
    parser.add_argument("--broken-first", action="store_true")
    args = parser.parse_args(argv)
    if args.mode == "pymodbus":
        return _serve_pymodbus()
    return _serve_stale(args.late_first_ms, args.broken_first, gateway=args.mode == "gateway")


class ModbusTcpPeer:
    """modbus_tcp_peers.py as a process of its own, stopped by its process id."""

    def __init__(self, mode, *options):
        python = PYMODBUS_PYTHON if mode == "pymodbus" else sys.executable
        self.process, lines = rig.start_ready([python, os.path.abspath(__file__), mode] + list(options),
                                              "modbus_tcp_peers " + mode)
        self.port = int([l for l in lines if l.startswith("PORT ")][0].split()[1])
        self.address = "modbus-tcp:127.0.0.1:%d" % self.port
        self.stopped = None

    def stop(self):
        """Ends the peer; returns the lines it printed after READY."""
        if self.stopped is None:
            rig.stop(self.process)
            self.stopped = self.process.stdout.read().decode("utf-8", "replace").splitlines()
            self.process.stdout.close()
        return self.stopped


if __name__ == "__main__":
    sys.exit(_serve(sys.argv[1:]))
