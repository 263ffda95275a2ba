// SPDX-License-Identifier: Apache-2.0
// What the gateway does with the broker's answers to its messages of QoS 1
// (gateway/delivery.h): a refusal said once a topic and counted once a
// message, a refused result held and offered again until the broker takes
// it or the set is answered on its response topic, and the bounds of what
// waits, what is handed and what is held. The reason codes are MQTT 5's
// (0x87 not authorised, 0x90 topic name invalid, 0x97 quota exceeded; 0x10
// no matching subscribers takes the message).
#include "gateway/delivery.h"

#include <gtest/gtest.h>

#include <QtCore/QStringList>

namespace {

using gateway::Delivery;
using Kind = gateway::Delivery::Kind;

Delivery::Message result(const char *topic, const char *payload, quint64 set = 0) {
    Delivery::Message m;
    m.kind = Kind::Result;
    m.topic = topic;
    m.payload = payload;
    m.set = set;
    return m;
}

class Deliveries : public ::testing::Test {
protected:
    Deliveries() : d([this](const QString &line) { said << line; }) {}
    // Hands what waits, as the gateway does: mids from 1 on.
    QVector<int> handAll() {
        QVector<int> mids;
        Delivery::Message m;
        while (d.next(&m)) {
            ++handedCount;
            d.handed(++lastMid, m, handedCount);
            mids << lastMid;
        }
        return mids;
    }
    QStringList saidWith(const char *words) const { return said.filter(QLatin1String(words)); }

    QStringList said;
    Delivery d;
    int lastMid = 0;
    quint64 handedCount = 0;
};

TEST_F(Deliveries, AReasonCodeFrom0x80OnRefusesBelowItTakes) {
    const struct {
        int reason;
        bool refused;
    } rows[] = {{0x00, false}, {0x10, false}, {0x87, true}, {0x90, true}, {0x97, true}, {0x80, true}};
    for (const auto &r : rows) {
        Delivery fresh([](const QString &) {});
        fresh.queue(result("gw/a/set/result", "{}"));
        Delivery::Message m;
        ASSERT_TRUE(fresh.next(&m));
        fresh.handed(1, m, 1);
        fresh.answered(1, r.reason);
        EXPECT_EQ(fresh.counters().refused, r.refused ? 1 : 0) << r.reason;
        EXPECT_EQ(fresh.undelivered(), r.refused ? 1 : 0) << r.reason;  // held
    }
}

// Refused twice, the topic is said once; each result is counted once,
// however often it is refused again; they are offered again after the
// interval, in order, and once taken the topic is said to be taken again.
TEST_F(Deliveries, ARefusedResultIsHeldSaidOnceAndOfferedAgainUntilTaken) {
    d.queue(result("gw/a/set/result", "first"));
    d.queue(result("gw/a/set/result", "second"));
    QVector<int> mids = handAll();
    for (int mid : mids) d.answered(mid, 0x87);
    EXPECT_EQ(d.counters().refused, 2);
    ASSERT_EQ(saidWith("refused the result on gw/a/set/result").size(), 1) << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(said.first().contains(QLatin1String("Not authorized, 0x87"))) << said.first().toStdString();
    EXPECT_EQ(d.undelivered(), 2);

    d.connected(1000);  // offered at once after a connect
    mids = handAll();
    ASSERT_EQ(mids.size(), 2);
    for (int mid : mids) d.answered(mid, 0x87);
    EXPECT_EQ(d.counters().refused, 2);
    EXPECT_EQ(said.size(), 1);

    d.turn(1000 + Delivery::kOfferAgainMs - 1);
    EXPECT_TRUE(handAll().isEmpty());
    d.turn(1000 + Delivery::kOfferAgainMs);
    Delivery::Message m;
    ASSERT_TRUE(d.next(&m));
    EXPECT_EQ(m.payload, "first");
    d.handed(++lastMid, m, ++handedCount);
    ASSERT_TRUE(d.next(&m));
    EXPECT_EQ(m.payload, "second");
    d.handed(++lastMid, m, ++handedCount);
    d.answered(lastMid - 1, 0);
    d.answered(lastMid, 0);
    EXPECT_EQ(d.undelivered(), 0);
    EXPECT_EQ(saidWith("takes gw/a/set/result again").size(), 1);
    EXPECT_EQ(d.counters().dropped, 0);
}

// A set answered on its response topic is answered: its result the broker
// refused is not held, whichever answer comes first.
TEST_F(Deliveries, AnAnswerTakenOnTheResponseTopicEndsTheHoldOfItsResult) {
    for (const bool answerFirst : {false, true}) {
        Delivery fresh([](const QString &) {});
        fresh.queue(result("gw/a/set/result", "r", 7));
        Delivery::Message answer = result("reply/here", "r", 7);
        answer.kind = Kind::Answer;
        fresh.queue(answer);
        // A result of another set, refused too: held.
        fresh.queue(result("gw/a/set/result", "other", 8));
        Delivery::Message m;
        for (int mid = 1; fresh.next(&m); ++mid) fresh.handed(mid, m, mid);
        if (answerFirst) fresh.answered(2, 0);
        fresh.answered(1, 0x87);
        if (!answerFirst) fresh.answered(2, 0);
        fresh.answered(3, 0x87);
        EXPECT_EQ(fresh.undelivered(), 1) << answerFirst;
        fresh.connected(0);
        ASSERT_TRUE(fresh.next(&m));
        EXPECT_EQ(m.payload, "other");
        EXPECT_EQ(fresh.counters().refused, 2);
    }
}

// A status refused is said once and not held: the next status replaces it.
TEST_F(Deliveries, ARefusedStatusIsSaidAndNotHeld) {
    Delivery::Message status;
    status.kind = Kind::Status;
    status.topic = "gw/status";
    status.payload = "online";
    d.handed(1, status, 1);
    d.handed(2, status, 2);
    d.answered(1, 0x87);
    d.answered(2, 0x87);
    EXPECT_EQ(saidWith("refused the status on gw/status").size(), 1);
    EXPECT_EQ(d.counters().refused, 2);
    EXPECT_EQ(d.undelivered(), 0);
}

// At most kMaxHanded are handed unanswered; more wait, and go as answers
// come.
TEST_F(Deliveries, TheHandedAreBoundedAndTheRestWait) {
    for (int i = 0; i < Delivery::kMaxHanded + 10; ++i) d.queue(result("gw/a/set/result", "r"));
    QVector<int> mids = handAll();
    ASSERT_EQ(mids.size(), Delivery::kMaxHanded);
    EXPECT_EQ(d.waitingCount(), 10);
    for (int i = 0; i < 4; ++i) d.answered(mids[i], 0);
    EXPECT_EQ(handAll().size(), 4);
    EXPECT_EQ(d.waitingCount(), 6);
}

// Beyond kMaxWaiting a result is dropped: counted, the first said with its
// payload, the others as a count once a result is taken again.
TEST_F(Deliveries, AResultThatFindsNoRoomIsDroppedCountedAndSaid) {
    for (int i = 0; i < Delivery::kMaxWaiting; ++i) d.queue(result("gw/a/set/result", "r"));
    for (int i = 0; i < 3; ++i) d.queue(result("gw/a/set/result", "lost"));
    EXPECT_EQ(d.counters().dropped, 3);
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said.first().contains(QLatin1String("gw/a/set/result: not published, 1024 results wait"))) << said.first().toStdString();
    EXPECT_TRUE(said.first().endsWith(QLatin1String("lost")));
    d.turn(0);  // no room yet: nothing more said
    EXPECT_EQ(said.size(), 1);
    handAll();
    d.turn(0);
    EXPECT_EQ(saidWith("2 results more were not published").size(), 1) << said.join(QLatin1Char('\n')).toStdString();
    d.queue(result("gw/a/set/result", "r"));
    EXPECT_EQ(said.size(), 2);
}

