// brannoc-host: an HMI-style host program for the Brannoc_WQ_Series driver.
//   brannoc-host [run] --port DEV --project FILE [options]   communicate, live view
//   brannoc-host read --port DEV --project FILE [options]    one pass, then the values
//   brannoc-host plan --project FILE [options]               the driver's read plan
//   brannoc-host check FAMILY TEXT | --project FILE          address checks
//   brannoc-host copy FAMILY START COPIES STEP               address copies
//   brannoc-host trend LOG.csv -o FILE.png [--var NAME]      a value log drawn
//   brannoc-host scan --port DEV [--stations 1-247] [...]   find the controllers
// Every option is described in docs/host-program.md. This file only
// dispatches: each command is a file of host/commands/, built on the host
// core (brannoc_host_core).
#include "host/commands/commands.h"
#include "host/host_run.h"

#include <QtCore/QCoreApplication>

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
    "  plan    print the driver's read plan of a project (table, CSV or JSON)\n"
    "  check   check an address text, or every line of a project file\n"
    "  copy    addresses of copies, as the driver's editor makes them\n"
    "  trend   draw the variables of a value log (run --log) over time into a PNG\n"
    "  scan    find the stations on a line, and their baud rate and parity\n"
    "\n"
    "brannoc-host COMMAND --help shows the options of a command.\n"
    "Options: -h, --help   this help;  -v, --version   the version.\n"
    "Exit status: 0 ok, 1 check: invalid address (scan: none found; trend: not drawn), 2 bad arguments, 3 port, 4 library,\n"
    "5 project file, 6 run ended incomplete (docs/host-program.md).\n";

void onStopSignal(int) { requestStop(); }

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
                                  QStringLiteral("check"), QStringLiteral("copy"),
                                  QStringLiteral("trend"), QStringLiteral("scan")};
    if (args.size() > 1 && commands.contains(args[1])) command = args.takeAt(1);
    if (command == QLatin1String("read")) return cli::runCommand(args, true);
    if (command == QLatin1String("plan")) return cli::planCommand(args);
    if (command == QLatin1String("check")) return cli::checkCommand(args);
    if (command == QLatin1String("copy")) return cli::copyCommand(args);
    if (command == QLatin1String("trend")) return cli::trendCommand(args);
    if (command == QLatin1String("scan")) return cli::scanCommand(args);
    return cli::runCommand(args, false);
}
