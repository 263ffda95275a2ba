// SPDX-License-Identifier: Apache-2.0
// The gateway's decisions against a broker of the test's own
// (tests/gateway/fake_broker.h): which sets it carries out and which it
// refuses, what it publishes and when, its will, its waits between rounds
// of attempts, and the statuses and qualities it says. The run is the host
// core's own, with the built driver on a line to a small Modbus RTU server
// in the test (holding registers of station 1 over TCP, a device server's
// line), so that a set carried out reaches that server and a refused one
// does not. The gateway's clocks are the test's: the broker's turns move
// its steady clock on, each block read its time of day by 10 ms and each
// cycle's end by a second.
//
// Expected values are the server's words, the words docs/gateway.md
// promises, and times the test set.
#include "fake_broker.h"
#include "support/rtu_server.h"

#include "gateway/mqtt_gateway.h"
#include "gateway/topics.h"
#include "host/run/host_run.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>


#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <vector>

namespace {

using gateway_test::FakeBroker;
using test_support::RtuServer;

// A step of a test: once ready() holds (asked after each call of the run to
// the gateway), act() runs and the next step waits.
struct Step {
    const char *what;
    std::function<bool()> ready;
    std::function<void()> act;
};

// The gateway as the run's observer, with the test's steps between the
// run's calls to it; when the last step is done the run is asked to quit.
class Stepper : public host::RunObserver {
public:
    Stepper(gateway::MqttGateway &gateway, qint64 *utcMs) : g_(gateway), utcMs_(utcMs) {}
    std::vector<Step> steps;
    size_t next = 0;
    host::HostRun *run = nullptr;
    int cycles = 0;
    int polls = 0;
    int blocksRead = 0;
    int lastBlock = -1;  // the block just read, during its blockRead
    QMap<int, qint64> lastReadUtcMs;  // per block: the gateway's UTC clock at its last read
    int writesFinished = 0;
    bool atCycleEnd = false;  // the call is a cycle's end
    bool inPoll = false;      // the call is a turn of the gateway's
    QStringList lineEvents;

