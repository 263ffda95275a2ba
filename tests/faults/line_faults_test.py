# SPDX-License-Identifier: Apache-2.0
"""brannoc-host's line against a hostile line: late, duplicated and replayed
replies (a relay between host and simulator on pseudo-terminal pairs), a
TCP peer that sends without end, and one whose accept queue is full.

Every process (relay, hostile peer, socat, simulator, host) is started here
and stopped by its process id whatever ends the test. The controller's
memory is set by the test: each block holds its own addresses as values, so
a reply taken for another block's shows at once. The time limits only keep
a broken run from hanging; nothing is asserted on them.
"""

import fcntl
import os
import re
import shutil
import struct
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import hostile_tcp  # noqa: E402
import orphans  # noqa: E402
import relay as relay_mod  # noqa: E402
import rig as testrig  # noqa: E402

# A run that should end by itself gets this long before it counts as hung.
END_GUARD_S = 30
# Three blocks of the same shape: a reply to one fits every other.
BLOCKS = [1000, 2000, 3000]
BLOCK_WORDS = 10
PROJECT = "".join("D %d %d\n" % (start, BLOCK_WORDS) for start in BLOCKS)
INIT = "".join("1 D %d %d\n" % (a, a) for start in BLOCKS for a in range(start, start + BLOCK_WORDS))
TX = re.compile(r"\] TX ((?:[0-9A-F]{2} ?)+)$")
# The kernel's exclusive mode of a terminal: set, cleared, read (Linux ioctls).
TIOCEXCL, TIOCNXCL, TIOCGEXCL = 0x540C, 0x540D, 0x80045440
# Root opens a terminal in exclusive mode all the same: as root, the hosts of
# the tests that need it run as nobody.
NOBODY = 65534
RX_OK = re.compile(r"\] RX ((?:[0-9A-F]{2} ?)+) \(ok\)$")


def accepted_replies(trace):
    """(request, reply) byte pairs of every reply the driver took as good."""
    pairs = []
    request = None
    for line in trace.splitlines():
        m = TX.search(line)
        if m:
            request = bytes.fromhex(m.group(1))
            continue
        m = RX_OK.search(line)
        if m:
            pairs.append((request, bytes.fromhex(m.group(1))))
    return pairs


def start_host(args, stats_path):
    return subprocess.Popen(testrig.host_command(*(list(args) + ["--stats-file", stats_path, "--no-view"])),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, preexec_fn=orphans.die_with_parent(signal.SIGKILL))


def wait_host(process, guard_s=END_GUARD_S):
    """Waits for a host started by start_host, reading its output meanwhile;
    returns (exit code, its peak resident size in KiB, stdout, stderr). A
    host still running after the guard is killed and the test fails."""
    collected = {}

    def drain(name, stream):
        collected[name] = stream.read()

    readers = [threading.Thread(target=drain, args=(name, stream), daemon=True)
               for name, stream in (("out", process.stdout), ("err", process.stderr))]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + guard_s
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            break
        if time.monotonic() > deadline:
            testrig.stop(process, signal.SIGKILL)
            raise AssertionError("the host did not end within %d s" % guard_s)
        time.sleep(0.05)
    for reader in readers:
        reader.join(testrig.START_GUARD_S)
    process.stdout.close()
    process.stderr.close()
    return process.returncode, usage.ru_maxrss, collected.get("out", ""), collected.get("err", "")


def wait_for_handshakes(port, count):
    """Waits until count connections to 127.0.0.1:port hang in their
    handshake (SYN_SENT in /proc/net/tcp): the peer's own filler and the
    host's connect."""
    remote = "0100007F:%04X" % port
    deadline = time.monotonic() + END_GUARD_S
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            hanging = sum(1 for line in f.readlines()[1:]
                          if line.split()[2] == remote and line.split()[3] == "02")
        if hanging >= count:
            return
        time.sleep(0.05)
    raise AssertionError("the host's connect never started")


class Workdir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="brannoc-line-")

    def file(self, name, text=None):
        path = os.path.join(self.path, name)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        return path

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


