// SPDX-License-Identifier: Apache-2.0
// The host's monotonic clock (CLOCK_MONOTONIC), which the line's waits, the
// run's end and its grace for a write, a write's age and the scan's bound
// are counted on, and how long one sleep of the line's waits lasts.
// clock_gettime alone: it may be read in a signal handler.
#ifndef BRANNOC_HOST_LINE_MONOTONIC_CLOCK_H
#define BRANNOC_HOST_LINE_MONOTONIC_CLOCK_H

#include <QtCore/QtGlobal>

#include <time.h>

namespace host {

// Waits sleep at most this long at a time, then look at the stop check:
// a stop asked for by the clock (--seconds) is seen as soon.
constexpr qint64 kStopPollNs = 100LL * 1000000;

// Inlined where it is read (the line reads it several times a request):
// a call of its own would cost more than the clock.
[[gnu::always_inline]] inline qint64 monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline qint64 monotonicMs() { return monotonicNs() / 1000000; }

// A span of ns as ppoll and clock_nanosleep take it.
inline timespec toTimespec(qint64 ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// The shorter of a wait's time left and one sleep.
inline timespec sleepOf(qint64 leftNs) { return toTimespec(leftNs > 0 ? qMin(leftNs, kStopPollNs) : 0); }

}  // namespace host

#endif  // BRANNOC_HOST_LINE_MONOTONIC_CLOCK_H
