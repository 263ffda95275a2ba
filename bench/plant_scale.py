#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""From one line to a plant: K lines, each a simulated controller and a
brannoc-gateway of its own, publishing to one mosquitto, or to site
brokers bridged to a central one.

    plant_scale.py --gateway PATH --host PATH --sim PATH --library PATH --project FILE
                   [--layouts 1,10,50,5x10] [--baud 115200] [--samples 200] [--window-s 20]
                   [--probes 5]

A line: brannoc-sim --modbus-tcp 0 --pace-baud BAUD --demo (its inputs,
timers and counters move every 200 ms) and brannoc-gateway --port
modbus-tcp:... --topic PREFIX --write-log FILE, the project's setpoint made
rw. Each gateway has a prefix of its own, plant/lineNN, or in a bridged
layout plant/siteS/lineNN; its client id is libmosquitto's own, a new one
for each client.

A layout K (a number) has one broker for all K lines; SxL has S site
brokers of L lines each, every site broker bridged to a central broker
with mosquitto's own bridge (a connection of its configuration):
plant/siteS/# out to the central broker at QoS 1 (a message keeps its own
QoS when lower), the sets plant/siteS/+/+/set in from it at QoS 0. The
figures are taken at the central broker (the one broker of a layout K):

  messages/s   what a subscriber of plant/# there (mosquitto_sub) received
               in a window of WINDOW s, and how many lines it came from
  CPU          over that window, each process's user and system time (all
               threads, /proc/PID/task/*/schedstat): the central broker, the
               site brokers, the gateways, the simulators; the gateways'
               resident memory (VmRSS) at its end
  change       SAMPLES times, at a random phase: speed (D10) written into
               the memory of one of the first PROBES lines' simulators (in
               turn) by pymodbus's ModbusTcpClient, until the central
               subscriber receives the new value (its receive stamp)
  set          SAMPLES times: a set of setpoint written to mosquitto_pub -l
               connected to the central broker, until the line's simulator
               takes the write off its connection (the moment its frame log
               line came: the probes' simulators log their frames), and
               until the set's result reaches the central subscriber; every
               result must say done

Then an estimate for 1,000 lines from the largest layout's cost a line.
Every process is started through the test rig (stopped by its pid,
whatever ends the run), every wait is bounded; exits 1 when a sample does
not come within its guard or a set is not done.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import (MOSQUITTO_PUB, PacedSim, Subscriber, Writer, block_of,  # noqa: E402
                           cpu_seconds, fail, percentile, plan_of, project_with_rw, rig, rss_bytes,
                           timer_slack_1ns)
from mqtt_rig import Broker, free_port  # noqa: E402

ROOT = "plant"
CHANGED = ("D", 10, "speed")
SET = ("D", 100, "setpoint")
BROKER_CONF = "allow_anonymous true\npersistence false\n"
BRIDGE_CONF = """\
connection {name}
address 127.0.0.1:{central}
remote_clientid {name}
cleansession true
try_private true
bridge_protocol_version mqttv311
notifications false
topic {prefix}/# out 1
topic {prefix}/+/+/set in 0
"""


def parse_layout(text):
    """'50': (1 broker, 50 lines, no bridge); '5x10': (5 sites, 10 lines each, bridged)."""
    sites, _, lines = text.partition("x")
    if not lines:
        return 1, int(sites), False
    return int(sites), int(lines), True


class Line:
    def __init__(self, args, project, prefix, broker_port, probe, workdir):
        self.prefix = prefix
        self.probe = probe
        self.sim = PacedSim(args.sim, args.baud, "plant", log=probe)
        self.log = open(os.path.join(workdir, prefix.replace("/", "_") + ".log"), "w")
        self.gateway = rig.Popen([args.gateway, "--port", self.sim.port, "--baud", str(args.baud), "--project", project,
                                  "--library", args.library, "--broker", "mqtt://127.0.0.1:%d" % broker_port,
                                  "--topic", prefix,
                                  "--write-log", os.path.join(workdir, prefix.replace("/", "_") + ".writes.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        self.writer = None
        self.pub = None

    def stop(self):
        if self.pub is not None:
            self.pub.stdin.close()
            rig.stop(self.pub)
        if self.writer is not None:
            self.writer.close()
        rig.stop(self.gateway)
        self.log.close()
        self.sim.close()


def run_layout(args, project, blocks, text):
    sites, per_site, bridged = parse_layout(text)
    workdir = rig.temp_dir("plant")
    central = Broker(workdir, BROKER_CONF)
    brokers = []  # the site brokers
    lines = []
    sub = None
    try:
        for s in range(sites):
            if bridged:
                folder = os.path.join(workdir, "site%d" % (s + 1))
                os.mkdir(folder)
                bridge = BRIDGE_CONF.format(name="site%d-bridge" % (s + 1), central=central.port,
                                            prefix="%s/site%d" % (ROOT, s + 1))
                brokers.append(Broker(folder, BROKER_CONF + bridge, port=free_port()))
        sub = Subscriber(central.port, [ROOT + "/#"])
        for s in range(sites):
            for n in range(per_site):
                prefix = "%s/site%d/line%02d" % (ROOT, s + 1, n + 1) if bridged else "%s/line%02d" % (ROOT, n + 1)
                port = brokers[s].port if bridged else central.port
                lines.append(Line(args, project, prefix, port, len(lines) < args.probes, workdir))
        # Every line's first value at the central broker: gateway, line and
        # bridge up.
        for line in lines:
            topic = "%s/%s" % (line.prefix, CHANGED[2])
            sub.wait(0, lambda t, p, topic=topic: t == topic, "first value of " + topic)
        probes = [line for line in lines if line.probe]
        for line in probes:
            line.writer = Writer(line.sim.address, args.baud)
            line.pub = rig.Popen([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(central.port), "-t",
                                  "%s/%s/set" % (line.prefix, SET[2]), "-q", "0", "-l"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)  # the starts' own messages and CPU stay out of the window

        def cpu():
            return (cpu_seconds(central.process.pid), sum(cpu_seconds(b.process.pid) for b in brokers),
                    sum(cpu_seconds(line.gateway.pid) for line in lines),
                    sum(cpu_seconds(line.sim.sim.process.pid) for line in lines))
        t0, c0 = time.time_ns(), cpu()
        time.sleep(args.window_s)
        t1, c1 = time.time_ns(), cpu()
        for line in lines:
            if line.gateway.poll() is not None:
                fail("the gateway of %s ended (exit %s)" % (line.prefix, line.gateway.returncode))
        seconds = (t1 - t0) / 1e9
        window = [topic for _, topic, _ in sub.between(t0, t1) if not topic.endswith("/set")]
        levels = 3 if bridged else 2
        per_line = {line.prefix: 0 for line in lines}
        for topic in window:
            prefix = "/".join(topic.split("/")[:levels])
            if prefix in per_line:
                per_line[prefix] += 1
        result = {"layout": text, "sites": sites if bridged else 0, "lines": len(lines), "seconds": seconds,
                  "messages": len(window), "lines_heard": sum(1 for v in per_line.values() if v),
                  "line_min": min(per_line.values()) / seconds, "line_max": max(per_line.values()) / seconds,
                  "central_cpu": c1[0] - c0[0], "site_cpu": c1[1] - c0[1], "gateway_cpu": c1[2] - c0[2],
                  "sim_cpu": c1[3] - c0[3], "rss": sum(rss_bytes(line.gateway.pid) for line in lines)}

        rng = random.Random(len(lines))
        cycle_s = 2 * (float(args.cycle_ms) / 1e3)
        changed = block_of(blocks, CHANGED[0], CHANGED[1])[1]
        setpoint = block_of(blocks, SET[0], SET[1])[1]
        change, to_line, to_result = [], [], []
        for i in range(args.samples):
            line = probes[i % len(probes)]
            time.sleep(rng.uniform(0, cycle_s))
            value = 1000 + i
            after = sub.count()
            start = line.writer.write(changed, value)
            topic = "%s/%s" % (line.prefix, CHANGED[2])
            stamp, _, _ = sub.wait(after, lambda t, p: t == topic and p == str(value),
                                   "%s = %d at the central broker" % (topic, value))
            change.append((stamp - start) / 1e6)
        for i in range(args.samples):
            line = probes[i % len(probes)]
            time.sleep(rng.uniform(0, cycle_s))
            value = 2000 + i
            after, written = sub.count(), line.sim.written()
            start = time.time_ns()
            line.pub.stdin.write(b"%d\n" % value)
            line.pub.stdin.flush()
            landed = line.sim.wait_write(setpoint, value, written, "the set %d on %s" % (value, line.prefix))
            topic = "%s/%s/set/result" % (line.prefix, SET[2])
            stamp, _, payload = sub.wait(after, lambda t, p: t == topic and '"value":"%d"' % value in p,
                                         "the result of the set %d on %s" % (value, line.prefix))
            if '"result":"done"' not in payload:
                fail("the set %d on %s: %s" % (value, line.prefix, payload))
            to_line.append((landed - start) / 1e6)
            to_result.append((stamp - start) / 1e6)
        result.update(change=change, to_line=to_line, to_result=to_result)
        return result
    finally:
        for line in lines:
            line.stop()
        if sub is not None:
            sub.stop()
        for broker in brokers:
            broker.stop()
        central.stop()
        rig.remove_temp_dir(workdir)


def main():
    parser = argparse.ArgumentParser()
    for name in ("gateway", "host", "sim", "library", "project"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--layouts", default="1,10,50,5x10")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--window-s", type=float, default=20.0)
    parser.add_argument("--probes", type=int, default=5)
    args = parser.parse_args()
    if args.probes < 1 or args.samples < 1:
        fail("--probes and --samples take a positive number")
    timer_slack_1ns()
    folder = rig.temp_dir("plant")
    project = project_with_rw(args.project, SET[2], folder)
    blocks, totals = plan_of(args.host, project, args.library, args.baud)
    # A cycle over Modbus TCP: the plan's bytes at the baud and the
    # simulator's 3.5 characters before each reply; the samples come at a
    # random phase of two of them.
    args.cycle_ms = totals["line_ms"] + len(blocks) * 3.5 * 11 * 1000 / args.baud
    results = []
    for text in args.layouts.split(","):
        print("layout %s ..." % text, flush=True)
        results.append(run_layout(args, project, blocks, text))
    rig.remove_temp_dir(folder)

    print()
    print("%d blocks a line (%s, setpoint rw), brannoc-sim --modbus-tcp --pace-baud %d --demo a line; %d processors" % (
        len(blocks), os.path.basename(args.project), args.baud, os.cpu_count()))
    print("%-7s %5s %6s | %9s %9s | %8s %8s %8s %8s %8s | %9s %9s | %-15s | %-15s | %-15s" % (
        "layout", "lines", "heard", "msg/s", "per line", "central", "central", "sites", "gateways", "sims",
        "gateways", "per line", "change->central", "set->line", "set->result"))
    print("%-7s %5s %6s | %9s %9s | %8s %8s %8s %8s %8s | %9s %9s | %7s %7s | %7s %7s | %7s %7s" % (
        "", "", "", "central", "min-max", "CPU %", "us/msg", "CPU %", "CPU %", "CPU %", "RSS MB", "RSS MB", "p50 ms",
        "p99", "p50 ms", "p99", "p50 ms", "p99"))
    for r in results:
        s = r["seconds"]
        cells = []
        for key in ("change", "to_line", "to_result"):
            cells += [statistics.median(r[key]), percentile(r[key], 99)]
        print("%-7s %5d %6d | %9.1f %4.1f-%-4.1f | %8.2f %8.1f %8s %8.2f %8.2f | %9.1f %9.1f | %7.1f %7.1f | "
              "%7.1f %7.1f | %7.1f %7.1f" % ((r["layout"], r["lines"], r["lines_heard"], r["messages"] / s,
                                r["line_min"], r["line_max"], 100 * r["central_cpu"] / s,
                                r["central_cpu"] * 1e6 / r["messages"],
                                "%.2f" % (100 * r["site_cpu"] / s) if r["sites"] else "-",
                                100 * r["gateway_cpu"] / s, 100 * r["sim_cpu"] / s, r["rss"] / 1e6,
                                r["rss"] / 1e6 / r["lines"]) + tuple(cells)))
    for r in results:
        after_line = [b - a for a, b in zip(r["to_line"], r["to_result"])]
        late = [d for d in after_line if d > 5]
        print("%-7s a set's result after its write on the line: %d of %d within 5 ms%s" % (
            r["layout"], len(after_line) - len(late), len(after_line),
            ", the others %.1f to %.1f ms" % (min(late), max(late)) if late else ""))
    print("(%.0f s windows; CPU %% of one processor; %d samples of each latency over the first %d lines; every set "
          "answered done)" % (args.window_s, args.samples, args.probes))

    # 1,000 lines at the largest single-broker layout's cost a line.
    single = [r for r in results if not r["sites"]]
    if single:
        r = max(single, key=lambda r: r["lines"])
        s, k = r["seconds"], r["lines"]
        messages = r["messages"] / s / k * 1000
        broker_us = r["central_cpu"] / r["messages"] * 1e6
        print()
        print("1,000 lines at the cost a line of layout %s: %.0f messages/s at the central broker; broker CPU %.1f us a "
              "message, %.0f %% of one processor (mosquitto uses one); gateways %.2f processors, %.1f GB resident "
              "(%.1f MB each)" % (r["layout"], messages, broker_us, messages * broker_us / 1e4,
                                  r["gateway_cpu"] / s / k * 1000, r["rss"] / k * 1000 / 1e9, r["rss"] / k / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
