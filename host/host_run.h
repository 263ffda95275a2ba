// The run command: the communication loop of an HMI host around the driver.
#ifndef BRANNOC_HOST_HOST_RUN_H
#define BRANNOC_HOST_HOST_RUN_H

#include "host/serial_link.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host {

enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,  // a checked address is not valid (check command)
    kExitBadArguments = 2,
    kExitPortFailed = 3,
    kExitLibraryFailed = 4,
    kExitBadProject = 5,
};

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
    bool view = true;
    QString statsFile;
    QString writeLog;  // finished writes go here (and leave memory) as they finish
    int language = 1;  // 0 Chinese, 1 English
};

int runHost(const RunOptions &options);

// Asks the loop to stop at its next turn (SIGINT, SIGTERM).
void requestStop();

}  // namespace host

#endif  // BRANNOC_HOST_HOST_RUN_H
