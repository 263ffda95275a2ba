// SPDX-License-Identifier: Apache-2.0
// The counters of a run: requests, replies by kind, give-ups by kind,
// cycles, callbacks, and per station what each attempt on the line got;
// the writes by outcome; the cycle times. The status line, the stats file,
// the live view's summary and the gateway's diagnostics are made of them.
#ifndef BRANNOC_HOST_RUN_RUN_STATS_H
#define BRANNOC_HOST_RUN_RUN_STATS_H

#include "Brannoc_WQ_Series.h"

#include "host/line/line_settings.h"
#include "host/run/write_tracker.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <array>
#include <utility>

namespace host {

// The host's one word for each of the header's brannoc_wq::ResultKind, in
// the status line and (without the hyphen) the stats file's keys:
// "rejected" (the driver did not take the reply: the CRC failed, or it does
// not answer the request), "no-reply", "length", "exception" (the
// controller's exception reply, which the host names from the reply itself:
// no result code says it), "retry", "good", "unknown"; a kind this host does
// not name is shown by its number in the header's enum.
QString resultKindText(brannoc_wq::ResultKind kind);
// The driver gave the frame up: every kind but a retry, a good reply and a
// code the header does not know.
inline bool isGiveUp(brannoc_wq::ResultKind kind) {
    return kind != brannoc_wq::ResultKind::Retry && kind != brannoc_wq::ResultKind::Good &&
           kind != brannoc_wq::ResultKind::Unknown;
}

struct CallbackTally {
    int count = 0;
    int lastStatus = 0;
};

// How an attempt that went on the line ended, apart from its reply.
enum class LineEnd {
    Reply,     // the line handed over what came within the time-out (nothing: no reply)
    Suspect,   // a reply the line did not stay quiet after: not handed over
    Stopped,   // the stop ended the wait for the reply
    PortLost,  // the port was lost: no reply could come (the request may not have gone out)
};

// What the attempts on the line to one station got. Each attempt is in
// exactly one of the reply counters, so their sum is the requests sent to
// the station (a broadcast, station 0, is good when it went out).
struct StationCounters {
    qint64 good = 0;
    // The link's clock (CLOCK_MONOTONIC ns) at its last answer in words of
    // its own: a good reply or an exception (not a gateway's 0A/0B); 0: none.
    qint64 lastAnswerNs = 0;
    qint64 noReply = 0;       // nothing within the time-out
    qint64 shortReplies = 0;  // fewer bytes than the answer has
    qint64 crcErrors = 0;
    qint64 wrongStation = 0;  // another station's address, the CRC right
    // From the station, the CRC right, and still no answer to the request
    // (another function, byte count or echo): the driver did not take it.
    qint64 wrongReply = 0;
    qint64 suspect = 0;
    qint64 stopped = 0;
    qint64 portLost = 0;
    qint64 exceptionReplies = 0;  // well-formed exception replies, every code
    QMap<int, qint64> exceptions;  // by code
    // Of the attempts not good: resent by the driver, or given up.
    qint64 retries = 0;
    qint64 giveUps = 0;
    qint64 requests() const {
        return good + noReply + shortReplies + crcErrors + wrongStation + wrongReply + suspect + stopped + portLost +
               exceptionReplies;
    }
    // The counters by their words (the stats file's station.N.WORD, the
    // gateway's diagnostics): requests, good, noreply, short, crc_errors,
    // wrong_station, wrong_reply, suspect, stopped, port_lost, exceptions
    // (every code), retries, giveups.
    using Count = std::pair<const char *, qint64>;
    std::array<Count, 13> counts() const {
        return {{{"requests", requests()},
                 {"good", good},
                 {"noreply", noReply},
                 {"short", shortReplies},
                 {"crc_errors", crcErrors},
                 {"wrong_station", wrongStation},
                 {"wrong_reply", wrongReply},
                 {"suspect", suspect},
                 {"stopped", stopped},
                 {"port_lost", portLost},
                 {"exceptions", exceptionReplies},
                 {"retries", retries},
                 {"giveups", giveUps}}};
    }
};

// A write's outcome, one word each: in the stats file's write_outcome.WORD
// keys and the gateway's diagnostics.
enum class WriteOutcome {
    Done,
    Broadcast,
    GivenUpHeld,     // given up; the read-back found the value written
    GivenUpNotHeld,  // given up; the read-back found another value
    GivenUpUnknown,  // given up; nothing read back
    Refused,         // by the driver
    RefusedByController,
    Incomplete,
    NotSent,
    Expired,
};
constexpr int kWriteOutcomes = 10;
WriteOutcome writeOutcomeOf(const WriteRecord &w);
const char *writeOutcomeWord(WriteOutcome outcome);

// Cycle times in a histogram of fixed size: exact to the microsecond below
// 128 us, then 64 buckets to each doubling (a bucket is at most 1/64 of
// its times wide), up to about 38 hours; longer ones fall in the last. A
// window of time is the difference of two copies (StatsWindow).
class CycleTimes {
public:
    static constexpr int kExactUs = 128;
    static constexpr int kPerDoubling = 64;
    static constexpr int kDoublings = 30;
    static constexpr int kBuckets = kExactUs + kPerDoubling * kDoublings;

