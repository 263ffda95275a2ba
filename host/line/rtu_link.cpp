// SPDX-License-Identifier: Apache-2.0
#include "host/line/rtu_link.h"

#include "host/line/frame_trace.h"
#include "host/line/modbus_rtu.h"

#include <poll.h>

#include <cerrno>

namespace host {

namespace {

// After stray bytes, a duplicated or a late reply, the line counts as
// troubled this long: replies then need the guard option's quiet time.
constexpr qint64 kTroubleMemoryNs = 30LL * 1000000000;
// A line that does not fall quiet within this many of the quiet times it
// needs (and at least a second) is taken for a line fault: input without
// end, a peer that floods the connection.
constexpr int kNoiseLimitQuiets = 5;
constexpr qint64 kNoiseLimitMinNs = 1000000000;
// A request goes out this soon after the quiet wait; later (the trace was
// printed meanwhile) the line is looked at once more first.
constexpr qint64 kRecheckAfterNs = 100000;
// Where the far end's timing is learnt, a reply that came while the host
// waited for it, this much later than the earliest answer, shows a line at
// work (the margin covers a program's answer slowed by a busy machine, and
// the host's own lateness in waking up); kKeptReplies such replies in a row
// make the rule hold. A reply that was there sooner than the earliest
// answer shows a program that answers at once. Anything else tells nothing
// (a reply there at the first look of a host that was itself late), and a
// far end that has not shown a line's timing within kLearningReplies
// replies is taken for one without.
constexpr qint64 kKeptTimingMarginNs = 5000000;
constexpr int kKeptReplies = 2;
constexpr int kLearningReplies = 8;

}  // namespace

void RtuLink::startLearning(LineTiming timing) {
    timing_ = timing;
    timingLearnt_ = timing == LineTiming::Unknown;
    keptReplies_ = 0;
    learningReplies_ = 0;
}

ExchangeEnd RtuLink::exchange(const char *request, int requestLength, int replyLength, QByteArray *reply) {
    replyWaitStopped_ = false;
    if (lost_) return lostExchange(replyLength, reply);
    if (!clearLine(request, requestLength)) {
        if (lost_) return lostExchange(replyLength, reply);
        emptyReply(reply);
        return ExchangeEnd::Stopped;
    }
    bool strayWhileSending = false;
    if (!sendRequest(request, requestLength, &strayWhileSending)) return lostExchange(replyLength, reply);
    if (replyLength <= 0) {
        emptyReply(reply);
        return ExchangeEnd::Done;
    }
    bool complete = false;
    const int got = takeReply(request, requestLength, replyLength, reply, &complete);
    if (!complete) {
        afterNoReply(got);
        return ExchangeEnd::Done;
    }
    return keepGuard(strayWhileSending);
}

// Bytes found right before the request goes out are stray too: drop them
// and wait for quiet again (a few times; the quiet wait itself ends a line
// that never falls quiet).
bool RtuLink::clearLine(const char *request, int requestLength) {
    for (int attempt = 0;; ++attempt) {
        if (!waitForQuietLine()) return false;
        if (attempt == 0 && trace_) traceFrame(trace_, "TX", QByteArray::fromRawData(request, requestLength));
        // The clock read for a guard just ended is the time of sending, but
        // for the trace's time.
        if (quietClockFresh_ && !trace_) return true;
        if (now() - quietAtNs_ < kRecheckAfterNs) return true;
        pollfd r{fd_, POLLIN, 0};
        if (::poll(&r, 1, 0) <= 0 || !(r.revents & POLLIN)) return true;
        QByteArray kept;
        const int n = dropInput(&counters_.straySending, &kept);
        if (n == 0) return false;
        markLineBusy();
        markTroubled();
        traceFrame(trace_, "RX", kept, QStringLiteral("%1 stray bytes dropped before the request").arg(n));
        if (attempt >= kNoiseLimitQuiets) {
            ++counters_.noiseFaults;
            lose(QStringLiteral("input without end: stray bytes before every request"));
            return false;
        }
    }
}

bool RtuLink::sendRequest(const char *request, int requestLength, bool *strayWhileSending) {
    const qint64 sentAtNs = clockNs_;
    bool waitedToSend = false;
    const char *p = request;
    qint64 left = requestLength;
    while (left > 0) {
        const ssize_t n = write_(fd_, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitedToSend = true;
            // A port that takes no bytes for a whole time-out and a second
            // (a peer that stopped reading) has failed.
            const qint64 sendDeadlineNs = sentAtNs + (static_cast<qint64>(replyTimeoutMs_) + 1000) * 1000000;
            if (!waitToSend(sendDeadlineNs, strayWhileSending)) return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            markLost("write");
            return false;
        }
    }
    if (*strayWhileSending) markTroubled();
    counters_.wireBytes += requestLength;
    // The silence and the reply time-out count from the end of the last
    // character on the wire. The transmitter starts on the first byte at
    // once and sends without gaps, so that end is the request's own time on
    // the line after the write; it is computed, not asked of the driver with
    // tcdrain(), which costs a system call a frame and, behind USB adapters,
    // returns when the bytes leave for the adapter, not the wire.
    lineBusyUntilNs_ = sentAtNs + characters_.transmitNs(requestLength);
    if (waitedToSend) lineBusyUntilNs_ = qMax(lineBusyUntilNs_, now());
    return true;
}

bool RtuLink::waitToSend(qint64 deadlineNs, bool *strayWhileSending) {
    const qint64 leftNs = deadlineNs - now();
    if (leftNs <= 0 || stopNow()) {
        errno = leftNs <= 0 ? ETIMEDOUT : ECANCELED;
        markLost("write");
        return false;
    }
    pollfd w{fd_, POLLOUT | POLLIN, 0};
    const timespec ts = sleepOf(leftNs);
    const int ready = ::ppoll(&w, 1, &ts, nullptr);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return true;
    if (ready > 0 && (w.revents & POLLIN)) {
        QByteArray kept;
        const int got = dropInput(&counters_.straySending, &kept);
        if (got == 0) return false;
        *strayWhileSending = true;
        traceFrame(trace_, "RX", kept, QStringLiteral("%1 stray bytes dropped while sending").arg(got));
        return true;
    }
    if (ready < 0 || (w.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        markLost("write");
        return false;
    }
    return true;
}

int RtuLink::takeReply(const char *request, int requestLength, int replyLength, QByteArray *reply, bool *complete) {
    const qint64 deadlineNs = lineBusyUntilNs_ + static_cast<qint64>(replyTimeoutMs_) * 1000000;
    char *in = replyRoom(reply, replyLength);
    const int got = timing_ == LineTiming::None
                        ? collectReply<false>(request, requestLength, replyLength, deadlineNs, in, complete)
                        : collectReply<true>(request, requestLength, replyLength, deadlineNs, in, complete);
    setReplyLength(reply, in, got);
    counters_.wireBytes += got;
    if (got > 0)
        markLineBusy();
    else
        readClock();
    return got;
}

void RtuLink::afterNoReply(int got) {
    // A time-out (or a reply cut short): its reply, or the rest of it, may
    // still come; the next request waits for a whole time-out of quiet,
    // counted from now.
    if (!lost_) {
        longQuiet_ = true;
        markLineBusy();
        if (got > 0) markTroubled();
        discardUnsent();
    }
    // Where the timing was learnt: bytes dropped for coming too soon and no
    // reply after them were the far end's answer, faster than a line.
    if (timing_ == LineTiming::Kept && timingLearnt_ && earlyDropped_) {
        timing_ = LineTiming::None;
        traceFrame(trace_, "--", QByteArray(),
                   QStringLiteral("the far end answers sooner than a line at %1 baud lets it: replies are no "
                                  "longer told apart by their time")
                       .arg(settings_.baud));
    }
}

// The guard: the reply is trusted only once the line stays quiet after it.
// On a clean line that is the silence the next request keeps anyway (the
// quiet wait then finds it already kept). The guard is short and kept
// whole also when a stop comes meanwhile.
ExchangeEnd RtuLink::keepGuard(bool strayWhileSending) {
    const qint64 guard = guardNs();
    guardUsedNs_ = guard;
    // The clock was read at the reply's last byte, just now.
    const Wait w = waitForInput(lineBusyUntilNs_ + guard, clockNs_, false);
    if (w == Wait::TimedOut && !strayWhileSending) {
        guardEndNs_ = lineBusyUntilNs_ + guard;
        return ExchangeEnd::Done;
    }
    guardBytes_.clear();
    guardDropped_ = 0;
    if (w == Wait::Input) {
        guardDropped_ = dropInput(&counters_.strayAfterReply, &guardBytes_);
        markLineBusy();
    }
    // A port failed within the guard confirms nothing either.
    ++counters_.suspectReplies;
    markTroubled();
    return ExchangeEnd::Suspect;
}

bool RtuLink::waitForQuietLine() {
    // A reply's guard that ended moments ago has kept the silence and
    // watched the line: the request may go at once.
    if (!longQuiet_ && guardEndNs_ > 0) {
        const bool fresh = now() - guardEndNs_ < kRecheckAfterNs;
        guardEndNs_ = 0;
        if (fresh) {
            quietAtNs_ = clockNs_;
            quietClockFresh_ = true;
            return true;
        }
    }
    guardEndNs_ = 0;
    quietClockFresh_ = false;
    const qint64 longQuietNs = qMax(static_cast<qint64>(replyTimeoutMs_) * 1000000,
                                    static_cast<qint64>(silenceUs_) * 1000);
    qint64 quietNs = longQuiet_ ? longQuietNs : static_cast<qint64>(silenceUs_) * 1000;
    // The first wait counts from the clock's last reading (at the end of the
    // last exchange, or after the loop's work since): the little time since
    // then only lengthens the silence, never shortens it.
    qint64 knownNowNs = clockNs_;
    const qint64 startNs = clockNs_;
    const qint64 noiseLimitNs = qMax(kNoiseLimitMinNs, kNoiseLimitQuiets * longQuietNs);
    QByteArray kept;
    qint64 dropped = 0;
    int head = -1;
    bool quiet = false;
    for (;;) {
        const Wait w = waitForInput(lineBusyUntilNs_ + quietNs, knownNowNs);
        knownNowNs = -1;
        if (w == Wait::TimedOut) {
            quiet = true;
            break;
        }
        if (w != Wait::Input) break;
        const int n = dropInput(&counters_.strayIdle, &kept, dropped == 0 ? &head : nullptr);
        if (n == 0) break;
        dropped += n;
        markLineBusy();
        // Whatever came may be the head of more: a whole time-out of quiet.
        quietNs = longQuietNs;
        // A flood keeps the line readable: the stop is looked at here too.
        if (stopNow()) break;
        if (clockNs_ - startNs >= noiseLimitNs) {
            ++counters_.noiseFaults;
            lose(QStringLiteral("input without end: the line was not quiet for %1 ms within %2 ms")
                     .arg(longQuietNs / 1000000)
                     .arg(noiseLimitNs / 1000000));
            break;
        }
    }
    if (dropped > 0) {
        ++strayRuns_;
        strayHead_ = head;
        markTroubled();
        QString note = QStringLiteral("%1 late or stray bytes dropped").arg(dropped);
        if (dropped > kept.size()) note += QStringLiteral("; the first %1 shown").arg(kept.size());
        traceFrame(trace_, "RX", kept, note);
    }
    if (!quiet) return false;
    longQuiet_ = false;
    // The last ppoll slept until the wait's end; the clock was read before it.
    quietAtNs_ = qMax(clockNs_, lineBusyUntilNs_ + quietNs);
    return true;
}

void RtuLink::markTroubled() {
    troubledUntilNs_ = clockNs_ + kTroubleMemoryNs;
    longQuiet_ = true;
}

qint64 RtuLink::guardNs() const {
    const qint64 silenceNs = static_cast<qint64>(silenceUs_) * 1000;
    if (clockNs_ >= troubledUntilNs_) return silenceNs;
    return qMax(silenceNs, static_cast<qint64>(settings_.guardMs) * 1000000);
}

template <bool timed>
int RtuLink::collectReply(const char *request, int requestLength, int replyLength, qint64 deadlineNs, char *in,
                          bool *complete) {
    *complete = false;
    int got = 0;
    if (timed) prepareTiming();
    // No reply can be there yet right after the request: wait first. The
    // first wait counts from the clock read at the write, microseconds ago.
    qint64 knownNowNs = clockNs_;
    for (;;) {
        const Wait w = waitForInput(deadlineNs, knownNowNs);
        if (w != Wait::Input) {
            if (w == Wait::Stopped) replyWaitStopped_ = true;
            break;
        }
        knownNowNs = -1;
        // Take no more than the reply's length: whatever follows is not part
        // of this reply; the guard sees it.
        const int n = readSome(in + got, replyLength - got);
        if (n == 0) break;
        if (timed && got == 0 && !cameInTime()) {
            if (!dropEarly(in, n, deadlineNs)) break;
            continue;
        }
        got += n;
        if (got >= replyLength) {
            *complete = true;
            break;
        }
        const bool exceptionComplete = got >= modbus::kExceptionReplyLength && requestLength >= 2 &&
                                       static_cast<uint8_t>(in[1]) ==
                                           (static_cast<uint8_t>(request[1]) | modbus::kExceptionFlag);
        if (exceptionComplete) {
            *complete = true;
            break;
        }
    }
    return got;
}

void RtuLink::prepareTiming() {
    earlyDropped_ = false;
    if (timing_ != LineTiming::Unknown) return;
    pollfd r{fd_, POLLIN, 0};
    thereAtFirstLook_ = ::poll(&r, 1, 0) > 0 && (r.revents & POLLIN);
    firstLookNs_ = now();
}

bool RtuLink::cameInTime() {
    // A controller tells the request's end by the silence after it, so its
    // answer starts no sooner; the request's end as computed is never later
    // than the real one, which keeps this bound on the safe side.
    const qint64 earliestNs = lineBusyUntilNs_ + characters_.answerGapNs();
    // The bytes came before this reading of the clock: a late reading lets
    // a stray pass, it never drops an answer.
    const qint64 atNs = now();
    if (timing_ == LineTiming::Kept) return atNs >= earliestNs;
    // Unknown: the replies tell; meanwhile every reply is taken.
    if (atNs < earliestNs || (thereAtFirstLook_ && firstLookNs_ < earliestNs)) {
        timing_ = LineTiming::None;
    } else if (!thereAtFirstLook_ && atNs >= earliestNs + kKeptTimingMarginNs) {
        if (++keptReplies_ >= kKeptReplies) timing_ = LineTiming::Kept;
    } else {
        keptReplies_ = 0;
    }
    if (timing_ == LineTiming::Unknown && ++learningReplies_ >= kLearningReplies) timing_ = LineTiming::None;
    return true;
}

bool RtuLink::dropEarly(const char *bytes, int n, qint64 deadlineNs) {
    earlyDropped_ = true;
    counters_.strayEarly += n;
    QByteArray kept;
    if (trace_) kept = QByteArray(bytes, qMin(n, kTracedStrayBytes));
    int dropped = n;
    // The rest of a duplicate follows its first bytes without a pause; the
    // real answer comes after a silence.
    bool failed = false;
    while (waitForInput(qMin(deadlineNs, clockNs_ + characters_.answerGapNs())) == Wait::Input) {
        const int m = dropInput(&counters_.strayEarly, &kept);
        if (m == 0) {
            failed = true;
            break;
        }
        dropped += m;
        now();
    }
    markTroubled();
    QString note = QStringLiteral("%1 stray bytes dropped: sooner than an answer to the request can come").arg(dropped);
    if (dropped > kept.size() && trace_) note += QStringLiteral("; the first %1 shown").arg(kept.size());
    traceFrame(trace_, "RX", kept, note);
    return !failed && !lost_;
}

}  // namespace host
