// SPDX-License-Identifier: Apache-2.0
// The host's side of the RTU line: one request out, its reply in.
#ifndef BRANNOC_HOST_LINE_SERIAL_LINK_H
#define BRANNOC_HOST_LINE_SERIAL_LINK_H

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QString>
#include <QtSerialPort/QSerialPort>

#include "host/line/modbus_tcp_frame.h"

#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <vector>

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

// What the line discarded, and why. Every byte counted here was read and
// thrown away; none reached the driver.
struct LineCounters {
    qint64 strayIdle = 0;        // bytes while the line should be quiet (late replies, noise)
    qint64 straySending = 0;     // bytes found as a request was about to go out, or between its parts
    // Bytes that came sooner after a request than any answer to it can (a
    // duplicate of the last reply, an echo of the request), with the bytes
    // that followed them without a pause.
    qint64 strayEarly = 0;
    qint64 strayAfterReply = 0;  // bytes within the guard after a reply
    qint64 suspectReplies = 0;   // replies not handed over: the line did not stay quiet after them
    qint64 noiseFaults = 0;      // the line never fell quiet: taken for a line fault
    // Modbus TCP: whole replies with another transaction id than the
    // request's (late replies to earlier requests), dropped.
    qint64 staleReplies = 0;
    // Modbus TCP: requests not sent because their CRC was not right.
    qint64 requestsNotSent = 0;
    // Not dropped: the bytes of the requests sent and of the replies read
    // on a serial or tcp: line (a modbus-tcp: line's are the gateway's), for
    // the time the line was busy with them.
    qint64 wireBytes = 0;
    qint64 total() const { return strayIdle + straySending + strayEarly + strayAfterReply; }
};

// How an exchange ended.
enum class ExchangeEnd {
    Done,     // sent; *reply holds the reply (empty: none within the time-out)
    Suspect,  // sent; *reply holds a reply the line did not stay quiet after: not to be trusted
    Stopped,  // the stop came before the request went out: nothing was sent
};

// Whether a reply's time tells it apart from a stray: a controller cannot
// start its answer before the request has crossed the line at --baud and
// the 3.5-character silence that ends it has passed.
enum class LineTiming {
    Kept,     // a line at --baud (a serial port): bytes sooner than that are no answer
    Unknown,  // a pseudo-terminal or a TCP stream before its first reply: the far end may be a line or a program
    None,     // the far end answers sooner than a line lets it (a program, as the simulator): time tells nothing
};

// How long a TCP connection may take to come up.
constexpr int kConnectTimeoutMs = 3000;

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

// The inter-frame silence of Modbus RTU: 3.5 characters of 11 bits (start,
// 8 data, parity or a second stop bit, stop); above 19200 baud a fixed
// 1750 us, because the character time there is shorter than a UART's
// timing resolution is worth.
int defaultSilenceUs(qint32 baud);

// A character's time on the line in half bits: a start bit, the data
// bits, a parity bit if any and the stop bits (1.5 stop bits: 3 halves).
int characterHalfBits(const SerialSettings &settings);
// The time bytes take on a line of these settings (ns); 0 without a baud.
qint64 lineTimeNs(const SerialSettings &settings, qint64 bytes);

// Prints frames like Modbus tools do: "[12:00:00.123] TX 01 03 00 00 00 0A C5 CD".
void traceFrame(FILE *out, const char *direction, const QByteArray &bytes, const QString &note = QString());

class SerialLink {
public:
    SerialLink() = default;
    // The line is closed with its run: a front end that runs again (or a
    // gateway that outlives a run) keeps no descriptor of it.
    ~SerialLink() { closeLink(); }
    SerialLink(const SerialLink &) = delete;
    SerialLink &operator=(const SerialLink &) = delete;
    // Opens the device (or connects to the TCP server) and sets it up.
    bool open(const SerialSettings &settings, QString *error);
    bool isTcp() const { return tcp_; }
    bool isModbusTcp() const { return modbusTcp_; }
    int replyTimeoutMs() const { return replyTimeoutMs_; }
    void setTrace(FILE *out) { trace_ = out; }
    int silenceUs() const { return silenceUs_; }
    // The last exchange's wait for its reply was ended by the stop.
    bool replyWaitStopped() const { return replyWaitStopped_; }
    // tcp: only: whether the last exchange's reply (suspect: with the bytes
    // that followed it within its guard) is a Modbus TCP reply
    // (mbtcp::looksLikeMbapReply): the far end is a Modbus TCP server,
    // which modbus-tcp: talks to. Asked of a reply the driver refused.
    bool isModbusTcpReply(const QByteArray &reply, bool suspect) const;
    LineTiming timing() const { return timing_; }

