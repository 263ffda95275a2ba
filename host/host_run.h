// The run and read commands: the communication loop of an HMI host around
// the driver.
#ifndef BRANNOC_HOST_HOST_RUN_H
#define BRANNOC_HOST_HOST_RUN_H

#include "host/serial_link.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host {

enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,  // check: the address is not valid
    kExitBadArguments = 2,
    kExitPortFailed = 3,
    kExitLibraryFailed = 4,
    kExitBadProject = 5,
    // The run ended with a write not done (given up, refused, incomplete or
    // never sent) or with a block of the plan that never had a good reply.
    kExitIncomplete = 6,
};

enum class ValueOutput { None, Table, Csv, Json };

struct RunOptions {
    SerialSettings serial;
    QString projectPath;
    QString libraryPath;
    int retries = 3;
    int blockSize = 32;
    int station = 1;
    bool perStation = false;
    QStringList writes;
    bool trace = false;
    double seconds = 0;  // 0: no limit
    qint64 cycles = 0;   // 0: no limit
    int intervalMs = 0;  // least time between the starts of two cycles
    bool view = true;    // the live view (only drawn on a terminal)
    ValueOutput output = ValueOutput::None;  // the values printed at the end
    QString statsFile;
    QString writeLog;  // finished writes go here (and leave memory) as they finish
    int language = 1;  // 0 Chinese, 1 English
};

int runHost(const RunOptions &options);

// Asks the loop to stop at its next turn (SIGINT, SIGTERM).
void requestStop();

}  // namespace host

#endif  // BRANNOC_HOST_HOST_RUN_H
