// SPDX-License-Identifier: Apache-2.0
// What every program of the host's core does first: its name and version
// (the project's, from the build) for --help, --version and the logs, and
// SIGINT and SIGTERM turned into a stop of the run (requestStop).
#ifndef BRANNOC_HOST_RUN_PROGRAM_H
#define BRANNOC_HOST_RUN_PROGRAM_H

namespace host {

// The project's version, "1.0.0".
extern const char kProgramVersion[];

// Call once, after the QCoreApplication is made.
void startProgram(const char *name);

}  // namespace host

#endif  // BRANNOC_HOST_RUN_PROGRAM_H
