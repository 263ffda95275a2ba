// SPDX-License-Identifier: Apache-2.0
// The sub-commands of brannoc-host, one file each; each composes the host
// core (options, project, run loop, plan) and returns an ExitCode.
#ifndef BRANNOC_HOST_COMMANDS_COMMANDS_H
#define BRANNOC_HOST_COMMANDS_COMMANDS_H

#include <QtCore/QStringList>

namespace host::cli {

// run (readOnce false) and read: args without the sub-command's name.
int runCommand(const QStringList &args, bool readOnce);
int planCommand(const QStringList &args);
int checkCommand(const QStringList &args);
int copyCommand(const QStringList &args);
int trendCommand(const QStringList &args);
int scanCommand(const QStringList &args);

}  // namespace host::cli

#endif  // BRANNOC_HOST_COMMANDS_COMMANDS_H
