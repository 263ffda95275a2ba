// The counters of a run: requests, replies by kind, give-ups by kind,
// cycles, callbacks; the status line and the stats file are made of them.
#ifndef BRANNOC_HOST_RUN_STATS_H
#define BRANNOC_HOST_RUN_STATS_H

#include "host/driver_names.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace host {

struct CallbackTally {
    int count = 0;
    int lastStatus = 0;
};

struct RunStats {
    qint64 requests = 0;
    qint64 good = 0;
    qint64 retries = 0;
    qint64 giveupsCrc = 0;
    qint64 giveupsNoReply = 0;
    qint64 giveupsLength = 0;
    // Bad replies as the host saw them, retried or not.
    qint64 badNoReply = 0;
    qint64 badLength = 0;
    qint64 badOther = 0;
    qint64 cycles = 0;
    qint64 callbacksDone = 0;
    qint64 callbacksFailed = 0;
    double lastCycleMs = 0;
    QMap<QString, CallbackTally> callbacks;  // "hostKey.hostRef"

    void countResult(drv::ResultKind kind, int replySize, int replyLength);
    void countCallback(int32_t hostKey, int32_t hostRef, int32_t status);
    QString statusLine() const;
    // The counter lines of the stats file, "key=value\n" each.
    QByteArray counterLines() const;
};

}  // namespace host

#endif  // BRANNOC_HOST_RUN_STATS_H