    // Waits until the line is quiet, dropping stray input: for the silence
    // since the line was last busy, or for a whole reply time-out after a
    // time-out or after stray bytes (any byte starts that wait again). Then
    // sends the request, and from the end of its last character on the
    // line collects at most replyLength bytes: it stops early for a
    // complete exception reply (function | 0x80, 5 bytes) and gives up after
    // the reply time-out, returning what has arrived (nothing, on a
    // time-out). Bytes that come sooner after the request than an answer
    // can (its time on the line and the 3.5-character silence after it, at
    // the line's own character time) are stray: they are dropped with what
    // follows them without a pause, and the wait for the reply goes on.
    // This holds on a serial port; on a pseudo-terminal or over tcp: the
    // first reply tells whether the far end keeps a line's time (see
    // LineTiming). A complete reply counts only once the line has stayed
    // quiet after it for the guard: the silence, or the guard option's
    // time while the line has recently shown stray bytes; a byte within it
    // makes the reply Suspect. replyLength 0 (a broadcast) returns at once.
    // The reply goes to *reply (emptied on a time-out or a broadcast), whose
    // buffer is reused. The trace shows the request and the bytes dropped;
    // the caller traces the reply, once it knows what the driver made of it.
    ExchangeEnd exchange(const char *request, int requestLength, int replyLength, QByteArray *reply);

    // Asked at every wake-up of every wait: true ends the wait at once (an
    // exchange not yet sent is not sent; a connect gives up).
    void setStopCheck(std::function<bool()> stopNow) { stopNow_ = std::move(stopNow); }
    // For the trace of the last Suspect reply: the bytes that followed it
    // within its guard (the first kTracedStrayBytes, kept while tracing),
    // how many were dropped, and the guard that was kept.
    const QByteArray &guardBytes() const { return guardBytes_; }
    int guardDropped() const { return guardDropped_; }
    int guardUsedUs() const { return static_cast<int>(guardUsedNs_ / 1000); }
    // At most this many bytes of dropped input are kept for the trace.
    static constexpr int kTracedStrayBytes = 64;

    // True once the port failed (the device went away, a hang-up): every
    // exchange then returns nothing until reopen() succeeds.
    bool lost() const { return lost_; }
    QString lostReason() const { return lostReason_; }
    // Closes the port and opens it again by name with the same settings.
    bool reopen(QString *error);

    // Bytes read and dropped since the port was first opened, by reason.
    const LineCounters &counters() const { return counters_; }
    // Runs of bytes dropped while the line should be quiet (and Modbus TCP
    // replies dropped as stale) since the port was first opened, and the
    // first byte (the unit id) of the last: the station a late reply names.
    quint64 strayRuns() const { return strayRuns_; }
    int strayHead() const { return strayHead_; }
    qint64 strayBytes() const { return counters_.total(); }

