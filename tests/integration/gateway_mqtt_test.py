# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway against brannoc-sim over a socat serial pair, with
Debian's mosquitto broker on a free loopback port, checked with
mosquitto-clients (mosquitto_sub, mosquitto_pub): a client that is not ours;
and against pymodbus's server, a controller we did not write, for its
refusals.

The expected values come from the simulator's --init memory and the sets
the test sends; the expected outcomes are the words the gateway's topics
promise (docs/gateway.md). Without mosquitto or its clients the test fails.
"""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from mqtt_rig import GUARD_S, MEMORY, MOSQUITTO_PUB, MOSQUITTO_SUB, PROJECT, send_set, start_gateway  # noqa: E402
from pymodbus_peer import PymodbusController  # noqa: E402
import relay as relay_mod  # noqa: E402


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
            # '=' is no syntax of a set: the value is refused by its format.
            ("gw/setpoint/set", "5=6", "'5=6' is not a s16 value"),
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
        # mosquitto_pub -l publishes a message a line as it reads them; at
        # the end of its input it may hang in its disconnect (a race of
        # mosquitto-clients 2.0), so its input stays open until every set is
        # answered, and then it is stopped.
        publisher = testrig.Popen([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(self.broker.port), "-t",
                                   "gw/setpoint/set", "-l"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.addCleanup(testrig.stop, publisher)
        publisher.stdin.write("".join("%d\n" % (i + 1) for i in range(count)).encode())
        publisher.stdin.flush()
        results = sub.wait_for("%d results" % count, lambda ms: (
            lambda rs: rs if len(rs) >= count else None)([json.loads(p) for t, p in ms[after:]
                                                          if t == "gw/setpoint/set/result"]))
        publisher.stdin.close()
        testrig.stop(publisher)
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


class SplitValues(unittest.TestCase):
    """--block-size 1: a u32 is read a word a request, so its meta says
    split, never good (the simulator's counter steps it between the two
    requests); a 16-bit value stays good."""

    def setUp(self):
        start_gateway(self, "D 120 1 count u32\nD 100 setpoint s16\n", [(1, "D", 120, 0xFFFF), (1, "D", 100, 5)],
                      sim_args=["--counter", "D120"], args=["--block-size", "1"])

    def test_meta_quality_split(self):
        sub = self.sub
        meta = json.loads(sub.wait_for("count meta", lambda ms: next(
            (p for t, p in ms if t == "gw/count/meta" and json.loads(p)["quality"] != "unknown"), None)))
        self.assertEqual((meta["quality"], meta["last_good"]), ("split", None))
        sub.wait_for("setpoint good", lambda ms: next(
            (p for t, p in ms if t == "gw/setpoint/meta" and json.loads(p)["quality"] == "good"), None))
        self.assertFalse(any(t == "gw/count/meta" and json.loads(p)["quality"] == "good"
                             for t, p in sub.messages), "a value read in two requests is never good")


class PymodbusLine(testrig.Rig):
    """pymodbus's server as the controller, over RTU on TCP: holding
    registers 0..9 of station 1 preloaded with `values`; a request outside
    them is answered with exception 02."""

    def __init__(self, values):
        self.workdir = testrig.temp_dir("rig")
        self.pair = None
        try:
            self.controller = PymodbusController(10, values)
        except Exception:
            testrig.remove_temp_dir(self.workdir)
            raise
        self.host_port = self.controller.port

    def stop_sim(self):
        self.controller.close()


class RefusalsByTheController(unittest.TestCase):
    """A set the controller refuses is published as its refusal, named; a
    variable the controller never answers for has no value. The controller
    is pymodbus, which holds D0..D9: D50 is outside."""

    def setUp(self):
        start_gateway(self, "D 0 inside s16 rw\nD 50 outside s16 rw\n", [], rig=PymodbusLine([11]))

    def test_a_refused_set_and_a_variable_never_read(self):
        sub = self.sub
        sub.wait_value("gw/inside", "11")
        meta = json.loads(sub.wait_for("the meta of D50", lambda ms: next(
            (p for t, p in ms if t == "gw/outside/meta"), None)))
        self.assertEqual((meta["quality"], meta["last_good"]), ("unknown", None))
        self.assertEqual(send_set(self, "gw/outside/set", "5"), "refused by the controller: illegal data address (02)")
        self.assertEqual(send_set(self, "gw/inside/set", "77"), "done")
        sub.wait_value("gw/inside", "77")
        self.assertIsNone(sub.latest("gw/outside"))


class LineLosingWriteReplies(testrig.Rig):
    """The simulator behind a relay on the line that loses the reply to
    every write: the controller carries the write out, the gateway never
    hears so. Reads pass."""

    def __init__(self, memory):
        self.workdir = testrig.temp_dir("rig")
        self.pair = None
        self.relay = relay_mod.Relay("--lose-write-replies")
        try:
            self.sim = testrig.Simulator(self.relay.sim_port, self.workdir,
                                         init="".join("%d %s %d %d\n" % m for m in memory))
        except Exception:
            self.relay.stop()
            testrig.remove_temp_dir(self.workdir)
            raise
        self.host_port = self.relay.host_port
        self.sim_result = None

    def close(self):
        try:
            super().close()
        finally:
            self.relay.stop()


class GivenUpAndReadBack(unittest.TestCase):
    """The acknowledgement of a write is lost (the write carried out) and
    the driver does not resend: the set is given up, read back, and
    published with what the controller holds."""

    def setUp(self):
        start_gateway(self, "D 100 setpoint s16 rw\n", [], rig=LineLosingWriteReplies([(1, "D", 100, 5)]),
                      args=["--retries", "0"])

    def test_a_lost_acknowledgement_is_published_with_the_value_read_back(self):
        self.sub.wait_value("gw/setpoint", "5")
        self.assertEqual(send_set(self, "gw/setpoint/set", "100"),
                         "given up; controller holds 100 (the value written)")
        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, {(1, "D", 100, 100)})
        self.assertEqual(self.rig.relay.stop()["lost"], "1")