    void error(const QString &m) override {
        g_.error(m);
        step();
    }
    void note(const QString &m) override {
        g_.note(m);
        step();
    }
    void lineEvent(const QString &m) override {
        lineEvents << m;
        g_.lineEvent(m);
        step();
    }
    FILE *started(const host::HostRun &r) override { return g_.started(r); }
    bool poll(host::HostRun &r) override {
        ++polls;
        g_.poll(r);
        inPoll = true;
        step();
        inPoll = false;
        return false;
    }
    Watched watched() const override { return g_.watched(); }
    bool wantsBlocks() const override { return g_.wantsBlocks(); }
    bool blockRead(const host::HostRun &r, int block, const QByteArray &reply) override {
        ++blocksRead;
        *utcMs_ += 10;
        lastBlock = block;
        lastReadUtcMs[block] = *utcMs_;
        g_.blockRead(r, block, reply);
        step();
        lastBlock = -1;
        return true;
    }
    void cycleDone(const host::HostRun &r) override {
        *utcMs_ += 1000;
        ++cycles;
        g_.cycleDone(r);
        atCycleEnd = true;
        step();
        atCycleEnd = false;
    }
    bool turnDone(const host::HostRun &, bool, bool) override { return false; }
    bool wantsTurns() const override { return false; }
    void finished(const host::HostRun &r) override { g_.finished(r); }
    void writeFinished(const host::WriteRecord &w) override {
        ++writesFinished;
        g_.writeFinished(w);
        step();
    }
    void writeReadBackLater(const host::LaterReadBack &l) override { g_.writeReadBackLater(l); }
    // A turn of the gateway as the run gives it, from a step.
    void gatewayTurn() { g_.poll(*run); }

private:
    void step() {
        while (next < steps.size() && steps[next].ready()) {
            const auto act = steps[next++].act;
            if (act) act();
        }
        if (next == steps.size() && run) run->quit();
    }
    gateway::MqttGateway &g_;
    qint64 *utcMs_;
};

constexpr qint64 kStartUtcMs = 1798161600000;  // 2026-12-25T01:20:00.000Z

QJsonObject json(const QByteArray &payload) { return QJsonDocument::fromJson(payload).object(); }
QString resultOf(const QByteArray &payload) { return json(payload).value(QStringLiteral("result")).toString(); }

class Gateway : public ::testing::Test {
protected:
    Gateway() {
        options.libraryPath = QStringLiteral(BRANNOC_LIBRARY_FILE);
        options.serial.portName = QStringLiteral("tcp:127.0.0.1:%1").arg(server.port);
        options.serial.replyTimeoutMs = 100;
        options.retries = 0;
        options.seconds = 60;  // a guard: a step that never comes fails the test, named
        options.view = false;
        broker.prefix = QStringLiteral("gw");
    }
    gateway::GatewayClock clock() {
        return {[this] { return fake.nowMs; }, [this] { return utcMs; }};
    }
    // The gateway over the project until the last step is done.
    void run(const char *project, std::vector<Step> steps) {
        QFile f(dir.filePath(QStringLiteral("p.project")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(project);
        f.close();
        options.projectPath = f.fileName();
        gateway::MqttGateway g(options, broker, fake, clock());
        g.setPublishOptions(publishOptions);
        g.setDiagnostics(diag);
        QString error;
        ASSERT_TRUE(g.open(&error)) << error.toStdString();
        Stepper stepper(g, &utcMs);
        stepper.steps = std::move(steps);
        host::HostRun hostRun(options, &stepper);
        stepper.run = &hostRun;
        tap = &stepper;
        gw = &g;
        hostRun.exec();
        counters = g.brokerCounters();
        gw = nullptr;
        tap = nullptr;
        ASSERT_EQ(stepper.next, stepper.steps.size()) << "never came: " << stepper.steps[stepper.next].what;
    }
    // The results published on any topic.
    int resultCount() const {
        int n = 0;
        for (const FakeBroker::Message &m : fake.published) n += m.topic.endsWith("/set/result") ? 1 : 0;
        return n;
    }
    // The results published on topic/result.
    QStringList results(const char *topic) const {
        QStringList out;
        for (const QByteArray &p : fake.on(QByteArray(topic) + "/result")) out << resultOf(p);
        return out;
    }

    QTemporaryDir dir;
    RtuServer server;
    FakeBroker fake;
    host::RunOptions options;
    gateway::BrokerOptions broker;
    gateway::PublishOptions publishOptions;
    qint64 utcMs = kStartUtcMs;
    gateway::DiagOptions diag{10, QStringLiteral("9.8.7")};
    Stepper *tap = nullptr;  // during run()
    gateway::MqttGateway *gw = nullptr;  // during run()
    gateway::BrokerCounters counters;  // at the end of run()
};

const char kProject[] = "D 100 setpoint s16 rw\nD 101 limit s16\nD 110 3 trio u16 rw\nD 120 a/b s16 rw\n";

// Each set is answered on its result topic; the ones carried out reach the
// controller, in full, and the refused ones send nothing.
TEST_F(Gateway, SetsAreCarriedOutWholeOrRefusedWithNothingSent) {
    server.set(100, 0xFFFE);
    server.set(101, 500);
    server.set(110, 7);
    server.set(111, 8);
    server.set(112, 9);
    server.set(120, 5);
    const QByteArray longest = QByteArray(gateway::kMaxSetPayload - 2, ' ') + "-7";
    const struct {
        const char *topic;
        QByteArray payload;
        const char *result;
        std::vector<RtuServer::Write> writes;  // what reached the server
    } rows[] = {
        {"gw/setpoint/set", "1234", "done", {{100, {1234}}}},
        // A set writes the whole variable, never its first words alone.
        {"gw/trio/set", "1,2", "refused: 2 values given, the variable holds 3", {}},
        {"gw/trio/set", "[4, 5, 6]", "done", {{110, {4, 5, 6}}}},
        {"gw/setpoint/set", "5=6", "refused: write 'D100:s16=5=6': '5=6' is not a s16 value (-32768..32767)", {}},
        {"gw/setpoint/set", "40000", "refused: write 'D100:s16=40000': '40000' is not a s16 value (-32768..32767)", {}},
        {"gw/setpoint/set", longest, "done", {{100, {0xFFF9}}}},
        {"gw/setpoint/set", longest + ' ', "refused: the payload is longer than 4096 bytes", {}},
        // Cut in its last character: not "12".
        {"gw/setpoint/set", "12\xe2\x82", "refused: the payload is not UTF-8 text", {}},
        {"gw/setpoint/set", "12\n", "refused: the payload holds a control character", {}},
        {"gw/limit/set", "1", "refused: limit is read-only (the project does not mark it rw)", {}},
        {"gw/nothing/set", "1", "refused: no variable of the project has this topic", {}},
        // A label holding '/' is one level.
        {"gw/a_b/set", "9", "done", {{120, {9}}}},
    };
    std::vector<Step> steps{{"the values published",
                             [&] { return fake.retained.value("gw/setpoint") == "-2" && fake.retained.value("gw/a_b") == "5"; },
                             nullptr}};
    int answered = 0;
    for (const auto &r : rows) {
        steps.push_back({"a set sent", [] { return true; }, [&, &r = r] { fake.send(r.topic, r.payload); }});
        steps.push_back({r.topic, [&] { return resultCount() > answered; }, [&] { ++answered; }});
    }
    run(kProject, std::move(steps));

    std::vector<RtuServer::Write> written;
    QHash<QByteArray, int> seen;
    for (const auto &r : rows) {
        const QList<QByteArray> payloads = fake.on(QByteArray(r.topic) + "/result");
        const int i = seen[r.topic]++;
        ASSERT_LT(i, payloads.size()) << r.topic;
        const QJsonObject result = json(payloads[i]);
        EXPECT_EQ(result.value(QStringLiteral("result")).toString().toStdString(), r.result) << r.payload.left(40).toStdString();
        written.insert(written.end(), r.writes.begin(), r.writes.end());
    }
    EXPECT_EQ(server.writes(), written);
    EXPECT_FALSE(fake.retained.contains("gw/a/b"));
    // The result carries the set's payload, when it is text.
    EXPECT_EQ(json(fake.on("gw/setpoint/set/result").first()).value(QStringLiteral("value")).toString(), QStringLiteral("1234"));
}

// A set the broker kept is carried out as it comes, not again when the
// broker hands it out at the subscribe after a reconnect.
TEST_F(Gateway, ARetainedSetIsCarriedOutOnceNotAtTheResubscribe) {
    server.set(100, 5);
    run("D 100 setpoint s16 rw\n",
        {{"the value published", [&] { return fake.retained.value("gw/setpoint") == "5"; },
          [&] { fake.send("gw/setpoint/set", "77", true); }},
         {"its result", [&] { return results("gw/setpoint/set").size() == 1; }, [&] { fake.drop(); }},
         {"the broker lost", [&] { return !fake.connected(); }, [&] { fake.nowMs += gateway::MqttGateway::kFirstWaitMs; }},
         {"the retained set again", [&] { return results("gw/setpoint/set").size() == 2; }, nullptr}});
    EXPECT_EQ(results("gw/setpoint/set"),
              QStringList({QStringLiteral("done"),
                           QStringLiteral("refused: a set kept by the broker (retained) is not carried out; publish "
                                          "sets without retain")}));
    EXPECT_EQ(server.writes(), (std::vector<RtuServer::Write>{{100, {77}}}));
}

// A write that finishes while the broker is away has its result published
// once the gateway is connected again.
TEST_F(Gateway, AResultKnownWhileTheBrokerIsAwayIsPublishedAfterTheReconnect) {
    server.set(100, 5);
    run("D 100 setpoint s16 rw\n",
        {{"the value published", [&] { return fake.retained.value("gw/setpoint") == "5"; },
          [&] {
              fake.send("gw/setpoint/set", "321");
              fake.drop();
          }},
         {"the write done with the broker away", [&] { return tap->writesFinished == 1 && !fake.connected(); },
          [&] {
              EXPECT_TRUE(fake.on("gw/setpoint/set/result").isEmpty());
              fake.nowMs += gateway::MqttGateway::kFirstWaitMs;
          }},
         {"connected again", [&] { return fake.connected(); }, nullptr}});
    EXPECT_EQ(results("gw/setpoint/set"), QStringList({QStringLiteral("done")}));
    EXPECT_EQ(server.writes(), (std::vector<RtuServer::Write>{{100, {321}}}));
}

// At most kMaxSetsInFlight sets wait for their outcome; the rest of a
// flood is refused at once, and once they are answered sets are taken
// again (however many came before).
TEST_F(Gateway, AFloodIsBoundedAndTheSetsInFlightAreCountedDown) {
    server.set(100, 5);
    constexpr int kFlood = 100;
    const int taken = gateway::MqttGateway::kMaxSetsInFlight;
    run("D 100 setpoint s16 rw\n",
        {{"the value published", [&] { return fake.retained.value("gw/setpoint") == "5"; },
          [&] {
              for (int i = 1; i <= kFlood; ++i) fake.send("gw/setpoint/set", QByteArray::number(i));
          }},
         {"the flood answered", [&] { return results("gw/setpoint/set").size() == kFlood; },
          [&] { fake.send("gw/setpoint/set", "1000"); }},
         {"one set more", [&] { return results("gw/setpoint/set").size() == kFlood + 1; }, nullptr}});
    const QStringList answers = results("gw/setpoint/set");
    const QString full = QStringLiteral("refused: 64 sets wait already, the most the gateway takes");
    EXPECT_EQ(answers.count(QStringLiteral("done")), taken + 1);
    EXPECT_EQ(answers.count(full), kFlood - taken);
    EXPECT_EQ(answers.last(), QStringLiteral("done"));
    std::vector<RtuServer::Write> written;
    for (int i = 1; i <= taken; ++i) written.push_back({100, {i}});
    written.push_back({100, {1000}});
    EXPECT_EQ(server.writes(), written);
}

// A value read before is stale once its block is given up; the time it was
// last read well stays that of its last good cycle, however long it stays
// stale.
TEST_F(Gateway, LastGoodStaysWhileTheValueIsStale) {
    server.set(100, 5);
    qint64 goodMs = 0;
    int staleFrom = 0;
    run("D 100 setpoint s16\n",
        {{"good cycles", [&] { return tap->cycles >= 3 && tap->atCycleEnd; },
          [&] {
              goodMs = utcMs;
              server.mute = true;
          }},
         {"stale", [&] { return !fake.on("gw/setpoint/meta").isEmpty() &&
                                json(fake.on("gw/setpoint/meta").last()).value(QStringLiteral("quality")).toString() ==
                                    QStringLiteral("stale"); },
          [&] { staleFrom = tap->cycles; }},
         // Beyond the time after which a good value's meta is said again.
         {"stale cycles", [&] { return tap->cycles >= staleFrom + 12; }, nullptr}});
    const QList<QByteArray> metas = fake.on("gw/setpoint/meta");
    int stale = 0;
    for (const QByteArray &m : metas) {
        const QJsonObject meta = json(m);
        if (meta.value(QStringLiteral("quality")).toString() != QStringLiteral("stale")) continue;
        ++stale;
        EXPECT_EQ(meta.value(QStringLiteral("last_good")).toString(), gateway::isoTime(goodMs));
    }
    EXPECT_GE(stale, 1);
    EXPECT_EQ(json(metas.first()).value(QStringLiteral("quality")).toString(), QStringLiteral("unknown"));
}

// A slow variable (every=) is published from its own read, which comes
// before the first cycle's end, and its last_good is that read's time,
// however many cycles go by without reading it; the variable read every
// cycle has its own.
TEST_F(Gateway, ASlowValueIsPublishedAtItsReadWithItsOwnLastGood) {
    // The heartbeat says every meta again at the end: the fast value's
    // last_good then is its last cycle's, the slow one's still its read's.
    publishOptions.heartbeatMs = 60000;
    server.set(100, 5);
    server.set(200, 7);
    QList<QByteArray> slowValues;
    QMap<int, qint64> readAt;
    run("D 100 fast s16\nD 200 slow s16 every=1h\n",
        {{"cycles", [&] { return tap->cycles >= 13 && tap->atCycleEnd; },
          [&] {
              slowValues = fake.on("gw/slow");
              readAt = tap->lastReadUtcMs;
              fake.nowMs += 60000;
              tap->gatewayTurn();
          }}});
    EXPECT_EQ(slowValues, QList<QByteArray>({"7"}));
    EXPECT_EQ(server.readsFrom(200), 1);
    // The slow block follows the block read every cycle.
    ASSERT_TRUE(readAt.contains(1));
    const QList<QByteArray> slowMetas = fake.on("gw/slow/meta");
    ASSERT_FALSE(slowMetas.isEmpty());
    for (const QByteArray &m : slowMetas) {
        const QJsonObject meta = json(m);
        if (meta.value(QStringLiteral("quality")).toString() != QStringLiteral("good")) continue;
        EXPECT_EQ(meta.value(QStringLiteral("last_good")).toString(), gateway::isoTime(readAt.value(1)))
            << m.toStdString();
    }
    EXPECT_EQ(json(slowMetas.last()).value(QStringLiteral("quality")).toString(), QStringLiteral("good"));
    const QJsonObject fast = json(fake.on("gw/fast/meta").last());
    EXPECT_GE(fast.value(QStringLiteral("last_good")).toString(), gateway::isoTime(kStartUtcMs + 10000));
}

// The port lost, the statuses and the quality turn at once, not at the end
// of the cycle the loss fell in.
TEST_F(Gateway, StatusesTurnOfflineAndValuesStaleAtOnceWhenThePortIsLost) {
    // Three blocks: the port is lost on the first of a cycle.
    for (const int address : {100, 300, 500}) server.set(address, 5);
    int cyclesAtLoss = 0;
    run("D 100 a s16\nD 300 b s16\nD 500 c s16\n",
        {{"online", [&] { return fake.retained.value("gw/@1/status") == "online" && tap->atCycleEnd; },
          [&] {
              EXPECT_EQ(fake.retained.value("gw/line/status"), "online");
              cyclesAtLoss = tap->cycles;
              server.hangUp = true;
          }},
         {"the port lost", [&] { return !tap->lineEvents.isEmpty() && tap->lineEvents.last().startsWith(QStringLiteral("lost the port")); },
          [&] {
              // The gateway's next turn, before the cycle ends.
              tap->gatewayTurn();
              EXPECT_EQ(tap->cycles, cyclesAtLoss);
              EXPECT_EQ(fake.retained.value("gw/@1/status"), "offline");
              EXPECT_EQ(fake.retained.value("gw/line/status"), "offline");
              for (const char *topic : {"gw/a/meta", "gw/b/meta", "gw/c/meta"})
                  EXPECT_EQ(json(fake.retained.value(topic)).value(QStringLiteral("quality")).toString(), QStringLiteral("stale"))
                      << topic;
          }}});
}

// The quality in a variable's retained meta (or its JSON payload), "" for none.
QString retainedQuality(const FakeBroker &fake, const QByteArray &topic) {
    return json(fake.retained.value(topic)).value(QStringLiteral("quality")).toString();
}

// A value is published as soon as the reply that changed it is decoded:
// during its block's read, before the next block is read and the cycle
// ends; a block given up makes its values stale as soon, with the
// quality they have then.
TEST_F(Gateway, AValueGoesOutAfterItsBlocksReplyBeforeTheCycleEnds) {
    for (const int address : {100, 300, 500}) server.set(address, 5);
    int changedIn = -1;
    int publishedAtBlock = -1, publishedInCycle = -1;
    int staleAtBlock = -1, staleInCycle = -1;
    run("D 100 a s16\nD 300 b s16\nD 500 c s16\n",
        {{"read well", [&] { return retainedQuality(fake, "gw/c/meta") == QStringLiteral("good") && tap->atCycleEnd; },
          [&] {
              changedIn = tap->cycles;
              server.set(300, 66);
          }},
         {"the change published", [&] { return fake.retained.value("gw/b") == "66"; },
          [&] {
              publishedAtBlock = tap->lastBlock;
              publishedInCycle = tap->cycles;
              server.mute = true;
          }},
         {"stale", [&] { return retainedQuality(fake, "gw/c/meta") == QStringLiteral("stale"); },
          [&] {
              staleAtBlock = tap->lastBlock;
              staleInCycle = tap->cycles;
              EXPECT_EQ(retainedQuality(fake, "gw/a/meta"), QStringLiteral("good"));
          }}});
    // Blocks in plan order: D100, D300, D500; the cycle after the change
    // had not ended.
    EXPECT_EQ(publishedAtBlock, 1);
    EXPECT_EQ(publishedInCycle, changedIn);
    EXPECT_EQ(staleAtBlock, 2);
    EXPECT_EQ(staleInCycle, changedIn);
}

// A set that comes while a read is on the line is taken as soon as that
// exchange is over: its write is the next request, not one after the
// gateway's next timed turn.
TEST_F(Gateway, ASetThatComesDuringAnExchangeIsTheNextRequest) {
    for (const int address : {100, 300, 500}) server.set(address, 5);
    std::atomic<bool> armed{false};
    server.setOnRequest([&](const RtuServer::Request &r) {
        if (r.function == 3 && r.address == 300 && armed.exchange(false)) fake.sendFromThread("gw/a/set", "42");
    });
    // Armed at a turn of the gateway's: the next timed one is 20 ms of the
    // line's clock away, exchanges after the next read of D300.
    run("D 100 a s16 rw\nD 300 b s16\nD 500 c s16\n",
        {{"read well", [&] { return retainedQuality(fake, "gw/c/meta") == QStringLiteral("good") && tap->inPoll; },
          [&] { armed = true; }},
         {"the set done", [&] { return results("gw/a/set").size() == 1; }, nullptr}});
    server.setOnRequest(nullptr);
    EXPECT_EQ(results("gw/a/set"), QStringList{QStringLiteral("done")});
    const std::vector<RtuServer::Request> requests = server.requests();
    const auto write = std::find(requests.cbegin(), requests.cend(), RtuServer::Request{6, 100});
    ASSERT_NE(write, requests.cend());
    ASSERT_NE(write, requests.cbegin());
    EXPECT_EQ(*(write - 1), (RtuServer::Request{3, 300}));
}



// While the client holds bytes its socket did not take yet, the loop's
// waits watch the socket for output too: the client's turn comes after
// each exchange during which the socket could take them, not only at the
// timed turns (the fake's socket can always take them).
TEST_F(Gateway, WhileTheClientHasBytesToSendItsTurnComesAfterEachExchange) {
    for (const int address : {100, 300, 500}) server.set(address, 5);
    int polls0 = 0, blocks0 = 0, polls = 0, blocks = 0;
    run("D 100 a s16\nD 300 b s16\nD 500 c s16\n",
        {{"read well", [&] { return retainedQuality(fake, "gw/c/meta") == QStringLiteral("good"); },
          [&] {
              fake.wantWrite = true;
              polls0 = tap->polls;
              blocks0 = tap->blocksRead;
          }},
         {"30 blocks read", [&] { return tap->blocksRead >= blocks0 + 30; },
          [&] {
              polls = tap->polls - polls0;
              blocks = tap->blocksRead - blocks0;
              fake.wantWrite = false;
          }}});
    EXPECT_GE(polls, blocks - 2);
}

// A plant that stands still sends nothing after its values, their good
// quality and the station's status (the meta is not said again while
// nothing about it changes); one that changes sends each change once, and
// no meta with it.
TEST_F(Gateway, AQuietLineSendsNothingMoreAndAChangingOneEachChangeOnce) {
    server.set(100, 5);
    server.set(101, 6);
    int published = 0;
    int from = 0;
    std::vector<Step> steps{
        {"the values read well",
         [&] { return retainedQuality(fake, "gw/a/meta") == QStringLiteral("good") &&
                      retainedQuality(fake, "gw/b/meta") == QStringLiteral("good") &&
                      fake.retained.value("gw/line/status") == "online"; },
         [&] {
             published = fake.published.size();
             from = tap->cycles;
         }},
        // 30 cycles of a second each on the gateway's time of day.
        {"cycles of a quiet line", [&] { return tap->cycles >= from + 30; },
         [&] {
             tap->gatewayTurn();
             EXPECT_EQ(fake.published.size(), published);
         }}};
    constexpr int kChanges = 10;
    for (int k = 1; k <= kChanges; ++k) {
        steps.push_back({"a change", [] { return true; }, [&, k] { server.set(100, 100 + k); }});
        steps.push_back({"published", [&, k] { return fake.retained.value("gw/a") == QByteArray::number(100 + k); },
                         nullptr});
    }
    run("D 100 a s16\nD 101 b s16\n", std::move(steps));
    EXPECT_EQ(fake.on("gw/a").size(), 1 + kChanges);
    EXPECT_EQ(fake.on("gw/a").last(), QByteArray::number(100 + kChanges));
    EXPECT_EQ(fake.on("gw/b"), QList<QByteArray>{"6"});
    // Unknown until the first cycle, then good: two metas each.
    EXPECT_EQ(fake.on("gw/a/meta").size(), 2);
    EXPECT_EQ(fake.on("gw/b/meta").size(), 2);
}

// deadband=0.5 at scale 0.1: a value is published when it moved more
// than 0.5 from the one last published; exactly 0.5 is not more. A
// quality that changes publishes the value as it is then. The marker
// changes in the same reply as the value, and its publication shows that
// the value's turn has come.
TEST_F(Gateway, ADeadbandHoldsBackMovesUpToItsWidth) {
    const struct {
        int raw;
        const char *shown;  // published, or null
    } rows[] = {{220, nullptr}, {221, "22.1"}, {216, nullptr}, {215, "21.5"}, {219, nullptr}, {214, nullptr}};
    server.set(100, 215);
    server.set(101, 0);
    std::vector<Step> steps{{"the first value", [&] { return fake.retained.value("gw/marker") == "0"; }, nullptr}};
    int k = 0;
    for (const auto &r : rows) {
        ++k;
        steps.push_back({"a move", [] { return true; }, [&, k, raw = r.raw] {
                             server.set(100, raw);
                             server.set(101, k);
                         }});
        steps.push_back({"its turn", [&, k] { return fake.retained.value("gw/marker") == QByteArray::number(k); },
                         nullptr});
    }
    steps.push_back({"muted", [] { return true; }, [&] { server.mute = true; }});
    steps.push_back({"stale", [&] { return retainedQuality(fake, "gw/t/meta") == QStringLiteral("stale"); }, nullptr});
    run("D 100 t s16 scale=0.1 deadband=0.5\nD 101 marker s16\n", std::move(steps));
    QList<QByteArray> expected{"21.5"};
    for (const auto &r : rows)
        if (r.shown) expected << r.shown;
    // 21.4, held back, is published as the value turns stale.
    expected << "21.4";
    EXPECT_EQ(fake.on("gw/t"), expected);
}

// --heartbeat: every value and meta is published again once its last
// message is that old on the gateway's clock, and not before.
TEST_F(Gateway, AHeartbeatPublishesAgainOnceTheLastMessageIsThatOld) {
    publishOptions.heartbeatMs = 5000;
    server.set(100, 5);
    run("D 100 a s16\n",
        {{"read well", [&] { return retainedQuality(fake, "gw/a/meta") == QStringLiteral("good"); },
          [&] {
              const int values = fake.on("gw/a").size(), metas = fake.on("gw/a/meta").size();
              fake.nowMs += 4999;
              tap->gatewayTurn();
              EXPECT_EQ(fake.on("gw/a").size(), values);
              EXPECT_EQ(fake.on("gw/a/meta").size(), metas);
              fake.nowMs += 1;
              tap->gatewayTurn();
              EXPECT_EQ(fake.on("gw/a").size(), values + 1);
              EXPECT_EQ(fake.on("gw/a/meta").size(), metas + 1);
              EXPECT_EQ(fake.on("gw/a").last(), "5");
              fake.nowMs += 4999;
              tap->gatewayTurn();
              EXPECT_EQ(fake.on("gw/a").size(), values + 1);
              fake.nowMs += 1;
              tap->gatewayTurn();
              EXPECT_EQ(fake.on("gw/a").size(), values + 2);
          }}});
}

// --payload json and --group station: the value with its unit, quality
// and times; several values as an array; a float that is no number as
// its own quality, never a number; a value never read (M: the server
// answers no bit read) with no value message at all; one object a station.
TEST_F(Gateway, JsonPayloadsAndAStationsGroup) {
    publishOptions.payload = gateway::PayloadKind::Json;
    publishOptions.groupByStation = true;
    server.set(100, 215);
    for (const int a : {110, 111, 112}) server.set(a, a - 103);
    server.set(120, 0x0000);
    server.set(121, 0x7FC0);  // f32 NaN, low word first
    QByteArray good;
    run("D 100 temp s16 scale=0.1 unit=°C decimals=1\nD 110 3 trio u16\nD 120 f f32\nM 5 never\n",
        {{"read well", [&] { return retainedQuality(fake, "gw/temp") == QStringLiteral("good") &&
                                    retainedQuality(fake, "gw/f") == QStringLiteral("nan"); },
          [&] {
              good = fake.retained.value("gw/temp");
              server.set(121, 0x7F80);  // infinity
          }},
         {"infinity", [&] { return retainedQuality(fake, "gw/f") == QStringLiteral("inf"); },
          [&] { server.mute = true; }},
         {"stale", [&] { return retainedQuality(fake, "gw/temp") == QStringLiteral("stale"); }, nullptr}});
    const QString time = json(good).value(QStringLiteral("time")).toString();
    EXPECT_TRUE(time.endsWith(QLatin1Char('Z'))) << good.constData();
    EXPECT_EQ(QString::fromUtf8(good), QStringLiteral("{\"value\":21.5,\"unit\":\"°C\",\"quality\":\"good\",\"time\":\"%1\","
                                                      "\"last_good\":\"%1\"}")
                                           .arg(time));
    const QByteArray trio = fake.on("gw/trio").first();
    EXPECT_TRUE(trio.startsWith("{\"value\":[7,8,9],\"quality\":\"good\",")) << trio.constData();
    const QList<QByteArray> f = fake.on("gw/f");
    ASSERT_GE(f.size(), 2);
    EXPECT_TRUE(f[0].startsWith("{\"value\":\"nan\",\"quality\":\"nan\",")) << f[0].constData();
    EXPECT_TRUE(f[1].startsWith("{\"value\":\"inf\",\"quality\":\"inf\",")) << f[1].constData();
    EXPECT_TRUE(fake.on("gw/never").isEmpty());
    EXPECT_EQ(retainedQuality(fake, "gw/never/meta"), QStringLiteral("unknown"));
    // Stale: the value last read, the time it was last good.
    const QJsonObject stale = json(fake.retained.value("gw/temp"));
    EXPECT_EQ(stale.value(QStringLiteral("value")).toDouble(), 21.5);
    EXPECT_EQ(stale.value(QStringLiteral("last_good")).toString().isEmpty(), false);
    EXPECT_LT(stale.value(QStringLiteral("last_good")).toString(), stale.value(QStringLiteral("time")).toString());
    // The group: the first with every value read, then as they changed.
    const QList<QByteArray> groups = fake.on("gw/@1/values");
    const auto withNan = std::find_if(groups.cbegin(), groups.cend(), [](const QByteArray &g) {
        return g.contains("\"f\":\"nan\"");
    });
    ASSERT_NE(withNan, groups.cend());
    EXPECT_TRUE(withNan->endsWith(",\"values\":{\"temp\":21.5,\"trio\":[7,8,9],\"f\":\"nan\"},\"quality\":{\"temp\":"
                                  "\"good\",\"trio\":\"good\",\"f\":\"nan\",\"never\":\"unknown\"}}"))
        << withNan->constData();
    EXPECT_TRUE(json(groups.last()).value(QStringLiteral("quality")).toObject().value(QStringLiteral("temp")) ==
                QStringLiteral("stale"));
    EXPECT_LE(groups.size(), 6) << "one a change, not one a cycle";
}

// PREFIX/diag comes every --diag-interval of the gateway's steady clock,
// retained, with the window since the last one, and once more at the end,
// acknowledged; a connection made again is counted.
TEST_F(Gateway, TheDiagnosticsComeEveryIntervalAndOnceMoreAtTheEnd) {
    server.set(100, 5);
    auto diags = [&] {
        QVector<FakeBroker::Message> out;
        for (const FakeBroker::Message &m : fake.published)
            if (m.topic == "gw/diag") out << m;
        return out;
    };
    run("D 100 setpoint s16 rw\n",
        {{"the value published", [&] { return fake.retained.value("gw/setpoint") == "5"; },
          [&] {
              fake.nowMs = 9999;
              tap->gatewayTurn();
              EXPECT_TRUE(diags().isEmpty());
              fake.nowMs = 10000;
              tap->gatewayTurn();
              ASSERT_EQ(diags().size(), 1);
              const FakeBroker::Message first = diags().first();
              EXPECT_TRUE(first.retain);
              EXPECT_EQ(first.qos, 0);
              const QJsonObject d = json(first.payload);
              EXPECT_EQ(d.value(QStringLiteral("version")).toString(), QStringLiteral("9.8.7"));
              EXPECT_EQ(d.value(QStringLiteral("interval_s")).toDouble(), 10.0);
              EXPECT_EQ(d.value(QStringLiteral("uptime_s")).toDouble(), 10.0);
              const QJsonObject s1 = d.value(QStringLiteral("stations")).toObject().value(QStringLiteral("1")).toObject();
              const double requests = s1.value(QStringLiteral("requests")).toDouble();
              EXPECT_GT(requests, 0);
              EXPECT_EQ(s1.value(QStringLiteral("good")).toDouble(), requests);
              EXPECT_EQ(d.value(QStringLiteral("requests")).toDouble(), requests);
              EXPECT_EQ(d.value(QStringLiteral("requests_per_s")).toDouble(), std::round(requests) / 10);
              EXPECT_TRUE(s1.value(QStringLiteral("last_answer")).toString().endsWith(QLatin1Char('Z')));
              fake.send("gw/setpoint/set", "6");
          }},
         {"the set done", [&] { return results("gw/setpoint/set").size() == 1; }, [&] { fake.drop(); }},
         {"the broker lost", [&] { return !fake.connected(); }, [&] { fake.nowMs += gateway::MqttGateway::kFirstWaitMs; }},
         {"connected again", [&] { return fake.connected(); },
          [&] {
              fake.nowMs = 21000;
              tap->gatewayTurn();
              ASSERT_EQ(diags().size(), 2);
              const QJsonObject d = json(diags().last().payload);
              EXPECT_EQ(d.value(QStringLiteral("interval_s")).toDouble(), 11.0);
              EXPECT_EQ(d.value(QStringLiteral("broker")).toObject().value(QStringLiteral("reconnects")).toDouble(), 1);
              EXPECT_EQ(d.value(QStringLiteral("writes")).toObject().value(QStringLiteral("done")).toDouble(), 1);
          }}});
    const QVector<FakeBroker::Message> all = diags();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all.last().qos, 1);
    EXPECT_EQ(fake.retained.value("gw/diag"), all.last().payload);
    EXPECT_EQ(results("gw/setpoint/set"), QStringList({QStringLiteral("done")}));
}

// A variable whose topic is PREFIX/diag ends the run at once (exit status
// 5), unless there is no diag.
TEST_F(Gateway, ALabelThatGivesTheDiagnosticsTopicIsRefused) {
    for (const int interval : {10, 0}) {
        SCOPED_TRACE(interval);
        QFile f(dir.filePath(QStringLiteral("p.project")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("D 100 diag s16\n");
        f.close();
        options.projectPath = f.fileName();
        options.cycles = 1;
        gateway::MqttGateway g(options, broker, fake, clock());
        g.setDiagnostics({interval, QString()});
        QString error;
        ASSERT_TRUE(g.open(&error));
        host::HostRun hostRun(options, &g);
        hostRun.exec();
        EXPECT_EQ(g.topicsBad(), interval > 0);
    }
}

// Without a line: the will and the rounds of attempts, on a run that is
// never started (the gateway is told it started; no variable).
class GatewayAlone : public Gateway {
protected:
    GatewayAlone() : g(options, broker, fake, clock()), idle(options, &g) {
        QString error;
        EXPECT_TRUE(g.open(&error));
        g.started(idle);
    }
    // Turns of the gateway every stepMs of its clock, for ms: the first now.
    void turnsFor(qint64 ms, qint64 stepMs = 500) {
        for (const qint64 end = fake.nowMs + ms; fake.nowMs < end; fake.nowMs += stepMs) g.poll(idle);
    }
    gateway::MqttGateway g;
    host::HostRun idle;
};

// The broker says the gateway offline for it when it dies, and keeps that
// for a subscriber that comes later.
TEST_F(GatewayAlone, ASubscriberAfterTheGatewayDiedSeesItOffline) {
    turnsFor(1000);
    ASSERT_EQ(fake.retained.value("gw/status"), "online");
    fake.gatewayDied();
    EXPECT_EQ(fake.retained.value("gw/status"), "offline");
    EXPECT_EQ(fake.will.qos, 1);
}

// While the broker cannot be reached the wait before the next round doubles
// from 1 s to 30 s; a connection made starts it from 1 s again.
TEST_F(GatewayAlone, TheWaitBetweenRoundsDoublesAndStartsAgainAfterAConnect) {
    fake.up = false;
    turnsFor(100000);
    auto gaps = [&](int from) {
        std::vector<qint64> out;
        for (int i = from + 1; i < fake.roundsAtMs.size(); ++i) out.push_back(fake.roundsAtMs[i] - fake.roundsAtMs[i - 1]);
        return out;
    };
    EXPECT_EQ(gaps(0), (std::vector<qint64>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    fake.up = true;
    turnsFor(30000);
    ASSERT_TRUE(fake.connected());
    const int connectedRound = fake.roundsAtMs.size() - 1;
    fake.up = false;
    fake.drop();
    const qint64 lostAtMs = fake.nowMs;  // heard at the next turn
    turnsFor(10000);
    ASSERT_GE(fake.roundsAtMs.size(), connectedRound + 4);
    EXPECT_EQ(fake.roundsAtMs[connectedRound + 1] - lostAtMs, 1000);
    EXPECT_EQ(gaps(connectedRound + 1), (std::vector<qint64>{2000, 4000}));
}

// The broker refuses the result topic (MQTT 5's PUBACK "not authorised"):
// each result is counted once and held, and once the broker takes the
// topic (its ACL mended, here at the next connect) every held result is
// delivered, in order, and none twice.
TEST_F(Gateway, AResultTheBrokerRefusesIsHeldAndDeliveredOnceItTakesIt) {
    server.set(100, 5);
    const QByteArray resultTopic = "gw/setpoint/set/result";
    fake.refuse.insert(resultTopic, 0x87);
    auto refused = [&] { return fake.refusedCount; };
    run("D 100 setpoint s16 rw\n",
        {{"the value published", [&] { return fake.retained.value("gw/setpoint") == "5"; },
          [&] {
              fake.send("gw/setpoint/set", "11");
              fake.send("gw/setpoint/set", "12");
          }},
         {"both results refused", [&] { return refused() == 2; },
          [&] {
              EXPECT_EQ(gw->brokerCounters().refused, 2);
              fake.refuse.clear();
              fake.drop();
          }},
         {"the broker lost", [&] { return !fake.connected(); }, [&] { fake.nowMs += gateway::MqttGateway::kFirstWaitMs; }},
         {"the results taken", [&] { return fake.connected() && fake.taken >= 3 && fake.unanswered() == 0; }, nullptr}});
    EXPECT_EQ(results("gw/setpoint/set"), QStringList({QStringLiteral("done"), QStringLiteral("done"),
                                                       QStringLiteral("done"), QStringLiteral("done")}));
    const QList<QByteArray> sent = fake.on(resultTopic);
    ASSERT_EQ(sent.size(), 4);
    EXPECT_EQ(sent[2], sent[0]);  // the same results again, in order
    EXPECT_EQ(sent[3], sent[1]);
    EXPECT_EQ(json(sent[0]).value(QStringLiteral("value")).toString(), QStringLiteral("11"));
    EXPECT_EQ(counters.refused, 2);
    EXPECT_EQ(counters.dropped, 0);
    EXPECT_EQ(counters.reconnects, 1);
}

// A result handed to the client and not answered when the connection ends
// is the client's to send again after the reconnect; the gateway does not
// publish it a second time, and a result known while the broker was away
// follows it.
TEST_F(Gateway, AResultInFlightAtALostConnectionGoesAgainOnceAndTheOnesWhileAwayAfterIt) {
    server.set(100, 5);
    run("D 100 setpoint s16 rw\n",
        {{"the value published", [&] { return fake.retained.value("gw/setpoint") == "5"; },
          [&] {
              fake.holdAnswers = true;
              fake.send("gw/setpoint/set", "21");
          }},
         {"its result handed", [&] { return results("gw/setpoint/set").size() == 1; },
          [&] {
              fake.drop();
              fake.send("gw/setpoint/set", "22");  // heard after the loss: done while the broker is away
          }},
         {"the broker lost", [&] { return !fake.connected(); },
          [&] {
              fake.holdAnswers = false;
              fake.nowMs += gateway::MqttGateway::kFirstWaitMs;
          }},
         {"connected again, every answer in", [&] { return fake.connected() && fake.unanswered() == 0 && fake.taken >= 3; },
          nullptr}});
    QVector<FakeBroker::Message> sent;
    for (const FakeBroker::Message &m : fake.published)
        if (m.topic == "gw/setpoint/set/result") sent << m;
    ASSERT_EQ(sent.size(), 3);
    EXPECT_FALSE(sent[0].again);
    EXPECT_TRUE(sent[1].again);
    EXPECT_EQ(sent[1].payload, sent[0].payload);
    EXPECT_FALSE(sent[2].again);
    EXPECT_EQ(json(sent[2].payload).value(QStringLiteral("value")).toString(), QStringLiteral("22"));
    EXPECT_EQ(sent[0].qos, 1);
    EXPECT_FALSE(sent[0].retain);
}

// The results unanswered are bounded (Delivery::kMaxHanded): the rest
// wait in the gateway, and every one goes once the broker answers.
TEST_F(Gateway, ResultsHandedAreBoundedAndAllGoOnceTheBrokerAnswers) {
    server.set(100, 5);
    const int flood = gateway::Delivery::kMaxHanded + 100;
    int handedAtMost = 0;
    run("D 100 setpoint s16 rw\n",
        {{"the value published", [&] { return fake.retained.value("gw/setpoint") == "5"; },
          [&] {
              fake.holdAnswers = true;
              // Sets of a read-only topic: each refused at once.
              for (int i = 0; i < flood; ++i) fake.send("gw/nothing/set", QByteArray::number(i));
          }},
         {"as many handed as the bound", [&] { return fake.unanswered() >= gateway::Delivery::kMaxHanded; },
          [&] {
              handedAtMost = fake.unanswered();
              tap->gatewayTurn();
              handedAtMost = std::max(handedAtMost, fake.unanswered());
              fake.releaseAnswers();
          }},
         {"every result", [&] { return fake.on("gw/nothing/set/result").size() == flood && fake.unanswered() == 0; },
          nullptr}});
    EXPECT_LE(handedAtMost, gateway::Delivery::kMaxHanded + 1);  // the online status besides
    std::vector<int> values;
    for (const QByteArray &p : fake.on("gw/nothing/set/result")) values.push_back(json(p).value(QStringLiteral("value")).toString().toInt());
    std::vector<int> expected(flood);
    for (int i = 0; i < flood; ++i) expected[i] = i;
    EXPECT_EQ(values, expected);
}

// A set carrying a response topic (MQTT 5) is answered there too, with its
// correlation data, the same payload as its result; never on a set topic
// of the gateway's.
TEST_F(Gateway, ASetWithAResponseTopicIsAnsweredThereWithItsCorrelationData) {
    server.set(100, 5);
    run("D 100 setpoint s16 rw\nD 101 limit s16\n",
        {{"the value published", [&] { return fake.retained.value("gw/setpoint") == "5"; },
          [&] {
              fake.send("gw/setpoint/set", "31", false, {"app/replies/1", "corr-\x01\x02"});
              fake.send("gw/limit/set", "32", false, {"app/replies/2", QByteArray()});
              fake.send("gw/setpoint/set", "33", false, {"gw/limit/set", "loop"});
          }},
         {"three results", [&] { return resultCount() == 3; }, nullptr}});
    auto answers = [&](const QByteArray &topic) {
        QVector<FakeBroker::Message> out;
        for (const FakeBroker::Message &m : fake.published)
            if (m.topic == topic) out << m;
        return out;
    };
    const auto first = answers("app/replies/1");
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].correlation, QByteArray("corr-\x01\x02"));
    EXPECT_EQ(first[0].payload, fake.on("gw/setpoint/set/result").first());
    EXPECT_EQ(first[0].qos, 1);
    const auto second = answers("app/replies/2");
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(resultOf(second[0].payload), QStringLiteral("refused: limit is read-only (the project does not mark it rw)"));
    EXPECT_TRUE(answers("gw/limit/set").isEmpty());
    EXPECT_EQ(server.writes(), (std::vector<RtuServer::Write>{{100, {31}}, {100, {33}}}));
}

}  // namespace
