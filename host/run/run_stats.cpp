// SPDX-License-Identifier: Apache-2.0
#include "host/run/run_stats.h"

#include "host/line/line_timing.h"
#include "host/line/modbus_rtu.h"

#include <QtCore/QDateTime>

#include <time.h>

#include <cmath>

namespace host {

// Keeps the tallies of a run and turns them into text. A bad result is counted by the shape of the
// reply and by what came of it, for the whole run and per station, and the counts are read out as
// a status line or as key=value lines. Cycle times go into a histogram of fixed size, so quantiles
// need no stored samples. A StatsWindow copies the running totals at its start and subtracts them
// later, which gives the figures of a stretch of the run without resetting a counter; start
// therefore comes before figures.
QString resultKindText(brannoc_wq::ResultKind kind) {
    switch (kind) {
    case brannoc_wq::ResultKind::Retry: return QStringLiteral("retry");
    case brannoc_wq::ResultKind::Good: return QStringLiteral("good");
    case brannoc_wq::ResultKind::Rejected: return QStringLiteral("rejected");
    case brannoc_wq::ResultKind::NoReply: return QStringLiteral("no-reply");
    case brannoc_wq::ResultKind::WrongLength: return QStringLiteral("length");
    case brannoc_wq::ResultKind::Unknown: return QStringLiteral("unknown");
    case brannoc_wq::ResultKind::Exception: return QStringLiteral("exception");
    default: break;
    }
    return QStringLiteral("kind %1").arg(static_cast<int>(kind));
}

// Counts one bad result twice: first by the reply (bad...), then by its consequence, a retry or a
// give-up. With 9 bytes expected, 0 received is badNoReply and 5 is badLength; a reply of the
// expected size is badOther.
void RunStats::countBadResult(brannoc_wq::ResultKind kind, int replySize, int replyLength, int exceptionCode) {
    if (exceptionCode != 0) {
        ++badException;
        ++exceptions[exceptionCode];
        // A give-up on an exception returns here, so that it is not counted again by its kind
        // below. An exception that is to be retried goes on to the switch and adds to retries.
        if (isGiveUp(kind)) {
            ++giveupsException;
            return;
        }
    } else if (replySize == 0 && replyLength > 0)
        ++badNoReply;
    else if (replySize != replyLength)
        ++badLength;
    else
        ++badOther;
    switch (kind) {
    case brannoc_wq::ResultKind::Rejected: ++giveupsRejected; break;
    case brannoc_wq::ResultKind::NoReply: ++giveupsNoReply; break;
    case brannoc_wq::ResultKind::WrongLength: ++giveupsLength; break;
    case brannoc_wq::ResultKind::Retry:
    case brannoc_wq::ResultKind::Unknown: ++retries; break;
    default: ++giveupsOther; break;
    }
}

// The station's counterpart of countBadResult, which sorts the fault more finely by looking into
// the reply. The station is used as an index with no range check here, so the caller must pass one
// that the arrays hold.
void RunStats::countBadAttempt(int station, brannoc_wq::ResultKind kind, const QByteArray &reply, int replyLength,
                               int exceptionCode, LineEnd end, qint64 nowNs) {
    StationCounters &s = stationFaults_[static_cast<size_t>(station)];
    if (kind == brannoc_wq::ResultKind::Retry || kind == brannoc_wq::ResultKind::Unknown)
        ++s.retries;
    else
        ++s.giveUps;
    // A suspect end counts as a retry or give-up, but its bytes are not sorted into a fault, nor
    // do they renew the station's last answer time.
    if (end == LineEnd::Suspect) {
        ++s.suspect;
        return;
    }
    if (exceptionCode != 0) {
        ++s.exceptionReplies;
        ++s.exceptions[exceptionCode];
        // A gateway's word for the station is none of the station's own.
        if (!modbus::exceptionFromGateway(exceptionCode)) stationAnswerNs_[static_cast<size_t>(station)] = nowNs;
        return;
    }
    // The request's function is not known here (the driver's frame is
    // gone): a well-formed exception reply is exceptionCode's, any other of
    // its shape answers another function.
    switch (rtu::replyFault(station, -1, reply, replyLength)) {
    // Silence is charged to the station as noReply only when the wait was not cut off by a stop or
    // a lost port; those have counters of their own.
    case rtu::ReplyFault::NoReply:
        if (end == LineEnd::Stopped)
            ++s.stopped;
        else if (end == LineEnd::PortLost)
            ++s.portLost;
        else
            ++s.noReply;
        break;
    case rtu::ReplyFault::Short: ++s.shortReplies; break;
    case rtu::ReplyFault::Crc: ++s.crcErrors; break;
    case rtu::ReplyFault::WrongStation: ++s.wrongStation; break;
    case rtu::ReplyFault::Exception:
    case rtu::ReplyFault::WrongFunction:
    // None belongs here too: the reply has no fault that replyFault can name, yet the attempt was
    // reported as bad.
    case rtu::ReplyFault::None: ++s.wrongReply; break;
    }
}

// Tallies are keyed by both numbers, so 3 and 7 share the entry "3.7", made at its first callback.
// The count grows, while lastStatus keeps just the latest status.
void RunStats::countCallback(int32_t hostKey, int32_t hostRef, int32_t status) {
    CallbackTally &t = callbacks[QStringLiteral("%1.%2").arg(hostKey).arg(hostRef)];
    ++t.count;
    t.lastStatus = status;
    if (status == brannoc_wq::StatusDone)
        ++callbacksDone;
    else
        ++callbacksFailed;
}

// The groups come separately so that a caller can lay them out itself; statusLine joins them with
// two spaces. The last place in the give-ups group takes either the "other" count with its own
// leading spaces or nothing, so a zero leaves no gap.
QStringList RunStats::statusGroups() const {
    QStringList groups{QStringLiteral("requests %1").arg(requests), QStringLiteral("good %1").arg(good),
                       QStringLiteral("retries %1").arg(retries),
                       QStringLiteral("give-ups: %1 %2  %3 %4  %5 %6  %7 %8%9")
                           .arg(resultKindText(brannoc_wq::ResultKind::Rejected))
                           .arg(giveupsRejected)
                           .arg(resultKindText(brannoc_wq::ResultKind::NoReply))
                           .arg(giveupsNoReply)
                           .arg(resultKindText(brannoc_wq::ResultKind::WrongLength))
                           .arg(giveupsLength)
                           .arg(resultKindText(brannoc_wq::ResultKind::Exception))
                           .arg(giveupsException)
                           .arg(giveupsOther > 0 ? QStringLiteral("  other %1").arg(giveupsOther) : QString()),
                       QStringLiteral("cycles %1").arg(cycles),
                       QStringLiteral("last cycle %1")
                           .arg(silent ? QStringLiteral("- (no reply)")
                                       : QStringLiteral("%1 ms").arg(lastCycleMs, 0, 'f', 1))};
    if (heldBack > 0) groups << QStringLiteral("not sent %1 (silent station)").arg(heldBack);
    return groups;
}

QString RunStats::statusLine() const { return statusGroups().join(QLatin1String("  ")); }

namespace {

void putLine(QByteArray *text, const QByteArray &key, qint64 value) {
    *text += key;
    *text += '=';
    *text += QByteArray::number(value);
    *text += '\n';
}

}  // namespace

// Two upper-case hex digits, padded with a zero: 11 becomes "0B".
QByteArray exceptionCodeText(int code) { return QByteArray::number(code, 16).rightJustified(2, '0').toUpper(); }

QByteArray RunStats::counterLines() const {
    QByteArray text;
    auto put = [&text](const char *key, qint64 value) { putLine(&text, key, value); };
    put("requests", requests);
    put("good", good);
    put("retries", retries);
    put("giveups_rejected", giveupsRejected);
    put("giveups_noreply", giveupsNoReply);
    put("giveups_length", giveupsLength);
    put("giveups_exception", giveupsException);
    // Written only when it is not zero, unlike its neighbours, so a reader of these lines must
    // take a missing giveups_other as 0.
    if (giveupsOther > 0) put("giveups_other", giveupsOther);
    put("bad_noreply", badNoReply);
    put("bad_length", badLength);
    put("bad_other", badOther);
    put("bad_exception", badException);
    for (auto it = exceptions.cbegin(); it != exceptions.cend(); ++it)
        putLine(&text, "exception." + exceptionCodeText(it.key()), it.value());
    put("frames_skipped_silent_station", heldBack);
    put("cycles", cycles);
    put("callbacks_done", callbacksDone);
    put("callbacks_failed", callbacksFailed);
    // The value has two parts, the count and the last status: callback.3.7=2:1 is two callbacks,
    // the latest with status 1.
    for (auto it = callbacks.cbegin(); it != callbacks.cend(); ++it)
        text += QStringLiteral("callback.%1=%2:%3\n").arg(it.key()).arg(it->count).arg(it->lastStatus).toUtf8();
    return text;
}

// The two times must be taken at the same moment: together they let a last answer, kept on the
// line's clock, be written in UTC.
QByteArray RunStats::stationLines(qint64 lineNowNs, qint64 utcNowMs) const {
    QByteArray text;
    for (int n = 0; n < kStations; ++n) {
        const StationCounters s = station(n);
        const qint64 requests = s.requests();
        // A station with no requests gets no lines at all, which keeps the text to the stations in
        // use.
        if (requests == 0) continue;
        const QByteArray key = "station." + QByteArray::number(n) + '.';
        for (const StationCounters::Count &c : s.counts()) putLine(&text, key + c.first, c.second);
        for (auto it = s.exceptions.cbegin(); it != s.exceptions.cend(); ++it)
            putLine(&text, key + "exception." + exceptionCodeText(it.key()), it.value());
        // 0 stands for no answer yet, so the key is left out rather than given a false time.
        if (s.lastAnswerNs != 0)
            text += key + "last_answer=" +
                    QDateTime::fromMSecsSinceEpoch(utcOfLineTime(s.lastAnswerNs, lineNowNs, utcNowMs), Qt::UTC)
                        .toString(Qt::ISODateWithMs)
                        .toUtf8() +
                    '\n';
    }
    return text;
}

WriteOutcome writeOutcomeOf(const WriteRecord &w) {
    switch (w.state) {
    case WriteRecord::Done: return WriteOutcome::Done;
    case WriteRecord::Broadcast: return WriteOutcome::Broadcast;
    case WriteRecord::RefusedByDriver: return WriteOutcome::Refused;
    case WriteRecord::RefusedByController: return WriteOutcome::RefusedByController;
    case WriteRecord::Incomplete: return WriteOutcome::Incomplete;
    case WriteRecord::Expired: return WriteOutcome::Expired;
    // holdsWritten is consulted only after a read back that holds; without one, nobody can say
    // whether the write took effect.
    case WriteRecord::GivenUp:
        if (w.readBack == WriteRecord::ReadBackHolds)
            return w.holdsWritten ? WriteOutcome::GivenUpHeld : WriteOutcome::GivenUpNotHeld;
        return WriteOutcome::GivenUpUnknown;
    // A write is counted once its outcome is known (final()): waiting and
    // sending are the states of one not sent when the run ended.
    case WriteRecord::Waiting:
    case WriteRecord::Sending:
    case WriteRecord::NotSent: break;
    }
    return WriteOutcome::NotSent;
}

// These words become the keys of writeOutcomeLines, so changing one changes the text its readers
// see.
const char *writeOutcomeWord(WriteOutcome outcome) {
    switch (outcome) {
    case WriteOutcome::Done: return "done";
    case WriteOutcome::Broadcast: return "broadcast";
    case WriteOutcome::GivenUpHeld: return "given_up_held";
    case WriteOutcome::GivenUpNotHeld: return "given_up_not_held";
    case WriteOutcome::GivenUpUnknown: return "given_up_unknown";
    case WriteOutcome::Refused: return "refused";
    case WriteOutcome::RefusedByController: return "refused_by_controller";
    case WriteOutcome::Incomplete: return "incomplete";
    case WriteOutcome::NotSent: return "not_sent";
    case WriteOutcome::Expired: return "expired";
    }
    return "unknown";
}

QByteArray RunStats::writeOutcomeLines() const {
    QByteArray text;
    // Counts on the outcomes being numbered from 0 without gaps, as the number is both the enum
    // value and the index. Zero counts are written too.
    for (int i = 0; i < kWriteOutcomes; ++i)
        putLine(&text, QByteArray("write_outcome.") + writeOutcomeWord(static_cast<WriteOutcome>(i)),
                writeOutcomes[static_cast<size_t>(i)]);
    return text;
}

// The monotonic clock does not jump when the wall time is set, so differences between two readings
// stay valid. The seconds are widened before the multiplication, which would overflow a 32-bit
// time_t.
qint64 lineClockNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Small times get a bucket for each microsecond; above that each doubling is split into 64, which
// keeps the relative error about constant. For 1000 us, top is 9, doubling 2 and within (1000 >>
// 3) & 63 = 61, so the bucket is 128 + 2 * 64 + 61 = 317.
int CycleTimes::bucketOf(qint64 us) {
    // Negative times go to bucket 0. The early return also keeps zero from __builtin_clzll, whose
    // result is undefined for it.
    if (us < kExactUs) return us < 0 ? 0 : static_cast<int>(us);
    // The doubling: 2^7 = kExactUs is the first; the bucket in it, by the
    // six bits after the leading one.
    const int top = 63 - __builtin_clzll(static_cast<unsigned long long>(us));
    const int doubling = top - 7;
    // Times beyond the last doubling share the last bucket, so a quantile there reads too low.
    if (doubling >= kDoublings) return kBuckets - 1;
    const int within = static_cast<int>((us >> (top - 6)) & (kPerDoubling - 1));
    return kExactUs + doubling * kPerDoubling + within;
}

// The inverse of bucketOf, as far as the bucket's width allows: 317 gives doubling 2, within 61
// and width 8, so (64 + 61) * 8 + 4 = 1004 us, the middle of 1000 to 1008.
double CycleTimes::middleUs(int bucket) {
    if (bucket < kExactUs) return bucket + 0.5;
    const int doubling = (bucket - kExactUs) / kPerDoubling;
    const int within = (bucket - kExactUs) % kPerDoubling;
    const double width = std::ldexp(1.0, doubling + 1);
    return (kPerDoubling + within) * width + width / 2;
}

void CycleTimes::add(qint64 ns) {
    ++counts_[static_cast<size_t>(bucketOf(ns / 1000))];
    ++count_;
}

// Walks the buckets until the wanted rank is reached. Given since, an earlier copy of the same
// histogram, it counts only the times added after that copy. The answer is a bucket's middle, not
// a measured time.
double CycleTimes::quantileMs(double q, const CycleTimes *since) const {
    const qint64 n = count_ - (since ? since->count_ : 0);
    if (n <= 0) return -1;
    // Of 10 times, q 0.5 asks for the 5th and 0.99 for the 10th. The rank is at least 1, since
    // rank 0 would be met by an empty first bucket.
    const qint64 rank = qMax<qint64>(1, static_cast<qint64>(std::ceil(q * static_cast<double>(n))));
    qint64 seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
        seen += counts_[static_cast<size_t>(b)] - (since ? since->counts_[static_cast<size_t>(b)] : 0);
        if (seen >= rank) return middleUs(b) / 1000.0;
    }
    return middleUs(kBuckets - 1) / 1000.0;
}

