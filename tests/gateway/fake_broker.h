// SPDX-License-Identifier: Apache-2.0
// A broker and the gateway's client to it in one, for the gateway's tests
// (gateway/broker_client.h). It keeps every message the gateway publishes
// and, as a broker does, the last retained one of each topic (what a
// subscriber that comes later is handed); it publishes the gateway's will
// when the connection ends without a disconnect; it delivers a client's
// message to the gateway's subscription, and its retained ones again at a
// subscribe. Nothing goes on a network: every event comes from service(),
// wait() or connect(), on the caller's thread, as libmosquitto's callbacks
// come from its loop. Its socket() is an eventfd, readable while events
// wait for the next turn: the run loop's waits watch it as they watch a
// broker's socket. Its clock is the gateway's steady clock: wait(ms)
// lets ms pass, and a test moves it on (nowMs) between the turns.
//
// It answers a message of QoS 1 at the next turn, as MQTT 5 does: taken,
// or refused with the reason code refuse names for its topic; while
// answers are held (holdAnswers) it answers none. A message of QoS 1 not
// answered when the connection ends is published again after the next
// connect, before anything else, as libmosquitto sends it again (the
// messages the broker receives, published, hold it twice).
#ifndef BRANNOC_TESTS_GATEWAY_FAKE_BROKER_H
#define BRANNOC_TESTS_GATEWAY_FAKE_BROKER_H

#include "gateway/broker_client.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace gateway_test {

class FakeBroker : public gateway::BrokerClient {
public:
    FakeBroker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~FakeBroker() override {
        if (fd_ >= 0) close(fd_);
    }
    FakeBroker(const FakeBroker &) = delete;
    FakeBroker &operator=(const FakeBroker &) = delete;

    struct Message {
        QByteArray topic;
        QByteArray payload;
        int qos = 0;
        bool retain = false;
        QByteArray correlation;  // an answer's (publishReply)
        bool again = false;      // sent again after a connect
    };

    // The broker: whether a round of attempts reaches it.
    bool up = true;
    // The steady clock of the gateway under test (ms).
    qint64 nowMs = 0;
    // What the gateway published, in order, and what the broker keeps.
    QVector<Message> published;
    QHash<QByteArray, QByteArray> retained;
    // When each round of attempts began (nowMs).
    QVector<qint64> roundsAtMs;
    Will will;
    bool opened = false;
    // The broker speaks MQTT 5 (else 3.1.1: every QoS 1 message taken).
    bool v5 = true;
    // Reason codes of the broker's PUBACK, by topic (absent: 0, taken).
    QHash<QByteArray, int> refuse;
    // No PUBACK comes while this holds.
    bool holdAnswers = false;
    // The messages of QoS 1 taken (answered 0) and refused.
    int taken = 0;
    int refusedCount = 0;

    bool connected() const { return connected_; }
    // The payloads published on topic, in order.
    QList<QByteArray> on(const QByteArray &topic) const {
        QList<QByteArray> out;
        for (const Message &m : published)
            if (m.topic == topic) out << m.payload;
        return out;
    }

    // Another client publishes: the broker keeps a retained message, and
    // hands the message to the gateway's subscription at its next turn
    // (as it was published: not marked retained).
    void send(const QByteArray &topic, const QByteArray &payload, bool retain = false,
              const gateway::ReplyTo &replyTo = gateway::ReplyTo()) {
        if (retain) keep(topic, payload);
        if (!connected_ || !subscribed(topic)) return;
        later([this, topic, payload, replyTo] { events_->message(topic, payload, false, replyTo); });
    }
    // send() from another thread (while the run loop waits on its line):
    // the message is handed to the gateway's subscription at its next
    // turn, which the loop gives it once it sees the socket readable.
    void sendFromThread(const QByteArray &topic, const QByteArray &payload) {
        {
            std::lock_guard<std::mutex> hold(inboxLock_);
            inbox_.push_back({topic, payload});
        }
        wake();
    }
    // The QoS 1 messages handed and not answered.
    int unanswered() const { return static_cast<int>(inFlight_.size()); }
    // The connection ends without a disconnect (the network cut, the
    // broker gone): the broker publishes the will, the gateway hears of it
    // at its next turn.
    void drop() {
        later([this] {
            if (!connected_) return;
            connected_ = false;
            publishWill();
            events_->lost(QStringLiteral("the connection was lost"));
        });
    }
    // The gateway's process ends here (killed): the broker finds its
    // connection gone and publishes the will; the gateway hears nothing.
    void gatewayDied() {
        if (!connected_) return;
        connected_ = false;
        publishWill();
    }

