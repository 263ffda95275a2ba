# SPDX-License-Identifier: Apache-2.0
"""The gateway's tests' rig: Debian's mosquitto broker on a free loopback
port with a configuration the test writes, mosquitto_sub keeping every
message, the simulator and brannoc-gateway between them. Clients that are
not ours (mosquitto-clients) check what the gateway says; without the
broker or its clients the tests fail.
"""

import json
import os
import select
import shutil
import socket
import subprocess
import threading
import time

import rig as testrig

GATEWAY = os.environ.get("BRANNOC_GATEWAY", "brannoc-gateway")
MOSQUITTO = os.environ.get("BRANNOC_MOSQUITTO", "mosquitto")
MOSQUITTO_SUB = os.environ.get("BRANNOC_MOSQUITTO_SUB", "mosquitto_sub")
MOSQUITTO_PUB = os.environ.get("BRANNOC_MOSQUITTO_PUB", "mosquitto_pub")
GUARD_S = 30

# A project of every kind of variable the gateway publishes, and the
# simulator's memory for it.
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
    """mosquitto on 127.0.0.1 with a configuration of the test's own.

    conf: the configuration after the listener line (default: anonymous
    clients, no persistence); {port} and {workdir} in it are filled in.
    restart() stops it and starts it again on the same port, with the same
    configuration (a broker restarting: with persistence false, it has lost
    every retained message)."""

    def __init__(self, workdir, conf="allow_anonymous true\npersistence false\n", port=None):
        for program in (MOSQUITTO, MOSQUITTO_SUB, MOSQUITTO_PUB):
            if shutil.which(program) is None:
                raise AssertionError("%s is missing: install mosquitto and mosquitto-clients "
                                     "(scripts/deps.sh)" % program)
        self.port = port or free_port()
        self.workdir = workdir
        self.conf = os.path.join(workdir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(("listener {port} 127.0.0.1\n" + conf).format(port=self.port, workdir=workdir))
        self.process = None
        self.start()

    def start(self):
        self.process = testrig.Popen([MOSQUITTO, "-c", self.conf], stdin=subprocess.DEVNULL,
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

    def restart(self):
        self.stop()
        self.start()


class Subscriber:
    """mosquitto_sub on PREFIX/#, every message kept in order. qos: of the
    subscription; session: a client id whose session the broker keeps
    (clean session off), so that it queues the messages of QoS 1 while the
    subscriber is away (a broker restarting)."""

    def __init__(self, port, pattern, client_args=(), qos=0, session=None):
        self.messages = []
        self.cond = threading.Condition()
        kept = ["-c", "-i", session] if session else []
        self.process = testrig.Popen([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(port), "-t", pattern,
                                      "-v", "-q", str(qos)] + kept + list(client_args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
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


def start_gateway(test, project_text, memory, sim_args=(), args=(), broker_conf=None, broker_args=None,
                  client_args=(), rig=None, relay=False, broker_port=None, preexec_fn=None, env=None):
    """The simulator, a broker, a subscriber on gw/# and the gateway between
    them, stopped by the test's clean-ups. broker_conf: the broker's
    configuration (Broker); broker_args: the gateway's broker options in
    place of --broker mqtt://127.0.0.1:PORT; client_args: mosquitto_sub's
    options for that broker (TLS, a user); rig: the line and the simulator
    in place of a testrig.Rig of sim_args and memory (with its workdir,
    host_port, path(), write_file(), stop_sim() and close()); relay: the
    gateway reaches the broker through a TcpRelay, test.relay (the
    subscriber reaches it directly); broker_port: the broker's port
    (default: a free one), for broker_args that name it; preexec_fn: run in
    the gateway's process before it starts (a resource limit); env:
    variables the gateway gets besides this process's."""
    test.rig = rig if rig is not None else testrig.Rig(sim_args=sim_args,
                                                      init="".join("%d %s %d %d\n" % m for m in memory))
    test.addCleanup(test.rig.close)
    if broker_conf:
        test.broker = Broker(test.rig.workdir, broker_conf, port=broker_port)
    else:
        test.broker = Broker(test.rig.workdir, port=broker_port)
    test.addCleanup(test.broker.stop)
    test.client_args = list(client_args)
    test.sub = Subscriber(test.broker.port, "gw/#", client_args)
    test.addCleanup(test.sub.stop)
    project = test.rig.write_file("gw.project", project_text)
    if relay:
        test.relay = TcpRelay(test.broker.port)
        test.addCleanup(test.relay.stop)
    if broker_args is None:
        broker_args = ["--broker", "mqtt://127.0.0.1:%d" % (test.relay.port if relay else test.broker.port)]
    command = [GATEWAY, "--port", test.rig.host_port, "--project", project] + list(broker_args) + [
        "--topic", "gw", "--timeout-ms", "400", "--write-log", test.rig.path("writes.log")] + list(args)
    if testrig.LIBRARY:
        command += ["--library", testrig.LIBRARY]
    test.gateway = testrig.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                                 env=dict(os.environ, **env) if env else None)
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
    command = [MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(test.broker.port), "-t", topic] + test.client_args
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


class TcpRelay:
    """A TCP relay on a free loopback port to 127.0.0.1:target_port, for a
    network that drops: cut() ends every connection through it at once, and
    with refuse=True it then ends each new one as soon as it comes, until
    allow(). connections counts the connections it has passed on."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.wake_r, self.wake_w = socket.socketpair()
        self.cond = threading.Condition()
        self.pairs = {}  # socket: its peer
        self.connections = 0
        self.refusing = False
        self.cut_asked = 0
        self.cuts_done = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _close(self, s):
        peer = self.pairs.pop(s, None)
        s.close()
        if peer is not None:
            self.pairs.pop(peer, None)
            peer.close()

    def _run(self):
        while True:
            with self.cond:
                if self.stopping:
                    break
                if self.cuts_done < self.cut_asked:
                    for s in list(self.pairs):
                        if s in self.pairs:
                            self._close(s)
                    self.cuts_done = self.cut_asked
                    self.cond.notify_all()
                watched = [self.listener, self.wake_r] + list(self.pairs)
            ready, _, _ = select.select(watched, [], [], 0.5)
            with self.cond:
                for s in ready:
                    if s is self.wake_r:
                        s.recv(4096)
                    elif s is self.listener:
                        client, _ = s.accept()
                        if self.refusing:
                            client.close()
                            continue
                        try:
                            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=GUARD_S)
                        except OSError:
                            client.close()
                            continue
                        self.pairs[client] = upstream
                        self.pairs[upstream] = client
                        self.connections += 1
                        self.cond.notify_all()
                    elif s in self.pairs:
                        try:
                            data = s.recv(65536)
                            if data:
                                self.pairs[s].sendall(data)
                        except OSError:
                            data = b""
                        if not data:
                            self._close(s)

    def _wake(self):
        self.wake_w.send(b"x")

    def cut(self, refuse=False):
        """Ends every connection through the relay; returns once they are."""
        with self.cond:
            self.refusing = refuse
            self.cut_asked += 1
            asked = self.cut_asked
            self._wake()
            if not self.cond.wait_for(lambda: self.cuts_done >= asked, GUARD_S):
                raise AssertionError("the relay did not cut its connections")

    def allow(self):
        with self.cond:
            self.refusing = False

    def wait_connections(self, count):
        with self.cond:
            if not self.cond.wait_for(lambda: self.connections >= count, GUARD_S):
                raise AssertionError("%d connections through the relay, not %d" % (self.connections, count))

    def stop(self):
        with self.cond:
            self.stopping = True
            self._wake()
        self.thread.join(GUARD_S)
        for s in list(self.pairs):
            s.close()
        self.pairs.clear()
        for s in (self.listener, self.wake_r, self.wake_w):
            s.close()
