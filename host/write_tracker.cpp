#include "host/write_tracker.h"

#include "host/driver_names.h"
#include "host/families.h"

namespace host {

QString writeStateText(const WriteRecord &w) {
    switch (w.state) {
    case WriteRecord::Waiting: return QStringLiteral("waiting");
    case WriteRecord::Sending: return QStringLiteral("sending");
    case WriteRecord::Done: return QStringLiteral("done");
    case WriteRecord::Broadcast: return QStringLiteral("broadcast sent; not confirmed");
    case WriteRecord::Refused: return QStringLiteral("refused");
    case WriteRecord::Incomplete: return QStringLiteral("incomplete");
    case WriteRecord::NotSent: return QStringLiteral("not sent");
    case WriteRecord::GivenUp:
        switch (w.readBack) {
        case WriteRecord::ReadBackPending: return QStringLiteral("given up; reading back");
        case WriteRecord::ReadBackHolds:
            return QStringLiteral("given up; controller holds %1 (%2)")
                .arg(w.heldValues, w.holdsWritten ? QStringLiteral("the value written")
                                                  : QStringLiteral("not the value written"));
        case WriteRecord::ReadBackUnknown:
        case WriteRecord::NoReadBack: return QStringLiteral("given up; outcome unknown");
        }
    }
    return QString();
}

void WriteTracker::add(const WriteRequest &request) {
    WriteRecord w;
    w.request = request;
    writes_.append(w);
}

QStringList WriteTracker::submit() {
    QStringList messages;
    while (active_ < 0 && readBacks_ == 0 && next_ < count()) {
        const int n = next_++;
        WriteRecord &w = at(n);
        QString family = w.request.family;
        QByteArray value = w.request.value;
        const int32_t size = api_->setRegisterData(&family, w.request.address, w.request.station, &value, w.request.count);
        if (size <= 0) {
            finish(n, WriteRecord::Refused);
            messages << QStringLiteral("write %1 refused by the driver").arg(shortText(w.request.text));
            continue;
        }
        w.state = WriteRecord::Sending;
        ++queued_;
        active_ = n;
    }
    release();
    return messages;
}

void WriteTracker::frameGivenUp() {
    if (active_ >= 0) at(active_).blockGivenUp = true;
}

void WriteTracker::startReadBack(int n) {
    WriteRecord &w = at(n);
    VarItem item;
    item.hostKey = kReadBackKey;
    item.hostRef = n;
    item.operation = drv::kOperationRead;
    item.familyName = w.request.family;
    item.address = w.request.address;
    item.station = w.request.station;
    item.count = w.request.count;
    if (api_->addListOnceReadVar(&item) <= 0) {
        w.readBack = WriteRecord::ReadBackUnknown;
        return;
    }
    w.readBack = WriteRecord::ReadBackPending;
    ++readBacks_;
}

QString WriteTracker::callback(int32_t hostKey, int32_t hostRef, int32_t status) {
    if (hostKey == kReadBackKey) {
        if (hostRef < first_ || hostRef >= count()) return QString();
        WriteRecord &w = at(hostRef);
        if (w.readBack != WriteRecord::ReadBackPending) return QString();
        --readBacks_;
        if (status == drv::kStatusDone) {
            QString family = w.request.family;
            QByteArray held;
            api_->getRegisterData(&family, w.request.address, w.request.station, &held, w.request.count);
            w.readBack = WriteRecord::ReadBackHolds;
            w.heldValues = formatValues(w.request.format, held, w.request.valueCount);
            w.holdsWritten = held == w.request.value;
        } else {
            w.readBack = WriteRecord::ReadBackUnknown;
        }
        const QString message = QStringLiteral("write %1 %2").arg(shortText(w.request.text), writeStateText(w));
        release();
        return message;
    }
    if (active_ < 0) return QString();
    const int n = active_;
    WriteRecord &w = at(n);
    ++w.callbacks;
    w.lastStatus = status;
    active_ = -1;
    if (status == drv::kStatusDone && !w.blockGivenUp) {
        finish(n, w.request.station == 0 ? WriteRecord::Broadcast : WriteRecord::Done);
    } else {
        finish(n, WriteRecord::GivenUp);
        startReadBack(n);
    }
    const QString message = QStringLiteral("write %1 %2").arg(shortText(w.request.text), writeStateText(w));
    release();
    return message;
}

void WriteTracker::finish(int n, WriteRecord::State state) {
    at(n).state = state;
    if (state != WriteRecord::Done) ++notDone_;
}

void WriteTracker::stop() {
    if (active_ >= 0) finish(active_, WriteRecord::Incomplete);
    active_ = -1;
    for (WriteRecord &w : writes_)
        if (w.readBack == WriteRecord::ReadBackPending) w.readBack = WriteRecord::ReadBackUnknown;
    readBacks_ = 0;
    while (next_ < count()) finish(next_++, WriteRecord::NotSent);
    release();
}

QByteArray WriteTracker::linesOf(int n, const WriteRecord &w) const {
    return QStringLiteral("write.%1.text=%2\nwrite.%1.state=%3\nwrite.%1.callbacks=%4:%5\n")
        .arg(n)
        .arg(w.request.text, writeStateText(w))
        .arg(w.callbacks)
        .arg(w.lastStatus)
        .toUtf8();
}

// With a log, finished writes (and read back, when given up) go to it in
// order and leave memory, so that a long run stays flat.
void WriteTracker::release() {
    if (!log_ || !log_->isOpen()) return;
    while (!writes_.isEmpty() && first_ != active_ && first_ < next_) {
        const WriteRecord &w = writes_.first();
        if (w.state == WriteRecord::Waiting || w.state == WriteRecord::Sending ||
            w.readBack == WriteRecord::ReadBackPending)
            break;
        log_->write(linesOf(first_, w));
        writes_.removeFirst();
        ++first_;
    }
    log_->flush();
}

QByteArray WriteTracker::lines() const {
    QByteArray text;
    for (int i = 0; i < writes_.size(); ++i) text += linesOf(first_ + i, writes_[i]);
    return text;
}

QStringList WriteTracker::summaries(int n) const {
    QStringList out;
    const int from = n < 0 ? 0 : qMax(0, writes_.size() - n);
    for (int i = from; i < writes_.size(); ++i)
        out << QStringLiteral("%1: %2").arg(shortText(writes_[i].request.text), writeStateText(writes_[i]));
    return out;
}

}  // namespace host
