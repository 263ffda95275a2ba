// SPDX-License-Identifier: Apache-2.0
// RTU on a serial port: a local device (a UART, a USB adapter), or a
// pseudo-terminal whose far end is a program or a bridge to a line.
#ifndef BRANNOC_HOST_LINE_SERIAL_PORT_LINK_H
#define BRANNOC_HOST_LINE_SERIAL_PORT_LINK_H

#include "host/line/rtu_link.h"

#include <QtSerialPort/QSerialPort>

#include <unistd.h>

namespace host {

class SerialPortLink final : public RtuLink {
public:
    SerialPortLink() : RtuLink(&::write) {}
    ~SerialPortLink() override { closeLink(); }

private:
    bool openLink(QString *error) override;
    void closeLink() override;
    void discardUnsent() override;
    // Each setting apart, so that a refusal names the one the port or its
    // driver does not take.
    bool applySettings(QString *error);
    bool setRs485(QString *error);
    void releaseHold();

    // QSerialPort opens and sets up the device; the loop's I/O goes
    // straight to its descriptor.
    QSerialPort port_;
    // The port's second descriptor, which holds its advisory lock
    // (host/line/port_hold.h) for as long as the port is open.
    int holdFd_ = -1;
};

}  // namespace host

#endif  // BRANNOC_HOST_LINE_SERIAL_PORT_LINK_H
