# SPDX-License-Identifier: Apache-2.0
"""Hostile TCP peers on 127.0.0.1 for the host's RTU-over-TCP line.

    python3 hostile_tcp.py flood
        accepts every connection and sends it bytes without end;
    python3 hostile_tcp.py full-backlog
        listens and never accepts; its own connections fill the accept
        queue, so that the kernel drops every further handshake;
    python3 hostile_tcp.py accept-then-full [--close-after-ms MS]
        accepts one connection, fills the queue as above and closes that
        connection after MS ms (default 500): whoever reconnects meets the
        full queue.

Prints "PORT <n>" and "READY" once it listens (and "ACCEPTED" for each
connection it accepts), and ends on SIGTERM or SIGINT.

From a test: HostilePeer(mode, ...) starts it and waits for READY; stop()
ends it by its process id.
"""

import argparse
import os
import select
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

NOISE = bytes(range(256)) * 256


def fill_accept_queue(port):
    """Connections of our own that are never accepted, until one of them
    finds the queue full (its handshake is not answered)."""
    fillers = []
    for _ in range(16):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        fillers.append(s)
        _, writable, _ = select.select([], [s], [], 0.5)
        if not writable:
            return fillers  # this handshake hangs: the queue is full
    raise RuntimeError("the accept queue did not fill")


def _serve(argv):
    parser = argparse.ArgumentParser(prog="hostile_tcp.py")
    parser.add_argument("mode", choices=["flood", "full-backlog", "accept-then-full"])
    parser.add_argument("--close-after-ms", type=float, default=500)
    args = parser.parse_args(argv)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0 if args.mode != "flood" else 16)
    port = listener.getsockname()[1]
    fillers = []
    if args.mode == "full-backlog":
        fillers = fill_accept_queue(port)
    print("PORT %d" % port)
    print("READY", flush=True)

    peers = []
    close_at = None
    while not stopping:
        try:
            accepting = args.mode == "flood" or (args.mode == "accept-then-full" and close_at is None)
            readable, writable, _ = select.select([listener] if accepting else [],
                                                  peers if args.mode == "flood" else [], [], 0.1)
        except InterruptedError:
            continue
        if listener in readable:
            conn, _ = listener.accept()
            conn.setblocking(False)
            peers.append(conn)
            print("ACCEPTED", flush=True)
            if args.mode == "accept-then-full":
                fillers = fill_accept_queue(port)
                close_at = time.monotonic() + args.close_after_ms / 1000.0
        for conn in writable:
            try:
                conn.send(NOISE)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                peers.remove(conn)
                conn.close()
        if close_at is not None and time.monotonic() >= close_at and peers:
            for conn in peers:
                conn.close()
            peers = []
    for s in peers + fillers:
        s.close()
    listener.close()
    return 0


class HostilePeer:
    """hostile_tcp.py as a process of its own, stopped by its process id."""

    def __init__(self, mode, *options):
        self.process, lines = rig.start_ready([sys.executable, os.path.abspath(__file__), mode] + list(options),
                                              "hostile_tcp")
        self.port = int([l for l in lines if l.startswith("PORT ")][0].split()[1])
        self.address = "tcp:127.0.0.1:%d" % self.port

    def stop(self):
        rig.stop(self.process)
        self.process.stdout.close()


if __name__ == "__main__":
    sys.exit(_serve(sys.argv[1:]))
