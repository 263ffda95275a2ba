#include "host/host_run.h"

#include "host/console_input.h"
#include "host/driver_api.h"
#include "host/driver_names.h"
#include "host/live_view.h"
#include "host/modbus_rtu.h"
#include "host/output_file.h"
#include "host/plan_book.h"
#include "host/project_file.h"
#include "host/read_plan.h"
#include "host/run_stats.h"
#include "host/value_output.h"
#include "host/write_request.h"
#include "host/write_tracker.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <QtCore/QVector>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace host {

namespace {

std::atomic<bool> g_stopRequested{false};
// When the stop was asked for (CLOCK_MONOTONIC, ns): a signal may come while
// the loop waits for a reply, and the grace for a write counts from it.
std::atomic<qint64> g_stopRequestedAtNs{0};

qint64 monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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

QString parityLetter(QSerialPort::Parity p) {
    switch (p) {
    case QSerialPort::EvenParity: return QStringLiteral("E");
    case QSerialPort::OddParity: return QStringLiteral("O");
    default: return QStringLiteral("N");
    }
}

void printError(const QString &message) { std::fprintf(stderr, "brannoc-host: %s\n", message.toUtf8().constData()); }

class HostRun {
public:
    explicit HostRun(const RunOptions &o) : o_(o) {}
    int exec();

private:
    void setUpDriver();
    bool recoverLink(QElapsedTimer &reopenClock);
    void exchangeFrame(const ComFrame &frame, int block);
    // The plan block a frame reads, or -1 for a write or a read-back (which
    // may ask for the same range as a block, but is no visit of the plan).
    int cyclicBlockOf(const VarItem &item) const {
        if (item.operation != drv::kOperationRead || item.hostKey == WriteTracker::kReadBackKey) return -1;
        return book_.blockOf(item);
    }
    void traceReply(const ComFrame &frame, drv::ResultKind kind);
    void handleCallbacks();
    void handleTypedLine(const QString &line);
    bool finished() const;
    void drawView(LiveView &view, const ConsoleInput &console);
    bool writeStats() const;
    void note(const QString &message);
    int endOfRun();
    // True when the run must end now: a stop or the end of --seconds, and
    // no write on the line (or its grace is over). The line asks this in
    // its waits.
    bool mustStopNow() const;

