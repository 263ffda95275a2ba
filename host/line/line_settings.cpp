// SPDX-License-Identifier: Apache-2.0
#include "host/line/line_settings.h"

namespace host {

PortKind portKind(const QString &name) {
    if (name.startsWith(QLatin1String("tcp:"))) return PortKind::RtuOverTcp;
    if (name.startsWith(QLatin1String("modbus-tcp:"))) return PortKind::ModbusTcp;
    return PortKind::Serial;
}

bool parseTcpPort(const QString &name, QString *host, quint16 *port, bool *isTcp) {
    *isTcp = portKind(name) != PortKind::Serial;
    if (!*isTcp) return false;
    const QString rest = name.mid(name.indexOf(QLatin1Char(':')) + 1);
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    bool ok = false;
    const uint p = rest.mid(colon + 1).toUInt(&ok, 10);
    if (!ok || p < 1 || p > 65535) return false;
    *host = rest.left(colon);
    if (host->startsWith(QLatin1Char('[')) && host->endsWith(QLatin1Char(']'))) *host = host->mid(1, host->size() - 2);
    *port = static_cast<quint16>(p);
    return true;
}

}  // namespace host
