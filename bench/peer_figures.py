#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway and brannoc-host next to their peers, in one run.

    peer_figures.py --gateway PATH --host PATH --sim PATH --library PATH --project FILE
                    [--cache DIR] [--baud 115200] [--samples 200] [--window-s 20]
                    [--nodered-period-ms 100]

The gateway's peer is Node-RED with node-red-contrib-modbus, installed from
npm into the cache folder (default build/bench-peers) at the versions of
PINS, with the package-lock.json npm makes there; the host's is pymodbus's
ModbusTcpClient (Debian's python3-pymodbus). Each reads the project's read
plan, the same blocks (function, wire address, units), from a simulator of
its own: brannoc-sim --modbus-tcp --pace-baud BAUD --demo, every reply sent
when it would have crossed an RTU line at the baud, and the demo's inputs,
timers and counters moving every 200 ms on both. Both MQTT sides publish to
one mosquitto:

  brannoc-gateway  --port modbus-tcp:..., topics gw/LABEL (a value when it
                   changes)
  Node-RED         a modbus-read node a block, every --nodered-period-ms,
                   into a filter node (rbe: a block's values only when they
                   changed) and an mqtt out node: topics nodered/BLOCK, the
                   block's values as a JSON array, retained, QoS 0

and then, with no broker,

  brannoc-host     run --no-view, polling
  pymodbus         ModbusTcpClient reading the blocks one after another,
                   in a process of its own

For each pair, a window of WINDOW s: each process's CPU time (user and
system, every thread: /proc/PID/task/*/schedstat), divided by the read
requests its simulator took off the connection meanwhile (from the
simulator's frame log), its resident memory (VmRSS) at the end of the
window, and its cycle: the window over the requests, times the plan's
blocks. Then SAMPLES times, at a random phase: speed (D10) written in both
simulators' memory by a client of this process (ModbusTcpClient, a
connection of its own), the change's moment taken as the write's reply
less the time the simulator paces it by; until mosquitto_sub receives the
new value on each side (its own receive stamp). Latencies in ms and in the
side's own cycles.

Without node or npm, Node-RED's side is left out (said so) and the rest
runs. Exits 1 when a sample does not come within its guard, or npm cannot
install the pinned versions.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import (GUARD_S, PacedSim, Subscriber, Writer, block_of, cpu_seconds, fail,  # noqa: E402
                           percentile, plan_of, rig, rss_bytes, timer_slack_1ns)
from mqtt_rig import Broker  # noqa: E402

# Node-RED and its Modbus nodes, exactly: versions that install from the
# registry alone (later node-red-contrib-modbus fetch a dependency from
# elsewhere) and run on Node.js 20 (npm --engine-strict checks every
# package of the tree).
PINS = {"node-red": "4.1.15", "node-red-contrib-modbus": "5.23.3"}
NPM_GUARD_S = 900
CHANGED = ("D", 10, "speed")
GATEWAY_PREFIX = "gw"
NODERED_PREFIX = "nodered"


def installed_version(cache, package):
    try:
        with open(os.path.join(cache, "node_modules", package, "package.json")) as f:
            return json.load(f).get("version")
    except (OSError, ValueError):
        return None


def install_nodered(cache):
    """The pinned packages in cache/node_modules; npm runs only when one is
    missing or at another version. Returns the path of Node-RED's red.js."""
    os.makedirs(cache, exist_ok=True)
    if not all(installed_version(cache, p) == v for p, v in PINS.items()) or \
            not os.path.exists(os.path.join(cache, "package-lock.json")):
        manifest = {"name": "brannoc-bench-peers", "private": True, "description": "made by bench/peer_figures.py",
                    "dependencies": dict(PINS)}
        with open(os.path.join(cache, "package.json"), "w") as f:
            json.dump(manifest, f, indent=2)
            f.write("\n")
        print("installing %s with npm into %s" % (", ".join("%s@%s" % kv for kv in PINS.items()), cache), flush=True)
        # No install scripts: the serial port's binding (which the Modbus
        # nodes bring and a TCP client never loads) comes prebuilt.
        try:
            done = rig.run(["npm", "install", "--no-audit", "--no-fund", "--engine-strict", "--ignore-scripts",
                            "--save-exact"], cwd=cache, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=NPM_GUARD_S, universal_newlines=True)
        except subprocess.TimeoutExpired:
            fail("npm install did not finish within %d s" % NPM_GUARD_S)
        if done.returncode != 0:
            fail("npm install failed (exit %d):\n%s" % (done.returncode, done.stdout[-4000:]))
        for package, version in PINS.items():
            if installed_version(cache, package) != version:
                fail("npm left %s at %s, not %s" % (package, installed_version(cache, package), version))
    return os.path.join(cache, "node_modules", "node-red", "red.js")


def nodered_flow(blocks, sim, broker_port, period_ms):
    """The flow: the Modbus client, a read node a block, one filter, one MQTT out."""
    tcp_port = sim.address[1]
    flow = [
        {"id": "tab", "type": "tab", "label": "bench"},
        {"id": "c0ffee0000000001", "type": "modbus-client", "name": "controller", "clienttype": "tcp", "bufferCommands": True,
         "stateLogEnabled": False, "queueLogEnabled": False, "failureLogEnabled": True, "tcpHost": "127.0.0.1",
         "tcpPort": str(tcp_port), "tcpType": "DEFAULT", "serialPort": "/dev/null", "serialType": "RTU-BUFFERD",
         "serialBaudrate": "9600", "serialDatabits": "8", "serialStopbits": "1", "serialParity": "none",
         "serialConnectionDelay": "100", "serialAsciiResponseStartDelimiter": "0x3A", "unit_id": "1",
         "commandDelay": "1", "clientTimeout": "1000", "reconnectOnTimeout": True, "reconnectTimeout": "2000",
         "parallelUnitIdsAllowed": True},
        {"id": "c0ffee0000000002", "type": "mqtt-broker", "name": "mosquitto", "broker": "127.0.0.1", "port": str(broker_port),
         "clientid": "bench-nodered", "autoConnect": True, "usetls": False, "protocolVersion": "4",
         "keepalive": "60", "cleansession": True},
        {"id": "changed", "type": "rbe", "z": "tab", "func": "rbe", "gap": "", "start": "", "inout": "out",
         "septopics": True, "property": "payload", "topi": "topic", "wires": [["out"]]},
        {"id": "out", "type": "mqtt out", "z": "tab", "topic": "", "qos": "0", "retain": "true", "broker": "c0ffee0000000002",
         "wires": []},
    ]
    types = {1: "Coil", 2: "Input", 3: "HoldingRegister", 4: "InputRegister"}
    for index, (_, _, units, function, wire) in enumerate(blocks):
        flow.append({"id": "read%d" % index, "type": "modbus-read", "z": "tab", "name": "",
                     "topic": "%s/%d" % (NODERED_PREFIX, index), "showStatusActivities": False,
                     "logIOActivities": False, "showErrors": True, "unitid": "1", "dataType": types[function],
                     "adr": str(wire), "quantity": str(units), "rate": str(period_ms), "rateUnit": "ms",
                     "delayOnStart": False, "startDelayTime": "", "server": "c0ffee0000000001", "useIOFile": False,
                     "ioFile": "", "useIOForPayload": False, "emptyMsgOnFail": False,
                     "wires": [["changed"], []]})
    return flow


NODERED_SETTINGS = """\
// Made by bench/peer_figures.py: headless (no editor, no HTTP), no telemetry.
module.exports = {
    flowFile: "flows.json",
    credentialSecret: false,
    httpAdminRoot: false,
    httpNodeRoot: false,
    telemetry: { enabled: false, updateNotification: false },
    logging: { console: { level: "warn", metrics: false, audit: false } },
    editorTheme: { projects: { enabled: false } },
};
"""


def start_nodered(red_js, workdir, flow):
    with open(os.path.join(workdir, "flows.json"), "w") as f:
        json.dump(flow, f, indent=1)
    settings = os.path.join(workdir, "settings.js")
    with open(settings, "w") as f:
        f.write(NODERED_SETTINGS)
    log = open(os.path.join(workdir, "node-red.log"), "w")
    try:
        return rig.Popen([shutil.which("node"), red_js, "--settings", settings, "--userDir", workdir],
                         cwd=workdir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    finally:
        log.close()


def pymodbus_master(argv):
    """A child process: reads the blocks one after another from a Modbus TCP
    server until SIGTERM; READY after its first pass."""
    parser = argparse.ArgumentParser(prog="peer_figures.py pymodbus-master")
    parser.add_argument("--address", required=True)
    parser.add_argument("--blocks", required=True, help="FUNCTION:WIRE:UNITS,...")
    args = parser.parse_args(argv)
    from pymodbus.client import ModbusTcpClient
    host, port = args.address.rsplit(":", 1)
    client = ModbusTcpClient(host, int(port), timeout=GUARD_S)
    if not client.connect():
        fail("ModbusTcpClient could not connect to %s" % args.address)
    readers = {1: client.read_coils, 2: client.read_discrete_inputs, 3: client.read_holding_registers,
               4: client.read_input_registers}
    blocks = [tuple(int(x) for x in b.split(":")) for b in args.blocks.split(",")]
    first = True
    while True:
        for function, wire, units in blocks:
            if readers[function](wire, units, slave=1).isError():
                fail("pymodbus: the read of %d units at %d failed" % (units, wire))
        if first:
            print("READY", flush=True)
            first = False


class Side:
    """One process measured against its own simulator."""

    def __init__(self, name, process, sim):
        self.name, self.process, self.sim = name, process, sim
        self.window = None
        self.latencies = []

    def snapshot(self):
        if self.process.poll() is not None:
            fail("%s ended (exit %s)" % (self.name, self.process.returncode))
        return time.time_ns(), cpu_seconds(self.process.pid), self.sim.count()


def measure_window(sides, seconds, blocks, sub=None, prefixes=None):
    starts = [s.snapshot() for s in sides]
    time.sleep(seconds)
    for i, (side, (t0, c0, r0)) in enumerate(zip(sides, starts)):
        t1, c1, r1 = side.snapshot()
        requests = r1 - r0
        if requests <= 0:
            fail("%s read nothing in %.0f s" % (side.name, seconds))
        side.window = {"seconds": (t1 - t0) / 1e9, "cpu": c1 - c0, "requests": requests,
                       "rss": rss_bytes(side.process.pid),
                       "cycle_ms": (t1 - t0) / 1e6 * len(blocks) / requests}
        if sub is not None:
            side.window["messages"] = sub.published_between(t0, t1, prefixes[i] + "/")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "pymodbus-master":
        return pymodbus_master(sys.argv[2:])
    parser = argparse.ArgumentParser()
    for name in ("gateway", "host", "sim", "library", "project"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--cache", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                         "bench-peers"))
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--window-s", type=float, default=20.0)
    parser.add_argument("--nodered-period-ms", type=int, default=100)
    args = parser.parse_args()
    timer_slack_1ns()

    missing = [p for p in ("node", "npm") if shutil.which(p) is None]
    red_js = None
    if missing:
        print("peer_figures: Node-RED left out: %s not found (install Node.js 20 and npm to compare the gateway "
              "with Node-RED)" % " and ".join(missing), flush=True)
    else:
        red_js = install_nodered(os.path.abspath(args.cache))

    blocks, totals = plan_of(args.host, args.project, args.library, args.baud)
    changed_block, changed_register, changed_offset = block_of(blocks, CHANGED[0], CHANGED[1])
    rng = random.Random(1)
    workdir = rig.temp_dir("bench")
    broker = Broker(workdir)
    sub = Subscriber(broker.port, [GATEWAY_PREFIX + "/#", NODERED_PREFIX + "/#"])
    sims = [PacedSim(args.sim, args.baud, "bench"), PacedSim(args.sim, args.baud, "bench")]
    writers = [Writer(s.address, args.baud) for s in sims]
    processes = []
    pairs = []  # (ours, its peer or None)
    try:
        # The MQTT pair.
        with open(os.path.join(workdir, "gateway.log"), "w") as log:
            gateway = rig.Popen([args.gateway, "--port", sims[0].port, "--baud", str(args.baud), "--project",
                                 args.project, "--library", args.library, "--broker",
                                 "mqtt://127.0.0.1:%d" % broker.port, "--topic", GATEWAY_PREFIX],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        processes.append(gateway)
        sides = [Side("brannoc-gateway", gateway, sims[0])]
        if red_js:
            nodered_dir = rig.temp_dir("nodered")
            nodered = start_nodered(red_js, nodered_dir, nodered_flow(blocks, sims[1], broker.port,
                                                                      args.nodered_period_ms))
            processes.append(nodered)
            sides.append(Side("Node-RED %s, node-red-contrib-modbus %s" % (PINS["node-red"],
                                                                             PINS["node-red-contrib-modbus"]),
                              nodered, sims[1]))
        topic_gw = "%s/%s" % (GATEWAY_PREFIX, CHANGED[2])
        topic_nr = "%s/%d" % (NODERED_PREFIX, changed_block)

        def nodered_holds(payload, value):
            try:
                return json.loads(payload)[changed_offset] == value
            except (ValueError, TypeError, IndexError, KeyError):
                return False

        matches = [lambda t, p, v: t == topic_gw and p == str(v), lambda t, p, v: t == topic_nr and nodered_holds(p, v)]
        sub.wait(0, lambda t, p: t == topic_gw, "first value of " + topic_gw)
        if red_js:
            sub.wait(0, lambda t, p: t == topic_nr, "first value of %s (Node-RED, log in %s)" % (topic_nr,
                                                                                                nodered_dir))
        for side in sides:
            side.sim.wait_reads(4 * len(blocks), side.process, side.name)
        measure_window(sides, args.window_s, blocks, sub, [GATEWAY_PREFIX, NODERED_PREFIX])
        longest_cycle_s = max(s.window["cycle_ms"] for s in sides) / 1e3
        for i in range(args.samples):
            time.sleep(rng.uniform(0, longest_cycle_s))
            value = 1000 + i
            after = sub.count()
            changed_at = [w.write(changed_register, value) for w in writers[:len(sides)]]
            for side, t0, match in zip(sides, changed_at, matches):
                t1, _, _ = sub.wait(after, lambda t, p: match(t, p, value),
                                    "message of %s = %d from %s" % (CHANGED[2], value, side.name))
                side.latencies.append((t1 - t0) / 1e6)
        for process in processes:
            rig.stop(process)
        processes = []
        pairs.append((sides[0], sides[1] if len(sides) > 1 else None))

        # The host and pymodbus, no broker.
        host = rig.Popen([args.host, "run", "--port", sims[0].port, "--baud", str(args.baud), "--project",
                          args.project, "--library", args.library, "--no-view",
                          "--seconds", str(int(args.window_s + 3 * GUARD_S))],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(host)
        block_list = ",".join("%d:%d:%d" % (function, wire, units) for _, _, units, function, wire in blocks)
        master, _ = rig.start_ready([sys.executable, os.path.abspath(__file__), "pymodbus-master", "--address",
                                     "%s:%d" % sims[1].address, "--blocks", block_list], "the pymodbus master")
        processes.append(master)
        import pymodbus
        sides = [Side("brannoc-host run", host, sims[0]),
                 Side("pymodbus %s ModbusTcpClient" % pymodbus.__version__, master, sims[1])]
        for side in sides:
            side.sim.wait_reads(4 * len(blocks), side.process, side.name)
        measure_window(sides, args.window_s, blocks)
        pairs.append((sides[0], sides[1]))
    finally:
        for process in processes:
            rig.stop(process)
        for w in writers:
            w.close()
        for s in sims:
            s.close()
        sub.stop()
        broker.stop()
        rig.remove_temp_dir(workdir)

    print("%d blocks (%s), brannoc-sim --modbus-tcp --pace-baud %d --demo for each; plan's bus time %.2f ms" % (
        len(blocks), os.path.basename(args.project), args.baud, totals["line_ms"]))
    print("%-50s %9s %9s %12s %8s %9s | %-23s | %-23s" % (
        "", "requests", "cycle", "CPU ms per", "RSS", "messages", "change -> MQTT median", "change -> MQTT p99"))
    print("%-50s %9s %9s %12s %8s %9s | %10s %12s | %10s %12s" % (
        "", "a second", "ms", "1000 req.", "MB", "a second", "ms", "cycles", "ms", "cycles"))
    for side in [side for pair in pairs for side in pair if side is not None]:
        w = side.window
        cells = ["%9.1f" % (w["requests"] / w["seconds"]), "%9.2f" % w["cycle_ms"],
                 "%12.1f" % (w["cpu"] * 1e6 / w["requests"]), "%8.1f" % (w["rss"] / 1e6),
                 "%9s" % ("%.1f" % (w["messages"] / w["seconds"]) if "messages" in w else "-")]
        if side.latencies:
            for value in (statistics.median(side.latencies), percentile(side.latencies, 99)):
                cells += ["%10.1f" % value, "%12.2f" % (value / w["cycle_ms"])]
        else:
            cells += ["%10s" % "-", "%12s" % "-"] * 2
        print("%-50s %s %s %s %s %s | %s %s | %s %s" % ((side.name,) + tuple(cells)))

    for ours, peer in pairs:
        if peer is not None:
            cpu = (peer.window["cpu"] / peer.window["requests"]) / (ours.window["cpu"] / ours.window["requests"])
            print("%s against %s: CPU a request %.1f times, RSS %.1f times" % (
                peer.name, ours.name, cpu, peer.window["rss"] / ours.window["rss"]))
    print("(window %.0f s each; %d change samples; Node-RED's read nodes every %d ms; CPU: user + system of every "
          "thread, /proc/PID/task/*/schedstat; requests: the reads each simulator took)" % (
              args.window_s, args.samples, args.nodered_period_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
