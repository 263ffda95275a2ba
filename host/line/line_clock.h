// SPDX-License-Identifier: Apache-2.0
// The clock the line's waits read, and how long one sleep of them lasts.
#ifndef BRANNOC_HOST_LINE_LINE_CLOCK_H
#define BRANNOC_HOST_LINE_LINE_CLOCK_H

#include <QtCore/QtGlobal>

#include <time.h>

namespace host {

// Waits sleep at most this long at a time, then look at the stop check:
// a stop asked for by the clock (--seconds) is seen as soon.
constexpr qint64 kStopPollNs = 100LL * 1000000;

inline qint64 monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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

#endif  // BRANNOC_HOST_LINE_LINE_CLOCK_H
