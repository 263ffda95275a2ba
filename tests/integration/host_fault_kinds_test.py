# SPDX-License-Identifier: Apache-2.0
"""brannoc-host against brannoc-sim under each kind of exception reply
(01 illegal function, 02 illegal data address, 03 illegal data value, 04
server device failure, 06 server device busy) and with broadcast writes
under every fault of the simulator.

For each: what the host reports (the trace's note, the give-up's kind, the
exit status, the write's outcome and its read-back) and what the controller
holds afterwards. The exception names are Modbus's own; the expected memory
is the writes the test asks for, kept or refused as the simulator's options
say; nothing comes from the host's or the driver's code.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

EXIT_INCOMPLETE = 6
# One resend: a fault on two requests in a row gives a frame up. No reply is
# waited for in these runs except where a drop hits a unicast request.
HOST_ARGS = ["--timeout-ms", "150", "--retries", "1", "--trace", "--cycles", "1"]

# (simulator option, exception code, its Modbus name, whether the controller
# carries the request out before it answers with the exception)
EXCEPTIONS = [
    ("illegal-function", 0x01, "illegal function", False),
    ("illegal-address", 0x02, "illegal data address", False),
    ("illegal-value", 0x03, "illegal data value", False),
    ("device-failure", 0x04, "server device failure", True),
    ("exception", 0x06, "server device busy", True),
]
GIVEUP_KINDS = ["giveups_rejected", "giveups_noreply", "giveups_length", "giveups_exception"]
NO_GIVEUPS = {key: 0 for key in GIVEUP_KINDS}


def run_rig(sim_args, project, args, init="1 D 0 7\n"):
    """(completed host, stats, controller dump, reply notes of the trace)."""
    rig = testrig.Rig(sim_args=sim_args + testrig.PACED_LINE, init=init)
    try:
        done, stats = rig.run_host(project, HOST_ARGS + args)
        dump, _ = rig.stop_sim()
    finally:
        rig.close()
    notes = [line[line.index("(") + 1:line.rindex(")")] for line in done.stdout.splitlines()
             if " RX " in line and "(" in line]
    return done, stats, dump, notes


def giveups(stats):
    return {key: int(stats[key]) for key in GIVEUP_KINDS}


class ExceptionReplies(unittest.TestCase):
    """Each exception code on a write and on a read. The request numbers are
    the simulator's: the write goes out first, its resend is request 2, the
    read-back of a given-up write follows, then the cyclic read."""

    def test_write_answered_with_the_exception_every_time(self):
        # 01, 02, 03: the controller checked the request and did not carry
        # it out: the write is refused by it, and nothing is read back.
        # 04, 06: it may have acted: given up, named, and read back.
        for option, code, name, carried_out in EXCEPTIONS:
            with self.subTest(option):
                done, stats, dump, notes = run_rig(["--" + option, "at:1,2"], "D 0 1\n", ["--write", "D20=1234"])
                note = "exception 0x%02X (%s)" % (code, name)
                # Read back holding the value written, the write's outcome is
                # that the controller holds it: the run is complete.
                self.assertEqual(done.returncode, 0 if carried_out else EXIT_INCOMPLETE, done.stderr)
                self.assertEqual(stats["writes_not_done"], "0" if carried_out else "1")
                self.assertEqual(giveups(stats), dict(NO_GIVEUPS, giveups_exception=1))
                self.assertEqual(stats["exception.%02X" % code], "2")
                self.assertEqual(stats["write.0.callbacks"], "1:2")
                text = "%s (%02X)" % (name, code)
                if carried_out:
                    self.assertEqual(notes, [note + "; retry 1 of 1", note + "; given up", "ok", "ok"])
                    state = "given up after exception %s; controller holds 1234 (the value written)" % text
                    self.assertEqual(dump, {(1, "D", 20, 1234)})
                else:
                    # The write, its resend and the cyclic read: no read-back.
                    self.assertEqual(notes, [note + "; retry 1 of 1", note + "; given up", "ok"])
                    self.assertNotIn("callback.%d.0" % 0x5242, stats)
                    state = "refused by the controller: " + text
                    self.assertEqual(dump, set())
                self.assertEqual(stats["write.0.state"], state)
                self.assertIn("write D20=1234 " + state, done.stderr)
                self.assertEqual(stats["value.1.D.0"], "7")

    def test_refusal_after_a_time_out_is_not_taken_for_the_whole_write(self):
        # The first attempt gets no reply (the simulator carried it out),
        # the resend is refused: the controller may hold the write, so it is
        # given up and read back, not "refused".
        done, stats, dump, notes = run_rig(["--drop", "at:1", "--illegal-address", "at:2"], "D 0 1\n",
                                           ["--write", "D20=1234"])
        self.assertEqual(notes[1], "exception 0x02 (illegal data address); given up")
        self.assertEqual(stats["write.0.state"], "given up after exception illegal data address (02); "
                                                 "controller holds 1234 (the value written)")
        self.assertEqual(dump, {(1, "D", 20, 1234)})
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_one_exception_to_a_write_is_resent_and_done(self):
        for option, code, name, _ in EXCEPTIONS:
            with self.subTest(option):
                done, stats, dump, notes = run_rig(["--" + option, "at:1"], "D 0 1\n", ["--write", "D20=1234"])
                self.assertEqual(notes, ["exception 0x%02X (%s); retry 1 of 1" % (code, name), "ok", "ok"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(giveups(stats), NO_GIVEUPS)
                self.assertEqual(stats["retries"], "1")
                self.assertEqual(stats["write.0.state"], "done")
                self.assertEqual(stats["write.0.callbacks"], "1:1")
                self.assertNotIn("callback.%d.0" % 0x5242, stats, "a write done is not read back")
                self.assertEqual(dump, {(1, "D", 20, 1234)})

    def test_second_block_of_a_run_answered_with_the_exception(self):
        # D300..D339 goes out as 32 words and 8 words. The first block is
        # carried out; the second is answered with the exception twice. The
        # variable is given up, and the read-back shows which part arrived.
        values = list(range(1, 41))
        write = "D300=" + ",".join(map(str, values))
        for option, code, name, carried_out in EXCEPTIONS:
            with self.subTest(option):
                done, stats, dump, notes = run_rig(["--" + option, "at:2,3"], "D 0 1\n", ["--write", write])
                note = "exception 0x%02X (%s)" % (code, name)
                self.assertEqual(notes[:3], ["ok", note + "; retry 1 of 1", note + "; given up"])
                self.assertEqual(done.returncode, 0 if carried_out else EXIT_INCOMPLETE, done.stderr)
                self.assertEqual(stats["giveups_exception"], "1")
                self.assertEqual(stats["giveups_length"], "0")
                self.assertEqual(stats["write.0.callbacks"], "1:2")
                # Its first block was done: part of the write is on the
                # controller even when the rest was refused, so it is read
                # back either way.
                held = values if carried_out else values[:32] + [0] * 8
                self.assertEqual(stats["write.0.state"], "given up after exception %s (%02X); controller holds %s (%s)" % (
                    name, code, " ".join(map(str, held)),
                    "the value written" if carried_out else "not the value written"))
                self.assertEqual(dump, {(1, "D", 300 + i, v) for i, v in enumerate(held) if v})

    def test_read_answered_with_the_exception(self):
        # 01, 02, 03: the controller checked the read and refused it; 04, 06:
        # it took the read and failed at it. A read's words, never a write's.
        for option, code, name, carried_out in EXCEPTIONS:
            with self.subTest(option):
                note = "exception 0x%02X (%s)" % (code, name)
                # Once: resent, and the value is read.
                done, stats, _, notes = run_rig(["--" + option, "at:1"], "D 0 1\n", [])
                self.assertEqual(notes, [note + "; retry 1 of 1", "ok"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(stats["value.1.D.0"], "7")
                # Twice: the block is given up and its value never shown as read.
                done, stats, _, notes = run_rig(["--" + option, "at:1,2"], "D 0 1\n", [])
                self.assertEqual(notes, [note + "; retry 1 of 1", note + "; given up"])
                self.assertEqual(done.returncode, EXIT_INCOMPLETE, done.stderr)
                self.assertEqual(giveups(stats), dict(NO_GIVEUPS, giveups_exception=1))
                self.assertEqual(stats["blocks_never_read"], "1")
                self.assertEqual(stats["value.1.D.0"], "?")
                verdict = "failed at the controller" if carried_out else "refused by the controller"
                self.assertIn("read of station 1 D0 (1 word) %s: %s (%02X)" % (verdict, name, code), done.stderr)


class BroadcastWritesUnderFaults(unittest.TestCase):
    """A write to station 0 with two stations on the line, with each fault
    of the simulator on the broadcast request (request 1). No station
    answers a broadcast, so the host waits for nothing; only an exception
    that refuses the request (01, 02, 03) keeps the stations from carrying
    it out."""

    PROJECT = "@1 D 0 1\n@2 D 0 1\n"
    WRITE = "@0:D20=1234"
    REFUSING = {"illegal-function", "illegal-address", "illegal-value"}
    FAULTS = ["drop", "bad-crc", "wrong-station", "exception", "late", "stray", "bytewise",
              "illegal-function", "illegal-address", "illegal-value", "device-failure"]

    def run_broadcast(self, fault):
        sim_args = ["--stations", "1,2", "--late-ms", "300"] + (["--" + fault, "at:1"] if fault else [])
        done, stats, dump, _ = run_rig(sim_args, self.PROJECT, ["--per-station", "--write", self.WRITE],
                                       init="1 D 0 7\n2 D 0 8\n")
        frames = [line.split(" ", 1)[1] for line in done.stdout.splitlines() if " TX " in line or " RX " in line]
        return done, stats, dump, frames

    def test_every_station_carries_it_out_unless_refused(self):
        for fault in [None] + self.FAULTS:
            with self.subTest(fault or "no fault"):
                done, stats, dump, frames = self.run_broadcast(fault)
                # Station 0, function 06, D20 = 1234; nothing comes back, and
                # the cyclic reads of both stations follow at once.
                self.assertEqual(frames[0], "TX 00 06 00 14 04 D2 4A 82")
                self.assertEqual([f[:5] for f in frames[1:]], ["TX 01", "RX 01", "TX 02", "RX 02"])
                self.assertEqual(stats["requests"], "3")
                self.assertEqual(stats["retries"], "0")
                self.assertEqual(stats["write.0.callbacks"], "1:1")
                self.assertEqual(stats["value.1.D.0"], "7")
                self.assertEqual(stats["value.2.D.0"], "8")
                # Nobody confirms a broadcast: not done, so the run is not
                # complete either.
                self.assertEqual(stats["write.0.state"], "broadcast sent; not confirmed")
                self.assertEqual(done.returncode, 6, done.stderr)
                if fault in self.REFUSING:
                    self.assertEqual(dump, set())
                else:
                    self.assertEqual(dump, {(1, "D", 20, 1234), (2, "D", 20, 1234)})

    def test_refused_broadcast_is_not_reported_done(self):
        # Nobody acknowledges a broadcast: the host cannot know it was
        # carried out, so it must not call it done (the driver takes the
        # empty reply to station 0 as good).
        for fault in sorted(self.REFUSING):
            with self.subTest(fault):
                done, stats, dump, _ = self.run_broadcast(fault)
                self.assertEqual(dump, set())
                self.assertNotEqual(stats["write.0.state"], "done")
                self.assertNotIn("write %s done" % self.WRITE, done.stderr)


if __name__ == "__main__":
    unittest.main()
