// brannoc-host: an HMI-style host program for the Brannoc_WQ_Series driver.
//   brannoc-host [run] --port DEV --project FILE [options]   communicate, live view
//   brannoc-host read --port DEV --project FILE [options]    one pass, then the values
//   brannoc-host plan --project FILE [options]               the driver's read plan
//   brannoc-host check FAMILY TEXT | --project FILE          address checks
//   brannoc-host copy FAMILY START COPIES STEP               address copies
// Every option is described in docs/host-program.md.
#include "host/driver_api.h"
#include "host/families.h"
#include "host/host_run.h"
#include "host/option_values.h"
#include "host/project_file.h"
#include "host/read_plan.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTranslator>
#include <QtCore/QVector>

#include <csignal>
#include <cstdio>

using namespace host;

namespace {

const char kVersion[] = "1.0.0";

const char kTopUsage[] =
    "Usage: brannoc-host [COMMAND] [options]\n"
    "An HMI-style host for the Brannoc_WQ_Series driver over Modbus RTU.\n"
    "\n"
    "Commands:\n"
    "  run     communicate and show the project's values live (the default)\n"
    "  read    one pass over the read plan, then print the values and exit\n"
    "  plan    print the driver's read plan of a project (table, TSV or JSON)\n"
    "  check   check an address text, or every line of a project file\n"
    "  copy    addresses of copies, as the driver's editor makes them\n"
    "\n"
    "brannoc-host COMMAND --help shows the options of a command.\n"
    "Options: -h, --help   this help;  -v, --version   the version.\n"
    "Exit status: 0 ok, 1 check: invalid address, 2 bad arguments, 3 port, 4 library,\n"
    "5 project file, 6 run ended incomplete (docs/host-program.md).\n";

void onStopSignal(int) { requestStop(); }

int badArguments(const QString &message) {
    std::fprintf(stderr, "brannoc-host: %s (see --help)\n", message.toUtf8().constData());
    return kExitBadArguments;
}

QString withDefault(const char *text, const char *value) {
    return QStringLiteral("%1 (default: %2)").arg(QLatin1String(text), QLatin1String(value));
}

bool intOption(const QCommandLineParser &p, const QString &name, int low, int high, int *value, QString *error) {
    if (!p.isSet(name)) return true;
    qint64 v = 0;
    if (!parseIntValue(p.value(name), low, high, &v)) {
        *error = QStringLiteral("--%1 must be a number from %2 to %3").arg(name).arg(low).arg(high);
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

QString translationsDir() {
    const QString installed =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/Brannoc_WQ_Series/translations");
    if (QFileInfo(installed).isDir()) return QDir::cleanPath(installed);
#ifdef BRANNOC_BUILD_TRANSLATIONS
    if (QFileInfo(QStringLiteral(BRANNOC_BUILD_TRANSLATIONS)).isDir()) return QStringLiteral(BRANNOC_BUILD_TRANSLATIONS);
#endif
    return QString();
}

QTranslator *g_translator = nullptr;

bool languageOption(const QCommandLineParser &p, int *language, QString *error) {
    const QString name = p.value(QStringLiteral("language"));
    const QString dir = translationsDir();
    const int driver = driverLanguage(name, dir);
    if (driver < 0) {
        *error = QStringLiteral("--language must be one of %1").arg(offeredLanguages(dir).join(QLatin1String(", ")));
        return false;
    }
    *language = driver;
    const QString file = translationFile(name, dir);
    if (!file.isEmpty()) {
        // The driver looks its messages up with QObject::tr: a translator
        // installed in the application translates them.
        g_translator = new QTranslator(QCoreApplication::instance());
        if (!g_translator->load(file)) {
            *error = QStringLiteral("cannot load the translation %1").arg(file);
            return false;
        }
        QCoreApplication::installTranslator(g_translator);
    }
    return true;
}

QCommandLineOption languageDefinition() {
    return QCommandLineOption(
        QStringLiteral("language"),
        withDefault(QStringLiteral("Language of the driver's messages: %1.")
                        .arg(offeredLanguages(translationsDir()).join(QLatin1String(", ")))
                        .toUtf8()
                        .constData(),
                    "en"),
        offeredLanguages(translationsDir()).join(QLatin1Char('|')), QStringLiteral("en"));
}

const QCommandLineOption kLibrary(QStringLiteral("library"),
                                  QStringLiteral("The driver library to load (default: the one built or installed "
                                                 "with this program)."),
                                  QStringLiteral("path"));

// Parses args (the sub-command removed); returns -1 to go on, else an exit code.
int parse(QCommandLineParser &p, const QStringList &args, const QString &command, const QString &synopsis,
          const QString &description) {
    p.setApplicationDescription(description);
    p.addHelpOption();
    if (!p.parse(args)) return badArguments(p.errorText());
    if (p.isSet(QStringLiteral("help"))) {
        QString text = p.helpText();
        const int eol = text.indexOf(QLatin1Char('\n'));
        text = QStringLiteral("Usage: brannoc-host %1 %2").arg(command, synopsis) + text.mid(eol);
        std::printf("%s", text.toUtf8().constData());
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

// run and read: the line options and the run's limits.
int runCommand(const QStringList &args, bool readOnce) {
    QCommandLineParser p;
    QList<QCommandLineOption> options = {
        {QStringLiteral("port"),
         QStringLiteral("Serial device, e.g. /dev/ttyUSB0, or tcp:HOST:PORT for a serial device server (required)."),
         QStringLiteral("dev")},
        {QStringLiteral("project"), QStringLiteral("Project file, see docs/project-file.md (required)."),
         QStringLiteral("file")},
        kLibrary,
        {QStringLiteral("baud"), withDefault("Baud rate, one of the standard rates.", "115200"), QStringLiteral("n"),
         QStringLiteral("115200")},
        {QStringLiteral("any-baud"), QStringLiteral("Take a --baud that is not a standard rate.")},
        {QStringLiteral("parity"), withDefault("none, even or odd.", "none"), QStringLiteral("p"),
         QStringLiteral("none")},
        {QStringLiteral("data-bits"), withDefault("5 to 8.", "8"), QStringLiteral("n"), QStringLiteral("8")},
        {QStringLiteral("stop-bits"), withDefault("1 or 2.", "1"), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("timeout-ms"), withDefault("Reply time-out in ms, from the end of the request.", "300"),
         QStringLiteral("ms"), QStringLiteral("300")},
        {QStringLiteral("silence-us"), withDefault("Silence before a request in us.", "3.5 characters"),
         QStringLiteral("us")},
        {QStringLiteral("guard-ms"),
         withDefault("Quiet time after a reply before it is trusted, while the line shows stray bytes.", "20"),
         QStringLiteral("ms"), QStringLiteral("20")},
        {QStringLiteral("retries"), withDefault("Resends after a bad reply.", "3"), QStringLiteral("n"),
         QStringLiteral("3")},
        {QStringLiteral("block-size"), withDefault("Words per request (8x as many bits), 1 to 123.", "32"),
         QStringLiteral("n"), QStringLiteral("32")},
        {QStringLiteral("station"), withDefault("Modbus station, 1 to 247.", "1"), QStringLiteral("n"),
         QStringLiteral("1")},
        {QStringLiteral("per-station"), QStringLiteral("Each variable names its station (@N in the project).")},
        {QStringLiteral("write"),
         QStringLiteral("Write at start, e.g. D100=1234, Y3=1, D200=1,2,3, temperature=21.5, D30:f32=1.5 "
                        "(repeatable)."),
         QStringLiteral("w")},
        {QStringLiteral("trace"), QStringLiteral("Print every frame and what became of it on stdout (no live view).")},
        {QStringLiteral("seconds"), withDefault("Stop after this many seconds.", "no limit"), QStringLiteral("s")},
        {QStringLiteral("interval"), withDefault("Least time between the starts of two cycles, in ms.", "0"),
         QStringLiteral("ms")},
        {QStringLiteral("rs485"), QStringLiteral("Switch the port to the kernel's RS-485 mode (RTS while sending).")},
        {QStringLiteral("rts-delay-us"), withDefault("RTS delay before and after sending with --rs485, in us.", "0"),
         QStringLiteral("us"), QStringLiteral("0")},
        {QStringLiteral("stats-file"),
         QStringLiteral("Replace this file on exit with key=value counters and values (as a whole; a link "
                        "is refused)."),
         QStringLiteral("file")},
        {QStringLiteral("write-log"),
         QStringLiteral("Append each write's outcome here as it finishes, after a run.start= line, and keep "
                        "no record of it (earlier runs' lines stay; a link is refused)."),
         QStringLiteral("file")},
        languageDefinition(),
    };
    if (readOnce) {
        options << QCommandLineOption(QStringLiteral("output"), withDefault("The values as table, csv or json.", "table"),
                                      QStringLiteral("kind"), QStringLiteral("table"));
    } else {
        options << QCommandLineOption(QStringLiteral("cycles"),
                                      withDefault("Stop after this many cycles and all writes.", "no limit"),
                                      QStringLiteral("n"))
                << QCommandLineOption(QStringLiteral("no-view"),
                                      QStringLiteral("No live view; print the values at the end (as without a "
                                                     "terminal)."))
                << QCommandLineOption(QStringLiteral("output"),
                                      withDefault("The values at the end as table, csv or json.",
                                                  "table without the live view"),
                                      QStringLiteral("kind"));
    }
    p.addOptions(options);
    const int early =
        parse(p, args, readOnce ? QStringLiteral("read") : QStringLiteral("run"),
              QStringLiteral("--port DEV --project FILE [options]"),
              readOnce ? QStringLiteral("Reads every block of the project's plan once, prints the values and exits.")
                       : QStringLiteral("Communicates with the controller and shows the project's values."));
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

    int baud = 115200, dataBits = 8, stopBits = 1, silence = -1, timeout = 300, rtsDelay = 0, guard = 20;
    if (!intOption(p, QStringLiteral("baud"), 50, 4000000, &baud, &error) ||
        !intOption(p, QStringLiteral("data-bits"), 5, 8, &dataBits, &error) ||
        !intOption(p, QStringLiteral("stop-bits"), 1, 2, &stopBits, &error) ||
        !intOption(p, QStringLiteral("timeout-ms"), 1, 60000, &timeout, &error) ||
        !intOption(p, QStringLiteral("silence-us"), 0, 1000000, &silence, &error) ||
        !intOption(p, QStringLiteral("guard-ms"), 0, 10000, &guard, &error) ||
        !intOption(p, QStringLiteral("retries"), 0, 1000, &o.retries, &error) ||
        // 123 words is the most one write request carries.
        !intOption(p, QStringLiteral("block-size"), 1, 123, &o.blockSize, &error) ||
        !intOption(p, QStringLiteral("station"), 1, 247, &o.station, &error) ||
        !intOption(p, QStringLiteral("interval"), 0, 3600000, &o.intervalMs, &error) ||
        !intOption(p, QStringLiteral("rts-delay-us"), 0, 1000000, &rtsDelay, &error) ||
        !languageOption(p, &o.language, &error))
        return badArguments(error);
    if (!p.isSet(QStringLiteral("any-baud")) && !isStandardBaud(baud))
        return badArguments(QStringLiteral("--baud %1 is not a standard rate (%2); --any-baud takes it")
                                .arg(baud)
                                .arg(standardBauds()));
    o.serial.baud = baud;
    o.serial.dataBits = static_cast<QSerialPort::DataBits>(dataBits);
    o.serial.stopBits = stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    o.serial.replyTimeoutMs = timeout;
    o.serial.silenceUs = silence;
    o.serial.guardMs = guard;
    o.serial.rs485 = p.isSet(QStringLiteral("rs485"));
    o.serial.rtsDelayUs = rtsDelay;
    if (p.isSet(QStringLiteral("rts-delay-us")) && !o.serial.rs485)
        return badArguments(QStringLiteral("--rts-delay-us needs --rs485"));
    if (o.serial.rs485 && o.serial.portName.startsWith(QLatin1String("tcp:")))
        return badArguments(QStringLiteral("--rs485 is for a local port; a device server drives its own line"));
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
    o.statsFile = p.value(QStringLiteral("stats-file"));
    o.writeLog = p.value(QStringLiteral("write-log"));
    if (p.isSet(QStringLiteral("seconds")) && !parseSeconds(p.value(QStringLiteral("seconds")), &o.seconds))
        return badArguments(QStringLiteral("--seconds must be a number above 0 and at most %1").arg(kMaxSeconds, 0, 'f', 0));
    if (readOnce) {
        o.cycles = 1;
        o.view = false;
    } else {
        if (p.isSet(QStringLiteral("cycles"))) {
            qint64 cycles = 0;
            if (!parseIntValue(p.value(QStringLiteral("cycles")), 1, 1000000000000LL, &cycles))
                return badArguments(QStringLiteral("--cycles must be a number from 1 to 1000000000000"));
            o.cycles = cycles;
        }
        o.view = !p.isSet(QStringLiteral("no-view")) && !o.trace;
    }
    const bool outputSet = p.isSet(QStringLiteral("output"));
    const QString output = outputSet ? p.value(QStringLiteral("output")) : QStringLiteral("table");
    if (output == QLatin1String("table"))
        o.output = ValueOutput::Table;
    else if (output == QLatin1String("csv"))
        o.output = ValueOutput::Csv;
    else if (output == QLatin1String("json"))
        o.output = ValueOutput::Json;
    else
        return badArguments(QStringLiteral("--output must be table, csv or json"));
    // A run with the live view on a terminal shows the values there; the
    // values come at the end when it does not (or when asked for).
    if (!readOnce && !outputSet && o.view && isatty(fileno(stdout))) o.output = ValueOutput::None;
    return runHost(o);
}

int planCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({
        {QStringLiteral("project"), QStringLiteral("Project file (required)."), QStringLiteral("file")},
        kLibrary,
        {QStringLiteral("baud"), withDefault("Baud rate for the estimate.", "115200"), QStringLiteral("n"),
         QStringLiteral("115200")},
        {QStringLiteral("block-size"), withDefault("Words per request.", "32"), QStringLiteral("n"),
         QStringLiteral("32")},
        {QStringLiteral("station"), withDefault("Modbus station.", "1"), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("per-station"), QStringLiteral("Each variable names its station (@N).")},
        {QStringLiteral("silence-us"), withDefault("Silence per frame in us.", "3.5 characters"),
         QStringLiteral("us")},
        {QStringLiteral("output"), withDefault("table, tsv or json.", "table"), QStringLiteral("kind"),
         QStringLiteral("table")},
        languageDefinition(),
    });
    const int early = parse(p, args, QStringLiteral("plan"), QStringLiteral("--project FILE [options]"),
                            QStringLiteral("Prints the driver's read plan for a project."));
    if (early >= 0) return early;
    QString error;
    int baud = 115200, blockSize = 32, station = 1, silence = -1, language = 1;
    if (!intOption(p, QStringLiteral("baud"), 50, 4000000, &baud, &error) ||
        !intOption(p, QStringLiteral("block-size"), 1, 123, &blockSize, &error) ||
        !intOption(p, QStringLiteral("station"), 1, 247, &station, &error) ||
        !intOption(p, QStringLiteral("silence-us"), 0, 1000000, &silence, &error) ||
        !languageOption(p, &language, &error))
        return badArguments(error);
    const QString output = p.value(QStringLiteral("output"));
    if (output != QLatin1String("table") && output != QLatin1String("tsv") && output != QLatin1String("json"))
        return badArguments(QStringLiteral("--output must be table, tsv or json"));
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
    const PlanTotals t = planTotals(blocks, baud, silenceUs);

    struct Row {
        int station, address, function, wire, replyLength, units;
        QString family, count, request, cut;
        bool bits;
    };
    QVector<Row> rows;
    for (int i = 0; i < blocks.size(); ++i) {
        const PlannedBlock &b = blocks[i];
        const Family *f = findFamily(b.item.familyName);
        const bool bits = f && f->bit;
        const QByteArray &r = b.request;
        Row row;
        row.station = b.item.station;
        row.family = b.item.familyName;
        row.address = b.item.address;
        row.bits = bits;
        row.units = blockUnits(b.item);
        row.count = bits ? QStringLiteral("%1 bits").arg(row.units)
                         : QStringLiteral("%1 word%2").arg(row.units).arg(row.units == 1 ? QString() : QStringLiteral("s"));
        row.function = r.size() >= 2 ? static_cast<uint8_t>(r[1]) : 0;
        row.wire = r.size() >= 4 ? (static_cast<uint8_t>(r[2]) << 8) | static_cast<uint8_t>(r[3]) : 0;
        row.replyLength = b.replyLength;
        row.request = QString::fromLatin1(r.toHex(' ').toUpper());
        row.cut = cutNote(blocks, i);
        rows.append(row);
    }

    if (output == QLatin1String("tsv")) {
        // One header line, one line a block, then the totals as key/value
        // lines after a "#" so that a reader can take the blocks alone.
        std::printf("block\tstation\tfamily\taddress\tunit\tunits\tfunction\twire\treply_bytes\trequest_bytes\tcut\trequest\n");
        for (int i = 0; i < rows.size(); ++i) {
            const Row &r = rows[i];
            std::printf("%d\t%d\t%s\t%d\t%s\t%d\t0x%02X\t0x%04X\t%d\t%d\t%s\t%s\n", i + 1, r.station,
                        r.family.toUtf8().constData(), r.address, r.bits ? "bit" : "word", r.units, r.function,
                        r.wire, r.replyLength, blocks[i].request.size(), r.cut.toUtf8().constData(),
                        r.request.toUtf8().constData());
        }
        std::printf("#requests\t%d\n#request_bytes\t%lld\n#reply_bytes\t%lld\n#baud\t%d\n#silence_us\t%d\n"
                    "#line_ms\t%.3f\n#silence_ms\t%.3f\n#cycle_ms\t%.3f\n",
                    t.requests, static_cast<long long>(t.requestBytes), static_cast<long long>(t.replyBytes), baud,
                    silenceUs, t.lineTimeMs, t.silenceTimeMs, t.cycleTimeMs());
        return kExitOk;
    }
    if (output == QLatin1String("json")) {
        QJsonArray list;
        for (int i = 0; i < rows.size(); ++i) {
            const Row &r = rows[i];
            QJsonObject o;
            o.insert(QStringLiteral("station"), r.station);
            o.insert(QStringLiteral("family"), r.family);
            o.insert(QStringLiteral("address"), r.address);
            o.insert(QStringLiteral("unit"), r.bits ? QStringLiteral("bit") : QStringLiteral("word"));
            o.insert(QStringLiteral("units"), r.units);
            o.insert(QStringLiteral("function"), r.function);
            o.insert(QStringLiteral("wire"), r.wire);
            o.insert(QStringLiteral("reply_bytes"), r.replyLength);
            o.insert(QStringLiteral("request_bytes"), blocks[i].request.size());
            o.insert(QStringLiteral("cut"), r.cut);
            o.insert(QStringLiteral("request"), r.request);
            list.append(o);
        }
        QJsonObject root;
        root.insert(QStringLiteral("variables"), vars.size());
        root.insert(QStringLiteral("block_size"), blockSize);
        root.insert(QStringLiteral("blocks"), list);
        root.insert(QStringLiteral("requests"), t.requests);
        root.insert(QStringLiteral("request_bytes"), static_cast<double>(t.requestBytes));
        root.insert(QStringLiteral("reply_bytes"), static_cast<double>(t.replyBytes));
        root.insert(QStringLiteral("baud"), baud);
        root.insert(QStringLiteral("silence_us"), silenceUs);
        root.insert(QStringLiteral("line_ms"), t.lineTimeMs);
        root.insert(QStringLiteral("silence_ms"), t.silenceTimeMs);
        root.insert(QStringLiteral("cycle_ms"), t.cycleTimeMs());
        std::printf("%s", QJsonDocument(root).toJson(QJsonDocument::Indented).constData());
        return kExitOk;
    }

    std::printf("%d variables, block size %d words (%d bits): %d read blocks\n", vars.size(), blockSize,
                8 * blockSize, blocks.size());
    std::printf("%-4s %-7s %-6s %-8s %-10s %-8s %-8s %-7s %s\n", "#", "station", "family", "address", "count",
                "function", "wire", "reply", "request");
    for (int i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        std::printf("%-4d %-7d %-6s %-8d %-10s 0x%02X     0x%04X   %-7d %s%s\n", i + 1, r.station,
                    r.family.toUtf8().constData(), r.address, r.count.toUtf8().constData(), r.function, r.wire,
                    r.replyLength, r.request.toUtf8().constData(),
                    r.cut.isEmpty() ? "" : QStringLiteral("  (%1)").arg(r.cut).toUtf8().constData());
    }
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
        {QStringLiteral("extent"), withDefault("Units beyond the first address.", "0"), QStringLiteral("n"),
         QStringLiteral("0")},
        {QStringLiteral("kind"), withDefault("bit or word.", "from the family"), QStringLiteral("k")},
        {QStringLiteral("project"), QStringLiteral("Check every line of this project file instead."),
         QStringLiteral("file")},
        {QStringLiteral("per-station"), QStringLiteral("With --project: each variable names its station (@N).")},
        languageDefinition(),
        kLibrary,
    });
    p.addPositionalArgument(QStringLiteral("FAMILY"), familyNames());
    p.addPositionalArgument(QStringLiteral("TEXT"), QStringLiteral("The address text."));
    const int early = parse(p, args, QStringLiteral("check"), QStringLiteral("FAMILY TEXT | --project FILE [options]"),
                            QStringLiteral("Checks an address text with the driver's CheckAddrCorrect and the "
                                           "family's wire window, or every line of a project file."));
    if (early >= 0) return early;
    const QStringList pos = p.positionalArguments();
    QString error;
    int extent = 0, language = 1;
    if (!intOption(p, QStringLiteral("extent"), 0, 65535, &extent, &error) || !languageOption(p, &language, &error))
        return badArguments(error);
    if (p.isSet(QStringLiteral("project"))) {
        if (!pos.isEmpty()) return badArguments(QStringLiteral("check takes FAMILY TEXT or --project FILE, not both"));
        DriverLibrary library;
        if (!loadDriver(p, &library)) return kExitLibraryFailed;
        ProjectOptions po;
        po.perStation = p.isSet(QStringLiteral("per-station"));
        po.language = language;
        QVector<ProjectVar> vars;
        if (!loadProjectFile(p.value(QStringLiteral("project")), library.api(), po, &vars, &error)) {
            std::fprintf(stderr, "brannoc-host: %s\n", error.toUtf8().constData());
            return kExitBadProject;
        }
        std::printf("valid: %s, %d variables\n", p.value(QStringLiteral("project")).toUtf8().constData(), vars.size());
        return kExitOk;
    }
    if (pos.size() != 2) return badArguments(QStringLiteral("check takes FAMILY TEXT"));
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
    QString message = library.api().checkAddrCorrect(pos[0], pos[1], &address, extent, language, kind);
    if (message.isEmpty()) {
        // The editor takes it; the wire window must hold it too.
        if (const Family *f = findFamily(pos[0])) message = windowError(*f, pos[1], address, extent + 1);
    }
    if (!message.isEmpty()) {
        const QString hint = familyCaseHint(pos[0]);
        std::printf("invalid: %s%s\n", message.toUtf8().constData(),
                    hint.isEmpty() ? "" : QStringLiteral(" (%1)").arg(hint).toUtf8().constData());
        return kExitFailed;
    }
    std::printf("valid: %s %s = address %d\n", pos[0].toUtf8().constData(), pos[1].toUtf8().constData(), address);
    return kExitOk;
}

int copyCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({languageDefinition(), kLibrary});
    p.addPositionalArgument(QStringLiteral("FAMILY"), QStringLiteral("Register family."));
    p.addPositionalArgument(QStringLiteral("START"), QStringLiteral("First address, as a number (X/Y: its value)."));
    p.addPositionalArgument(QStringLiteral("COPIES"), QStringLiteral("Number of copies, 0 to 100000."));
    p.addPositionalArgument(QStringLiteral("STEP"), QStringLiteral("Address step between copies."));
    const int early = parse(p, args, QStringLiteral("copy"), QStringLiteral("FAMILY START COPIES STEP [options]"),
                            QStringLiteral("Addresses of copies with the driver's AddrMutilCopy."));
    if (early >= 0) return early;
    const QStringList pos = p.positionalArguments();
    if (pos.size() != 4) return badArguments(QStringLiteral("copy takes FAMILY START COPIES STEP"));
    QString error;
    int language = 1;
    if (!languageOption(p, &language, &error)) return badArguments(error);
    qint64 start = 0, copies = 0, step = 0;
    if (!parseIntValue(pos[1], -2147483647LL, 2147483647LL, &start) || !parseIntValue(pos[2], 0, 100000, &copies) ||
        !parseIntValue(pos[3], -2147483647LL, 2147483647LL, &step))
        return badArguments(QStringLiteral("START, COPIES and STEP must be numbers (COPIES 0 to 100000)"));
    DriverLibrary library;
    if (!loadDriver(p, &library)) return kExitLibraryFailed;
    QList<QString> texts;
    QVector<int> values;
    const QString question = library.api().addrMutilCopy(pos[0], static_cast<int>(start), static_cast<int>(copies),
                                                         static_cast<int>(step), &texts, &values, language);
    std::printf("copy text value\n");
    for (int i = 0; i < texts.size(); ++i)
        std::printf("%d %s %d\n", i + 1, texts[i].toUtf8().constData(), i < values.size() ? values[i] : 0);
    if (!question.isEmpty()) std::printf("%s\n", question.toUtf8().constData());
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brannoc-host"));
    QCoreApplication::setApplicationVersion(QLatin1String(kVersion));
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    QStringList args = app.arguments();
    if (args.size() == 2 && (args[1] == QLatin1String("--version") || args[1] == QLatin1String("-v"))) {
        std::printf("brannoc-host %s\n", kVersion);
        return kExitOk;
    }
    if (args.size() == 1 || (args.size() == 2 && (args[1] == QLatin1String("--help") || args[1] == QLatin1String("-h")))) {
        std::printf("%s", kTopUsage);
        return args.size() == 1 ? kExitBadArguments : kExitOk;
    }
    QString command = QStringLiteral("run");
    const QStringList commands = {QStringLiteral("run"), QStringLiteral("read"), QStringLiteral("plan"),
                                  QStringLiteral("check"), QStringLiteral("copy")};
    if (args.size() > 1 && commands.contains(args[1])) command = args.takeAt(1);
    if (command == QLatin1String("read")) return runCommand(args, true);
    if (command == QLatin1String("plan")) return planCommand(args);
    if (command == QLatin1String("check")) return checkCommand(args);
    if (command == QLatin1String("copy")) return copyCommand(args);
    return runCommand(args, false);
}
