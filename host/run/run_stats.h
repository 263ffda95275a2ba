// SPDX-License-Identifier: Apache-2.0
// The counters of a run: requests, replies by kind, give-ups by kind,
// cycles, callbacks; the status line and the stats file are made of them.
#ifndef BRANNOC_HOST_RUN_RUN_STATS_H
#define BRANNOC_HOST_RUN_RUN_STATS_H

#include "Brannoc_WQ_Series.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host {

// The host's one word for each of the header's brannoc_wq::ResultKind, in
// the status line and (without the hyphen) the stats file's keys:
// "rejected" (the driver did not take the reply: the CRC failed, or it does
// not answer the request), "no-reply", "length", "exception" (the
// controller's exception reply, which the host names from the reply itself:
// no result code says it), "retry", "good", "unknown"; a kind this host does
// not name is shown by its number in the header's enum.
QString resultKindText(brannoc_wq::ResultKind kind);
// The driver gave the frame up: every kind but a retry, a good reply and a
// code the header does not know.
inline bool isGiveUp(brannoc_wq::ResultKind kind) {
    return kind != brannoc_wq::ResultKind::Retry && kind != brannoc_wq::ResultKind::Good &&
           kind != brannoc_wq::ResultKind::Unknown;
}

struct CallbackTally {
    int count = 0;
    int lastStatus = 0;
};

struct RunStats {
    qint64 requests = 0;
    qint64 good = 0;
    qint64 retries = 0;
    qint64 giveupsRejected = 0;
    qint64 giveupsNoReply = 0;
    qint64 giveupsLength = 0;
    // Given up with an exception reply as the last answer: the driver
    // counts it by its length, the host names it (not in giveupsLength).
    qint64 giveupsException = 0;
    // Give-ups of a kind the host does not name (shown only when there are).
    qint64 giveupsOther = 0;
    // Bad replies as the host saw them, retried or not.
    qint64 badNoReply = 0;
    qint64 badLength = 0;
    qint64 badOther = 0;
    // Well-formed exception replies, retried or not (not in badLength), and
    // how many of each code.
    qint64 badException = 0;
    QMap<int, qint64> exceptions;
    // Attempts of a silent station's plan reads answered at once with no
    // reply, between its tries (see HostRun): they never went on the line
    // and are in no other counter.
    qint64 heldBack = 0;
    qint64 cycles = 0;
    qint64 callbacksDone = 0;
    qint64 callbacksFailed = 0;
    double lastCycleMs = 0;
    // No station of the plan answers (see HostRun): the status line shows
    // no cycle time.
    bool silent = false;
    QMap<QString, CallbackTally> callbacks;  // "hostKey.hostRef"

    // exceptionCode: the code of a well-formed exception reply, else 0.
    // A good reply, nearly every one, is counted here; the rest in
    // countBadResult.
    void countResult(brannoc_wq::ResultKind kind, int replySize, int replyLength, int exceptionCode = 0) {
        if (kind == brannoc_wq::ResultKind::Good)
            ++good;
        else
            countBadResult(kind, replySize, replyLength, exceptionCode);
    }
    void countBadResult(brannoc_wq::ResultKind kind, int replySize, int replyLength, int exceptionCode);
    void countCallback(int32_t hostKey, int32_t hostRef, int32_t status);
    QString statusLine() const;
    // The status line's parts, each to be kept whole on a screen: "requests
    // 12", ..., "give-ups: rejected 0  no-reply 1  length 0  exception 0",
    // "cycles 3", "last cycle 2.0 ms". Joined by two spaces they are the line.
    QStringList statusGroups() const;
    // The counter lines of the stats file, "key=value\n" each.
    QByteArray counterLines() const;
};

}  // namespace host

#endif  // BRANNOC_HOST_RUN_RUN_STATS_H
