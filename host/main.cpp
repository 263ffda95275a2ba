// brannoc-host: an HMI-style host program for the Brannoc_WQ_Series driver.
//   brannoc-host [run] --port DEV --project FILE [options]   communicate, live view
//   brannoc-host plan --project FILE [--baud N] [--block-size N]
//   brannoc-host check FAMILY TEXT [--extent N] [--kind bit|word] [--language en|zh]
//   brannoc-host copy FAMILY START COPIES STEP [--language en|zh]
// Every option is described in docs/host-program.md.
#include "host/driver_api.h"
#include "host/host_run.h"
#include "host/project_file.h"
#include "host/read_plan.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QVector>

#include <csignal>
#include <cstdio>

using namespace host;

namespace {

void onStopSignal(int) { requestStop(); }

int badArguments(const QString &message) {
    std::fprintf(stderr, "brannoc-host: %s (see --help)\n", message.toUtf8().constData());
    return kExitBadArguments;
}

bool intOption(const QCommandLineParser &p, const QString &name, int low, int high, int *value, QString *error) {
    if (!p.isSet(name)) return true;
    bool ok = false;
    const int v = p.value(name).toInt(&ok);
    if (!ok || v < low || v > high) {
        *error = QStringLiteral("--%1 must be a number from %2 to %3").arg(name).arg(low).arg(high);
        return false;
    }
    *value = v;
    return true;
}

bool languageOption(const QCommandLineParser &p, int *language, QString *error) {
    const QString l = p.value(QStringLiteral("language"));
    if (l == QLatin1String("en")) {
        *language = 1;
    } else if (l == QLatin1String("zh")) {
        *language = 0;
    } else {
        *error = QStringLiteral("--language must be en or zh");
        return false;
    }
    return true;
}

const QCommandLineOption kLanguage(QStringLiteral("language"), QStringLiteral("Driver messages: en or zh."),
                                   QStringLiteral("en|zh"), QStringLiteral("en"));
const QCommandLineOption kLibrary(QStringLiteral("library"), QStringLiteral("The driver library to load."),
                                  QStringLiteral("path"));

// Parses args (the sub-command removed); returns -1 to go on, else an exit code.
int parse(QCommandLineParser &p, const QStringList &args, const QString &usage) {
    p.setApplicationDescription(usage);
    p.addHelpOption();
    if (!p.parse(args)) return badArguments(p.errorText());
    if (p.isSet(QStringLiteral("help"))) {
        std::printf("%s", p.helpText().toUtf8().constData());
        return kExitOk;
    }
    return -1;
}

bool loadDriver(const QCommandLineParser &p, DriverLibrary *library) {
    const QString path = p.isSet(kLibrary) ? p.value(kLibrary) : defaultLibraryPath();
    QString error;
    if (library->load(path, &error)) return true;
    std::fprintf(stderr, "brannoc-host: %s\n", error.toUtf8().constData());
    return false;
}

int runCommand(const QStringList &args) {
    QCommandLineParser p;
    const QList<QCommandLineOption> options = {
        {QStringLiteral("port"), QStringLiteral("Serial device, e.g. /dev/ttyUSB0."), QStringLiteral("dev")},
        {QStringLiteral("project"), QStringLiteral("Project file (docs/project-file.md)."), QStringLiteral("file")},
        kLibrary,
        {QStringLiteral("baud"), QStringLiteral("Baud rate."), QStringLiteral("n"), QStringLiteral("115200")},
        {QStringLiteral("parity"), QStringLiteral("none, even or odd."), QStringLiteral("p"), QStringLiteral("none")},
        {QStringLiteral("data-bits"), QStringLiteral("5 to 8."), QStringLiteral("n"), QStringLiteral("8")},
        {QStringLiteral("stop-bits"), QStringLiteral("1 or 2."), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("timeout-ms"), QStringLiteral("Reply time-out in ms."), QStringLiteral("ms"),
         QStringLiteral("300")},
        {QStringLiteral("silence-us"), QStringLiteral("Silence before a request in us (default: 3.5 characters)."),
         QStringLiteral("us")},
        {QStringLiteral("retries"), QStringLiteral("Resends after a bad reply."), QStringLiteral("n"),
         QStringLiteral("3")},
        {QStringLiteral("block-size"), QStringLiteral("Words per request (8x as many bits)."), QStringLiteral("n"),
         QStringLiteral("32")},
        {QStringLiteral("station"), QStringLiteral("Modbus station."), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("per-station"), QStringLiteral("Each variable names its station (@N in the project).")},
        {QStringLiteral("write"), QStringLiteral("Write at start, e.g. D100=1234, Y3=1, D200=1,2,3 (repeatable)."),
         QStringLiteral("w")},
        {QStringLiteral("trace"), QStringLiteral("Print every frame as hex on stdout (no live view).")},
        {QStringLiteral("seconds"), QStringLiteral("Stop after this many seconds."), QStringLiteral("s")},
        {QStringLiteral("cycles"), QStringLiteral("Stop after this many read cycles and all writes."),
         QStringLiteral("n")},
        {QStringLiteral("no-view"), QStringLiteral("No live view; print a summary at the end.")},
        {QStringLiteral("stats-file"), QStringLiteral("Write key=value counters here on exit."),
         QStringLiteral("file")},
        {QStringLiteral("write-log"),
         QStringLiteral("Append each write's outcome here as it finishes (and keep no record of it)."),
         QStringLiteral("file")},
        kLanguage,
    };
    p.addOptions(options);
    const int early = parse(p, args, QStringLiteral("Communicates with the controller and shows the project's values."));
    if (early >= 0) return early;
    if (!p.positionalArguments().isEmpty())
        return badArguments(QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first()));

