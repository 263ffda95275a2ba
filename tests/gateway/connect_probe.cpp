// SPDX-License-Identifier: Apache-2.0
// The gateway's connection to its broker with a resolver the test gives:
// the broker's name resolves to the addresses of --address, in their order,
// whatever this machine's name service says. One round of attempts
// (gateway/broker_connection.h): "connected ADDRESS" and exit status 0 when
// an address takes the connection, else the round's failure line and exit
// status 1 (2: bad arguments). tests/integration/gateway_addresses_test.py
// runs it against mosquitto.
#include "gateway/broker_connection.h"
#include "gateway/broker_options.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <mosquitto.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr qint64 kGuardMs = 30000;

struct Probe {
    gateway::BrokerConnection *link = nullptr;
    bool connected = false;
};

void onConnect(mosquitto *, void *self, int rc) {
    auto *probe = static_cast<Probe *>(self);
    if (probe->link->connack(rc)) probe->connected = true;
}

void onLog(mosquitto *, void *self, int level, const char *text) {
    if (level == MOSQ_LOG_ERR && text) static_cast<Probe *>(self)->link->clientError(QString::fromUtf8(text));
}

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

    mosquitto_lib_init();
    int code = 1;
    {
        Probe probe;
        mosquitto *mosq = mosquitto_new(nullptr, true, &probe);
        gateway::BrokerConnection link(mosq, broker, 30, resolver);
        probe.link = &link;
        mosquitto_connect_callback_set(mosq, &onConnect);
        mosquitto_log_callback_set(mosq, &onLog);
        if (!link.setUpTls(&error)) {
            code = say(error, 2);
        } else {
            link.start();
            QElapsedTimer guard;
            guard.start();
            QString failed;
            while (!probe.connected && failed.isEmpty() && guard.elapsed() < kGuardMs) {
                failed = link.turn();
                if (!failed.isEmpty()) break;
                const int rc = mosquitto_loop(mosq, 10, 1);
                const int errorNumber = errno;
                if (rc != MOSQ_ERR_SUCCESS && !probe.connected) failed = link.loopFailed(rc, errorNumber);
            }
            if (probe.connected)
                code = say(QStringLiteral("connected ") + link.address(), 0);
            else
                code = say(failed.isEmpty() ? QStringLiteral("no outcome within the guard") : failed, 1);
        }
        mosquitto_destroy(mosq);
    }
    mosquitto_lib_cleanup();
    return code;
}
