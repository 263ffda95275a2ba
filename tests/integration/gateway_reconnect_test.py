# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway through the three failures it must survive, on a real
broker (Debian's mosquitto) and brannoc-sim, everything on 127.0.0.1 and
started and stopped by the test: the broker restarting (it loses every
retained message), the network dropping (a relay between the gateway and
the broker that cuts every connection), and the adapter unplugged (the
serial pair and the simulator gone, then back under the same names).

The expected values come from the simulator's --init memory and the sets
the test sends; the status words, the qualities and the results are the
ones docs/gateway.md promises.
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from mqtt_rig import GUARD_S, MEMORY, MOSQUITTO_PUB, PROJECT, Subscriber, start_gateway  # noqa: E402

# PROJECT's variables: their topics and the values MEMORY gives them.
VALUES = {"gw/setpoint": "-2", "gw/limit": "500", "gw/trio": "[7,8,9]", "gw/flag": "1", "gw/_odd_name": "1.5"}
ONLINE = {"gw/status": "online", "gw/line/status": "online", "gw/@1/status": "online"}


def memory_init(memory):
    return "".join("%d %s %d %d\n" % m for m in memory)


def quality(sub, topic, wanted, after=0):
    """Waits for a meta of topic with this quality, among the messages
    after the first `after`; returns it."""
    return json.loads(sub.wait_for("%s/meta %s" % (topic, wanted), lambda ms: next(
        (p for t, p in ms[after:] if t == topic + "/meta" and json.loads(p)["quality"] == wanted), None)))


def wait_log(test, words, after=0):
    """Waits for a line of the gateway's log holding words, after the first
    `after` lines; returns the index of the line after it."""
    deadline = time.monotonic() + GUARD_S
    while True:
        for i in range(after, len(test.log)):
            if words in test.log[i]:
                return i + 1
        if time.monotonic() > deadline:
            raise AssertionError("no %r in the gateway's log: %r" % (words, test.log[-20:]))
        time.sleep(0.05)


def done_writes(test):
    """The states the write log holds, in order."""
    with open(test.rig.path("writes.log")) as f:
        return [line.split("=", 1)[1].strip() for line in f if ".state=" in line]


def publish(test, topic, payload, *options):
    done = testrig.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(test.broker.port), "-t", topic, "-m", payload,
                        "-q", "1"] + list(options), timeout=GUARD_S, stdout=subprocess.DEVNULL)
    test.assertEqual(done.returncode, 0)


def wait_all(sub, topics):
    for topic, value in topics.items():
        sub.wait_value(topic, value)


class BrokerRestarts(unittest.TestCase):
    """The broker stops and starts again with nothing retained."""

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY)

    def test_the_retained_state_is_back_and_a_set_is_done_once(self):
        wait_all(self.sub, dict(VALUES, **ONLINE))
        # A set on its way to the controller when the broker goes away.
        publish(self, "gw/setpoint/set", "1234")
        wait_log(self, "write D100:s16=1234 queued")
        self.broker.restart()
        wait_log(self, "reconnected to broker")
        # A subscriber that comes after the restart hears every value, meta
        # and status again, from the gateway alone: the broker kept nothing.
        fresh = Subscriber(self.broker.port, "gw/#")
        self.addCleanup(fresh.stop)
        wait_all(fresh, dict(VALUES, **ONLINE, **{"gw/setpoint": "1234"}))
        for topic in VALUES:
            self.assertTrue(quality(fresh, topic, "good")["last_good"].endswith("Z"))
        # The set was carried out once, however the reconnect went.
        self.assertEqual(done_writes(self), ["done"])
        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, {(1, "D", 100, 1234)})


class NetworkDrops(unittest.TestCase):
    """The gateway reaches the broker through a relay that cuts every
    connection; the subscriber reaches the broker directly."""

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY, relay=True)
        wait_all(self.sub, dict(VALUES, **ONLINE))

    def test_reconnect_through_a_cut_and_a_retained_set_is_not_done_again(self):
        sub = self.sub
        # A set its publisher asked the broker to keep: carried out as it
        # comes, and never again when the broker hands it out at the
        # gateway's next subscribe.
        after = sub.count()
        publish(self, "gw/setpoint/set", "77", "-r")
        self.assertEqual(json.loads(sub.wait_new("gw/setpoint/set/result", after))["result"], "done")
        sub.wait_value("gw/setpoint", "77")
        after = sub.count()
        self.relay.cut()
        # The broker saw the connection die: the last will says offline;
        # the gateway comes back through the relay and says online.
        self.assertEqual(sub.wait_new("gw/status", after), "offline")
        self.relay.wait_connections(2)
        sub.wait_for("gw/status online again", lambda ms: True if ("gw/status", "online") in ms[after:] else None)
        refused = json.loads(sub.wait_new("gw/setpoint/set/result", after))
        self.assertTrue(refused["result"].startswith("refused: a set kept by the broker"), refused)
        self.assertEqual(refused["value"], "77")
        self.assertEqual(done_writes(self), ["done"])
        # Cut again while the last gateway still polls: the values and
        # statuses are all there for a new subscriber.
        self.relay.cut()
        self.relay.wait_connections(3)
        fresh = Subscriber(self.broker.port, "gw/#")
        self.addCleanup(fresh.stop)
        wait_all(fresh, dict(VALUES, **ONLINE, **{"gw/setpoint": "77"}))
        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, {(1, "D", 100, 77)})

    def test_a_result_known_while_the_broker_is_away_comes_after_the_reconnect(self):
        sub = self.sub
        # Without the simulator a write takes its time-outs to be given up,
        # so the network is gone by the time its outcome is known.
        self.rig.stop_sim()
        sub.wait_value("gw/@1/status", "offline")
        sub.wait_value("gw/line/status", "offline")
        after = sub.count()
        publish(self, "gw/setpoint/set", "5")
        line = wait_log(self, "write D100:s16=5 queued")
        self.relay.cut(refuse=True)
        wait_log(self, "given up", line)
        self.assertIsNone(next((p for t, p in sub.messages[after:] if t == "gw/setpoint/set/result"), None))
        self.relay.allow()
        result = json.loads(sub.wait_new("gw/setpoint/set/result", after))
        self.assertEqual((result["result"], result["value"]), ("given up; outcome unknown", "5"))
        self.assertEqual(done_writes(self), ["given up; outcome unknown"])