// Beyond kMaxHeld refused results the oldest held is dropped.
TEST_F(Deliveries, TheHeldAreBounded) {
    for (int i = 0; i <= Delivery::kMaxHeld; ++i) d.queue(result("gw/a/set/result", i == 0 ? "oldest" : "r"));
    for (int mid : handAll()) d.answered(mid, 0x97);
    EXPECT_EQ(d.undelivered(), Delivery::kMaxHeld);
    EXPECT_EQ(d.counters().dropped, 1);
    ASSERT_EQ(saidWith("is dropped").size(), 1);
    EXPECT_TRUE(saidWith("is dropped").first().endsWith(QLatin1String("oldest")));
}

// No message is handed once kIdSpan messages went after the oldest one
// unanswered (the client's ids are of 16 bits).
TEST_F(Deliveries, NoMoreAreHandedBeforeAnIdOfOneUnansweredComesAgain) {
    d.queue(result("gw/a/set/result", "r"));
    Delivery::Message m;
    ASSERT_TRUE(d.next(&m));
    d.handed(9, m, 100);
    EXPECT_TRUE(d.idsFree(100 + Delivery::kIdSpan - 1));
    EXPECT_FALSE(d.idsFree(100 + Delivery::kIdSpan));
    d.answered(9, 0);
    EXPECT_TRUE(d.idsFree(100 + Delivery::kIdSpan));
}

// What is left at a stop, in words.
TEST_F(Deliveries, WhatIsUndeliveredIsSaidByKindAndTopic) {
    Delivery::Message status;
    status.kind = Kind::Status;
    status.topic = "gw/status";
    d.handed(1, status, 1);
    d.queue(result("gw/b/set/result", "r"));
    d.queue(result("gw/a/set/result", "r"));
    EXPECT_EQ(d.undeliveredText().toStdString(), "the status on gw/status; 2 set results (on gw/a/set/result, gw/b/set/result)");
}

}  // namespace
