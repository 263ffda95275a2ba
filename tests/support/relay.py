# SPDX-License-Identifier: Apache-2.0
"""A man in the middle of the serial line: two pseudo-terminal pairs (made
with os.openpty), the host on one, the simulator on the other. Requests pass
at once; replies are passed on at once too, except that, counted by reply
number n from 1:

  --delay-every K --delay-ms MS        reply n with n % K == 0 is held back MS ms
  --duplicate-every K --duplicate-ms G reply n is sent again G ms after it went out
  --replay-every K --replay-ms G       the reply before n is sent again G ms after n

A held-back reply still gets its duplicate or replay after it has gone out.

  --duplicate-at-next-request          with --duplicate-every: the duplicate is sent
                                       right after the host's next request has passed,
                                       not --duplicate-ms after the reply (so that it
                                       comes sooner than any answer to that request,
                                       however long the host takes to send it)

  --lose-write-replies                 the reply to each write request (functions
                                       05, 06, 0F, 10) is lost: the controller
                                       carried the write out, the host never hears so

    python3 relay.py [options]
prints "HOST_PORT <pty>", "SIM_PORT <pty>" and "READY", and on SIGTERM or
SIGINT "STATS replies=N delayed=N duplicated=N replayed=N lost=N" before it ends.

From a test: Relay(options...) starts it and waits for READY; stop() ends
it by its process id and returns the STATS as a dict.
"""

import argparse
import heapq
import os
import select
import signal
import sys
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

# Bytes from the simulator that follow each other within this time are one
# reply (it writes a reply in one go; a pseudo-terminal may split it).
REPLY_GAP_S = 0.0005

# Write single coil, write single register, write multiple coils, write
# multiple registers.
WRITE_FUNCTIONS = (0x05, 0x06, 0x0F, 0x10)


def open_pty():
    """A pseudo-terminal pair in raw mode: (master fd, slave fd, slave name).
    The slave stays open here, so that the master never sees a hang-up when
    the program on the slave closes and opens it again."""
    master, slave = os.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    return master, slave, os.ttyname(slave)


def write_all(fd, data):
    while data:
        try:
            n = os.write(fd, data)
        except BlockingIOError:
            select.select([], [fd], [], 1.0)
            continue
        data = data[n:]


def _serve(argv):
    parser = argparse.ArgumentParser(prog="relay.py")
    for name in ("delay", "duplicate", "replay"):
        parser.add_argument("--%s-every" % name, type=int, default=0)
        parser.add_argument("--%s-ms" % name, type=float, default=0.0)
    parser.add_argument("--lose-write-replies", action="store_true")
    parser.add_argument("--duplicate-at-next-request", action="store_true")
    args = parser.parse_args(argv)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    host_master, _host_slave, host_name = open_pty()
    sim_master, _sim_slave, sim_name = open_pty()
    print("HOST_PORT %s" % host_name)
    print("SIM_PORT %s" % sim_name)
    print("READY", flush=True)

    counts = {"replies": 0, "delayed": 0, "duplicated": 0, "replayed": 0, "lost": 0}
    # The host writes a request in one go: its second byte is the function.
    write_pending = False
    # Duplicates waiting for the host's next request (--duplicate-at-next-request).
    after_next_request = []
    due = []  # (time, sequence, bytes, follow-ups) to send to the host
    sequence = 0
    previous = b""

    def hits(every, n):
        return every > 0 and n % every == 0

    def schedule(at, data, follow_ups=()):
        nonlocal sequence
        sequence += 1
        heapq.heappush(due, (at, sequence, data, tuple(follow_ups)))

    while not stopping:
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else 0.5
        try:
            ready, _, _ = select.select([host_master, sim_master], [], [], timeout)
        except InterruptedError:
            continue
        if host_master in ready:
            data = os.read(host_master, 65536)
            if data:
                if len(data) >= 2:
                    write_pending = data[1] in WRITE_FUNCTIONS
                write_all(sim_master, data)
                for extra in after_next_request:
                    write_all(host_master, extra)
                del after_next_request[:]
        if sim_master in ready:
            reply = os.read(sim_master, 65536)
            while select.select([sim_master], [], [], REPLY_GAP_S)[0]:
                reply += os.read(sim_master, 65536)
            if args.lose_write_replies and write_pending:
                write_pending = False
                counts["lost"] += 1
                continue
            counts["replies"] += 1
            n = counts["replies"]
            follow_ups = []
            if hits(args.duplicate_every, n):
                counts["duplicated"] += 1
                if args.duplicate_at_next_request:
                    after_next_request.append(reply)
                else:
                    follow_ups.append((args.duplicate_ms / 1000.0, reply))
            if hits(args.replay_every, n) and previous:
                counts["replayed"] += 1
                follow_ups.append((args.replay_ms / 1000.0, previous))
            previous = reply
            delay = 0.0
            if hits(args.delay_every, n):
                counts["delayed"] += 1
                delay = args.delay_ms / 1000.0
            schedule(time.monotonic() + delay, reply, follow_ups)
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, data, follow_ups = heapq.heappop(due)
            write_all(host_master, data)
            sent_at = time.monotonic()
            for gap, extra in follow_ups:
                schedule(sent_at + gap, extra)
    print("STATS " + " ".join("%s=%d" % kv for kv in counts.items()), flush=True)
    return 0


class Relay:
    """relay.py as a process of its own, stopped by its process id."""

    def __init__(self, *options):
        self.process, lines = rig.start_ready([sys.executable, os.path.abspath(__file__)] + list(options), "relay")
        ports = dict(line.split(" ", 1) for line in lines if " " in line)
        self.host_port = ports["HOST_PORT"]
        self.sim_port = ports["SIM_PORT"]
        self.stats = None

    def stop(self):
        if self.stats is None:
            rig.stop(self.process)
            out = self.process.stdout.read().decode("utf-8", "replace")
            self.process.stdout.close()
            self.stats = {}
            for line in out.splitlines():
                if line.startswith("STATS"):
                    self.stats = dict(field.split("=", 1) for field in line.split()[1:])
        return self.stats


if __name__ == "__main__":
    sys.exit(_serve(sys.argv[1:]))
