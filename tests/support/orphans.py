# SPDX-License-Identifier: Apache-2.0
"""Processes a test starts end with it: die_with_parent() as a Popen
preexec_fn asks the kernel to send the child SIGTERM (or the signal given)
when the process that started it ends, however that ends (a CTest time-out
kills the test with SIGKILL, and no clean-up of its own runs then)."""

import ctypes
import os
import signal

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent(sig=signal.SIGTERM):
    parent = os.getpid()  # the process that starts the child

    def arm():
        _libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
        # The parent may have ended before the request was made.
        if os.getppid() != parent:
            os.kill(os.getpid(), sig)

    return arm
