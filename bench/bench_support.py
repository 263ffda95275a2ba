# SPDX-License-Identifier: Apache-2.0
"""What the benchmarks of brannoc-gateway and brannoc-host share: the test
rig's modules (tests/support: processes started with a ready signal and
stopped by their pid, mosquitto on a free port), a process's CPU time and
memory from /proc, percentiles, mosquitto_sub with its receive stamps, and
the host's read plan.

Every wait here is bounded by GUARD_S; a benchmark that finds something
wrong says what (fail) and exits 1.
"""

import ctypes
import math
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import rig  # noqa: E402

MOSQUITTO_SUB = os.environ.get("BRANNOC_MOSQUITTO_SUB", "mosquitto_sub")
MOSQUITTO_PUB = os.environ.get("BRANNOC_MOSQUITTO_PUB", "mosquitto_pub")
GUARD_S = 20


def fail(message):
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    print("%s: %s" % (name, message), file=sys.stderr, flush=True)
    sys.exit(1)


def timer_slack_1ns():
    # As the masters of scripts/bench: sleeps end on time, not up to 50 us late.
    ctypes.CDLL(None).prctl(29, 1, 0, 0, 0)  # PR_SET_TIMERSLACK


def cpu_seconds(pid):
    """The process's CPU time, user and system, of all its threads: the
    scheduler's run time of each (/proc/PID/task/TID/schedstat, in ns), which
    is what utime + stime of /proc/PID/stat count in clock ticks. A thread
    that ended is no longer counted: take the figures of processes whose
    threads stay (all of ours do)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def rss_bytes(pid):
    """The process's resident memory now (VmRSS of /proc/PID/status)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    fail("process %d shows no VmRSS" % pid)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


def first_after(cond, items, after, match, what):
    """Waits on cond, GUARD_S at most, for the first of items from index
    `after` on for which match(item) holds; returns it."""
    deadline = time.monotonic() + GUARD_S
    with cond:
        while True:
            for item in items[after:]:
                if match(item):
                    return item
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                fail("no %s within %d s" % (what, GUARD_S))
            cond.wait(remaining)


class Subscriber:
    """mosquitto_sub on the topic patterns: (receive time ns, topic, payload),
    in the order mosquitto_sub printed them."""

    def __init__(self, port, patterns, host="127.0.0.1"):
        command = [MOSQUITTO_SUB, "-h", host, "-p", str(port), "-q", "0", "-F", r"%U\t%t\t%p"]
        for pattern in patterns:
            command += ["-t", pattern]
        self.messages = []
        self.cond = threading.Condition()
        self.process = rig.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            stamp, topic, payload = raw.decode("utf-8", "replace").rstrip("\n").split("\t", 2)
            seconds, _, fraction = stamp.partition(".")
            with self.cond:
                self.messages.append((int(seconds) * 10**9 + int(fraction.ljust(9, "0")[:9]), topic, payload))
                self.cond.notify_all()

    def wait(self, after, match, what):
        """The first message from index `after` on that match(topic, payload)."""
        return first_after(self.cond, self.messages, after, lambda m: match(m[1], m[2]), what)

    def count(self):
        with self.cond:
            return len(self.messages)

    def between(self, t0, t1):
        """The messages received in [t0, t1)."""
        with self.cond:
            return [m for m in self.messages if t0 <= m[0] < t1]

    def published_between(self, t0, t1, prefix=""):
        """Messages received in [t0, t1) under prefix, but the sets (ours)."""
        return sum(1 for _, topic, _ in self.between(t0, t1) if topic.startswith(prefix) and not topic.endswith("/set"))

    def stop(self):
        rig.stop(self.process)
        self.process.stdout.close()


def plan_of(host, project, library, baud, extra=()):
    """The plan's blocks (family, first address, units, function, wire
    address) and its totals, from brannoc-host plan (extra: more of its
    options, --per-station). Besides the plan's own totals,
    longest_exchange_ms: the longest request, the controller's
    3.5-character turnaround and its reply, at 11 bits a character; and
    reply_ms, a block's turnaround and reply so, block by block."""
    done = rig.run([host, "plan", "--project", project, "--library", library, "--baud", str(baud),
                    "--output", "tsv"] + list(extra), stdout=subprocess.PIPE, timeout=GUARD_S,
                   universal_newlines=True)
    if done.returncode != 0:
        fail("brannoc-host plan failed")
    blocks, totals = [], {"reply_ms": []}
    longest = 0
    lines = done.stdout.splitlines()
    column = {name: i for i, name in enumerate(lines[0].split("\t"))}
    for line in lines[1:]:
        fields = line.split("\t")
        if fields[0].startswith("#"):
            totals[fields[0][1:]] = float(fields[1])
        else:
            field = lambda name: fields[column[name]]
            blocks.append((field("family"), int(field("address")), int(field("units")), int(field("function"), 16),
                           int(field("wire"), 16)))
            longest = max(longest, int(field("reply_bytes")) + int(field("request_bytes")))
            totals["reply_ms"].append((int(field("reply_bytes")) + 3.5) * 11 / baud * 1e3)
    totals["longest_exchange_ms"] = (longest + 3.5) * 11 / baud * 1e3
    return blocks, totals


