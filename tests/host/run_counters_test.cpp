// SPDX-License-Identifier: Apache-2.0
// The per-station counters of a run, the cycle times' histogram and its
// percentiles, a window's rates and the line's busy share, and the writes
// by outcome. Replies are literal frames (their CRCs from pymodbus's
// computeCRC), times and byte counts literal numbers.
#include "host/run/run_stats.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

namespace {

using namespace host;
using brannoc_wq::ResultKind;

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

// One attempt of each way an attempt to station 1 (a read of one word, a
// 7-byte answer) ends: each is counted once, in its own counter, and the
// counters add up to the requests.
TEST(StationCounters, EachAttemptLandsInOneCounter) {
    struct Row {
        const char *what;
        ResultKind kind;
        const char *reply;
        int exception;  // what the host read of a well-formed exception reply
        LineEnd end;
        const char *counter;
    };
    const Row rows[] = {
        {"time-out, resent", ResultKind::Retry, "", 0, LineEnd::Reply, "noreply"},
        {"time-out, given up", ResultKind::NoReply, "", 0, LineEnd::Reply, "noreply"},
        {"the stop ended the wait", ResultKind::Retry, "", 0, LineEnd::Stopped, "stopped"},
        {"the port was lost", ResultKind::NoReply, "", 0, LineEnd::PortLost, "port_lost"},
        {"cut short", ResultKind::Retry, "010302", 0, LineEnd::Reply, "short"},
        {"CRC spoilt", ResultKind::Retry, "010302002A3964", 0, LineEnd::Reply, "crc_errors"},
        {"station 2's", ResultKind::Rejected, "020302002A7D9B", 0, LineEnd::Reply, "wrong_station"},
        {"busy", ResultKind::Retry, "018306C132", 0x06, LineEnd::Reply, "exceptions"},
        {"another function's exception", ResultKind::Retry, "018102C191", 0, LineEnd::Reply, "wrong_reply"},
        {"well formed, not taken", ResultKind::Rejected, "010302002A399B", 0, LineEnd::Reply, "wrong_reply"},
        {"bytes after it", ResultKind::Retry, "010302002A399B", 0, LineEnd::Suspect, "suspect"},
        {"a gateway's 0B", ResultKind::WrongLength, "01830B00F7", 0x0B, LineEnd::Reply, "exceptions"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        RunStats s;
        s.countBadAttempt(1, r.kind, hex(r.reply), 7, r.exception, r.end, 5000);
        const StationCounters c = s.station(1);
        EXPECT_EQ(c.requests(), 1);
        for (const StationCounters::Count &count : c.counts()) {
            const QByteArray word = count.first;
            if (word == "requests") continue;
            const bool retried = r.kind == ResultKind::Retry;
            const qint64 expected = word == r.counter || (word == "retries" && retried) ||
                                    (word == "giveups" && !retried);
            EXPECT_EQ(count.second, expected) << count.first;
        }
        EXPECT_EQ(s.station(2).requests(), 0);
    }
}

TEST(StationCounters, LastAnswerIsAGoodReplyOrTheStationsOwnException) {
    RunStats s;
    s.countGoodAttempt(1, 1000);
    s.countBadAttempt(1, ResultKind::Retry, QByteArray(), 7, 0, LineEnd::Reply, 2000);
    EXPECT_EQ(s.station(1).lastAnswerNs, 1000);
    s.countBadAttempt(1, ResultKind::Retry, hex("018306C132"), 7, 0x06, LineEnd::Reply, 3000);
    EXPECT_EQ(s.station(1).lastAnswerNs, 3000);
    // A gateway's "no response" is the gateway's word, not the station's.
    s.countBadAttempt(1, ResultKind::WrongLength, hex("01830B00F7"), 7, 0x0B, LineEnd::Reply, 4000);
    EXPECT_EQ(s.station(1).lastAnswerNs, 3000);
    s.countBroadcast();
    EXPECT_EQ(s.station(0).good, 1);
    EXPECT_EQ(s.station(0).lastAnswerNs, 0);
}

TEST(StationCounters, TheStatsFileLinesOfEachStationThatHadRequests) {
    RunStats s;
    s.countBadAttempt(3, ResultKind::Retry, hex("018306C132"), 7, 0x06, LineEnd::Reply, 1000000000);
    s.countGoodAttempt(3, 2000000000);
    s.countGoodAttempt(3, 3000000000);
    s.countBadAttempt(3, ResultKind::NoReply, QByteArray(), 7, 0, LineEnd::Reply, 4000000000);
    // The link's clock at 4 s is 12:00:04.000 UTC: the last answer, 3 s on
    // the link's clock, was a second earlier.
    const qint64 noonAnd4sMs = 1798200004000;  // 2026-12-25T12:00:04.000Z
    EXPECT_EQ(s.stationLines(4000000000, noonAnd4sMs),
              QByteArray("station.3.requests=4\nstation.3.good=2\nstation.3.noreply=1\nstation.3.short=0\n"
                         "station.3.crc_errors=0\nstation.3.wrong_station=0\nstation.3.wrong_reply=0\n"
                         "station.3.suspect=0\nstation.3.stopped=0\nstation.3.port_lost=0\nstation.3.exceptions=1\n"
                         "station.3.retries=1\nstation.3.giveups=1\nstation.3.exception.06=1\n"
                         "station.3.last_answer=2026-12-25T12:00:03.000Z\n"));
}

// Every state a write ends in has its one word.
TEST(WriteOutcomes, EachFinalStateHasItsWord) {
    struct Row {
        WriteRecord::State state;
        WriteRecord::ReadBack readBack;
        bool holdsWritten;
        const char *word;
    };
    const Row rows[] = {
        {WriteRecord::Done, WriteRecord::NoReadBack, false, "done"},
        {WriteRecord::Broadcast, WriteRecord::NoReadBack, false, "broadcast"},
        {WriteRecord::GivenUp, WriteRecord::ReadBackHolds, true, "given_up_held"},
        {WriteRecord::GivenUp, WriteRecord::ReadBackHolds, false, "given_up_not_held"},
        {WriteRecord::GivenUp, WriteRecord::ReadBackUnknown, false, "given_up_unknown"},
        {WriteRecord::GivenUp, WriteRecord::NoReadBack, false, "given_up_unknown"},
        {WriteRecord::RefusedByDriver, WriteRecord::NoReadBack, false, "refused"},
        {WriteRecord::RefusedByController, WriteRecord::NoReadBack, false, "refused_by_controller"},
        {WriteRecord::Incomplete, WriteRecord::NoReadBack, false, "incomplete"},
        {WriteRecord::NotSent, WriteRecord::NoReadBack, false, "not_sent"},
        {WriteRecord::Expired, WriteRecord::NoReadBack, false, "expired"},
    };
    RunStats s;
    for (const Row &r : rows) {
        WriteRecord w;
        w.state = r.state;
        w.readBack = r.readBack;
        w.holdsWritten = r.holdsWritten;
        EXPECT_STREQ(writeOutcomeWord(writeOutcomeOf(w)), r.word);
        s.countWrite(w);
    }
    EXPECT_EQ(s.writeOutcomeLines(),
              QByteArray("write_outcome.done=1\nwrite_outcome.broadcast=1\nwrite_outcome.given_up_held=1\n"
                         "write_outcome.given_up_not_held=1\nwrite_outcome.given_up_unknown=2\n"
                         "write_outcome.refused=1\nwrite_outcome.refused_by_controller=1\n"
                         "write_outcome.incomplete=1\nwrite_outcome.not_sent=1\nwrite_outcome.expired=1\n"));
}

// A bucket is exact below 128 us and at most 1/64 of its times wide above:
// its middle is within 1/128 of every time in it.
TEST(CycleTimes, TheBucketsMiddleIsNearEveryTimeInIt) {
    const qint64 timesUs[] = {0, 1, 127, 128, 129, 255, 256, 1000, 1750, 38000, 52123, 999999, 3600000000LL};
    for (qint64 us : timesUs) {
        const double middle = CycleTimes::middleUs(CycleTimes::bucketOf(us));
        EXPECT_LE(std::abs(middle - static_cast<double>(us)), qMax(0.5, us / 128.0)) << us;
    }
    EXPECT_EQ(CycleTimes::bucketOf(127), 127);
    EXPECT_EQ(CycleTimes::bucketOf(128), 128);
    EXPECT_EQ(CycleTimes::bucketOf(255), 191);
    EXPECT_EQ(CycleTimes::bucketOf(256), 192);
    // Past about 38 hours every time is in the last bucket.
    EXPECT_EQ(CycleTimes::bucketOf(1LL << 40), CycleTimes::kBuckets - 1);
}

TEST(CycleTimes, MedianAndNinetyNinthPercentileOfAWindow) {
    CycleTimes t;
    EXPECT_EQ(t.quantileMs(0.5), -1);
    for (int ms = 1; ms <= 100; ++ms) t.add(ms * 1000000LL);
    // Nearest rank: the 50th and the 99th of 1..100 ms.
    EXPECT_NEAR(t.quantileMs(0.5), 50.0, 50.0 / 128);
    EXPECT_NEAR(t.quantileMs(0.99), 99.0, 99.0 / 128);
    EXPECT_NEAR(t.quantileMs(1.0), 100.0, 100.0 / 128);
    // A window: what was added after the copy.
    const CycleTimes before = t;
    for (int i = 0; i < 99; ++i) t.add(20000000);
    t.add(900000000);
    EXPECT_NEAR(t.quantileMs(0.5, &before), 20.0, 20.0 / 128);
    EXPECT_NEAR(t.quantileMs(0.99, &before), 20.0, 20.0 / 128);
    EXPECT_NEAR(t.quantileMs(1.0, &before), 900.0, 900.0 / 128);
    EXPECT_EQ(t.quantileMs(0.5, &t), -1);
}

// A window's requests a second and the line's busy share: the requests'
// and replies' bytes at the line's settings against the window's time.
TEST(StatsWindow, RatesAndTheLinesBusyShare) {
    struct Row {
        const char *port;
        int baud;
        QSerialPort::Parity parity;
        qint64 bytes;
        double busyPercent;
    };
    const Row rows[] = {
        // 10 bits a character at 9600 baud: 960 bytes fill a second.
        {"/dev/ttyUSB0", 9600, QSerialPort::NoParity, 480, 50.0},
        {"/dev/ttyUSB0", 9600, QSerialPort::NoParity, 960, 100.0},
        // 11 bits with a parity bit.
        {"/dev/ttyUSB0", 9600, QSerialPort::EvenParity, 960, 110.0},
        {"tcp:127.0.0.1:5020", 19200, QSerialPort::NoParity, 192, 10.0},
        // The far end of modbus-tcp: is a gateway's line the host does not see.
        {"modbus-tcp:127.0.0.1:502", 9600, QSerialPort::NoParity, 480, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.port);
        SerialSettings line;
        line.portName = QLatin1String(r.port);
        line.baud = r.baud;
        line.parity = r.parity;
        RunStats s;
        s.requests = 10;
        StatsWindow w;
        w.start(s, 100, 5000000000LL);
        s.requests = 30;
        s.countCycle(8000000);
        s.countCycle(12000000);
        // Two seconds later.
        const WindowFigures f = w.figures(s, 100 + 2 * r.bytes, 7000000000LL, line);
        EXPECT_DOUBLE_EQ(f.seconds, 2.0);
        EXPECT_EQ(f.requests, 20);
        EXPECT_DOUBLE_EQ(f.requestsPerSecond, 10.0);
        EXPECT_EQ(f.cycles, 2);
        EXPECT_NEAR(f.cycleMedianMs, 8.0, 8.0 / 128);
        EXPECT_NEAR(f.cycleP99Ms, 12.0, 12.0 / 128);
        if (r.busyPercent < 0)
            EXPECT_EQ(f.busyPercent, -1);
        else
            EXPECT_NEAR(f.busyPercent, r.busyPercent, 1e-9);
    }
}

TEST(StatsWindow, TheLiveViewsSummary) {
    WindowFigures f;
    f.busyPercent = 37.4;
    f.cycleMedianMs = 38.0;
    f.cycleP99Ms = 52.04;
    f.requestsPerSecond = 112.2;
    EXPECT_EQ(summaryGroups(f),
              QStringList({QStringLiteral("line 37 % busy"), QStringLiteral("cycle 38.0 ms (p99 52.0)"),
                           QStringLiteral("112 req/s")}));
    f.busyPercent = -1;
    f.cycleMedianMs = f.cycleP99Ms = -1;
    EXPECT_EQ(summaryGroups(f), QStringList({QStringLiteral("cycle -"), QStringLiteral("112 req/s")}));
}

}  // namespace
