// SPDX-License-Identifier: Apache-2.0
// brannoc-host: an HMI-style host program for the Brannoc_WQ_Series driver.
//   brannoc-host [run] --port DEV --project FILE [options]   communicate, live view
//   brannoc-host read --port DEV --project FILE [options]    one pass, then the values
//   brannoc-host plan --project FILE [options]               the driver's read plan
//   brannoc-host check FAMILY TEXT | --project FILE          address checks
//   brannoc-host copy FAMILY START COPIES STEP               address copies
//   brannoc-host trend LOG.csv -o FILE.png [--var NAME]      a value log drawn
//   brannoc-host scan --port DEV [--stations 1-247] [...]   find the controllers
// Every option is described in the manual page brannoc-host(1). This file only
// dispatches: each command is a file of host/commands/, built on the host
// core (brannoc_host_core).
#include "host/commands/command_line.h"
#include "host/commands/commands.h"
#include "host/run/host_run.h"
#include "host/run/program.h"

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <cstdio>

using namespace host;

namespace {


const char kTopUsage[] =
    "Usage: brannoc-host [COMMAND] [options]\n"
    "An HMI-style host for the Brannoc_WQ_Series driver over Modbus RTU.\n"
    "\n"
    "Commands:\n"
    "  run     communicate and show the project's values live (the default)\n"
    "  read    one pass over the read plan, then print the values and exit\n"
    "  plan    print the driver's read plan of a project (table, CSV or JSON); plan --map: the Modbus\n"
    "          function and wire addresses of every family's addresses\n"
    "  check   check an address text, or every line of a project file\n"
    "  copy    addresses of copies, as the driver's editor makes them\n"
    "  trend   draw the variables of a value log (run --log) over time into a PNG\n"
    "  scan    find the stations on a line, and their baud rate and parity\n"
    "\n"
    "brannoc-host COMMAND --help shows the options of a command.\n"
    "Options: -h, --help   this help;  -v, --version   the version.\n"
    "Exit status: 0 ok, 1 check: invalid address (scan: none found; trend: not drawn), 2 bad arguments, 3 port, 4 library,\n"
    "5 project file, 6 run ended incomplete (see the manual page brannoc-host(1)).\n";

// The edits (insert, delete, change a letter) from a to b.
int editDistance(const QString &a, const QString &b) {
    QVector<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j) row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// A first argument of lower-case letters alone is meant as a command: an
// address begins with an upper-case family and holds digits.
bool looksLikeCommand(const QString &word) {
    if (word.isEmpty()) return false;
    for (const QChar c : word)
        if (c < QLatin1Char('a') || c > QLatin1Char('z')) return false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    startProgram("brannoc-host");

    QStringList args = app.arguments();
    if (args.size() == 2 && (args[1] == QLatin1String("--version") || args[1] == QLatin1String("-v"))) {
        std::printf("brannoc-host %s\n", kProgramVersion);
        return kExitOk;
    }
    if (args.size() == 1 || (args.size() == 2 && (args[1] == QLatin1String("--help") || args[1] == QLatin1String("-h") ||
                                                   args[1] == QLatin1String("--help-all")))) {
        std::printf("%s", kTopUsage);
        return args.size() == 1 ? kExitBadArguments : kExitOk;
    }
    QString command = QStringLiteral("run");
    const QStringList commands = {QStringLiteral("run"), QStringLiteral("read"), QStringLiteral("plan"),
                                  QStringLiteral("check"), QStringLiteral("copy"),
                                  QStringLiteral("trend"), QStringLiteral("scan")};
    if (args.size() > 1 && commands.contains(args[1])) {
        command = args.takeAt(1);
    } else if (args.size() > 1 && looksLikeCommand(args[1])) {
        QString nearest;
        int best = 3;  // at most two edits away
        for (const QString &c : commands) {
            const int d = editDistance(args[1], c);
            if (d < best) {
                best = d;
                nearest = c;
            }
        }
        const QString hint = nearest.isEmpty() ? QStringLiteral("commands: %1").arg(commands.join(QLatin1Char(' ')))
                                               : QStringLiteral("did you mean '%1'?").arg(nearest);
        return cli::badArguments(QStringLiteral("unknown command '%1' (%2)").arg(args[1], hint));
    }
    if (command == QLatin1String("read")) return cli::runCommand(args, true);
    if (command == QLatin1String("plan")) return cli::planCommand(args);
    if (command == QLatin1String("check")) return cli::checkCommand(args);
    if (command == QLatin1String("copy")) return cli::copyCommand(args);
    if (command == QLatin1String("trend")) return cli::trendCommand(args);
    if (command == QLatin1String("scan")) return cli::scanCommand(args);
    return cli::runCommand(args, false);
}
