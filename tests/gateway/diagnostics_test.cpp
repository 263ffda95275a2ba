// SPDX-License-Identifier: Apache-2.0
// PREFIX/diag's payload from counters the test sets, against the object
// docs/gateway.md (Diagnostics) describes, and when a diag is due.
#include "gateway/diagnostics.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace {

using brannoc_wq::ResultKind;

// A parse failure is recorded without ending the test, and the caller then gets an empty object.
// Comparing parsed objects leaves key order and spacing out of the comparison.
QJsonObject json(const QByteArray &text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.constData();
    return doc.object();
}

TEST(Diagnostics, ThePayloadSaysEveryCounterByItsWord) {
    host::RunStats stats;
    // Station 1: three good replies, a busy exception resent, a time-out
    // given up; station 7: one CRC error resent. The link's clock is 10 s
    // on, the last answer at 8.5 s.
    stats.countGoodAttempt(1, 7000000000LL);
    // The reply carries function 0x83, which is 03 with the exception bit set, then code 06. It
    // must count under exceptions and under code "06", and as a retry, not a giveup.
    stats.countBadAttempt(1, ResultKind::Retry, QByteArray::fromHex("018306C132"), 7, 0x06, host::LineEnd::Reply,
                          8000000000LL);
    stats.countGoodAttempt(1, 8200000000LL);
    stats.countGoodAttempt(1, 8500000000LL);
    stats.countBadAttempt(1, ResultKind::NoReply, QByteArray(), 7, 0, host::LineEnd::Reply, 9000000000LL);
    // By its own byte count of 2 this reply is complete at seven bytes, so it belongs under
    // crc_errors and not under short. Station 7 has no good reply, so its last_answer stays null
    // although bytes came.
    stats.countBadAttempt(7, ResultKind::Retry, QByteArray::fromHex("070302002A3964"), 7, 0, host::LineEnd::Reply,
                          9500000000LL);
    host::WriteRecord done;
    done.state = host::WriteRecord::Done;
    stats.countWrite(done);
    stats.countWrite(done);
    host::WriteRecord expired;
    expired.state = host::WriteRecord::Expired;
    stats.countWrite(expired);

    gateway::DiagInput in;
    in.stats = &stats;
    // The figures carry more digits than the payload shows: 10.04 becomes 10, 52.06 becomes 52.1,
    // 37.26 becomes 37.3, and an uptime of 3723456 ms becomes 3723.5 s.
    in.window.seconds = 10.04;
    in.window.requests = 6;
    in.window.cycles = 2;
    in.window.cycleMedianMs = 38.04;
    in.window.cycleP99Ms = 52.06;
    in.window.requestsPerSecond = 0.597;
    in.window.busyPercent = 37.26;
    in.writesWaiting = 3;
    in.queues.setsInFlight = 2;
    in.queues.resultsHeld = 1;
    in.counters.reconnects = 4;
    in.counters.dropped = 5;
    // The payload names this counter "denied".
    in.counters.refused = 6;
    in.uptimeMs = 3723456;
    in.utcNowMs = 1798161610000;  // 2026-12-25T01:20:10.000Z
    // Ties the line's clock to UTC: station 1's last good reply at 8.5 s is 1.5 s old, so
    // last_answer is 01:20:10.000 less 1.5 s, 01:20:08.500. The time-out at 9 s does not move it.
    in.lineNowNs = 10000000000LL;
    in.version = QStringLiteral("1.0.0");

    // Whole objects are compared, so a missing or extra key fails, and counters at zero must be
    // present. Station 1's 5 requests are its attempts: 3 good, 1 exception, 1 without a reply.
    const QJsonObject expected = json(R"({
        "version": "1.0.0", "time": "2026-12-25T01:20:10.000Z", "uptime_s": 3723.5, "interval_s": 10,
        "cycles": 2, "cycle_ms": {"median": 38, "p99": 52.1}, "requests": 6, "requests_per_s": 0.6,
        "line_busy_percent": 37.3,
        "stations": {
          "1": {"requests": 5, "good": 3, "noreply": 1, "short": 0, "crc_errors": 0, "wrong_station": 0,
                "wrong_reply": 0, "suspect": 0, "stopped": 0, "port_lost": 0, "exceptions": 1,
                "exception_codes": {"06": 1}, "retries": 1, "giveups": 1,
                "last_answer": "2026-12-25T01:20:08.500Z"},
          "7": {"requests": 1, "good": 0, "noreply": 0, "short": 0, "crc_errors": 1, "wrong_station": 0,
                "wrong_reply": 0, "suspect": 0, "stopped": 0, "port_lost": 0, "exceptions": 0,
                "exception_codes": {}, "retries": 1, "giveups": 0, "last_answer": null}},
        "writes": {"done": 2, "broadcast": 0, "given_up_held": 0, "given_up_not_held": 0, "given_up_unknown": 0,
                   "refused": 0, "refused_by_controller": 0, "incomplete": 0, "not_sent": 0, "expired": 1},
        "queues": {"writes_waiting": 3, "sets_in_flight": 2, "results_held": 1},
        "broker": {"reconnects": 4, "dropped": 5, "denied": 6}
    })");
    EXPECT_EQ(json(gateway::diagPayload(in)), expected) << gateway::diagPayload(in).constData();

    // No cycle in the window, a modbus-tcp: line: null, not a number.
    in.window.cycleMedianMs = in.window.cycleP99Ms = -1;
    in.window.busyPercent = -1;
    const QJsonObject bare = json(gateway::diagPayload(in));
    // A missing key would read as undefined, not null, so this also requires the key to be there.
    EXPECT_TRUE(bare.value(QStringLiteral("cycle_ms")).isNull());
    EXPECT_TRUE(bare.value(QStringLiteral("line_busy_percent")).isNull());
}

TEST(Diagnostics, ADiagIsDueEveryIntervalOfTheSteadyClock) {
    host::RunStats stats;
    host::SerialSettings line;
    gateway::DiagSchedule schedule;
    schedule.setOptions({10, QStringLiteral("1.0.0")});
    EXPECT_FALSE(schedule.due(100000));  // not started
    // Started at 5000 ms with an interval of 10 s, the first diag is due at exactly 15000.
    schedule.start(stats, 0, 5000);
    EXPECT_FALSE(schedule.due(14999));
    EXPECT_TRUE(schedule.due(15000));
    stats.requests = 40;
    // Taken a second late, the window is the time really passed, 16000 - 5000 = 11 s, not the
    // nominal 10.
    const host::WindowFigures f = schedule.take(stats, 0, 16000, line);
    EXPECT_DOUBLE_EQ(f.seconds, 11.0);
    EXPECT_EQ(f.requests, 40);
    // The next window begins at the take.
    EXPECT_FALSE(schedule.due(25999));
    // Due times count from the late take, 16000 + 10000, not from the 15000 that was missed.
    EXPECT_TRUE(schedule.due(26000));
    // 0: no diag.
    gateway::DiagSchedule off;
    // With an interval of 0, start() leaves the schedule unstarted, so no time, however late,
    // makes a diag due.
    off.setOptions({0, QString()});
    off.start(stats, 0, 0);
    EXPECT_FALSE(off.due(1000000000));
    EXPECT_FALSE(off.started());
}

}  // namespace
