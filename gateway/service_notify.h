// SPDX-License-Identifier: Apache-2.0
// What the gateway tells systemd when it runs as a service of Type=notify
// (sd_notify, libsystemd): READY=1 once it has been connected to the broker
// and has read a cycle; WATCHDOG=1 from the run loop at half the interval
// the unit's WatchdogSec= gives (WATCHDOG_USEC), so that a loop that hangs
// is ended and started again by systemd; before it is ready,
// EXTEND_TIMEOUT_USEC= at the same pace (a start that waits for the broker
// lasts as long as the loop turns, and no longer once it hangs); STATUS=
// with the cycle and the broker's state, with each of them (every
// kStatusEveryMs without a watchdog) and whenever the state changes;
// STOPPING=1 at the stop. Without NOTIFY_SOCKET (not under systemd) it says
// nothing.
#ifndef BRANNOC_GATEWAY_SERVICE_NOTIFY_H
#define BRANNOC_GATEWAY_SERVICE_NOTIFY_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>

namespace gateway {

class ServiceNotify {
public:
    static constexpr qint64 kStatusEveryMs = 5000;
    using Send = std::function<void(const QByteArray &lines)>;

    // send: one notification (lines "KEY=VALUE" joined by '\n'), or none:
    // nothing is said. watchdogUs: the unit's watchdog interval, 0: none.
    ServiceNotify(Send send, qint64 watchdogUs);
    // systemd's, from this process's environment (sd_notify,
    // sd_watchdog_enabled); one that says nothing without NOTIFY_SOCKET.
    static ServiceNotify fromEnvironment();

    bool enabled() const { return bool(send_); }
    // A turn of the loop at nowMs (steady clock): ready once the gateway
    // is; state: the broker's and the line's, in words ("broker
    // 127.0.0.1:1883 connected (MQTT 5)"); detail: the cycle ("cycle 12,
    // last 84 ms"), said with the state when it is due.
    void turn(qint64 nowMs, bool ready, const QString &state, const QString &detail);
    void stopping(const QString &status);

private:
    void say(QByteArray lines, const QString &state, const QString &detail, qint64 nowMs);

    Send send_;
    qint64 watchdogUs_;
    qint64 pingEveryMs_;
    bool started_ = false;
    bool ready_ = false;
    qint64 lastPingMs_ = 0;
    qint64 lastStatusMs_ = 0;
    QString lastState_;
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_SERVICE_NOTIFY_H
