#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The gateway's figures: brannoc-gateway between a Modbus RTU controller we
did not write (pymodbus's server, in this process) and Debian's mosquitto
broker, with mosquitto_sub and mosquitto_pub as the MQTT clients.

    gateway_figures.py --gateway PATH --host PATH --library PATH --project FILE
                       [--baud 115200,19200] [--samples 200] [--window-s 10]

The line: the gateway opens a pseudo-terminal; a relay in this process
passes each chunk of bytes on to the controller (RTU frames over a loopback
TCP connection to pymodbus) and back only when it would have crossed a line
at the baud (11 bits a character), and keeps the controller's 3.5-character
turnaround before a reply: a paced line, as brannoc-sim's --pace-baud.

For each baud, one after the other:
  host     WINDOW s of brannoc-host run --no-view on the same line: the
           CPU of polling without the gateway's front end
  quiet    WINDOW s of the gateway without changes: its CPU for polling
  change   SAMPLES times: a register of the project set in the controller's
           memory at t0 (at a random phase of the cycle), t1 when
           mosquitto_sub gets the new value (its own receive time stamp)
  set      SAMPLES times: a set written to mosquitto_pub -l at t0, t1 when
           the controller's memory holds it (a hook in pymodbus's data
           store), and t2 when the set's result ("done") reaches
           mosquitto_sub
  flood    WINDOW s with every unit the plan reads changing every 10 ms: the
           gateway's and the broker's CPU over the window (user and system
           time of all their threads, /proc/PID/task/*/schedstat, the
           scheduler's nanoseconds behind utime + stime of /proc/PID/stat),
           divided by the messages mosquitto_sub got in it
  run      the same over the whole run, from the gateway's first value on
The cycle is measured on the line (requests the relay passed, divided by
the plan's requests a cycle) and printed next to the plan's bus time.
Prints a table, then each figure against its target: change -> MQTT (speed, and setpoint in a block of one register)
at most one cycle + 5 ms at the 99th percentile and half a cycle + 5 ms
at the median; set -> memory at most the plan's longest exchange (its
request, the 3.5-character turnaround and its reply on the line) + 5 ms
at the 99th percentile; set -> result at most 0.4 cycle + 5 ms there
(the cycle: the quiet window's on the line). --strict exits 1 when a
target is missed; exits 1 when a sample does not come within its guard.
Beside the change's targets, its floor: a change that comes just after its
block was read waits a whole cycle, then the block's turnaround and reply
on the line.

The broker runs with set_tcp_nodelay true, as a gateway's broker should
(docs/gateway.md): else a set that follows another message to the gateway
within 40 ms waits for the gateway's delayed acknowledgement of it
(Nagle's algorithm).
"""

import argparse
import asyncio
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import (GUARD_S, MOSQUITTO_PUB, Subscriber, block_of, cpu_seconds, fail,  # noqa: E402
                           percentile, plan_of, project_with_rw, rig, timer_slack_1ns, wire_register)
from mqtt_rig import Broker  # noqa: E402
from relay import open_pty, write_all  # noqa: E402

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext  # noqa: E402
from pymodbus.server.async_io import ModbusTcpServer  # noqa: E402
from pymodbus.transaction import ModbusRtuFramer  # noqa: E402

PREFIX = "bench"
# The broker sends each message at once (see above).
BROKER_CONF = "allow_anonymous true\npersistence false\nset_tcp_nodelay true\n"
# The variable whose changes are timed, and the one the sets write (made rw).
CHANGED = "speed"
# A second variable whose changes are timed, in a block of one register:
# its reply takes well under the 5 ms the change's targets allow.
CHANGED_SHORT = "setpoint"
SET = "setpoint"


class Watched(ModbusSequentialDataBlock):
    """Holding registers that note when one address is written."""

    def __init__(self, size, watched):
        super().__init__(0, [0] * size)
        self.watched = watched
        self.writes = []  # (time_ns, value)
        self.cond = threading.Condition()

    def setValues(self, address, values):
        super().setValues(address, values)
        if address <= self.watched < address + len(values):
            with self.cond:
                self.writes.append((time.time_ns(), values[self.watched - address]))
                self.cond.notify_all()


class Controller:
    """pymodbus's RTU server over TCP on 127.0.0.1, in a thread of its own."""

    def __init__(self, watched):
        self.hr = Watched(65536, watched)
        self.co = ModbusSequentialDataBlock(0, [0] * 65536)
        slave = ModbusSlaveContext(hr=self.hr, co=self.co, di=ModbusSequentialDataBlock(0, [0] * 65536),
                                   ir=ModbusSequentialDataBlock(0, [0] * 65536), zero_mode=True)
        self.context = ModbusServerContext(slaves={1: slave}, single=False)
        self.ready = threading.Event()
        self.loop = None
        self.port = None
        threading.Thread(target=lambda: asyncio.run(self._serve()), daemon=True).start()
        if not self.ready.wait(GUARD_S):
            fail("pymodbus's server did not start")

    async def _serve(self):
        self.loop = asyncio.get_running_loop()
        server = ModbusTcpServer(self.context, framer=ModbusRtuFramer, address=("127.0.0.1", 0))
        asyncio.ensure_future(server.serve_forever())
        await server.serving
        self.port = server.server.sockets[0].getsockname()[1]
        self.ready.set()
        await asyncio.Event().wait()

    def in_loop(self, action):
        """Runs action() on the server's thread, between two requests; returns
        the time (ns) it ran."""
        done = threading.Event()
        stamp = []

        def run():
            action()
            stamp.append(time.time_ns())
            done.set()
        self.loop.call_soon_threadsafe(run)
        if not done.wait(GUARD_S):
            fail("pymodbus's server thread does not answer")
        return stamp[0]


class PacedLine:
    """The gateway's pseudo-terminal and a TCP connection to the controller,
    bytes passed on as a line at `baud` would carry them."""

    def __init__(self, baud, controller_port):
        import socket
        self.char_s = 11.0 / baud
        self.turnaround_s = 3.5 * self.char_s
        self.master, self._slave, self.name = open_pty()
        self.sock = socket.create_connection(("127.0.0.1", controller_port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.lock = threading.Lock()
        self.line_free = 0.0
        self.last = None  # direction of the last chunk on the line
        self.requests = 0
        self.stopping = False
        threading.Thread(target=self._pass, args=("request",), daemon=True).start()
        threading.Thread(target=self._pass, args=("reply",), daemon=True).start()

    def _pass(self, direction):
        timer_slack_1ns()
        while not self.stopping:
            try:
                chunk = os.read(self.master, 4096) if direction == "request" else self.sock.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                start = max(time.monotonic(), self.line_free)
                if direction == "reply" and self.last == "request":
                    start = max(start, self.line_free + self.turnaround_s)
                if direction == "request" and self.last != "request":
                    self.requests += 1
                self.last = direction
                self.line_free = start + len(chunk) * self.char_s
                due = self.line_free
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if direction == "request":
                self.sock.sendall(chunk)
            else:
                write_all(self.master, chunk)

    def close(self):
        self.stopping = True
        self.sock.close()


def run_baud(args, baud, seed):
    blocks, totals = plan_of(args.host, args.bench_project, args.library, baud)
    changed = wire_register(blocks, "D", 10)
    setpoint = wire_register(blocks, "D", 100)
    controller = Controller(setpoint)
    line = PacedLine(baud, controller.port)
    workdir = rig.temp_dir("bench")
    result = {"baud": baud, "bus_ms": totals["cycle_ms"], "longest_ms": totals["longest_exchange_ms"],
              "changed_reply_ms": totals["reply_ms"][block_of(blocks, "D", 10)[0]],
              "short_reply_ms": totals["reply_ms"][block_of(blocks, "D", 100)[0]]}

    # brannoc-host alone on the same line first: what polling costs without
    # the gateway's front end.
    host = rig.Popen([args.host, "run", "--port", line.name, "--baud", str(baud), "--project", args.bench_project,
                      "--library", args.library, "--no-view", "--seconds", str(args.window_s + 4)],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    t0, h0, r0 = time.time_ns(), cpu_seconds(host.pid), line.requests
    time.sleep(args.window_s)
    t1, h1, r1 = time.time_ns(), cpu_seconds(host.pid), line.requests
    if host.poll() is not None:
        fail("brannoc-host ended early (exit %s)" % host.returncode)
    result["host"] = {"seconds": (t1 - t0) / 1e9, "cpu": h1 - h0, "cycle_ms": (t1 - t0) / 1e6 * len(blocks) / max(1, r1 - r0)}
    try:
        host.wait(GUARD_S)
    finally:
        rig.stop(host)
    if host.returncode != 0:
        fail("brannoc-host ended with exit status %d" % host.returncode)

    broker = Broker(workdir, conf=BROKER_CONF)
    sub = Subscriber(broker.port, [PREFIX + "/#"])
    gateway = rig.Popen([args.gateway, "--port", line.name, "--baud", str(baud), "--project", args.bench_project,
                         "--library", args.library, "--broker", "mqtt://127.0.0.1:%d" % broker.port,
                         "--topic", PREFIX, "--write-log", os.path.join(workdir, "writes.log")],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=open(os.path.join(workdir, "gateway.log"), "w"))
    pub = rig.Popen([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                     "%s/%s/set" % (PREFIX, SET), "-q", "0", "-l"], stdin=subprocess.PIPE,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rng = random.Random(seed)
    topic_changed = "%s/%s" % (PREFIX, CHANGED)
    try:
        sub.wait(0, lambda t, p: t == topic_changed and p == "0", "first value of " + topic_changed)
        run_start = (time.time_ns(), cpu_seconds(gateway.pid), cpu_seconds(broker.process.pid))

        def window(name, changing):
            stop = threading.Event()

            def flood():
                n = 0
                while not stop.wait(0.010):
                    n += 1

                    def change(n=n):
                        for _, _, units, function, wire in blocks:
                            table = controller.hr if function == 3 else controller.co
                            table.setValues(wire, [(n + i) % (2 if function == 1 else 100) for i in range(units)])
                    controller.in_loop(change)
            if changing:
                threading.Thread(target=flood, daemon=True).start()
            t0, g0, b0, r0 = time.time_ns(), cpu_seconds(gateway.pid), cpu_seconds(broker.process.pid), line.requests
            time.sleep(args.window_s)
            t1, g1, b1, r1 = time.time_ns(), cpu_seconds(gateway.pid), cpu_seconds(broker.process.pid), line.requests
            stop.set()
            time.sleep(0.5)  # the last publishes of the window arrive
            seconds = (t1 - t0) / 1e9
            messages = sub.published_between(t0, t1)
            result[name] = {"seconds": seconds, "messages": messages, "gateway_cpu": g1 - g0,
                            "broker_cpu": b1 - b0, "cycle_ms": seconds * 1e3 * len(blocks) / max(1, r1 - r0)}

        window("quiet", False)

        # Changes in the controller to their MQTT message: speed's, then
        # setpoint's (before the sets write it).
        cycle_s = result["quiet"]["cycle_ms"] / 1e3
        for key, register, topic, first in (("change", changed, topic_changed, 1000),
                                            ("change_short", setpoint, "%s/%s" % (PREFIX, CHANGED_SHORT), 3000)):
            latencies = []
            for i in range(args.samples):
                time.sleep(rng.uniform(0, cycle_s))
                value = first + i
                after = sub.count()
                t0 = controller.in_loop(lambda: controller.hr.setValues(register, [value]))
                t1, _, _ = sub.wait(after, lambda t, p: t == topic and p == str(value),
                                    "message of %s = %d" % (topic, value))
                latencies.append((t1 - t0) / 1e6)
            result[key] = latencies

        # Sets to the controller's memory, and to their result.
        to_memory, to_result, to_broker = [], [], []
        topic_set = "%s/%s/set" % (PREFIX, SET)
        topic_result = topic_set + "/result"
        for i in range(args.samples):
            time.sleep(rng.uniform(0, cycle_s))
            value = 2000 + i
            after = sub.count()
            with controller.hr.cond:
                writes = len(controller.hr.writes)
            t0 = time.time_ns()
            pub.stdin.write(b"%d\n" % value)
            pub.stdin.flush()
            with controller.hr.cond:
                if not controller.hr.cond.wait_for(lambda: len(controller.hr.writes) > writes, GUARD_S):
                    fail("the set %d did not reach the controller" % value)
                stamp, written = controller.hr.writes[writes]
            if written != value:
                fail("the controller got %d for the set %d" % (written, value))
            t2, _, payload = sub.wait(after, lambda t, p: t == topic_result and '"value":"%d"' % value in p,
                                      "result of the set %d" % value)
            if '"result":"done"' not in payload:
                fail("the set %d: %s" % (value, payload))
            tb, _, _ = sub.wait(after, lambda t, p: t == topic_set and p == str(value), "the set %d" % value)
            to_broker.append((tb - t0) / 1e6)
            to_memory.append((stamp - t0) / 1e6)
            to_result.append((t2 - t0) / 1e6)
        result["set"], result["result"], result["broker"] = to_memory, to_result, to_broker

        window("flood", True)
        t1, g1, b1 = time.time_ns(), cpu_seconds(gateway.pid), cpu_seconds(broker.process.pid)
        result["run"] = {"seconds": (t1 - run_start[0]) / 1e9, "gateway_cpu": g1 - run_start[1],
                         "broker_cpu": b1 - run_start[2], "messages": sub.published_between(run_start[0], t1)}
        if gateway.poll() is not None:
            fail("the gateway ended (exit %s)" % gateway.returncode)
    finally:
        pub.stdin.close()
        for process in (pub, gateway, sub.process):
            rig.stop(process)
        sub.process.stdout.close()
        broker.stop()
        line.close()
        rig.remove_temp_dir(workdir)
    return result


def main():
    parser = argparse.ArgumentParser()
    for name in ("gateway", "host", "library", "project"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--baud", default="115200,19200")
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--window-s", type=float, default=10.0)
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--samples-file", help="write every sample (ms) there as JSON, a baud an entry")
    args = parser.parse_args()
    timer_slack_1ns()

    # The project, with the set variable made writable.
    folder = rig.temp_dir("bench")
    args.bench_project = project_with_rw(args.project, SET, folder)

    results = [run_baud(args, int(baud), seed) for seed, baud in enumerate(args.baud.split(","))]
    rig.remove_temp_dir(folder)
    if args.samples_file:
        with open(args.samples_file, "w") as f:
            json.dump([{key: r[key] for key in ("baud", "change", "change_short", "set", "result", "broker")} |
                       {"cycle_ms": r["quiet"]["cycle_ms"], "longest_ms": r["longest_ms"]} for r in results], f)

    print("%-7s %9s %9s | %-17s | %-17s | %-17s" % ("baud", "bus ms", "cycle ms", "change -> MQTT ms",
                                                    "set -> memory ms", "set -> result ms"))
    print("%-7s %9s %9s | %8s %8s | %8s %8s | %8s %8s" % ("", "(plan)", "(line)", "median", "p99", "median",
                                                          "p99", "median", "p99"))
    for r in results:
        cells = []
        for key in ("change", "set", "result"):
            cells += [statistics.median(r[key]), percentile(r[key], 99)]
        print("%-7d %9.2f %9.2f | %8.2f %8.2f | %8.2f %8.2f | %8.2f %8.2f" % (
            (r["baud"], r["bus_ms"], r["quiet"]["cycle_ms"]) + tuple(cells)))
    for r in results:
        print("%-7d of the sets' time, mosquitto_pub to mosquitto_sub: median %.2f ms, p99 %.2f ms" % (
            r["baud"], statistics.median(r["broker"]), percentile(r["broker"], 99)))
    print()
    print("%-7s %-7s %9s %11s %16s %15s %16s" % ("baud", "window", "seconds", "messages/s", "CPU %",
                                                  "gateway us/msg", "broker us/msg"))
    for r in results:
        h = r["host"]
        print("%-7d %-7s %9.1f %11s %16.2f %15s %16s   (brannoc-host's CPU, alone on the line; cycle %.2f ms)" % (
            r["baud"], "host", h["seconds"], "-", 100 * h["cpu"] / h["seconds"], "-", "-", h["cycle_ms"]))
        for name in ("quiet", "flood", "run"):
            w = r[name]
            # Without changes the few messages are the meta's refreshes: CPU
            # per message means nothing there.
            per = lambda cpu: "%.1f" % (cpu * 1e6 / w["messages"]) if name != "quiet" and w["messages"] else "-"
            print("%-7d %-7s %9.1f %11.1f %16.2f %15s %16s" % (
                r["baud"], name, w["seconds"], w["messages"] / w["seconds"], 100 * w["gateway_cpu"] / w["seconds"],
                per(w["gateway_cpu"]), per(w["broker_cpu"])))
        q, f = r["quiet"], r["flood"]
        extra = f["messages"] - q["messages"] * f["seconds"] / q["seconds"]
        if extra > 0:
            print("%-7d %-7s %s" % (r["baud"], "", "the flood's messages beyond the quiet window's: gateway %.1f us, "
                                    "broker %.1f us each" % (
                                        (f["gateway_cpu"] - q["gateway_cpu"] * f["seconds"] / q["seconds"]) * 1e6 / extra,
                                        (f["broker_cpu"] - q["broker_cpu"] * f["seconds"] / q["seconds"]) * 1e6 / extra)))
    print("(%d samples each; change: a register set in pymodbus's memory at a random phase of the cycle, to "
          "mosquitto_sub's receive stamp; set: written to mosquitto_pub -l; CPU %%: the gateway's run time over the "
          "window, of one processor, /proc/PID/task/*/schedstat)" % args.samples)
    print()
    missed = 0
    for r in results:
        missed += print_targets(r)
    return 1 if args.strict and missed else 0


