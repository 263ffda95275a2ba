// SPDX-License-Identifier: Apache-2.0
#include "host/run/write_tracker.h"

#include "Brannoc_WQ_Series.h"
#include "host/project/families.h"
#include "host/project/plant_value.h"
#include "host/line/modbus_rtu.h"
#include "host/line/monotonic_clock.h"

#include <QtCore/QDateTime>

namespace host {

namespace {

// Takes writes from request to recorded outcome, one at a time. add() and addGiven() queue
// records, submit() hands the next one to the driver, and frameDone(), frameGivenUp() and
// callback() gather what became of it. A write given up is read back at once, and again once its
// station answers if it was silent then. Records are numbered through the run: those from next_ on
// still wait, active_ is the one being sent, and release() moves finished ones from the front to
// the log. Messages for the user come back as return values, so callers must pass them on.
QString timeOfDay(qint64 utcMs) {
    return QDateTime::fromMSecsSinceEpoch(utcMs).toString(QStringLiteral("HH:mm:ss"));
}

// What a read-back found, as the write's variable shows it (plant values
// for a label's write).
QString heldText(const WriteRequest &request, const QByteArray &held) {
    // The text is for people; whether the controller holds the value written is decided on the raw
    // bytes, not on this.
    return plantTexts(request.shownFormat, request.shownTerms, held, request.valueCount).join(QLatin1Char(' '));
}

}  // namespace

QString laterText(const QString &heldValues, bool holdsWritten) {
    return QStringLiteral("later read back: controller holds %1 (%2)")
        .arg(heldValues, holdsWritten ? QStringLiteral("the value written") : QStringLiteral("not the value written"));
}

// The text depends on the state at the time of the call, so callers finish a write first and word
// it afterwards. The same words go into the log lines, the messages and the summaries.
QString writeStateText(const WriteRecord &w) {
    switch (w.state) {
    case WriteRecord::Waiting: return QStringLiteral("waiting");
    case WriteRecord::Sending: return QStringLiteral("sending");
    case WriteRecord::Done: return QStringLiteral("done");
    case WriteRecord::Broadcast: return QStringLiteral("broadcast sent; not confirmed");
    // "refused" alone: the word of the stats file and the write log, which
    // scripts read (the message at the time names the driver).
    case WriteRecord::RefusedByDriver: return QStringLiteral("refused");
    case WriteRecord::RefusedByController:
        return QStringLiteral("refused by the controller: %1").arg(rtu::exceptionText(w.refusingException));
    // Cut short by a stop: the parts sent may have been carried out.
    case WriteRecord::Incomplete: return QStringLiteral("incomplete; may already be on the controller");
    case WriteRecord::NotSent: return QStringLiteral("not sent");
    case WriteRecord::Expired: return QStringLiteral("expired; not sent");
    // Built in two parts, how the write ended and what the read-back found, such as "given up;
    // controller holds 5 (the value written)". The exception is named only when one was seen.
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

// log_ is set only once the run's start line is in the log, so after a failure the tracker goes on
// as one without a log. The pointer is kept, not owned: the log must outlive its use here.
bool WriteTracker::setLog(AppendFile *log, QString *error) {
    log_ = nullptr;
    const QByteArray start = "run.start=" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + '\n';
    if (!log->append(start, error)) return false;
    log_ = log;
    return true;
}

// Ages are measured on this clock, so that a change of the wall clock neither expires a write nor
// keeps it alive. askedMs, the wall time, is for display.
qint64 WriteTracker::nowNs() const {
    return clock_ ? clock_() : monotonicNs();
}

// Returns false when a limit is reached, with the reason in refusal, or with refusal empty when
// the refusal is just counted. Nothing is sent here; the write waits for submit().
bool WriteTracker::add(const WriteRequest &request, QString *refusal, quint64 tag) {
    WriteRecord w;
    w.request = request;
    w.tag = tag;
    w.askedMs = QDateTime::currentMSecsSinceEpoch();
    w.askedNs = nowNs();
    // Taken before the record is moved into the queue. release() subtracts bytesOf() again, so
    // heldBytes_ balances only if both calls give the same figure for a record.
    const qint64 bytes = bytesOf(w);
    QString why;
    // Writes still waiting for their turn: with 12 numbered so far and next_ at 9, 3 wait.
    // Finished records that are still held do not count here, but do in the limits below.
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
        // The first refusal of a full spell is explained and the following ones are counted, so a
        // flood of typed writes does not flood the user. The next write accepted ends the spell.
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
    ++toSubmit_;
    return true;
}

// Held back while the spell lasts, so that its refusals come out as one total: one shown and five
// quiet ones give "5 more typed writes refused".
QString WriteTracker::takeRefusedNote() {
    if (refusedQuietly_ == 0 || full_) return QString();
    const QString note = QStringLiteral("%1 more typed writes refused while the queue was full").arg(refusedQuietly_);
    refusedQuietly_ = 0;
    return note;
}

// No limit is checked, so this cannot refuse a write. What it adds still counts towards the limits
// that a later add() meets.
void WriteTracker::addGiven(const WriteRequest &request) {
    WriteRecord w;
    w.request = request;
    w.askedMs = QDateTime::currentMSecsSinceEpoch();
    w.askedNs = nowNs();
    heldBytes_ += bytesOf(w);
    writes_.push_back(std::move(w));
    ++end_;
    ++toSubmit_;
}

// Hands the note over once: the swap leaves logNote_ empty, so the next caller does not repeat it.
QString WriteTracker::takeLogNote() {
    QString note;
    note.swap(logNote_);
    return note;
}

// Starts at most one request, a later read-back or a write, and none while another is under way.
// Returns what the user should be told about writes that ended without being sent, followed by the
// pending notes.
QStringList WriteTracker::submit() {
    QStringList messages;
    // A later read-back goes before the writes that wait: a write to the
    // same address would change what it finds.
    while (active_ < 0 && readBacks_ == 0 && laterDue_ > 0) startLaterReadBack();
    // An expired or refused write leaves active_ unset, so the loop goes on to the next until the
    // driver takes one or the queue is empty.
    while (active_ < 0 && readBacks_ == 0 && next_ < count()) {
        const int n = next_++;
        --toSubmit_;
        WriteRecord &w = at(n);
        // A maximum age of 0 turns expiry off.
        if (maxAgeNs_ > 0) {
            // An old command reaching a machine is a hazard: a write that
            // waited too long (the port away, a queue behind time-outs) is
            // not sent at all.
            const qint64 ageNs = nowNs() - w.askedNs;
            if (ageNs > maxAgeNs_) {
                finish(n, WriteRecord::Expired);
                ++expired_;
                // An age under 10 s is shown with two decimals, a longer one in whole seconds: 3.5
                // s reads "3.50", 12 s reads "12".
                messages << QStringLiteral("write %1 %2 (asked %3, %4 s before its turn; --write-max-age %5 s)")
                                .arg(shortText(w.request.text), writeStateText(w), timeOfDay(w.askedMs))
                                .arg(ageNs / 1e9, 0, 'f', ageNs < 10000000000LL ? 2 : 0)
                                .arg(maxAgeNs_ / 1e9, 0, 'g', 6);
                announce(w);
                continue;
            }
        }
        // The driver call takes pointers it could write through; copies keep the request as it was
        // asked for the log and the read-back.
        QString family = w.request.family;
        QByteArray value = w.request.value;
        const int32_t size = api_->setRegisterData(&family, w.request.address, w.request.station, &value, w.request.count);
        if (size <= 0) {
            // Lets callback() pass over one given-up report for this write, which never became the
            // active one.
            ++unheardRefusals_;
            finish(n, WriteRecord::RefusedByDriver);
            messages << QStringLiteral("write %1 refused by the driver").arg(shortText(w.request.text));
            announce(w);
            continue;
        }
        w.state = WriteRecord::Sending;
        ++queued_;
        active_ = n;
    }
    // Writes that expired or were refused above can go to the log now. This must come before
    // takeLogNote(), since release() may leave a note.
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

// Collects evidence for callback() while a write is active. One block that failed in any way other
// than an exception on every attempt sets givenUpOtherwise, and the write can then no longer count
// as refused by the controller.
void WriteTracker::frameGivenUp(int exception, bool refusedEveryAttempt) {
    if (active_ < 0) return;
    WriteRecord &w = at(active_);
    w.blockGivenUp = true;
    if (exception != 0) w.lastException = exception;
    if (refusedEveryAttempt && exception != 0)
        w.refusingException = exception;
    else
        w.givenUpOtherwise = true;
}

// Reads back the same address and count that were written. The key tells callback() that the reply
// belongs to a read-back, and the reference carries the write's number.
void WriteTracker::startReadBack(int n) {
    WriteRecord &w = at(n);
    VarItem item;
    item.hostKey = kReadBackKey;
    item.hostRef = n;
    item.operation = brannoc_wq::OperationRead;
    item.familyName = w.request.family;
    item.address = w.request.address;
    item.station = w.request.station;
    item.count = w.request.count;
    // If the driver does not take the read, no callback will settle this write, so its outcome is
    // closed as unknown here.
    if (api_->addListOnceReadVar(&item) <= 0) {
        w.readBack = WriteRecord::ReadBackUnknown;
        readBackOver(w);
        return;
    }
    w.readBack = WriteRecord::ReadBackPending;
    ++readBacks_;
}

// Sorts a report by its key: a later read-back, a first read-back, or else the write being sent.
// Returns the message for the user, empty when there is nothing to tell.
QString WriteTracker::callback(int32_t hostKey, int32_t hostRef, int32_t status) {
    if (hostKey == kReadBackKey) {
        if (hostRef == kLaterReadBackRef) return laterCallback(status);
        // A number below first_ has already left memory, and at() must not be asked for it.
        if (hostRef < first_ || hostRef >= count()) return QString();
        WriteRecord &w = at(hostRef);
        // A read-back that stop() has closed is not settled twice, which would upset readBacks_
        // and notDone_.
        if (w.readBack != WriteRecord::ReadBackPending) return QString();
        --readBacks_;
        if (status == brannoc_wq::StatusDone) {
            QString family = w.request.family;
            QByteArray held;
            api_->getRegisterData(&family, w.request.address, w.request.station, &held, w.request.count);
            w.readBack = WriteRecord::ReadBackHolds;
            w.heldValues = heldText(w.request, held);
            // Compares the bytes as written, so rounding in the displayed text cannot make two
            // different values look equal.
            w.holdsWritten = held == w.request.value;
        } else {
            w.readBack = WriteRecord::ReadBackUnknown;
            // The station did not answer at all: what the write did is
            // learnt when it answers again.
            if (quiet_ && quiet_(w.request.station)) keepForLater(hostRef);
        }
        readBackOver(w);
        // Worded before release(), which may drop the record that w refers to.
        const QString message = QStringLiteral("write %1 %2").arg(shortText(w.request.text), writeStateText(w));
        announce(w);
        release();
        const QString note = takeLogNote();
        return note.isEmpty() ? message : message + QStringLiteral("; ") + note;
    }
    // A refusal in submit() leaves a given-up report with key and reference 0 to be passed over.
    // Without this it would be taken as the end of the write now active.
    if (unheardRefusals_ > 0 && hostKey == 0 && hostRef == 0 && status == brannoc_wq::StatusGivenUp) {
        --unheardRefusals_;
        return QString();
    }
    if (active_ < 0) return QString();
    const int n = active_;
    WriteRecord &w = at(n);
    ++w.callbacks;
    w.lastStatus = status;
    // Cleared first: release() stops at the active write, so this one could not go to the log
    // otherwise.
    active_ = -1;
    // A done status is not enough: when a block was given up on the way, part of the write may be
    // missing, and it goes on to the branches below. Station 0 is the broadcast address, which no
    // station answers, so its writes are never confirmed.
    if (status == brannoc_wq::StatusDone && !w.blockGivenUp) {
        finish(n, w.request.station == 0 ? WriteRecord::Broadcast : WriteRecord::Done);
    } else if (w.refusingException != 0 && w.framesDone == 0 && !w.givenUpOtherwise) {
        // The controller said it did not carry the write out: nothing to
        // read back.
        finish(n, WriteRecord::RefusedByController);
    } else {
        finish(n, WriteRecord::GivenUp);
        startReadBack(n);
    }
    const QString message = QStringLiteral("write %1 %2").arg(shortText(w.request.text), writeStateText(w));
    announce(w);
    release();
    const QString note = takeLogNote();
    return note.isEmpty() ? message : message + QStringLiteral("; ") + note;
}

// Copies what the later read-back needs, because the record itself may go to the log and leave
// memory before the station answers. Beyond the limit, writes are counted by station for
// takeLaterDroppedNote().
void WriteTracker::keepForLater(int n) {
    WriteRecord &w = at(n);
    if (laterWaiting() >= kMaxLaterReadBacks) {
        ++laterDropped_[w.request.station];
        return;
    }
    LaterReadBack l;
    l.number = n;
    l.request = w.request;
    l.request.text = shortText(w.request.text);
    l.tag = w.tag;
    l.askedMs = w.askedMs;
    later_.push_back(std::move(l));
    w.laterReadBack = true;
}

// Just marks the station's read-backs as due; submit() sends them. Those already due are skipped,
// so two calls in a row do not count them twice in laterDue_ and toSubmit_.
QString WriteTracker::stationAnswers(int station) {
    int due = 0;
    for (LaterReadBack &l : later_) {
        if (l.due || l.request.station != station) continue;
        l.due = true;
        ++due;
    }
    laterDue_ += due;
    toSubmit_ += due;
    return takeLaterDroppedNote(station);
}

// Tells a station's count once and forgets it; empty when no write of that station was dropped.
QString WriteTracker::takeLaterDroppedNote(int station) {
    const auto it = laterDropped_.find(station);
    if (it == laterDropped_.end()) return QString();
    const QString note = QStringLiteral("%1 more write%2 given up while station %3 did not answer %4 not read back "
                                        "again (at most %5 wait for that at once); their outcome stays unknown")
                             .arg(it->second)
                             .arg(it->second == 1 ? QString() : QStringLiteral("s"))
                             .arg(station)
                             .arg(it->second == 1 ? QStringLiteral("is") : QStringLiteral("are"))
                             .arg(kMaxLaterReadBacks);
    laterDropped_.erase(it);
    return note;
}

// Starts the first read-back that is due, in queue order. Each path lowers laterDue_, or sets it
// to 0, or raises readBacks_, so the loop in submit() comes to an end.
bool WriteTracker::startLaterReadBack() {
    auto it = later_.begin();
    while (it != later_.end() && !it->due) ++it;
    // No entry is due although the count said so: the count is taken out of both totals, or
    // submit() would loop on it.
    if (it == later_.end()) {
        toSubmit_ -= laterDue_;
        laterDue_ = 0;
        return false;
    }
    --laterDue_;
    --toSubmit_;
    VarItem item;
    item.hostKey = kReadBackKey;
    // One fixed reference is enough, since just one later read-back runs at a time and
    // laterActive_ holds its details.
    item.hostRef = kLaterReadBackRef;
    item.operation = brannoc_wq::OperationRead;
    item.familyName = it->request.family;
    item.address = it->request.address;
    item.station = it->request.station;
    item.count = it->request.count;
    if (api_->addListOnceReadVar(&item) <= 0) {
        // Not taken now: it waits for the station's next return.
        it->due = false;
        return false;
    }
    // Moved out before the erase, which destroys the entry.
    laterActive_ = std::make_unique<LaterReadBack>(std::move(*it));
    later_.erase(it);
    ++readBacks_;
    return true;
}

// Settles the later read-back in laterActive_. A failure while the station is silent puts it back
// in the queue; a failure while it answers is final.
QString WriteTracker::laterCallback(int32_t status) {
    if (!laterActive_) return QString();
    --readBacks_;
    std::unique_ptr<LaterReadBack> l = std::move(laterActive_);
    if (status != brannoc_wq::StatusDone && quiet_ && quiet_(l->request.station)) {
        // Silent again: it waits for the next return, first in line.
        l->due = false;
        later_.push_front(std::move(*l));
        return QString();
    }
    if (status == brannoc_wq::StatusDone) {
        QString family = l->request.family;
        QByteArray held;
        api_->getRegisterData(&family, l->request.address, l->request.station, &held, l->request.count);
        const bool holdsWritten = held == l->request.value;
        l->outcome = laterText(heldText(l->request, held), holdsWritten);
        // The same verdict as a first read-back's: the controller holds the
        // value written, so the write is no longer one not done.
        if (holdsWritten) --notDone_;
    } else {
        l->outcome = QStringLiteral("later read back failed; outcome unknown");
    }
    // The record itself, when it is still held (for the stats file, or the
    // log once it is released); else a line of its own in the log.
    if (l->number >= first_ && l->number < count()) {
        // linesOf() adds this outcome to the record's own lines, so nothing is written separately.
        at(l->number).later = l->outcome;
    } else {
        // The record has left memory, so its number ties these lines to the ones already in the
        // log: write.7.later belongs to write.7.state.
        const QByteArray text = laterLinesOf(l->number, l->outcome, l->askedMs);
        QString error;
        if (!log_) {
            // Without a log the lines wait here for lines() to append them.
            laterLines_ += text;
        } else if (!log_->append(text, &error)) {
            logNote_ = QStringLiteral("the write log cannot be written (%1): outcomes are kept in memory "
                                      "and go to the stats file")
                           .arg(error);
            log_ = nullptr;
            laterLines_ += text;
        }
    }
    // Called once the outcome is settled; a read-back put back in the queue does not reach it.
    if (laterHook_) laterHook_(*l);
    const QString note = takeLogNote();
    const QString message =
        QStringLiteral("write %1 (asked %2) %3").arg(l->request.text, timeOfDay(l->askedMs), l->outcome);
    return note.isEmpty() ? message : message + QStringLiteral("; ") + note;
}

// Sets the state and keeps notDone_ in step, so it must run once for each write that ends. A
// broadcast counts as not done too, as nothing confirms it.
void WriteTracker::finish(int n, WriteRecord::State state) {
    at(n).state = state;
    // A write given up is counted once its read-back is over.
    if (state != WriteRecord::Done && state != WriteRecord::GivenUp) ++notDone_;
}

// The one rule for a write given up (after a time-out, or an exception
// such as 04 or 06 after which the controller may have acted): its outcome
// is unknown until the read-back; when that finds the value written, the
// outcome is that the controller holds it, and the write is not one not
// done. Another value found, or no answer, leaves it not done.
void WriteTracker::readBackOver(const WriteRecord &w) {
    if (!w.holdsValueWritten()) ++notDone_;
}

// Closes whatever is still open, so that each record has a final state for the log or the stats
// file. The write being sent becomes incomplete, pending read-backs become unknown, and waiting
// writes are marked not sent.
QStringList WriteTracker::stop() {
    if (active_ >= 0) {
        finish(active_, WriteRecord::Incomplete);
        announce(at(active_));
    }
    // Must be unset before release(), which stops at the active write.
    active_ = -1;
    for (WriteRecord &w : writes_)
        if (w.readBack == WriteRecord::ReadBackPending) {
            w.readBack = WriteRecord::ReadBackUnknown;
            readBackOver(w);
            announce(w);
        }
    readBacks_ = 0;
    while (next_ < count()) {
        finish(next_, WriteRecord::NotSent);
        // Moving next_ past the write is what lets release() treat it as finished.
        announce(at(next_++));
    }
    release();
    QStringList messages;
    // Ends a spell of refusals, or takeRefusedNote() would hold its count back for good.
    full_ = false;
    for (const QString &note : {takeLogNote(), takeRefusedNote()})
        if (!note.isEmpty()) messages << note;
    // The writes still waiting for their station to answer again keep the
    // outcome they had: unknown.
    qint64 notReadBack = laterWaiting();
    // Adds the writes that found no room in the later queue: 3 waiting and 2 dropped are reported
    // as 5.
    for (const auto &dropped : laterDropped_) notReadBack += dropped.second;
    if (notReadBack > 0)
        messages << QStringLiteral("%1 write%2 given up while %3 station did not answer %4 not read back again: "
                                   "%5 outcome stays unknown")
                        .arg(notReadBack)
                        .arg(notReadBack == 1 ? QString() : QStringLiteral("s"),
                             notReadBack == 1 ? QStringLiteral("its") : QStringLiteral("their"),
                             notReadBack == 1 ? QStringLiteral("was") : QStringLiteral("were"),
                             notReadBack == 1 ? QStringLiteral("its") : QStringLiteral("their"));
    later_.clear();
    laterActive_.reset();
    laterDropped_.clear();
    laterDue_ = 0;
    toSubmit_ = 0;
    return messages;
}

// One record as key=value lines under its run number. The callbacks line gives how many reports
// came for the write itself and the last status; read-backs are not counted in it.
QByteArray WriteTracker::linesOf(int n, const WriteRecord &w) const {
    QByteArray text = QStringLiteral("write.%1.text=%2\nwrite.%1.state=%3\nwrite.%1.callbacks=%4:%5\n")
                          .arg(n)
                          .arg(w.request.text, writeStateText(w))
                          .arg(w.callbacks)
                          .arg(w.lastStatus)
                          .toUtf8();
    if (!w.later.isEmpty()) text += laterLinesOf(n, w.later, w.askedMs);
    return text;
}

// The time asked is written in UTC with milliseconds, unlike the local time of day in the
// messages.
QByteArray WriteTracker::laterLinesOf(int n, const QString &outcome, qint64 askedMs) {
    return QStringLiteral("write.%1.later=%2\nwrite.%1.asked=%3\n")
        .arg(n)
        .arg(outcome, QDateTime::fromMSecsSinceEpoch(askedMs, Qt::UTC).toString(Qt::ISODateWithMs))
        .toUtf8();
}

// With a log, finished writes (and read back, when given up) go to it in
// order, with one write, and leave memory, so that a long run stays flat.
// Should the log fail (a full disk), they stay here, and every later
// release tries them again: the log takes them as soon as it can.
void WriteTracker::release() {
    // Without a log, records stay in memory for lines() and summaries().
    if (!log_) return;
    QByteArray text;
    size_t ready = 0;
    for (; ready < writes_.size(); ++ready) {
        const int n = first_ + static_cast<int>(ready);
        const WriteRecord &w = writes_[ready];
        // Stops at the first unfinished write, even when later ones are finished, so that the log
        // keeps the order of the numbers and first_ stays the number of the front record.
        if (n == active_ || n >= next_ || w.state == WriteRecord::Waiting || w.state == WriteRecord::Sending ||
            w.readBack == WriteRecord::ReadBackPending)
            break;
        text += linesOf(n, w);
    }
    if (ready == 0) return;
    QString error;
    // The records leave memory only after the append succeeds; on failure they stay queued, and
    // the next call builds the same lines again.
    if (!log_->append(text, &error)) {
        // The user is told at the first failure of a row, not at each retry.
        if (logFailure_.isEmpty())
            logNote_ = QStringLiteral("the write log cannot be written (%1): the outcomes are held in memory until "
                                      "it can be")
                           .arg(error);
        logFailure_ = error;
        return;
    }
    // The first append to succeed after a failure also carries the records held meanwhile; the
    // note says how many.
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
    // Keeps numbers and positions in step: with first_ at 4 and two records gone, the front one is
    // number 6.
    first_ += static_cast<int>(ready);
}

// After a failure it retries by releasing what is held, so a true result can also mean that the
// log has just caught up.
bool WriteTracker::logTakes(QString *why) {
    if (logFailure_.isEmpty()) return true;
    release();
    if (logFailure_.isEmpty()) return true;
    *why = logFailure_;
    return false;
}

// Covers just the records still in memory; with a working log, the released ones are there
// instead.
QByteArray WriteTracker::lines() const {
    QByteArray text;
    for (size_t i = 0; i < writes_.size(); ++i) text += linesOf(first_ + static_cast<int>(i), writes_[i]);
    return text + laterLines_;
}

// The last n records, oldest first: of 10 held, n = 3 starts at position 7. A negative n, or one
// of at least the number held, gives all of them, and 0 gives none.
QStringList WriteTracker::summaries(int n) const {
    QStringList out;
    const size_t from = n < 0 || static_cast<size_t>(n) >= writes_.size() ? 0 : writes_.size() - static_cast<size_t>(n);
    for (size_t i = from; i < writes_.size(); ++i) {
        const WriteRecord &w = writes_[i];
        QString line = QStringLiteral("%1: %2").arg(shortText(w.request.text), writeStateText(w));
        if (!w.later.isEmpty()) line += QStringLiteral("; ") + w.later;
        out << line;
    }
    return out;
}

}  // namespace host