STRAY_KEYS = ("stray_bytes_idle", "stray_bytes_sending", "stray_bytes_early", "stray_bytes_after_reply")


def check_replies(test, trace):
    """Every reply the driver took carries its own block's values (each
    register holds its address); returns the (request, reply) pairs."""
    pairs = accepted_replies(trace)
    for request, reply in pairs:
        start = int.from_bytes(request[2:4], "big")
        count = int.from_bytes(request[4:6], "big")
        values = [int.from_bytes(reply[3 + 2 * i:5 + 2 * i], "big") for i in range(count)]
        test.assertEqual(values, list(range(start, start + count)),
                         "the reply taken for D%d carries another block's values" % start)
    return pairs


class LateRepliesAreNeverTakenForAnother(unittest.TestCase):
    """A reply that comes late, twice, or again later carries another
    request's values; the host shows none of them as this block's."""

    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.close)
        self.project = self.work.file("test.project", PROJECT)

    def check_replies(self, trace):
        return check_replies(self, trace)

    def test_late_reply_of_a_given_up_block_is_not_the_next_blocks(self):
        # The simulator answers its first request 1.5 s late, after the
        # host's four tries of the first block: before, that reply was
        # taken for the second block's request and D2000 read 1000.
        r = testrig.Rig(sim_args=["--late", "at:1", "--late-ms", "1500"], init=INIT)
        try:
            done, stats = r.run_host(PROJECT, ["--trace"], command="read")
        finally:
            r.close()
        self.check_replies(done.stdout)
        for start in BLOCKS:
            values = stats["value.1.D.%d" % start].split()
            self.assertIn(values, [["?"] * BLOCK_WORDS, [str(a) for a in range(start, start + BLOCK_WORDS)]],
                          "D%d" % start)
        self.assertEqual(stats["value.1.D.2000"].split(), [str(a) for a in range(2000, 2010)])
        self.assertGreater(int(stats["stray_bytes"]), 0)

    def test_delayed_duplicated_and_replayed_replies_through_a_relay(self):
        # Every 4th reply comes 150 ms late (the host waits 100), every 6th
        # comes again 3 ms after itself, after every 9th the one before
        # comes again 4 ms later. The first fault is a delay: from then on
        # the line counts as troubled and the guard is --guard-ms, far
        # above the relay's 3 and 4 ms even on a loaded machine.
        relay = relay_mod.Relay("--delay-every", "4", "--delay-ms", "150", "--duplicate-every", "6",
                                "--duplicate-ms", "3", "--replay-every", "9", "--replay-ms", "4")
        self.addCleanup(relay.stop)
        sim = testrig.Simulator(relay.sim_port, self.work.path, init=INIT)
        self.addCleanup(sim.stop)
        stats_path = self.work.file("host.stats")
        host = start_host(["--port", relay.host_port, "--project", self.project, "--trace", "--timeout-ms", "100",
                           "--retries", "3", "--guard-ms", "50", "--cycles", "20"], stats_path)
        self.addCleanup(lambda: host.poll() is None and testrig.stop(host, signal.SIGKILL))
        code, _, out, err = wait_host(host, guard_s=120)
        relay_stats = relay.stop()
        stats = testrig.read_stats(stats_path)
        pairs = self.check_replies(out)
        self.assertEqual(code, 0, err)
        self.assertEqual(stats["cycles"], "20")
        self.assertGreaterEqual(len(pairs), 60)
        for start in BLOCKS:
            self.assertEqual(stats["value.1.D.%d" % start].split(),
                             [str(a) for a in range(start, start + BLOCK_WORDS)])
        # Each fault happened and was dropped for what it was.
        for key in ("delayed", "duplicated", "replayed"):
            self.assertGreater(int(relay_stats[key]), 0, key)
        self.assertGreater(int(stats["stray_bytes_idle"]), 0, "late replies are dropped while waiting")
        self.assertGreater(int(stats["suspect_replies"]), 0, "replies followed by more are not handed over")
        self.assertGreater(int(stats["stray_bytes_after_reply"]), 0)
        self.assertEqual(int(stats["stray_bytes"]), sum(int(stats[k]) for k in STRAY_KEYS))
        self.assertIn("more bytes within the 50000 us guard; not handed over", out)


