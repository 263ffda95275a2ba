#include "host/host_run.h"

#include "host/console_input.h"
#include "host/driver_api.h"
#include "host/live_view.h"
#include "host/project_file.h"
#include "host/read_plan.h"
#include "host/write_request.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <QtCore/QVector>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace host {

namespace {

std::atomic<bool> g_stopRequested{false};

constexpr int32_t kHostTag = 0x4248;
constexpr int kOnlineMode = 2;
constexpr int kIdlePollMs = 10;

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

void recordCallback(int32_t hostTag, int32_t hostKey, int32_t hostRef, int32_t status) {
    QMutexLocker lock(&g_callbackMutex);
    g_callbackEvents.append({hostTag, hostKey, hostRef, status});
}

QVector<CallbackEvent> takeCallbacks() {
    QMutexLocker lock(&g_callbackMutex);
    QVector<CallbackEvent> events;
    events.swap(g_callbackEvents);
    return events;
}

enum class GiveUpKind { None, Crc, NoReply, Length };

// DataCom's codes: 11..22 CRC or not an answer, 41..52 no reply, 71..82
// wrong length (base + key for keys 0..11).
GiveUpKind giveUpKindOf(int32_t result) {
    if (result >= 11 && result <= 22) return GiveUpKind::Crc;
    if (result >= 41 && result <= 52) return GiveUpKind::NoReply;
    if (result >= 71 && result <= 82) return GiveUpKind::Length;
    return GiveUpKind::None;
}

struct CallbackTally {
    int count = 0;
    int lastStatus = 0;
};

struct Stats {
    qint64 requests = 0;
    qint64 good = 0;
    qint64 retries = 0;
    qint64 giveupsCrc = 0;
    qint64 giveupsNoReply = 0;
    qint64 giveupsLength = 0;
    // Bad replies as the host saw them, retried or not.
    qint64 badNoReply = 0;
    qint64 badLength = 0;
    qint64 badOther = 0;
    qint64 cycles = 0;
    qint64 writesQueued = 0;
    qint64 callbacksDone = 0;
    qint64 callbacksFailed = 0;
    double lastCycleMs = 0;
    QMap<QString, CallbackTally> callbacks;  // "hostKey.hostRef"
};

struct WriteRecord {
    WriteRequest request;
    enum State { Waiting, Queued, Done, GivenUp, Refused } state = Waiting;
    int callbacks = 0;
    int lastStatus = 0;
    // The driver calls back once per variable, with the status of its last
    // item; a run whose earlier block was given up still reports 1.
    bool blockGivenUp = false;
};

QString writeStateText(const WriteRecord &w) {
    switch (w.state) {
    case WriteRecord::Waiting: return QStringLiteral("waiting");
    case WriteRecord::Queued: return QStringLiteral("sending");
    case WriteRecord::Done: return QStringLiteral("done");
    case WriteRecord::GivenUp: return QStringLiteral("given up");
    case WriteRecord::Refused: return QStringLiteral("refused");
    }
    return QString();
}

// The stats-file and write-log lines of write number n.
QByteArray writeLines(int n, const WriteRecord &w) {
    return QStringLiteral("write.%1.text=%2\nwrite.%1.state=%3\nwrite.%1.callbacks=%4:%5\n")
        .arg(n)
        .arg(w.request.text, writeStateText(w))
        .arg(w.callbacks)
        .arg(w.lastStatus)
        .toUtf8();
}

QString parityLetter(QSerialPort::Parity p) {
    switch (p) {
    case QSerialPort::EvenParity: return QStringLiteral("E");
    case QSerialPort::OddParity: return QStringLiteral("O");
    default: return QStringLiteral("N");
    }
}

class HostRun {
public:
    explicit HostRun(const RunOptions &o) : o_(o) {}
    int exec();

private:
    void setUpDriver();
    bool recoverLink(QElapsedTimer &reopenClock);
    void submitWrites();
    void addWrite(const QString &text);
    void handleCallbacks();
    void handleTypedLine(const QString &line);
    void countResult(int32_t result, const QByteArray &reply, int replyLength);
    bool finished() const;
    QStringList viewLines();
    QString statusLine() const;
    void writeStats() const;
    void note(const QString &message);

