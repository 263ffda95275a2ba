// SPDX-License-Identifier: Apache-2.0
#include "host/line/frame_trace.h"

#include <QtCore/QDateTime>

namespace host {

void traceFrame(FILE *out, const char *direction, const QByteArray &bytes, const QString &note) {
    if (!out) return;
    QByteArray line = "[" + QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1() + "] " + direction;
    if (!bytes.isEmpty()) line += ' ' + bytes.toHex(' ').toUpper();
    if (!note.isEmpty()) line += " (" + note.toUtf8() + ')';
    line += '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out);
    std::fflush(out);
}

}  // namespace host