    const RunOptions &o_;
    DriverLibrary library_;
    const DriverApi *api_ = nullptr;
    ComInfo info_;
    SerialLink link_;
    QByteArray reply_;
    // What the driver gets for a reply the line did not stay quiet after.
    QByteArray noReply_;
    qint64 endAtNs_ = 0;  // the end of --seconds (CLOCK_MONOTONIC ns), 0: none
    QVector<ProjectVar> vars_;
    QVector<PlannedBlock> plan_;
    PlanBook book_;
    WriteTracker writes_;
    AppendFile writeLog_;
    RunStats stats_;
    QString message_;
    bool quit_ = false;
    bool drawView_ = false;
    // The cycle in progress: started by its first cyclic frame.
    bool cycleStarted_ = false;
    bool cycleCompleted_ = false;
    QElapsedTimer cycleClock_;
};

void HostRun::note(const QString &message) {
    if (message.isEmpty()) return;
    message_ = message;
    if (!drawView_) std::fprintf(stderr, "%s\n", message.toUtf8().constData());
}

int HostRun::exec() {
    QString error;
    if (!library_.load(o_.libraryPath, &error)) {
        printError(error);
        return kExitLibraryFailed;
    }
    api_ = &library_.api();

    ProjectOptions po;
    po.perStation = o_.perStation;
    po.defaultStation = o_.station;
    po.language = o_.language;
    if (!loadProjectFile(o_.projectPath, *api_, po, &vars_, &error)) {
        printError(error);
        return kExitBadProject;
    }
    writes_.setApi(api_);
    const WriteContext context{api_, &vars_, o_.perStation, o_.station, o_.language};
    for (const QString &text : o_.writes) {
        WriteRequest w;
        if (!parseWriteRequest(text, context, &w, &error)) {
            printError(error);
            return kExitBadArguments;
        }
        writes_.addGiven(w);
    }
    // The output files are looked at before the port is opened.
    for (const QString &path : {o_.statsFile, o_.writeLog}) {
        if (!path.isEmpty() && !outputPathUsable(path, &error)) {
            printError(error);
            return kExitBadArguments;
        }
    }
    link_.setStopCheck([this] { return mustStopNow(); });
    if (!link_.open(o_.serial, &error)) {
        printError(error);
        return kExitPortFailed;
    }
    if (!o_.writeLog.isEmpty()) {
        if (!writeLog_.open(o_.writeLog, &error) || !writes_.setLog(&writeLog_, &error)) {
            printError(error);
            return kExitBadArguments;
        }
    }
    // The live view only on a terminal; elsewhere the values come at the end.
    drawView_ = o_.view && !o_.trace && isatty(STDOUT_FILENO);
    if (o_.trace) link_.setTrace(stdout);

    setUpDriver();
    if (plan_.isEmpty())
        note(QStringLiteral("the project plans no read blocks: nothing is read%1")
                 .arg(o_.cycles > 0 ? QStringLiteral(", --cycles ends once the writes are done") : QString()));

    bool instantQuit = true;
    for (const ProjectVar &v : vars_)
        if (v.label.startsWith(QLatin1Char('q'), Qt::CaseInsensitive)) instantQuit = false;
    LiveView view(stdout);
    ConsoleInput console(drawView_, instantQuit);
    QElapsedTimer runClock;
    runClock.start();
    if (o_.seconds > 0) endAtNs_ = monotonicNs() + static_cast<qint64>(o_.seconds * 1000) * 1000000;
    QElapsedTimer reopenClock;
    // Typed input is due when the link's clock (read at every exchange, or
    // here after an idle turn) has passed this.
    qint64 consoleDueNs = 0;
    qint64 stopAtNs = 0;
    QElapsedTimer lastCycleStart;
    const qint64 secondsMs = o_.seconds > 0 ? static_cast<qint64>(o_.seconds * 1000) : 0;

    for (;;) {
        if (stopAtNs == 0) {
            if (g_stopRequested.load())
                stopAtNs = g_stopRequestedAtNs.load();
            else if (secondsMs > 0 && runClock.elapsed() >= secondsMs)
                stopAtNs = endAtNs_;
            else if (quit_)
                stopAtNs = monotonicNs();
            if (stopAtNs != 0 && writes_.inFlight()) note(QStringLiteral("stopping: waiting for the write on the line"));
        }
        const bool stopping = stopAtNs != 0;
        if (stopping && (!writes_.inFlight() || monotonicNs() - stopAtNs >= kStopGraceMs * 1000000)) break;
        if (!stopping && finished()) break;

        bool typing = false;
        if (link_.clockNs() >= consoleDueNs) {
            consoleDueNs = link_.clockNs() + kConsolePollMs * 1000000;
            int pageDelta = 0;
            for (const QString &line : console.poll(&typing, &pageDelta)) handleTypedLine(line);
            if (pageDelta != 0) {
                view.page(pageDelta);
                typing = true;
            }
        }
        if (link_.lost()) recoverLink(reopenClock);
        if (!stopping && writes_.readyToSubmit()) {
            // SetRegisterData puts the value into the image at once.
            book_.takePending();
            const QStringList messages = writes_.submit();
            for (const QString &m : messages) note(m);
        }

        // --interval: the next cycle starts no sooner than the interval
        // after the last one started; writes and read-backs go on meanwhile.
        const bool holdCycle = o_.intervalMs > 0 && !cycleStarted_ && lastCycleStart.isValid() &&
                               lastCycleStart.elapsed() < o_.intervalMs && !writes_.inFlight();
        // A write in the driver's list changes the image when it is framed,
        // inside ComCommunication (a frame in flight may come first, and its
        // good reply leaves values due): they are taken out before.
        if (writes_.writing()) book_.takePending();
        const ComFrame *frame = holdCycle ? nullptr : api_->comCommunication();
        cycleCompleted_ = false;
        if (frame) {
            const int block = cyclicBlockOf(frame->item);
            if (!cycleStarted_ && block >= 0) {
                cycleStarted_ = true;
                cycleClock_.start();
                lastCycleStart.start();
            }
            exchangeFrame(*frame, block);
        } else {
            QThread::msleep(kIdlePollMs);
            link_.readClock();
        }
        if (drawView_ && (typing || view.due(cycleCompleted_))) {
            drawView(view, console);
            // Drawing takes a while: the clock is read again, or the wait for
            // a quiet line before the next request would add that time.
            link_.readClock();
        }
    }
    handleCallbacks();
    for (const QString &m : writes_.stop()) note(m);
    if (drawView_) {
        drawView(view, console);
        view.finish();
    }
    return endOfRun();
}

void HostRun::exchangeFrame(const ComFrame &frame, int block) {
    const int replyLength = frame.replyLength;
    const bool writeFrame = frame.item.operation == drv::kOperationWrite;
    const int requestLength = qBound(0, static_cast<int>(frame.requestLength), frame.requestBytes.size());
    const ExchangeEnd end = link_.exchange(frame.requestBytes.constData(), requestLength, replyLength, &reply_);
    // Stopped before the request went out: nothing was sent, so the driver
    // hears nothing of it; the loop ends at its next turn.
    if (end == ExchangeEnd::Stopped) return;
    ++stats_.requests;
    // A reply the line did not stay quiet after may be a late or repeated
    // answer to another request: it is not decoded. The driver gets no
    // reply for the frame, so its retry count goes on as for a lost reply
    // and the frame is sent again, or given up, within its budget.
    const bool suspect = end == ExchangeEnd::Suspect;
    // The frame belongs to the driver and ends with DataCom: what the trace
    // needs of it is taken first.
    QByteArray request;
    if (o_.trace) request = frame.requestBytes.left(requestLength);
    // A reply to a frame that is no plan block (a write, a read-back) may
    // change the image where plan blocks' values still wait to be taken.
    if (block < 0) book_.takePending();
    QByteArray &handed = suspect ? noReply_ : reply_;
    const int32_t result = api_->dataCom(&handed);
    const drv::ResultKind kind = drv::resultKind(result);
    const bool givenUp = drv::isGiveUp(kind);
    stats_.countResult(kind, handed.size(), replyLength);
    if (writeFrame && givenUp) writes_.frameGivenUp();
    book_.replied(block, kind == drv::ResultKind::Good, givenUp, *api_);
    if (o_.trace && replyLength > 0) {
        QString what = reply_.isEmpty() ? QStringLiteral("no reply after %1 ms").arg(link_.replyTimeoutMs())
                                        : rtu::describeReply(request, reply_, replyLength);
        if (suspect)
            what = link_.guardDropped() > 0
                       ? QStringLiteral("suspect: %1 more bytes within the %2 us guard; not handed over")
                             .arg(link_.guardDropped())
                             .arg(link_.guardUsedUs())
                       : link_.lost() ? QStringLiteral("suspect: the port failed within the guard; not handed over")
                                      : QStringLiteral("suspect: stray bytes while the request was sent; not handed over");
        else if (kind == drv::ResultKind::Good)
            what = QStringLiteral("ok");
        else if (what == QLatin1String("ok"))
            what = QStringLiteral("not an answer to the request");
        if (kind == drv::ResultKind::Retry)
            what += QStringLiteral("; retry %1 of %2").arg(info_.failCount).arg(o_.retries);
        else if (givenUp)
            what += QStringLiteral("; given up");
        traceFrame(stdout, "RX", reply_, what);
        if (suspect && link_.guardDropped() > 0) {
            QString dropped = QStringLiteral("%1 bytes within the guard dropped").arg(link_.guardDropped());
            if (link_.guardDropped() > link_.guardBytes().size())
                dropped += QStringLiteral("; the first %1 shown").arg(link_.guardBytes().size());
            traceFrame(stdout, "RX", link_.guardBytes(), dropped);
        }
    }
    handleCallbacks();
    if (book_.cycleVisited()) {
        ++stats_.cycles;
        stats_.lastCycleMs = cycleClock_.nsecsElapsed() / 1e6;
        book_.startCycle();
        cycleStarted_ = false;
        cycleCompleted_ = true;
    }
}

// The port went away (an adapter unplugged, the far end of a virtual pair
// gone): say so once, then try to open it again by name twice a second. The
// driver goes on meanwhile: its frames get no reply and are given up.
bool HostRun::recoverLink(QElapsedTimer &reopenClock) {
    constexpr qint64 kReopenIntervalMs = 500;
    if (!reopenClock.isValid()) {
        printError(QStringLiteral("lost the port %1 (%2); trying to reopen it").arg(o_.serial.portName, link_.lostReason()));
        reopenClock.start();
        return false;
    }
    if (reopenClock.elapsed() < kReopenIntervalMs) return false;
    QString error;
    if (!link_.reopen(&error)) {
        reopenClock.restart();
        return false;
    }
    printError(QStringLiteral("port %1 reopened").arg(o_.serial.portName));
    reopenClock.invalidate();
    return true;
}

void HostRun::setUpDriver() {
    info_.blockSize = o_.blockSize;
    info_.defaultStation = o_.station;
    info_.retryLimit = o_.retries;
    info_.perItemStation = o_.perStation ? 1 : 0;
    info_.mode = drv::kModeOnline;
    info_.hostTag = kHostTag;
    api_->setComInfo(&info_);
    api_->registCallBackFuncIntf(&recordCallback, 0);
    plan_ = planReads(*api_, &info_, vars_, o_.perStation);
    book_.setPlan(plan_, vars_);
}

void HostRun::handleCallbacks() {
    if (g_callbackCount.load(std::memory_order_acquire) == 0) return;
    const QVector<CallbackEvent> events = takeCallbacks();
    for (const CallbackEvent &e : events) {
        if (e.hostTag != kHostTag) continue;
        stats_.countCallback(e.hostKey, e.hostRef, e.status);
        note(writes_.callback(e.hostKey, e.hostRef, e.status));
    }
}

void HostRun::handleTypedLine(const QString &line) {
    if (line == QLatin1String("q") || line == QLatin1String("quit")) {
        quit_ = true;
        return;
    }
    if (line == QLatin1String(ConsoleInput::kTooLong)) {
        note(QStringLiteral("typed line longer than %1 bytes refused").arg(ConsoleInput::kMaxLineBytes));
        return;
    }
    WriteRequest w;
    QString error;
    const WriteContext context{api_, &vars_, o_.perStation, o_.station, o_.language};
    if (!parseWriteRequest(line, context, &w, &error)) {
        note(error);
        return;
    }
    if (!writes_.add(w, &error)) {
        note(error);
        return;
    }
    note(QStringLiteral("write %1 queued").arg(shortText(w.text)));
}

bool HostRun::mustStopNow() const {
    qint64 atNs = 0;
    if (g_stopRequested.load())
        atNs = g_stopRequestedAtNs.load();
    else if (endAtNs_ > 0 && monotonicNs() >= endAtNs_)
        atNs = endAtNs_;
    if (atNs == 0) return false;
    return !writes_.inFlight() || monotonicNs() - atNs >= kStopGraceMs * 1000000;
}

bool HostRun::finished() const {
    if (o_.cycles <= 0) return false;
    // --cycles also waits for every write to be answered or given up and
    // read back; an empty plan has no cycles to wait for.
    if (writes_.inFlight() || writes_.waiting()) return false;
    return plan_.isEmpty() || stats_.cycles >= o_.cycles;
}

void HostRun::drawView(LiveView &view, const ConsoleInput &console) {
    const SerialSettings &s = o_.serial;
    QStringList head;
    head << QStringLiteral("brannoc-host  %1  %2 %3%4%5  %6  %7 variables in %8 blocks")
                .arg(s.portName)
                .arg(s.baud)
                .arg(static_cast<int>(s.dataBits))
                .arg(parityLetter(s.parity))
                .arg(s.stopBits == QSerialPort::TwoStop ? 2 : 1)
                .arg(o_.perStation ? QStringLiteral("per-station") : QStringLiteral("station %1").arg(o_.station))
                .arg(vars_.size())
                .arg(plan_.size());
    head << view.pageText();
    head << QStringLiteral("%1 %2 %3 %4").arg(QStringLiteral("label"), -20).arg(QStringLiteral("address"), -14)
                .arg(QStringLiteral("format"), -6).arg(QStringLiteral("value"));
    QStringList body;
    for (int i = 0; i < vars_.size(); ++i) {
        const ProjectVar &v = vars_[i];
        const ShownValue shown = book_.show(i);
        body << QStringLiteral("%1 %2 %3 %4%5").arg(v.label.left(20), -20).arg(varWhere(v, o_.perStation), -14)
                    .arg(valueFormatName(v.format), -6).arg(shown.values.join(QLatin1Char(' ')))
                    .arg(shown.stale ? QStringLiteral("  (stale: last read given up)") : QString());
    }
    QStringList foot;
    foot << QString() << stats_.statusLine();
    const QStringList recent = writes_.summaries(3);
    foot << QStringLiteral("writes: %1").arg(recent.isEmpty() ? QStringLiteral("none") : recent.join(QLatin1String("  ")));
    foot << message_;
    view.draw(head, body, foot, QStringLiteral("type D100=1234, label=1.5 or q to quit> ") + console.pendingLine());
}

int HostRun::endOfRun() {
    const int neverRead = book_.blocksNeverRead();
    const qint64 notDone = writes_.notDone();
    // With CSV or JSON on stdout, the rest goes to stderr, so that the
    // output parses as it is.
    const bool machineOutput = o_.output == ValueOutput::Csv || o_.output == ValueOutput::Json;
    FILE *report = machineOutput ? stderr : stdout;
    std::fprintf(report, "%s\n", stats_.statusLine().toUtf8().constData());
    for (const QString &w : writes_.summaries(-1)) std::fprintf(report, "write %s\n", w.toUtf8().constData());
    if (o_.output != ValueOutput::None) {
        const QByteArray values = formatValueOutput(o_.output, vars_, book_, o_.perStation);
        std::fwrite(values.constData(), 1, static_cast<size_t>(values.size()), stdout);
    }
    std::fflush(stdout);
    // A stats file that cannot be written leaves the old one (or none):
    // the status says so, or a script would read the old one as this run's.
    const bool statsWritten = writeStats();
    if (neverRead == 0 && notDone == 0) return statsWritten ? kExitOk : kExitBadArguments;
    QStringList why;
    if (neverRead > 0)
        why << QStringLiteral("%1 of %2 read blocks never had a good reply").arg(neverRead).arg(plan_.size());
    if (notDone > 0) why << QStringLiteral("%1 write%2 not done").arg(notDone).arg(notDone == 1 ? QString() : QStringLiteral("s"));
    printError(QStringLiteral("incomplete: %1").arg(why.join(QLatin1String("; "))));
    return kExitIncomplete;
}

bool HostRun::writeStats() const {
    if (o_.statsFile.isEmpty()) return true;
    QByteArray text = stats_.counterLines();
    auto put = [&text](const QString &key, const QString &value) {
        text += (key + QLatin1Char('=') + value + QLatin1Char('\n')).toUtf8();
    };
    const LineCounters &line = link_.counters();
    put(QStringLiteral("stray_bytes"), QString::number(line.total()));
    put(QStringLiteral("stray_bytes_idle"), QString::number(line.strayIdle));
    put(QStringLiteral("stray_bytes_sending"), QString::number(line.straySending));
    put(QStringLiteral("stray_bytes_after_reply"), QString::number(line.strayAfterReply));
    put(QStringLiteral("suspect_replies"), QString::number(line.suspectReplies));
    put(QStringLiteral("line_noise_faults"), QString::number(line.noiseFaults));
    put(QStringLiteral("blocks"), QString::number(plan_.size()));
    put(QStringLiteral("blocks_never_read"), QString::number(book_.blocksNeverRead()));
    put(QStringLiteral("writes_queued"), QString::number(writes_.queued()));
    put(QStringLiteral("writes_not_done"), QString::number(writes_.notDone()));
    put(QStringLiteral("writes_refused"), QString::number(writes_.refused()));
    // The values the host shows, for comparison with the controller's memory.
    for (int i = 0; i < vars_.size(); ++i) {
        const ProjectVar &v = vars_[i];
        put(QStringLiteral("value.%1.%2.%3").arg(v.station).arg(v.family, v.addressText),
            book_.show(i).values.join(QLatin1Char(' ')));
    }
    text += writes_.lines();
    QString error;
    if (replaceFile(o_.statsFile, text, &error)) return true;
    printError(error);
    return false;
}

}  // namespace

void requestStop() {
    // From a signal handler: clock_gettime and lock-free atomics only.
    if (!g_stopRequested.load()) g_stopRequestedAtNs.store(monotonicNs());
    g_stopRequested.store(true);
}

int runHost(const RunOptions &options) {
    HostRun run(options);
    return run.exec();
}

}  // namespace host
