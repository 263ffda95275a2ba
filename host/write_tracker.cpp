// SPDX-License-Identifier: Apache-2.0
#include "host/write_tracker.h"

#include "Brannoc_WQ_Series.h"
#include "host/families.h"
#include "host/modbus_rtu.h"

#include <QtCore/QDateTime>

namespace host {

// Queues register writes, hands them to the driver one at a time and settles what became of each.
// Writes sit in a deque numbered from first_ up to end_; next_ is the first not yet handed over
// and active_ the one on the line, or -1. submit() hands over, frameDone() and frameGivenUp()
// gather evidence for the active write, and callback() turns that evidence into an outcome,
// starting a read-back after a give-up. With a log, release() then moves finished writes out of
// memory, so messages and the finished hook must come before it.
QString writeStateText(const WriteRecord &w) {
    switch (w.state) {
    case WriteRecord::Waiting: return QStringLiteral("waiting");
    case WriteRecord::Sending: return QStringLiteral("sending");
    case WriteRecord::Done: return QStringLiteral("done");
    case WriteRecord::Broadcast: return QStringLiteral("broadcast sent; not confirmed");
    case WriteRecord::Refused: return QStringLiteral("refused");
    case WriteRecord::Denied: return QStringLiteral("refused by the controller: %1").arg(rtu::exceptionText(w.refusal));
    // Cut short by a stop: the parts sent may have been carried out.
    case WriteRecord::Incomplete: return QStringLiteral("incomplete; may already be on the controller");
    case WriteRecord::NotSent: return QStringLiteral("not sent");
    case WriteRecord::GivenUp: {
        const QString head = w.lastException != 0
                                 ? QStringLiteral("given up after exception %1").arg(rtu::exceptionText(w.lastException))
                                 : QStringLiteral("given up");
        switch (w.readBack) {
        case WriteRecord::ReadBackPending: return head + QStringLiteral("; reading back");
        case WriteRecord::ReadBackHolds:
            return head + QStringLiteral("; controller holds %1 (%2)")
                              .arg(w.heldValues, w.holdsWritten ? QStringLiteral("the value written")
                                                                : QStringLiteral("not the value written"));
        case WriteRecord::ReadBackUnknown:
        case WriteRecord::NoReadBack: return head + QStringLiteral("; outcome unknown");
        }
        break;
    }
    }
    return QString();
}

bool WriteTracker::setLog(AppendFile *log, QString *error) {
    // Cleared first, so that a failed start line leaves the tracker running without a log.
    log_ = nullptr;
    const QByteArray start = "run.start=" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + '\n';
    if (!log->append(start, error)) return false;
    log_ = log;
    return true;
}

bool WriteTracker::add(const WriteRequest &request, QString *refusal, quint64 tag) {
    WriteRecord w;
    w.request = request;
    w.tag = tag;
    const qint64 bytes = bytesOf(w);
    QString why;
    if (count() - next_ >= kMaxWaiting)
        why = QStringLiteral("%1 writes wait already, the most the host queues").arg(kMaxWaiting);
    else if (heldBytes_ + bytes > kMaxHeldBytes)
        why = QStringLiteral("the writes held take %1 MiB already, the most the host keeps").arg(kMaxHeldBytes >> 20);
    else if (!log_ && held() >= kMaxHeldWithoutLog)
        why = QStringLiteral("the host keeps the outcomes of at most %1 writes without a write log (--write-log)")
                  .arg(kMaxHeldWithoutLog);
    else if (!logFailure_.isEmpty() && held() >= kMaxHeldWithoutLog)
        why = QStringLiteral("the write log cannot be written (%1), and the host keeps the outcomes of at most %2 "
                             "writes")
                  .arg(logFailure_)
                  .arg(kMaxHeldWithoutLog);
    if (!why.isEmpty()) {
        ++refused_;
        if (full_) {
            ++refusedQuietly_;
            refusal->clear();
        } else {
            full_ = true;
            *refusal = QStringLiteral("write %1 refused: %2 (while the queue stays full, further refusals are "
                                      "counted, not shown)")
                           .arg(shortText(request.text), why);
        }
        return false;
    }
    full_ = false;
    heldBytes_ += bytes;
    writes_.push_back(std::move(w));
    ++end_;
    return true;
}

QString WriteTracker::takeRefusedNote() {
    if (refusedQuietly_ == 0 || full_) return QString();
    const QString note = QStringLiteral("%1 more typed writes refused while the queue was full").arg(refusedQuietly_);
    refusedQuietly_ = 0;
    return note;
}

// Skips the limits of add(), but the bytes and the place in the queue still count against writes
// typed later.
void WriteTracker::addGiven(const WriteRequest &request) {
    WriteRecord w;
    w.request = request;
    heldBytes_ += bytesOf(w);
    writes_.push_back(std::move(w));
    ++end_;
}

QString WriteTracker::takeLogNote() {
    QString note;
    note.swap(logNote_);
    return note;
}

QStringList WriteTracker::submit() {
    QStringList messages;
    // Goes on past writes the driver refuses and ends once one is accepted, since that sets
    // active_.
    while (active_ < 0 && readBacks_ == 0 && next_ < count()) {
        const int n = next_++;
        WriteRecord &w = at(n);
        QString family = w.request.family;
        QByteArray value = w.request.value;
        const int32_t size = api_->setRegisterData(&family, w.request.address, w.request.station, &value, w.request.count);
        if (size <= 0) {
            // The driver may still call back for this refused write; callback() uses the count to
            // swallow that call instead of charging it to the next write.
            ++unheardRefusals_;
            finish(n, WriteRecord::Refused);
            messages << QStringLiteral("write %1 refused by the driver").arg(shortText(w.request.text));
            announce(w);
            continue;
        }
        w.state = WriteRecord::Sending;
        ++queued_;
        active_ = n;
    }
    // Refused writes are final already and can go to the log now; a log failure here shows up in
    // the note taken next.
    release();
    const QString note = takeLogNote();
    if (!note.isEmpty()) messages << note;
    const QString refused = takeRefusedNote();
    if (!refused.isEmpty()) messages << refused;
    return messages;
}

void WriteTracker::frameDone() {
    if (active_ >= 0) ++at(active_).framesDone;
}

// Sorts a given-up frame into a clear refusal or a doubtful end. Exception 2 on every attempt sets
// refusal to 2; exception 2 after an earlier time-out sets lastException to 2 but also
// givenUpOtherwise, which rules out Denied and leads to a read-back.
void WriteTracker::frameGivenUp(int exception, bool refusedEveryAttempt) {
    if (active_ < 0) return;
    WriteRecord &w = at(active_);
    w.blockGivenUp = true;
    if (exception != 0) w.lastException = exception;
    if (refusedEveryAttempt && exception != 0)
        w.refusal = exception;
    else
        w.givenUpOtherwise = true;
}

void WriteTracker::startReadBack(int n) {
    WriteRecord &w = at(n);
    VarItem item;
    item.hostKey = kReadBackKey;
    // The write's number, not its place in the deque, so it stays right when earlier writes leave.
    item.hostRef = n;
    item.operation = brannoc_wq::OperationRead;
    item.familyName = w.request.family;
    item.address = w.request.address;
    item.station = w.request.station;
    item.count = w.request.count;
    if (api_->addListOnceReadVar(&item) <= 0) {
        w.readBack = WriteRecord::ReadBackUnknown;
        return;
    }
    w.readBack = WriteRecord::ReadBackPending;
    // Holds back submit() until the read-back is over.
    ++readBacks_;
}

QString WriteTracker::callback(int32_t hostKey, int32_t hostRef, int32_t status) {
    if (hostKey == kReadBackKey) {
        // at() does no range check, so a number already released or never given out must stop
        // here.
        if (hostRef < first_ || hostRef >= count()) return QString();
        WriteRecord &w = at(hostRef);
        // Drops a repeated callback, or one that comes after stop() has settled the read-back;
        // readBacks_ would otherwise be counted down twice.
        if (w.readBack != WriteRecord::ReadBackPending) return QString();
        --readBacks_;
        if (status == brannoc_wq::StatusDone) {
            QString family = w.request.family;
            QByteArray held;
            api_->getRegisterData(&family, w.request.address, w.request.station, &held, w.request.count);
            w.readBack = WriteRecord::ReadBackHolds;
            w.heldValues = formatValues(w.request.format, held, w.request.valueCount);
            // Compares the raw bytes and their length, not the formatted text.
            w.holdsWritten = held == w.request.value;
        } else {
            w.readBack = WriteRecord::ReadBackUnknown;
        }
        // Built before release(), which may remove the record that w refers to.
        const QString message = QStringLiteral("write %1 %2").arg(shortText(w.request.text), writeStateText(w));
        announce(w);
        release();
        const QString note = takeLogNote();
        return note.isEmpty() ? message : message + QStringLiteral("; ") + note;
    }
    if (unheardRefusals_ > 0 && hostKey == 0 && hostRef == 0 && status == brannoc_wq::StatusGivenUp) {
        --unheardRefusals_;
        return QString();
    }
    // With no write in flight, such as after stop(), a callback has nothing to settle.
    if (active_ < 0) return QString();
    const int n = active_;
    WriteRecord &w = at(n);
    ++w.callbacks;
    w.lastStatus = status;
    // Must come before release(), which stops at the active write.
    active_ = -1;
    // The driver reports only the last block of a long run. If the first of three blocks was given
    // up and the last went well, the status is done, but blockGivenUp sends the write to the
    // read-back.
    if (status == brannoc_wq::StatusDone && !w.blockGivenUp) {
        finish(n, w.request.station == 0 ? WriteRecord::Broadcast : WriteRecord::Done);
    } else if (w.refusal != 0 && w.framesDone == 0 && !w.givenUpOtherwise) {
        // The controller said it did not carry the write out: nothing to
        // read back.
        finish(n, WriteRecord::Denied);
    } else {
        finish(n, WriteRecord::GivenUp);
        startReadBack(n);
    }
    const QString message = QStringLiteral("write %1 %2").arg(shortText(w.request.text), writeStateText(w));
    // Does nothing while a read-back is pending; the hook then runs when that ends. If the
    // read-back could not be queued, the outcome is final as unknown and the hook runs now.
    announce(w);
    release();
    const QString note = takeLogNote();
    return note.isEmpty() ? message : message + QStringLiteral("; ") + note;
}

// Runs once for each write, so notDone_ counts it once. Broadcasts count as not done too; a later
// read-back does not change the count, even if the controller holds the value.
void WriteTracker::finish(int n, WriteRecord::State state) {
    at(n).state = state;
    if (state != WriteRecord::Done) ++notDone_;
}

QStringList WriteTracker::stop() {
    if (active_ >= 0) {
        finish(active_, WriteRecord::Incomplete);
        announce(at(active_));
    }
    active_ = -1;
    // These writes were counted in notDone_ when given up, so only the read-back state changes.
    for (WriteRecord &w : writes_)
        if (w.readBack == WriteRecord::ReadBackPending) {
            w.readBack = WriteRecord::ReadBackUnknown;
            announce(w);
        }
    readBacks_ = 0;
    // Moving next_ to the end also lets release() pass these writes, as it stops at the first
    // number not below next_.
    while (next_ < count()) {
        finish(next_, WriteRecord::NotSent);
        announce(at(next_++));
    }
    release();
    QStringList messages;
    // Lets takeRefusedNote() speak even if no write was accepted after the last refusal.
    full_ = false;
    for (const QString &note : {takeLogNote(), takeRefusedNote()})
        if (!note.isEmpty()) messages << note;
    return messages;
}

// Three lines keyed by the write's number, the last holding callbacks and last status: write 3,
// called back once with status 2, gives write.3.callbacks=1:2.
QByteArray WriteTracker::linesOf(int n, const WriteRecord &w) const {
    return QStringLiteral("write.%1.text=%2\nwrite.%1.state=%3\nwrite.%1.callbacks=%4:%5\n")
        .arg(n)
        .arg(w.request.text, writeStateText(w))
        .arg(w.callbacks)
        .arg(w.lastStatus)
        .toUtf8();
}

// With a log, finished writes (and read back, when given up) go to it in
// order, with one write, and leave memory, so that a long run stays flat.
// Should the log fail (a full disk), they stay here, and every later
// release tries them again: the log takes them as soon as it can.
void WriteTracker::release() {
    if (!log_) return;
    QByteArray text;
    size_t ready = 0;
    for (; ready < writes_.size(); ++ready) {
        const int n = first_ + static_cast<int>(ready);
        const WriteRecord &w = writes_[ready];
        if (n == active_ || n >= next_ || w.state == WriteRecord::Waiting || w.state == WriteRecord::Sending ||
            w.readBack == WriteRecord::ReadBackPending)
            break;
        text += linesOf(n, w);
    }
    if (ready == 0) return;
    QString error;
    if (!log_->append(text, &error)) {
        if (logFailure_.isEmpty())
            logNote_ = QStringLiteral("the write log cannot be written (%1): the outcomes are held in memory until "
                                      "it can be")
                           .arg(error);
        logFailure_ = error;
        return;
    }
    if (!logFailure_.isEmpty()) {
        logNote_ = QStringLiteral("the write log is written again, with the %1 outcome%2 held")
                       .arg(ready)
                       .arg(ready == 1 ? QString() : QStringLiteral("s"));
        logFailure_.clear();
    }
    for (size_t i = 0; i < ready; ++i) {
        heldBytes_ -= bytesOf(writes_.front());
        writes_.pop_front();
    }
    first_ += static_cast<int>(ready);
}

bool WriteTracker::logTakes(QString *why) {
    if (logFailure_.isEmpty()) return true;
    release();
    if (logFailure_.isEmpty()) return true;
    *why = logFailure_;
    return false;
}

// Numbers continue from first_, so they carry on from those already in the log.
QByteArray WriteTracker::lines() const {
    QByteArray text;
    for (size_t i = 0; i < writes_.size(); ++i) text += linesOf(first_ + static_cast<int>(i), writes_[i]);
    return text;
}

QStringList WriteTracker::summaries(int n) const {
    QStringList out;
    // With 10 writes held, n = 3 starts at 7 and n = 0 gives none; a negative n, or one of 10 or
    // more, starts at 0.
    const size_t from = n < 0 || static_cast<size_t>(n) >= writes_.size() ? 0 : writes_.size() - static_cast<size_t>(n);
    for (size_t i = from; i < writes_.size(); ++i)
        out << QStringLiteral("%1: %2").arg(shortText(writes_[i].request.text), writeStateText(writes_[i]));
    return out;
}

}  // namespace host
