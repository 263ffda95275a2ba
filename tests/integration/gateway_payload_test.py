# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway's plant values on a real broker: Debian's mosquitto on a
free loopback port, brannoc-sim on a socat serial pair, and mosquitto_sub
and mosquitto_pub (clients that are not ours) to read and set them. Each
payload kind once: the plain one (the value as text, its unit in the
meta), --payload json and --group station; and a set in plant units turned
back to the raw value the controller gets.

The expected values are worked out by hand from the simulator's --init
memory and the project's words (docs/gateway.md, docs/project-file.md)."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from mqtt_rig import GATEWAY, GUARD_S, send_set, start_gateway  # noqa: E402

PROJECT = """\
D 100 temp s16 rw scale=0.1 unit=°C decimals=1
D 101 pressure u16 scale=0.01 offset=-1 unit=bar
D 110 3 trio u16
D 120 f f32
"""
# D100 215 (21.5 °C), D101 65535 (654.35 bar), D120/D121 an f32 NaN (low word first).
MEMORY = [(1, "D", 100, 215), (1, "D", 101, 65535), (1, "D", 110, 7), (1, "D", 111, 8), (1, "D", 112, 9),
          (1, "D", 120, 0x0000), (1, "D", 121, 0x7FC0)]


def wait_json(sub, topic, done):
    """The first JSON payload on topic for which done(payload) holds."""
    return sub.wait_for(topic, lambda ms: next((json.loads(p) for t, p in ms if t == topic and done(json.loads(p))),
                                               None))


class PlainPayload(unittest.TestCase):
    def setUp(self):
        start_gateway(self, PROJECT, MEMORY)

    def test_plant_values_and_a_set_in_plant_units(self):
        sub = self.sub
        for topic, value in (("gw/temp", "21.5"), ("gw/pressure", "654.35"), ("gw/trio", "[7,8,9]"), ("gw/f", "nan")):
            sub.wait_value(topic, value)
        meta = wait_json(sub, "gw/temp/meta", lambda m: m["quality"] == "good")
        self.assertEqual((meta["unit"], meta["format"]), ("°C", "s16"))
        self.assertNotIn("unit", json.loads(sub.latest("gw/trio/meta")))
        # 21.55 °C is raw 215.5: rounded a half away from zero, 216; read back, 21.6.
        self.assertEqual(send_set(self, "gw/temp/set", "21.55"), "done")
        sub.wait_value("gw/temp", "21.6")
        self.assertEqual(send_set(self, "gw/temp/set", "3276.8"),
                         "refused: write 'temp=3276.8': '3276.8' is outside -3276.8..3276.7 °C (raw 32768; s16 "
                         "holds -32768..32767)")
        dump, _ = self.rig.stop_sim()
        self.assertIn((1, "D", 100, 216), dump)


class JsonPayload(unittest.TestCase):
    def setUp(self):
        start_gateway(self, PROJECT, MEMORY, args=["--payload", "json", "--group", "station"])

    def test_values_with_unit_quality_and_time_and_one_object_a_station(self):
        sub = self.sub
        temp = wait_json(sub, "gw/temp", lambda p: p["quality"] == "good")
        self.assertEqual((temp["value"], temp["unit"]), (21.5, "°C"))
        self.assertTrue(temp["time"].endswith("Z"), temp)
        self.assertEqual(temp["last_good"], temp["time"])
        self.assertEqual(list(temp), ["value", "unit", "quality", "time", "last_good"])
        trio = wait_json(sub, "gw/trio", lambda p: True)
        self.assertEqual((trio["value"], trio["quality"]), ([7, 8, 9], "good"))
        self.assertNotIn("unit", trio)
        # A float that is no number: never a JSON number, never null.
        f = wait_json(sub, "gw/f", lambda p: True)
        self.assertEqual((f["value"], f["quality"]), ("nan", "nan"))
        group = wait_json(sub, "gw/@1/values", lambda g: len(g["values"]) == 4)
        self.assertEqual(group["values"], {"temp": 21.5, "pressure": 654.35, "trio": [7, 8, 9], "f": "nan"})
        self.assertEqual(group["quality"], {"temp": "good", "pressure": "good", "trio": "good", "f": "nan"})
        # The controller gone: stale, with the time it was last good (a
        # cycle read it well after the first payload, which is not said
        # again while nothing of it changes).
        self.rig.stop_sim()
        stale = wait_json(sub, "gw/temp", lambda p: p["quality"] == "stale")
        self.assertEqual(stale["value"], 21.5)
        self.assertGreaterEqual(stale["last_good"], temp["last_good"])
        self.assertGreater(stale["time"], stale["last_good"])
        wait_json(sub, "gw/@1/values", lambda g: g["quality"]["temp"] == "stale")


class PublishOptionsRefused(unittest.TestCase):
    """Bad publishing options are refused before anything is opened; a
    variable whose topic would be a station's group stops the gateway at
    the start."""

    def test_bad_options_exit_2(self):
        for args, words in ((["--payload", "xml"], "--payload"), (["--group", "line"], "--group"),
                            (["--heartbeat", "0"], "--heartbeat"), (["--heartbeat", "soon"], "--heartbeat")):
            done = testrig.run([GATEWAY, "--port", "/nonexistent/tty", "--project", "/nonexistent/project"] + args,
                               timeout=GUARD_S, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.assertEqual(done.returncode, 2, (args, done.stderr))
            self.assertIn(words.encode(), done.stderr, args)

    def test_a_label_values_in_per_station_mode_with_groups(self):
        start_gateway(self, "@2 D 5 values\n", [(2, "D", 5, 1)], sim_args=["--stations", "2"],
                      args=["--per-station", "--group", "station"])
        self.assertEqual(self.gateway.wait(timeout=GUARD_S), 5)
        self.assertTrue(any("gw/@2/values" in line for line in self.log), self.log)


if __name__ == "__main__":
    unittest.main()
