// SPDX-License-Identifier: Apache-2.0
// What the commands of brannoc-host share about the command line: the
// parse with --help, the messages for bad arguments, the --library option
// and loading the driver it names.
#ifndef BRANNOC_HOST_COMMANDS_COMMAND_LINE_H
#define BRANNOC_HOST_COMMANDS_COMMAND_LINE_H

#include "host/project/driver_api.h"

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host::cli {

// "brannoc-host: MESSAGE (see --help)" on stderr; returns kExitBadArguments.
int badArguments(const QString &message);
// "brannoc-host: MESSAGE" on stderr.
void printError(const QString &message);

QCommandLineOption libraryOption();
// Parses args (the sub-command removed); returns -1 to go on, else an exit
// code (0 after --help).
int parseCommand(QCommandLineParser &p, const QStringList &args, const QString &command, const QString &synopsis,
                 const QString &description);
// The library --library names, or the default one.
QString libraryPath(const QCommandLineParser &p);
bool loadDriver(const QCommandLineParser &p, DriverLibrary *library);

}  // namespace host::cli

#endif  // BRANNOC_HOST_COMMANDS_COMMAND_LINE_H
