// SPDX-License-Identifier: Apache-2.0
#include "gateway/value_publisher.h"

#include "gateway/topics.h"

#include "host/project/plant_value.h"
#include "host/project/value_format.h"

#include <cmath>
#include <cstring>

namespace gateway {

namespace {

// Moved more than the deadband: a difference within a billionth of it
// (the doubles' rounding of raw x scale + offset) counts as the deadband
// itself, so that an edge is an edge.
bool beyondDeadband(double published, double now, double deadband) {
    const double moved = std::fabs(now - published);
    return moved - deadband > 1e-9 * std::max(deadband, moved);
}

// A ring of indices, each in it once: the next one taken, one added.
int takeFirst(const QVector<int> &ring, int *head, int *count) {
    const int i = ring[*head];
    *head = (*head + 1) % ring.size();
    --*count;
    return i;
}
void addLast(QVector<int> *ring, int head, int *count, int i) {
    (*ring)[(head + *count) % ring->size()] = i;
    ++*count;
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
    due_ = QVector<int>(qMax(1, vars.size()));
    dueHead_ = dueCount_ = 0;
    stationsDue_ = QVector<int>(qMax(1, stationNumbers.size()));
    stationsDueHead_ = stationsDueCount_ = 0;
    beatHead_ = beatTail_ = -1;
    for (int s = 0; s < stationNumbers.size(); ++s) stations_[s].groupTopic = groupTopic(prefix, stationNumbers[s]).toUtf8();
    for (int i = 0; i < vars.size(); ++i) {
        Var &v = vars_[i];
        v.topic = topics[i].toUtf8();
        v.metaTopic = v.topic + "/meta";
        v.station = stationOf[i];
        v.key = jsonString(topicLevel(vars[i].label));
        stationVars_[v.station].append(i);
        // Every meta is due from the start (quality unknown).
        markDue(i);
        if (o_.heartbeatMs > 0) beatToBack(i);
    }
}

void ValuePublisher::markDue(int i) {
    Var &v = vars_[i];
    if (v.queued) return;
    v.queued = true;
    addLast(&due_, dueHead_, &dueCount_, i);
}

// A group is not published before a look at one of its variables.
void ValuePublisher::markStationDue(int s) {
    Station &st = stations_[s];
    st.due = true;
    if (!o_.groupByStation || st.queued || st.seenMs == 0) return;
    st.queued = true;
    addLast(&stationsDue_, stationsDueHead_, &stationsDueCount_, s);
}

void ValuePublisher::seen(int i, qint64 utcMs) {
    Var &v = vars_[i];
    v.seenMs = utcMs;
    Station &st = stations_[v.station];
    const bool first = st.seenMs == 0;
    st.seenMs = utcMs;
    if (first && st.due) markStationDue(v.station);
}

void ValuePublisher::looked(int i, const host::ShownValue &peeked, host::Quality quality, qint64 lastGoodMs,
                            qint64 utcMs) {
    Var &v = vars_[i];
    seen(i, utcMs);
    // Only raw values that changed are formatted. They are copied into
    // the variable's own buffer: the peek's buffers stay unshared.
    const int n = peeked.raw.size();
    if (peeked.known && (v.raw.size() != n || std::memcmp(v.raw.constData(), peeked.raw.constData(), n) != 0)) {
        if (v.raw.size() != n) v.raw.resize(n);
        std::memcpy(v.raw.data(), peeked.raw.constData(), static_cast<size_t>(n));
        consider(i, false);
    }
    stillGood(v, lastGoodMs);
    if (v.quality.cycleEnded(quality, utcMs)) qualityChanged(i);
}

// A value good at the last look stayed good for as long as its blocks
// were read well since.
void ValuePublisher::stillGood(Var &v, qint64 lastGoodMs) {
    if (v.quality.quality() == host::Quality::Good) v.quality.readWellAt(lastGoodMs);
}

// A good value whose blocks were read well after its last look is as of
// then: its last_good and its time.
void ValuePublisher::refreshGood(int i) {
    if (!lastGoodOf_) return;
    Var &v = vars_[i];
    stillGood(v, lastGoodOf_(i));
    if (v.quality.quality() == host::Quality::Good && v.quality.lastGoodMs() > v.seenMs) seen(i, v.quality.lastGoodMs());
}

void ValuePublisher::lineChanged(int i, host::Quality quality, qint64 lastGoodMs, qint64 utcMs) {
    Var &v = vars_[i];
    stillGood(v, lastGoodMs);
    if (!v.quality.lineChanged(quality)) return;
    seen(i, utcMs);
    qualityChanged(i);
}

// A quality that changes is said at once, with the value as it is now
// (not as the deadband held it).
void ValuePublisher::qualityChanged(int i) {
    Var &v = vars_[i];
    v.metaDue = true;
    if (v.heldBack) consider(i, true);
    if (o_.payload == PayloadKind::Json && v.hasValue) v.valueDue = true;
    markDue(i);
    markStationDue(v.station);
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
    // The value as JSON only for the payloads that carry it.
    if (o_.payload == PayloadKind::Json || o_.groupByStation) v.json = jsonValue(texts, var.valueCount > 1);
    v.valueDue = true;
    markDue(i);
    markStationDue(v.station);
}

void ValuePublisher::connected() {
    for (int i = 0; i < vars_.size(); ++i) {
        Var &v = vars_[i];
        if (v.heldBack) consider(i, true);
        v.valueDue = v.hasValue;
        v.metaDue = true;
        markDue(i);
    }
    for (int s = 0; s < stations_.size(); ++s) markStationDue(s);
}

void ValuePublisher::beatToBack(int i) {
    Var &v = vars_[i];
    if (beatTail_ == i) return;
    // Out of where it is (a variable new to the queue has no neighbours
    // and is not its head).
    if (v.beatPrev >= 0) vars_[v.beatPrev].beatNext = v.beatNext;
    if (v.beatNext >= 0) vars_[v.beatNext].beatPrev = v.beatPrev;
    if (beatHead_ == i) beatHead_ = v.beatNext;
    v.beatPrev = beatTail_;
    v.beatNext = -1;
    if (beatTail_ >= 0) vars_[beatTail_].beatNext = i;
    beatTail_ = i;
    if (beatHead_ < 0) beatHead_ = i;
}

// The variables whose last message is a heartbeat old are due again, with
// their values as they are now: what is known of a value is what it was
// when last looked at, and its last_good when its blocks were last read
// well (flush). The queue's first is the oldest.
void ValuePublisher::heartbeat(qint64 steadyMs, qint64 utcMs) {
    if (o_.heartbeatMs <= 0) return;
    while (beatHead_ >= 0) {
        const int i = beatHead_;
        Var &v = vars_[i];
        if (steadyMs - v.sentMs < o_.heartbeatMs) break;
        if (v.heldBack) consider(i, true);
        v.valueDue = v.hasValue;
        v.metaDue = true;
        seen(i, utcMs);
        markDue(i);
        markStationDue(v.station);
        v.sentMs = steadyMs;  // handed on in this flush or the next ones
        beatToBack(i);
    }
}

int ValuePublisher::flush(int budget, qint64 steadyMs, qint64 utcMs, const Send &send) {
    heartbeat(steadyMs, utcMs);
    int handed = 0;
    while (dueCount_ > 0 && handed < budget) {
        const int i = takeFirst(due_, &dueHead_, &dueCount_);
        Var &v = vars_[i];
        v.queued = false;
        const int before = handed;
        // Its last_good as of now: a good value's blocks may have been read
        // well since it was last looked at (a reply like the one before).
        refreshGood(i);
        if (v.valueDue) {
            send(v.topic, valuePayload(i));
            v.valueDue = false;
            ++handed;
        }
        if (v.metaDue) {
            send(v.metaTopic, metaPayload(i));
            v.metaDue = false;
            ++handed;
        }
        if (handed > before) {
            v.sentMs = steadyMs;
            if (o_.heartbeatMs > 0) beatToBack(i);
        }
    }
    while (stationsDueCount_ > 0 && handed < budget) {
        const int s = takeFirst(stationsDue_, &stationsDueHead_, &stationsDueCount_);
        Station &st = stations_[s];
        st.queued = false;
        if (!st.due) continue;
        for (const int i : stationVars_[s]) refreshGood(i);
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
