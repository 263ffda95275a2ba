// SPDX-License-Identifier: Apache-2.0
#include "host/run/line_options.h"

#include "host/project/block_choice.h"
#include "host/project/driver_api.h"
#include "host/run/host_run.h"
#include "host/run/option_values.h"
#include "host/run/write_tracker.h"
#include "protocol/parity.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTranslator>

namespace host {

// Turns the command line shared by the host's commands into the settings a run takes. Functions
// that return QCommandLineOption lists declare the options, and matching read functions check what
// was typed and fill DriverSettings, SerialSettings and RunOptions. A caller adds the definitions
// to its QCommandLineParser, lets it parse, then calls the readers; readRunOptions chains them for
// a whole run. A reader that can fail returns false with a sentence for the user in *error, and
// the chain stops at the first failure. Apart from the translator that readLanguage installs in
// the application, nothing is kept between calls.
static_assert(kBlockSizeOption.low == kSmallestBlockSize && kBlockSizeOption.high == kLargestBlockSize,
              "--block-size auto chooses among the sizes the option takes");

// The match is exact and case-sensitive, so "CSV" is refused. *format is written on a match only,
// and the caller's value stands otherwise.
bool parseOutputFormat(const QString &text, OutputFormat *format) {
    static const struct {
        const char *name;
        OutputFormat format;
    } kNames[] = {{"table", OutputFormat::Table},
                  {"csv", OutputFormat::Csv},
                  {"tsv", OutputFormat::Tsv},
                  {"json", OutputFormat::Json}};
    for (const auto &n : kNames) {
        if (text == QLatin1String(n.name)) {
            *format = n.format;
            return true;
        }
    }
    return false;
}

QString outputFormatError() { return QStringLiteral("--output must be table, csv or json"); }

// *parity is written only on success.
bool parseParity(const QString &text, QSerialPort::Parity *parity) {
    using brannoc::protocol::Parity;
    // The string_view handed to the protocol's parser points into this array, so the array must
    // stay a named local that outlives the call.
    const QByteArray latin1 = text.toLatin1();
    Parity p = Parity::None;
    if (!brannoc::protocol::parseParity(std::string_view(latin1.constData(), static_cast<size_t>(latin1.size())), &p))
        return false;
    *parity = p == Parity::Even ? QSerialPort::EvenParity : p == Parity::Odd ? QSerialPort::OddParity : QSerialPort::NoParity;
    return true;
}

// Shared by the whole-number options: the bounds come from the IntOption and so does the error
// text. With low 5 and high 8, --data-bits 9 gives "--data-bits must be a number from 5 to 8".
// *value changes only when the option was given and is in range.
bool readIntOption(const QCommandLineParser &p, const IntOption &option, int *value, QString *error) {
    const QString name = QLatin1String(option.name);
    // An option not given succeeds without looking at the parser's own default value. What *value
    // held before the call is then the setting, so the caller must initialise it.
    if (!p.isSet(name)) return true;
    qint64 v = 0;
    // The range is checked on the 64-bit value, before the narrowing to int below.
    if (!parseIntValue(p.value(name), option.low, option.high, &v)) {
        *error = QStringLiteral("--%1 must be a number from %2 to %3").arg(name).arg(option.low).arg(option.high);
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// Both texts go through one arg() call, which fills the two places in a single pass: a percent
// sign and digit within the help text is not taken for a place to fill.
QString withDefault(const char *text, const char *value) {
    return QStringLiteral("%1 (default: %2)").arg(QString::fromUtf8(text), QLatin1String(value));
}

// With a file "link" in /tmp as the current folder, "link" becomes "/tmp/link", while "ttyUSB0"
// with no such file stays as it is. The network forms are returned untouched and are not looked up
// as files. An absolute result starts with a slash, so a second call would leave it alone.
QString localPortName(const QString &name) {
    // A name without a folder is a device of /dev to the serial port
    // (ttyUSB0), unless a file of that name is in the current folder: the
    // one named, as a shell user means it (a link made by socat, say).
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || portKind(name) != PortKind::Serial) return name;
    const QFileInfo here(name);
    // exists() follows symbolic links, so a link whose target is gone counts as absent and its
    // bare name is passed on.
    return here.exists() ? here.absoluteFilePath() : name;
}

// Checks the form of the name and opens nothing. A serial name passes as it is; whether there is
// such a device is not asked here.
bool checkPortName(const QString &name, QString *error) {
    const PortKind kind = portKind(name);
    if (kind == PortKind::Serial) return true;
    QString host;
    quint16 port = 0;
    bool tcp = false;
    // The host is tested separately, so an address that parses with an empty host is refused too.
    if (parseTcpPort(name, &host, &port, &tcp) && !host.isEmpty()) return true;
    *error = QStringLiteral("--port %1 is not %2:HOST:PORT (PORT 1 to 65535)")
                 .arg(name, kind == PortKind::ModbusTcp ? QStringLiteral("modbus-tcp") : QStringLiteral("tcp"));
    return false;
}

// The installed folder, found relative to the program, wins over the build tree's. An empty string
// means neither exists. applicationDirPath() needs the QCoreApplication, so one must exist before
// this is called, and before the language option is defined.
QString translationsDir() {
    const QString installed =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/Brannoc_WQ_Series/translations");
    if (QFileInfo(installed).isDir()) return QDir::cleanPath(installed);
#ifdef BRANNOC_BUILD_TRANSLATIONS
    if (QFileInfo(QStringLiteral(BRANNOC_BUILD_TRANSLATIONS)).isDir()) return QStringLiteral(BRANNOC_BUILD_TRANSLATIONS);
#endif
    return QString();
}

QCommandLineOption languageOptionDefinition() {
    const QStringList offered = offeredLanguages(translationsDir());
    // The constData() pointer is into a temporary that lives until the end of this whole
    // expression. withDefault copies the text before then; keeping the pointer in a variable for a
    // later statement would leave it dangling.
    return QCommandLineOption(
        QStringLiteral("language"),
        withDefault(QStringLiteral("Language of the driver's messages: %1.")
                        .arg(offered.join(QLatin1String(", ")))
                        .toUtf8()
                        .constData(),
                    "en"),
        offered.join(QLatin1Char('|')), QStringLiteral("en"));
}

// Yields the driver's language number and, where the language has a translation file, installs it.
// *language is already set when loading the file fails, so a false return does not mean it is
// unchanged. Each successful call with a file installs one more translator, so one call per
// process is enough.
bool readLanguage(const QCommandLineParser &p, int *language, QString *error) {
    const QString name = p.value(QStringLiteral("language"));
    const QString dir = translationsDir();
    const int driver = driverLanguage(name, dir);
    if (driver < 0) {
        *error = QStringLiteral("--language must be one of %1").arg(offeredLanguages(dir).join(QLatin1String(", ")));
        return false;
    }
    *language = driver;
    const QString file = translationFile(name, dir);
    // A language without a file is no error: there is nothing to install and the number alone is
    // passed on.
    if (!file.isEmpty()) {
        // The driver looks its messages up with QObject::tr: a translator
        // installed in the application translates them.
        auto *translator = new QTranslator(QCoreApplication::instance());
        // The translator is loaded before it is installed, so one that failed to load never takes
        // part in lookups. The application is its parent and deletes it.
        if (!translator->load(file)) {
            *error = QStringLiteral("cannot load the translation %1").arg(file);
            return false;
        }
        QCoreApplication::installTranslator(translator);
    }
    return true;
}

// Each default stands here twice, as words in the help and as the option's fallback, and the two
// must be changed together; so must the ranges quoted in the help. The silence has no parser
// default: "3.5 characters" is only shown, and readIntOption leaves the setting alone when the
// option is absent.
QList<QCommandLineOption> driverOptionDefinitions() {
    return {
        {QLatin1String(kBaudOption.name),
         withDefault("Baud rate: 9600, 19200, 38400, 57600 or 115200, or another standard rate (on a line a rate "
                     "that is none only with --any-baud).",
                     "115200"),
         QStringLiteral("n"), QString::number(kBaudOption.fallback)},
        {QLatin1String(kBlockSizeOption.name),
         withDefault("Words per request (8x as many bits), 1 to 123; auto: the size whose plan has the shortest "
                     "cycle at --baud.",
                     "32"),
         QStringLiteral("n|auto"), QString::number(kBlockSizeOption.fallback)},
        {QLatin1String(kStationOption.name), withDefault("Modbus station, 1 to 247.", "1"), QStringLiteral("n"),
         QString::number(kStationOption.fallback)},
        {QStringLiteral("per-station"), QStringLiteral("Each variable names its station (@N in the project).")},
        {QLatin1String(kSilenceOption.name), withDefault("Silence before a request in us.", "3.5 characters"),
         QStringLiteral("us")},
        languageOptionDefinition(),
    };
}

// *automatic is set in every case. With auto, *blockSize keeps the value it had, since the size is
// chosen later.
bool readBlockSize(const QCommandLineParser &p, int *blockSize, bool *automatic, QString *error) {
    const QString name = QLatin1String(kBlockSizeOption.name);
    *automatic = p.isSet(name) && p.value(name) == QLatin1String(kBlockSizeAuto);
    // The order matters: the word auto must be caught before readIntOption, which would refuse it
    // as no number. On failure the message is extended, so it reads like "--block-size must be a
    // number from 1 to 123, or auto".
    if (*automatic || readIntOption(p, kBlockSizeOption, blockSize, error)) return true;
    *error += QStringLiteral(", or %1").arg(QLatin1String(kBlockSizeAuto));
    return false;
}

// On failure, the settings read before the faulty one are already stored, so the caller should not
// use *s. The language comes last among the checks, so a translator is installed only once the
// numbers are accepted.
bool readDriverSettings(const QCommandLineParser &p, DriverSettings *s, QString *error) {
    if (!readIntOption(p, kBaudOption, &s->baud, error) || !readBlockSize(p, &s->blockSize, &s->blockSizeAuto, error) ||
        !readIntOption(p, kStationOption, &s->station, error) ||
        !readIntOption(p, kSilenceOption, &s->silenceUs, error) || !readLanguage(p, &s->language, error))
        return false;
    s->perStation = p.isSet(QStringLiteral("per-station"));
    return true;
}

QCommandLineOption writeMaxAgeOptionDefinition() {
    // The parser's default is in whole seconds, by integer division of the milliseconds. A default
    // below 1000 ms would come out as "0", which means no limit.
    return QCommandLineOption(
        QStringLiteral("write-max-age"),
        withDefault("A write whose turn comes later than this many seconds after it was asked (the port away, "
                    "writes queued behind time-outs) is answered 'expired; not sent' and not sent; 0: no limit.",
                    "30"),
        QStringLiteral("s"), QString::number(kWriteMaxAgeDefaultMs / 1000));
}

// Unlike readIntOption, this reads the parser's value even when the option is absent, so the
// default text declared above goes through the same checks and *ms is written on every success.
bool readWriteMaxAge(const QCommandLineParser &p, qint64 *ms, QString *error) {
    const QString text = p.value(QStringLiteral("write-max-age"));
    double seconds = 0;
    // Only a plain 0 lifts the limit. "0.0" does not match and is refused below as less than
    // 0.001.
    if (text.trimmed() == QLatin1String("0")) {
        *ms = 0;
        return true;
    }
    // At least a millisecond: a limit that rounds to none would mean none.
    if (!parseSeconds(text, &seconds) || seconds < 0.001) {
        *error = QStringLiteral("--write-max-age must be 0 (no limit) or a number of seconds from 0.001 to %1")
                     .arg(kMaxSeconds, 0, 'f', 0);
        return false;
    }
    *ms = static_cast<qint64>(seconds * 1000 + 0.5);
    // Adding a half rounds to the nearest millisecond: 0.0016 s gives 1.6 + 0.5 = 2.1 and so 2,
    // where plain truncation would give 1. The smallest value let through, 0.001, gives 1.
    return true;
}

// The numeric defaults are repeated in readSerialSettings, and it is those that take effect when
// an option is absent; the ones here must agree with them. Parity is different: its default text
// "none" is what gets parsed.
QList<QCommandLineOption> lineOptionDefinitions() {
    return {
        {QStringLiteral("port"),
         QStringLiteral("Serial device, e.g. /dev/ttyUSB0; tcp:HOST:PORT (RTU over TCP) or "
                        "modbus-tcp:HOST:PORT for a serial device server (required)."),
         QStringLiteral("dev")},
        {QStringLiteral("any-baud"), QStringLiteral("Take a --baud that is not a standard rate.")},
        {QStringLiteral("parity"), withDefault("none, even or odd (or N, E, O; any case).", "none"), QStringLiteral("p"),
         QStringLiteral("none")},
        {QStringLiteral("data-bits"), withDefault("5 to 8.", "8"), QStringLiteral("n"), QStringLiteral("8")},
        {QStringLiteral("stop-bits"), withDefault("1 or 2.", "1"), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("timeout-ms"), withDefault("Reply time-out in ms, from the end of the request.", "300"),
         QStringLiteral("ms"), QStringLiteral("300")},
        {QStringLiteral("guard-ms"),
         withDefault("Quiet time after a reply before it is trusted, while the line shows stray bytes.", "20"),
         QStringLiteral("ms"), QStringLiteral("20")},
        {QStringLiteral("rs485"), QStringLiteral("Switch the port to the kernel's RS-485 mode (RTS while sending).")},
        {QStringLiteral("rts-delay-us"), withDefault("RTS delay before and after sending with --rs485, in us.", "0"),
         QStringLiteral("us"), QStringLiteral("0")},
    };
}

// The driver settings must have been read already, because the baud rate and the silence are
// copied from them. *serial may be partly filled when this returns false.
bool readSerialSettings(const QCommandLineParser &p, const DriverSettings &settings, SerialSettings *serial,
                        QString *error) {
    // The members are the name, the lowest and highest value accepted, and the fallback.
    constexpr IntOption kDataBits{"data-bits", 5, 8, 8};
    constexpr IntOption kStopBits{"stop-bits", 1, 2, 1};
    constexpr IntOption kTimeout{"timeout-ms", 1, 60000, 300};
    constexpr IntOption kGuard{"guard-ms", 0, 10000, 20};
    constexpr IntOption kRtsDelay{"rts-delay-us", 0, 1000000, 0};
    int dataBits = kDataBits.fallback, stopBits = kStopBits.fallback, timeout = kTimeout.fallback,
        guard = kGuard.fallback, rtsDelay = kRtsDelay.fallback;
    if (!readIntOption(p, kDataBits, &dataBits, error) || !readIntOption(p, kStopBits, &stopBits, error) ||
        !readIntOption(p, kTimeout, &timeout, error) || !readIntOption(p, kGuard, &guard, error) ||
        !readIntOption(p, kRtsDelay, &rtsDelay, error))
        return false;
    // --any-baud lifts only this test. The range of kBaudOption was applied when the rate was read
    // and holds with or without it.
    if (!p.isSet(QStringLiteral("any-baud")) && !isStandardBaud(settings.baud)) {
        *error = QStringLiteral("--baud %1 is not a standard rate (%2); --any-baud takes it")
                     .arg(settings.baud)
                     .arg(standardBauds());
        return false;
    }
    // The resolved name is stored first, and the checks below work on it rather than on what was
    // typed.
    serial->portName = localPortName(p.value(QStringLiteral("port")));
    if (!checkPortName(serial->portName, error)) return false;
    serial->baud = settings.baud;
    serial->silenceUs = settings.silenceUs;
    // QSerialPort's enumerators for 5 to 8 data bits have those very numbers as values, so the
    // cast is valid because the range was checked above.
    serial->dataBits = static_cast<QSerialPort::DataBits>(dataBits);
    serial->stopBits = stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    serial->replyTimeoutMs = timeout;
    serial->guardMs = guard;
    serial->rs485 = p.isSet(QStringLiteral("rs485"));
    serial->rtsDelayUs = rtsDelay;
    // What counts is that the option was given, not its value: --rts-delay-us 0 without --rs485 is
    // refused as well.
    if (p.isSet(QStringLiteral("rts-delay-us")) && !serial->rs485) {
        *error = QStringLiteral("--rts-delay-us needs --rs485");
        return false;
    }
    if (serial->rs485 && portKind(serial->portName) != PortKind::Serial) {
        *error = QStringLiteral("--rs485 is for a local port; a device server drives its own line");
        return false;
    }
    if (!parseParity(p.value(QStringLiteral("parity")), &serial->parity)) {
        *error = QStringLiteral("--parity must be none, even or odd (or N, E, O)");
        return false;
    }
    return true;
}

QCommandLineOption libraryOptionDefinition() {
    return QCommandLineOption(QStringLiteral("library"),
                              QStringLiteral("The driver library to load (default: the one built or installed "
                                             "with this program)."),
                              QStringLiteral("file"));
}

// A given --library wins even when its value is empty; the default path is looked up only when the
// option is absent.
QString readLibraryPath(const QCommandLineParser &p) {
    const QString name = QStringLiteral("library");
    return p.isSet(name) ? p.value(name) : defaultLibraryPath();
}

// Declares what readRunOptions reads. A front end adds these to its parser before parsing, since
// the parser knows only the options added to it, and adds its own for the rest of RunOptions.
QList<QCommandLineOption> runOptionDefinitions() {
    QList<QCommandLineOption> options = lineOptionDefinitions();
    options << driverOptionDefinitions() << libraryOptionDefinition();
    options << QCommandLineOption(QLatin1String(kRetriesOption.name), withDefault("Resends after a bad reply.", "3"),
                                  QStringLiteral("n"), QString::number(kRetriesOption.fallback))
            << QCommandLineOption(
                   QStringLiteral("write-log"),
                   QStringLiteral("Append each write's outcome here as it finishes, after a run.start= line, and "
                                  "keep no record of it in memory (without it the outcomes of at most %1 writes are "
                                  "kept, and later writes are refused; earlier runs' lines stay; a link is refused).")
                       .arg(WriteTracker::kMaxHeldWithoutLog),
                   QStringLiteral("file"))
            << writeMaxAgeOptionDefinition();
    return options;
}

// Fills the part of RunOptions that runOptionDefinitions covers and leaves the others, such as the
// project path, the writes and the time limit, to the caller. On failure the serial settings may
// already be changed while the fields copied below are not. HostRun keeps a reference to the
// RunOptions it is given, so *o must outlive the run.
bool readRunOptions(const QCommandLineParser &p, RunOptions *o, QString *error) {
    DriverSettings driver;
    int retries = kRetriesOption.fallback;
    // The driver settings come first because readSerialSettings takes the baud rate and the
    // silence from them.
    if (!readDriverSettings(p, &driver, error) || !readSerialSettings(p, driver, &o->serial, error) ||
        !readIntOption(p, kRetriesOption, &retries, error) || !readWriteMaxAge(p, &o->writeMaxAgeMs, error))
        return false;
    o->retries = retries;
    o->blockSize = driver.blockSize;
    o->blockSizeAuto = driver.blockSizeAuto;
    o->station = driver.station;
    o->perStation = driver.perStation;
    o->language = driver.language;
    o->libraryPath = readLibraryPath(p);
    // Empty when the option is absent, as it has no default.
    o->writeLog = p.value(QStringLiteral("write-log"));
    return true;
}

}  // namespace host