    const RunOptions &o_;
    DriverLibrary library_;
    const DriverApi *api_ = nullptr;
    ComInfo info_;
    SerialLink link_;
    QByteArray reply_;
    QVector<ProjectVar> vars_;
    QVector<PlannedBlock> plan_;
    // Writes by number; with a write log, finished ones leave memory (the
    // first firstWrite_ numbers) so that a long run stays flat.
    QVector<WriteRecord> writes_;
    int firstWrite_ = 0;
    int activeWrite_ = -1;
    int nextWrite_ = 0;
    QFile writeLog_;
    WriteRecord &writeAt(int n) { return writes_[n - firstWrite_]; }
    int writeCount() const { return firstWrite_ + writes_.size(); }
    void releaseFinishedWrites();
    Stats stats_;
    QString message_;
    bool quit_ = false;
};

void HostRun::note(const QString &message) {
    message_ = message;
    if (!o_.view) std::fprintf(stderr, "%s\n", message.toUtf8().constData());
}

int HostRun::exec() {
    QString error;
    if (!library_.load(o_.libraryPath, &error)) {
        std::fprintf(stderr, "brannoc-host: %s\n", error.toUtf8().constData());
        return kExitLibraryFailed;
    }
    api_ = &library_.api();

    ProjectOptions po;
    po.perStation = o_.perStation;
    po.defaultStation = o_.station;
    po.language = o_.language;
    if (!loadProjectFile(o_.projectPath, *api_, po, &vars_, &error)) {
        std::fprintf(stderr, "brannoc-host: %s\n", error.toUtf8().constData());
        return kExitBadProject;
    }
    for (const QString &text : o_.writes) {
        WriteRecord w;
        if (!parseWriteRequest(text, *api_, o_.perStation, o_.station, o_.language, &w.request, &error)) {
            std::fprintf(stderr, "brannoc-host: %s\n", error.toUtf8().constData());
            return kExitBadArguments;
        }
        writes_.append(w);
    }
    if (!link_.open(o_.serial, &error)) {
        std::fprintf(stderr, "brannoc-host: %s\n", error.toUtf8().constData());
        return kExitPortFailed;
    }
    if (o_.trace) link_.setTrace(stdout);
    if (!o_.writeLog.isEmpty()) {
        writeLog_.setFileName(o_.writeLog);
        if (!writeLog_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            std::fprintf(stderr, "brannoc-host: cannot write %s\n", o_.writeLog.toUtf8().constData());
            return kExitBadArguments;
        }
    }

    setUpDriver();

    LiveView view(stdout);
    ConsoleInput console(o_.view);
    QElapsedTimer runClock;
    runClock.start();
    QElapsedTimer cycleClock;
    cycleClock.start();
    qint64 goodSinceCycle = 0;

    QElapsedTimer reopenClock;
    // Typed input is looked at every 20 ms, not before every request: a
    // person does not notice, and the loop saves a system call a frame.
    constexpr qint64 kConsolePollMs = 20;
    QElapsedTimer consoleClock;
    while (!quit_ && !g_stopRequested.load()) {
        bool typing = false;
        if (!consoleClock.isValid() || consoleClock.elapsed() >= kConsolePollMs) {
            consoleClock.start();
            for (const QString &line : console.poll(&typing)) handleTypedLine(line);
        }
        if (link_.lost()) recoverLink(reopenClock);
        submitWrites();

        bool cycleCompleted = false;
        const ComFrame *frame = api_->comCommunication();
        if (frame) {
            const int replyLength = frame->replyLength;
            const bool writeFrame = frame->item.operation == 1;
            const int requestLength = qBound(0, static_cast<int>(frame->requestLength), frame->requestBytes.size());
            link_.exchange(frame->requestBytes.constData(), requestLength, replyLength, &reply_);
            ++stats_.requests;
            // The frame belongs to the driver and ends with this call.
            const int32_t result = api_->dataCom(&reply_);
            countResult(result, reply_, replyLength);
            if (writeFrame && giveUpKindOf(result) != GiveUpKind::None && activeWrite_ >= 0)
                writeAt(activeWrite_).blockGivenUp = true;
            if (result == 1) ++goodSinceCycle;
            handleCallbacks();
        } else {
            QThread::msleep(kIdlePollMs);
        }
        // The driver raises the flag when a pass over the cyclic list has
        // been answered (or when it has nothing to send); the host owns the
        // record and lowers it again to count the next pass.
        if (info_.cycleComplete != 0) {
            info_.cycleComplete = 0;
            if (goodSinceCycle > 0) {
                ++stats_.cycles;
                stats_.lastCycleMs = cycleClock.nsecsElapsed() / 1e6;
                cycleClock.restart();
                goodSinceCycle = 0;
                cycleCompleted = true;
            }
        }
        if (o_.view && (typing || view.due(cycleCompleted))) view.draw(viewLines());
        if (o_.seconds > 0 && runClock.elapsed() >= static_cast<qint64>(o_.seconds * 1000)) break;
        if (finished()) break;
    }
    handleCallbacks();
    if (o_.view) {
        view.draw(viewLines());
        view.finish();
    }
    std::printf("%s\n", statusLine().toUtf8().constData());
    for (const WriteRecord &w : writes_)
        std::printf("write %s: %s\n", w.request.text.toUtf8().constData(), writeStateText(w).toUtf8().constData());
    std::fflush(stdout);
    writeStats();
    return kExitOk;
}

// The port went away (an adapter unplugged, the far end of a virtual pair
// gone): say so once, then try to open it again by name twice a second. The
// driver goes on meanwhile: its frames get no reply and are given up.
bool HostRun::recoverLink(QElapsedTimer &reopenClock) {
    constexpr qint64 kReopenIntervalMs = 500;
    if (!reopenClock.isValid()) {
        std::fprintf(stderr, "brannoc-host: lost the port %s (%s); trying to reopen it\n",
                     o_.serial.portName.toUtf8().constData(), link_.lostReason().toUtf8().constData());
        reopenClock.start();
        return false;
    }
    if (reopenClock.elapsed() < kReopenIntervalMs) return false;
    QString error;
    if (!link_.reopen(&error)) {
        reopenClock.restart();
        return false;
    }
    std::fprintf(stderr, "brannoc-host: port %s reopened\n", o_.serial.portName.toUtf8().constData());
    reopenClock.invalidate();
    return true;
}

// With a write log, finished writes are appended to it and leave memory.
void HostRun::releaseFinishedWrites() {
    if (!writeLog_.isOpen()) return;
    while (!writes_.isEmpty() && firstWrite_ != activeWrite_ && firstWrite_ < nextWrite_) {
        const WriteRecord &w = writes_.first();
        if (w.state != WriteRecord::Done && w.state != WriteRecord::GivenUp && w.state != WriteRecord::Refused) break;
        writeLog_.write(writeLines(firstWrite_, w));
        writes_.removeFirst();
        ++firstWrite_;
    }
    writeLog_.flush();
}

void HostRun::setUpDriver() {
    info_.blockSize = o_.blockSize;
    info_.defaultStation = o_.station;
    info_.retryLimit = o_.retries;
    info_.perItemStation = o_.perStation ? 1 : 0;
    info_.mode = kOnlineMode;
    info_.hostTag = kHostTag;
    api_->setComInfo(&info_);
    api_->registCallBackFuncIntf(&recordCallback, 0);
    plan_ = planReads(*api_, &info_, vars_, o_.perStation);
}

// Write variables go to the driver one at a time: SetRegisterData gives its
// items no key of the host's, so a callback can only be matched to the one
// variable that is in flight. A run longer than a block becomes several
// items with the same key, and the driver calls back once, for the last.
void HostRun::submitWrites() {
    while (activeWrite_ < 0 && nextWrite_ < writeCount()) {
        WriteRecord &w = writeAt(nextWrite_);
        const int index = nextWrite_++;
        QString family = w.request.family;
        QByteArray value = w.request.value;
        const int32_t size =
            api_->setRegisterData(&family, w.request.address, w.request.station, &value, w.request.count);
        if (size <= 0) {
            w.state = WriteRecord::Refused;
            note(QStringLiteral("write %1 refused by the driver").arg(w.request.text));
            continue;
        }
        w.state = WriteRecord::Queued;
        ++stats_.writesQueued;
        activeWrite_ = index;
    }
    releaseFinishedWrites();
}

void HostRun::addWrite(const QString &text) {
    WriteRecord w;
    QString error;
    if (!parseWriteRequest(text, *api_, o_.perStation, o_.station, o_.language, &w.request, &error)) {
        note(error);
        return;
    }
    writes_.append(w);
    note(QStringLiteral("write %1 queued").arg(w.request.text));
}

void HostRun::handleCallbacks() {
    for (const CallbackEvent &e : takeCallbacks()) {
        if (e.hostTag != kHostTag) continue;
        CallbackTally &t = stats_.callbacks[QStringLiteral("%1.%2").arg(e.hostKey).arg(e.hostRef)];
        ++t.count;
        t.lastStatus = e.status;
        if (e.status == 1)
            ++stats_.callbacksDone;
        else
            ++stats_.callbacksFailed;
        if (activeWrite_ >= 0) {
            WriteRecord &w = writeAt(activeWrite_);
            ++w.callbacks;
            w.lastStatus = e.status;
            w.state = e.status == 1 && !w.blockGivenUp ? WriteRecord::Done : WriteRecord::GivenUp;
            note(QStringLiteral("write %1 %2").arg(w.request.text, writeStateText(w)));
            activeWrite_ = -1;
        }
    }
    releaseFinishedWrites();
}

void HostRun::handleTypedLine(const QString &line) {
    if (line == QLatin1String("q") || line == QLatin1String("quit")) {
        quit_ = true;
        return;
    }
    addWrite(line);
}

void HostRun::countResult(int32_t result, const QByteArray &reply, int replyLength) {
    if (result == 1) {
        ++stats_.good;
        return;
    }
    if (reply.isEmpty() && replyLength > 0)
        ++stats_.badNoReply;
    else if (reply.size() != replyLength)
        ++stats_.badLength;
    else
        ++stats_.badOther;
    switch (giveUpKindOf(result)) {
    case GiveUpKind::Crc: ++stats_.giveupsCrc; break;
    case GiveUpKind::NoReply: ++stats_.giveupsNoReply; break;
    case GiveUpKind::Length: ++stats_.giveupsLength; break;
    case GiveUpKind::None: ++stats_.retries; break;
    }
}

bool HostRun::finished() const {
    if (o_.cycles <= 0 || stats_.cycles < o_.cycles) return false;
    // --cycles also waits for every write to be answered or given up.
    return activeWrite_ < 0 && nextWrite_ >= writeCount();
}

QString HostRun::statusLine() const {
    return QStringLiteral("requests %1  good %2  retries %3  give-ups: crc(11..) %4  no-reply(41..) %5  "
                          "length(71..) %6  cycles %7  last cycle %8 ms")
        .arg(stats_.requests)
        .arg(stats_.good)
        .arg(stats_.retries)
        .arg(stats_.giveupsCrc)
        .arg(stats_.giveupsNoReply)
        .arg(stats_.giveupsLength)
        .arg(stats_.cycles)
        .arg(stats_.lastCycleMs, 0, 'f', 1);
}

QStringList HostRun::viewLines() {
    QStringList lines;
    const SerialSettings &s = o_.serial;
    lines << QStringLiteral("brannoc-host  %1  %2 %3%4%5  %6  %7 variables in %8 blocks")
                 .arg(s.portName)
                 .arg(s.baud)
                 .arg(static_cast<int>(s.dataBits))
                 .arg(parityLetter(s.parity))
                 .arg(s.stopBits == QSerialPort::TwoStop ? 2 : 1)
                 .arg(o_.perStation ? QStringLiteral("per-station") : QStringLiteral("station %1").arg(o_.station))
                 .arg(vars_.size())
                 .arg(plan_.size());
    lines << QString();
    lines << QStringLiteral("%1 %2 %3 %4").arg(QStringLiteral("label"), -20).arg(QStringLiteral("address"), -14)
                 .arg(QStringLiteral("format"), -6).arg(QStringLiteral("value"));
    for (const ProjectVar &v : vars_) {
        QString family = v.family;
        QByteArray out;
        api_->getRegisterData(&family, v.address, v.station, &out, v.units);
        QString where = v.family + v.addressText;
        if (o_.perStation) where = QStringLiteral("@%1 ").arg(v.station) + where;
        if (v.valueCount > 1) where += QStringLiteral("+%1").arg(v.units - 1);
        lines << QStringLiteral("%1 %2 %3 %4").arg(v.label.left(20), -20).arg(where, -14)
                     .arg(valueFormatName(v.format), -6).arg(formatValues(v.format, out, v.valueCount));
    }
    lines << QString();
    lines << statusLine();
    QStringList recent;
    for (int i = qMax(0, writes_.size() - 4); i < writes_.size(); ++i)
        recent << QStringLiteral("%1 %2").arg(writes_[i].request.text, writeStateText(writes_[i]));
    lines << QStringLiteral("writes: %1").arg(recent.isEmpty() ? QStringLiteral("none") : recent.join(QLatin1String(" | ")));
    lines << message_;
    lines << QStringLiteral("type D100=1234, M5=1 or q to quit> ");
    return lines;
}

void HostRun::writeStats() const {
    if (o_.statsFile.isEmpty()) return;
    QFile file(o_.statsFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        std::fprintf(stderr, "brannoc-host: cannot write %s\n", o_.statsFile.toUtf8().constData());
        return;
    }
    QByteArray text;
    auto put = [&text](const QString &key, const QString &value) { text += (key + QLatin1Char('=') + value + QLatin1Char('\n')).toUtf8(); };
    put(QStringLiteral("requests"), QString::number(stats_.requests));
    put(QStringLiteral("good"), QString::number(stats_.good));
    put(QStringLiteral("retries"), QString::number(stats_.retries));
    put(QStringLiteral("giveups_crc"), QString::number(stats_.giveupsCrc));
    put(QStringLiteral("giveups_noreply"), QString::number(stats_.giveupsNoReply));
    put(QStringLiteral("giveups_length"), QString::number(stats_.giveupsLength));
    put(QStringLiteral("bad_noreply"), QString::number(stats_.badNoReply));
    put(QStringLiteral("bad_length"), QString::number(stats_.badLength));
    put(QStringLiteral("bad_other"), QString::number(stats_.badOther));
    put(QStringLiteral("stray_bytes"), QString::number(link_.strayBytes()));
    put(QStringLiteral("cycles"), QString::number(stats_.cycles));
    put(QStringLiteral("blocks"), QString::number(plan_.size()));
    put(QStringLiteral("writes_queued"), QString::number(stats_.writesQueued));
    put(QStringLiteral("callbacks_done"), QString::number(stats_.callbacksDone));
    put(QStringLiteral("callbacks_failed"), QString::number(stats_.callbacksFailed));
    for (auto it = stats_.callbacks.cbegin(); it != stats_.callbacks.cend(); ++it)
        put(QStringLiteral("callback.") + it.key(), QStringLiteral("%1:%2").arg(it->count).arg(it->lastStatus));
    // The values the host shows, for comparison with the controller's memory.
    for (const ProjectVar &v : vars_) {
        QString family = v.family;
        QByteArray out;
        api_->getRegisterData(&family, v.address, v.station, &out, v.units);
        put(QStringLiteral("value.%1.%2.%3").arg(v.station).arg(v.family, v.addressText),
            formatValues(v.format, out, v.valueCount));
    }
    for (int i = 0; i < writes_.size(); ++i) text += writeLines(firstWrite_ + i, writes_[i]);
    file.write(text);
}

}  // namespace

void requestStop() { g_stopRequested.store(true); }

int runHost(const RunOptions &options) {
    HostRun run(options);
    return run.exec();
}

}  // namespace host
