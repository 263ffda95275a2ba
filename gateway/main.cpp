// SPDX-License-Identifier: Apache-2.0
// brannoc-gateway: the project's values on an MQTT broker, and writes from
// it, over the host's core (brannoc_host_core): the same run loop, line,
// project file and write tracker as brannoc-host, with a RunObserver that
// publishes (gateway/mqtt_gateway.h). docs/gateway.md describes the topics.
#include "gateway/broker_options.h"
#include "gateway/mosquitto_client.h"
#include "gateway/mqtt_gateway.h"

#include "host/project/driver_api.h"
#include "host/run/host_run.h"
#include "host/run/line_options.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

const char kVersion[] = "1.0.0";

void onStopSignal(int) { host::requestStop(); }

int badArguments(const QString &message) {
    std::fprintf(stderr, "brannoc-gateway: %s\nTry 'brannoc-gateway --help'.\n", message.toLocal8Bit().constData());
    return host::kExitBadArguments;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brannoc-gateway"));
    QCoreApplication::setApplicationVersion(QLatin1String(kVersion));
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGPIPE, SIG_IGN);

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Polls the controller's project variables and publishes them to an MQTT broker; takes writes of the "
        "variables the project marks rw from PREFIX/LABEL/set (docs/gateway.md)."));
    p.addHelpOption();
    p.addVersionOption();
    p.addOptions(host::lineOptionDefinitions());
    p.addOptions(host::driverOptionDefinitions());
    p.addOptions({
        {QStringLiteral("project"), QStringLiteral("The project file (required)."), QStringLiteral("file")},
        {QStringLiteral("library"),
         QStringLiteral("The driver library to load (default: the one built or installed with this program)."),
         QStringLiteral("file")},
        {QStringLiteral("retries"), host::withDefault("Resends after a bad reply.", "3"), QStringLiteral("n")},
        {QStringLiteral("write-log"),
         QStringLiteral("Append each write's outcome here as it finishes, and keep no record of it in memory "
                        "(without it, the outcomes of at most 65536 writes are kept, and later sets are refused; "
                        "a link is refused)."),
         QStringLiteral("file")},
        host::writeMaxAgeOptionDefinition(),
    });
    p.addOptions(gateway::brokerOptionDefinitions());
    // Home Assistant discovery (gateway/ha_discovery.h).
    p.addOptions({
        {QStringLiteral("ha-discovery"),
         QStringLiteral("Announce every variable to Home Assistant's MQTT discovery, retained, after every connect "
                        "(a sensor, or a number or switch when the project marks it rw).")},
        {QStringLiteral("ha-prefix"), host::withDefault("Home Assistant's discovery prefix.", "homeassistant"),
         QStringLiteral("prefix")},
    });
    // PREFIX/diag (gateway/diagnostics.h).
    constexpr host::IntOption kDiagInterval{"diag-interval", 0, 86400, 10};
    p.addOption({QStringLiteral("diag-interval"),
                 host::withDefault("Publish the line's and the gateway's diagnostics to PREFIX/diag, retained, every "
                                   "this many seconds (0: never).",
                                   "10"),
                 QStringLiteral("seconds")});
    p.process(app);
    if (!p.positionalArguments().isEmpty())
        return badArguments(QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first()));

    host::RunOptions o;
    QString error;
    o.projectPath = p.value(QStringLiteral("project"));
    if (p.value(QStringLiteral("port")).isEmpty()) return badArguments(QStringLiteral("--port is required"));
    if (o.projectPath.isEmpty() || o.projectPath == QLatin1String("-"))
        return badArguments(QStringLiteral("--project FILE is required"));
    o.libraryPath = p.isSet(QStringLiteral("library")) ? p.value(QStringLiteral("library")) : host::defaultLibraryPath();
    host::DriverSettings driver;
    if (!host::readDriverSettings(p, &driver, &error) || !host::readSerialSettings(p, driver, &o.serial, &error))
        return badArguments(error);
    constexpr host::IntOption kRetries{"retries", 0, 1000, 3};
    if (!host::readIntOption(p, kRetries, &o.retries, &error)) return badArguments(error);
    o.blockSize = driver.blockSize;
    o.station = driver.station;
    o.perStation = driver.perStation;
    o.language = driver.language;
    o.writeLog = p.value(QStringLiteral("write-log"));
    if (!host::readWriteMaxAge(p, &o.writeMaxAgeMs, &error)) return badArguments(error);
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
    diag.version = QLatin1String(kVersion);
    if (!host::readIntOption(p, kDiagInterval, &diag.intervalS, &error)) return badArguments(error);
    ha.line = o.serial.portName;
    ha.version = QLatin1String(kVersion);

    int code = host::kExitOk;
    {
        gateway::MosquittoClient client(broker);
        gateway::MqttGateway observer(o, broker, client);
        observer.setHaDiscovery(ha);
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
