# SPDX-License-Identifier: Apache-2.0
"""A controller we did not write, for the tests: pymodbus's server
(tests/support/pymodbus_controller.py) started and stopped by its process
id, its port given as the host's --port tcp:HOST:PORT. It answers a request
outside its holding registers with exception 02 (illegal data address)."""

import os
import subprocess
import sys

import rig as testrig

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pymodbus_controller.py")

# An interpreter that has pymodbus, as the build found it (Debian's
# python3-pymodbus is installed for /usr/bin/python3, which may not be the
# one running the tests).
PYMODBUS_PYTHON = os.environ.get("BRANNOC_PYMODBUS_PYTHON", sys.executable)


class PymodbusController:
    """Station 1 with `registers` holding registers from 0, the first ones
    preloaded with `values`."""

    def __init__(self, registers, values):
        self.process, lines = testrig.start_ready(
            [PYMODBUS_PYTHON, SERVER, "--registers", str(registers), "--values", ",".join(map(str, values))],
            "pymodbus", stderr=subprocess.DEVNULL)
        self.port = "tcp:" + [l.split(" ", 1)[1] for l in lines if l.startswith("TCP ")][0]

    def close(self):
        testrig.stop(self.process)
        self.process.stdout.close()
