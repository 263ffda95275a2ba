// SPDX-License-Identifier: Apache-2.0
// The host's side of the line: one request out, its reply in. One class a
// transport (a serial port, RTU over TCP, Modbus TCP: link_factory.h picks
// it by the port's name) behind this one interface.
//
// What the run loop reads of the line at every request (whether it is
// lost, its clock, its counters) is plain data here, read without a call;
// what a transport does its own way (opening, the exchange) is virtual. The
// waits on the line's descriptor, which every transport shares, are here
// too.
#ifndef BRANNOC_HOST_LINE_LINK_H
#define BRANNOC_HOST_LINE_LINK_H

#include "host/line/monotonic_clock.h"
#include "host/line/line_settings.h"
#include "host/line/line_timing.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace host {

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

class Link {
public:
    virtual ~Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Opens the device (or connects to the TCP server) and sets it up.
    bool open(const SerialSettings &settings, QString *error);
    // Closes the port and opens it again by name with the same settings.
    bool reopen(QString *error);

    // Sends the request and collects at most replyLength bytes of its
    // reply into *reply (emptied on a time-out or a broadcast, replyLength
    // 0, which returns at once), whose buffer is reused. The reply
    // time-out counts from the end of the request's last character on the
    // line (over TCP, on the line of the device server or gateway, at
    // --baud). The trace shows the request and the bytes dropped; the
    // caller traces the reply, once it knows what the driver made of it.
    // Each transport says what more it keeps.
    virtual ExchangeEnd exchange(const char *request, int requestLength, int replyLength, QByteArray *reply) = 0;

    // Whether the last exchange's reply (suspect: with the bytes that
    // followed it within its guard) is a Modbus TCP reply
    // (mbtcp::looksLikeMbapReply) on a line that takes RTU frames: the far
    // end is a Modbus TCP server, which modbus-tcp: talks to. Asked of a
    // reply the driver refused.
    virtual bool isModbusTcpReply(const QByteArray &, bool) const { return false; }

    int replyTimeoutMs() const { return replyTimeoutMs_; }
    int silenceUs() const { return silenceUs_; }
    void setTrace(FILE *out) { trace_ = out; }
    // Asked at every wake-up of every wait: true ends the wait at once (an
    // exchange not yet sent is not sent; a connect gives up).
    void setStopCheck(std::function<bool()> stopNow) { stopNow_ = std::move(stopNow); }
    // The last exchange's wait for its reply was ended by the stop.
    bool replyWaitStopped() const { return replyWaitStopped_; }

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
    void readClock() { now(); }

    // A descriptor the waits on the line watch besides it (a front end's
    // socket): for input, and for output too with write; -1: none. Once
    // it is ready (or failed) during a wait, *dueNs (the loop's time for
    // its front end's turn, on this clock) is set to 0, and the waits watch
    // the line alone until watchedServed(): the wait goes on for the line,
    // and the loop hands the descriptor to its front end as soon as the
    // exchange is over. Without one, a wait costs what it costs on the
    // line alone.
    void watch(int fd, bool write, qint64 *dueNs);
    void watchedServed();
    // Sleeps ms, or less once the watched descriptor is ready; the clock
    // is read after it.
    void pause(int ms);

protected:
    Link() = default;
    // The transport's own part of open(): the device or the connection,
    // set up, in fd_. settings_ holds what it is opened with.
    virtual bool openLink(QString *error) = 0;
    // Closes what openLink() opened (fd_ -1 after it); also at the end, in
    // each transport's destructor: a front end that runs again (or a
    // gateway that outlives a run) keeps no descriptor of the line.
    virtual void closeLink() = 0;

