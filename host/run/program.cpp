// SPDX-License-Identifier: Apache-2.0
#include "host/run/program.h"

#include "host/run/host_run.h"

#include <QtCore/QCoreApplication>

#include <csignal>

namespace host {

// Gives the application its name and version, and has one handler turn SIGINT and SIGTERM into
// requestStop, so that a signal asks for a stop instead of ending the process.
const char kProgramVersion[] = BRANNOC_VERSION;

namespace {

void onStopSignal(int) { requestStop(); }

}  // namespace

void startProgram(const char *name) {
    QCoreApplication::setApplicationName(QLatin1String(name));
    QCoreApplication::setApplicationVersion(QLatin1String(kProgramVersion));
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}

}  // namespace host
