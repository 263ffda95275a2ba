# SPDX-License-Identifier: Apache-2.0
"""brannoc-host against brannoc-sim over a socat serial pair.

The expected values come from the simulator's --init memory and from the
writes the test asks for; the expected dumps are what the controller must
hold afterwards. Nothing here is derived from the host's or the driver's code.
"""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

# The hostKey of the host's read-backs of given-up writes.
READ_BACK_KEY = 0x5242

# Host settings shared by the runs: short time-outs keep fault runs quick.
HOST_ARGS = ["--timeout-ms", "400", "--retries", "3"]


def bits(stats, station, family, address_text):
    return [int(v) for v in stats["value.%d.%s.%s" % (station, family, address_text)].split()]


def words(stats, station, family, address_text):
    return [int(v) for v in stats["value.%d.%s.%s" % (station, family, address_text)].split()]


def init_text(units):
    return "".join("%d %s %d %d\n" % u for u in units)


class ValuesOfEveryFamily(unittest.TestCase):
    """Cyclic reads of every family show the controller's memory."""

    # (station, family, address, value): X and Y addresses are bit numbers.
    MEMORY = [
        (1, "X", 1, 1), (1, "X", 7, 1), (1, "X", 17, 1),
        (1, "Y", 9, 1), (1, "Y", 15, 1),
        (1, "M", 2, 1), (1, "M", 15, 1), (1, "M", 8003, 1),
        (1, "S", 121, 1), (1, "S", 127, 1),
        (1, "T", 639, 1), (1, "C", 1, 1),
        (1, "D", 0, 1), (1, "D", 1, 65535), (1, "D", 2, 0x1234),
        (1, "D", 50, 0xFFFF),                       # s16 -1
        (1, "D", 60, 0x5678), (1, "D", 61, 0x1234),  # u32 0x12345678, low word first
        (1, "D", 62, 0x0000), (1, "D", 63, 0x3FC0),  # f32 1.5
        (1, "D", 8000, 7), (1, "D", 8001, 8),
        (1, "TD", 1, 11), (1, "CD", 639, 639), (1, "ED", 0, 5), (1, "ED", 1023, 1023),
        (1, "FD", 0, 9), (1, "FD", 8000, 80), (1, "FD", 9023, 0xBEEF),
    ] + [(1, "D", 100 + i, 1000 + i) for i in range(70)]

    PROJECT = """\
# every family, octal X/Y texts, both 8000 windows, a run longer than one block
X 0 8
X 20 4
Y 10 8
M 0 16
M 8000 8
S 120 8
T 630 10
C 0 3
D 0 4
D 50 1 minus_one s16
D 60 1 pair u32
D 62 1 real f32
D 8000 2
D 100 70 run
TD 0 2
CD 639
ED 0
ED 1023
FD 0
FD 8000
FD 9023 last hex
"""

    def test_values_match_the_controller_memory(self):
        rig = testrig.Rig(init=init_text(self.MEMORY))
        try:
            done, stats = rig.run_host(self.PROJECT, HOST_ARGS + ["--cycles", "3"])
            dump, _ = rig.stop_sim()
        finally:
            rig.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        mem = {(f, a): v for (_, f, a, v) in self.MEMORY}

        def unit(f, a):
            return mem.get((f, a), 0)

        for family, text, first, count in [("X", "0", 0, 8), ("X", "20", 16, 4), ("Y", "10", 8, 8),
                                           ("M", "0", 0, 16), ("M", "8000", 8000, 8), ("S", "120", 120, 8),
                                           ("T", "630", 630, 10), ("C", "0", 0, 3)]:
            with self.subTest(family=family, address=text):
                self.assertEqual(bits(stats, 1, family, text), [unit(family, first + i) for i in range(count)])
        for family, text, first, count in [("D", "0", 0, 4), ("D", "8000", 8000, 2), ("D", "100", 100, 70),
                                           ("TD", "0", 0, 2), ("CD", "639", 639, 1), ("ED", "0", 0, 1),
                                           ("ED", "1023", 1023, 1), ("FD", "0", 0, 1), ("FD", "8000", 8000, 1)]:
            with self.subTest(family=family, address=text):
                self.assertEqual(words(stats, 1, family, text), [unit(family, first + i) for i in range(count)])
        self.assertEqual(stats["value.1.D.50"], "-1")
        self.assertEqual(stats["value.1.D.60"], str(0x12345678))
        self.assertEqual(float(stats["value.1.D.62"]), struct.unpack("<f", struct.pack("<HH", 0, 0x3FC0))[0])
        self.assertEqual(stats["value.1.FD.9023"].lower(), "0xbeef")
        self.assertEqual(stats["giveups_rejected"], "0")
        self.assertEqual(stats["giveups_noreply"], "0")
        self.assertEqual(stats["giveups_length"], "0")
        self.assertEqual(dump, set(), "reading must not change the controller")


