# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway on MQTT 5 against Debian's mosquitto and its clients:
a result topic the broker's ACL denies (its PUBACK "not authorised",
0x87), the broker stopped and started again while sets are carried out,
a broker that takes MQTT 3.1.1 alone (mosquitto behind a gate that answers
a CONNECT of 5 as such a broker does), a set's answer on its response
topic (mosquitto_pub -D), a lost keep-alive and a stop while the broker is
frozen (SIGSTOP).

The expected values come from the simulator's --init memory and the sets
the test sends; the words are the ones docs/gateway.md promises.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from mqtt_rig import (GUARD_S, MEMORY, MOSQUITTO_PUB, MOSQUITTO_SUB, PROJECT, Subscriber, free_port,  # noqa: E402
                      start_gateway)

PROBE = os.environ.get("BRANNOC_CONNECT_PROBE", "gateway_connect_probe")

# A broker that keeps its clients' sessions and its messages across a stop
# (SIGTERM saves them), and logs every publish it denies; as root, which
# reads the test's files (mosquitto drops to its own user otherwise).
KEEPING = """\
allow_anonymous true
persistence true
persistence_location {workdir}/
log_dest file {workdir}/broker.log
log_type all
user root
"""


def memory_rig():
    return testrig.Rig(init="".join("%d %s %d %d\n" % m for m in MEMORY))


def wait_log(test, words, count=1):
    """Waits until count lines of the gateway's log hold words; returns them."""
    deadline = time.monotonic() + GUARD_S
    while True:
        found = [line for line in list(test.log) if words in line]
        if len(found) >= count:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("no %r in the gateway's log: %r" % (words, test.log[-20:]))
        time.sleep(0.05)


def publish(test, topic, payload, *options):
    done = testrig.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(test.broker.port), "-t", topic, "-m", payload,
                        "-q", "1"] + list(options), timeout=GUARD_S, stdout=subprocess.DEVNULL)
    test.assertEqual(done.returncode, 0)


def results(sub, topic):
    """The results on topic, by their set's value (each value once)."""
    out = {}
    with sub.cond:
        for t, p in sub.messages:
            if t == topic:
                r = json.loads(p)
                out.setdefault(r["value"], r["result"])
    return out


def broker_denials(test, topic):
    path = os.path.join(test.rig.workdir, "broker.log")
    if not os.path.exists(path):
        return 0
    with open(path, errors="replace") as f:
        return sum(1 for line in f if "Denied PUBLISH" in line and "'%s'" % topic in line)


class RefusedByTheAcl(unittest.TestCase):
    """The ACL denies the gateway the result topic of one variable: the
    broker answers each result with 0x87, the gateway says so once, holds
    them, and delivers them once the broker takes them."""

    def setUp(self):
        rig = memory_rig()
        self.acl = rig.path("acl")
        with open(self.acl, "w") as f:
            f.write("topic readwrite gw/#\ntopic readwrite app/#\ntopic deny gw/setpoint/set/result\n")
        start_gateway(self, PROJECT, MEMORY, rig=rig, broker_conf=KEEPING + "acl_file {workdir}/acl\n")
        # Every result, at QoS 1 in a session the broker keeps.
        self.results = Subscriber(self.broker.port, "gw/+/set/result", qos=1, session="results-" + str(os.getpid()))
        self.addCleanup(self.results.stop)
        self.answers = Subscriber(self.broker.port, "app/#", ["-V", "mqttv5", "-F", "%t %D|%p"])
        self.addCleanup(self.answers.stop)
        self.sub.wait_value("gw/setpoint", "-2")

    def test_refused_results_are_said_once_held_and_delivered_when_taken(self):
        publish(self, "gw/setpoint/set", "1234")
        wait_log(self, "the broker refused the result on gw/setpoint/set/result (Not authorized, 0x87)")
        publish(self, "gw/setpoint/set", "1235")
        # A set with a response topic is answered there, though its result
        # is refused as well.
        publish(self, "gw/setpoint/set", "1236", "-V", "mqttv5", "-D", "PUBLISH", "response-topic", "app/answers",
                "-D", "PUBLISH", "correlation-data", "req-1236")
        answer = self.answers.wait_for("the answer", lambda ms: next(
            (p for t, p in ms if t == "app/answers"), None))
        correlation, _, payload = answer.partition("|")
        self.assertEqual(correlation, "req-1236")
        self.assertEqual((json.loads(payload)["result"], json.loads(payload)["value"]), ("done", "1236"))
        self.sub.wait_for("three denials", lambda _: True if broker_denials(
            self, "gw/setpoint/set/result") >= 3 else None)
        # A set of another variable is answered as ever.
        publish(self, "gw/flag/set", "0")
        self.results.wait_for("flag result", lambda _: results(self.results, "gw/flag/set/result") or None)
        self.assertEqual(results(self.results, "gw/setpoint/set/result"), {})

        # The ACL mended, the broker started again: the held results go.
        with open(self.acl, "w") as f:
            f.write("topic readwrite gw/#\ntopic readwrite app/#\n")
        self.broker.restart()
        got = self.results.wait_for("the held results", lambda _: (
            lambda rs: rs if {"1234", "1235"} <= set(rs) else None)(results(self.results, "gw/setpoint/set/result")))
        self.assertEqual((got["1234"], got["1235"]), ("done", "done"))
        wait_log(self, "the broker takes gw/setpoint/set/result again")
        self.assertEqual(len(wait_log(self, "the broker refused the result on")), 1, self.log)