class UnpluggableLine(testrig.Rig):
    """The simulator on a serial pair whose ends are fixed links in the
    rig's folder: unplug() ends the simulator and the pair (the gateway's
    port goes away), plug() makes both again under the same names, the
    simulator starting from the same memory."""

    def __init__(self, memory, sim_args=()):
        self.workdir = testrig.temp_dir("rig")
        self.init = memory_init(memory)
        self.sim_args = list(sim_args)
        self.pair = self.sim = None
        try:
            self.plug()
        except Exception:
            self.close()
            raise
        self.host_port = self.pair.host_end

    def plug(self):
        self.pair = testrig.SerialPair(link_dir=self.workdir)
        self.sim = testrig.Simulator(self.pair.sim_end, self.workdir, self.sim_args, self.init)

    def unplug(self):
        result = self.stop_sim()
        self.pair.close()
        self.pair = None
        return result

    def stop_sim(self):
        # Each simulator plugged in is stopped once, and the next one may
        # come.
        result = self.sim.stop() if self.sim is not None else None
        self.sim = None
        return result


class AdapterUnplugged(unittest.TestCase):
    """The serial adapter goes away and comes back while the gateway runs."""

    def setUp(self):
        self.line = UnpluggableLine(MEMORY)
        start_gateway(self, PROJECT, MEMORY, rig=self.line)

    def test_values_stale_and_statuses_offline_then_good_and_online_again(self):
        sub = self.sub
        wait_all(sub, dict(VALUES, **ONLINE))
        for topic in VALUES:
            quality(sub, topic, "good")
        after = sub.count()
        self.line.unplug()
        wait_log(self, "lost the port")
        for topic in VALUES:
            meta = quality(sub, topic, "stale", after)
            self.assertTrue(meta["last_good"].endswith("Z"), meta)
        sub.wait_for("line and station offline", lambda ms: True if {
            ("gw/line/status", "offline"), ("gw/@1/status", "offline")} <= set(ms[after:]) else None)
        # The gateway itself stays online, and no value is published while
        # nothing is read: the retained ones are the last read.
        self.assertEqual(sub.latest("gw/status"), "online")
        self.assertEqual([t for t, p in sub.messages[after:] if t in VALUES], [])
        after = sub.count()
        self.line.plug()
        wait_log(self, "reopened")
        for topic in VALUES:
            quality(sub, topic, "good", after)
        sub.wait_for("line and station online", lambda ms: True if {
            ("gw/line/status", "online"), ("gw/@1/status", "online")} <= set(ms[after:]) else None)
        self.assertEqual(sub.latest("gw/status"), "online")


class StationStatuses(unittest.TestCase):
    """Per station: one answers, one never does; the line is online while
    any station answers."""

    def setUp(self):
        start_gateway(self, "@1 D 5 temp\n@3 D 5 gone\n", [(1, "D", 5, 7)], sim_args=["--stations", "1"],
                      args=["--per-station", "--retries", "0"])

    def test_a_silent_station_is_offline_in_its_own_topic(self):
        sub = self.sub
        wait_all(sub, {"gw/@1/temp": "7", "gw/@1/status": "online", "gw/line/status": "online",
                       "gw/@3/status": "offline"})
        self.assertEqual(quality(sub, "gw/@3/gone", "unknown")["last_good"], None)
        # The station answers no cycle: it is never said online.
        self.assertNotIn(("gw/@3/status", "online"), sub.messages)
        # A clean stop: the line and the stations offline, then the gateway.
        testrig.stop(self.gateway)
        sub.wait_value("gw/status", "offline")
        tail = sub.messages[-4:]
        self.assertEqual(set(tail), {("gw/line/status", "offline"), ("gw/@1/status", "offline"),
                                     ("gw/@3/status", "offline"), ("gw/status", "offline")})
        self.assertEqual(tail[-1], ("gw/status", "offline"))


class StatusTopicsReserved(unittest.TestCase):
    """A variable whose topic would be a station's status stops the gateway
    at the start."""

    def test_a_label_status_in_per_station_mode(self):
        start_gateway(self, "@2 D 5 status\n", [(2, "D", 5, 1)], sim_args=["--stations", "2"], args=["--per-station"])
        self.assertEqual(self.gateway.wait(timeout=GUARD_S), 5)
        wait_log(self, "gw/@2/status")


if __name__ == "__main__":
    unittest.main()
