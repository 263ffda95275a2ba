// SPDX-License-Identifier: Apache-2.0
// What the gateway tells systemd, turn by turn of its loop, on a clock of
// the test's (gateway/service_notify.h): READY=1 once ready, WATCHDOG=1
// at half the watchdog interval after it, EXTEND_TIMEOUT_USEC= at that pace
// before it, STATUS= when the state changes and with each ping; nothing
// when there is no notify socket. The interval is the one WATCHDOG_USEC
// would give: 2 s, so a ping every 1000 ms.
#include "gateway/service_notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gateway::ServiceNotify;

TEST(ServiceNotify, ReadyThenPingsAtHalfTheWatchdogAndTheStatusWhenItChanges) {
    std::vector<std::string> sent;
    ServiceNotify n([&](const QByteArray &lines) { sent.push_back(lines.toStdString()); }, 2000000);
    const QString away = QStringLiteral("broker b:1883 not connected");
    const QString up = QStringLiteral("broker b:1883 connected (MQTT 5)");
    const struct {
        qint64 nowMs;
        bool ready;
        QString state;
        const char *detail;
        std::vector<std::string> expected;  // what this turn sends
    } rows[] = {
        {0, false, away, "no cycle yet", {"STATUS=no cycle yet; broker b:1883 not connected"}},
        {999, false, away, "no cycle yet", {}},
        // Not ready yet: the start is extended while the loop turns.
        {1000, false, away, "cycle 3, last 80 ms",
         {"EXTEND_TIMEOUT_USEC=2000000\nSTATUS=cycle 3, last 80 ms; broker b:1883 not connected"}},
        {1200, false, up, "cycle 4, last 80 ms", {"STATUS=cycle 4, last 80 ms; broker b:1883 connected (MQTT 5)"}},
        {1500, true, up, "cycle 5, last 81 ms", {"READY=1\nSTATUS=cycle 5, last 81 ms; broker b:1883 connected (MQTT 5)"}},
        {2000, true, up, "cycle 6, last 81 ms", {}},
        {2499, true, up, "cycle 7, last 81 ms", {}},
        {2500, true, up, "cycle 8, last 82 ms", {"WATCHDOG=1\nSTATUS=cycle 8, last 82 ms; broker b:1883 connected (MQTT 5)"}},
        {2600, true, away, "cycle 8, last 82 ms", {"STATUS=cycle 8, last 82 ms; broker b:1883 not connected"}},
        {3500, true, away, "cycle 9, last 82 ms", {"WATCHDOG=1\nSTATUS=cycle 9, last 82 ms; broker b:1883 not connected"}},
        {4500, true, away, "cycle 9, last 82 ms", {"WATCHDOG=1\nSTATUS=cycle 9, last 82 ms; broker b:1883 not connected"}},
    };
    for (const auto &r : rows) {
        sent.clear();
        n.turn(r.nowMs, r.ready, r.state, QString::fromLatin1(r.detail));
        EXPECT_EQ(sent, r.expected) << "at " << r.nowMs << " ms";
    }
    sent.clear();
    n.stopping(QStringLiteral("stopping"));
    EXPECT_EQ(sent, std::vector<std::string>({"STOPPING=1\nSTATUS=stopping"}));
}

// Without a watchdog: no pings, the status every kStatusEveryMs and when it
// changes.
TEST(ServiceNotify, WithoutAWatchdogOnlyReadyAndTheStatus) {
    std::vector<std::string> sent;
    ServiceNotify n([&](const QByteArray &lines) { sent.push_back(lines.toStdString()); }, 0);
    const QString s = QStringLiteral("broker b:1883 connected (MQTT 5)");
    n.turn(0, true, s, QStringLiteral("cycle 1, last 80 ms"));
    n.turn(ServiceNotify::kStatusEveryMs - 1, true, s, QStringLiteral("cycle 2, last 80 ms"));
    n.turn(ServiceNotify::kStatusEveryMs, true, s, QStringLiteral("cycle 3, last 80 ms"));
    EXPECT_EQ(sent, std::vector<std::string>({"READY=1\nSTATUS=cycle 1, last 80 ms; broker b:1883 connected (MQTT 5)",
                                              "STATUS=cycle 3, last 80 ms; broker b:1883 connected (MQTT 5)"}));
}

// Not under systemd: nothing is sent, nothing is asked.
TEST(ServiceNotify, WithoutANotifySocketNothing) {
    ServiceNotify n(ServiceNotify::Send(), 2000000);
    EXPECT_FALSE(n.enabled());
    n.turn(0, true, QStringLiteral("x"), QString());
    n.stopping(QStringLiteral("x"));
}

}  // namespace