    // The monotonic clock (ns) as the link last read it: during the last
    // exchange, at its end or at readClock(). The loop times its own
    // chores by it instead of reading the clock once more a request.
    qint64 clockNs() const { return clockNs_; }
    void readClock();

private:
    enum class Wait { Input, TimedOut, Stopped, Failed };
    // True once the line has been quiet as long as it must be; false when
    // the stop came or the port failed (lost() then says so: also for
    // input without end).
    bool waitForQuietLine();
    // Reads and drops what is there, counting it to *counter and
    // collecting the first bytes for the trace into *kept.
    int dropInput(qint64 *counter, QByteArray *kept, int *head = nullptr);
    // Input there before untilNs (monotonic), the time-out, the stop, or
    // the port failed (lost() then says so). nowNs >= 0: the clock as just
    // read, for the first wait. Sleeps at most 100 ms at a time, so
    // that a stop asked for by the clock (--seconds) is seen.
    // stoppable false: a short wait that is kept whole.
    Wait waitForInput(qint64 untilNs, qint64 nowNs = -1, bool stoppable = true);
    bool stopNow() const { return stopNow_ && stopNow_(); }
    void markTroubled();
    qint64 guardNs() const;
    // Bytes read (at least 1), or 0 when the port failed.
    int readSome(char *into, int size);
    qint64 transmitNs(int bytes) const;
    qint64 now();
    void startLine(const SerialSettings &s);
    void markLineBusy();
    void setLineTiming();
    void markLost(const char *what);
    ExchangeEnd lostExchange(int replyLength, QByteArray *reply);
    // Reads the reply to the request just sent: see exchange(). *complete:
    // the reply length, or a whole exception reply, came. timed: the
    // reply's time is looked at (the timing is not None).
    template <bool timed>
    int collectReply(const char *request, int requestLength, int replyLength, qint64 deadlineNs, char *in,
                     bool *complete);
    // Whether the first bytes of a reply, read just now, came no sooner
    // than an answer can; learns the far end's timing where it is not known.
    bool cameInTime();
    // Before the wait for a reply, where its time is looked at; while the
    // timing is learnt, whether a reply is there already, and when that was
    // looked at.
    void prepareTiming();
    void startLearning(LineTiming timing);
    // Drops the n bytes at bytes, which came too soon, and what follows them
    // without a pause of the silence. False when the port failed.
    bool dropEarly(const char *bytes, int n, qint64 deadlineNs);
    // After a time-out: what this side still holds of the request is
    // dropped, so that it never goes out behind the next one.
    void discardUnsent();
    // exchange() over Modbus TCP.
    ExchangeEnd exchangeModbusTcp(const char *request, int requestLength, int replyLength, QByteArray *reply);
    // Writes all of bytes before deadlineNs; false when the port failed
    // (lost() then says so) or the stop came.
    bool sendAll(const char *bytes, int length, qint64 deadlineNs);

    bool openTcp(const QString &host, quint16 port, QString *error);
    bool setRs485(QString *error);
    void closeLink();
    void releaseHold();

    struct TcpAddress {
        int family = 0;
        int socketType = 0;
        int protocol = 0;
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    std::vector<TcpAddress> tcpAddresses_;  // tcp:HOST:PORT as resolved at the first open

    QSerialPort port_;
    int fd_ = -1;
    // A serial port's second descriptor, which holds its advisory lock
    // (host/line/port_hold.h) for as long as the port is open.
    int holdFd_ = -1;
    bool tcp_ = false;
    bool modbusTcp_ = false;
    // Modbus TCP: the last request's transaction id, the request as sent,
    // and what has been read of the replies (at most one whole reply and
    // the start of the next: the rest stays in the socket).
    quint16 transactionId_ = 0;
    QByteArray adu_;
    char rx_[mbtcp::kMaxAduLength] = {};
    int rxHave_ = 0;
    SerialSettings settings_;
    bool lost_ = false;
    QString lostReason_;
    qint64 lineBusyUntilNs_ = 0;
    qint64 clockNs_ = 0;
    qint64 halfBitsNs_ = 0;  // half bits a character x 0.5e9, divided by the baud per byte
    // The 3.5-character silence at the line's own character time: a
    // controller's answer starts no sooner after the request's end.
    qint64 answerGapNs_ = 0;
    LineTiming timing_ = LineTiming::Kept;
    // The timing was learnt from the replies (a pseudo-terminal, tcp:).
    bool timingLearnt_ = false;
    int keptReplies_ = 0;      // replies in a row that showed a line's timing
    int learningReplies_ = 0;  // replies heard while learning
    bool thereAtFirstLook_ = false;
    qint64 firstLookNs_ = 0;
    // The last exchange dropped bytes that came too soon (kept while the
    // timing is not None).
    bool earlyDropped_ = false;
    bool replyWaitStopped_ = false;
    int silenceUs_ = 1750;
    int replyTimeoutMs_ = 300;
    LineCounters counters_;
    quint64 strayRuns_ = 0;
    int strayHead_ = -1;
    // The next quiet wait lasts a whole reply time-out (after a time-out or
    // stray bytes), not only the silence.
    bool longQuiet_ = false;
    // Until then the guard after a reply is the guard option's time.
    qint64 troubledUntilNs_ = 0;
    // When the last quiet wait ended: the request goes out right after it.
    qint64 quietAtNs_ = 0;
    bool quietClockFresh_ = false;  // the quiet wait ended by reading the clock, just now
    // When the last reply's guard ended without input (0: it did not).
    qint64 guardEndNs_ = 0;
    QByteArray guardBytes_;
    int guardDropped_ = 0;
    qint64 guardUsedNs_ = 0;
    std::function<bool()> stopNow_;
    FILE *trace_ = nullptr;
};

}  // namespace host

#endif  // BRANNOC_HOST_LINE_SERIAL_LINK_H
