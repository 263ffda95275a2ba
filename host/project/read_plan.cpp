// SPDX-License-Identifier: Apache-2.0
#include "host/project/read_plan.h"

#include "host/project/families.h"
#include "host/line/modbus_rtu.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <algorithm>

namespace host {

namespace {

// Walks count blocks of the cyclic list, starting at its head. Each frame is
// answered with nothing, as a line on which no controller answers: with a
// retry limit of 0 the driver gives the block up at once, decodes nothing
// and moves on to the next. The cyclic list calls nobody back.
void walkBlocks(const DriverApi &api, ComInfo *info, int count, QVector<PlannedBlock> *out, bool oneShot = false) {
    QByteArray noReply;
    for (int i = 0; i < count; ++i) {
        const ComFrame *frame = api.comCommunication();
        // After five one-shot frames in a row the driver turns to its cyclic
        // list, empty while one-shot reads are walked: it builds nothing
        // that once and serves the one-shot list again on the next call.
        if (!frame && oneShot) frame = api.comCommunication();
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

// The one-shot read of a planned block: the one-shot list counts a bit run
// in bits and reads (bits / 8) + 1 groups from the multiple of 8 below it,
// so a block of g groups is asked as 8g - 1 bits; words as they are.
VarItem onceReadOf(const VarItem &block) {
    VarItem r = block;
    const Family *f = findFamily(block.familyName);
    if (f && f->bit && block.count > 0) r.count = 8 * block.count - 1;
    r.hostKey = kSlowReadKey;
    return r;
}

// The variables of one rate, or all when there is but one.
QVector<ProjectVar> varsEvery(const QVector<ProjectVar> &vars, qint64 everyMs) {
    QVector<ProjectVar> out;
    for (const ProjectVar &v : vars)
        if (v.terms.everyMs == everyMs) out.append(v);
    return out;
}

// Where a variable's value starts, for messages: "arr D102", "D100".
QString valueWhere(const ProjectVar &v, int value, bool perStation) {
    const Family *f = findFamily(v.family);
    const int address = v.address + value * unitsPerValue(v.format);
    QString where = v.family + (f ? addressText(*f, address) : QString::number(address));
    if (perStation) where = QStringLiteral("@%1 ").arg(v.station) + where;
    const bool ownLabel = !v.label.isEmpty() && v.label != v.family + v.addressText;
    return ownLabel ? v.label + QLatin1Char(' ') + where : where;
}

// The host's reads of the 32-bit values of vars (those of station, or all
// when it is negative) that no block reads whole and one request can: an
// item of exactly the value's two words each, a copy of a block's item of
// its family (the driver's fields as its plan has them).
QVector<VarItem> wholeValueReads(const QVector<PlannedBlock> &blocks, const QVector<ProjectVar> &vars, int station,
                                 int blockSize) {
    QVector<VarItem> reads;
    if (blockSize < 2) return reads;
    bool any = false;
    for (const ProjectVar &v : vars) any = any || unitsPerValue(v.format) == 2;
    if (!any) return reads;
    // The blocks by family and first word, each with the furthest end of
    // the blocks up to it: a value is read whole when a block starting at
    // or before its first word reaches past its second.
    struct Span {
        int family;
        qint64 first;
        qint64 end;
        int block;
    };
    QVector<Span> spans;
    for (int i = 0; i < blocks.size(); ++i) {
        const Family *f = findFamily(blocks[i].item.familyName);
        if (f && !f->bit) spans.append({familyIndexOf(*f), blocks[i].item.address, blockEnd(blocks[i].item), i});
    }
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
        return a.family != b.family ? a.family < b.family : a.first < b.first;
    });
    QVector<qint64> furthest(spans.size());
    for (int k = 0; k < spans.size(); ++k)
        furthest[k] = k > 0 && spans[k - 1].family == spans[k].family ? qMax(furthest[k - 1], spans[k].end)
                                                                      : spans[k].end;
    QSet<quint64> added;
    for (const ProjectVar &v : vars) {
        if (unitsPerValue(v.format) != 2 || (station >= 0 && v.station != station)) continue;
        const Family *f = findFamily(v.family);
        if (!f) continue;
        const int family = familyIndexOf(*f);
        for (int j = 0; j < v.valueCount; ++j) {
            const int a = v.address + 2 * j;
            // The last span of the family that starts at or before a.
            const auto after = std::upper_bound(spans.cbegin(), spans.cend(), std::make_pair(family, qint64{a}),
                                                [](const std::pair<int, qint64> &key, const Span &s) {
                                                    return key.first != s.family ? key.first < s.family
                                                                                 : key.second < s.first;
                                                });
            const int k = static_cast<int>(after - spans.cbegin()) - 1;
            if (k < 0 || spans[k].family != family) continue;  // never planned: nothing to read whole
            if (furthest[k] >= qint64{a} + 2 || !wordsReadTogether(v.family, a, blockSize)) continue;
            const quint64 key = (static_cast<quint64>(family) << 32) | static_cast<quint32>(a);
            if (added.contains(key)) continue;
            added.insert(key);
            VarItem item = blocks[spans[k].block].item;
            item.address = a;
            item.count = 2;
            reads.append(item);
        }
    }
    return reads;
}

}  // namespace

bool wordsReadTogether(const QString &family, int address, int blockSize) {
    const Family *f = findFamily(family);
    if (!f || f->bit || blockSize < 2) return false;
    if (f->split8000 && address + 1 == kUpperWindowStart) return false;
    return qint64{address} + 1 <= f->lastAddress;
}

QVector<SplitValue> valuesReadApart(const QVector<ProjectVar> &vars, int blockSize) {
    QVector<SplitValue> split;
    for (int i = 0; i < vars.size(); ++i) {
        const ProjectVar &v = vars[i];
        if (unitsPerValue(v.format) != 2) continue;
        for (int j = 0; j < v.valueCount; ++j)
            if (!wordsReadTogether(v.family, v.address + 2 * j, blockSize)) split.append({i, j});
    }
    return split;
}

QString readApartNote(const QVector<ProjectVar> &vars, const QVector<SplitValue> &split, int blockSize,
                      bool perStation) {
    if (split.isEmpty()) return QString();
    constexpr int kNamed = 8;
    QStringList names;
    for (int k = 0; k < split.size() && k < kNamed; ++k)
        names << valueWhere(vars[split[k].var], split[k].value, perStation);
    if (split.size() > kNamed) names << QStringLiteral("and %1 more").arg(split.size() - kNamed);
    const bool one = split.size() == 1;
    return QStringLiteral("%1 32-bit value%2 read in two requests %3: a value that changes between them may be "
                          "shown as one the controller never held, so %4 quality is split, not good: %5%6")
        .arg(split.size())
        .arg(one ? QString() : QStringLiteral("s"))
        .arg(blockSize < 2 ? QStringLiteral("at block size 1") : QStringLiteral("across the start of the upper window"))
        .arg(one ? QStringLiteral("its") : QStringLiteral("their"), names.join(QLatin1String(", ")))
        .arg(blockSize < 2 ? QStringLiteral("; --block-size 2 or more reads each in one request") : QString());
}

QString rateText(qint64 everyMs) {
    if (everyMs <= 0) return QStringLiteral("every cycle");
    struct Unit {
        qint64 ms;
        const char *name;
    };
    // The largest unit that gives a whole number, else seconds with their
    // fraction (1.5 s).
    static const Unit units[] = {{3600000, "h"}, {60000, "min"}, {1000, "s"}};
    for (const Unit &u : units)
        if (everyMs % u.ms == 0) return QStringLiteral("every %1 %2").arg(everyMs / u.ms).arg(QLatin1String(u.name));
    if (everyMs < 1000) return QStringLiteral("every %1 ms").arg(everyMs);
    return QStringLiteral("every %1 s").arg(everyMs / 1000.0, 0, 'g', 6);
}

namespace {

// The blocks of one station's variables (station -1: all), read from the
// cyclic list as the rebuild leaves it, and the host's reads of the 32-bit
// values no block reads whole.
struct StationPlan {
    QVector<PlannedBlock> blocks;
    QVector<VarItem> hostReads;
    QList<ReadVarInfo> infos;
    int count = 0;
};

StationPlan planStation(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars, int station) {
    StationPlan p;
    if (station >= 0) info->defaultStation = station;
    p.infos = readVarInfos(vars, station);
    p.count = api.reCreatReadVarList(&p.infos);
    walkBlocks(api, info, p.count, &p.blocks);
    p.hostReads = wholeValueReads(p.blocks, vars, station, info->blockSize);
    return p;
}

// The slow blocks of one rate and station: the plan's blocks and host reads
// each made a one-shot read and walked as the one-shot list has it. *ref
// numbers the reads.
void planSlow(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars, int station, qint64 everyMs,
              int *ref, QVector<PlannedBlock> *out) {
    const StationPlan p = planStation(api, info, vars, station);
    QList<ReadVarInfo> none;
    api.reCreatReadVarList(&none);  // the cyclic list empty: the one-shot frames alone
    QVector<VarItem> reads;
    for (const PlannedBlock &b : p.blocks) reads.append(onceReadOf(b.item));
    for (const VarItem &h : p.hostReads) reads.append(onceReadOf(h));
    for (int k = 0; k < reads.size(); ++k) {
        VarItem &read = reads[k];
        read.hostRef = (*ref)++;
        VarItem queued = read;  // the driver prepares the record it is given
        const int waiting = api.addListOnceReadVar(&queued);
        const int first = out->size();
        walkBlocks(api, info, waiting, out, true);
        for (int i = first; i < out->size(); ++i) {
            (*out)[i].everyMs = everyMs;
            (*out)[i].onceRead = read;
            (*out)[i].hostRead = k >= p.blocks.size();
        }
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
    QVector<qint64> rates;
    for (const ProjectVar &v : vars)
        if (v.terms.everyMs > 0 && !rates.contains(v.terms.everyMs)) rates.append(v.terms.everyMs);
    std::sort(rates.begin(), rates.end());
    QVector<PlannedBlock> slow;
    if (!rates.isEmpty()) {
        int ref = 0;
        for (const qint64 every : rates) {
            const QVector<ProjectVar> those = varsEvery(vars, every);
            for (const int station : stations) planSlow(api, info, those, station, every, &ref, &slow);
        }
        // Nothing left in any list: this call finds nothing and starts the
        // driver's count of one-shot frames in a row from 0 again.
        if (api.comCommunication()) {
            QByteArray noReply;
            info->failCount = 0;
            api.dataCom(&noReply);
        }
    }
    const QVector<ProjectVar> fastCopy = rates.isEmpty() ? QVector<ProjectVar>() : varsEvery(vars, 0);
    const QVector<ProjectVar> &fast = rates.isEmpty() ? vars : fastCopy;

    QVector<QVector<PlannedBlock>> perStationBlocks(stations.size());
    QVector<QVector<VarItem>> hostReads(stations.size());
    for (int s = 0; s < stations.size(); ++s) {
        StationPlan p = planStation(api, info, fast, stations[s]);
        perStationBlocks[s] = p.blocks;
        hostReads[s] = p.hostReads;
        if (hostReads[s].isEmpty()) continue;
        // Walked again from the head, with the host's reads after the blocks.
        api.reCreatReadVarList(&p.infos);
        for (VarItem &item : hostReads[s]) api.addListReadVar(&item);
        perStationBlocks[s].clear();
        walkBlocks(api, info, p.count + hostReads[s].size(), &perStationBlocks[s]);
        for (int i = p.count; i < perStationBlocks[s].size(); ++i) perStationBlocks[s][i].hostRead = true;
    }
    // Leave the plan in place, as a fresh rebuild, from its first block. The
    // first station's rebuild starts the list, with its host reads; the
    // other stations' blocks are added as they are.
    if (!stations.isEmpty()) {
        if (stations[0] >= 0) info->defaultStation = stations[0];
        QList<ReadVarInfo> infos = readVarInfos(fast, stations[0]);
        api.reCreatReadVarList(&infos);
        for (VarItem &item : hostReads[0]) api.addListReadVar(&item);
    }
    for (int s = 1; s < stations.size(); ++s)
        for (PlannedBlock &b : perStationBlocks[s]) api.addListReadVar(&b.item);
    info->defaultStation = savedStation;
    info->retryLimit = savedRetries;
    info->failCount = 0;
    info->cycleComplete = 0;

    QVector<PlannedBlock> blocks;
    for (const QVector<PlannedBlock> &list : perStationBlocks) blocks += list;
    return blocks + slow;
}

int cycleBlockCount(const QVector<PlannedBlock> &blocks) {
    int n = 0;
    while (n < blocks.size() && blocks[n].everyMs == 0) ++n;
    return n;
}

int blockUnits(const VarItem &item) {
    const Family *f = findFamily(item.familyName);
    return f && f->bit ? 8 * item.count : item.count;
}

qint64 blockEnd(const VarItem &item) {
    qint64 end = qint64{item.address} + blockUnits(item);
    if (const Family *f = findFamily(item.familyName)) {
        if (f->split8000 && item.address < kUpperWindowStart) end = qMin<qint64>(end, kUpperWindowStart);
        end = qMin<qint64>(end, qint64{f->lastAddress} + 1);
    }
    return end;
}

QString cutNote(const QVector<PlannedBlock> &blocks, int index) {
    if (blocks[index].hostRead) return QStringLiteral("the host's read of a 32-bit value the plan cuts in two");
    const VarItem &b = blocks[index].item;
    const Family *f = findFamily(b.familyName);
    if (!f) return QString();
    const qint64 end = qint64{b.address} + blockUnits(b);
    if (end == f->lastAddress + 1) return QStringLiteral("ends at the window end");
    if (f->split8000 && end == kUpperWindowStart) {
        for (const PlannedBlock &o : blocks)
            if (o.item.familyName == b.familyName && o.item.station == b.station &&
                o.item.address == kUpperWindowStart && o.everyMs == blocks[index].everyMs)
                return QStringLiteral("cut at 8000");
    }
    return QString();
}

QString readExceptionVerdict(int exception) {
    return (modbus::exceptionRefuses(exception) ? QStringLiteral("refused by the controller: ")
                                             : QStringLiteral("failed at the controller: ")) +
           rtu::exceptionText(exception);
}

namespace {

// A block's request and reply on the line: bytes, and the silences before
// the request and before the reply.
struct BlockTime {
    qint64 bytes = 0;
    int silences = 0;
};
BlockTime blockTime(const PlannedBlock &b) {
    return {b.request.size() + qint64{b.replyLength}, b.replyLength > 0 ? 2 : 1};
}
double wireMs(qint64 bytes, qint32 baud) { return baud > 0 ? static_cast<double>(bytes) * 11.0 * 1000.0 / baud : 0; }

}  // namespace

PlanTotals planTotals(const QVector<PlannedBlock> &blocks, qint32 baud, int silenceUs) {
    PlanTotals t;
    int silences = 0;
    for (const PlannedBlock &b : blocks) {
        if (b.everyMs > 0) continue;
        ++t.requests;
        t.requestBytes += b.request.size();
        t.replyBytes += b.replyLength;
        silences += blockTime(b).silences;
    }
    t.lineTimeMs = wireMs(t.requestBytes + t.replyBytes, baud);
    t.silenceTimeMs = silences * silenceUs / 1000.0;
    return t;
}

LineLoad lineLoad(const QVector<PlannedBlock> &blocks, qint32 baud, int silenceUs) {
    LineLoad load;
    load.cycle = planTotals(blocks, baud, silenceUs);
    double slowBytesShare = 0;
    for (const PlannedBlock &b : blocks) {
        if (b.everyMs <= 0) continue;
        const BlockTime t = blockTime(b);
        const double bytesMs = wireMs(t.bytes, baud);
        ++load.slowBlocks;
        load.slowRequestsPerSecond += 1000.0 / b.everyMs;
        load.slowShare += (bytesMs + t.silences * silenceUs / 1000.0) / b.everyMs;
        slowBytesShare += bytesMs / b.everyMs;
    }
    const double cycleMs = load.cycle.cycleTimeMs();
    const double cycles = cycleMs > 0 ? qMax(0.0, 1.0 - load.slowShare) * load.cycle.lineTimeMs / cycleMs : 0;
    load.busyShare = qMin(1.0, cycles + slowBytesShare);
    return load;
}

}  // namespace host
