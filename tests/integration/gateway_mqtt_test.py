# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway against brannoc-sim over a socat serial pair, with
Debian's mosquitto broker on a free loopback port, checked with
mosquitto-clients (mosquitto_sub, mosquitto_pub): a client that is not ours.

The expected values come from the simulator's --init memory and the sets
the test sends; the expected outcomes are the words the gateway's topics
promise (docs/gateway.md). Without mosquitto or its clients the test fails.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

GATEWAY = os.environ.get("BRANNOC_GATEWAY", "brannoc-gateway")
MOSQUITTO = os.environ.get("BRANNOC_MOSQUITTO", "mosquitto")
MOSQUITTO_SUB = os.environ.get("BRANNOC_MOSQUITTO_SUB", "mosquitto_sub")
MOSQUITTO_PUB = os.environ.get("BRANNOC_MOSQUITTO_PUB", "mosquitto_pub")
GUARD_S = 30

PROJECT = """\
D 100 setpoint s16 rw
D 101 limit s16
D 110 3 trio u16
M 5 flag rw
D 120 1 $odd+name f32
"""

# (station, family, address, value); D120/D121 hold f32 1.5, low word first.
MEMORY = [(1, "D", 100, 0xFFFE), (1, "D", 101, 500), (1, "D", 110, 7), (1, "D", 111, 8), (1, "D", 112, 9),
          (1, "M", 5, 1), (1, "D", 120, 0x0000), (1, "D", 121, 0x3FC0)]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1 with a configuration of the test's own."""

    def __init__(self, workdir):
        for program in (MOSQUITTO, MOSQUITTO_SUB, MOSQUITTO_PUB):
            if shutil.which(program) is None:
                raise AssertionError("%s is missing: install mosquitto and mosquitto-clients "
                                     "(scripts/deps.sh)" % program)
        self.port = free_port()
        conf = os.path.join(workdir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % self.port)
        self.process = testrig.Popen([MOSQUITTO, "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + GUARD_S
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    testrig.stop(self.process)
                    raise AssertionError("mosquitto did not start on port %d" % self.port)
                time.sleep(0.05)

    def stop(self):
        testrig.stop(self.process)


class Subscriber:
    """mosquitto_sub on PREFIX/#, every message kept in order."""

    def __init__(self, port, pattern):
        self.messages = []
        self.cond = threading.Condition()
        self.process = testrig.Popen([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(port), "-t", pattern,
                                      "-v", "-q", "0"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            topic, _, payload = raw.decode("utf-8", "replace").rstrip("\n").partition(" ")
            with self.cond:
                self.messages.append((topic, payload))
                self.cond.notify_all()

    def latest(self, topic):
        with self.cond:
            for t, p in reversed(self.messages):
                if t == topic:
                    return p
        return None

    def wait_for(self, what, done):
        """Waits until done(messages) gives something; returns it."""
        deadline = time.monotonic() + GUARD_S
        with self.cond:
            while True:
                found = done(self.messages)
                if found is not None:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("no %s: %r" % (what, self.messages[-40:]))
                self.cond.wait(remaining)

    def wait_value(self, topic, value):
        return self.wait_for("%s = %s" % (topic, value),
                             lambda ms: True if any(t == topic and p == value for t, p in ms) else None)

    def wait_new(self, topic, after):
        """The first message on topic after the first `after` messages."""
        return self.wait_for("message on " + topic,
                             lambda ms: next((p for t, p in ms[after:] if t == topic), None))

    def count(self):
        with self.cond:
            return len(self.messages)

    def stop(self):
        testrig.stop(self.process)
        self.process.stdout.close()


def start_gateway(test, project_text, memory, sim_args=(), args=()):
    """The simulator, a broker, a subscriber on gw/# and the gateway between
    them, stopped by the test's clean-ups."""
    test.rig = testrig.Rig(sim_args=sim_args, init="".join("%d %s %d %d\n" % m for m in memory))
    test.addCleanup(test.rig.close)
    test.broker = Broker(test.rig.workdir)
    test.addCleanup(test.broker.stop)
    test.sub = Subscriber(test.broker.port, "gw/#")
    test.addCleanup(test.sub.stop)
    project = test.rig.write_file("gw.project", project_text)
    command = [GATEWAY, "--port", test.rig.host_port, "--project", project, "--broker",
               "mqtt://127.0.0.1:%d" % test.broker.port, "--topic", "gw", "--timeout-ms", "400",
               "--write-log", test.rig.path("writes.log")] + list(args)
    if testrig.LIBRARY:
        command += ["--library", testrig.LIBRARY]
    test.gateway = testrig.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
    test.log = []

    def read_log():
        for raw in test.gateway.stderr:
            test.log.append(raw.decode("utf-8", "replace").rstrip("\n"))
    reader = threading.Thread(target=read_log, daemon=True)
    reader.start()

    def stop_gateway():
        testrig.stop(test.gateway)
        reader.join(GUARD_S)
        test.gateway.stderr.close()
    test.addCleanup(stop_gateway)


def send_set(test, topic, payload):
    """Publishes a set and returns its result (JSON)."""
    after = test.sub.count()
    command = [MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(test.broker.port), "-t", topic]
    if isinstance(payload, bytes):
        done = testrig.run(command + ["-s"], input=payload, timeout=GUARD_S, stdout=subprocess.DEVNULL)
    else:
        done = testrig.run(command + ["-m", payload], timeout=GUARD_S, stdout=subprocess.DEVNULL)
    test.assertEqual(done.returncode, 0)
    result = json.loads(test.sub.wait_new(topic + "/result", after))
    if isinstance(payload, str) and len(payload) <= 4096 and "\n" not in payload:
        test.assertEqual(result.get("value"), payload, result)
    test.assertIn("time", result)
    test.assertTrue(result["time"].endswith("Z"), result)
    return result["result"]


class GatewayOverMqtt(unittest.TestCase):
    """Values out, sets in, refusals and the last will, on a real broker."""

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY)

    def set(self, topic, payload):
        return send_set(self, topic, payload)

    def test_values_sets_refusals_and_the_last_will(self):
        sub = self.sub
        # Values as the live view shows them, retained; a label made a
        # topic level.
        for topic, value in [("gw/setpoint", "-2"), ("gw/limit", "500"), ("gw/trio", "[7,8,9]"),
                             ("gw/flag", "1"), ("gw/_odd_name", "1.5"), ("gw/status", "online")]:
            sub.wait_value(topic, value)
        meta = json.loads(sub.wait_for("setpoint meta", lambda ms: next(
            (p for t, p in ms if t == "gw/setpoint/meta" and json.loads(p)["quality"] == "good"), None)))
        self.assertEqual((meta["address"], meta["format"], meta["count"], meta["writable"]), ("D100", "s16", 1, True))
        self.assertTrue(meta["last_good"].endswith("Z"), meta)
        meta = json.loads(sub.wait_for("trio meta", lambda ms: next(
            (p for t, p in ms if t == "gw/trio/meta" and json.loads(p)["quality"] == "good"), None)))
        self.assertEqual((meta["address"], meta["format"], meta["count"], meta["writable"]), ("D110", "u16", 3, False))

        # A set of a writable variable reaches the controller; the value
        # read back from it is published.
        self.assertEqual(self.set("gw/setpoint/set", "1234"), "done")
        sub.wait_value("gw/setpoint", "1234")
        self.assertEqual(self.set("gw/flag/set", "0"), "done")
        sub.wait_value("gw/flag", "0")

        # Refusals: nothing of them reaches the controller.
        refusals = [
            ("gw/limit/set", "1", "read-only"),
            ("gw/trio/set", "[1,2,3]", "read-only"),
            ("gw/nothing/set", "1", "no variable"),
            ("gw/setpoint/set", "40000", ""),
            ("gw/setpoint/set", "abc", ""),
            ("gw/setpoint/set", "", "no value"),
            ("gw/setpoint/set", "1,2", "2 values"),
            ("gw/setpoint/set", "5=6", "'='"),
            ("gw/setpoint/set", b"\xff\xfe\x00\x01", "not UTF-8"),
            ("gw/setpoint/set", b"12\n", "control character"),
            ("gw/setpoint/set", "1" * 5000, "longer than 4096"),
            ("gw/flag/set", "2", ""),
        ]
        for topic, payload, words in refusals:
            result = self.set(topic, payload)
            self.assertTrue(result.startswith("refused"), (topic, payload, result))
            self.assertIn(words, result, (topic, payload))
        # Cycles after the last refusal, the values are unchanged (and the
        # dump below shows what the controller holds).
        time.sleep(1.0)
        self.assertEqual(sub.latest("gw/setpoint"), "1234")
        self.assertEqual(sub.latest("gw/limit"), "500")

        # The last will: the gateway killed, the broker says offline.
        testrig.stop(self.gateway, signal.SIGKILL)
        sub.wait_value("gw/status", "offline")
        # The dump holds the units that differ from the start: the two sets
        # done, and nothing of the refused ones.
        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, {(1, "D", 100, 1234), (1, "M", 5, 0)})

    def test_a_flood_of_sets_is_bounded_and_each_is_answered(self):
        sub = self.sub
        sub.wait_value("gw/setpoint", "-2")
        after = sub.count()
        count = 300
        done = testrig.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", "gw/setpoint/set",
                            "-l"], input="".join("%d\n" % (i + 1) for i in range(count)).encode(),
                           timeout=GUARD_S, stdout=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0)
        results = sub.wait_for("%d results" % count, lambda ms: (
            lambda rs: rs if len(rs) >= count else None)([json.loads(p) for t, p in ms[after:]
                                                          if t == "gw/setpoint/set/result"]))
        # Each set answered once, by its value.
        self.assertEqual(sorted(int(r["value"]) for r in results), list(range(1, count + 1)))
        full = "refused: 64 sets wait already, the most the gateway takes"
        self.assertEqual({r["result"] for r in results} - {"done", full}, set())
        # The sets are carried out in the order they came; the last one done
        # is what the controller holds, and the value read from it is
        # published.
        done_values = [int(r["value"]) for r in results if r["result"] == "done"]
        self.assertEqual(done_values, sorted(done_values))
        last_done = done_values[-1]
        with open(self.rig.path("writes.log")) as f:
            states = [line.split("=", 1)[1].strip() for line in f if ".state=" in line]
        self.assertEqual(states, ["done"] * len(done_values))
        sub.wait_value("gw/setpoint", str(last_done))
        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, {(1, "D", 100, last_done)})

    def test_sigterm_ends_cleanly_with_the_status_offline(self):
        self.sub.wait_value("gw/status", "online")
        self.sub.wait_value("gw/setpoint", "-2")
        testrig.stop(self.gateway, signal.SIGTERM)
        self.assertIn(self.gateway.returncode, (0, 6), self.log)
        self.sub.wait_value("gw/status", "offline")
        # Retained: a new subscriber hears it.
        done = testrig.run([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", "gw/status",
                            "-C", "1", "-W", "10"], timeout=GUARD_S, stdout=subprocess.PIPE)
        self.assertEqual(done.stdout.decode().strip(), "offline")


class PerStationTopics(unittest.TestCase):
    """In per-station mode each variable is PREFIX/@STATION/LABEL; a station
    that never answers has meta of quality unknown and no value at all."""

    def setUp(self):
        start_gateway(self, "@1 D 5 temp\n@2 D 5 temp rw\n@3 D 5 gone\n", [(1, "D", 5, 7), (2, "D", 5, 42)],
                      sim_args=["--stations", "1,2"], args=["--per-station", "--retries", "0"])

    def test_station_levels_and_a_value_never_read(self):
        sub = self.sub
        sub.wait_value("gw/@1/temp", "7")
        sub.wait_value("gw/@2/temp", "42")
        meta = json.loads(sub.wait_for("meta of the silent station", lambda ms: next(
            (p for t, p in ms if t == "gw/@3/gone/meta"), None)))
        self.assertEqual((meta["station"], meta["quality"], meta["last_good"]), (3, "unknown", None))
        self.assertEqual(send_set(self, "gw/@2/temp/set", "99"), "done")
        sub.wait_value("gw/@2/temp", "99")
        self.assertIn("read-only", send_set(self, "gw/@1/temp/set", "1"))
        self.assertIsNone(sub.latest("gw/@3/gone"))
        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, {(2, "D", 5, 99)})
