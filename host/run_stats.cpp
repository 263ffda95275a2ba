/*
 * Tallies the outcomes of a run in plain counters and renders them as text. Each result and each
 * driver callback is counted once as it comes in; requests, cycles and the last cycle time are
 * only read here, so the caller must keep them.
 */
#include "host/run_stats.h"

namespace host {

void RunStats::countResult(drv::ResultKind kind, int replySize, int replyLength) {
    if (kind == drv::ResultKind::Good) {
        ++good;
        return;
    }
    // A bad reply counts twice, here by its size and below by what the driver made of it: 5 bytes
    // where 8 were expected adds to badLength, 8 of 8 to badOther.
    if (replySize == 0 && replyLength > 0)
        ++badNoReply;
    else if (replySize != replyLength)
        ++badLength;
    else
        ++badOther;
    switch (kind) {
    case drv::ResultKind::GivenUpCrc: ++giveupsCrc; break;
    case drv::ResultKind::GivenUpNoReply: ++giveupsNoReply; break;
    case drv::ResultKind::GivenUpLength: ++giveupsLength; break;
    // Every kind that is neither good nor one of the three give-ups counts as a retry, so a new
    // give-up kind needs its own case.
    default: ++retries; break;
    }
}

void RunStats::countCallback(int32_t hostKey, int32_t hostRef, int32_t status) {
    // The first callback of a pair creates its tally, starting from zero.
    CallbackTally &t = callbacks[QStringLiteral("%1.%2").arg(hostKey).arg(hostRef)];
    ++t.count;
    t.lastStatus = status;
    if (status == drv::kStatusDone)
        ++callbacksDone;
    else
        ++callbacksFailed;
}

QString RunStats::statusLine() const {
    return QStringLiteral("requests %1  good %2  retries %3  give-ups: crc %4  no-reply %5  length %6  "
                          "cycles %7  last cycle %8 ms")
        .arg(requests)
        .arg(good)
        .arg(retries)
        .arg(giveupsCrc)
        .arg(giveupsNoReply)
        .arg(giveupsLength)
        .arg(cycles)
        .arg(lastCycleMs, 0, 'f', 1);
}

QByteArray RunStats::counterLines() const {
    QByteArray text;
    auto put = [&text](const char *key, qint64 value) {
        text += key;
        text += '=';
        text += QByteArray::number(value);
        text += '\n';
    };
    put("requests", requests);
    put("good", good);
    put("retries", retries);
    put("giveups_crc", giveupsCrc);
    put("giveups_noreply", giveupsNoReply);
    put("giveups_length", giveupsLength);
    put("bad_noreply", badNoReply);
    put("bad_length", badLength);
    put("bad_other", badOther);
    put("cycles", cycles);
    put("callbacks_done", callbacksDone);
    put("callbacks_failed", callbacksFailed);
    // The map sorts its keys as text, so 1.10 comes before 1.2; three callbacks ending with status
    // 2 give "callback.1.10=3:2".
    for (auto it = callbacks.cbegin(); it != callbacks.cend(); ++it)
        text += QStringLiteral("callback.%1=%2:%3\n").arg(it.key()).arg(it->count).arg(it->lastStatus).toUtf8();
    return text;
}

}  // namespace host
