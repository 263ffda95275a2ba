// SPDX-License-Identifier: Apache-2.0
// The run loop as a second front end would use it: a RunObserver of its own
// hears the cycles, the writes it queued and the errors, with the built
// driver on a line to a small Modbus RTU server over TCP (a device server's
// line, tests/support/rtu_server.h). Nothing of the command line takes part.
// A variable with every= is read when due, counted at the server.
#include "host/run/host_run.h"
#include "support/rtu_server.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <set>
#include <vector>

namespace {

using namespace host;
using test_support::RtuServer;

// What a gateway would do: queue a write when first asked, keep the values
// of each cycle, keep every message.
class Recorder : public RunObserver {
public:
    void error(const QString &m) override { errors << m; }
    void note(const QString &m) override { notes << m; }
    void lineEvent(const QString &m) override { lineEvents << m; }
    FILE *started(const HostRun &) override {
        ++starts;
        return nullptr;
    }
    bool poll(HostRun &run) override {
        if (!queued) run.queueWrite(QStringLiteral("D1=9"));
        queued = true;
        return false;
    }
    void cycleDone(const HostRun &run) override { cycleValues << run.book().show(0).values.join(QLatin1Char(' ')); }
    bool turnDone(const HostRun &, bool, bool) override {
        ++turns;
        return false;
    }
    bool wantsTurns() const override { return false; }
    void finished(const HostRun &run) override {
        ++finishes;
        cyclesAtEnd = run.stats().cycles;
    }