void StatsWindow::start(const RunStats &stats, qint64 wireBytes, qint64 nowNs) {
    startNs_ = nowNs;
    requests_ = stats.requests;
    wireBytes_ = wireBytes;
    cycles_ = stats.cycles;
    // The whole histogram is copied, because a quantile of the window needs the difference in
    // every bucket.
    cycleTimes_ = stats.cycleTimes;
}

// Leaves the window's start where it is, so repeated calls cover a growing stretch until start is
// called again.
WindowFigures StatsWindow::figures(const RunStats &stats, qint64 wireBytes, qint64 nowNs,
                                   const SerialSettings &line) const {
    WindowFigures f;
    const qint64 spanNs = nowNs - startNs_;
    f.seconds = spanNs / 1e9;
    f.requests = stats.requests - requests_;
    f.cycles = stats.cycles - cycles_;
    f.cycleMedianMs = stats.cycleTimes.quantileMs(0.5, &cycleTimes_);
    f.cycleP99Ms = stats.cycleTimes.quantileMs(0.99, &cycleTimes_);
    // With no time passed, the rate and the load keep their initial values instead of being
    // divided by zero.
    if (spanNs > 0) {
        f.requestsPerSecond = f.requests / f.seconds;
        // The load is the time the bytes take on the line over the time passed: 3 s of bytes in 4
        // s is 75 %. Modbus TCP has no serial character time to reckon with.
        if (portKind(line.portName) != PortKind::ModbusTcp)
            f.busyPercent = 100.0 * static_cast<double>(lineTimeNs(line, wireBytes - wireBytes_)) /
                            static_cast<double>(spanNs);
    }
    return f;
}

QStringList summaryGroups(const WindowFigures &f) {
    QStringList groups;
    // A negative load or median means there is no figure: the load is left out, and the cycle is
    // shown as a dash.
    if (f.busyPercent >= 0) groups << QStringLiteral("line %1 % busy").arg(f.busyPercent, 0, 'f', 0);
    groups << (f.cycleMedianMs < 0 ? QStringLiteral("cycle -")
                                   : QStringLiteral("cycle %1 ms (p99 %2)")
                                         .arg(f.cycleMedianMs, 0, 'f', 1)
                                         .arg(f.cycleP99Ms, 0, 'f', 1));
    groups << QStringLiteral("%1 req/s").arg(f.requestsPerSecond, 0, 'f', 0);
    return groups;
}

}  // namespace host
