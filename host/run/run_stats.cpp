// SPDX-License-Identifier: Apache-2.0
#include "host/run/run_stats.h"

namespace host {

QString resultKindText(brannoc_wq::ResultKind kind) {
    switch (kind) {
    case brannoc_wq::ResultKind::Retry: return QStringLiteral("retry");
    case brannoc_wq::ResultKind::Good: return QStringLiteral("good");
    case brannoc_wq::ResultKind::Rejected: return QStringLiteral("rejected");
    case brannoc_wq::ResultKind::NoReply: return QStringLiteral("no-reply");
    case brannoc_wq::ResultKind::WrongLength: return QStringLiteral("length");
    case brannoc_wq::ResultKind::Unknown: return QStringLiteral("unknown");
    case brannoc_wq::ResultKind::Exception: return QStringLiteral("exception");
    default: break;
    }
    return QStringLiteral("kind %1").arg(static_cast<int>(kind));
}

void RunStats::countBadResult(brannoc_wq::ResultKind kind, int replySize, int replyLength, int exceptionCode) {
    if (exceptionCode != 0) {
        ++badException;
        ++exceptions[exceptionCode];
        if (isGiveUp(kind)) {
            ++giveupsException;
            return;
        }
    } else if (replySize == 0 && replyLength > 0)
        ++badNoReply;
    else if (replySize != replyLength)
        ++badLength;
    else
        ++badOther;
    switch (kind) {
    case brannoc_wq::ResultKind::Rejected: ++giveupsRejected; break;
    case brannoc_wq::ResultKind::NoReply: ++giveupsNoReply; break;
    case brannoc_wq::ResultKind::WrongLength: ++giveupsLength; break;
    case brannoc_wq::ResultKind::Retry:
    case brannoc_wq::ResultKind::Unknown: ++retries; break;
    default: ++giveupsOther; break;
    }
}

void RunStats::countCallback(int32_t hostKey, int32_t hostRef, int32_t status) {
    CallbackTally &t = callbacks[QStringLiteral("%1.%2").arg(hostKey).arg(hostRef)];
    ++t.count;
    t.lastStatus = status;
    if (status == brannoc_wq::StatusDone)
        ++callbacksDone;
    else
        ++callbacksFailed;
}

QStringList RunStats::statusGroups() const {
    QStringList groups{QStringLiteral("requests %1").arg(requests), QStringLiteral("good %1").arg(good),
                       QStringLiteral("retries %1").arg(retries),
                       QStringLiteral("give-ups: %1 %2  %3 %4  %5 %6  %7 %8%9")
                           .arg(resultKindText(brannoc_wq::ResultKind::Rejected))
                           .arg(giveupsRejected)
                           .arg(resultKindText(brannoc_wq::ResultKind::NoReply))
                           .arg(giveupsNoReply)
                           .arg(resultKindText(brannoc_wq::ResultKind::WrongLength))
                           .arg(giveupsLength)
                           .arg(resultKindText(brannoc_wq::ResultKind::Exception))
                           .arg(giveupsException)
                           .arg(giveupsOther > 0 ? QStringLiteral("  other %1").arg(giveupsOther) : QString()),
                       QStringLiteral("cycles %1").arg(cycles),
                       QStringLiteral("last cycle %1")
                           .arg(silent ? QStringLiteral("- (no reply)")
                                       : QStringLiteral("%1 ms").arg(lastCycleMs, 0, 'f', 1))};
    if (heldBack > 0) groups << QStringLiteral("not sent %1 (silent station)").arg(heldBack);
    return groups;
}

QString RunStats::statusLine() const { return statusGroups().join(QLatin1String("  ")); }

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
    put("giveups_rejected", giveupsRejected);
    put("giveups_noreply", giveupsNoReply);
    put("giveups_length", giveupsLength);
    put("giveups_exception", giveupsException);
    if (giveupsOther > 0) put("giveups_other", giveupsOther);
    put("bad_noreply", badNoReply);
    put("bad_length", badLength);
    put("bad_other", badOther);
    put("bad_exception", badException);
    for (auto it = exceptions.cbegin(); it != exceptions.cend(); ++it)
        text += "exception." + QByteArray::number(it.key(), 16).rightJustified(2, '0').toUpper() + '=' +
                QByteArray::number(it.value()) + '\n';
    put("frames_skipped_silent_station", heldBack);
    put("cycles", cycles);
    put("callbacks_done", callbacksDone);
    put("callbacks_failed", callbacksFailed);
    for (auto it = callbacks.cbegin(); it != callbacks.cend(); ++it)
        text += QStringLiteral("callback.%1=%2:%3\n").arg(it.key()).arg(it->count).arg(it->lastStatus).toUtf8();
    return text;
}

}  // namespace host
