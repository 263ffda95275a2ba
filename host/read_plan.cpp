#include "host/read_plan.h"

#include "host/families.h"
#include "host/modbus_rtu.h"
#include "protocol/crc16.h"

namespace host {

namespace {

// Walks count blocks of the cyclic list, starting at its head.
void walkBlocks(const DriverApi &api, int count, QVector<PlannedBlock> *out) {
    for (int i = 0; i < count; ++i) {
        const ComFrame *frame = api.comCommunication();
        if (!frame) return;
        PlannedBlock b;
        b.item = frame->item;
        b.request = frame->requestBytes.left(frame->requestLength);
        b.replyLength = frame->replyLength;
        QByteArray reply = fakeReplyFor(*frame);
        api.dataCom(&reply);
        out->append(b);
    }
}

}  // namespace

QByteArray fakeReplyFor(const ComFrame &frame) {
    if (frame.replyLength <= 0) return QByteArray();
    const int payload = frame.replyLength - rtu::kCrcLength;
    QByteArray reply(payload, '\0');
    if (payload >= 1 && !frame.requestBytes.isEmpty()) reply[0] = frame.requestBytes[0];
    if (payload >= 2 && frame.requestBytes.size() >= 2) reply[1] = frame.requestBytes[1];
    if (frame.replyHeaderLength >= 3 && payload >= 3) reply[2] = static_cast<char>(frame.replyDataLength & 0xFF);
    // A write acknowledgement echoes address and value or quantity.
    if (frame.replyHeaderLength == 0 && payload >= 6 && frame.requestBytes.size() >= 6)
        for (int i = 2; i < 6; ++i) reply[i] = frame.requestBytes[i];
    const uint16_t crc = brannoc::protocol::crc16(reply.constData(), static_cast<size_t>(reply.size()));
    reply.append(static_cast<char>(crc & 0xFF));
    reply.append(static_cast<char>(crc >> 8));
    return reply;
}

QVector<PlannedBlock> planReads(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars,
                                bool perStation) {
    const int savedStation = info->defaultStation;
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
        walkBlocks(api, api.reCreatReadVarList(&infos), &perStationBlocks[s]);
    }
    // Leave the plan in place, as a fresh rebuild: the walk's good replies
    // must not count towards the first cycle. The first station's rebuild
    // starts the list, the other stations' blocks are added as they are.
    if (!stations.isEmpty()) {
        if (stations[0] >= 0) info->defaultStation = stations[0];
        QList<ReadVarInfo> infos = readVarInfos(vars, stations[0]);
        api.reCreatReadVarList(&infos);
    }
    for (int s = 1; s < stations.size(); ++s)
        for (PlannedBlock &b : perStationBlocks[s]) api.addListReadVar(&b.item);
    info->defaultStation = savedStation;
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