    void add(qint64 ns);
    qint64 count() const { return count_; }
    // The q-quantile (0 < q <= 1) by nearest rank, of the times added since
    // the copy since (null: all), as the middle of its bucket (ms); -1 when
    // none was added.
    double quantileMs(double q, const CycleTimes *since = nullptr) const;
    static int bucketOf(qint64 us);
    static double middleUs(int bucket);

private:
    std::array<quint32, kBuckets> counts_{};
    qint64 count_ = 0;
};

struct RunStats {
    qint64 requests = 0;
    qint64 good = 0;
    qint64 retries = 0;
    qint64 giveupsRejected = 0;
    qint64 giveupsNoReply = 0;
    qint64 giveupsLength = 0;
    // Given up with an exception reply as the last answer: the driver
    // counts it by its length, the host names it (not in giveupsLength).
    qint64 giveupsException = 0;
    // Give-ups of a kind the host does not name (shown only when there are).
    qint64 giveupsOther = 0;
    // Bad replies as the host saw them, retried or not.
    qint64 badNoReply = 0;
    qint64 badLength = 0;
    qint64 badOther = 0;
    // Well-formed exception replies, retried or not (not in badLength), and
    // how many of each code.
    qint64 badException = 0;
    QMap<int, qint64> exceptions;
    // Attempts of a silent station's plan reads answered at once with no
    // reply, between its tries (see HostRun): they never went on the line
    // and are in no other counter.
    qint64 heldBack = 0;
    qint64 cycles = 0;
    qint64 callbacksDone = 0;
    qint64 callbacksFailed = 0;
    double lastCycleMs = 0;
    // No station of the plan answers (see HostRun): the status line shows
    // no cycle time.
    bool silent = false;
    QMap<QString, CallbackTally> callbacks;  // "hostKey.hostRef"
    // Per station address (the request's first byte): its counters as
    // station() gives them.
    static constexpr int kStations = 256;
    StationCounters station(int n) const {
        StationCounters s = stationFaults_[static_cast<size_t>(n)];
        s.good = stationGood_[static_cast<size_t>(n)];
        s.lastAnswerNs = stationAnswerNs_[static_cast<size_t>(n)];
        return s;
    }
    std::array<qint64, kWriteOutcomes> writeOutcomes{};
    CycleTimes cycleTimes;

