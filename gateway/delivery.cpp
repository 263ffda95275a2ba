// SPDX-License-Identifier: Apache-2.0
#include "gateway/delivery.h"

#include "gateway/broker_client.h"

#include <QtCore/QStringList>

#include <mosquitto.h>

#include <algorithm>

namespace gateway {

namespace {

// "not authorised, 0x87"
QString reasonText(int reasonCode) {
    // The code is written in base 16, two digits wide and padded with a zero: 135 gives 0x87.
    return QStringLiteral("%1, 0x%2")
        .arg(QString::fromUtf8(mosquitto_reason_string(reasonCode)))
        .arg(reasonCode, 2, 16, QLatin1Char('0'));
}

QString topicText(const QByteArray &topic) { return QString::fromUtf8(topic); }

}  // namespace

// With kMaxWaiting waiting, the new message is the one given up and the older ones keep their
// place; held_ does the reverse in refused() and gives up its oldest. A message that finds room
// first ends a run of drops, so the count of the run is logged before anything else happens.
void Delivery::queue(const Message &m) {
    if (static_cast<int>(waiting_.size()) >= kMaxWaiting) {
        drop(m, QStringLiteral("%1 results wait for the broker already").arg(kMaxWaiting));
        return;
    }
    sayDrops();
    waiting_.push_back(m);
}

bool Delivery::next(Message *m) {
    // Whatever is in handed_ counts against kMaxHanded, a status too. False leaves *m untouched.
    if (waiting_.empty() || handed_.size() >= kMaxHanded) return false;
    *m = waiting_.front();
    waiting_.pop_front();
    return true;
}

void Delivery::handed(int mid, Message m, quint64 handedAt) {
    m.handedAt = handedAt;
    // An insert under a mid still in the table would replace that message and lose track of it;
    // idsFree() is there so that a mid is not given again so soon.
    handed_.insert(mid, m);
}

void Delivery::notTaken(const Message &m, const QString &why) {
    // Returning here keeps the answer out of counters_.dropped, and it starts no run of drops.
    if (m.kind == Kind::Answer) {
        // The result topic has the set's result all the same.
        log_(QStringLiteral("the response topic %1 of a set takes no answer (%2); the result is on the set's "
                            "result topic")
                 .arg(topicText(m.topic), why));
        return;
    }
    drop(m, why);
}

// A run of drops ends once there is room again.
void Delivery::sayDrops() {
    if (droppedUnsaid_ > 0)
        log_(QStringLiteral("%1 results more were not published, for want of room").arg(droppedUnsaid_));
    dropping_ = false;
    droppedUnsaid_ = 0;
}

// Of five drops in a row the first is logged with its payload and the other four only raise
// droppedUnsaid_; sayDrops() then logs "4 results more". counters_.dropped goes up by all five.
void Delivery::drop(const Message &m, const QString &why) {
    ++counters_.dropped;
    // One line for a run of drops: the first, then their count once a
    // result is taken again.
    if (dropping_) {
        ++droppedUnsaid_;
        return;
    }
    dropping_ = true;
    // The arg() of several strings fills the places in one pass, so a "%1" inside a topic or
    // payload stays as it is.
    log_(QStringLiteral("%1: not published, %2: %3").arg(topicText(m.topic), why, QString::fromUtf8(m.payload)));
}

void Delivery::answered(int mid, int reasonCode) {
    const auto found = handed_.find(mid);
    // A mid that is not in the table is ignored, so a second answer to the same message changes
    // nothing.
    if (found == handed_.end()) return;
    // Copied before the erase, which ends the life of the entry found points to.
    Message m = found.value();
    handed_.erase(found);
    if (reasonCode >= kFirstRefusingReason) {
        refused(m, reasonCode);
        return;
    }
    // remove() is true only when a refusal of this topic was said, so the line comes once after a
    // refusal, not for each message taken. It also lets the next refusal on the topic be said
    // again.
    if (saidRefused_.remove(m.topic)) log_(QStringLiteral("the broker takes %1 again").arg(topicText(m.topic)));
    if (m.kind == Kind::Answer) setAnswered(m.set);
}

// The set's answer reached the broker: a result of it held is not offered
// again, and one still on its way is not held when refused.
void Delivery::setAnswered(quint64 set) {
    // No test of the kind is needed here: refused() puts nothing but results into held_.
    held_.erase(std::remove_if(held_.begin(), held_.end(), [set](const Message &h) { return h.set == set; }),
                held_.end());
    // Results already waiting or handed are not taken back. The flag only makes refused() let them
    // go instead of holding them.
    for (Message &w : waiting_)
        if (w.kind == Kind::Result && w.set == set) w.answeredOtherwise = true;
    for (Message &h : handed_)
        if (h.kind == Kind::Result && h.set == set) h.answeredOtherwise = true;
}

void Delivery::refused(Message m, int reasonCode) {
    // The mark travels with the message through held_ and waiting_ back into handed_, so a result
    // refused at three offers is counted once.
    if (!m.refusedBefore) ++counters_.refused;
    // Worked out before the log line, which tells the user whether the result is kept. A refused
    // status or answer is never held.
    const bool hold = m.kind == Kind::Result && !m.answeredOtherwise;
    if (!saidRefused_.contains(m.topic) && saidRefused_.size() < kMaxTopicsSaid) {
        saidRefused_.insert(m.topic);
        const QString topic = topicText(m.topic);
        switch (m.kind) {
        case Kind::Status:
            log_(QStringLiteral("the broker refused the status on %1 (%2): check its ACL for this user")
                     .arg(topic, reasonText(reasonCode)));
            break;
        case Kind::Result:
            log_(QStringLiteral("the broker refused the result on %1 (%2): %3")
                     .arg(topic, reasonText(reasonCode),
                          hold ? QStringLiteral("kept, and offered again after each connect and every %1 s (check "
                                                "the broker's ACL for this user)")
                                     .arg(kOfferAgainMs / 1000)
                               : QStringLiteral("the set was answered on its response topic")));
            break;
        case Kind::Answer:
            log_(QStringLiteral("the broker refused the answer on the response topic %1 of a set (%2); the result "
                                "is on the set's result topic")
                     .arg(topic, reasonText(reasonCode)));
            break;
        }
    }
    if (!hold) return;
    m.refusedBefore = true;
    held_.push_back(m);
    // With 64 held, the 65th pushes out the one at the front, the longest held.
    if (static_cast<int>(held_.size()) > kMaxHeld) {
        const Message oldest = held_.front();
        held_.pop_front();
        ++counters_.dropped;
        log_(QStringLiteral("%1: the result the broker refused is dropped, %2 later ones held: %3")
                 .arg(topicText(oldest.topic))
                 .arg(kMaxHeld)
                 .arg(QString::fromUtf8(oldest.payload)));
    }
}

void Delivery::offerHeld(qint64 nowMs) {
    lastOfferMs_ = nowMs;
    // In their order, before the results that came since.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) waiting_.push_front(*it);
    held_.clear();
}

void Delivery::connected(qint64 nowMs) { offerHeld(nowMs); }

void Delivery::turn(qint64 nowMs) {
    if (dropping_ && static_cast<int>(waiting_.size()) < kMaxWaiting) sayDrops();
    // The time runs from the last offer, not from the refusal: a result refused 50 s after an
    // offer goes out again 10 s later, and one refused after a longer quiet spell goes out on the
    // next turn.
    if (!held_.empty() && nowMs - lastOfferMs_ >= kOfferAgainMs) offerHeld(nowMs);
}

bool Delivery::idsFree(quint64 handedCount) const {
    // The hash has no order, so each entry is looked at to find an old one. With a message handed
    // at count 100 unanswered, 60099 still passes and 60100 does not.
    for (const Message &m : handed_)
        if (handedCount - m.handedAt >= kIdSpan) return false;
    return true;
}

QString Delivery::undeliveredText() const {
    QStringList statuses;
    QStringList resultTopics;
    int results = 0;
    int answers = 0;
    auto count = [&](const Message &m) {
        switch (m.kind) {
        case Kind::Status:
            if (!statuses.contains(topicText(m.topic))) statuses << topicText(m.topic);
            break;
        case Kind::Result:
            ++results;
            if (!resultTopics.contains(topicText(m.topic))) resultTopics << topicText(m.topic);
            break;
        case Kind::Answer:
            ++answers;
            break;
        }
    };
    for (const Message &m : handed_) count(m);
    for (const Message &m : waiting_) count(m);
    for (const Message &m : held_) count(m);
    // Sorted because the hash gives its messages in no fixed order, and the text should not change
    // with it. Six topics give the first four and "and 2 more".
    auto some = [](QStringList topics) {
        std::sort(topics.begin(), topics.end());
        const int more = topics.size() - 4;
        QString text = topics.mid(0, 4).join(QLatin1String(", "));
        if (more > 0) text += QStringLiteral(" and %1 more").arg(more);
        return text;
    };
    QStringList parts;
    if (!statuses.isEmpty()) parts << QStringLiteral("the status on %1").arg(some(statuses));
    if (results > 0) parts << QStringLiteral("%1 set results (on %2)").arg(results).arg(some(resultTopics));
    if (answers > 0) parts << QStringLiteral("%1 answers on response topics").arg(answers);
    return parts.join(QLatin1String("; "));
}

int Delivery::resultsUndelivered() const {
    int n = static_cast<int>(waiting_.size() + held_.size());
    for (const Message &m : handed_)
        if (m.kind != Kind::Status) ++n;
    return n;
}

}  // namespace gateway
