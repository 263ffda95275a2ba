// SPDX-License-Identifier: Apache-2.0
#include "host/line/link_factory.h"

#include "host/line/modbus_tcp_link.h"
#include "host/line/rtu_over_tcp_link.h"
#include "host/line/serial_port_link.h"

namespace host {

// Maps the kind portKind() finds in a port name to a new link the caller owns; Serial leaves the
// switch for the final return.
std::unique_ptr<Link> makeLink(const QString &portName) {
    switch (portKind(portName)) {
    case PortKind::RtuOverTcp: return std::make_unique<RtuOverTcpLink>();
    case PortKind::ModbusTcp: return std::make_unique<ModbusTcpLink>();
    case PortKind::Serial: break;
    }
    return std::make_unique<SerialPortLink>();
}

}  // namespace host
