// SPDX-License-Identifier: Apache-2.0
#include "gateway/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace gateway {

// Builds systemd notification texts and passes them to one send function, which is empty when
// there is no socket to notify. turn() picks at most one main line for the moment (ready, ping or
// longer start), and say() adds the status to it or sends the status alone. Both work from the
// times and state last sent, so a turn with nothing due sends nothing.
ServiceNotify::ServiceNotify(Send send, qint64 watchdogUs)
    : send_(std::move(send)), watchdogUs_(watchdogUs), pingEveryMs_(qMax<qint64>(1, watchdogUs / 2000)) {}

ServiceNotify ServiceNotify::fromEnvironment() {
    const char *socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return ServiceNotify(Send(), 0);
    uint64_t watchdogUs = 0;
    // Zero or a negative result means no watchdog, so the interval goes back to 0 and turn() sends
    // no pings.
    if (sd_watchdog_enabled(0, &watchdogUs) <= 0) watchdogUs = 0;
    return ServiceNotify([](const QByteArray &lines) { sd_notify(0, lines.constData()); },
                         static_cast<qint64>(watchdogUs));
}

// The status goes with every ping and every READY=1, when it changed, and
// every kStatusEveryMs without a watchdog.
void ServiceNotify::say(QByteArray lines, const QString &state, const QString &detail, qint64 nowMs) {
    const bool due = !lines.isEmpty() || state != lastState_ ||
                     (watchdogUs_ == 0 && nowMs - lastStatusMs_ >= kStatusEveryMs);
    if (due) {
        if (!lines.isEmpty()) lines += '\n';
        lines += "STATUS=" + (detail.isEmpty() ? state : detail + QStringLiteral("; ") + state).toUtf8();
        lastState_ = state;
        lastStatusMs_ = nowMs;
    }
    if (!lines.isEmpty()) send_(lines);
}

void ServiceNotify::turn(qint64 nowMs, bool ready, const QString &state, const QString &detail) {
    if (!send_) return;
    if (!started_) {
        started_ = true;
        lastPingMs_ = nowMs;
        // Set back a full interval, so the first status is due even if the state text is empty.
        lastStatusMs_ = nowMs - kStatusEveryMs;  // the first status now
    }
    QByteArray lines;
    if (ready && !ready_) {
        ready_ = true;
        lines = "READY=1";
        lastPingMs_ = nowMs;
    } else if (watchdogUs_ > 0 && nowMs - lastPingMs_ >= pingEveryMs_) {
        // For a watchdog of 30000000 us, pingEveryMs_ is 15000.
        lastPingMs_ = nowMs;
        lines = ready_ ? QByteArray("WATCHDOG=1") : "EXTEND_TIMEOUT_USEC=" + QByteArray::number(watchdogUs_);
    }
    say(lines, state, detail, nowMs);
}

void ServiceNotify::stopping(const QString &status) {
    if (!send_) return;
    send_("STOPPING=1\nSTATUS=" + status.toUtf8());
}

}  // namespace gateway
