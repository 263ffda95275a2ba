// SPDX-License-Identifier: Apache-2.0
// brannoc-gateway: the project's values on an MQTT broker, and writes from
// it, over the host's core (brannoc_host_core): the same run loop, line,
// project file and write tracker as brannoc-host, with a RunObserver that
// publishes (gateway/mqtt_gateway.h). docs/gateway.md describes the topics.
#include "gateway/broker_options.h"
#include "gateway/mosquitto_client.h"
#include "gateway/mqtt_gateway.h"
#include "gateway/service_notify.h"

#include "host/run/host_run.h"
#include "host/run/line_options.h"
#include "host/run/program.h"
#include "host/run/option_values.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>

#include <cmath>
#include <csignal>
#include <cstdio>

namespace {

// Returns the exit code so that a caller can report and leave in one statement. Every such return
// comes before mosquitto_lib_init(), so there is no library state to undo.
int badArguments(const QString &message) {
    std::fprintf(stderr, "brannoc-gateway: %s\nTry 'brannoc-gateway --help'.\n", message.toLocal8Bit().constData());
    return host::kExitBadArguments;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    host::startProgram("brannoc-gateway");
    // A broker that goes away mid-write is an error of that write.
    std::signal(SIGPIPE, SIG_IGN);

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Polls the controller's project variables and publishes them to an MQTT broker; takes writes of the "
        "variables the project marks rw from PREFIX/LABEL/set (docs/gateway.md)."));
    p.addHelpOption();
    p.addVersionOption();
    // What every front end of a run takes (the line, the driver, --library,
    // --retries, --write-log, --write-max-age), as brannoc-host run does.
    p.addOptions(host::runOptionDefinitions());
    p.addOption({QStringLiteral("project"), QStringLiteral("The project file (required)."), QStringLiteral("file")});
    p.addOptions(gateway::brokerOptionDefinitions());
    // Home Assistant discovery (gateway/ha_discovery.h).
    p.addOptions({
        {QStringLiteral("ha-discovery"),
         QStringLiteral("Announce every variable to Home Assistant's MQTT discovery, retained, after every connect "
                        "(a sensor or binary sensor, or a number or switch when the project marks it rw, typed by "
                        "its unit=, class=, state= and decimals= words).")},
        {QStringLiteral("ha-prefix"), host::withDefault("Home Assistant's discovery prefix.", "homeassistant"),
         QStringLiteral("prefix")},
    });
    // What is published of the values (gateway/value_publisher.h).
    p.addOptions({
        {QStringLiteral("payload"),
         host::withDefault("The values' payload: plain (the value as text) or json ({\"value\":21.5,\"unit\":...,"
                           "\"quality\":...,\"time\":...}).",
                           "plain"),
         QStringLiteral("kind")},
        {QStringLiteral("group"),
         QStringLiteral("station: also publish PREFIX/@N/values, one retained JSON object a station with every "
                        "variable's value, when one changes."),
         QStringLiteral("station")},
        {QStringLiteral("heartbeat"),
         host::withDefault("Publish every value and meta again when it is this many seconds old.", "never"),
         QStringLiteral("seconds")},
    });
    // PREFIX/diag (gateway/diagnostics.h).
    constexpr host::IntOption kDiagInterval{"diag-interval", 0, 86400, 10};
    p.addOption({QStringLiteral("diag-interval"),
                 host::withDefault("Publish the line's and the gateway's diagnostics to PREFIX/diag, retained, every "
                                   "this many seconds (0: never).",
                                   "10"),
                 QStringLiteral("seconds")});
    // A bad command line is exit status 2, as for brannoc-host (process()
    // would exit with 1, which the service takes for a failure to restart).
    if (!p.parse(QCoreApplication::arguments())) return badArguments(p.errorText());
    if (p.isSet(QStringLiteral("help")) || p.isSet(QStringLiteral("help-all"))) p.showHelp(host::kExitOk);
    if (p.isSet(QStringLiteral("version"))) p.showVersion();
    if (!p.positionalArguments().isEmpty())
        return badArguments(QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first()));

    host::RunOptions o;
    QString error;
    o.projectPath = p.value(QStringLiteral("project"));
    if (p.value(QStringLiteral("port")).isEmpty()) return badArguments(QStringLiteral("--port is required"));
    if (o.projectPath.isEmpty() || o.projectPath == QLatin1String("-"))
        return badArguments(QStringLiteral("--project FILE is required"));
    if (!host::readRunOptions(p, &o, &error)) return badArguments(error);
    o.view = false;
    o.output = host::OutputFormat::None;

    gateway::BrokerOptions broker;
    QStringList warnings;
    if (!gateway::readBrokerOptions(p, &broker, &error, &warnings)) return badArguments(error);
    for (const QString &warning : warnings) std::fprintf(stderr, "brannoc-gateway: %s\n", warning.toLocal8Bit().constData());

    gateway::HaOptions ha;
    ha.enabled = p.isSet(QStringLiteral("ha-discovery"));
    if (p.isSet(QStringLiteral("ha-prefix"))) {
        if (!ha.enabled) return badArguments(QStringLiteral("--ha-prefix is for --ha-discovery"));
        ha.discoveryPrefix = p.value(QStringLiteral("ha-prefix"));
    }
    if (!gateway::checkPrefix(ha.discoveryPrefix, &error))
        return badArguments(QStringLiteral("--ha-prefix: a prefix of topic levels (default homeassistant): no '+', "
                                           "'#', leading '$' or empty level"));
    gateway::DiagOptions diag;
    diag.version = QLatin1String(host::kProgramVersion);
    if (!host::readIntOption(p, kDiagInterval, &diag.intervalS, &error)) return badArguments(error);
    ha.line = o.serial.portName;
    ha.version = QLatin1String(host::kProgramVersion);

    gateway::PublishOptions publish;
    const QString payload = p.value(QStringLiteral("payload"));
    if (payload == QLatin1String("json"))
        publish.payload = gateway::PayloadKind::Json;
    else if (p.isSet(QStringLiteral("payload")) && payload != QLatin1String("plain"))
        return badArguments(QStringLiteral("--payload is plain or json"));
    // Home Assistant's entities read the payload the values go with.
    ha.jsonPayload = publish.payload == gateway::PayloadKind::Json;
    if (p.isSet(QStringLiteral("group"))) {
        if (p.value(QStringLiteral("group")) != QLatin1String("station"))
            return badArguments(QStringLiteral("--group takes station (PREFIX/@N/values)"));
        publish.groupByStation = true;
    }
    if (p.isSet(QStringLiteral("heartbeat"))) {
        double seconds = 0;
        if (!host::parseSeconds(p.value(QStringLiteral("heartbeat")), &seconds) || seconds < 0.001)
            return badArguments(QStringLiteral("--heartbeat must be a number of seconds from 0.001 to %1")
                                    .arg(host::kMaxSeconds, 0, 'f', 0));
        publish.heartbeatMs = static_cast<qint64>(std::llround(seconds * 1000));
    }

    int code = host::kExitOk;
    {
        gateway::MosquittoClient client(broker);
        gateway::MqttGateway observer(o, broker, client);
        observer.setHaDiscovery(ha);
        observer.setPublishOptions(publish);
        // Under systemd (Type=notify): ready, the watchdog, the status.
        gateway::ServiceNotify notify = gateway::ServiceNotify::fromEnvironment();
        observer.setServiceNotify(&notify);
        observer.setDiagnostics(diag);
        broker.password.wipe();  // the client has its copy until libmosquitto has its own
        if (!observer.open(&error)) {
            // A TLS file that holds no certificate or key, a client that
            // cannot be made: before anything connects.
            std::fprintf(stderr, "brannoc-gateway: %s\n", error.toLocal8Bit().constData());
            code = host::kExitBadArguments;
        } else {
            host::HostRun run(o, &observer);
            code = run.exec();
            if (observer.topicsBad()) code = host::kExitBadProject;
        }
    }
    return code;
}