class DuplicatesOnACleanLine(unittest.TestCase):
    """From the first replies on, before the line has shown any trouble, a
    relay sends every third reply again, right after the host's next request
    has reached it: the duplicate is then on the line while the next request's
    answer cannot be there yet. The simulator paces its replies as a line at
    2400 baud would, so that answer comes after the request's 37 ms on the
    line and the 3.5-character silence (16 ms): a reply that comes sooner
    after its request than that is no answer to it: it is dropped, counted,
    and the real reply taken. (The slow line leaves the relay 53 ms to pass
    the duplicate on, however loaded the machine: at 19200 baud it had 6 ms.)"""

    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.close)
        self.project = self.work.file("test.project", PROJECT)

    def test_a_duplicate_sooner_than_any_answer_is_dropped(self):
        relay = relay_mod.Relay("--duplicate-every", "3", "--duplicate-at-next-request")
        self.addCleanup(relay.stop)
        sim = testrig.Simulator(relay.sim_port, self.work.path, ["--pace-baud", "2400"], init=INIT)
        self.addCleanup(sim.stop)
        stats_path = self.work.file("host.stats")
        host = start_host(["--port", relay.host_port, "--project", self.project, "--baud", "2400", "--trace",
                           "--timeout-ms", "1000", "--cycles", "14"], stats_path)
        self.addCleanup(lambda: host.poll() is None and testrig.stop(host, signal.SIGKILL))
        code, _, out, err = wait_host(host, guard_s=120)
        relay_stats = relay.stop()
        stats = testrig.read_stats(stats_path)
        pairs = check_replies(self, out)
        self.assertEqual(code, 0, err)
        self.assertGreaterEqual(len(pairs), 42)
        self.assertGreater(int(relay_stats["duplicated"]), 0)
        # The first duplicate comes before any trouble: it is dropped for
        # coming too soon, a whole reply of 25 bytes.
        self.assertGreaterEqual(int(stats["stray_bytes_early"]), 25)
        self.assertEqual(int(stats["stray_bytes"]), sum(int(stats[k]) for k in STRAY_KEYS))
        self.assertRegex(out, r"RX (?:[0-9A-F]{2} ){24}[0-9A-F]{2} \(25 stray bytes dropped: sooner than an answer "
                              r"to the request can come\)")


def without_privilege():
    """The preexec of a host that the kernel's exclusive mode keeps out: as
    root it runs as nobody (and dies with the test again, which the change
    of user undid); otherwise as it is."""
    if os.geteuid() != 0:
        return None
    parent = os.getpid()

    def drop():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
        testrig.die_with_parent(parent)
    return drop


def exclusive_mode(port):
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
    finally:
        os.close(fd)


