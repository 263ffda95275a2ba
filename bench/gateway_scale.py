#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""What the gateway costs as a project grows: a quiet line should cost
little more than polling it, and a changed value a bounded amount, whatever
the number of variables.

    gateway_scale.py --gateway PATH --host PATH --sim PATH --library PATH --project FILE
                     [--sizes 10,100,1000] [--stations 1,8] [--baud 115200]
                     [--window-s 10] [--samples 50] [--callgrind-s 5]
                     [--no-instructions | --instructions-only]

1. Instructions a request on a quiet line (valgrind's callgrind, the whole
   process): brannoc-host run --no-view and brannoc-gateway in turn on the
   project (default the demo), each against brannoc-sim (no --demo:
   nothing moves) on a pseudo-terminal of its own without pacing, as
   scripts/bench's part 0, and then as a Modbus TCP server paced at the
   baud, the gateway with a mosquitto of its own. Each runs twice, for S and 2S seconds after its
   first request; the difference of the two runs' totals divided by the
   difference of the requests the simulator logged is the cost of one
   request, start-up and stop cancelled out. Target: the gateway at most
   1.5 times the host.
2. The scale: for N variables (--sizes) on K stations (--stations), a
   project of N s16 variables D0.. spread evenly over stations 1..K (with
   --per-station), brannoc-sim --modbus-tcp --pace-baud BAUD --stations
   1..K and the gateway on one mosquitto, the figures:
     quiet     WINDOW s with nothing changing: the gateway's CPU a cycle
               (its run time, all threads, over the cycles the simulator
               served: its read requests divided by the plan's blocks),
               messages a second (mosquitto_sub on PREFIX/#), resident
               memory (VmRSS) at its end
     changing  WINDOW s while pymodbus's client writes 5 registers of
               station 1, 20 times a second, each time 5 other ones:
               CPU a cycle, messages a second, and the gateway's CPU a
               message beyond the quiet window's
     change    SAMPLES times, at a random phase of the cycle: the
               variable of D0 on station 1 written by pymodbus's client
               (the moment the simulator took it) to mosquitto_sub's
               receive stamp of the new value, p50 and p99 in cycles (the
               cycle measured on the line in the quiet window)
   A changed value's cost must not grow with N; a quiet line's messages
   are none.
Every process is started through the test rig and stopped by its pid;
every wait is bounded; exits 1 when a sample does not come within its guard.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import (PacedSim, ReadCounter, Subscriber, Writer, cpu_seconds, fail, percentile, plan_of,  # noqa: E402
                           rig, rss_bytes, timer_slack_1ns)
from mqtt_rig import Broker  # noqa: E402

PREFIX = "scale"
BROKER_CONF = "allow_anonymous true\npersistence false\nset_tcp_nodelay true\n"
# The changing window: registers written a second in bursts of this many.
BURST = 5
BURSTS_A_SECOND = 20


def scale_project(folder, variables, stations):
    """N s16 variables, D0 on, spread evenly over stations 1..K; the path
    and the label of the last one."""
    path = os.path.join(folder, "scale-%d-%d.project" % (variables, stations))
    per = [variables // stations + (1 if s < variables % stations else 0) for s in range(stations)]
    with open(path, "w") as f:
        for s, count in enumerate(per):
            for k in range(count):
                f.write("@%d D %d v%d_%d s16\n" % (s + 1, k, s + 1, k))
    return path, "@%d/v%d_%d" % (stations, stations, per[-1] - 1)


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1])
    fail("callgrind wrote no summary into %s" % path)


class PtySim(ReadCounter):
    """brannoc-sim on a pseudo-terminal of its own, without pacing, as
    scripts/bench's part 0 has it: counts the read requests its frame log
    shows ("brannoc-sim: rx SS FF ...")."""

    def __init__(self, sim, demo=False):
        rig.SIM = sim
        self.workdir = rig.temp_dir("scale")
        self.reads = 0
        self.cond = threading.Condition()
        self.sim = rig.Simulator(None, self.workdir, ["--demo"] if demo else [], pty=True, on_log_line=self._line)
        self.port = self.sim.port

    def _line(self, line):
        fields = line.split()
        if len(fields) >= 4 and fields[1] == "rx" and fields[3] in ("01", "02", "03", "04"):
            with self.cond:
                self.reads += 1
                self.cond.notify_all()

    def close(self):
        self.sim.stop()
        rig.remove_temp_dir(self.workdir)


def counted_run(args, who, line, seconds, workdir):
    """(instructions, requests, messages) of one run of `who` under
    callgrind that lasts `seconds` after its first request; line: "pty"
    (the simulator on its own pseudo-terminal, unpaced), "demo" (the same
    with the simulator's --demo values moving) or "paced" (Modbus TCP,
    paced at the baud, nothing moving). messages: what a subscriber of
    the gateway's topics received."""
    sim = PtySim(args.sim, line == "demo") if line != "paced" else PacedSim(args.sim, args.baud, "scale", demo=False)
    broker = Broker(workdir, BROKER_CONF) if who == "gateway" else None
    sub = Subscriber(broker.port, [PREFIX + "/#"]) if broker is not None else None
    name = "%s-%s-%g" % (who, line, seconds)
    out = os.path.join(workdir, name + ".cg")
    common = ["--port", sim.port, "--baud", str(args.baud), "--project", args.project, "--library", args.library]
    if who == "gateway":
        command = [args.gateway] + common + ["--broker", "mqtt://127.0.0.1:%d" % broker.port, "--topic", PREFIX]
    else:
        command = [args.host, "run"] + common + ["--no-view"]
    log = open(os.path.join(workdir, name + ".log"), "w")
    process = rig.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + command,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    try:
        sim.wait_reads(1, process, who + " under callgrind")
        time.sleep(seconds)
        if process.poll() is not None:
            fail("%s under callgrind ended (exit %s)" % (who, process.returncode))
        rig.stop(process)
        requests = sim.count()
        messages = sub.count() if sub is not None else 0
    finally:
        rig.stop(process)
        log.close()
        if sub is not None:
            sub.stop()
        if broker is not None:
            broker.stop()
        sim.close()
    return callgrind_total(out), requests, messages


def instructions(args):
    workdir = rig.temp_dir("scale")
    met = True
    print("instructions a request (callgrind, whole process, %s):" % os.path.basename(args.project))
    print("  %-62s %8s %8s %8s %9s" % ("line", "host", "gateway", "ratio", "msg/req"))
    quiet = None
    for line, text in (("pty", "quiet: brannoc-sim on its own pseudo-terminal, unpaced"),
                       ("paced", "quiet: brannoc-sim --modbus-tcp --pace-baud %d" % args.baud),
                       ("demo", "moving: the same as the first, brannoc-sim --demo")):
        per_request = {}
        for who in ("host", "gateway"):
            (i1, r1, m1), (i2, r2, m2) = (counted_run(args, who, line, s, workdir)
                                          for s in (args.callgrind_s, 2 * args.callgrind_s))
            if r2 <= r1:
                fail("%s: the longer run under callgrind had no more requests (%d, %d)" % (who, r1, r2))
            per_request[who] = (i2 - i1) / (r2 - r1)
            if who == "gateway":
                per_request["messages"] = (m2 - m1) / (r2 - r1)
        ratio = per_request["gateway"] / per_request["host"]
        if line != "demo":
            met = met and ratio <= 1.5
        print("  %-62s %8.0f %8.0f %8.2f %9.3f" % (text, per_request["host"], per_request["gateway"], ratio,
                                                  per_request["messages"]))
        if line == "pty":
            quiet = per_request
        elif line == "demo" and per_request["messages"] > 0:
            print("  a message of the moving line: %.0f instructions of the gateway beyond the quiet line's "
                  "request" % ((per_request["gateway"] - quiet["gateway"]) / per_request["messages"]))
    rig.remove_temp_dir(workdir)
    print("  (target: the gateway at most 1.50 times the host on a quiet line: %s)" % ("met" if met else "MISSED"))
    print()
    return met


def window(sim, gateway, sub, seconds, blocks, during=None):
    """CPU (s), cycles, messages and seconds of a window."""
    r0, c0, m0, t0 = sim.count(), cpu_seconds(gateway.pid), sub.count(), time.monotonic()
    if during is None:
        time.sleep(seconds)
    else:
        during(t0 + seconds)
    r1, c1, m1, t1 = sim.count(), cpu_seconds(gateway.pid), sub.count(), time.monotonic()
    if gateway.poll() is not None:
        fail("the gateway ended (exit %s)" % gateway.returncode)
    return {"cpu": c1 - c0, "cycles": (r1 - r0) / blocks, "messages": m1 - m0, "seconds": t1 - t0}


def run_size(args, variables, stations, seed):
    workdir = rig.temp_dir("scale")
    project, last = scale_project(workdir, variables, stations)
    blocks, _ = plan_of(args.host, project, args.library, args.baud, ["--per-station"])
    sim = PacedSim(args.sim, args.baud, "scale", stations=",".join(str(s + 1) for s in range(stations)), demo=False)
    broker = Broker(workdir, BROKER_CONF)
    sub = Subscriber(broker.port, [PREFIX + "/#"])
    log = open(os.path.join(workdir, "gateway.log"), "w")
    gateway = rig.Popen([args.gateway, "--port", sim.port, "--baud", str(args.baud), "--project", project,
                         "--library", args.library, "--broker", "mqtt://127.0.0.1:%d" % broker.port,
                         "--topic", PREFIX, "--per-station"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    writer = Writer(sim.address, args.baud)
    rng = random.Random(seed)
    on_first = list(range((variables + stations - 1) // stations))  # station 1's registers
    try:
        # Every variable read once, and its first messages out.
        last = "%s/%s/meta" % (PREFIX, last)
        sub.wait(0, lambda t, p: t == last and '"good"' in p, "the meta of the last variable, good")
        sim.wait_reads(2 * len(blocks), gateway, "the gateway")
        time.sleep(1)
        quiet = window(sim, gateway, sub, args.window_s, len(blocks))
        quiet["rss"] = rss_bytes(gateway.pid)
        value = [1]

        def change_all(until):
            while time.monotonic() < until:
                for register in rng.sample(on_first, min(BURST, len(on_first))):
                    value[0] += 1
                    writer.write(register, value[0] % 30000)
                time.sleep(1.0 / BURSTS_A_SECOND)
        changing = window(sim, gateway, sub, args.window_s, len(blocks), change_all)
        time.sleep(1)
        cycle_s = quiet["seconds"] / quiet["cycles"]
        samples = []
        topic = "%s/@1/v1_0" % PREFIX
        for i in range(args.samples):
            time.sleep(rng.uniform(0, cycle_s))
            v = 31000 + i
            after = sub.count()
            start = writer.write(0, v)
            stamp, _, _ = sub.wait(after, lambda t, p: t == topic and p == str(v), "%s = %d" % (topic, v))
            samples.append((stamp - start) / 1e9 / cycle_s)
        return {"variables": variables, "stations": stations, "blocks": len(blocks), "quiet": quiet,
                "changing": changing, "change": samples, "cycle_ms": cycle_s * 1e3}
    finally:
        writer.close()
        rig.stop(gateway)
        log.close()
        sub.stop()
        broker.stop()
        sim.close()
        rig.remove_temp_dir(workdir)


def main():
    parser = argparse.ArgumentParser()
    for name in ("gateway", "host", "sim", "library", "project"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--sizes", default="10,100,1000")
    parser.add_argument("--stations", default="1,8")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--window-s", type=float, default=10.0)
    parser.add_argument("--samples", type=int, default=50)
    parser.add_argument("--callgrind-s", type=float, default=5.0)
    parser.add_argument("--no-instructions", action="store_true")
    parser.add_argument("--instructions-only", action="store_true")
    args = parser.parse_args()
    timer_slack_1ns()
    if not args.no_instructions:
        if shutil.which("valgrind") is None:
            print("(instructions left out: no valgrind; scripts/deps.sh installs it)")
        else:
            instructions(args)
    if args.instructions_only:
        return 0

    results = []
    for seed, (n, k) in enumerate((int(n), int(k)) for k in args.stations.split(",") for n in args.sizes.split(",")):
        print("%d variables on %d stations ..." % (n, k), flush=True)
        results.append(run_size(args, n, k, seed))
    print()
    print("the gateway at %d baud, brannoc-sim --modbus-tcp --pace-baud, --per-station; %d processors" % (
        args.baud, os.cpu_count()))
    print("%9s %8s %6s %9s | %-27s | %-18s | %9s | %-26s" % (
        "variables", "stations", "blocks", "cycle", "quiet", "changing", "a change", "change -> MQTT"))
    print("%9s %8s %6s %9s | %9s %8s %8s | %9s %8s | %9s | %8s %8s" % (
        "", "", "", "ms", "CPU us/cy", "msg/s", "RSS MB", "CPU us/cy", "msg/s", "CPU us", "p50 cy",
        "p99 cy") + " %8s" % "p99 ms")
    for r in results:
        q, c = r["quiet"], r["changing"]
        # Beyond what the quiet window's cycles cost, over as many cycles.
        extra = c["cpu"] - q["cpu"] / q["cycles"] * c["cycles"]
        beyond = c["messages"] - q["messages"] * c["seconds"] / q["seconds"]
        print("%9d %8d %6d %9.1f | %9.0f %8.1f %8.1f | %9.0f %8.1f | %9.1f | %8.2f %8.2f" % (
            r["variables"], r["stations"], r["blocks"], r["cycle_ms"],
            q["cpu"] * 1e6 / q["cycles"], q["messages"] / q["seconds"], q["rss"] / 1e6,
            c["cpu"] * 1e6 / c["cycles"], c["messages"] / c["seconds"],
            extra * 1e6 / beyond if beyond > 0 else float("nan"),
            statistics.median(r["change"]), percentile(r["change"], 99)) +
            " %8.1f" % (percentile(r["change"], 99) * r["cycle_ms"]))
    print("(%g s windows; changing: %d registers of station 1 written %d times a second; a change: the gateway's "
          "CPU beyond the quiet window's, a message; change -> MQTT: %d samples, in cycles of the quiet window)" % (
              args.window_s, BURST, BURSTS_A_SECOND, args.samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
