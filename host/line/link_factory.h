// SPDX-License-Identifier: Apache-2.0
// The link a port name asks for.
#ifndef BRANNOC_HOST_LINE_LINK_FACTORY_H
#define BRANNOC_HOST_LINE_LINK_FACTORY_H

#include "host/line/link.h"

#include <QtCore/QString>

#include <memory>

namespace host {

// A serial port, RTU over TCP (tcp:HOST:PORT) or Modbus TCP
// (modbus-tcp:HOST:PORT), by portKind(); not open yet.
std::unique_ptr<Link> makeLink(const QString &portName);

}  // namespace host

#endif  // BRANNOC_HOST_LINE_LINK_FACTORY_H