class WritesArriveExactly(unittest.TestCase):
    """Online writes of bits and of word runs reach the controller, nothing more."""

    INIT = [(1, "M", 6, 1), (1, "D", 300, 42)]
    # (write text, the units it must change: (family, address, value))
    WRITES = [
        ("Y3=1", [("Y", 3, 1)]),
        ("Y17=1", [("Y", 15, 1)]),  # octal 17
        ("M5=1", [("M", 5, 1)]),
        ("M6=0", [("M", 6, 0)]),
        ("M8001=1", [("M", 8001, 1)]),
        ("S7=1", [("S", 7, 1)]),
        ("T2=1", [("T", 2, 1)]),
        ("C3=1", [("C", 3, 1)]),
        ("D100=1234", [("D", 100, 1234)]),
        ("D200=" + ",".join(str(i) for i in range(1, 71)), [("D", 199 + i, i) for i in range(1, 71)]),
        ("D300=42", []),  # the value it already has: no change
        ("D8000=-2", [("D", 8000, 65534)]),
        ("TD5=5", [("TD", 5, 5)]),
        ("CD6=6", [("CD", 6, 6)]),
        ("ED7=0x0707", [("ED", 7, 0x0707)]),
        ("FD8001=801", [("FD", 8001, 801)]),
    ]

    def test_writes_reach_the_controller_and_call_back_once_each(self):
        args = HOST_ARGS + ["--cycles", "2"]
        for text, _ in self.WRITES:
            args += ["--write", text]
        rig = testrig.Rig(init=init_text(self.INIT))
        try:
            done, stats = rig.run_host("D 200 70 run\nY 0 20\n", args)
            dump, _ = rig.stop_sim()
        finally:
            rig.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = {(1, f, a, v) for _, units in self.WRITES for (f, a, v) in units}
        self.assertEqual(dump, expected)
        for i, (text, _) in enumerate(self.WRITES):
            with self.subTest(write=text):
                self.assertEqual(stats["write.%d.callbacks" % i], "1:1")
        self.assertEqual(stats["writes_queued"], str(len(self.WRITES)))
        self.assertEqual(stats["callbacks_done"], str(len(self.WRITES)))
        self.assertEqual(stats["callbacks_failed"], "0")
        self.assertEqual(words(stats, 1, "D", "200"), list(range(1, 71)))
        self.assertEqual(bits(stats, 1, "Y", "0")[3], 1)


class TimeOutCountsFromTheEndOfTheRequest(unittest.TestCase):
    """The reply time-out starts when the request's last character has left.

    At 1200 baud a write of 64 words (a 137-byte request) is 1256 ms on the
    line. The simulator paces as that line would: the 8-byte acknowledgement
    ends (137 + 8 + 3.5) x 11 / 1200 = 1361 ms after the request went out. A
    700 ms time-out counted from the hand-over to the port misses it by more
    than half a second; counted from the request's end (1256 + 700 = 1956 ms)
    it takes it with more than half a second to spare, so a busy machine does
    not change the outcome.
    """

    def test_slow_line_replies_are_not_timed_out(self):
        rig = testrig.Rig(sim_args=["--pace-baud", "1200"], init=init_text([(1, "D", 0, 4321)]))
        write = "D100=" + ",".join(str(i) for i in range(64))
        try:
            done, stats = rig.run_host("D 0 1\n", ["--baud", "1200", "--timeout-ms", "700", "--retries", "0",
                                                     "--block-size", "64", "--write", write,
                                                     "--cycles", "1", "--seconds", "20"])
            dump, _ = rig.stop_sim()
        finally:
            rig.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["bad_noreply"], "0")
        self.assertEqual(stats["good"], stats["requests"])
        self.assertEqual(stats["write.0.callbacks"], "1:1")
        self.assertEqual(stats["value.1.D.0"], "4321")
        self.assertEqual(dump, {(1, "D", 100 + i, i) for i in range(1, 64)})