    enum class Wait { Input, TimedOut, Stopped, Failed };
    // Input there before untilNs (monotonic), the time-out, the stop, or
    // the port failed (lost() then says so). nowNs >= 0: the clock as just
    // read, for the first wait. Sleeps at most kStopPollNs at a time, so
    // that a stop asked for by the clock (--seconds) is seen.
    // stoppable false: a short wait that is kept whole.
    Q_ALWAYS_INLINE Wait waitForInput(qint64 untilNs, qint64 nowNs = -1, bool stoppable = true) {
        if (Q_UNLIKELY(watching_)) return waitWatching(untilNs, nowNs, stoppable);
        const qint64 leftNs = untilNs - (nowNs >= 0 ? nowNs : now());
        short revents = 0;
        const int ready = pollLine(leftNs, &revents);
        // Input, or the end of a wait within one sleep: nearly every wait,
        // in line; the rest (a stop, a signal, a failure, another sleep)
        // out of line.
        if (ready > 0 && (revents & POLLIN)) return Wait::Input;
        if (ready == 0 && leftNs <= kStopPollNs) return Wait::TimedOut;
        return waitOn(untilNs, leftNs, ready, revents, stoppable);
    }
    // Bytes read (at least 1), or 0 when the port failed. In line: a reply
    // is read by one read(2), nearly always.
    int readSome(char *into, int size) {
        const ssize_t n = ::read(fd_, into, static_cast<size_t>(size));
        return n > 0 ? static_cast<int>(n) : readAgain(into, size, n);
    }
    // Reads and drops what is there, counting it to *counter and
    // collecting the first bytes for the trace into *kept.
    int dropInput(qint64 *counter, QByteArray *kept, int *head = nullptr);
    bool stopNow() const { return stopNow_ && stopNow_(); }
    qint64 now() { return clockNs_ = monotonicNs(); }
    void markLineBusy() { lineBusyUntilNs_ = now(); }
    // The port failed in the call named (errno says how).
    void markLost(const char *what);
    // The line is taken for lost for the reason given (the first reason
    // stays).
    void lose(const QString &reason);
    // Without a port nothing answers: the request "times out" as on a dead
    // line.
    ExchangeEnd lostExchange(int replyLength, QByteArray *reply);
    // The reply's buffer, kept from request to request: room for n bytes
    // (at least the longest RTU frame), its own (a copy someone kept is
    // left alone), to be written through the pointer returned and closed
    // with setReplyLength().
    static char *replyRoom(QByteArray *reply, int n) {
        if (Q_UNLIKELY(!reply->isDetached() || reply->capacity() < n)) reply->reserve(qMax(n, kLongestRtuFrame));
        // Its own, with room: data() would look at that again.
        return reply->data_ptr()->data();
    }
    // The length of a reply written into room, replyRoom()'s: a store,
    // where QByteArray::resize() is a call into Qt on every request.
    static void setReplyLength(QByteArray *reply, char *room, int n) {
        reply->data_ptr()->size = n;
        room[n] = '\0';
    }
    // The reply emptied, its buffer kept for the next (clear() frees it).
    static void emptyReply(QByteArray *reply) { setReplyLength(reply, replyRoom(reply, kLongestRtuFrame), 0); }
    // Address, a PDU of at most 253 bytes, CRC.
    static constexpr int kLongestRtuFrame = 256;

    SerialSettings settings_;
    int fd_ = -1;
    CharacterTime characters_;
    // When the line was last busy (the end of the request's last character,
    // or the last byte read): waits for quiet and replies count from here.
    qint64 lineBusyUntilNs_ = 0;
    qint64 clockNs_ = 0;
    bool lost_ = false;
    QString lostReason_;
    bool replyWaitStopped_ = false;
    int silenceUs_ = 1750;
    int replyTimeoutMs_ = 300;
    LineCounters counters_;
    quint64 strayRuns_ = 0;
    int strayHead_ = -1;
    QByteArray guardBytes_;
    int guardDropped_ = 0;
    qint64 guardUsedNs_ = 0;
    FILE *trace_ = nullptr;

private:
    // The timing of a line just opened, serial or TCP.
    void startLine();
    // One ppoll on the line's input, for leftNs (one sleep at most): its
    // result, and the events in *revents.
    int pollLine(qint64 leftNs, short *revents) const {
        pollfd r{fd_, POLLIN, 0};
        const timespec ts = sleepOf(leftNs);
        const int ready = ::ppoll(&r, 1, &ts, nullptr);
        *revents = r.revents;
        return ready;
    }
    // waitForInput() after a ppoll that returned ready (with revents) with
    // leftNs of the wait left when it began: as waitForInput() says.
    Wait waitOn(qint64 untilNs, qint64 leftNs, int ready, short revents, bool stoppable);
    // readSome() after a read(2) that returned n, not a byte: interrupted,
    // or the port failed.
    int readAgain(char *into, int size, ssize_t n);
    // waitForInput() while a descriptor is watched besides the line.
    Q_NEVER_INLINE Wait waitWatching(qint64 untilNs, qint64 nowNs, bool stoppable);
    void sawWatched();

    int watchFd_ = -1;
    short watchEvents_ = 0;
    bool watching_ = false;  // watchFd_ is watched by the waits now
    bool watchedReady_ = false;
    qint64 *watchDueNs_ = nullptr;

    std::function<bool()> stopNow_;
};

}  // namespace host

#endif  // BRANNOC_HOST_LINE_LINK_H