class OnePortOneProgram(unittest.TestCase):
    """A port is held by one program at a time with an advisory lock that
    dies with it; the kernel's exclusive mode, which outlives a program
    killed while another (socat here) keeps the port open, is left off."""

    PROJECT = "D 0 1\n"

    def setUp(self):
        self.rig = testrig.Rig(init="1 D 0 42\n")
        self.addCleanup(self.rig.close)
        if os.geteuid() == 0:
            os.chmod(self.rig.host_port, 0o666)

    def start_host(self):
        """A host reading the port until stopped, once it has sent a request."""
        host = testrig.Popen(testrig.host_command("run", "--port", self.rig.host_port, "--project", "-",
                                                  "--no-view", "--trace"),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=without_privilege())
        self.addCleanup(lambda: host.poll() is None and testrig.stop(host, signal.SIGKILL))
        self.addCleanup(host.stdout.close)
        self.addCleanup(host.stderr.close)
        host.stdin.write(self.PROJECT.encode())
        host.stdin.close()
        testrig.read_lines_until(host.stdout, lambda ls: any(" TX " in l for l in ls), END_GUARD_S, "brannoc-host")
        return host

    def read_once(self):
        return testrig.run(testrig.host_command("read", "--port", self.rig.host_port, "--project", "-"),
                           input=self.PROJECT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, timeout=END_GUARD_S, preexec_fn=without_privilege())

    def test_a_second_host_on_the_port_is_told_it_is_in_use(self):
        first = self.start_host()
        second = self.read_once()
        self.assertEqual(second.returncode, 3, second.stderr)
        self.assertIn("cannot open the port %s: in use by another program (pid %d, brannoc-host)"
                      % (self.rig.host_port, first.pid), second.stderr)
        testrig.stop(first)

    def test_a_host_killed_outright_leaves_the_port_to_the_next(self):
        first = self.start_host()
        os.kill(first.pid, signal.SIGKILL)
        first.wait()
        self.assertFalse(exclusive_mode(self.rig.host_port), "the port is left in the kernel's exclusive mode")
        second = self.read_once()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertRegex(second.stdout, r"D0\s+D0\s+u16\s+42")

    def test_a_port_another_program_keeps_exclusive_is_in_use(self):
        # Another program holds the port in the kernel's exclusive mode, as
        # Qt programs and older hosts do.
        fd = os.open(self.rig.host_port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        fcntl.ioctl(fd, TIOCEXCL)
        self.addCleanup(fcntl.ioctl, fd, TIOCNXCL)
        second = self.read_once()
        self.assertEqual(second.returncode, 3, second.stderr)
        self.assertIn("cannot open the port %s: in use by another program" % self.rig.host_port, second.stderr)


class AStopGivesAWriteItsGraceOnly(unittest.TestCase):
    """Asked to stop while a write is on the line, the host waits at most
    its 2 s grace for the write (and its read-back), counted from the signal
    or from the turn that reads q (after the exchange it was typed in): the
    controller is silent, and every reply time-out of 3 s would keep the
    line busy far longer. Only the fault is timed, with a generous bound: a
    signal ends the run within the grace, q within that exchange and the
    grace, while the waits on the line that went on past the grace took 9 s
    or more."""

    BOUND_S = 7.5

    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.close)
        self.rig = testrig.Rig(sim_args=["--drop", "every:1"])
        self.addCleanup(self.rig.close)

    def stop_while_writing(self, ask):
        stats_path = self.work.file("host.stats")
        host = testrig.Popen(testrig.host_command(
            "--port", self.rig.host_port, "--project", self.work.file("p.project", "D 0 1\n"), "--no-view",
            "--trace", "--timeout-ms", "3000", "--retries", "0", "--write", "D10=1", "--stats-file", stats_path),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: host.poll() is None and testrig.stop(host, signal.SIGKILL))
        lines = testrig.read_lines_until(host.stdout, lambda ls: any(" TX 01 06 " in l for l in ls), END_GUARD_S,
                                         "brannoc-host")
        asked = time.monotonic()
        ask(host)
        code, _, out, err = wait_host(host, guard_s=END_GUARD_S)
        took = time.monotonic() - asked
        out = "\n".join(lines) + "\n" + out.decode("utf-8", "replace")
        err = err.decode("utf-8", "replace")
        self.assertEqual(code, 6, err)
        self.assertLess(took, self.BOUND_S, "the line's waits went on past the grace")
        stats = testrig.read_stats(stats_path)
        self.assertEqual(stats["writes_not_done"], "1")
        return out

    def test_a_signal(self):
        out = self.stop_while_writing(lambda host: os.kill(host.pid, signal.SIGTERM))
        # The wait the grace ended is said so, not as a time-out.
        self.assertRegex(out, r"\] TX 01 06 00 0A 00 01 68 08\n\[[0-9:.]+\] RX \(stopped before a reply came; "
                              r"given up\)")
        self.assertNotIn("no reply after", out)

    def test_q_typed(self):
        def type_q(host):
            host.stdin.write(b"q\n")
            host.stdin.flush()
        self.stop_while_writing(type_q)