    // exceptionCode: the code of a well-formed exception reply, else 0.
    // A good reply, nearly every one, is counted here; the rest in
    // countBadResult.
    void countResult(brannoc_wq::ResultKind kind, int replySize, int replyLength, int exceptionCode = 0) {
        if (kind == brannoc_wq::ResultKind::Good)
            ++good;
        else
            countBadResult(kind, replySize, replyLength, exceptionCode);
    }
    void countBadResult(brannoc_wq::ResultKind kind, int replySize, int replyLength, int exceptionCode);
    // An attempt to station (0 to 255) that went on the line ended: with a
    // good reply (nowNs: the link's clock), else as countBadAttempt says.
    void countGoodAttempt(int station, qint64 nowNs) {
        ++stationGood_[static_cast<size_t>(station)];
        stationAnswerNs_[static_cast<size_t>(station)] = nowNs;
    }
    // A broadcast went out: good for station 0, which nobody answers.
    void countBroadcast() { ++stationGood_[0]; }
    // reply: what the line handed over (for a suspect reply, what came);
    // exceptionCode as for countResult.
    void countBadAttempt(int station, brannoc_wq::ResultKind kind, const QByteArray &reply, int replyLength,
                         int exceptionCode, LineEnd end, qint64 nowNs);
    void countCallback(int32_t hostKey, int32_t hostRef, int32_t status);
    void countWrite(const WriteRecord &w) { ++writeOutcomes[static_cast<size_t>(writeOutcomeOf(w))]; }
    void countCycle(qint64 ns) {
        ++cycles;
        lastCycleMs = ns / 1e6;
        cycleTimes.add(ns);
    }
    QString statusLine() const;
    // The status line's parts, each to be kept whole on a screen: "requests
    // 12", ..., "give-ups: rejected 0  no-reply 1  length 0  exception 0",
    // "cycles 3", "last cycle 2.0 ms". Joined by two spaces they are the line.
    QStringList statusGroups() const;
    // The counter lines of the stats file, "key=value\n" each.
    QByteArray counterLines() const;
    // station.N.KEY lines of every station a request went to, and the
    // write_outcome.WORD lines. lineNowNs and utcNowMs: the link's clock
    // and the time of day now, for the time of each station's last answer.
    QByteArray stationLines(qint64 lineNowNs, qint64 utcNowMs) const;
    QByteArray writeOutcomeLines() const;

private:
    // What a good reply counts is in arrays of its own, a scaled index
    // away; the rest of a station's counters, by the rarer paths.
    std::array<qint64, kStations> stationGood_{};
    std::array<qint64, kStations> stationAnswerNs_{};
    std::array<StationCounters, kStations> stationFaults_;
};

// An exception code as the counters' keys give it: "06", "0B".
QByteArray exceptionCodeText(int code);

// The time of day (UTC ms) of a time on the link's clock, given both
// clocks now.
inline qint64 utcOfLineTime(qint64 lineNs, qint64 lineNowNs, qint64 utcNowMs) {
    return utcNowMs - (lineNowNs - lineNs) / 1000000;
}
// The link's clock now (CLOCK_MONOTONIC ns), for utcOfLineTime.
qint64 lineClockNow();

// What a window of a run shows: its length, the cycles that ended in it
// (their median and 99th percentile), the requests a second, and the
// line's busy share (the time its requests and replies take at the line's
// settings, against the window's; -1 for a modbus-tcp: line, whose far end
// the host does not see).
struct WindowFigures {
    double seconds = 0;
    qint64 requests = 0;
    qint64 cycles = 0;
    double cycleMedianMs = -1;  // -1: no cycle ended in the window
    double cycleP99Ms = -1;
    double requestsPerSecond = 0;
    double busyPercent = -1;
};

// A window of a run: from start() on a clock (ns) to now. The copy it
// keeps is a few counters and the cycle times (8 KB); the percentiles are
// worked out only when the figures are asked for. wireBytes: the line's
// LineCounters::wireBytes.
class StatsWindow {
public:
    void start(const RunStats &stats, qint64 wireBytes, qint64 nowNs);
    qint64 startNs() const { return startNs_; }
    WindowFigures figures(const RunStats &stats, qint64 wireBytes, qint64 nowNs, const SerialSettings &line) const;

private:
    qint64 startNs_ = 0;
    qint64 requests_ = 0;
    qint64 wireBytes_ = 0;
    qint64 cycles_ = 0;
    CycleTimes cycleTimes_;
};

// The live view's summary of a window, each part to be kept whole:
// "line 37 % busy", "cycle 38.0 ms (p99 52.0)", "112 req/s" ("cycle -"
// while no cycle ended; no line part for modbus-tcp:).
QStringList summaryGroups(const WindowFigures &f);

}  // namespace host

#endif  // BRANNOC_HOST_RUN_RUN_STATS_H
