# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway's write log on a disk that takes no more, against
brannoc-sim and Debian's mosquitto: once the gateway has written its start
line, the test limits the size of the files it may write to what the log
holds (RLIMIT_FSIZE through prlimit: a write beyond it fails with EFBIG, as
one on a full disk fails with ENOSPC), and lifts the limit again, a disk
that was cleared.

The expected outcomes are the words of docs/gateway.md: a set whose outcome
cannot be recorded is refused with the reason, the outcomes held are written
once the log takes them, and a stop that leaves one in no file is not exit
status 0.
"""

import os
import re
import resource
import shlex
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from mqtt_rig import GUARD_S, MEMORY, PROJECT, send_set, start_gateway  # noqa: E402

REFUSED = "refused: the write log cannot be written (File too large): the outcome would be recorded nowhere"


def ignore_file_size_signal():
    # Past the limit the kernel sends SIGXFSZ, which ends a process by
    # default; ignored (as inherited through exec), a write fails with EFBIG.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def wait_log(test, words):
    deadline = time.monotonic() + GUARD_S
    while not any(words in line for line in test.log):
        if time.monotonic() > deadline:
            raise AssertionError("no log line with %r: %r" % (words, test.log[-20:]))
        time.sleep(0.05)


class WriteLogFull(unittest.TestCase):

    def setUp(self):
        start_gateway(self, PROJECT, MEMORY, preexec_fn=ignore_file_size_signal)
        self.sub.wait_value("gw/setpoint", "-2")
        self.sub.wait_value("gw/status", "online")
        self.path = self.rig.path("writes.log")
        self.start_line = self.contents()
        self.assertTrue(self.start_line.startswith("run.start="), self.start_line)
        self.limit(len(self.start_line))

    def contents(self):
        with open(self.path) as f:
            return f.read()

    def limit(self, size):
        # The soft limit alone: lifting it again needs no privilege.
        _, hard = resource.prlimit(self.gateway.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(self.gateway.pid, resource.RLIMIT_FSIZE, (size, hard))

    def fill_the_log(self):
        """A set done whose outcome the log cannot take, and the next one
        refused."""
        self.assertEqual(send_set(self, "gw/setpoint/set", "1234"), "done")
        wait_log(self, "the write log cannot be written (File too large)")
        self.assertFalse(any("stats file" in line for line in self.log), self.log)
        self.assertEqual(send_set(self, "gw/setpoint/set", "77"), REFUSED)
        self.assertEqual(self.contents(), self.start_line)

    def stop(self):
        testrig.stop(self.gateway, signal.SIGTERM)
        return self.gateway.returncode

    def test_an_outcome_lost_is_said_and_the_exit_status_is_not_0(self):
        self.fill_the_log()
        self.sub.wait_value("gw/setpoint", "1234")
        code = self.stop()
        self.assertIn(code, (2, 6), self.log)
        self.assertTrue(any("1 write outcome is in no file: the write log cannot be written (File too large)" in line
                            for line in self.log), self.log)
        self.assertEqual(self.contents(), self.start_line)
        # The controller holds the set done, and nothing of the one refused.
        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, {(1, "D", 100, 1234)})

    def test_the_outcomes_held_are_written_once_the_log_takes_them(self):
        self.fill_the_log()
        self.limit(resource.prlimit(self.gateway.pid, resource.RLIMIT_FSIZE)[1])
        self.assertEqual(send_set(self, "gw/setpoint/set", "55"), "done")
        self.sub.wait_value("gw/setpoint", "55")
        code = self.stop()
        self.assertIn(code, (0, 6), self.log)
        self.assertFalse(any("in no file" in line for line in self.log), self.log)
        self.assertEqual(self.contents(), self.start_line + (
            "write.0.text=D100:s16=1234\nwrite.0.state=done\nwrite.0.callbacks=1:1\n"
            "write.1.text=D100:s16=55\nwrite.1.state=done\nwrite.1.callbacks=1:1\n"))
        dump, _ = self.rig.stop_sim()
        self.assertEqual(dump, {(1, "D", 100, 55)})


class ServiceExamples(unittest.TestCase):
    """The lines of the service's example.conf, which a user copies: a
    service takes sets for months, and without a write log it refuses them
    once it holds 65,536 outcomes (a set a second: after about 18 hours). Each
    keeps its log in the unit's state directory, the one place it may
    write."""

    def test_every_example_line_keeps_a_write_log_in_the_state_directory(self):
        service = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "gateway", "service")
        with open(os.path.join(service, "brannoc-gateway@.service.in")) as f:
            state = re.search(r"^StateDirectory=(\S+)$", f.read(), re.M).group(1)
        with open(os.path.join(service, "example.conf")) as f:
            examples = re.findall(r'^#\s+BRANNOC_GATEWAY_OPTIONS="(.*)"$', f.read(), re.M)
        self.assertGreaterEqual(len(examples), 4)
        for options in examples:
            args = shlex.split(options)
            self.assertIn("--write-log", args, options)
            log = args[args.index("--write-log") + 1]
            self.assertEqual(os.path.dirname(log), "/var/lib/" + state, options)


if __name__ == "__main__":
    unittest.main()
