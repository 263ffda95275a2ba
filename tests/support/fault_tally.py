# SPDX-License-Identifier: Apache-2.0
"""Faults the simulator injects on requests the test names, and the check
that a master's per-station counters agree with the simulator's STATS line
request for request (brannoc-host's stats file, brannoc-gateway's
PREFIX/diag).

Station 1 is simulated; station 3 is not (its requests are the simulator's
"ignored" ones, and once it is silent the host tries it seldom). Each fault
falls on a request of its own, two or more apart, so that one fault is one
outcome and the resend after it is answered well. A fault that falls on a
request for station 3 does nothing and the simulator does not count it:
the counts agree whichever requests the faults hit.
"""

# The simulator's fault option, the requests it falls on, and what the
# master sees of it: the counter of its station that takes it ("good": the
# reply arrives whole, only later or byte by byte).
FAULTS = [
    ("drop", [9, 31], "noreply"),
    ("bad-crc", [11, 33], "crc_errors"),
    ("wrong-station", [13, 35], "wrong_station"),
    ("exception", [15], "exception.06"),
    ("illegal-function", [17], "exception.01"),
    ("illegal-address", [19], "exception.02"),
    ("illegal-value", [21], "exception.03"),
    ("device-failure", [23], "exception.04"),
    ("late", [25], "good"),
    ("bytewise", [27, 37], "good"),
]
# A late reply comes this much later: within the master's time-out.
LATE_MS = 50
# A reply time-out no loaded machine makes the simulator's answer miss.
TIMEOUT_MS = 1000
# One station answers, one never does (per-station mode); two blocks of
# station 1 (D0 and D100 lie too far apart for one request).
PROJECT = "@1 D 0 2 a\n@1 D 100 1 b\n@3 D 0 1 dead\n"
# The words that are the replies not good.
BAD = ["noreply", "short", "crc_errors", "wrong_station", "wrong_reply", "suspect", "stopped", "port_lost",
       "exceptions"]
EXCEPTION_CODES = {"exception": "06", "illegal-function": "01", "illegal-address": "02",
                   "illegal-value": "03", "device-failure": "04"}


def sim_args():
    args = ["--stations", "1", "--late-ms", str(LATE_MS)]
    for option, requests, _ in FAULTS:
        args += ["--" + option, "at:" + ",".join(map(str, requests))]
    return args


def check(test, stations, sim):
    """stations: {station: {word: count}} as the master counts them (with
    "exception.NN" for each code); sim: the simulator's STATS fields."""
    sim = {k: int(v) for k, v in sim.items()}
    one = dict(stations.get(1, {}))
    three = dict(stations.get(3, {}))
    get = lambda counters, word: int(counters.get(word, 0))  # noqa: E731
    # Every fault took effect at least once: they fell on station 1.
    for option, _, _ in FAULTS:
        test.assertGreaterEqual(sim[option], 1, option)
    # Every request the simulator took off the line, and no other.
    test.assertEqual(get(one, "requests") + get(three, "requests"), sim["requests"])
    # Station 3's are the ones it ignored, none answered; a wait the stop
    # ended is the master's own (the request went out).
    test.assertEqual(get(three, "requests"), sim["ignored"])
    test.assertEqual(get(three, "noreply") + get(three, "stopped"), sim["ignored"])
    test.assertEqual(get(three, "good"), 0)
    # Station 1: each kind of fault in its one counter.
    test.assertEqual(get(one, "noreply"), sim["drop"])
    test.assertEqual(get(one, "crc_errors"), sim["bad-crc"])
    test.assertEqual(get(one, "wrong_station"), sim["wrong-station"])
    for option, code in EXCEPTION_CODES.items():
        test.assertEqual(get(one, "exception." + code), sim[option], option)
    test.assertEqual(get(one, "exceptions"), sum(sim[o] for o in EXCEPTION_CODES))
    for word in ("short", "wrong_reply", "suspect", "port_lost"):
        test.assertEqual(get(one, word), 0, word)
    # Every reply the simulator sent was good but the faulty ones (a late
    # or bytewise reply is whole); one whose wait the stop ended was sent,
    # and not heard.
    faulty = sim["bad-crc"] + sim["wrong-station"] + sum(sim[o] for o in EXCEPTION_CODES)
    test.assertEqual(get(one, "good") + get(one, "stopped"), sim["replies"] - faulty)
    test.assertEqual(get(one, "requests") - get(one, "noreply"), sim["replies"])
    # Each reply not good was resent or given up.
    for counters in (one, three):
        test.assertEqual(get(counters, "retries") + get(counters, "giveups"),
                         sum(get(counters, w) for w in BAD))
