"""Processes for the integration tests: a virtual serial pair (socat), the
controller simulator on one end and the host program on the other.

Every process is started with a ready signal (socat's two pty names, the
simulator's READY line) and stopped by its own process id. The time limits
below only keep a broken run from hanging; nothing is asserted on them.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

HOST = os.environ.get("BRANNOC_HOST", "brannoc-host")
SIM = os.environ.get("BRANNOC_SIM", "brannoc-sim")
LIBRARY = os.environ.get("BRANNOC_LIBRARY", "")
SOCAT = os.environ.get("SOCAT", "socat")

# Upper bound for a process to come up or go down; only a guard against hangs.
START_GUARD_S = 20
HOST_GUARD_S = 60


def _read_lines_until(stream, done, guard_s, what):
    """Reads lines from a pipe until done(lines) says so; returns the lines."""
    lines = []
    buffer = b""
    deadline = time.monotonic() + guard_s
    fd = stream.fileno()
    while not done(lines):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise RuntimeError("%s did not get ready: %r" % (what, lines))
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise RuntimeError("%s ended before it was ready: %r" % (what, lines))
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            lines.append(line.decode("utf-8", "replace"))
    return lines


def _stop(process, sig=signal.SIGTERM):
    if process.poll() is None:
        os.kill(process.pid, sig)
    try:
        process.wait(timeout=START_GUARD_S)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)
        process.wait()


class SerialPair:
    """Two connected pseudo-terminals made by socat."""

    PTY_LINE = re.compile(r"PTY is (\S+)")

    def __init__(self):
        self.process = subprocess.Popen(
            [SOCAT, "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # socat names both ends, then says it has started moving data.
        lines = _read_lines_until(
            self.process.stderr,
            lambda ls: any("starting data transfer loop" in l for l in ls),
            START_GUARD_S, "socat")
        names = [m.group(1) for m in map(self.PTY_LINE.search, lines) if m]
        if len(names) != 2:
            self.close()
            raise RuntimeError("socat named %r" % names)
        self.sim_end, self.host_end = names

    def close(self):
        _stop(self.process)
        self.process.stderr.close()


class Simulator:
    """brannoc-sim on one end of the pair, stopped by SIGTERM to get its dump."""

    def __init__(self, port, workdir, args=(), init=None):
        self.dump_path = os.path.join(workdir, "sim.dump")
        command = [SIM, "--port", port, "--dump", self.dump_path, "--quiet"] + list(args)
        if init is not None:
            init_path = os.path.join(workdir, "sim.init")
            with open(init_path, "w") as f:
                f.write(init)
            command += ["--init", init_path]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        _read_lines_until(self.process.stdout, lambda ls: "READY" in ls, START_GUARD_S, "brannoc-sim")

    def stop(self):
        """Returns (dump lines as tuples, STATS dict)."""
        _stop(self.process)
        out = self.process.stdout.read().decode("utf-8", "replace")
        self.process.stdout.close()
        self.process.stderr.close()
        stats = {}
        for line in out.splitlines():
            if line.startswith("STATS"):
                for field in line.split()[1:]:
                    key, _, value = field.partition("=")
                    stats[key] = value
        dump = set()
        if os.path.exists(self.dump_path):
            with open(self.dump_path) as f:
                for line in f:
                    fields = line.split()
                    if fields and not fields[0].startswith("#"):
                        dump.add((int(fields[0]), fields[1], int(fields[2]), int(fields[3])))
        return dump, stats


def host_command(*args):
    command = [HOST] + list(args)
    if LIBRARY:
        command += ["--library", LIBRARY]
    return command


def run_host(args, guard_s=HOST_GUARD_S):
    """Runs brannoc-host to its end (no terminal, no stdin)."""
    return subprocess.run(host_command(*args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=guard_s, universal_newlines=True)


def read_stats(path):
    stats = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            stats[key] = value
    return stats


class Rig:
    """A serial pair with the simulator on one end; the test runs the host."""

    def __init__(self, sim_args=(), init=None):
        self.workdir = tempfile.mkdtemp(prefix="brannoc-it-")
        self.pair = SerialPair()
        try:
            self.sim = Simulator(self.pair.sim_end, self.workdir, sim_args, init)
        except Exception:
            self.pair.close()
            raise
        self.sim_result = None

    def path(self, name):
        return os.path.join(self.workdir, name)

    def write_file(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def run_host(self, project_text, args=()):
        """Runs the host to its end; returns (completed process, stats dict)."""
        project = self.write_file("test.project", project_text)
        stats_path = self.path("host.stats")
        done = run_host(["--port", self.pair.host_end, "--project", project, "--no-view",
                         "--stats-file", stats_path] + list(args))
        stats = read_stats(stats_path) if os.path.exists(stats_path) else {}
        return done, stats

    def stop_sim(self):
        if self.sim_result is None:
            self.sim_result = self.sim.stop()
        return self.sim_result

    def close(self):
        try:
            self.stop_sim()
        finally:
            self.pair.close()
            shutil.rmtree(self.workdir, ignore_errors=True)