    QStringList errors, notes, lineEvents, cycleValues;
    int starts = 0, finishes = 0, turns = 0;
    qint64 cyclesAtEnd = 0;
    bool queued = false;
};

class RunLoop : public ::testing::Test {
protected:
    RunOptions options(const QString &project) {
        RunOptions o;
        o.libraryPath = QStringLiteral(BRANNOC_LIBRARY_FILE);
        o.projectPath = dir.filePath(project);
        o.serial.portName = QStringLiteral("tcp:127.0.0.1:%1").arg(server.port);
        o.serial.replyTimeoutMs = 1000;
        o.cycles = 2;
        o.view = false;
        return o;
    }
    void writeProject(const char *name, const char *text) {
        QFile f(dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QTemporaryDir dir;
    RtuServer server;
};

TEST_F(RunLoop, AnObserverHearsTheCyclesAndTheWriteItQueued) {
    server.set(0, 0x1234);
    server.set(1, 0x5678);
    writeProject("p.project", "D 0 2 pair\n");
    const RunOptions o = options(QStringLiteral("p.project"));
    Recorder r;
    HostRun run(o, &r);
    EXPECT_EQ(run.exec(), kExitOk) << r.errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(r.errors.isEmpty());
    EXPECT_EQ(r.starts, 1);
    EXPECT_EQ(r.finishes, 1);
    EXPECT_EQ(r.turns, 0);  // it did not ask for them
    // The write went out once, as function 6 or 16 to D1 with 9.
    EXPECT_EQ(server.writes(), (std::vector<RtuServer::Write>{{1, {9}}}));
    EXPECT_TRUE(r.notes.contains(QStringLiteral("write D1=9 queued"))) << r.notes.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(r.notes.contains(QStringLiteral("write D1=9 done"))) << r.notes.join(QLatin1Char('|')).toStdString();
    // Every cycle done was heard, with the values the controller holds.
    EXPECT_EQ(r.cyclesAtEnd, 2);
    ASSERT_EQ(r.cycleValues.size(), 2);
    EXPECT_EQ(r.cycleValues.last(), QStringLiteral("4660 9"));
}

// --block-size auto: D0 and D30 are read faster apart (2 x 15 bytes and
// four 1750 us silences, 9.86 ms at 115200 baud) than in one block of 31
// words (75 bytes and two silences, 10.66 ms), which block size 32 gives;
// the run plans at 30, the largest size that keeps them apart, and says so
// at its start.
TEST_F(RunLoop, BlockSizeAutoRunsAtTheShortestCycle) {
    writeProject("p.project", "D 0\nD 30\n");
    for (const bool automatic : {false, true}) {
        RunOptions o = options(QStringLiteral("p.project"));
        o.blockSizeAuto = automatic;
        Recorder r;
        HostRun run(o, &r);
        EXPECT_EQ(run.exec(), kExitOk) << r.errors.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(run.planBlocks(), automatic ? 2 : 1);
        const QString said = QStringLiteral("--block-size auto: 30 words a request, the shortest cycle of block sizes 1 "
                                            "to 123 at 115200 baud: 9.86 ms on the wire (at 32: 10.66 ms)");
        EXPECT_EQ(r.notes.contains(said), automatic) << r.notes.join(QLatin1Char('|')).toStdString();
    }
}

TEST_F(RunLoop, FailuresBeforeTheLineComeAsErrorsWithTheirExitCodes) {
    writeProject("good.project", "D 0 1\n");
    writeProject("bad.project", "Q 0 1\n");
    struct Case {
        const char *project;
        const char *library;
        const char *write;
        int exit;
    } cases[] = {
        {"good.project", "no-such-library.so", nullptr, kExitLibraryFailed},
        {"bad.project", nullptr, nullptr, kExitBadProject},
        {"good.project", nullptr, "D0=70000", kExitBadArguments},
    };
    for (const Case &c : cases) {
        RunOptions o = options(QLatin1String(c.project));
        if (c.library) o.libraryPath = QLatin1String(c.library);
        if (c.write) o.writes << QLatin1String(c.write);
        Recorder r;
        HostRun run(o, &r);
        EXPECT_EQ(run.exec(), c.exit) << c.project;
        EXPECT_EQ(r.errors.size(), 1) << c.project;
        EXPECT_EQ(r.starts, 0) << c.project;  // the line was never opened
        EXPECT_EQ(r.finishes, 0) << c.project;
    }
    EXPECT_TRUE(server.writes().empty());
}

// A silent station is tried about once a back-off interval. One that
// answers the first half of every 6 s (in step with the interval of the
// default 300 ms time-out) was read in none of 48 such windows by tries
// exactly 6 s apart; tries spread from 3 to 9 s apart find it in many of
// them, whatever the seed, and still come once an interval on average.
TEST(ProbeTimer, TriesDoNotKeepStepWithAStationThatAnswersInWindows) {
    constexpr qint64 kSecondNs = 1000000000;
    constexpr qint64 kIntervalNs = 6 * kSecondNs;
    for (const quint64 seed : {1ULL, 2ULL, 3ULL, 42ULL, 1234567ULL}) {
        ProbeTimer probes(seed);
        std::set<qint64> windowsRead;
        int tries = 0;
        // The first try in the half that does not answer.
        for (qint64 t = 4 * kSecondNs; t < 48 * kIntervalNs; t = probes.next(t, kIntervalNs)) {
            ++tries;
            if (t % kIntervalNs < kIntervalNs / 2) windowsRead.insert(t / kIntervalNs);
        }
        EXPECT_GE(windowsRead.size(), 12u) << "seed " << seed;
        EXPECT_GE(tries, 36) << "seed " << seed;
        EXPECT_LE(tries, 60) << "seed " << seed;
    }
    // A seed repeats its draws; each within half to one and a half intervals.
    ProbeTimer a(7), b(7);
    std::set<qint64> drawn;
    for (int i = 0; i < 1000; ++i) {
        const qint64 next = a.next(kSecondNs, kIntervalNs);
        EXPECT_EQ(next, b.next(kSecondNs, kIntervalNs));
        EXPECT_GE(next, kSecondNs + kIntervalNs / 2);
        EXPECT_LE(next, kSecondNs + kIntervalNs * 3 / 2);
        drawn.insert(next);
    }
    EXPECT_GT(drawn.size(), 900u);
}

// What a front end hears of a run with slow variables.
class Hearer : public RunObserver {
public:
    void error(const QString &m) override { errors << m; }
    void note(const QString &) override {}
    void lineEvent(const QString &) override {}
    FILE *started(const HostRun &) override { return nullptr; }
    bool poll(HostRun &) override { return false; }
    void cycleDone(const HostRun &run) override {
        ++cycles;
        slowAtCycles << run.book().show(1).values.join(QLatin1Char(' '));
    }
    void valuesRead(const HostRun &run, const QVector<int> &vars) override {
        for (const int v : vars) read << QStringLiteral("%1@%2=%3").arg(v).arg(cycles).arg(run.book().show(v).values.join(QLatin1Char(' ')));
    }
    bool turnDone(const HostRun &, bool, bool) override { return false; }
    bool wantsTurns() const override { return false; }
    void finished(const HostRun &) override {}

    QStringList errors, read, slowAtCycles;
    int cycles = 0;
};

// A run of a project to its end with a Hearer; the server (RunLoop's)
// counts the reads it gets.
class SlowRun : public RunLoop {
protected:
    int runProject(const char *text, qint64 cycles, Hearer *h) {
        writeProject("slow.project", text);
        RunOptions o = options(QStringLiteral("slow.project"));
        o.cycles = cycles;
        HostRun run(o, h);
        const int code = run.exec();
        runCycles = run.stats().cycles;
        EXPECT_TRUE(h->errors.isEmpty()) << h->errors.join(QLatin1Char('\n')).toStdString();
        return code;
    }
    qint64 runCycles = 0;
};

// A slow variable is read before the first cycle and then no more within
// its every=, however many cycles go by; its reply comes to the front end
// as it arrives. --cycles waits for every slow read: seven due at the start
// (more than go between two cycles) are all read by the end of one cycle's
// run.
TEST_F(SlowRun, ASlowVariableIsReadWhenDueAndHeardAsItsReplyArrives) {
    server.set(0, 5);
    server.set(10, 77);
    Hearer h;
    EXPECT_EQ(runProject("D 0 fast\nD 10 slow every=1h\n", 6, &h), kExitOk);
    EXPECT_EQ(server.readsFrom(0), 6);
    EXPECT_EQ(server.readsFrom(10), 1);
    EXPECT_EQ(h.read, QStringList({QStringLiteral("1@0=77")}));
    EXPECT_EQ(h.slowAtCycles, QVector<QString>(6, QStringLiteral("77")).toList());
    // The server takes the next run's connection once the last one closed.
    Hearer h7;
    EXPECT_EQ(runProject("D 0 fast\nD 100 a every=1h\nD 200 b every=1h\nD 300 c every=1h\nD 400 d every=1h\n"
                         "D 500 e every=1h\nD 600 f every=1h\nD 700 g every=1h\n",
                         1, &h7),
              kExitOk);
    for (int address = 100; address <= 700; address += 100) EXPECT_EQ(server.readsFrom(address), 1) << address;
    EXPECT_EQ(h7.read.size(), 7);
    // Five went before the first cycle, two after it: the run ended then.
    EXPECT_EQ(h7.cycles, 1);
}

// With every variable slow there is no cycle of blocks read every cycle:
// the reads handed over together make one, and a read of it ends the run's
// --cycles as well.
TEST_F(SlowRun, WithOnlySlowVariablesTheirReadsMakeTheCycles) {
    server.set(10, 3);
    Hearer h;
    EXPECT_EQ(runProject("D 10 a every=1h\nD 100 b every=1h\n", 1, &h), kExitOk);
    EXPECT_EQ(server.readsFrom(10), 1);
    EXPECT_EQ(server.readsFrom(100), 1);
    EXPECT_EQ(h.cycles, 1);
    EXPECT_EQ(runCycles, 1);
}

}  // namespace
