// SPDX-License-Identifier: Apache-2.0
#include "host/read_plan.h"

#include "host/families.h"

namespace host {

namespace {

// Walks count blocks of the cyclic list, starting at its head. Each frame is
// answered with nothing, as a line on which no controller answers: with a
// retry limit of 0 the driver gives the block up at once, decodes nothing
// and moves on to the next. The cyclic list calls nobody back.
void walkBlocks(const DriverApi &api, ComInfo *info, int count, QVector<PlannedBlock> *out) {
    QByteArray noReply;
    for (int i = 0; i < count; ++i) {
        const ComFrame *frame = api.comCommunication();
        if (!frame) return;
        PlannedBlock b;
        b.item = frame->item;
        b.request = frame->requestBytes.left(frame->requestLength);
        b.replyLength = frame->replyLength;
        out->append(b);
        // A frame that expects no reply (station 0) is done by the empty
        // reply itself, nothing decoded either.
        info->failCount = 0;
        api.dataCom(&noReply);
    }
}

}  // namespace

QVector<PlannedBlock> planReads(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars,
                                bool perStation) {
    const int savedStation = info->defaultStation;
    const int savedRetries = info->retryLimit;
    info->retryLimit = 0;
    // The driver plans for one station per rebuild (its default station), so
    // per-station mode plans each station apart, in order of first appearance.
    QVector<int> stations;
    if (perStation) {
        for (const ProjectVar &v : vars)
            if (!stations.contains(v.station)) stations.append(v.station);
    } else {
        stations.append(-1);
    }
    QVector<QVector<PlannedBlock>> perStationBlocks(stations.size());
    for (int s = 0; s < stations.size(); ++s) {
        if (stations[s] >= 0) info->defaultStation = stations[s];
        QList<ReadVarInfo> infos = readVarInfos(vars, stations[s]);
        walkBlocks(api, info, api.reCreatReadVarList(&infos), &perStationBlocks[s]);
    }
    // Leave the plan in place, as a fresh rebuild, from its first block. The
    // first station's rebuild starts the list, the other stations' blocks
    // are added as they are.
    if (!stations.isEmpty()) {
        if (stations[0] >= 0) info->defaultStation = stations[0];
        QList<ReadVarInfo> infos = readVarInfos(vars, stations[0]);
        api.reCreatReadVarList(&infos);
    }
    for (int s = 1; s < stations.size(); ++s)
        for (PlannedBlock &b : perStationBlocks[s]) api.addListReadVar(&b.item);
    info->defaultStation = savedStation;
    info->retryLimit = savedRetries;
    info->failCount = 0;
    info->cycleComplete = 0;

    QVector<PlannedBlock> blocks;
    for (const QVector<PlannedBlock> &list : perStationBlocks) blocks += list;
    return blocks;
}

int blockUnits(const VarItem &item) {
    const Family *f = findFamily(item.familyName);
    return f && f->bit ? 8 * item.count : item.count;
}

QString cutNote(const QVector<PlannedBlock> &blocks, int index) {
    const VarItem &b = blocks[index].item;
    const Family *f = findFamily(b.familyName);
    if (!f) return QString();
    const qint64 end = qint64{b.address} + blockUnits(b);
    if (end == f->lastAddress + 1) return QStringLiteral("ends at the window end");
    if (f->split8000 && end == kUpperWindowStart) {
        for (const PlannedBlock &o : blocks)
            if (o.item.familyName == b.familyName && o.item.station == b.station &&
                o.item.address == kUpperWindowStart)
                return QStringLiteral("cut at 8000");
    }
    return QString();
}

PlanTotals planTotals(const QVector<PlannedBlock> &blocks, qint32 baud, int silenceUs) {
    PlanTotals t;
    int silences = 0;
    for (const PlannedBlock &b : blocks) {
        ++t.requests;
        t.requestBytes += b.request.size();
        t.replyBytes += b.replyLength;
        silences += b.replyLength > 0 ? 2 : 1;
    }
    if (baud > 0) t.lineTimeMs = static_cast<double>(t.requestBytes + t.replyBytes) * 11.0 * 1000.0 / baud;
    t.silenceTimeMs = silences * silenceUs / 1000.0;
    return t;
}

}  // namespace host