class BrokerStopsDuringSets(unittest.TestCase):
    """Five times, sets are sent and the broker is stopped and started
    again while they are carried out; a subscriber at QoS 1 in a session
    the broker keeps counts the results."""

    ROUNDS = 5
    SETS = 20

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY, broker_conf=KEEPING)
        self.results = Subscriber(self.broker.port, "gw/+/set/result", qos=1, session="count-" + str(os.getpid()))
        self.addCleanup(self.results.stop)
        self.sub.wait_value("gw/setpoint", "-2")

    def test_every_set_the_gateway_took_has_its_result(self):
        value = 0
        for round_ in range(self.ROUNDS):
            if round_ > 0:
                wait_log(self, "reconnected to broker", round_)
            for _ in range(self.SETS):
                value += 1
                publish(self, "gw/setpoint/set", str(value))
            self.broker.restart()
        wait_log(self, "reconnected to broker", self.ROUNDS)
        # The sets the gateway heard: each was queued as a write, and said
        # so in its log (a set sent while it was away is not heard).
        heard = set()
        for line in list(self.log):
            if "write D100:s16=" in line and line.endswith(" queued"):
                heard.add(line.split("write D100:s16=")[1].split()[0])
        self.assertGreater(len(heard), 0, self.log)
        got = self.results.wait_for("a result of each set heard", lambda _: (
            lambda rs: rs if heard <= set(rs) else None)(results(self.results, "gw/setpoint/set/result")))
        self.assertEqual(set(got) - {str(v) for v in range(1, value + 1)}, set())
        self.assertEqual(set(got[v] for v in heard) - {"done"}, set(), got)


