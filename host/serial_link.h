// The host's side of the RTU line: one request out, its reply in.
#ifndef BRANNOC_HOST_SERIAL_LINK_H
#define BRANNOC_HOST_SERIAL_LINK_H

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QString>
#include <QtSerialPort/QSerialPort>

#include <cstdio>

namespace host {

struct SerialSettings {
    QString portName;  // a serial device, or tcp:HOST:PORT for RTU over TCP
    qint32 baud = 115200;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    int replyTimeoutMs = 300;
    int silenceUs = -1;  // < 0: the 3.5-character time of the baud rate
    bool rs485 = false;  // the kernel's RS-485 mode: RTS raised while sending
    int rtsDelayUs = 0;  // RTS before and after sending (the kernel counts whole ms)
};

// "tcp:HOST:PORT" split into its parts; false when the name is not of that
// form (a serial device).
bool parseTcpPort(const QString &name, QString *host, quint16 *port, bool *isTcp);

// The inter-frame silence of Modbus RTU: 3.5 characters of 11 bits (start,
// 8 data, parity or a second stop bit, stop); above 19200 baud a fixed
// 1750 us, because the character time there is shorter than a UART's
// timing resolution is worth.
int defaultSilenceUs(qint32 baud);

// Prints frames like Modbus tools do: "[12:00:00.123] TX 01 03 00 00 00 0A C5 CD".
void traceFrame(FILE *out, const char *direction, const QByteArray &bytes, const QString &note = QString());

class SerialLink {
public:
    // Opens the device (or connects to the TCP server) and sets it up.
    bool open(const SerialSettings &settings, QString *error);
    bool isTcp() const { return tcp_; }
    int replyTimeoutMs() const { return replyTimeoutMs_; }
    void setTrace(FILE *out) { trace_ = out; }
    int silenceUs() const { return silenceUs_; }

    // Waits out the silence since the line was last busy, dropping stray
    // input (which starts the silence again), sends the request, then from
    // the end of its last character on the line collects at most
    // replyLength bytes: it stops early for a complete
    // exception reply (function | 0x80, 5 bytes) and gives up after the
    // reply time-out, returning what has arrived (nothing, on a time-out).
    // replyLength 0 (a broadcast) returns at once.
    // The reply goes to *reply (emptied on a time-out or a broadcast), whose
    // buffer is reused. The trace shows the request; the caller traces the
    // reply, once it knows what the driver made of it.
    void exchange(const char *request, int requestLength, int replyLength, QByteArray *reply);

    // True once the port failed (the device went away, a hang-up): every
    // exchange then returns nothing until reopen() succeeds.
    bool lost() const { return lost_; }
    QString lostReason() const { return lostReason_; }
    // Closes the port and opens it again by name with the same settings.
    bool reopen(QString *error);

    // Bytes that arrived outside any reply window since the port was opened.
    qint64 strayBytes() const { return strayBytes_; }

    // The monotonic clock (ns) as the link last read it: during the last
    // exchange, at its end or at readClock(). The loop times its own
    // chores by it instead of reading the clock once more a request.
    qint64 clockNs() const { return clockNs_; }
    void readClock();

private:
    void waitForQuietLine();
    // True when input is there before untilNs (monotonic); false on the
    // time-out or when the port failed (lost() then says so). nowNs >= 0:
    // the clock as just read, for the first wait.
    bool waitForInput(qint64 untilNs, qint64 nowNs = -1);
    // Bytes read (at least 1), or 0 when the port failed.
    int readSome(char *into, int size);
    qint64 transmitNs(int bytes) const;
    qint64 now();
    void startLine(const SerialSettings &s);
    void markLineBusy();
    void setLineTiming();
    void markLost(const char *what);
    void lostExchange(int replyLength, QByteArray *reply);

    bool openTcp(const QString &host, quint16 port, QString *error);
    bool setRs485(QString *error);
    void closeLink();

    QSerialPort port_;
    int fd_ = -1;
    bool tcp_ = false;
    SerialSettings settings_;
    bool lost_ = false;
    QString lostReason_;
    qint64 lineBusyUntilNs_ = 0;
    qint64 clockNs_ = 0;
    qint64 halfBitsNs_ = 0;  // half bits a character x 0.5e9, divided by the baud per byte
    int silenceUs_ = 1750;
    int replyTimeoutMs_ = 300;
    qint64 strayBytes_ = 0;
    FILE *trace_ = nullptr;
};

}  // namespace host

#endif  // BRANNOC_HOST_SERIAL_LINK_H
