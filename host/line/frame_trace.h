// SPDX-License-Identifier: Apache-2.0
// The trace of the line's frames, one line a frame.
#ifndef BRANNOC_HOST_LINE_FRAME_TRACE_H
#define BRANNOC_HOST_LINE_FRAME_TRACE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdio>

namespace host {

// Prints frames like Modbus tools do: "[12:00:00.123] TX 01 03 00 00 00 0A C5 CD".
void traceFrame(FILE *out, const char *direction, const QByteArray &bytes, const QString &note = QString());

}  // namespace host

#endif  // BRANNOC_HOST_LINE_FRAME_TRACE_H
