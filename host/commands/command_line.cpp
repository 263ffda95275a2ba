// SPDX-License-Identifier: Apache-2.0
#include "host/commands/command_line.h"

#include "host/run/host_run.h"

#include <cstdio>

namespace host::cli {

// Turns command-line outcomes into stderr messages and exit codes: parseCommand passes a parse
// failure through badArguments, whose return value becomes its own, while loadDriver reports
// through printError and returns false, leaving the exit code to its caller.
int badArguments(const QString &message) {
    std::fprintf(stderr, "brannoc-host: %s (see --help)\n", message.toUtf8().constData());
    return kExitBadArguments;
}

void printError(const QString &message) { std::fprintf(stderr, "brannoc-host: %s\n", message.toUtf8().constData()); }

int parseCommand(QCommandLineParser &p, const QStringList &args, const QString &command, const QString &synopsis,
                 const QString &description) {
    p.setApplicationDescription(description);
    p.addHelpOption();
    // parse() only reports a failure, where process() would end the program itself; the exit code
    // stays with the caller.
    if (!p.parse(args)) return badArguments(p.errorText());
    // addHelpOption offers --help-all as well (Qt's own options besides,
    // of which a command-line program has none to show).
    if (p.isSet(QStringLiteral("help")) || p.isSet(QStringLiteral("help-all"))) {
        QString text = p.helpText();
        // Qt's first help line gives a usage without the sub-command, so it is replaced and the
        // text from its line end on is kept.
        const int eol = text.indexOf(QLatin1Char('\n'));
        text = QStringLiteral("Usage: brannoc-host %1 %2").arg(command, synopsis) + text.mid(eol);
        std::printf("%s", text.toUtf8().constData());
        return kExitOk;
    }
    return -1;
}

bool loadDriver(const QCommandLineParser &p, DriverLibrary *library) {
    QString error;
    if (library->load(readLibraryPath(p), &error)) return true;
    printError(error);
    return false;
}

}  // namespace host::cli
