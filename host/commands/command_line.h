// SPDX-License-Identifier: Apache-2.0
// What the commands of brannoc-host share about the command line: the
// parse with --help, the messages for bad arguments, and loading the
// driver --library names (libraryOptionDefinition, line_options.h).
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

// Parses args (the sub-command removed); returns -1 to go on, else an exit
// code (0 after --help).
int parseCommand(QCommandLineParser &p, const QStringList &args, const QString &command, const QString &synopsis,
                 const QString &description);
bool loadDriver(const QCommandLineParser &p, DriverLibrary *library);

}  // namespace host::cli

#endif  // BRANNOC_HOST_COMMANDS_COMMAND_LINE_H
