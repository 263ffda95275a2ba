# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway's Home Assistant discovery, read back from a real broker
with mosquitto_sub (homeassistant/#): one retained config per entity of the
project, the component each kind of variable is announced as, and topics
the gateway really uses: the command topic is published to and the state
topic then holds what the controller holds. Without --ha-discovery nothing
is published under homeassistant/.

The expected ids and topics are literals (the hash in the id of "$odd+name"
is sha1sum's); the values come from the simulator's --init memory.
"""

import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from mqtt_rig import GATEWAY, GUARD_S, MEMORY, MOSQUITTO_PUB, PROJECT, Subscriber, send_set, start_gateway  # noqa: E402

# The rig's project (mqtt_rig.PROJECT): each entity's config topic and
# component.
EXPECTED = {
    "homeassistant/number/gw/setpoint/config": "number",
    "homeassistant/sensor/gw/limit/config": "sensor",
    "homeassistant/sensor/gw/trio_0/config": "sensor",
    "homeassistant/sensor/gw/trio_1/config": "sensor",
    "homeassistant/sensor/gw/trio_2/config": "sensor",
    "homeassistant/switch/gw/flag/config": "switch",
    "homeassistant/sensor/gw/_odd_name_cd3baf83/config": "sensor",
}


def wait_configs(sub, topics):
    """The configs on the topics, once each has come (the first of each)."""
    def done(messages):
        found = {}
        for t, p in messages:
            if t in topics and t not in found:
                found[t] = json.loads(p)
        return found if len(found) == len(topics) else None
    return sub.wait_for("configs %s" % sorted(topics), done)


def probe(test, sub, prefix):
    """Publishes PREFIX/probe (not retained) until sub hears it: every
    retained message under its pattern has come before it."""
    deadline = time.monotonic() + GUARD_S
    topic = prefix + "/probe"
    while time.monotonic() < deadline:
        done = testrig.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(test.broker.port), "-t", topic,
                            "-m", "probe"], timeout=GUARD_S, stdout=subprocess.DEVNULL)
        test.assertEqual(done.returncode, 0)
        with sub.cond:
            sub.cond.wait_for(lambda: any(t == topic for t, _ in sub.messages), 0.5)
            if any(t == topic for t, _ in sub.messages):
                return
    raise AssertionError("the probe on %s never came back" % topic)


class HomeAssistantDiscovery(unittest.TestCase):
    """--ha-discovery on the rig's project of every kind of variable."""

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY, args=["--ha-discovery"])

    def subscribe(self):
        sub = Subscriber(self.broker.port, "homeassistant/#")
        self.addCleanup(sub.stop)
        return sub

    def test_each_entity_announced_once_on_the_topics_the_gateway_uses(self):
        ha = self.subscribe()
        configs = wait_configs(ha, EXPECTED)
        for topic, config in configs.items():
            self.assertEqual(topic.split("/")[1], EXPECTED[topic])
            # Available while the gateway and its station say online.
            self.assertEqual([(a["topic"], a["payload_available"], a["payload_not_available"])
                              for a in config["availability"]],
                             [("gw/status", "online", "offline"), ("gw/@1/status", "online", "offline")], topic)
            self.assertEqual(config["availability_mode"], "all")
            self.assertEqual(config["device"]["identifiers"], ["brannoc-gateway:gw"])
            self.assertEqual(config["json_attributes_topic"], config["state_topic"] + "/meta")
        self.sub.wait_value("gw/status", "online")
        self.assertEqual(len({c["unique_id"] for c in configs.values()}), len(EXPECTED))

        # Read-only variables: sensors of what the topics carry.
        limit = configs["homeassistant/sensor/gw/limit/config"]
        self.assertNotIn("command_topic", limit)
        self.sub.wait_value(limit["state_topic"], "500")
        odd = configs["homeassistant/sensor/gw/_odd_name_cd3baf83/config"]
        self.assertEqual(odd["name"], "$odd+name")
        self.sub.wait_value(odd["state_topic"], "1.5")
        # A variable of several values: a sensor per value of its array.
        self.sub.wait_value("gw/trio", "[7,8,9]")
        for i, value in enumerate([7, 8, 9]):
            trio = configs["homeassistant/sensor/gw/trio_%d/config" % i]
            self.assertEqual(trio["state_topic"], "gw/trio")
            self.assertNotIn("command_topic", trio)
            index = re.fullmatch(r"\{\{ value_json\[(\d+)\] \}\}", trio["value_template"])
            self.assertIsNotNone(index, trio)
            self.assertEqual(json.loads(self.sub.latest("gw/trio"))[int(index.group(1))], value)

        # The writable word: a number of the s16 range, commanded where the
        # gateway takes sets.
        setpoint = configs["homeassistant/number/gw/setpoint/config"]
        self.assertEqual((setpoint["min"], setpoint["max"], setpoint["step"]), (-32768, 32767, 1))
        self.sub.wait_value(setpoint["state_topic"], "-2")
        self.assertEqual(send_set(self, setpoint["command_topic"], "1234"), "done")
        self.sub.wait_value(setpoint["state_topic"], "1234")
        # The writable bit: a switch whose off payload turns it off.
        flag = configs["homeassistant/switch/gw/flag/config"]
        self.sub.wait_value(flag["state_topic"], flag["state_on"])
        self.assertEqual(send_set(self, flag["command_topic"], flag["payload_off"]), "done")
        self.sub.wait_value(flag["state_topic"], flag["state_off"])

        # Once for the connect, not every cycle: many cycles have passed.
        probe(self, ha, "homeassistant")
        announced = [t for t, _ in ha.messages if t != "homeassistant/probe"]
        self.assertEqual(sorted(announced), sorted(EXPECTED))

        # A broker that restarts has lost every retained message (no
        # persistence): the gateway announces again on reconnecting.
        self.broker.restart()
        wait_configs(self.subscribe(), EXPECTED)

        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, {(1, "D", 100, 1234), (1, "M", 5, 0)})


