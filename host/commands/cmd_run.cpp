// SPDX-License-Identifier: Apache-2.0
// brannoc-host run and read: the line's options and the run's limits, then
// the run loop with the command line's view of it.
#include "host/commands/cli_observer.h"
#include "host/commands/command_line.h"
#include "host/commands/commands.h"
#include "host/run/host_run.h"
#include "host/run/option_values.h"

#include <unistd.h>

#include <cstdio>

namespace host::cli {

namespace {

QList<QCommandLineOption> commandOptionDefinitions(bool readOnce) {
    // What every front end of a run takes (the line first, --port), then
    // the project and the command's own.
    QList<QCommandLineOption> options = runOptionDefinitions();
    options << QCommandLineOption(QStringLiteral("project"),
                                  QStringLiteral("Project file ('-': standard input; see brannoc-host(1)); or name addresses instead."),
                                  QStringLiteral("file"));
    options << QList<QCommandLineOption>{
        {QStringLiteral("write"),
         QStringLiteral("Write at start, e.g. D100=1234, Y3=1, D200=1,2,3, temperature=21.5, D30:f32=1.5 "
                        "(repeatable)."),
         QStringLiteral("w")},
        {QStringLiteral("trace"), QStringLiteral("Print every frame and what became of it on stdout (no live view).")},
        {QStringLiteral("seconds"), withDefault("Stop after this many seconds.", "no limit"), QStringLiteral("s")},
        {QStringLiteral("interval"), withDefault("Least time between the starts of two cycles, in ms.", "0"),
         QStringLiteral("ms")},
        {QStringLiteral("stats-file"),
         QStringLiteral("Replace this file on exit with key=value counters and values (as a whole; a link "
                        "is refused)."),
         QStringLiteral("file")},
        {QStringLiteral("log"),
         QStringLiteral("Append a CSV row of the values with the time after every cycle (a new file gets a "
                        "header; a link is refused; see brannoc-host(1))."),
         QStringLiteral("file")},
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
    return options;
}

// The run's limits and what it does besides reading.
bool readRunLimits(const QCommandLineParser &p, bool readOnce, RunOptions *o, QString *error) {
    constexpr IntOption kInterval{"interval", 0, 3600000, 0};
    if (!readIntOption(p, kInterval, &o->intervalMs, error)) return false;
    o->writes = p.values(QStringLiteral("write"));
    o->trace = p.isSet(QStringLiteral("trace"));
    o->statsFile = p.value(QStringLiteral("stats-file"));
    if (p.isSet(QStringLiteral("seconds")) && !parseSeconds(p.value(QStringLiteral("seconds")), &o->seconds)) {
        *error = QStringLiteral("--seconds must be a number above 0 and at most %1").arg(kMaxSeconds, 0, 'f', 0);
        return false;
    }
    if (readOnce) {
        o->cycles = 1;
        o->view = false;
        o->endWhenSilent = true;
        return true;
    }
    if (p.isSet(QStringLiteral("cycles"))) {
        qint64 cycles = 0;
        if (!parseIntValue(p.value(QStringLiteral("cycles")), 1, 1000000000000LL, &cycles)) {
            *error = QStringLiteral("--cycles must be a number from 1 to 1000000000000");
            return false;
        }
        o->cycles = cycles;
    }
    o->view = !p.isSet(QStringLiteral("no-view")) && !o->trace;
    return true;
}

}  // namespace

int runCommand(const QStringList &args, bool readOnce) {
    QCommandLineParser p;
    p.addOptions(commandOptionDefinitions(readOnce));
    p.addPositionalArgument(QStringLiteral("ADDRESS"),
                            QStringLiteral("A variable to read, FAMILY ADDRESS[+N][:FORMAT]: D100, D20:u32, M0+15 (M0 "
                                           "and 15 more bits), D20+3:u32 (D20 to D23), TD0:hex; @STATION: first "
                                           "with --per-station."),
                            QStringLiteral("[ADDRESS...]"));
    const int early =
        parseCommand(p, args, readOnce ? QStringLiteral("read") : QStringLiteral("run"),
                     QStringLiteral("--port DEV [--project FILE|-] [ADDRESS...] [options]"),
                     readOnce ? QStringLiteral("Reads every block of the project's plan once, prints the values and exits.")
                              : QStringLiteral("Communicates with the controller and shows the project's values."));
    if (early >= 0) return early;
    RunOptions o;
    QString error;
    o.projectPath = p.value(QStringLiteral("project"));
    o.addresses = p.positionalArguments();
    if (p.value(QStringLiteral("port")).isEmpty()) return badArguments(QStringLiteral("--port is required"));
    if (o.projectPath.isEmpty() && o.addresses.isEmpty())
        return badArguments(QStringLiteral("--project or an address (D100, D20:u32, M0+15) is required"));
    if (!readRunOptions(p, &o, &error) || !readRunLimits(p, readOnce, &o, &error)) return badArguments(error);

    const bool outputSet = p.isSet(QStringLiteral("output"));
    if (!parseOutputFormat(outputSet ? p.value(QStringLiteral("output")) : QStringLiteral("table"), &o.output))
        return badArguments(outputFormatError());
    // A run with the live view on a terminal shows the values there; the
    // values come at the end when it does not (or when asked for).
    if (!readOnce && !outputSet && o.view && isatty(fileno(stdout))) o.output = OutputFormat::None;

    const QString logPath = p.value(QStringLiteral("log"));
    if (!logPath.isEmpty() && !outputPathUsable(logPath, &error)) return badArguments(error);
    CliObserver observer(o);
    observer.setLogFile(logPath);
    HostRun run(o, &observer);
    const int code = run.exec();
    // A log that was not kept is a failure of the run as a stats file is.
    return observer.logFailed() && code == kExitOk ? kExitBadArguments : code;
}

}  // namespace host::cli
