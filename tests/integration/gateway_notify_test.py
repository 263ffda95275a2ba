# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway under a service manager of the test's own: a datagram
socket of AF_UNIX named by NOTIFY_SOCKET, as systemd gives a service of
Type=notify, and WATCHDOG_USEC as WatchdogSec= sets it. The gateway says
READY=1 once connected to the broker and a cycle read, pings WATCHDOG=1
from its loop, extends its start (EXTEND_TIMEOUT_USEC=) while it waits
for the broker, says STATUS= lines of the cycle and the broker, and
STOPPING=1 at the stop. The words are sd_notify's (sd_notify(3)) and
docs/gateway.md's.
"""

import os
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from mqtt_rig import GUARD_S, MEMORY, PROJECT, Broker, free_port, start_gateway  # noqa: E402

WATCHDOG_US = 400000


class NotifySocket:
    """The service manager's end: every notification, in order, each a dict
    of its KEY=VALUE lines."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)
        self.notes = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = self.socket.recv(65536)
            except OSError:
                return
            note = dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)
            with self.cond:
                self.notes.append(note)
                self.cond.notify_all()

    def wait_for(self, what, done):
        deadline = time.monotonic() + GUARD_S
        with self.cond:
            while True:
                found = done(self.notes)
                if found is not None:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("no %s: %r" % (what, self.notes[-20:]))
                self.cond.wait(remaining)

    def index(self, key):
        """The index of the first notification with key, or None."""
        return next((i for i, n in enumerate(self.notes) if key in n), None)

    def close(self):
        self.socket.close()


def under_systemd(test, broker_args=None):
    rig = testrig.Rig(init="".join("%d %s %d %d\n" % m for m in MEMORY))
    test.notify = NotifySocket(rig.path("notify"))
    test.addCleanup(test.notify.close)
    start_gateway(test, PROJECT, MEMORY, rig=rig, broker_args=broker_args,
                  env={"NOTIFY_SOCKET": test.notify.path, "WATCHDOG_USEC": str(WATCHDOG_US)})


class ReadyAndWatchdog(unittest.TestCase):
    """The broker is there from the start."""

    def setUp(self):
        under_systemd(self)

    def test_ready_after_the_connect_and_a_cycle_then_pings_and_stopping(self):
        notify = self.notify
        ready = notify.wait_for("READY=1", lambda ns: next((n for n in ns if "READY" in n), None))
        self.assertEqual(ready["READY"], "1")
        # Said with the state it was ready in: a cycle read, the broker connected.
        self.assertRegex(ready["STATUS"], r"^cycle [1-9][0-9]*, last [0-9]+ ms; broker 127\.0\.0\.1:[0-9]+ "
                                          r"connected \(MQTT 5\)$")
        at = notify.index("READY")
        notify.wait_for("three pings after READY=1", lambda ns: True if sum(
            1 for n in ns[at:] if n.get("WATCHDOG") == "1") >= 3 else None)
        with notify.cond:
            self.assertIsNone(next((n for n in notify.notes[:at] if "WATCHDOG" in n), None), notify.notes)
            # Each ping says the status too.
            self.assertTrue(all("STATUS" in n for n in notify.notes[at:] if "WATCHDOG" in n), notify.notes)
        testrig.stop(self.gateway, signal.SIGTERM)
        stopping = notify.wait_for("STOPPING=1", lambda ns: next((n for n in ns if "STOPPING" in n), None))
        self.assertTrue(stopping["STATUS"].startswith("stopping"), stopping)


class WaitingForTheBroker(unittest.TestCase):
    """Nothing listens where the broker is to be until the test starts it:
    the start is extended while the loop turns, and READY=1 comes after
    the connect."""

    def setUp(self):
        self.port = free_port()
        under_systemd(self, broker_args=["--broker", "127.0.0.1:%d" % self.port])

    def test_the_start_is_extended_until_the_broker_takes_the_gateway(self):
        notify = self.notify
        notify.wait_for("two extensions", lambda ns: True if sum(
            1 for n in ns if n.get("EXTEND_TIMEOUT_USEC") == str(WATCHDOG_US)) >= 2 else None)
        with notify.cond:
            self.assertIsNone(notify.index("READY"), notify.notes)
            self.assertIsNone(notify.index("WATCHDOG"), notify.notes)
            self.assertTrue(any(n.get("STATUS", "").endswith("broker 127.0.0.1:%d not connected" % self.port)
                                for n in notify.notes), notify.notes)
        late = Broker(self.rig.workdir, port=self.port)
        self.addCleanup(late.stop)
        ready = notify.wait_for("READY=1", lambda ns: next((n for n in ns if "READY" in n), None))
        self.assertTrue(ready["STATUS"].endswith("broker 127.0.0.1:%d connected (MQTT 5)" % self.port), ready)
        at = notify.index("READY")
        notify.wait_for("a ping after READY=1", lambda ns: True if any(
            n.get("WATCHDOG") == "1" for n in ns[at:]) else None)
        with notify.cond:
            self.assertIsNone(next((n for n in notify.notes[at:] if "EXTEND_TIMEOUT_USEC" in n), None))


if __name__ == "__main__":
    unittest.main()
