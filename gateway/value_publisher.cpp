// SPDX-License-Identifier: Apache-2.0
#include "gateway/value_publisher.h"

#include "gateway/topics.h"

#include "host/project/plant_value.h"
#include "host/project/value_format.h"

#include <cmath>
#include <limits>

namespace gateway {

namespace {

// Moved more than the deadband: a difference within a billionth of it
// (the doubles' rounding of raw x scale + offset) counts as the deadband
// itself, so that an edge is an edge.
bool beyondDeadband(double published, double now, double deadband) {
    const double moved = std::fabs(now - published);
    return moved - deadband > 1e-9 * std::max(deadband, moved);
}

}  // namespace

void ValuePublisher::setUp(const PublishOptions &options, const QString &prefix, const QVector<host::ProjectVar> &vars,
                           const QStringList &topics, const QVector<int> &stationOf,
                           const QVector<int> &stationNumbers) {
    o_ = options;
    project_ = vars;
    vars_ = QVector<Var>(vars.size());
    stations_ = QVector<Station>(stationNumbers.size());
    stationVars_ = QVector<QVector<int>>(stationNumbers.size());
    for (int s = 0; s < stationNumbers.size(); ++s) stations_[s].groupTopic = groupTopic(prefix, stationNumbers[s]);
    for (int i = 0; i < vars.size(); ++i) {
        Var &v = vars_[i];
        v.topic = topics[i];
        v.station = stationOf[i];
        v.key = jsonString(topicLevel(vars[i].label));
        stationVars_[v.station].append(i);
    }
}

void ValuePublisher::cycleEnded(int i, const host::ShownValue &peeked, host::Quality quality, qint64 utcMs) {
    Var &v = vars_[i];
    v.seenMs = utcMs;
    stations_[v.station].seenMs = utcMs;
    // Only raw values that changed are formatted.
    if (peeked.known && peeked.raw != v.raw) {
        v.raw = peeked.raw;
        consider(i, false);
    }
    if (v.quality.cycleEnded(quality, utcMs)) qualityChanged(i);
}

void ValuePublisher::lineChanged(int i, host::Quality quality, qint64 utcMs) {
    Var &v = vars_[i];
    if (!v.quality.lineChanged(quality)) return;
    v.seenMs = utcMs;
    stations_[v.station].seenMs = utcMs;
    qualityChanged(i);
}

// A quality that changes is said at once, with the value as it is now
// (not as the deadband held it).
void ValuePublisher::qualityChanged(int i) {
    Var &v = vars_[i];
    v.metaDue = true;
    if (v.heldBack) consider(i, true);
    if (o_.payload == PayloadKind::Json && v.hasValue) v.valueDue = true;
    stations_[v.station].due = true;
}

void ValuePublisher::consider(int i, bool force) {
    const host::ProjectVar &var = project_[i];
    Var &v = vars_[i];
    const QStringList texts = host::plantTexts(var.format, var.terms, v.raw, var.valueCount);
    if (!force && v.hasValue) {
        if (texts == v.texts) {
            v.heldBack = false;
            return;
        }
        if (var.terms.deadband > 0) {
            bool beyond = false;
            const int bytesPerValue = v.raw.size() / qMax(1, var.valueCount);
            for (int k = 0; k < var.valueCount && !beyond; ++k) {
                const double now = host::plantNumber(
                    var.format, var.terms, QByteArray::fromRawData(v.raw.constData() + k * bytesPerValue, bytesPerValue));
                const double was = v.numbers.value(k);
                // A value that is no finite number (or was) has no distance: its text changed.
                beyond = !std::isfinite(now) || !std::isfinite(was) ? texts[k] != v.texts[k]
                                                                    : beyondDeadband(was, now, var.terms.deadband);
            }
            if (!beyond) {
                v.heldBack = true;
                return;
            }
        }
    }
    v.heldBack = false;
    v.hasValue = true;
    v.texts = texts;
    v.numbers.resize(var.valueCount);
    v.notFinite = 0;
    const int bytesPerValue = v.raw.size() / qMax(1, var.valueCount);
    for (int k = 0; k < var.valueCount; ++k) {
        const double n = host::plantNumber(var.format, var.terms,
                                           QByteArray::fromRawData(v.raw.constData() + k * bytesPerValue, bytesPerValue));
        v.numbers[k] = n;
        if (std::isnan(n))
            v.notFinite = 1;
        else if (std::isinf(n) && v.notFinite == 0)
            v.notFinite = 2;
    }
    v.json = jsonValue(texts, var.valueCount > 1);
    v.valueDue = true;
    stations_[v.station].due = true;
}

void ValuePublisher::connected() {
    for (int i = 0; i < vars_.size(); ++i) {
        Var &v = vars_[i];
        if (v.heldBack) consider(i, true);
        v.valueDue = v.hasValue;
        v.metaDue = true;
    }
    for (Station &st : stations_) st.due = true;
}

// Every variable whose last message is a heartbeat old is due again, with
// its value as it is now; the next look is when the oldest becomes due.
void ValuePublisher::heartbeat(qint64 steadyMs) {
    if (o_.heartbeatMs <= 0 || steadyMs < nextBeatMs_) return;
    qint64 next = std::numeric_limits<qint64>::max();
    for (int i = 0; i < vars_.size(); ++i) {
        Var &v = vars_[i];
        if (steadyMs - v.sentMs >= o_.heartbeatMs) {
            if (v.heldBack) consider(i, true);
            v.valueDue = v.hasValue;
            v.metaDue = true;
            stations_[v.station].due = true;
            v.sentMs = steadyMs;  // handed on in this flush or the next ones
        }
        next = qMin(next, v.sentMs + o_.heartbeatMs);
    }
    nextBeatMs_ = next;
}

int ValuePublisher::flush(int budget, qint64 steadyMs, const Send &send) {
    heartbeat(steadyMs);
    int handed = 0;
    for (int i = 0; i < vars_.size() && handed < budget; ++i) {
        Var &v = vars_[i];
        if (v.valueDue) {
            send(v.topic, valuePayload(i));
            v.valueDue = false;
            v.sentMs = steadyMs;
            ++handed;
        }
        if (v.metaDue) {
            send(v.topic + QStringLiteral("/meta"), metaPayload(i));
            v.metaDue = false;
            v.sentMs = steadyMs;
            ++handed;
        }
    }
    if (!o_.groupByStation) return handed;
    for (int s = 0; s < stations_.size() && handed < budget; ++s) {
        Station &st = stations_[s];
        // Not before a cycle looked at its variables.
        if (!st.due || st.seenMs == 0) continue;
        send(st.groupTopic, groupPayload(s));
        st.due = false;
        ++handed;
    }
    return handed;
}

// The read's quality; with the JSON payloads a value read well that is no
// finite number says so in its quality.
QString ValuePublisher::payloadQuality(const Var &v) const {
    const host::Quality q = v.quality.quality();
    if (v.hasValue && v.notFinite != 0 && (q == host::Quality::Good || q == host::Quality::Split))
        return v.notFinite == 1 ? QStringLiteral("nan") : QStringLiteral("inf");
    return host::qualityName(q);
}

QByteArray ValuePublisher::valuePayload(int i) const {
    const Var &v = vars_[i];
    if (o_.payload == PayloadKind::Plain) return gateway::valuePayload(v.texts);
    const host::ProjectVar &var = project_[i];
    QByteArray out = "{\"value\":" + v.json;
    if (!var.terms.unit.isEmpty()) out += ",\"unit\":" + jsonString(var.terms.unit);
    out += ",\"quality\":" + jsonString(payloadQuality(v));
    out += ",\"time\":" + jsonString(isoTime(v.seenMs));
    if (v.quality.lastGoodMs() != 0) out += ",\"last_good\":" + jsonString(isoTime(v.quality.lastGoodMs()));
    return out + '}';
}

QByteArray ValuePublisher::metaPayload(int i) const {
    const host::ProjectVar &var = project_[i];
    const Var &v = vars_[i];
    QByteArray out = "{\"address\":" + jsonString(var.family + var.addressText);
    out += ",\"station\":" + QByteArray::number(var.station);
    out += ",\"format\":" + jsonString(host::valueFormatName(var.format));
    out += ",\"count\":" + QByteArray::number(var.valueCount);
    out += ",\"writable\":";
    out += var.writable ? "true" : "false";
    if (!var.terms.unit.isEmpty()) out += ",\"unit\":" + jsonString(var.terms.unit);
    out += ",\"quality\":" + jsonString(host::qualityName(v.quality.quality()));
    const qint64 lastGoodMs = v.quality.lastGoodMs();
    out += ",\"last_good\":" + (lastGoodMs != 0 ? jsonString(isoTime(lastGoodMs)) : QByteArray("null"));
    return out + '}';
}

QByteArray ValuePublisher::groupPayload(int s) const {
    QByteArray values, qualities;
    for (const int i : stationVars_[s]) {
        const Var &v = vars_[i];
        if (v.hasValue) values += (values.isEmpty() ? "" : ",") + v.key + ':' + v.json;
        qualities += (qualities.isEmpty() ? "" : ",") + v.key + ':' + jsonString(payloadQuality(v));
    }
    return "{\"time\":" + jsonString(isoTime(stations_[s].seenMs)) + ",\"values\":{" + values + "},\"quality\":{" +
           qualities + "}}";
}

}  // namespace gateway