class Mqtt311Gate:
    """A broker of MQTT 3.1.1 alone, made of mosquitto: a relay on a free
    port that answers a CONNECT of MQTT 5 with the CONNACK of 3.1.1
    "unacceptable protocol version" (return code 1) and closes, as such a
    broker does, and passes any other connection on to mosquitto."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.refused = 0
        self.sockets = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.sockets.append(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    @staticmethod
    def _read(s, count):
        data = b""
        while len(data) < count:
            chunk = s.recv(count - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def _serve(self, client):
        try:
            head = self._read(client, 1)
            length, shift, raw = 0, 0, b""
            while True:  # the remaining length, a variable byte integer
                b = self._read(client, 1)
                raw += b
                length |= (b[0] & 0x7F) << shift
                shift += 7
                if not b[0] & 0x80:
                    break
            body = self._read(client, length)
            level = body[6] if len(body) > 6 else 0  # after the protocol name "MQTT"
            if level == 5:
                self.refused += 1
                client.sendall(b"\x20\x02\x00\x01")
                client.close()
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=GUARD_S)
            upstream.settimeout(None)
            self.sockets.append(upstream)
            upstream.sendall(head + raw + body)
            threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
            self._pipe(client, upstream)
        except OSError:
            client.close()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.listener.close()
        for s in self.sockets:
            s.close()


class BrokerOfMqtt311(unittest.TestCase):
    """The broker refuses MQTT 5: the gateway connects with 3.1.1, says so,
    and publishes and takes sets as ever."""

    def test_the_gateway_falls_back_and_says_so(self):
        port = free_port()
        gate_holder = {}

        def gate_args():
            return ["--broker", "mqtt://127.0.0.1:%d" % gate_holder["gate"].port]
        # The gate is in front of the broker start_gateway makes on port.
        gate = Mqtt311Gate(port)
        gate_holder["gate"] = gate
        self.addCleanup(gate.stop)
        start_gateway(self, PROJECT, MEMORY, broker_port=port, broker_args=gate_args())
        line = wait_log(self, "connected to broker")[0]
        self.assertIn("with MQTT 3.1.1: the broker refused MQTT 5", line)
        self.assertGreaterEqual(gate.refused, 1)
        self.sub.wait_value("gw/setpoint", "-2")
        after = self.sub.count()
        publish(self, "gw/setpoint/set", "77")
        self.assertEqual(json.loads(self.sub.wait_new("gw/setpoint/set/result", after))["result"], "done")
        self.sub.wait_value("gw/status", "online")


class ARequestWithAResponseTopic(unittest.TestCase):
    """MQTT 5's request/response: a set with a response topic and
    correlation data gets its result there too."""

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY)
        self.sub.wait_value("gw/setpoint", "-2")

    def test_the_answer_on_the_response_topic_with_its_correlation_data(self):
        answers = Subscriber(self.broker.port, "app/answers/#", ["-V", "mqttv5", "-F", "%t %D|%p"])
        self.addCleanup(answers.stop)
        after = self.sub.count()
        for value, topic in (("1234", "gw/setpoint/set"), ("9", "gw/limit/set")):
            publish(self, topic, value, "-V", "mqttv5", "-D", "PUBLISH", "response-topic", "app/answers/" + value,
                    "-D", "PUBLISH", "correlation-data", "c-" + value)
        got = answers.wait_for("two answers", lambda ms: ms if len(ms) >= 2 else None)
        by_topic = {t: p.partition("|") for t, p in got}
        correlation, _, payload = by_topic["app/answers/1234"]
        self.assertEqual((correlation, json.loads(payload)["result"], json.loads(payload)["value"]),
                         ("c-1234", "done", "1234"))
        correlation, _, payload = by_topic["app/answers/9"]
        self.assertEqual(correlation, "c-9")
        self.assertTrue(json.loads(payload)["result"].startswith("refused: limit is read-only"), payload)
        # And on the result topics, the same.
        result = json.loads(self.sub.wait_new("gw/setpoint/set/result", after))
        self.assertEqual((result["result"], result["value"]), ("done", "1234"))


class FrozenBroker(unittest.TestCase):
    """The broker stops answering (SIGSTOP) with its connections open."""

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY)
        self.sub.wait_value("gw/setpoint", "-2")
        self.sub.wait_value("gw/status", "online")
        self.addCleanup(self.thaw)

    def thaw(self):
        if self.broker.process.poll() is None:
            self.broker.process.send_signal(signal.SIGCONT)

    def test_a_stop_says_what_the_broker_did_not_take(self):
        self.broker.process.send_signal(signal.SIGSTOP)
        testrig.stop(self.gateway, signal.SIGTERM)
        self.assertIn(self.gateway.returncode, (0, 6), self.log)
        line = wait_log(self, "stopped; the broker did not take")[0]
        # The last diag goes with QoS 1 as the statuses do, and is said with them.
        self.assertIn("the status on gw/@1/status, gw/diag, gw/line/status, gw/status", line)
        self.assertFalse(any("disconnected from the broker" in line for line in self.log), self.log)

    def test_a_lost_keep_alive_is_said_as_such(self):
        # The gateway's client with a keep-alive of 5 s (the gateway's is
        # 30 s): connected, then the broker frozen.
        probe = testrig.Popen([PROBE, "--broker", "127.0.0.1:%d" % self.broker.port, "--keepalive", "5",
                               "--until-lost"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(testrig.stop, probe)
        first = probe.stdout.readline().decode().strip()
        self.assertEqual(first, "connected 127.0.0.1")
        self.broker.process.send_signal(signal.SIGSTOP)
        out, _ = probe.communicate(timeout=GUARD_S)
        self.assertEqual(out.decode().strip(),
                         "lost the broker did not answer the keep-alive ping within 5 s: the broker, or the network "
                         "to it, stalled")
        self.assertEqual(probe.returncode, 0)


if __name__ == "__main__":
    unittest.main()