def print_targets(r):
    """Each latency against its target; returns how many were missed."""
    cycle = r["quiet"]["cycle_ms"]
    rows = [
        ("change -> MQTT, median", statistics.median(r["change"]), cycle / 2 + 5, "half a cycle + 5 ms"),
        ("change -> MQTT, p99", percentile(r["change"], 99), cycle + 5, "one cycle + 5 ms"),
        ("%s's, median" % CHANGED_SHORT, statistics.median(r["change_short"]), cycle / 2 + 5, "half a cycle + 5 ms"),
        ("%s's, p99" % CHANGED_SHORT, percentile(r["change_short"], 99), cycle + 5, "one cycle + 5 ms"),
        ("set -> memory, p99", percentile(r["set"], 99), r["longest_ms"] + 5,
         "the longest exchange (%.2f ms) + 5 ms" % r["longest_ms"]),
        ("set -> result, p99", percentile(r["result"], 99), 0.4 * cycle + 5, "0.4 cycle + 5 ms"),
    ]
    missed = 0
    print("%-7d targets, the cycle %.2f ms on the line:" % (r["baud"], cycle))
    for name, value, limit, text in rows:
        met = value <= limit
        missed += 0 if met else 1
        print("%-7s %-24s %8.2f ms = %5.2f cycles  <= %-38s = %8.2f ms  %s" % (
            "", name, value, value / cycle, text, limit, "met" if met else "MISSED"))
    for name, reply_ms in ((CHANGED, r["changed_reply_ms"]), (CHANGED_SHORT, r["short_reply_ms"])):
        print("%-7s %-24s %8.2f ms: one cycle, then %s's block's turnaround and reply (%.2f ms) on the line" % (
            "", "change -> MQTT, floor", cycle + reply_ms, name, reply_ms))
    return missed


if __name__ == "__main__":
    sys.exit(main())