    RunOptions o;
    QString error;
    o.serial.portName = p.value(QStringLiteral("port"));
    o.projectPath = p.value(QStringLiteral("project"));
    if (o.serial.portName.isEmpty()) return badArguments(QStringLiteral("--port is required"));
    if (o.projectPath.isEmpty()) return badArguments(QStringLiteral("--project is required"));
    o.libraryPath = p.isSet(kLibrary) ? p.value(kLibrary) : defaultLibraryPath();

    int baud = 115200, dataBits = 8, stopBits = 1, silence = -1, timeout = 300;
    if (!intOption(p, QStringLiteral("baud"), 50, 4000000, &baud, &error) ||
        !intOption(p, QStringLiteral("data-bits"), 5, 8, &dataBits, &error) ||
        !intOption(p, QStringLiteral("stop-bits"), 1, 2, &stopBits, &error) ||
        !intOption(p, QStringLiteral("timeout-ms"), 1, 60000, &timeout, &error) ||
        !intOption(p, QStringLiteral("silence-us"), 0, 1000000, &silence, &error) ||
        !intOption(p, QStringLiteral("retries"), 0, 1000, &o.retries, &error) ||
        // 123 words is the most one write request carries.
        !intOption(p, QStringLiteral("block-size"), 1, 123, &o.blockSize, &error) ||
        !intOption(p, QStringLiteral("station"), 1, 247, &o.station, &error) ||
        !languageOption(p, &o.language, &error))
        return badArguments(error);
    o.serial.baud = baud;
    o.serial.dataBits = static_cast<QSerialPort::DataBits>(dataBits);
    o.serial.stopBits = stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    o.serial.replyTimeoutMs = timeout;
    o.serial.silenceUs = silence;
    const QString parity = p.value(QStringLiteral("parity"));
    if (parity == QLatin1String("none"))
        o.serial.parity = QSerialPort::NoParity;
    else if (parity == QLatin1String("even"))
        o.serial.parity = QSerialPort::EvenParity;
    else if (parity == QLatin1String("odd"))
        o.serial.parity = QSerialPort::OddParity;
    else
        return badArguments(QStringLiteral("--parity must be none, even or odd"));

    o.perStation = p.isSet(QStringLiteral("per-station"));
    o.writes = p.values(QStringLiteral("write"));
    o.trace = p.isSet(QStringLiteral("trace"));
    o.view = !p.isSet(QStringLiteral("no-view")) && !o.trace;
    o.statsFile = p.value(QStringLiteral("stats-file"));
    o.writeLog = p.value(QStringLiteral("write-log"));
    if (p.isSet(QStringLiteral("seconds"))) {
        bool ok = false;
        o.seconds = p.value(QStringLiteral("seconds")).toDouble(&ok);
        if (!ok || o.seconds <= 0) return badArguments(QStringLiteral("--seconds must be a positive number"));
    }
    if (p.isSet(QStringLiteral("cycles"))) {
        bool ok = false;
        o.cycles = p.value(QStringLiteral("cycles")).toLongLong(&ok);
        if (!ok || o.cycles <= 0) return badArguments(QStringLiteral("--cycles must be a positive number"));
    }
    return runHost(o);
}

int planCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({
        {QStringLiteral("project"), QStringLiteral("Project file."), QStringLiteral("file")},
        kLibrary,
        {QStringLiteral("baud"), QStringLiteral("Baud rate for the estimate."), QStringLiteral("n"),
         QStringLiteral("115200")},
        {QStringLiteral("block-size"), QStringLiteral("Words per request."), QStringLiteral("n"),
         QStringLiteral("32")},
        {QStringLiteral("station"), QStringLiteral("Modbus station."), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("per-station"), QStringLiteral("Each variable names its station (@N).")},
        {QStringLiteral("silence-us"), QStringLiteral("Silence per frame in us (default: 3.5 characters)."),
         QStringLiteral("us")},
        kLanguage,
    });
    const int early = parse(p, args, QStringLiteral("Prints the driver's read plan for a project."));
    if (early >= 0) return early;
    QString error;
    int baud = 115200, blockSize = 32, station = 1, silence = -1, language = 1;
    if (!intOption(p, QStringLiteral("baud"), 50, 4000000, &baud, &error) ||
        !intOption(p, QStringLiteral("block-size"), 1, 123, &blockSize, &error) ||
        !intOption(p, QStringLiteral("station"), 1, 247, &station, &error) ||
        !intOption(p, QStringLiteral("silence-us"), 0, 1000000, &silence, &error) ||
        !languageOption(p, &language, &error))
        return badArguments(error);
    if (!p.isSet(QStringLiteral("project"))) return badArguments(QStringLiteral("--project is required"));
    const bool perStation = p.isSet(QStringLiteral("per-station"));

    DriverLibrary library;
    if (!loadDriver(p, &library)) return kExitLibraryFailed;
    const DriverApi &api = library.api();
    ProjectOptions po;
    po.perStation = perStation;
    po.defaultStation = station;
    po.language = language;
    QVector<ProjectVar> vars;
    if (!loadProjectFile(p.value(QStringLiteral("project")), api, po, &vars, &error)) {
        std::fprintf(stderr, "brannoc-host: %s\n", error.toUtf8().constData());
        return kExitBadProject;
    }

    // A settings record of its own: the driver instance is fresh and never
    // talks to a line here.
    ComInfo info;
    info.blockSize = blockSize;
    info.defaultStation = station;
    info.perItemStation = perStation ? 1 : 0;
    api.setComInfo(&info);
    const QVector<PlannedBlock> blocks = planReads(api, &info, vars, perStation);
    const int silenceUs = silence >= 0 ? silence : defaultSilenceUs(baud);

    std::printf("%d variables, block size %d words (%d bits): %d read blocks\n", vars.size(), blockSize,
                8 * blockSize, blocks.size());
    std::printf("%-4s %-7s %-6s %-8s %-10s %-8s %-8s %-7s %s\n", "#", "station", "family", "address", "count",
                "function", "wire", "reply", "request");
    for (int i = 0; i < blocks.size(); ++i) {
        const PlannedBlock &b = blocks[i];
        const bool bits = addressKindOf(b.item.familyName) == 0;
        const QByteArray &r = b.request;
        const int wire = r.size() >= 4 ? (static_cast<uint8_t>(r[2]) << 8) | static_cast<uint8_t>(r[3]) : 0;
        const QString count = bits ? QStringLiteral("%1 bits").arg(8 * b.item.count)
                                   : QStringLiteral("%1 word%2").arg(b.item.count).arg(b.item.count == 1 ? QString() : QStringLiteral("s"));
        std::printf("%-4d %-7d %-6s %-8d %-10s 0x%02X     0x%04X   %-7d %s\n", i + 1, b.item.station,
                    b.item.familyName.toUtf8().constData(), b.item.address, count.toUtf8().constData(),
                    r.size() >= 2 ? static_cast<uint8_t>(r[1]) : 0, wire, b.replyLength,
                    r.toHex(' ').toUpper().constData());
    }
    const PlanTotals t = planTotals(blocks, baud, silenceUs);
    std::printf("per cycle: %d requests, %lld request bytes, %lld reply bytes\n", t.requests,
                static_cast<long long>(t.requestBytes), static_cast<long long>(t.replyBytes));
    std::printf("estimated cycle time at %d baud: %.2f ms (%.2f ms on the line at 11 bits a byte + %.2f ms of "
                "%d us silences)\n",
                baud, t.cycleTimeMs(), t.lineTimeMs, t.silenceTimeMs, silenceUs);
    return kExitOk;
}

int checkCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({
        {QStringLiteral("extent"), QStringLiteral("Units beyond the first address."), QStringLiteral("n"),
         QStringLiteral("0")},
        {QStringLiteral("kind"), QStringLiteral("bit or word (default: from the family)."), QStringLiteral("k")},
        kLanguage,
        kLibrary,
    });
    p.addPositionalArgument(QStringLiteral("FAMILY"), QStringLiteral("X Y M S T C D TD CD ED FD"));
    p.addPositionalArgument(QStringLiteral("TEXT"), QStringLiteral("The address text."));
    const int early = parse(p, args, QStringLiteral("Checks an address text with the driver's CheckAddrCorrect."));
    if (early >= 0) return early;
    const QStringList pos = p.positionalArguments();
    if (pos.size() != 2) return badArguments(QStringLiteral("check takes FAMILY TEXT"));
    QString error;
    int extent = 0, language = 1;
    if (!intOption(p, QStringLiteral("extent"), -1000000, 1000000, &extent, &error) ||
        !languageOption(p, &language, &error))
        return badArguments(error);
    int kind = addressKindOf(pos[0]);
    if (p.isSet(QStringLiteral("kind"))) {
        const QString k = p.value(QStringLiteral("kind"));
        if (k != QLatin1String("bit") && k != QLatin1String("word"))
            return badArguments(QStringLiteral("--kind must be bit or word"));
        kind = k == QLatin1String("bit") ? 0 : 1;
    }
    DriverLibrary library;
    if (!loadDriver(p, &library)) return kExitLibraryFailed;
    int address = -1;
    const QString message = library.api().checkAddrCorrect(pos[0], pos[1], &address, extent, language, kind);
    if (!message.isEmpty()) {
        std::printf("invalid: %s\n", message.toUtf8().constData());
        return kExitFailed;
    }
    std::printf("valid: %s %s = address %d\n", pos[0].toUtf8().constData(), pos[1].toUtf8().constData(), address);
    return kExitOk;
}

int copyCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({kLanguage, kLibrary});
    p.addPositionalArgument(QStringLiteral("FAMILY"), QStringLiteral("Register family."));
    p.addPositionalArgument(QStringLiteral("START"), QStringLiteral("First address, as a number (X/Y: its value)."));
    p.addPositionalArgument(QStringLiteral("COPIES"), QStringLiteral("Number of copies."));
    p.addPositionalArgument(QStringLiteral("STEP"), QStringLiteral("Address step between copies."));
    const int early = parse(p, args, QStringLiteral("Addresses of copies with the driver's AddrMutilCopy."));
    if (early >= 0) return early;
    const QStringList pos = p.positionalArguments();
    if (pos.size() != 4) return badArguments(QStringLiteral("copy takes FAMILY START COPIES STEP"));
    QString error;
    int language = 1;
    if (!languageOption(p, &language, &error)) return badArguments(error);
    bool ok1 = false, ok2 = false, ok3 = false;
    const int start = pos[1].toInt(&ok1), copies = pos[2].toInt(&ok2), step = pos[3].toInt(&ok3);
    if (!ok1 || !ok2 || !ok3 || copies < 0 || copies > 100000)
        return badArguments(QStringLiteral("START, COPIES and STEP must be numbers (COPIES 0 to 100000)"));
    DriverLibrary library;
    if (!loadDriver(p, &library)) return kExitLibraryFailed;
    QList<QString> texts;
    QVector<int> values;
    const QString question = library.api().addrMutilCopy(pos[0], start, copies, step, &texts, &values, language);
    for (int i = 0; i < texts.size(); ++i)
        std::printf("%d %s %d\n", i + 1, texts[i].toUtf8().constData(), i < values.size() ? values[i] : 0);
    if (!question.isEmpty()) std::printf("%s\n", question.toUtf8().constData());
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brannoc-host"));
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    QStringList args = app.arguments();
    QString command = QStringLiteral("run");
    const QStringList commands = {QStringLiteral("run"), QStringLiteral("plan"), QStringLiteral("check"),
                                  QStringLiteral("copy")};
    if (args.size() > 1 && commands.contains(args[1])) command = args.takeAt(1);
    if (command == QLatin1String("plan")) return planCommand(args);
    if (command == QLatin1String("check")) return checkCommand(args);
    if (command == QLatin1String("copy")) return copyCommand(args);
    return runCommand(args);
}