class EndlessInputIsALineFault(unittest.TestCase):
    """A TCP peer that sends bytes without end: the host keeps its memory,
    ends on --seconds and on SIGTERM, writes its stats, and reports the
    noise as a line fault."""

    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.close)
        self.peer = hostile_tcp.HostilePeer("flood")
        self.addCleanup(self.peer.stop)
        self.project = self.work.file("test.project", PROJECT)
        self.stats_path = self.work.file("host.stats")

    def run_row(self, how):
        args = ["--port", self.peer.address, "--project", self.project, "--timeout-ms", "100"]
        if how == "seconds":
            args += ["--seconds", "2"]
        host = start_host(args, self.stats_path)
        self.addCleanup(lambda: host.poll() is None and testrig.stop(host, signal.SIGKILL))
        if how == "sigterm":
            # Stopped once it has met the noise.
            lines = testrig.read_lines_until(host.stderr, lambda ls: any("lost the port" in l for l in ls),
                                             END_GUARD_S, "brannoc-host")
            self.assertIn("input without end", [l for l in lines if "lost the port" in l][0])
            os.kill(host.pid, signal.SIGTERM)
        code, peak_kib, _, err = wait_host(host)
        self.assertEqual(code, 6, err)
        # The flood brings hundreds of megabytes a second; none of it is kept.
        self.assertLess(peak_kib, 100 * 1024)
        stats = testrig.read_stats(self.stats_path)
        self.assertGreaterEqual(int(stats["line_noise_faults"]), 1)
        self.assertGreater(int(stats["stray_bytes_idle"]), 1000000)
        self.assertEqual(stats["good"], "0")
        self.assertEqual(stats["value.1.D.1000"], " ".join(["?"] * BLOCK_WORDS))

    def test_seconds_ends_the_run(self):
        self.run_row("seconds")

    def test_sigterm_ends_the_run(self):
        self.run_row("sigterm")


class ConnectHasATimeOut(unittest.TestCase):
    """A server whose accept queue is full answers no handshake: the host's
    connect gives up after its time-out and ends at once on SIGTERM, at the
    start and when it reconnects mid-run."""

    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.close)
        self.project = self.work.file("test.project", PROJECT)
        self.stats_path = self.work.file("host.stats")

    def start(self, mode, args=()):
        peer = hostile_tcp.HostilePeer(mode)
        self.addCleanup(peer.stop)
        host = start_host(["--port", peer.address, "--project", self.project, "--timeout-ms", "100"]
                          + list(args), self.stats_path)
        self.addCleanup(lambda: host.poll() is None and testrig.stop(host, signal.SIGKILL))
        return peer, host

    def test_connect_at_start_times_out(self):
        _, host = self.start("full-backlog", ["--seconds", "1"])
        code, _, _, err = wait_host(host)
        self.assertEqual(code, 3, err)
        self.assertIn("no connection within 3000 ms", err)

    def test_sigterm_ends_a_connect_at_start(self):
        peer, host = self.start("full-backlog")
        wait_for_handshakes(peer.port, 2)
        os.kill(host.pid, signal.SIGTERM)
        code, _, _, err = wait_host(host)
        self.assertEqual(code, 3, err)
        self.assertIn("stopped while connecting", err)

    def test_sigterm_ends_a_reconnect_mid_run(self):
        # The peer takes the first connection, closes it half a second later
        # and meanwhile fills its queue: every reconnect hangs in the handshake.
        peer, host = self.start("accept-then-full")
        testrig.read_lines_until(host.stderr, lambda ls: any("lost the port" in l for l in ls), END_GUARD_S,
                                 "brannoc-host")
        wait_for_handshakes(peer.port, 2)
        os.kill(host.pid, signal.SIGTERM)
        code, _, _, err = wait_host(host)
        self.assertEqual(code, 6, err)
        stats = testrig.read_stats(self.stats_path)
        self.assertEqual(stats["good"], "0")


if __name__ == "__main__":
    unittest.main()
