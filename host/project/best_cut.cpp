// SPDX-License-Identifier: Apache-2.0
#include "host/project/best_cut.h"

#include "host/project/families.h"
#include "host/line/modbus_rtu.h"
#include "protocol/crc16.h"
#include "protocol/families.h"

#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QSet>

#include <algorithm>
#include <limits>
#include <tuple>

namespace host {

namespace {

namespace protocol = brannoc::protocol;

// The units to read in one wire window of a family at a station.
struct Stretch {
    int station = 0;
    const Family *family = nullptr;
    QVector<QPair<qint64, qint64>> runs;  // [first, end) as the variables give them
    QSet<qint64> valueStarts;             // first words of the 32-bit values a request can read whole
};

// A request's time as planTotals counts it, of one frame: a fixed part
// and a part per data byte of the reply.
struct RequestTime {
    double fixedMs = 0;
    double perByteMs = 0;
    double of(qint64 dataBytes) const { return fixedMs + perByteMs * static_cast<double>(dataBytes); }
};

RequestTime requestTime(qint32 baud, int silenceUs) {
    constexpr int kMoreBytes = 1000;  // the slope over many bytes, not one, for its rounding
    PlannedBlock frame;
    frame.request = QByteArray(modbus::kShortRequestLength, '\0');
    frame.replyLength = modbus::kReadReplyHeaderLength + modbus::kCrcLength;
    RequestTime t;
    t.fixedMs = planTotals({frame}, baud, silenceUs).cycleTimeMs();
    frame.replyLength += kMoreBytes;
    t.perByteMs = (planTotals({frame}, baud, silenceUs).cycleTimeMs() - t.fixedMs) / kMoreBytes;
    return t;
}

// The reply's data bytes for units of a family.
qint64 dataBytes(const Family &family, qint64 units) { return family.bit ? (units + 7) / 8 : 2 * units; }

// The most units one read request carries.
qint64 requestMost(const Family &family) {
    return family.bit ? modbus::kMaxReadCoils : modbus::kMaxReadRegisters;
}

// The read request of units units of a family from address, at station.
QByteArray readFrame(int station, const Family &family, qint64 address, qint64 units) {
    const protocol::UnitFunctions functions =
        protocol::unitFunctions(protocol::familyFacts(family.id).unit);
    const uint16_t wire = protocol::wireAddress(family.id, address);
    QByteArray frame;
    frame.reserve(modbus::kShortRequestLength);
    frame.append(static_cast<char>(station));
    frame.append(static_cast<char>(functions.read));
    frame.append(static_cast<char>(wire >> 8));
    frame.append(static_cast<char>(wire & 0xFF));
    frame.append(static_cast<char>((units >> 8) & 0xFF));
    frame.append(static_cast<char>(units & 0xFF));
    const uint16_t crc = protocol::crc16(reinterpret_cast<const uint8_t *>(frame.constData()),
                                         static_cast<size_t>(frame.size()));
    frame.append(static_cast<char>(crc & 0xFF));
    frame.append(static_cast<char>(crc >> 8));
    return frame;
}

// The variables' units by station, family and window, in that order.
QVector<Stretch> stretches(const QVector<ProjectVar> &vars) {
    QMap<std::tuple<int, int, qint64>, Stretch> byWindow;
    for (const ProjectVar &v : vars) {
        const Family *f = findFamily(v.family);
        if (!f || v.units <= 0) continue;
        const qint64 end = qint64{v.address} + v.units;
        for (qint64 at = v.address; at < end;) {
            const protocol::FamilyWindow w = protocol::windowOf(f->id, at);
            if (!w.contains(at)) break;
            Stretch &s = byWindow[std::make_tuple(v.station, familyIndexOf(*f), w.begin)];
            s.station = v.station;
            s.family = f;
            s.runs.append({at, qMin<qint64>(end, w.end)});
            at = w.end;
        }
        if (unitsPerValue(v.format) != 2) continue;
        for (int j = 0; j < v.valueCount; ++j) {
            const qint64 a = qint64{v.address} + 2 * j;
            const protocol::FamilyWindow w = protocol::windowOf(f->id, a);
            if (!w.contains(a) || !wordsReadTogether(v.family, static_cast<int>(a), modbus::kMaxReadRegisters))
                continue;
            byWindow[std::make_tuple(v.station, familyIndexOf(*f), w.begin)].valueStarts.insert(a);
        }
    }
    return byWindow.values().toVector();
}

// Each unit to read once, in address order.
QVector<qint64> unitsToRead(QVector<QPair<qint64, qint64>> runs) {
    std::sort(runs.begin(), runs.end());
    QVector<qint64> units;
    qint64 next = std::numeric_limits<qint64>::min();
    for (const auto &r : runs) {
        for (qint64 u = qMax(r.first, next); u < r.second; ++u) units.append(u);
        next = qMax(next, r.second);
    }
    return units;
}

// The cut of one stretch: best[i] is the least time that reads the first
// i units, its last request reading units from[i] to i - 1. A request
// starts and ends at a unit to read (a gap unit at either end would only
// cost), so the cut points are the places between two such units; no cut
// goes between the two words of a value read whole, unless those values
// chain past one request's reach, where no cut can keep them all.
void cutStretch(const Stretch &s, const RequestTime &time, QVector<CutRequest> *out) {
    const QVector<qint64> units = unitsToRead(s.runs);
    const int n = units.size();
    if (n == 0) return;
    QVector<bool> joined(n, false);  // no cut before units[i]
    for (int i = 1; i < n; ++i) joined[i] = units[i] == units[i - 1] + 1 && s.valueStarts.contains(units[i - 1]);
    const qint64 most = requestMost(*s.family);
    constexpr double kNone = std::numeric_limits<double>::infinity();
    QVector<double> best(n + 1, kNone);
    QVector<int> from(n + 1, -1);
    best[0] = 0;
    for (int i = 1; i <= n; ++i) {
        for (const bool keepValues : {true, false}) {
            for (int j = i - 1; j >= 0 && units[i - 1] - units[j] < most; --j) {
                if (keepValues && joined[j]) continue;
                const double t = best[j] + time.of(dataBytes(*s.family, units[i - 1] - units[j] + 1));
                if (t < best[i]) {
                    best[i] = t;
                    from[i] = j;
                }
            }
            if (from[i] >= 0) break;
        }
    }
    QVector<CutRequest> cut;
    for (int i = n; i > 0; i = from[i]) {
        CutRequest r;
        r.station = s.station;
        r.family = QLatin1String(s.family->name);
        r.address = static_cast<int>(units[from[i]]);
        r.units = static_cast<int>(units[i - 1] - units[from[i]] + 1);
        r.request = readFrame(s.station, *s.family, r.address, r.units);
        r.replyLength = static_cast<int>(modbus::kReadReplyHeaderLength + dataBytes(*s.family, r.units) +
                                         modbus::kCrcLength);
        cut.prepend(r);
    }
    *out += cut;
}

}  // namespace

QVector<CutRequest> bestCut(const QVector<ProjectVar> &vars, qint32 baud, int silenceUs) {
    const RequestTime time = requestTime(baud, silenceUs);
    QVector<CutRequest> cut;
    for (const Stretch &s : stretches(vars)) cutStretch(s, time, &cut);
    return cut;
}

PlanTotals cutTotals(const QVector<CutRequest> &cut, qint32 baud, int silenceUs) {
    QVector<PlannedBlock> frames;
    frames.reserve(cut.size());
    for (const CutRequest &r : cut) {
        PlannedBlock b;
        b.item.familyName = r.family;
        b.item.address = r.address;
        b.item.station = r.station;
        b.request = r.request;
        b.replyLength = r.replyLength;
        frames.append(b);
    }
    return planTotals(frames, baud, silenceUs);
}

}  // namespace host
