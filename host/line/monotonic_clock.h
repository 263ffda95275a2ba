// SPDX-License-Identifier: Apache-2.0
// The host's monotonic clock (CLOCK_MONOTONIC), which the line's waits, the
// run's end and its grace for a write, a write's age and the scan's bound
// are counted on. clock_gettime alone: it may be read in a signal handler.
#ifndef BRANNOC_HOST_LINE_MONOTONIC_CLOCK_H
#define BRANNOC_HOST_LINE_MONOTONIC_CLOCK_H

#include <QtCore/QtGlobal>

#include <time.h>

namespace host {

// Inlined where it is read (the line reads it several times a request):
// a call of its own would cost more than the clock.
[[gnu::always_inline]] inline qint64 monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline qint64 monotonicMs() { return monotonicNs() / 1000000; }

}  // namespace host

#endif  // BRANNOC_HOST_LINE_MONOTONIC_CLOCK_H
