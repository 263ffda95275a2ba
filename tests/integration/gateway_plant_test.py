# SPDX-License-Identifier: Apache-2.0
"""The example plant (examples/plant.project, with the simulator holding
examples/plant-sim.init) as docs/gateway.md, "From registers to a plant",
shows it: the project passes brannoc-host check; the Node-RED flow
(examples/node-red-plant-flow.json) is a flow Node-RED imports, whose every
topic is one the gateway publishes for the project or takes sets on, and
whose set is carried out; Home Assistant is told the entities of the
documentation's table, each config one it takes whole.

The flow and the documentation are read as they are; their topics are the
gateway's default prefix, brannoc, which the rig's gateway has as gw.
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
from mqtt_rig import GUARD_S, MOSQUITTO_PUB, Subscriber, start_gateway  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PROJECT = os.path.join(SOURCE, "examples", "plant.project")
INIT = os.path.join(SOURCE, "examples", "plant-sim.init")
FLOW = os.path.join(SOURCE, "examples", "node-red-plant-flow.json")
DOC = os.path.join(SOURCE, "docs", "gateway.md")
# How the demo runs the simulator for the plant (scripts/demo --gateway).
SIM_ARGS = ["--demo", "--counter", "D300"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def init_memory():
    """The simulator's init file as (station, family, address, value)."""
    memory = []
    for line in read(INIT).splitlines():
        fields = line.split("#", 1)[0].split()
        if fields:
            memory.append((int(fields[0]), fields[1], int(fields[2]), int(fields[3])))
    return memory


def ours(topic):
    """A topic of the flow under the rig's prefix."""
    assert topic.startswith("brannoc/"), topic
    return "gw/" + topic[len("brannoc/"):]


def ha_view():
    """The table of docs/gateway.md's "What Home Assistant shows": object
    id: (component, unit, device class, state class), "" for none."""
    text = read(DOC)
    start = text.index("### What Home Assistant shows")
    rows = {}
    for line in text[start:].splitlines()[1:]:
        if line.startswith("#"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 5 or not cells[0].startswith("`"):
            continue
        plain = [c.strip("`") if c != "" else "" for c in cells[:5]]
        rows[plain[0]] = tuple("" if c == "-" else c for c in plain[1:5])
    return rows


class ThePlantProject(unittest.TestCase):
    def test_check_takes_it(self):
        command = [testrig.HOST, "check", "--project", PROJECT]
        if testrig.LIBRARY:
            command += ["--library", testrig.LIBRARY]
        done = testrig.run(command, timeout=GUARD_S, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().strip(), "valid: %s, 20 variables" % PROJECT)


class TheNodeRedFlow(unittest.TestCase):
    """The flow is an array of nodes Node-RED imports: unique ids, wires and
    tabs and brokers that name nodes of the flow."""

    def test_is_a_flow(self):
        nodes = json.loads(read(FLOW))
        self.assertIsInstance(nodes, list)
        ids = [n["id"] for n in nodes]
        self.assertEqual(len(ids), len(set(ids)))
        by_id = {n["id"]: n for n in nodes}
        for n in nodes:
            self.assertIsInstance(n.get("type"), str, n)
            if "z" in n:
                self.assertEqual(by_id[n["z"]]["type"], "tab", n)
            for output in n.get("wires", []):
                for target in output:
                    self.assertIn(target, by_id, n)
            if n["type"] in ("mqtt in", "mqtt out"):
                self.assertEqual(by_id[n["broker"]]["type"], "mqtt-broker", n)
                self.assertNotIn("+", n["topic"])
                self.assertNotIn("#", n["topic"])
            if n["type"] == "mqtt out":
                # The gateway refuses a retained set.
                self.assertEqual(n["retain"], "false", n)


class ThePlantOnTheGateway(unittest.TestCase):
    def setUp(self):
        start_gateway(self, read(PROJECT), init_memory(), sim_args=SIM_ARGS, args=["--ha-discovery"])

    def test_the_flows_topics_and_set(self):
        nodes = json.loads(read(FLOW))
        by_id = {n["id"]: n for n in nodes}
        subscribed = [ours(n["topic"]) for n in nodes if n["type"] == "mqtt in"]
        # Each topic the flow reads is one the gateway publishes (retained:
        # the flow has it as soon as it connects).
        for topic in subscribed:
            if not topic.endswith("/set/result"):
                self.sub.wait_for("a message on " + topic, lambda ms, t=topic: True if any(m == t for m, _ in ms)
                                  else None)
        sets = [n for n in nodes if n["type"] == "mqtt out"]
        self.assertTrue(sets)
        for out in sets:
            topic = ours(out["topic"])
            self.assertTrue(topic.endswith("/set"), topic)
            # The flow reads the set's result.
            self.assertIn(topic + "/result", subscribed)
            injects = [n for n in nodes if n["type"] == "inject" and out["id"] in sum(n["wires"], [])]
            self.assertEqual(len(injects), 1, out)
            payload = injects[0]["payload"]
            after = self.sub.count()
            done = testrig.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", topic,
                                "-q", out["qos"], "-m", payload], timeout=GUARD_S, stdout=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 0)
            result = json.loads(self.sub.wait_new(topic + "/result", after))
            self.assertEqual((result["result"], result["value"]), ("done", payload), by_id[out["id"]])
        dump, _ = self.rig.stop_sim()
        # The pump speed the flow sets, D202.
        self.assertIn((1, "D", 202, 60), dump)

    def test_home_assistant_is_told_the_documented_entities(self):
        view = ha_view()
        self.assertTrue(view)
        ha = Subscriber(self.broker.port, "homeassistant/#")
        self.addCleanup(ha.stop)
        topics = {"homeassistant/%s/gw/%s/config" % (component, object_id)
                  for object_id, (component, _, _, _) in view.items()}
        configs = ha.wait_for("the configs of the documented entities",
                              lambda ms: (lambda found: found if len(found) == len(topics) else None)(
                                  {t: json.loads(p) for t, p in ms if t in topics}))
        for topic, config in configs.items():
            component, object_id = topic.split("/")[1], topic.split("/")[3]
            self.assertEqual(problems(component, config), [], (topic, config))
            self.assertEqual(view[object_id][1:], (config.get("unit_of_measurement", ""),
                                                  config.get("device_class", ""), config.get("state_class", "")),
                             topic)
        # The whole project is told, and every word of it Home Assistant
        # takes: no line of the log says one was left out (those come
        # before the count).
        said = "brannoc-gateway: %d entities announced to Home Assistant under homeassistant/" % len(view)
        deadline = time.monotonic() + GUARD_S  # the log's reader takes the last lines
        while said not in self.log and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(said, self.log)
        self.assertEqual([line for line in self.log if "Home Assistant is not told" in line], [])
        self.assertTrue(all(re.fullmatch(r"[a-z0-9_]+", object_id) for object_id in view))


if __name__ == "__main__":
    unittest.main()
