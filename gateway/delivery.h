// SPDX-License-Identifier: Apache-2.0
// The gateway's messages of QoS 1 (the statuses, each set's result and its
// answer on a response topic) from the moment they are known until the
// broker has answered each with its PUBACK.
//
// A result (or answer) waits here until the client may take it: while the
// broker is away, and while kMaxHanded of them are handed and unanswered.
// Handed, it is the client's: a connection lost before the broker answers
// it, the client sends it again after the next connect (BrokerClient). A
// result the broker refuses (MQTT 5: not authorised, quota exceeded, topic
// name invalid) is held and offered again after every connect and every
// kOfferAgainMs, until the broker takes it or the set is answered
// otherwise (its answer on the response topic taken). Each refusal is said
// once a topic (until the broker takes that topic again) and counted once a
// message; a result that finds no room (kMaxWaiting waiting, kMaxHeld held)
// is dropped, counted and said.
#ifndef BRANNOC_GATEWAY_DELIVERY_H
#define BRANNOC_GATEWAY_DELIVERY_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <deque>
#include <functional>

namespace gateway {

// The broker's side of the gateway's counters (the diagnostics publish them).
struct BrokerCounters {
    qint64 reconnects = 0;  // connections made after the first
    qint64 refused = 0;     // messages the broker refused (its PUBACK), each once
    qint64 dropped = 0;     // results and answers given up: no room, or refused and no room to hold
};

class Delivery {
public:
    // Results and answers handed to the client and not yet answered.
    static constexpr int kMaxHanded = 256;
    // Results and answers known and not yet handed.
    static constexpr int kMaxWaiting = 1024;
    // Results the broker refused, held to be offered again.
    static constexpr int kMaxHeld = 64;
    static constexpr qint64 kOfferAgainMs = 60000;
    // Topics whose refusal was said and still holds (beyond them a refusal
    // is counted, not said).
    static constexpr int kMaxTopicsSaid = 256;
    // A client numbers its messages in 16 bits, QoS 0 ones too: no more
    // than this many are handed after the oldest message still unanswered,
    // so that no id of a message in flight is given again.
    static constexpr quint64 kIdSpan = 60000;

    enum class Kind { Status, Result, Answer };
    struct Message {
        Kind kind = Kind::Result;
        QByteArray topic;        // an answer's: the response topic
        QByteArray payload;
        QByteArray correlation;  // an answer's correlation data
        quint64 set = 0;         // the set a result or answer is of
        bool refusedBefore = false;
        bool answeredOtherwise = false;  // a result whose set's answer the broker took
        quint64 handedAt = 0;    // the count of messages handed when it was
    };
    using Log = std::function<void(const QString &)>;

    explicit Delivery(Log log) : log_(std::move(log)) {}

    // A result or answer known: it waits to be handed.
    void queue(const Message &m);
    // The next one to hand, while fewer than kMaxHanded are handed.
    bool next(Message *m);
    // The client took m as mid (handedAt: the messages handed before it,
    // this one included), or did not take it.
    void handed(int mid, Message m, quint64 handedAt);
    void notTaken(const Message &m, const QString &why);
    // The broker's answer to mid.
    void answered(int mid, int reasonCode);
    // A connection made, or a turn of the gateway while connected: the
    // results held are offered again when due.
    void connected(qint64 nowMs);
    void turn(qint64 nowMs);
    // More messages may be handed, handed so far counting them.
    bool idsFree(quint64 handedCount) const;

    // Messages not delivered: handed and unanswered, waiting, held.
    int handedCount() const { return handed_.size(); }
    int waitingCount() const { return static_cast<int>(waiting_.size()); }
    int undelivered() const { return handed_.size() + static_cast<int>(waiting_.size() + held_.size()); }
    // Results and answers not yet delivered (statuses aside): handed and
    // unanswered, waiting, held.
    int resultsUndelivered() const;
    // What is undelivered, in words ("the statuses of gw/status and 2 more;
    // 3 set results (gw/a/set/result)"); empty when nothing is.
    QString undeliveredText() const;
    const BrokerCounters &counters() const { return counters_; }
    BrokerCounters &counters() { return counters_; }

private:
    void refused(Message m, int reasonCode);
    void drop(const Message &m, const QString &why);
    void sayDrops();
    void setAnswered(quint64 set);
    void offerHeld(qint64 nowMs);

    Log log_;
    std::deque<Message> waiting_;
    QHash<int, Message> handed_;
    std::deque<Message> held_;
    QSet<QByteArray> saidRefused_;
    qint64 lastOfferMs_ = 0;
    bool dropping_ = false;     // a drop was said, and no result taken since
    qint64 droppedUnsaid_ = 0;  // the drops after it
    BrokerCounters counters_;
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_DELIVERY_H
