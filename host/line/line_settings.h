// SPDX-License-Identifier: Apache-2.0
// What a line is opened with: the port's name, which also says how it
// reaches the controller, and the serial settings.
#ifndef BRANNOC_HOST_LINE_LINE_SETTINGS_H
#define BRANNOC_HOST_LINE_LINE_SETTINGS_H

#include <QtCore/QString>
#include <QtSerialPort/QSerialPort>

namespace host {

struct SerialSettings {
    QString portName;  // a serial device, tcp:HOST:PORT (RTU over TCP) or modbus-tcp:HOST:PORT
    qint32 baud = 115200;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    int replyTimeoutMs = 300;
    int silenceUs = -1;  // < 0: the 3.5-character time of the baud rate
    bool rs485 = false;  // the kernel's RS-485 mode: RTS raised while sending
    int rtsDelayUs = 0;  // RTS before and after sending (the kernel counts whole ms)
    // How long the line must stay quiet after a reply, while it has
    // recently shown stray bytes, before the reply is handed over; on a
    // clean line the silence before the next request is the guard.
    int guardMs = 20;
};

// How a port name reaches the controller.
enum class PortKind {
    Serial,     // a serial device
    RtuOverTcp, // tcp:HOST:PORT: RTU frames, CRC and all, on a TCP stream
    ModbusTcp,  // modbus-tcp:HOST:PORT: MBAP header, no CRC
};
PortKind portKind(const QString &name);

// "tcp:HOST:PORT" or "modbus-tcp:HOST:PORT" split into its parts; false
// when the name is not of that form. *isTcp: the name starts with one of
// the two prefixes.
bool parseTcpPort(const QString &name, QString *host, quint16 *port, bool *isTcp);

}  // namespace host

#endif  // BRANNOC_HOST_LINE_LINE_SETTINGS_H
