// SPDX-License-Identifier: Apache-2.0
// The gateway's client (gateway/mosquitto_client.h) with a resolver the
// test gives: the broker's name resolves to the addresses of --address, in
// their order, whatever this machine's name service says. One round of
// attempts (gateway/broker_connection.h): "connected ADDRESS" and exit
// status 0 when an address takes the connection, else the round's failure
// line and exit status 1 (2: bad arguments). With --until-lost, once
// connected it goes on until the connection is lost and says "lost REASON"
// (--keepalive: the MQTT keep-alive, in seconds).
// tests/integration/gateway_connection_test.py runs it against mosquitto.
#include "gateway/broker_options.h"
#include "gateway/mosquitto_client.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <cstdio>

namespace {

constexpr qint64 kGuardMs = 30000;
constexpr int kTurnMs = 10;

// The first round's outcome.
struct Probe : gateway::BrokerEvents {
    bool over = false;
    bool connectedTo = false;
    QString said;
    void connected(const QString &address) override {
        over = connectedTo = true;
        said = QStringLiteral("connected ") + address;
    }
    void roundFailed(const QString &message) override {
        over = true;
        said = message;
    }
    void lost(const QString &reason) override {
        lostReason = reason.isEmpty() ? QStringLiteral("(no reason)") : reason;
    }
    void message(const QByteArray &, const QByteArray &, bool, const gateway::ReplyTo &) override {}
    void published(int, int) override {}
    QString lostReason;
};

int say(const QString &line, int code) {
    std::printf("%s\n", line.toLocal8Bit().constData());
    return code;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.addOptions(gateway::brokerOptionDefinitions());
    p.addOption({QStringLiteral("address"), QStringLiteral("An address the broker's name resolves to."),
                 QStringLiteral("address")});
    p.addOption({QStringLiteral("until-lost"), QStringLiteral("Once connected, wait until the connection is lost.")});
    p.addOption({QStringLiteral("keepalive"), QStringLiteral("The MQTT keep-alive (s)."), QStringLiteral("s")});
    p.process(app);
    gateway::BrokerOptions broker;
    QString error;
    QStringList warnings;
    if (!gateway::readBrokerOptions(p, &broker, &error, &warnings)) return say(error, 2);
    const QStringList addresses = p.values(QStringLiteral("address"));
    const gateway::Resolver resolver = [addresses](const QString &) {
        gateway::ResolvedHost out;
        out.addresses = addresses;
        if (addresses.isEmpty()) out.error = QStringLiteral("Name or service not known");
        return out;
    };

    const int keepAliveS = p.isSet(QStringLiteral("keepalive")) ? p.value(QStringLiteral("keepalive")).toInt()
                                                                : gateway::MosquittoClient::kKeepAliveS;
    gateway::MosquittoClient client(broker, resolver, keepAliveS);
    Probe probe;
    // The gateway's own will.
    if (!client.open({(broker.prefix + QStringLiteral("/status")).toUtf8(), "offline", 1, true}, &probe, &error))
        return say(error, 2);
    client.connect();
    QElapsedTimer guard;
    guard.start();
    while (!probe.over && guard.elapsed() < kGuardMs) {
        client.service();
        if (!probe.over) QThread::msleep(kTurnMs);
    }
    if (!probe.over) return say(QStringLiteral("no outcome within the guard"), 1);
    if (probe.connectedTo && p.isSet(QStringLiteral("until-lost"))) {
        say(probe.said, 0);
        std::fflush(stdout);
        guard.restart();
        while (probe.lostReason.isEmpty() && guard.elapsed() < kGuardMs) {
            client.service();
            if (probe.lostReason.isEmpty()) QThread::msleep(kTurnMs);
        }
        if (probe.lostReason.isEmpty()) return say(QStringLiteral("not lost within the guard"), 1);
        return say(QStringLiteral("lost ") + probe.lostReason, 0);
    }
    return say(probe.said.isEmpty() ? QStringLiteral("the round failed") : probe.said, probe.connectedTo ? 0 : 1);
}
