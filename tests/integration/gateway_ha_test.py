# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway's Home Assistant discovery, read back from a real broker
with mosquitto_sub (homeassistant/#): one retained config per entity of the
project, the component each kind of variable is announced as, each config
one Home Assistant takes whole (support/ha_components.py: the keys each
component requires and takes), typed by the project's words, and topics
the gateway really uses: the command topic is published to and the state
topic then holds what the controller holds. Without --ha-discovery nothing
is published under homeassistant/.

The expected ids and topics are literals (the hash in the id of "$odd+name"
is sha1sum's); the values come from the simulator's --init memory; the
version is the project's, as the top CMakeLists.txt gives it.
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
from ha_components import problems  # noqa: E402
from mqtt_rig import GATEWAY, GUARD_S, MEMORY, MOSQUITTO_PUB, PROJECT, Subscriber, send_set, start_gateway  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def project_version():
    """The version the top CMakeLists.txt's project() names."""
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        found = re.search(r"^project\(\S+ VERSION (\S+)", f.read(), re.M)
    return found.group(1)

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


def assert_taken(test, configs):
    """Each config is one Home Assistant takes whole for its component."""
    for topic, config in configs.items():
        test.assertEqual(problems(topic.split("/")[1], config), [], (topic, config))


def wait_log(test, said):
    deadline = time.monotonic() + GUARD_S  # the log's reader takes the last lines
    while not any(said in line for line in test.log) and time.monotonic() < deadline:
        time.sleep(0.05)
    test.assertTrue(any(said in line for line in test.log), (said, test.log))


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
        assert_taken(self, configs)
        # The device: the gateway, of the project's version.
        version = project_version()
        said = testrig.run([GATEWAY, "--version"], timeout=GUARD_S, stdout=subprocess.PIPE).stdout.decode()
        self.assertEqual(said.split(), ["brannoc-gateway", version])
        for config in configs.values():
            self.assertEqual((config["device"]["model"], config["device"]["sw_version"]),
                             ("brannoc-gateway", version))
            self.assertEqual(config["origin"]["sw_version"], version)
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

class WithJsonPayloads(unittest.TestCase):
    """--ha-discovery with --payload json: each entity reads the value of
    the JSON payload the gateway publishes on its state topic."""

    def test_entities_read_the_json_value(self):
        start_gateway(self, "D 100 temp s16 scale=0.1 unit=°C\nD 102 3 trio\n",
                      [(1, "D", 100, 215), (1, "D", 102, 7), (1, "D", 103, 8), (1, "D", 104, 9)],
                      args=["--ha-discovery", "--payload", "json"])
        ha = Subscriber(self.broker.port, "homeassistant/#")
        self.addCleanup(ha.stop)
        configs = wait_configs(ha, {"homeassistant/sensor/gw/temp/config": "sensor",
                                    "homeassistant/sensor/gw/trio_0/config": "sensor",
                                    "homeassistant/sensor/gw/trio_1/config": "sensor",
                                    "homeassistant/sensor/gw/trio_2/config": "sensor"})
        assert_taken(self, configs)
        temp = configs["homeassistant/sensor/gw/temp/config"]
        self.assertEqual(temp["value_template"], "{{ value_json.value }}")
        self.assertEqual(json_value(self.sub, temp["state_topic"]), 21.5)
        for i, value in enumerate([7, 8, 9]):
            trio = configs["homeassistant/sensor/gw/trio_%d/config" % i]
            index = re.fullmatch(r"\{\{ value_json\.value\[(\d+)\] \}\}", trio["value_template"])
            self.assertIsNotNone(index, trio)
            self.assertEqual(json_value(self.sub, trio["state_topic"])[int(index.group(1))], value)


def json_value(sub, topic):
    """The "value" of the first JSON payload on topic that has one."""
    def found(messages):
        for t, p in messages:
            if t == topic and "value" in json.loads(p):
                return json.loads(p)["value"]
        return None
    return sub.wait_for("a JSON value on " + topic, found)


# A project of typed entities: the words the components take, and two they
# do not (lines 4 and 5).
TYPED = """\
D 100 temp s16 scale=0.1 unit=°C decimals=1 class=temperature
D 101 setpoint s16 rw scale=0.5 offset=-10 unit=°C class=temperature
M 5 alarm class=problem
M 6 pump rw class=door
D 102 flow u16 unit=m3/h class=volume_flow_rate state=measurement
D 104 starts u32 every=5s state=total_increasing
"""
TYPED_MEMORY = [(1, "D", 100, 215), (1, "D", 101, 50), (1, "M", 5, 1), (1, "D", 102, 12), (1, "D", 104, 3)]
TYPED_CONFIGS = {
    "homeassistant/sensor/gw/temp/config", "homeassistant/number/gw/setpoint/config",
    "homeassistant/binary_sensor/gw/alarm/config", "homeassistant/switch/gw/pump/config",
    "homeassistant/sensor/gw/flow/config", "homeassistant/sensor/gw/starts/config",
}


class TypedEntities(unittest.TestCase):
    """The project's words type what is announced; a word the component
    does not take is left out with a log line naming its project line."""

    def setUp(self):
        start_gateway(self, TYPED, TYPED_MEMORY, args=["--ha-discovery"], relay=True)

    def test_units_classes_and_ranges(self):
        ha = Subscriber(self.broker.port, "homeassistant/#")
        self.addCleanup(ha.stop)
        configs = wait_configs(ha, TYPED_CONFIGS)
        assert_taken(self, configs)

        def typing(name):
            config = next(c for t, c in configs.items() if t.split("/")[3] == name)
            return {k: config.get(k) for k in ("unit_of_measurement", "device_class", "state_class",
                                                "suggested_display_precision")}
        self.assertEqual(typing("temp"), {"unit_of_measurement": "°C", "device_class": "temperature",
                                          "state_class": "measurement", "suggested_display_precision": 1})
        self.assertEqual(typing("setpoint"), {"unit_of_measurement": "°C", "device_class": "temperature",
                                              "state_class": None, "suggested_display_precision": None})
        # s16 x 0.5 - 10: -16394 to 16373.5 in halves.
        setpoint = configs["homeassistant/number/gw/setpoint/config"]
        self.assertEqual((setpoint["min"], setpoint["max"], setpoint["step"]), (-16394, 16373.5, 0.5))
        self.assertEqual(typing("alarm")["device_class"], "problem")
        # Neither Home Assistant refuses: the class is left out.
        self.assertNotIn("device_class", configs["homeassistant/switch/gw/pump/config"])
        self.assertEqual(typing("flow"), {"unit_of_measurement": "m3/h", "device_class": None,
                                          "state_class": "measurement", "suggested_display_precision": None})
        self.assertEqual(typing("starts")["state_class"], "total_increasing")
        wait_log(self, "project line 4: pump: class=door: a switch takes outlet, switch; "
                       "Home Assistant is not told it")
        wait_log(self, "project line 5: flow: class=volume_flow_rate: Home Assistant takes volume_flow_rate "
                       "with m³/h, m³/s, ft³/min, L/h, L/min, L/s, gal/min, mL/s only, not with unit=m3/h")

        # The alarm bit was a sensor before it was a binary sensor: a config
        # of it left on the broker is cleared at the next connect.
        stale = "homeassistant/sensor/gw/alarm/config"
        done = testrig.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", stale, "-r",
                            "-m", json.dumps({"state_topic": "gw/alarm"})], timeout=GUARD_S,
                           stdout=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0)
        ha.wait_value(stale, json.dumps({"state_topic": "gw/alarm"}))
        after = ha.count()
        self.relay.cut()
        # mosquitto_sub shows an empty message as (null).
        self.assertEqual(ha.wait_new(stale, after), "(null)")
        again = Subscriber(self.broker.port, "homeassistant/#")
        self.addCleanup(again.stop)
        probe(self, again, "homeassistant")
        self.assertNotIn(stale, {t for t, _ in again.messages})
        self.assertIn("homeassistant/binary_sensor/gw/alarm/config", {t for t, _ in again.messages})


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
        wait_log(self, "project line 2: the label temp gives the Home Assistant id temp")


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