def wire_register(blocks, family, address):
    """The holding register that holds family/address in the plan."""
    return block_of(blocks, family, address)[1]


def block_of(blocks, family, address):
    """(index of the block, wire register, offset in the block) of the
    holding register family/address."""
    for index, (fam, first, units, function, wire) in enumerate(blocks):
        if fam == family and function == 3 and first <= address < first + units:
            return index, wire + address - first, address - first
    fail("the plan reads no %s%d" % (family, address))


class ReadCounter:
    """The read requests a simulator's log showed (self.reads under
    self.cond, counted by the subclass)."""

    def count(self):
        with self.cond:
            return self.reads

    def wait_reads(self, n, process, what):
        """Waits until n more read requests came (process still running)."""
        deadline = time.monotonic() + GUARD_S
        with self.cond:
            goal = self.reads + n
            while self.reads < goal:
                if process.poll() is not None:
                    fail("%s ended (exit %s)" % (what, process.returncode))
                if time.monotonic() > deadline:
                    fail("%s did not read %d blocks within %d s" % (what, n, GUARD_S))
                self.cond.wait(0.2)


class PacedSim(ReadCounter):
    """brannoc-sim as a Modbus TCP server on 127.0.0.1, its replies paced as
    an RTU line at `baud` would carry them, with the demo's moving values.
    With log (its frame log read here): counts the read requests (functions
    1 to 4) it takes, and notes each write of registers (functions 6 and 16)
    with the moment its log line came: (time ns, first register, values).
    stations: the simulator's --stations; demo False: values that stand
    still."""

    def __init__(self, sim, baud, kind, log=True, stations="1", demo=True):
        rig.SIM = sim
        self.workdir = rig.temp_dir(kind)
        self.reads = 0
        self.writes = []
        self.cond = threading.Condition()
        args = ["--pace-baud", str(baud), "--stations", stations] + (["--demo"] if demo else [])
        self.sim = rig.Simulator(None, self.workdir, args, modbus_tcp_port=0,
                                 quiet=not log, on_log_line=self._line if log else None)
        self.port = self.sim.port  # modbus-tcp:127.0.0.1:PORT
        self.address = ("127.0.0.1", int(self.port.rsplit(":", 1)[1]))

    def _line(self, line):
        # "brannoc-sim: rx TT TT PP PP LL LL UU FF ...": the MBAP header, then the function.
        fields = line.split()
        if len(fields) < 10 or fields[1] != "rx":
            return
        stamp = time.time_ns()
        pdu = [int(x, 16) for x in fields[9:]]
        with self.cond:
            if pdu[0] in (1, 2, 3, 4):
                self.reads += 1
            elif pdu[0] == 6 and len(pdu) >= 5:
                self.writes.append((stamp, pdu[1] << 8 | pdu[2], [pdu[3] << 8 | pdu[4]]))
            elif pdu[0] == 16 and len(pdu) >= 6:
                words = pdu[6:6 + 2 * (pdu[3] << 8 | pdu[4])]
                self.writes.append((stamp, pdu[1] << 8 | pdu[2],
                                    [words[i] << 8 | words[i + 1] for i in range(0, len(words) - 1, 2)]))
            else:
                return
            self.cond.notify_all()


    def wait_write(self, register, value, after, what):
        """The moment (ns) the first write from index `after` on put value
        into register."""
        def holds(write):
            _, first, values = write
            return first <= register < first + len(values) and values[register - first] == value
        return first_after(self.cond, self.writes, after, holds, "write of " + what)[0]

    def written(self):
        with self.cond:
            return len(self.writes)

    def close(self):
        self.sim.stop()
        rig.remove_temp_dir(self.workdir)


class Writer:
    """pymodbus's ModbusTcpClient (a client we did not write) on a connection
    of its own to a simulator: writes a register and returns the moment the
    simulator changed it (ns)."""

    def __init__(self, address, baud):
        from pymodbus.client import ModbusTcpClient
        self.client = ModbusTcpClient(address[0], address[1], timeout=GUARD_S)
        if not self.client.connect():
            fail("ModbusTcpClient could not connect to %s:%d" % address)
        # The simulator paces the reply of a write of one register (8 bytes
        # each way as RTU, 3.5 characters between) from the moment it took
        # the request, which is when its memory holds the value.
        self.pace_ns = int((8 + 8 + 3.5) * 11 / baud * 1e9)

    def write(self, register, value, station=1):
        reply = self.client.write_register(register, value, slave=station)
        stamp = time.time_ns()
        if reply.isError():
            fail("the simulator refused the write of register %d: %s" % (register, reply))
        return stamp - self.pace_ns

    def close(self):
        self.client.close()


def project_with_rw(project, label, folder):
    """A copy of the project in folder whose line 'D ADDRESS label s16' is
    marked rw; returns its path."""
    with open(project) as f:
        text = f.read()
    pattern = re.compile(r"^(\s*D\s+\d+\s+%s\s+s16)\s*$" % re.escape(label), re.M)
    if not pattern.search(text):
        fail("%s has no line 'D ADDRESS %s s16'" % (project, label))
    path = os.path.join(folder, "bench.project")
    with open(path, "w") as f:
        f.write(pattern.sub(r"\1 rw", text))
    return path
