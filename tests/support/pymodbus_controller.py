# SPDX-License-Identifier: Apache-2.0
"""A Modbus RTU controller we did not write: pymodbus's server with its
RTU framer over TCP on 127.0.0.1, for the host's --port tcp:HOST:PORT.

    python3 pymodbus_controller.py --registers N [--station S] [--values V,V,...]

Station S (default 1) holds N holding registers from address 0 (the first
ones preloaded with --values); a request outside them is answered by
pymodbus with exception 02 (illegal data address), one for another station
gets no reply. It prints "TCP 127.0.0.1:PORT" and "READY" once it listens
on a free port, and runs until SIGTERM.
"""

import argparse
import asyncio
import logging
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer


async def serve(args):
    values = [int(v) for v in args.values.split(",")] if args.values else []
    registers = (values + [0] * args.registers)[:args.registers]
    slave = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, registers), zero_mode=True)
    context = ModbusServerContext(slaves={args.station: slave}, single=False)
    server = ModbusTcpServer(context, framer=ModbusRtuFramer, address=("127.0.0.1", 0))
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print("TCP 127.0.0.1:%d" % port, flush=True)
    print("READY", flush=True)
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    await stop
    await server.shutdown()
    task.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--registers", type=int, required=True)
    parser.add_argument("--station", type=int, default=1)
    parser.add_argument("--values", default="")
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(serve(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