class PerStation(unittest.TestCase):
    """Two stations on one line, each with its own memory."""

    def test_each_station_is_read_and_written_apart(self):
        init = init_text([(1, "D", 10, 111), (2, "D", 10, 222), (2, "M", 3, 1)])
        rig = testrig.Rig(sim_args=["--stations", "1,2"], init=init)
        try:
            done, stats = rig.run_host("@1 D 10\n@2 D 10\n@2 M 0 8\n",
                                       HOST_ARGS + ["--per-station", "--cycles", "2",
                                                    "--write", "@2:D20=5", "--write", "@1:M1=1"])
            dump, _ = rig.stop_sim()
        finally:
            rig.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stats["value.1.D.10"], "111")
        self.assertEqual(stats["value.2.D.10"], "222")
        self.assertEqual(bits(stats, 2, "M", "0"), [0, 0, 0, 1, 0, 0, 0, 0])
        self.assertEqual(dump, {(2, "D", 20, 5), (1, "M", 1, 1)})


class FaultsAreRetriedGivenUpAndRecovered(unittest.TestCase):
    """Each fault of the simulator, at fixed request numbers.

    The first write (one item) is request 1; its four attempts are requests 1
    to 4, so a fault on all four gives it up. Request 5 reads it back: the
    simulator applied the write, so the controller holds it. The second write
    is a run of two items: the first is given up at requests 6 to 9, the
    second goes through at request 10; requests 11 and 12 read the run back
    in two blocks, and request 12 fails once.
    """

    WRITES = ["M10=1", "D300=" + ",".join(str(i) for i in range(40))]
    EXPECTED_DUMP = {(1, "M", 10, 1)} | {(1, "D", 300 + i, i) for i in range(1, 40)}
    INIT = [(1, "D", 0, 7), (1, "M", 20, 1)]
    PROJECT = "D 0 3\nM 16 8\nD 300 40\n"
    FORCED = "at:1,2,3,4,6,7,8,9,12"

    # fault, its schedule, extra simulator options, the give-up counter that
    # must read 1 (None: no give-up at all), the retries expected (None: at
    # least one; the fault's side effects make the number vary).
    ROWS = [
        ("drop", FORCED, [], "giveups_noreply", 7),
        ("bad-crc", FORCED, [], "giveups_rejected", 7),
        # A correct frame from another station does not answer the request.
        ("wrong-station", FORCED, [], "giveups_rejected", 7),
        # A 5-byte exception reply where 8 bytes are expected: the driver
        # judges it by its length, the host counts it as the exception.
        ("exception", FORCED, [], "giveups_exception", 7),
        # Stray bytes ahead of the reply: the reply's tail follows the first
        # reply-length bytes within the guard, so they are not handed over
        # (the driver hears no reply) and the tail is dropped.
        ("stray", FORCED, [], "giveups_noreply", 7),
        # Later than all four attempts: the late replies then meet other
        # requests and are refused as answers to them.
        ("late", "at:1", ["--late-ms", "2500"], "giveups_noreply", None),
        # One byte at a time is still one whole reply.
        ("bytewise", "every:1", [], None, 0),
    ]

    def run_row(self, fault, schedule, sim_args, giveup_key, retries):
        args = HOST_ARGS + ["--cycles", "3"]
        for w in self.WRITES:
            args += ["--write", w]
        # Paced as a line, so that the retries and the stray bytes counted are
        # the fault's alone (the late replies' row counts strays anyway, and
        # a paced line would hold the replies behind the late one).
        paced = [] if fault == "late" else testrig.PACED_LINE
        rig = testrig.Rig(sim_args=["--" + fault, schedule] + sim_args + paced, init=init_text(self.INIT))
        try:
            done, stats = rig.run_host(self.PROJECT, args)
            dump, sim_stats = rig.stop_sim()
        finally:
            rig.close()
        giveups = ["giveups_rejected", "giveups_noreply", "giveups_length", "giveups_exception"]
        # Exception 0x06 (busy) does not say the write was not carried out:
        # the host names it and reads the range back.
        given_up = "given up after exception server device busy (06)" if fault == "exception" else "given up"
        read_back = "callback.%d.%%d" % READ_BACK_KEY
        if giveup_key is None:
            self.assertEqual(done.returncode, 0, done.stderr)
            for key in giveups:
                self.assertEqual(stats[key], "0", key)
            self.assertEqual(stats["write.0.callbacks"], "1:1")
            self.assertEqual(stats["write.0.state"], "done")
            self.assertEqual(stats["write.1.state"], "done")
            self.assertNotIn(read_back % 0, stats, "a write done is not read back")
        elif retries is not None:
            # Both writes were given up, and both read back holding the
            # value written: that is their outcome, so the run is complete.
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(stats["writes_not_done"], "0")
            for key in giveups:
                self.assertEqual(stats[key], "2" if key == giveup_key else "0", key)
            self.assertEqual(stats["write.0.callbacks"], "1:2", "the first write is given up")
            # The simulator applied both writes although their replies were
            # spoilt: the read-back finds them.
            self.assertEqual(stats["write.0.state"], given_up + "; controller holds 1 (the value written)")
            # The run's one callback comes with its last block, which went
            # through; its first block was given up, so the run is, and the
            # host reads it back.
            self.assertEqual(stats["write.1.callbacks"], "1:2")
            self.assertEqual(stats["write.1.state"], given_up + "; controller holds %s (the value written)"
                             % " ".join(str(i) for i in range(40)))
            self.assertEqual(stats[read_back % 0], "1:1")
            self.assertEqual(stats[read_back % 1], "1:1")
        else:
            # A write given up and read back holding the value written is
            # not one not done; the status follows what the read-backs found.
            states = [stats["write.%d.state" % i] for i in range(len(self.WRITES))]
            not_done = [t for t in states if t != "done" and not t.endswith("(the value written)")]
            self.assertEqual(stats["writes_not_done"], str(len(not_done)), states)
            self.assertEqual(done.returncode, 6 if not_done else 0, done.stderr)
            self.assertGreaterEqual(int(stats[giveup_key]), 1)
            self.assertEqual(stats["write.0.callbacks"], "1:2", "the first write is given up")
            self.assertTrue(stats["write.0.state"].startswith("given up; "), stats["write.0.state"])
        if retries is None:
            self.assertGreaterEqual(int(stats["retries"]), 1)
        else:
            self.assertEqual(stats["retries"], str(retries))
        # Every write variable hears exactly once, finished or given up.
        for i in range(len(self.WRITES)):
            self.assertRegex(stats["write.%d.callbacks" % i], r"^1:[12]$")
        # The simulator applies every write it receives, whatever happens to
        # its reply; the host does not send a given-up write again.
        self.assertEqual(dump, self.EXPECTED_DUMP)
        # Recovered: full good cycles after the fault, and the values are right.
        self.assertEqual(stats["cycles"], "3")
        self.assertEqual(words(stats, 1, "D", "0"), [7, 0, 0])
        self.assertEqual(bits(stats, 1, "M", "16"), [0, 0, 0, 0, 1, 0, 0, 0])
        self.assertEqual(words(stats, 1, "D", "300"), list(range(40)))
        self.assertGreater(int(sim_stats.get(fault, "1")), 0)
        # The tail of a reply with stray bytes ahead, and the late replies,
        # arrive outside any reply and are dropped before the next request.
        if fault in ("stray", "late"):
            self.assertGreater(int(stats["stray_bytes"]), 0)
        else:
            self.assertEqual(stats["stray_bytes"], "0")


def _add_fault_tests():
    for row in FaultsAreRetriedGivenUpAndRecovered.ROWS:
        name = "test_" + row[0].replace("-", "_")
        setattr(FaultsAreRetriedGivenUpAndRecovered, name,
                lambda self, row=row: self.run_row(*row))


_add_fault_tests()

if __name__ == "__main__":
    unittest.main()
