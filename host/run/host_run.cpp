// SPDX-License-Identifier: Apache-2.0
#include "host/run/host_run.h"

#include "host/project/block_choice.h"
#include "host/project/families.h"
#include "host/line/frame_trace.h"
#include "host/line/line_timing.h"
#include "host/line/link_factory.h"
#include "host/line/modbus_rtu.h"
#include "host/line/monotonic_clock.h"
#include "host/run/value_output.h"
#include "host/project/write_request.h"

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRandomGenerator>
#include <QtCore/QVector>

#include <atomic>
#include <cstdio>

namespace host {

namespace {

std::atomic<bool> g_stopRequested{false};
// When the stop was asked for (CLOCK_MONOTONIC, ns): a signal may come while
// the loop waits for a reply, and the grace for a write counts from it.
std::atomic<qint64> g_stopRequestedAtNs{0};

constexpr int32_t kHostTag = 0x4248;
constexpr int kIdlePollMs = 10;
// Typed input is looked at every 20 ms, not before every request: a person
// does not notice, and the loop saves a system call a frame.
constexpr qint64 kConsolePollMs = 20;
// Asked to stop while a write is on the line, the host waits this long for
// its remaining parts; after that the write is reported incomplete.
constexpr qint64 kStopGraceMs = 2000;

// Completion callbacks as the driver reports them. The driver calls back on
// the communication thread while it holds its list lock, so the callback only
// records the event; the loop acts on it after DataCom has returned.
struct CallbackEvent {
    int32_t hostTag;
    int32_t hostKey;
    int32_t hostRef;
    int32_t status;
};

QMutex g_callbackMutex;
QVector<CallbackEvent> g_callbackEvents;
// The events recorded and not yet taken: most replies bring none, and the
// loop looks at this before it takes the lock.
std::atomic<int> g_callbackCount{0};

void recordCallback(int32_t hostTag, int32_t hostKey, int32_t hostRef, int32_t status) {
    QMutexLocker lock(&g_callbackMutex);
    g_callbackEvents.append({hostTag, hostKey, hostRef, status});
    g_callbackCount.store(g_callbackEvents.size(), std::memory_order_release);
}

QVector<CallbackEvent> takeCallbacks() {
    QVector<CallbackEvent> events;
    if (g_callbackCount.load(std::memory_order_acquire) == 0) return events;
    QMutexLocker lock(&g_callbackMutex);
    events.swap(g_callbackEvents);
    g_callbackCount.store(0, std::memory_order_relaxed);
    return events;
}

}  // namespace

// The system's generator for a run without a seed: it throws nothing, where
// std::random_device may when it finds no source.
ProbeTimer::ProbeTimer(quint64 seed) : rng_(seed != 0 ? seed : QRandomGenerator::system()->generate64()) {}

qint64 ProbeTimer::next(qint64 nowNs, qint64 intervalNs) {
    std::uniform_int_distribution<qint64> spread(intervalNs / 2, intervalNs + intervalNs / 2);
    return nowNs + spread(rng_);
}

int HostRun::exec() {
    int code = prepare();
    if (code == kExitOk) code = openLine();
    if (code != kExitOk) return code;
    setUpDriver();
    trace_ = observer_->started(*this);
    wantsTurns_ = observer_->wantsTurns();
    wantsBlocks_ = observer_->wantsBlocks();
    afterReply_ = trace_ || wantsBlocks_;
    watchFrontEnd();
    if (trace_) link_->setTrace(trace_);
    loop();
    handleCallbacks();
    for (const QString &m : writes_.stop()) observer_->note(m);
    observer_->finished(*this);
    return endOfRun();
}

// The driver, the project, the writes given at the start and the output
// files: all looked at before the port is opened.
int HostRun::prepare() {
    QString error;
    if (!library_.load(o_.libraryPath, &error)) {
        observer_->error(error);
        return kExitLibraryFailed;
    }
    api_ = &library_.api();
    ProjectOptions po;
    po.perStation = o_.perStation;
    po.defaultStation = o_.station;
    po.language = o_.language;
    if (!o_.projectPath.isEmpty()) {
        const bool loaded = o_.projectPath == QLatin1String("-")
                                ? loadProjectStdin(*api_, po, [] { return g_stopRequested.load(); }, &vars_, &error)
                                : loadProjectFile(o_.projectPath, *api_, po, &vars_, &error);
        if (!loaded) {
            observer_->error(error);
            return kExitBadProject;
        }
    }
    for (const QString &text : o_.addresses) {
        ProjectVar v;
        if (!parseAddressArgument(text, *api_, po, &v, &error)) {
            observer_->error(error);
            return kExitBadArguments;
        }
        vars_.append(v);
    }
    writes_.setApi(api_);
    writes_.setFinishedHook([this](const WriteRecord &w) {
        stats_.countWrite(w);
        observer_->writeFinished(w);
    });
    writes_.setLaterHook([this](const LaterReadBack &l) { observer_->writeReadBackLater(l); });
    writes_.setQuietCheck([this](int station) { return stationQuiet(station); });
    writes_.setMaxAge(o_.writeMaxAgeMs * 1000000);
    const WriteContext context{api_, &vars_, o_.perStation, o_.station, o_.language};
    for (const QString &text : o_.writes) {
        WriteRequest w;
        if (!parseWriteRequest(text, context, &w, &error)) {
            observer_->error(error);
            return kExitBadArguments;
        }
        writes_.addGiven(w);
    }
    for (const QString &path : {o_.statsFile, o_.writeLog}) {
        if (!path.isEmpty() && !outputPathUsable(path, &error)) {
            observer_->error(error);
            return kExitBadArguments;
        }
    }
    return kExitOk;
}

int HostRun::openLine() {
    QString error;
    link_ = makeLink(o_.serial.portName);
    link_->setStopCheck([this] { return mustStopNow(); });
    if (!link_->open(o_.serial, &error)) {
        observer_->error(error);
        return kExitPortFailed;
    }
    if (!o_.writeLog.isEmpty()) {
        if (!writeLog_.open(o_.writeLog, &error) || !writes_.setLog(&writeLog_, &error)) {
            observer_->error(error);
            return kExitBadArguments;
        }
    }
    return kExitOk;
}

void HostRun::loop() {
    if (plan_.isEmpty())
        observer_->note(QStringLiteral("the project plans no read blocks: nothing is read%1")
                            .arg(o_.cycles > 0 ? QStringLiteral(", --cycles ends once the writes are done") : QString()));
    if (!blockChoice_.isEmpty()) observer_->note(blockChoice_);
    const QString apart = readApartNote(vars_, valuesReadApart(vars_, info_.blockSize), info_.blockSize, o_.perStation);
    if (!apart.isEmpty()) observer_->note(apart);
    runClock_.start();
    if (o_.seconds > 0) endAtNs_ = monotonicNs() + static_cast<qint64>(o_.seconds * 1000) * 1000000;
    // The slow blocks are due at once: read before the first cycle.
    if (slowReads_.any()) handOverSlowReads();
    for (;;) {
        if (timeToEnd()) break;
        bool changed = false;
        pollFrontEnd(&changed);
        if (link_->lost()) recoverLink();
        submitWrites();
        cycleCompleted_ = false;
        if (!nextFrame() && !slowTurn()) link_->pause(kIdlePollMs);
        if (cycleCompleted_) observer_->cycleDone(*this);
        // Drawing takes a while: the clock is read again, or the wait for a
        // quiet line before the next request would add that time.
        if (wantsTurns_ && observer_->turnDone(*this, changed, cycleCompleted_)) link_->readClock();
    }
}

// Asked once a turn, from loop() alone: inlined there whatever else the
// link-time inliner spends its budget on (called, it costs some 15
// instructions a request).
[[gnu::always_inline]] inline bool HostRun::timeToEnd() {
    if (o_.endWhenSilent && stopAtNs_ == 0 && !quit_ && allSilent() && !writes_.inFlight()) {
        observer_->note(QStringLiteral("read ends: no station of the plan answers; the blocks not yet asked are not read"));
        quit();
    }
    if (stopAtNs_ == 0) {
        if (g_stopRequested.load())
            stopAtNs_ = g_stopRequestedAtNs.load();
        else if (endAtNs_ > 0 && runClock_.elapsed() >= static_cast<qint64>(o_.seconds * 1000))
            stopAtNs_ = endAtNs_;
        else if (quit_)
            stopAtNs_ = quitAtNs_;
        else
            return finished();
        if (writes_.inFlight()) observer_->note(QStringLiteral("stopping: waiting for the write on the line"));
    }
    return !writes_.inFlight() || monotonicNs() - stopAtNs_ >= kStopGraceMs * 1000000;
}

void HostRun::pollFrontEnd(bool *changed) {
    // A front end's descriptor ready during the last exchange made the
    // turn due at once (Link::watch).
    if (link_->clockNs() < pollDueNs_) return;
    pollDueNs_ = link_->clockNs() + kConsolePollMs * 1000000;
    link_->watchedServed();
    *changed = observer_->poll(*this);
    watchFrontEnd();
}

void HostRun::blockReadBy(int block, const QByteArray &reply) {
    if (observer_->blockRead(*this, block, reply)) watchFrontEnd();
}

void HostRun::watchFrontEnd() {
    const RunObserver::Watched w = observer_->watched();
    link_->watch(w.fd, w.write, &pollDueNs_);
}

void HostRun::submitWrites() {
    if (stopAtNs_ == 0 && writes_.readyToSubmit()) {
        // SetRegisterData puts the value into the image at once.
        book_.takePending();
        for (const QString &m : writes_.submit()) observer_->note(m);
        // A write the driver refused was called back inside submit(): that
        // callback is told apart from the next write's here, at once.
        handleCallbacks();
        writes_.submitHeard();
    }
}

// --interval: the next cycle starts no sooner than the interval after the
// last one started; writes and read-backs go on meanwhile.
bool HostRun::cycleHeld() const {
    return o_.intervalMs > 0 && !cycleStarted_ && cycleClock_.isValid() && cycleClock_.elapsed() < o_.intervalMs &&
           !writes_.inFlight() && slowReads_.idle();
}

bool HostRun::nextFrame() {
    if (cycleHeld()) return false;
    // A write in the driver's list changes the image when it is framed,
    // inside ComCommunication (a frame in flight may come first, and its
    // good reply leaves values due): they are taken out before.
    if (writes_.writing()) book_.takePending();
    const ComFrame *frame = api_->comCommunication();
    if (!frame) return false;
    const int block = planBlockOf(frame->item);
    // The slow reads between two cycles are no part of either.
    if (!cycleStarted_ && block >= 0 && block < book_.cycleBlockCount()) {
        cycleStarted_ = true;
        cycleClock_.start();
    }
    if (silentStations_ > 0 && block >= 0 && holdBack(*frame, block)) return true;
    exchangeFrame(*frame, block);
    return true;
}

namespace {

// A gateway's exception 0A or 0B for a unit: the gateway's word, no byte of
// the unit's.
bool fromGateway(const QByteArray &reply) {
    return reply.size() >= modbus::kExceptionReplyLength && (static_cast<uint8_t>(reply[1]) & modbus::kExceptionFlag) &&
           modbus::exceptionFromGateway(static_cast<uint8_t>(reply[2]));
}

}  // namespace

void HostRun::noticeSigns() {
    // The last exchange's reply, when it bears a silent station's address:
    // any reply of a station to its own request ended its silence, so this
    // one came in another's place (a late reply; an answer to another
    // master on a shared line). A gateway that answers for a silent unit
    // shows nothing of the unit.
    const QByteArray &reply = exchange_.reply();
    if (!reply.isEmpty() && !fromGateway(reply)) signOf(static_cast<uint8_t>(reply[0]), "a reply");
    if (link_->strayRuns() != strayRunsSeen_) {
        strayRunsSeen_ = link_->strayRuns();
        signOf(link_->strayHead(), "stray bytes");
    }
}

void HostRun::signOf(int station, const char *where) {
    const auto it = hearing_.find(station);
    if (it == hearing_.end() || !it->silent || it->nextTryNs <= link_->clockNs()) return;
    it->nextTryNs = 0;
    if (trace_)
        traceFrame(trace_, "--", QByteArray(),
                   QStringLiteral("%1 bearing the address of station %2, which is silent: it is tried at once")
                       .arg(QLatin1String(where))
                       .arg(station));
}

bool HostRun::holdBack(const ComFrame &frame, int block) {
    // With every station of the plan silent no other station waits for the
    // line: the reads go out as before, their time-outs pacing the loop.
    // While the port is lost nothing goes out anyway.
    if (stats_.silent || link_->lost() || frame.requestLength <= 0 || frame.requestBytes.isEmpty() ||
        frame.replyLength <= 0)
        return false;
    noticeSigns();
    const int station = static_cast<uint8_t>(frame.requestBytes[0]);
    StationHearing &h = hearingOf(station);
    if (!h.silent) return false;
    const qint64 nowNs = link_->clockNs();
    if (nowNs >= h.nextTryNs) {
        // The try: this one attempt goes out; the driver's resends of it,
        // until the next try is due, do not.
        h.nextTryNs = probes_.next(nowNs, backOffNs_);
        return false;
    }
    if (!h.backOffSaid) {
        h.backOffSaid = true;
        observer_->lineEvent(QStringLiteral("station %1 is tried only every %2 s until it answers (%3 to %4 s apart "
                                            "at random, and at once when the line carries bytes from it); its other "
                                            "reads are given up at once, without going on the line")
                                 .arg(station)
                                 .arg(backOffNs_ / 1e9, 0, 'g', 3)
                                 .arg(backOffNs_ / 2e9, 0, 'g', 3)
                                 .arg(backOffNs_ * 1.5 / 1e9, 0, 'g', 3));
    }
    ++stats_.heldBack;
    // The frame belongs to the driver and ends with DataCom.
    QByteArray request;
    if (trace_) request = frame.requestBytes.left(qBound(0, static_cast<int>(frame.requestLength), frame.requestBytes.size()));
    const brannoc_wq::ResultKind kind = exchange_.handOverNone(*api_);
    // No reply is never a good one: whatever else than a resend the driver
    // makes of it ends the block's visit without values.
    const bool final = kind != brannoc_wq::ResultKind::Retry && kind != brannoc_wq::ResultKind::Unknown;
    if (final) {
        book_.givenUpUnsent(block);
        noteBlockRefusal(block, 0);
        attempts_.reset();
        if (wantsBlocks_) blockReadBy(block, QByteArray());
        if (trace_)
            traceFrame(trace_, "--", request,
                       QStringLiteral("not sent: station %1 is tried only every %2 s; given up")
                           .arg(request.isEmpty() ? -1 : static_cast<uint8_t>(request[0]))
                           .arg(backOffNs_ / 1e9, 0, 'g', 3));
    }
    handleCallbacks();
    if (book_.cycleVisited()) cycleEnded();
    return true;
}

void HostRun::exchangeFrame(const ComFrame &frame, int block) {
    const int requestLength = qBound(0, static_cast<int>(frame.requestLength), frame.requestBytes.size());
    const char *request = frame.requestBytes.constData();
    const ReplyVerdict verdict = exchange_.exchange(*link_, request, requestLength, frame.replyLength);
    // Stopped before the request went out: the loop ends at its next turn.
    if (!verdict.sent()) return;
    ++stats_.requests;
    // The frame belongs to the driver and ends with DataCom: what the loop
    // needs of it is taken first.
    const SentFrame sent{block, requestLength > 0 && frame.replyLength > 0 ? static_cast<uint8_t>(request[0]) : -1,
                         requestLength, frame.replyLength, frame.item.operation == brannoc_wq::OperationWrite};
    if (trace_) tracedRequest_ = QByteArray(request, requestLength);
    // A reply to a frame that is no plan block (a write, a read-back) may
    // change the image where plan blocks' values still wait to be taken.
    if (block < 0) book_.takePending();
    const brannoc_wq::ResultKind kind = exchange_.handOver(*api_, verdict);
    if (kind == brannoc_wq::ResultKind::Good)
        goodReply(sent);
    else
        notGood(sent, verdict, kind);
    // The trace and a front end that hears of each block: one test a
    // request for both, while neither is asked for.
    if (afterReply_) {
        if (trace_ && sent.replyLength > 0) traceReply(tracedRequest_, sent.replyLength, kind, verdict.suspect());
        const bool good = kind == brannoc_wq::ResultKind::Good;
        if (wantsBlocks_ && block >= 0 && (good || isGiveUp(kind)))
            blockReadBy(block, good ? exchange_.reply() : QByteArray());
    }
    handleCallbacks();
    if (book_.cycleVisited()) cycleEnded();
}

void HostRun::goodReply(const SentFrame &sent) {
    stats_.countResult(brannoc_wq::ResultKind::Good, 0, sent.replyLength);
    if (sent.station >= 0)
        stats_.countGoodAttempt(sent.station, link_->clockNs());
    else if (sent.requestLength > 0)
        // A request that has no reply is a broadcast (station 0): the only
        // one Modbus RTU has. Sent, it is good, and nobody answered it.
        stats_.countBroadcast();
    if (sent.write) writes_.frameDone();
    book_.repliedGood(sent.block, *api_);
    if (sent.block >= 0) noteBlockRefusal(sent.block, 0);
    // A good reply is the station's answer.
    heard(sent.station, true, true, false);
    attempts_.reset();
}

void HostRun::notGood(const SentFrame &sent, const ReplyVerdict &verdict, brannoc_wq::ResultKind kind) {
    const bool suspect = verdict.suspect();
    // A controller's refusal: the driver judges the reply by its length and
    // retries; the host names what it saw.
    const int exception = verdict.exception();
    if (exception == 0 || !modbus::exceptionRefuses(exception)) attempts_.allRefusing = false;
    if (verdict.gatewayException() != 0) attempts_.gatewayException = verdict.gatewayException();
    const bool answered = verdict.answered();
    if (answered || sent.replyLength == 0) attempts_.allUnanswered = false;
    const bool givenUp = isGiveUp(kind);
    stats_.countResult(kind, exchange_.handedBytes(verdict), sent.replyLength, exception);
    if (sent.requestLength > 0) {
        const LineEnd end = suspect                    ? LineEnd::Suspect
                            : link_->replyWaitStopped() ? LineEnd::Stopped
                            : link_->lost()             ? LineEnd::PortLost
                                                        : LineEnd::Reply;
        // A broadcast's attempts are station 0's.
        stats_.countBadAttempt(sent.replyLength > 0 ? sent.station : 0, kind, exchange_.reply(), sent.replyLength,
                               exception, end, link_->clockNs());
    }
    if (link_->isModbusTcpReply(exchange_.reply(), suspect)) sayModbusTcp();
    if (sent.write && givenUp) writes_.frameGivenUp(exception, attempts_.allRefusing);
    const int refusal = givenUp ? verdict.refusal() : 0;
    book_.replied(sent.block, false, givenUp, *api_, refusal);
    if (sent.block >= 0 && givenUp) noteBlockRefusal(sent.block, refusal);
    heard(sent.station, answered, givenUp, givenUp);
    if (givenUp) attempts_.reset();
}

namespace {

// "no reply from station N since HH:MM:SS" with the usual causes, and a
// gateway's word for the silence when one answered for the station.
QString silenceReport(int station, qint64 quietSinceMs, int gatewayException) {
    const QString gateway = gatewayException == 0 ? QString()
                                                  : QStringLiteral(" (the gateway answers for it: %1)")
                                                        .arg(rtu::exceptionText(gatewayException));
    return QStringLiteral("no reply from station %1 since %2%3: check the controller's station number, baud rate "
                          "and parity (--station, --baud, --parity) and the line's A/B wiring; brannoc-host scan "
                          "finds the station and the line's settings")
        .arg(station)
        .arg(QDateTime::fromMSecsSinceEpoch(quietSinceMs).toString(QStringLiteral("HH:mm:ss")), gateway);
}

}  // namespace

// In line where it is called: the common case, a station that answers as
// it did, costs no clock reading, no store and no look at the other
// stations. A station silent, or with give-ups unanswered, has
// quietSinceMs set.
[[gnu::always_inline]] inline void HostRun::heard(int station, bool answered, bool final, bool givenUp) {
    // While the port is lost nothing can answer: that is said already.
    if (station < 0 || link_->lost()) return;
    StationHearing &h = hearingOf(station);
    if (!answered)
        notAnswered(station, h, final, givenUp);
    else if (Q_UNLIKELY(h.quietSinceMs != 0 || !h.everAnswered))
        answersAgain(station, h);
}

void HostRun::notAnswered(int station, StationHearing &h, bool final, bool givenUp) {
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // The request went out a time-out ago.
    if (h.quietSinceMs == 0) h.quietSinceMs = nowMs - link_->replyTimeoutMs();
    if (!final || !givenUp || !attempts_.allUnanswered) return;
    ++h.unansweredGiveUps;
    const int needed = h.everAnswered ? qBound(1, h.planBlocks, 2) : 1;
    if (h.silent || h.unansweredGiveUps < needed) return;
    h.silent = true;
    ++silentStations_;
    h.nextTryNs = probes_.next(link_->clockNs(), backOffNs_);
    stats_.silent = allSilent();
    observer_->lineEvent(silenceReport(station, h.quietSinceMs, attempts_.gatewayException));
}

void HostRun::answersAgain(int station, StationHearing &h) {
    if (h.silent) {
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        observer_->lineEvent(QStringLiteral("station %1 answers again (no reply from %2 to %3)%4")
                                 .arg(station)
                                 .arg(QDateTime::fromMSecsSinceEpoch(h.quietSinceMs).toString(QStringLiteral("HH:mm:ss")),
                                      QDateTime::fromMSecsSinceEpoch(nowMs).toString(QStringLiteral("HH:mm:ss")),
                                      h.backOffSaid ? QStringLiteral("; read every pass again") : QString()));
        // Its back-off ends here: every read of it goes on the line from
        // the next frame on.
        h.silent = false;
        h.backOffSaid = false;
        --silentStations_;
        stats_.silent = allSilent();
    }
    h.everAnswered = true;
    h.unansweredGiveUps = 0;
    h.quietSinceMs = 0;
    // The writes given up while it did not answer are read back next.
    const QString note = writes_.stationAnswers(station);
    if (!note.isEmpty()) observer_->note(note);
}

bool HostRun::stationQuiet(int station) {
    StationHearing &h = hearingOf(station);
    // While the port is lost nothing is heard (heard() is not asked): the
    // first answer after it comes back is the station's return.
    if (link_->lost() && h.quietSinceMs == 0) h.quietSinceMs = QDateTime::currentMSecsSinceEpoch();
    return h.quietSinceMs != 0;
}

const LineCounters &HostRun::lineCounters() const {
    static const LineCounters none;
    return link_ ? link_->counters() : none;
}

bool HostRun::stationSilent(int station) const {
    const auto it = hearing_.constFind(station);
    return it != hearing_.cend() && it->silent;
}

bool HostRun::allSilent() const {
    bool any = false;
    for (const StationHearing &h : hearing_) {
        if (h.planBlocks == 0) continue;
        if (!h.silent) return false;
        any = true;
    }
    return any;
}

LineState HostRun::lineState() const {
    LineState line;
    line.portLost = link_ && link_->lost();
    for (auto it = hearing_.cbegin(); it != hearing_.cend(); ++it)
        if (it->silent) line.silentStations.append(it.key());
    return line;
}

QStringList HostRun::silenceLines() const {
    QStringList lines;
    for (auto it = hearing_.cbegin(); it != hearing_.cend(); ++it)
        if (it->silent)
            lines << QStringLiteral("no reply from station %1 since %2%3")
                         .arg(it.key())
                         .arg(QDateTime::fromMSecsSinceEpoch(it->quietSinceMs).toString(QStringLiteral("HH:mm:ss")),
                              it->backOffSaid ? QStringLiteral("; tried every %1 s").arg(backOffNs_ / 1e9, 0, 'g', 3)
                                              : QString());
    return lines;
}

// RTU frames sent to a Modbus TCP server come back as MBAP replies.
void HostRun::sayModbusTcp() {
    if (modbusTcpSaid_) return;
    modbusTcpSaid_ = true;
    const QString name = o_.serial.portName;
    observer_->lineEvent(QStringLiteral("the replies on %1 are Modbus TCP (an MBAP header, no CRC): the server speaks "
                                        "Modbus TCP, not RTU over TCP; use --port modbus-tcp:%2")
                             .arg(name, name.mid(name.indexOf(QLatin1Char(':')) + 1)));
}

// The view marks the block's variables.
void HostRun::sayBlockRefusal(int block, int exception) {
    blocksRefusing_ += (exception != 0) - (blockRefusalNoted_[block] != 0);
    blockRefusalNoted_[block] = exception;
    if (exception == 0) return;
    const VarItem &item = plan_[block].item;
    const Family *family = findFamily(item.familyName);
    const QString where = QStringLiteral("%1%2").arg(item.familyName, family ? addressText(*family, item.address)
                                                                             : QString::number(item.address));
    const int units = blockUnits(item);
    const QString size = family && family->bit ? QStringLiteral("%1 bit%2").arg(units).arg(units == 1 ? QString() : QStringLiteral("s"))
                                               : QStringLiteral("%1 word%2").arg(units).arg(units == 1 ? QString() : QStringLiteral("s"));
    observer_->note(QStringLiteral("read of station %1 %2 (%3) %4")
                        .arg(item.station)
                        .arg(where, size, readExceptionVerdict(exception)));
}

void HostRun::cycleEnded() {
    stats_.countCycle(cycleClock_.nsecsElapsed());
    book_.startCycle();
    cycleStarted_ = false;
    cycleCompleted_ = true;
    if (slowReads_.any()) handOverSlowReads();
}

int HostRun::handOverSlowReads() {
    QVector<int> refused;
    const int handed = slowReads_.handOver(*api_, link_->clockNs(), &refused);
    for (const int block : refused) book_.givenUpUnsent(block);
    if (handed > 0 && book_.cycleBlockCount() == 0 && !cycleStarted_) {
        cycleStarted_ = true;
        cycleClock_.start();
    }
    return handed;
}

bool HostRun::slowTurn() {
    if (!slowReads_.any()) return false;
    if (handOverSlowReads() > 0) return true;
    // After five one-shot frames in a row the driver turned to its cyclic
    // list, found it empty and built nothing, this once: the slow frames
    // still with it go next.
    return !slowReads_.idle() && nextFrame();
}

void HostRun::slowReadDone(int32_t ref) {
    const QVector<int> *vars = slowReads_.done(ref);
    if (!vars) return;
    observer_->valuesRead(*this, *vars);
    if (book_.cycleBlockCount() == 0 && cycleStarted_ && slowReads_.idle()) cycleEnded();
}

// What became of a reply, in the trace after the request's line.
void HostRun::traceReply(const QByteArray &request, int replyLength, brannoc_wq::ResultKind kind, bool suspect) {
    const QByteArray &reply = exchange_.reply();
    QString what = !reply.isEmpty()              ? rtu::describeReply(request, reply, replyLength)
                   : link_->replyWaitStopped() ? QStringLiteral("stopped before a reply came")
                                              : QStringLiteral("no reply after %1 ms").arg(link_->replyTimeoutMs());
    if (suspect)
        what = link_->guardDropped() > 0
                   ? QStringLiteral("suspect: %1 more bytes within the %2 us guard; not handed over")
                         .arg(link_->guardDropped())
                         .arg(link_->guardUsedUs())
                   : link_->lost() ? QStringLiteral("suspect: the port failed within the guard; not handed over")
                                  : QStringLiteral("suspect: stray bytes while the request was sent; not handed over");
    else if (kind == brannoc_wq::ResultKind::Good)
        what = QStringLiteral("ok");
    else if (what == QLatin1String("ok"))
        what = QStringLiteral("not an answer to the request");
    if (kind != brannoc_wq::ResultKind::Good && link_->isModbusTcpReply(reply, suspect))
        what += QStringLiteral("; a Modbus TCP reply");
    if (kind == brannoc_wq::ResultKind::Retry)
        what += QStringLiteral("; retry %1 of %2").arg(info_.failCount).arg(o_.retries);
    else if (isGiveUp(kind))
        what += QStringLiteral("; given up");
    traceFrame(trace_, "RX", reply, what);
    if (suspect && link_->guardDropped() > 0) {
        QString dropped = QStringLiteral("%1 bytes within the guard dropped").arg(link_->guardDropped());
        if (link_->guardDropped() > link_->guardBytes().size())
            dropped += QStringLiteral("; the first %1 shown").arg(link_->guardBytes().size());
        traceFrame(trace_, "RX", link_->guardBytes(), dropped);
    }
}

// The port went away (an adapter unplugged, the far end of a virtual pair
// gone): say so once, then try to open it again by name twice a second. The
// driver goes on meanwhile: its frames get no reply and are given up.
bool HostRun::recoverLink() {
    constexpr qint64 kReopenIntervalMs = 500;
    QElapsedTimer &reopenClock = reopenClock_;
    if (!reopenClock.isValid()) {
        observer_->lineEvent(QStringLiteral("lost the port %1 (%2); trying to reopen it").arg(o_.serial.portName, link_->lostReason()));
        reopenClock.start();
        ++portLosses_;
        outageClock_.start();
        return false;
    }
    if (reopenClock.elapsed() < kReopenIntervalMs) return false;
    QString error;
    if (!link_->reopen(&error)) {
        reopenClock.restart();
        return false;
    }
    const qint64 outageMs = outageClock_.elapsed();
    outageMs_ += outageMs;
    outageClock_.invalidate();
    observer_->lineEvent(QStringLiteral("port %1 reopened after %2 s").arg(o_.serial.portName).arg(outageMs / 1000.0, 0, 'f', 1));
    reopenClock.invalidate();
    return true;
}

void HostRun::setUpDriver() {
    backOffNs_ = qMax(kBackOffMs, static_cast<qint64>(kBackOffTimeouts) * link_->replyTimeoutMs()) * 1000000;
    info_.blockSize = o_.blockSize;
    info_.defaultStation = o_.station;
    info_.retryLimit = o_.retries;
    info_.perItemStation = o_.perStation ? 1 : 0;
    info_.mode = brannoc_wq::ModeOnline;
    info_.hostTag = kHostTag;
    api_->setComInfo(&info_);
    // The walk of the slow blocks' one-shot reads calls back: the run hears
    // the driver from its first frame on, and nothing from before (another
    // run's callback, still registered in this process, heard the walk).
    if (o_.blockSizeAuto && !vars_.isEmpty()) {
        const int silenceUs = o_.serial.silenceUs >= 0 ? o_.serial.silenceUs : defaultSilenceUs(o_.serial.baud);
        const QVector<SizeCycle> sizes =
            cyclesAtEveryBlockSize(*api_, &info_, vars_, o_.perStation, o_.serial.baud, silenceUs);
        info_.blockSize = fastestBlockSize(sizes).blockSize;
        blockChoice_ = blockChoiceNote(sizes, o_.serial.baud, o_.blockSize);
    }
    plan_ = planReads(*api_, &info_, vars_, o_.perStation);
    api_->registCallBackFuncIntf(&recordCallback, 0);
    takeCallbacks();
    book_.setPlan(plan_, vars_);
    if (book_.cycleBlockCount() < plan_.size()) slowReads_.setPlan(plan_, book_.varsByBlock());
    blockRefusalNoted_.fill(0, plan_.size());
    for (const PlannedBlock &b : plan_)
        if (!b.request.isEmpty() && b.replyLength > 0) ++hearing_[static_cast<uint8_t>(b.request[0])].planBlocks;
}

// In line: most replies bring no callback, and cost one look at the count.
[[gnu::always_inline]] inline void HostRun::handleCallbacks() {
    if (g_callbackCount.load(std::memory_order_acquire) != 0) handleRecordedCallbacks();
}

void HostRun::handleRecordedCallbacks() {
    const QVector<CallbackEvent> events = takeCallbacks();
    for (const CallbackEvent &e : events) {
        if (e.hostTag != kHostTag) continue;
        if (e.hostKey == kSlowReadKey) {
            slowReadDone(e.hostRef);
            continue;
        }
        stats_.countCallback(e.hostKey, e.hostRef, e.status);
        const QString message = writes_.callback(e.hostKey, e.hostRef, e.status);
        if (!message.isEmpty()) observer_->note(message);
    }
}

bool HostRun::queueWrite(const WriteRequest &w, quint64 tag, QString *refusal) {
    // A front end that answers for each write takes none whose outcome no
    // file would keep.
    QString why;
    if (!writes_.logTakes(&why)) {
        *refusal = QStringLiteral("the write log cannot be written (%1): the outcome would be recorded nowhere").arg(why);
        return false;
    }
    if (!writes_.add(w, refusal, tag)) {
        // The tracker says a full queue once; each refusal here is answered.
        if (refusal->isEmpty()) *refusal = QStringLiteral("the write queue is full");
        return false;
    }
    observer_->note(QStringLiteral("write %1 queued").arg(shortText(w.text)));
    return true;
}

void HostRun::queueWrite(const QString &text) {
    WriteRequest w;
    QString error;
    if (!parseWriteRequest(text, writeContext(), &w, &error) || !writes_.add(w, &error)) {
        observer_->note(error);
        return;
    }
    observer_->note(QStringLiteral("write %1 queued").arg(shortText(w.text)));
}

void HostRun::quit() {
    if (!quit_) quitAtNs_ = monotonicNs();
    quit_ = true;
}

qint64 HostRun::stopAskedAtNs() const {
    if (g_stopRequested.load()) return g_stopRequestedAtNs.load();
    if (endAtNs_ > 0 && monotonicNs() >= endAtNs_) return endAtNs_;
    // A quit is seen between two exchanges; the line's waits end with its
    // grace as with a signal's.
    return quit_ ? quitAtNs_ : 0;
}

bool HostRun::mustStopNow() const {
    const qint64 atNs = stopAskedAtNs();
    if (atNs == 0) return false;
    return !writes_.inFlight() || monotonicNs() - atNs >= kStopGraceMs * 1000000;
}

bool HostRun::finished() const {
    if (o_.cycles <= 0 || (stats_.cycles < o_.cycles && !plan_.isEmpty())) return false;
    // --cycles also waits for every write to be answered or given up and
    // read back; an empty plan has no cycles to wait for.
    if (writes_.inFlight() || writes_.waiting()) return false;
    // ... and for every slow block's first read: a value asked for is read.
    return plan_.isEmpty() || slowReads_.eachDoneOnce();
}

int HostRun::endOfRun() {
    const int neverRead = book_.blocksNeverRead();
    // A block given up on its last visit ended the run without its values:
    // a controller that died part-way leaves every value stale.
    const int stale = book_.blocksStale();
    const qint64 notDone = writes_.notDone();
    // A stats file that cannot be written leaves the old one (or none):
    // the status says so, or a script would read the old one as this run's.
    const bool statsWritten = writeStats();
    // Outcomes the write log could not take are lost unless the stats file
    // holds them: a file not written, as a stats file is.
    const int unlogged = writes_.unlogged();
    const bool outcomesKept = unlogged == 0 || (!o_.statsFile.isEmpty() && statsWritten);
    if (!outcomesKept)
        observer_->error(QStringLiteral("%1 write outcome%2 in no file: the write log cannot be written (%3)")
                             .arg(unlogged)
                             .arg(unlogged == 1 ? QStringLiteral(" is") : QStringLiteral("s are"))
                             .arg(writes_.logFailure()));
    if (neverRead == 0 && stale == 0 && notDone == 0) return statsWritten && outcomesKept ? kExitOk : kExitBadArguments;
    QStringList why;
    if (neverRead > 0)
        why << QStringLiteral("%1 of %2 read blocks never had a good reply").arg(neverRead).arg(plan_.size());
    if (stale > 0)
        why << QStringLiteral("%1 of %2 read blocks were given up on their last read (their values are stale)")
                   .arg(stale)
                   .arg(plan_.size());
    if (notDone > 0)
        why << QStringLiteral("%1 write%2 not done%3")
                   .arg(notDone)
                   .arg(notDone == 1 ? QString() : QStringLiteral("s"),
                        writes_.expired() > 0 ? QStringLiteral(" (%1 expired)").arg(writes_.expired()) : QString());
    observer_->error(QStringLiteral("incomplete: %1").arg(why.join(QLatin1String("; "))));
    return kExitIncomplete;
}

bool HostRun::writeStats() const {
    if (o_.statsFile.isEmpty()) return true;
    QByteArray text = stats_.counterLines();
    auto put = [&text](const QString &key, const QString &value) {
        text += (key + QLatin1Char('=') + value + QLatin1Char('\n')).toUtf8();
    };
    const LineCounters &line = link_->counters();
    put(QStringLiteral("stray_bytes"), QString::number(line.total()));
    put(QStringLiteral("stray_bytes_idle"), QString::number(line.strayIdle));
    put(QStringLiteral("stray_bytes_sending"), QString::number(line.straySending));
    put(QStringLiteral("stray_bytes_early"), QString::number(line.strayEarly));
    put(QStringLiteral("stray_bytes_after_reply"), QString::number(line.strayAfterReply));
    put(QStringLiteral("suspect_replies"), QString::number(line.suspectReplies));
    put(QStringLiteral("line_noise_faults"), QString::number(line.noiseFaults));
    put(QStringLiteral("stale_replies"), QString::number(line.staleReplies));
    put(QStringLiteral("port_losses"), QString::number(portLosses_));
    put(QStringLiteral("port_outage_ms"),
        QString::number(outageMs_ + (outageClock_.isValid() ? outageClock_.elapsed() : 0)));
    put(QStringLiteral("blocks"), QString::number(plan_.size()));
    put(QStringLiteral("blocks_never_read"), QString::number(book_.blocksNeverRead()));
    put(QStringLiteral("blocks_stale"), QString::number(book_.blocksStale()));
    put(QStringLiteral("writes_queued"), QString::number(writes_.queued()));
    put(QStringLiteral("writes_not_done"), QString::number(writes_.notDone()));
    put(QStringLiteral("writes_refused"), QString::number(writes_.refused()));
    put(QStringLiteral("writes_expired"), QString::number(writes_.expired()));
    // The stations silent at the end, since when (UTC).
    for (auto it = hearing_.cbegin(); it != hearing_.cend(); ++it)
        if (it->silent)
            put(QStringLiteral("no_reply_since.%1").arg(it.key()),
                QDateTime::fromMSecsSinceEpoch(it->quietSinceMs, Qt::UTC).toString(Qt::ISODateWithMs));
    text += runFigureLines();
    text += stats_.stationLines(lineClockNow(), QDateTime::currentMSecsSinceEpoch());
    text += stats_.writeOutcomeLines();
    // The values the host shows, for comparison with the controller's memory.
    text += statsValueLines(vars_, book_, lineState());
    text += writes_.lines();
    QString error;
    if (replaceFile(o_.statsFile, text, &error)) return true;
    observer_->error(error);
    return false;
}

// The whole run's figures: its time, the cycle times' median and 99th
// percentile, the requests a second and the line's busy share.
QByteArray HostRun::runFigureLines() const {
    if (!runClock_.isValid()) return QByteArray();
    const qint64 nowNs = lineClockNow();
    StatsWindow whole;
    whole.start(RunStats(), 0, nowNs - runClock_.nsecsElapsed());
    const WindowFigures f = whole.figures(stats_, lineCounters().wireBytes, nowNs, o_.serial);
    QByteArray text = "run_ms=" + QByteArray::number(runClock_.elapsed()) + '\n';
    if (f.cycleMedianMs >= 0) {
        text += "cycle_ms_median=" + QByteArray::number(f.cycleMedianMs, 'f', 1) + '\n';
        text += "cycle_ms_p99=" + QByteArray::number(f.cycleP99Ms, 'f', 1) + '\n';
    }
    text += "requests_per_s=" + QByteArray::number(f.requestsPerSecond, 'f', 1) + '\n';
    if (f.busyPercent >= 0) text += "line_busy_percent=" + QByteArray::number(f.busyPercent, 'f', 1) + '\n';
    return text;
}

bool stopRequested() { return g_stopRequested.load(); }

void requestStop() {
    // From a signal handler: clock_gettime and lock-free atomics only.
    if (!g_stopRequested.load()) g_stopRequestedAtNs.store(monotonicNs());
    g_stopRequested.store(true);
}

}  // namespace host