class WithoutTheFlag(unittest.TestCase):
    """No --ha-discovery: nothing under homeassistant/."""

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY)

    def test_nothing_is_announced(self):
        # The gateway's values are out, and whatever it published before
        # them is on the broker.
        self.sub.wait_value("gw/setpoint", "-2")
        ha = Subscriber(self.broker.port, "homeassistant/#")
        self.addCleanup(ha.stop)
        probe(self, ha, "homeassistant")
        self.assertEqual({t for t, _ in ha.messages}, {"homeassistant/probe"})


class UnderAnotherPrefix(unittest.TestCase):
    """--ha-prefix: the configs go under it, and nothing under homeassistant/."""

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY, args=["--ha-discovery", "--ha-prefix", "plant/ha"])

    def test_configs_under_the_prefix(self):
        ours = Subscriber(self.broker.port, "plant/ha/#")
        self.addCleanup(ours.stop)
        wait_configs(ours, {"plant/ha" + t[len("homeassistant"):] for t in EXPECTED})
        ha = Subscriber(self.broker.port, "homeassistant/#")
        self.addCleanup(ha.stop)
        probe(self, ha, "homeassistant")
        self.assertEqual({t for t, _ in ha.messages}, {"homeassistant/probe"})


class CollidingIds(unittest.TestCase):
    """Two labels of one id stop the gateway at the start, announcing nothing."""

    def setUp(self):
        start_gateway(self, "D 1 Temp\nD 2 temp\n", [], args=["--ha-discovery"])

    def test_exit_5(self):
        self.assertEqual(self.gateway.wait(GUARD_S), 5)
        said = "project line 2: the label temp gives the Home Assistant id temp"
        deadline = time.monotonic() + GUARD_S  # the log's reader takes the last lines
        while not any(said in line for line in self.log) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(any(said in line for line in self.log), self.log)


class HaOptions(unittest.TestCase):
    """Bad discovery options are refused before anything is opened."""

    def test_bad_options_exit_2(self):
        for args in (["--ha-prefix", "ha"], ["--ha-discovery", "--ha-prefix", "ha/#"],
                     ["--ha-discovery", "--ha-prefix", "$SYS"], ["--ha-discovery", "--ha-prefix", "a//b"]):
            done = testrig.run([GATEWAY, "--port",
                                "/nonexistent/tty", "--project", "/nonexistent/project"] + args,
                               timeout=GUARD_S, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.assertEqual(done.returncode, 2, (args, done.stderr))
            self.assertIn(b"--ha-prefix", done.stderr, args)


if __name__ == "__main__":
    unittest.main()
