// SPDX-License-Identifier: Apache-2.0
// The options the commands share, defined once: their names, ranges,
// defaults and help, the line settings a run takes, the driver settings a
// read plan depends on, the options of a run that every front end takes,
// and the one vocabulary of output formats. A front end adds the ones it
// takes to its QCommandLineParser and reads them back from it.
#ifndef BRANNOC_HOST_RUN_LINE_OPTIONS_H
#define BRANNOC_HOST_RUN_LINE_OPTIONS_H

#include "host/line/line_settings.h"
#include "protocol/modbus.h"

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>
#include <QtCore/QList>
#include <QtCore/QString>

namespace host {

// How values (and a read plan) are printed: table, csv or json. tsv is
// csv's layout with tabs between the fields, the plan command's spelling
// from before csv: every command takes it.
enum class OutputFormat { None, Table, Csv, Tsv, Json };
bool parseOutputFormat(const QString &text, OutputFormat *format);
// The field separator of csv and tsv.
inline char fieldSeparator(OutputFormat format) { return format == OutputFormat::Tsv ? '\t' : ','; }
// The message for a --output outside the vocabulary.
QString outputFormatError();

// A parity as --parity (and scan's --parities) take it: none, even or odd,
// or N, E or O, in any case (protocol/parity.h, as brannoc-sim takes it).
bool parseParity(const QString &text, QSerialPort::Parity *parity);

// A whole-number option: its name, its range and the value it has when not
// given.
struct IntOption {
    const char *name;
    int low;
    int high;
    int fallback;
};
constexpr IntOption kBaudOption{"baud", 50, 4000000, 115200};
// 123 words is the most one write request carries (8x as many bits).
// --block-size auto: the size whose plan has the shortest cycle on the
// wire at --baud, chosen once the plan is known (host/project/block_choice.h).
constexpr IntOption kBlockSizeOption{"block-size", 1, brannoc::modbus::kMaxWriteRegisters, 32};
constexpr const char *kBlockSizeAuto = "auto";
constexpr IntOption kStationOption{"station", brannoc::modbus::kFirstStation, brannoc::modbus::kLastStation, 1};
// -1: the silence of 3.5 characters at the baud rate.
constexpr IntOption kSilenceOption{"silence-us", 0, 1000000, -1};
// Resends after a bad reply: the driver's retry limit.
constexpr IntOption kRetriesOption{"retries", 0, 1000, 3};

// Reads an IntOption; leaves *value alone when the option is not set.
bool readIntOption(const QCommandLineParser &p, const IntOption &option, int *value, QString *error);

// "TEXT (default: VALUE)".
QString withDefault(const char *text, const char *value);

// The driver settings a read plan depends on, shared by run, read and plan.
struct DriverSettings {
    int baud = kBaudOption.fallback;
    int blockSize = kBlockSizeOption.fallback;
    bool blockSizeAuto = false;  // --block-size auto: blockSize is the default until chosen
    int station = kStationOption.fallback;
    int silenceUs = kSilenceOption.fallback;
    bool perStation = false;
    int language = 1;  // the driver's language argument: 0 Chinese, 1 English
};

// --block-size: a number of words (*blockSize), or auto (*automatic, and
// *blockSize left alone); not set, neither changes.
bool readBlockSize(const QCommandLineParser &p, int *blockSize, bool *automatic, QString *error);

// --baud, --block-size, --station, --per-station, --silence-us and
// --language, with the help texts a plan and a run share.
QList<QCommandLineOption> driverOptionDefinitions();
// --language alone (check, copy).
QCommandLineOption languageOptionDefinition();
// Reads the options of driverOptionDefinitions() (those the parser has).
bool readDriverSettings(const QCommandLineParser &p, DriverSettings *settings, QString *error);
// --language: the driver's language argument. A translation of the
// driver's messages is installed in the application.
bool readLanguage(const QCommandLineParser &p, int *language, QString *error);

// --write-max-age SECONDS: a write whose turn comes later than this after it
// was asked is answered "expired; not sent" and not sent (0: no limit), for
// run, read and the gateway alike; the value in ms (default 30 s).
constexpr qint64 kWriteMaxAgeDefaultMs = 30000;
QCommandLineOption writeMaxAgeOptionDefinition();
bool readWriteMaxAge(const QCommandLineParser &p, qint64 *ms, QString *error);

// The serial line's options besides --baud and --silence-us: --port,
// --any-baud, --parity, --data-bits, --stop-bits, --timeout-ms, --guard-ms,
// --rs485, --rts-delay-us.
QList<QCommandLineOption> lineOptionDefinitions();
// Reads them, with --baud and --silence-us from settings, into *serial.
bool readSerialSettings(const QCommandLineParser &p, const DriverSettings &settings, SerialSettings *serial,
                        QString *error);

// --library FILE: the driver library to load; without it the one built or
// installed with the program (defaultLibraryPath). Every command takes it.
QCommandLineOption libraryOptionDefinition();
QString readLibraryPath(const QCommandLineParser &p);

struct RunOptions;
// The options of a run that every front end takes (brannoc-host run and
// read, brannoc-gateway), in the order --help lists them: the line
// (lineOptionDefinitions), the driver's settings (driverOptionDefinitions),
// --library, --retries, --write-log and --write-max-age. A front end adds
// its own after them (--project first).
QList<QCommandLineOption> runOptionDefinitions();
// Reads them back into *o: the line into o->serial, the driver's settings,
// the library, the retries, the write log and the write's age limit, each
// its default when not given; false,
// with *error, at the first value it cannot take. --port is not checked
// here: a front end says first what it lacks.
bool readRunOptions(const QCommandLineParser &p, RunOptions *o, QString *error);

// The port a --port names: a relative name of a file in the current
// folder (--port A, --port ./A) becomes its absolute path; any other name is
// left as it is (ttyUSB0 is /dev/ttyUSB0, tcp:HOST:PORT).
QString localPortName(const QString &name);

// A port named tcp:HOST:PORT or modbus-tcp:HOST:PORT has a host and a port
// of 1 to 65535; *error says so otherwise (a bad argument: exit status 2).
bool checkPortName(const QString &name, QString *error);

// Where the driver's translations are: installed beside the program, or
// in the build tree.
QString translationsDir();

}  // namespace host

#endif  // BRANNOC_HOST_RUN_LINE_OPTIONS_H