    bool open(const Will &w, gateway::BrokerEvents *events, QString *) override {
        will = w;
        events_ = events;
        opened = true;
        return true;
    }
    void connect() override {
        roundsAtMs << nowMs;
        later([this] {
            if (up) {
                connected_ = true;
                subscriptions_.clear();
                const auto before = inFlight_;
                events_->connected(QStringLiteral("127.0.0.1"));
                // What was not answered goes again, after the callback.
                for (const auto &f : before) {
                    Message again = f.second;
                    again.again = true;
                    published.append(again);
                }
                answerLater();
            } else {
                events_->roundFailed(QStringLiteral("broker 127.0.0.1:1883 not connected: nothing listens; trying again"));
            }
        });
    }
    void service() override {
        ++turns;
        uint64_t count = 0;
        if (read(fd_, &count, sizeof count) < 0) count = 0;  // nothing waited
        std::vector<std::pair<QByteArray, QByteArray>> inbox;
        {
            std::lock_guard<std::mutex> hold(inboxLock_);
            inbox.swap(inbox_);
        }
        for (const auto &m : inbox)
            if (connected_ && subscribed(m.first)) events_->message(m.first, m.second, false, gateway::ReplyTo());
        // What is due now; what the events bring about comes at the next turn.
        std::deque<std::function<void()>> due;
        due.swap(due_);
        for (auto &event : due) event();
    }
    bool wait(int waitMs) override {
        nowMs += waitMs;
        service();
        return connected_;
    }
    bool publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain, int *mid) override {
        if (!connected_) return false;
        const Message m{topic, payload, qos, retain, QByteArray(), false};
        published.append(m);
        if (retain && !refuse.contains(topic)) keep(topic, payload);
        *mid = ++lastMid_;
        if (qos > 0) {
            inFlight_.push_back({*mid, m});
            answerLater();
        }
        return true;
    }
    bool publishReply(const gateway::ReplyTo &to, const QByteArray &payload, int *mid) override {
        if (!connected_ || !v5) return false;
        const Message m{to.topic, payload, 1, false, to.correlation, false};
        published.append(m);
        *mid = ++lastMid_;
        inFlight_.push_back({*mid, m});
        answerLater();
        return true;
    }
    bool mqtt5() const override { return v5; }
    // Answers held (holdAnswers) come at the next turn.
    void releaseAnswers() {
        holdAnswers = false;
        answerLater();
    }
    void subscribe(const QByteArray &pattern, int) override {
        subscriptions_ << pattern;
        for (auto it = retained.cbegin(); it != retained.cend(); ++it)
            if (matches(pattern, it.key()))
                later([this, topic = it.key(), payload = it.value()] {
                    events_->message(topic, payload, true, gateway::ReplyTo());
                });
    }
    bool wantsWrite() const override { return wantWrite; }
    int socket() const override { return fd_; }
    void disconnect() override {
        later([this] {
            if (!connected_) return;
            connected_ = false;
            events_->lost(QStringLiteral("disconnected"));
        });
    }
    void stop() override { stopped = true; }
    QString brokerText() const override { return QStringLiteral("127.0.0.1:1883"); }

    bool stopped = false;
    // What wantsWrite() says: bytes wait that the socket did not take yet.
    bool wantWrite = false;
    // The client's turns so far.
    int turns = 0;

private:
    void later(std::function<void()> event) {
        due_.push_back(std::move(event));
        wake();
    }
    void wake() {
        const uint64_t one = 1;
        if (write(fd_, &one, sizeof one) < 0) return;  // the counter full: readable already
    }
    // Every message in flight is answered at the next turn (unless held,
    // or the connection ends first).
    void answerLater() {
        later([this] {
            if (holdAnswers || !connected_) return;
            std::deque<std::pair<int, Message>> answering;
            answering.swap(inFlight_);
            for (const auto &f : answering) {
                const int reason = v5 ? refuse.value(f.second.topic, 0) : 0;
                if (reason >= gateway::kFirstRefusingReason)
                    ++refusedCount;
                else
                    ++taken;
                events_->published(f.first, reason);
            }
        });
    }
    void keep(const QByteArray &topic, const QByteArray &payload) {
        if (payload.isEmpty())
            retained.remove(topic);
        else
            retained.insert(topic, payload);
    }
    void publishWill() {
        if (will.retain) keep(will.topic, will.payload);
    }
    bool subscribed(const QByteArray &topic) const {
        for (const QByteArray &pattern : subscriptions_)
            if (matches(pattern, topic)) return true;
        return false;
    }
    // MQTT's '+' (one level) and a trailing '#' (the rest).
    static bool matches(const QByteArray &pattern, const QByteArray &topic) {
        const QList<QByteArray> p = pattern.split('/'), t = topic.split('/');
        for (int i = 0; i < p.size(); ++i) {
            if (p[i] == "#") return true;
            if (i >= t.size() || (p[i] != "+" && p[i] != t[i])) return false;
        }
        return p.size() == t.size();
    }

    int fd_;
    std::mutex inboxLock_;
    std::vector<std::pair<QByteArray, QByteArray>> inbox_;
    gateway::BrokerEvents *events_ = nullptr;
    bool connected_ = false;
    QList<QByteArray> subscriptions_;
    std::deque<std::function<void()>> due_;
    std::deque<std::pair<int, Message>> inFlight_;  // QoS 1, not answered, in order
    int lastMid_ = 0;
};

}  // namespace gateway_test

#endif  // BRANNOC_TESTS_GATEWAY_FAKE_BROKER_H
