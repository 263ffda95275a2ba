// SPDX-License-Identifier: Apache-2.0
#include "gateway/mqtt_gateway.h"

#include "gateway/topics.h"

#include "host/project/value_format.h"
#include "host/run/write_tracker.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSet>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace gateway {

namespace {

// The meta of a variable read well is handed out again after this long,
// for its time of the last good read, when nothing else about it changed.
constexpr qint64 kMetaRefreshMs = 10000;
// At the end: how long the offline status and the disconnect may take.
constexpr qint64 kCloseWaitMs = 2000;
// A turn of the client at the end waits this long for its socket.
constexpr int kCloseTurnMs = 50;

}  // namespace

GatewayClock GatewayClock::system() {
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    return {[started] { return started->elapsed(); }, [] { return QDateTime::currentMSecsSinceEpoch(); }};
}

MqttGateway::MqttGateway(const host::RunOptions &options, const BrokerOptions &broker, BrokerClient &client,
                         GatewayClock clock)
    : o_(options), broker_(broker), client_(client), clock_(std::move(clock)) {
    broker_.password.wipe();  // the login is the client's
    statusTopic_ = broker_.prefix + QStringLiteral("/status");
    lineTopic_ = broker_.prefix + QStringLiteral("/line/status");
}

void MqttGateway::log(const QString &message) const {
    QString line = message;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    std::fprintf(stderr, "brannoc-gateway: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

// The broker says the gateway offline, retained, when its connection ends
// without a disconnect (the gateway killed, the network cut): a client
// that comes later reads it too.
bool MqttGateway::open(QString *error) {
    return client_.open({statusTopic_.toUtf8(), "offline", 1, true}, this, error);
}

void MqttGateway::connected(const QString &address) {
    connected_ = true;
    address_ = address;
    waitMs_ = kFirstWaitMs;
    log(QStringLiteral("%1 broker %2%3")
            .arg(everConnected_ ? QStringLiteral("reconnected to") : QStringLiteral("connected to"), client_.brokerText(), reachedAt()));
    everConnected_ = true;
    publish(statusTopic_, "online", true, 1);
    // The subscription is QoS 0: a set is carried out at most once, never
    // again because the broker delivered it twice.
    client_.subscribe((broker_.prefix + (o_.perStation ? QStringLiteral("/+/+/set") : QStringLiteral("/+/set"))).toUtf8(), 0);
    // The retained state again, for a broker that lost it.
    for (Var &v : state_) {
        v.valueDirty = !v.value.isEmpty();
        v.metaDirty = true;
    }
    restartHa();
    lineDirty_ = true;
    for (StationStatus &st : stations_) st.dirty = true;
    // The outcomes of the sets that finished while the broker was away.
    for (const auto &result : pendingResults_) publish(result.first, result.second, false);
    pendingResults_.clear();
}

// A round that failed is logged once, until its reasons change or a
// connection succeeds (the client leaves the message out then).
void MqttGateway::roundFailed(const QString &message) {
    if (!message.isEmpty()) log(message);
    roundLater();
}

void MqttGateway::roundLater() {
    if (ending_) return;
    roundDue_ = true;
    retryAtMs_ = clock_.steadyMs() + waitMs_;
    waitMs_ = qMin(waitMs_ * 2, kLongestWaitMs);
}

// A broker's name is followed by the address it was reached at.
QString MqttGateway::reachedAt() const {
    return address_ == broker_.host ? QString() : QStringLiteral(" (at %1)").arg(address_);
}

void MqttGateway::lost(const QString &reason) {
    if (!connected_) return;
    connected_ = false;
    if (ending_) return;
    log(QStringLiteral("lost the broker %1%2 (%3); trying again").arg(client_.brokerText(), reachedAt(), reason));
    roundLater();
}

void MqttGateway::publish(const QString &topic, const QByteArray &payload, bool retain, int qos) {
    int mid = 0;
    const bool handed = client_.publish(topic.toUtf8(), payload, qos, retain, &mid);
    if (ending_ && qos > 0 && handed) endMids_.insert(mid);
}

void MqttGateway::published(int mid) { endMids_.remove(mid); }

void MqttGateway::publishResult(const QString &topic, const QString &result, const QString *value, qint64 setMs) {
    QByteArray out = "{\"result\":" + jsonString(result);
    if (value) out += ",\"value\":" + jsonString(*value);
    if (setMs != 0) out += ",\"set_time\":" + jsonString(isoTime(setMs));
    out += ",\"time\":" + jsonString(isoTime(clock_.utcMs())) + '}';
    // A result known while the broker is away is kept here and handed to
    // the client at the next connect, not to a client with no connection.
    if (!connected_ && !ending_) {
        if (pendingResults_.size() >= kMaxSetsInFlight) {
            log(QStringLiteral("%1: not published, the broker away too long: %2").arg(topic, QString::fromUtf8(out)));
            return;
        }
        pendingResults_.append(qMakePair(topic, out));
        return;
    }
    publish(topic, out, false);
}

void MqttGateway::message(const QByteArray &topicBytes, const QByteArray &payload, bool retained) {
    const QString topic = QString::fromUtf8(topicBytes);
    const QString resultTopic = topic + QStringLiteral("/result");
    // The payload goes back with the result when it is text.
    QString value;
    QString notText;
    const bool valueIsText = payloadText(payload, &value, &notText);
    auto answer = [&](const QString &result) {
        log(QStringLiteral("%1: %2").arg(topic, result));
        publishResult(resultTopic, result, valueIsText ? &value : nullptr);
    };
    // A retained set comes again at every subscribe, so at every reconnect:
    // it is never carried out (a set delivered as it is published is not
    // marked retained, even when its publisher asked the broker to keep it).
    if (retained) {
        answer(QStringLiteral("refused: a set kept by the broker (retained) is not carried out; publish sets "
                              "without retain"));
        return;
    }
    const auto found = setTopics_.constFind(topic);
    if (found == setTopics_.constEnd()) {
        answer(QStringLiteral("refused: no variable of the project has this topic"));
        return;
    }
    const int index = found.value();
    const host::ProjectVar &var = vars_[index];
    if (!var.writable) {
        answer(QStringLiteral("refused: %1 is read-only (the project does not mark it rw)").arg(var.label));
        return;
    }
    if (ending_ || !run_) {
        answer(QStringLiteral("refused: the gateway is stopping"));
        return;
    }
    if (setsInFlight_ >= kMaxSetsInFlight) {
        answer(QStringLiteral("refused: %1 sets wait already, the most the gateway takes").arg(kMaxSetsInFlight));
        return;
    }
    QStringList values;
    QString refusal;
    if (!setValues(payload, var, &values, &refusal)) {
        answer(refusal);
        return;
    }
    host::WriteRequest request;
    if (!host::variableWriteRequest(var, values, run_->writeContext(), &request, &refusal)) {
        answer(QStringLiteral("refused: ") + refusal);
        return;
    }
    const quint64 tag = nextTag_++;
    if (!run_->queueWrite(request, tag, &refusal)) {
        answer(QStringLiteral("refused: ") + refusal);
        return;
    }
    tags_.insert(tag, SetInFlight{index, value});
    ++setsInFlight_;
}

void MqttGateway::writeFinished(const host::WriteRecord &w) {
    const auto found = tags_.find(w.tag);
    if (w.tag == 0 || found == tags_.end()) return;
    const SetInFlight set = found.value();
    tags_.erase(found);
    --setsInFlight_;
    QString result = host::writeStateText(w);
    if (w.state == host::WriteRecord::RefusedByDriver) result = QStringLiteral("refused by the driver");
    publishResult(state_[set.var].topic + QStringLiteral("/set/result"), result, &set.value);
    if (w.laterReadBack) laterTags_.insert(w.tag, set);
}

// A set answered "given up; outcome unknown" while its station was silent:
// once the station answers, what the controller holds then is published on
// the same result topic, with the set's value and time.
void MqttGateway::writeReadBackLater(const host::LaterReadBack &l) {
    const auto found = laterTags_.find(l.tag);
    if (l.tag == 0 || found == laterTags_.end()) return;
    const SetInFlight set = found.value();
    laterTags_.erase(found);
    publishResult(state_[set.var].topic + QStringLiteral("/set/result"), l.outcome, &set.value, l.askedMs);
}

void MqttGateway::error(const QString &message) { log(message); }
void MqttGateway::note(const QString &message) { log(message); }
void MqttGateway::lineEvent(const QString &message) {
    log(message);
    // The port lost or back, a station silent or answering again.
    if (runSeen_) updateLiveness(*runSeen_, nullptr);
}

bool MqttGateway::setupTopics(const host::HostRun &run) {
    vars_ = run.vars();
    state_.resize(vars_.size());
    setupLiveness();
    QSet<QString> seen;
    seen.insert(statusTopic_);
    seen.insert(lineTopic_);
    for (const StationStatus &st : stations_) seen.insert(st.topic);
    for (int i = 0; i < vars_.size(); ++i) {
        Var &v = state_[i];
        v.topic = variableTopic(broker_.prefix, vars_[i], o_.perStation);
        if (!topicUsable(v.topic)) {
            log(QStringLiteral("project line %1: the label %2 makes no MQTT topic").arg(vars_[i].line).arg(vars_[i].label));
            return false;
        }
        if (seen.contains(v.topic)) {
            log(QStringLiteral("project line %1: the label %2 gives the topic %3, which another variable (or a "
                               "status topic) has already: give the variables labels of their own")
                    .arg(vars_[i].line).arg(vars_[i].label, v.topic));
            return false;
        }
        seen.insert(v.topic);
        setTopics_.insert(v.topic + QStringLiteral("/set"), i);
    }
    return true;
}

FILE *MqttGateway::started(const host::HostRun &run) {
    if (!setupTopics(run) || !setupHa()) {
        topicsBad_ = true;
        return nullptr;
    }
    runSeen_ = &run;
    log(QStringLiteral("polling %1 variables on %2; publishing under %3/ on %4")
            .arg(vars_.size()).arg(o_.serial.portName, broker_.prefix, client_.brokerText()));
    client_.connect();
    return nullptr;
}

QByteArray MqttGateway::metaPayload(int index) const {
    const host::ProjectVar &var = vars_[index];
    const Var &v = state_[index];
    QByteArray out = "{\"address\":" + jsonString(var.family + var.addressText);
    out += ",\"station\":" + QByteArray::number(var.station);
    out += ",\"format\":" + jsonString(host::valueFormatName(var.format));
    out += ",\"count\":" + QByteArray::number(var.valueCount);
    out += ",\"writable\":";
    out += var.writable ? "true" : "false";
    out += ",\"quality\":" + jsonString(host::qualityName(v.quality.quality()));
    const qint64 lastGoodMs = v.quality.lastGoodMs();
    out += ",\"last_good\":" + (lastGoodMs != 0 ? jsonString(isoTime(lastGoodMs)) : QByteArray("null"));
    return out + '}';
}

void MqttGateway::cycleDone(const host::HostRun &run) {
    const qint64 now = clock_.utcMs();
    QVector<char> answered(stations_.size(), 0);
    updateLiveness(run, nullptr);
    for (int i = 0; i < state_.size(); ++i) {
        const host::ShownValue shown = run.book().show(i);
        if ((shown.known && !shown.stale) || shown.exception != 0) answered[state_[i].station] = 1;
        // A slow variable (every=) was not read in the cycle: its reads
        // come to valuesRead().
        takeValue(run, i, shown, now, vars_[i].terms.everyMs == 0);
    }
    updateLiveness(run, &answered);
}

void MqttGateway::valuesRead(const host::HostRun &run, const QVector<int> &vars) {
    const qint64 now = clock_.utcMs();
    for (const int i : vars) takeValue(run, i, run.book().show(i), now, true);
}

void MqttGateway::takeValue(const host::HostRun &run, int i, const host::ShownValue &shown, qint64 now, bool read) {
    Var &v = state_[i];
    const host::Quality quality =
        host::valueQuality(shown, run.stationSilent(vars_[i].station), !run.lineOpen()).quality;
    if (read ? v.quality.cycleEnded(quality, now) : v.quality.lineChanged(quality)) v.metaDirty = true;
    if (!read || !shown.known) return;  // a value never read is never published
    if (quality == host::Quality::Good && now - v.metaGoodMs >= kMetaRefreshMs) v.metaDirty = true;
    const QByteArray value = valuePayload(shown.values);
    if (value != v.value) {
        v.value = value;
        v.valueDirty = true;
        v.metaDirty = true;
    }
}

void MqttGateway::flush() {
    if (!connected_ || client_.wantsWrite()) return;
    publishLiveness();
    int handed = flushHa();
    for (int i = 0; i < state_.size() && handed < kPublishBatch; ++i) {
        Var &v = state_[i];
        if (v.valueDirty) {
            publish(v.topic, v.value, true);
            v.valueDirty = false;
            ++handed;
        }
        if (v.metaDirty) {
            publish(v.topic + QStringLiteral("/meta"), metaPayload(i), true);
            v.metaDirty = false;
            v.metaGoodMs = v.quality.lastGoodMs();
            ++handed;
        }
    }
}

bool MqttGateway::setupHa() {
    if (!ha_.enabled) return true;
    ha_.prefix = broker_.prefix;
    ha_.perStation = o_.perStation;
    QString error;
    if (!haCheckIds(vars_, o_.perStation, &error)) {
        log(error);
        return false;
    }
    haEntities_ = 0;
    for (const host::ProjectVar &var : vars_) {
        const int count = haEntityCount(var);
        if (count == 0)
            log(QStringLiteral("project line %1: %2 holds %3 values, more than Home Assistant is told of (%4); "
                               "its topic carries them")
                    .arg(var.line).arg(var.label).arg(var.valueCount).arg(kHaMaxValues));
        haEntities_ += count;
    }
    return true;
}

void MqttGateway::restartHa() {
    haVar_ = ha_.enabled ? 0 : -1;
    haValue_ = 0;
}

int MqttGateway::flushHa() {
    int handed = 0;
    while (haVar_ >= 0 && haVar_ < vars_.size() && handed < kPublishBatch) {
        const host::ProjectVar &var = vars_[haVar_];
        if (haValue_ < haEntityCount(var)) {
            const HaConfig config = haConfig(var, haValue_, state_[haVar_].topic, ha_);
            publish(config.topic, config.payload, true);
            ++handed;
            ++haValue_;
        } else {
            ++haVar_;
            haValue_ = 0;
        }
    }
    if (haVar_ >= vars_.size()) {
        haVar_ = -1;
        log(QStringLiteral("%1 entities announced to Home Assistant under %2/").arg(haEntities_).arg(ha_.discoveryPrefix));
    }
    return handed;
}

void MqttGateway::service() {
    if (roundDue_ && !ending_ && clock_.steadyMs() >= retryAtMs_) {
        roundDue_ = false;
        client_.connect();
    }
    client_.service();
}

bool MqttGateway::poll(host::HostRun &run) {
    if (topicsBad_) {
        run.quit();
        return false;
    }
    run_ = &run;
    service();
    run_ = nullptr;
    flush();
    return false;
}

void MqttGateway::finished(const host::HostRun &) {
    ending_ = true;
    client_.stop();
    if (!connected_) return;
    sayOffline();
    publish(statusTopic_, "offline", true, 1);
    const qint64 startMs = clock_.steadyMs();
    auto waited = [&] { return clock_.steadyMs() - startMs >= kCloseWaitMs; };
    // Until the broker has acknowledged the offline statuses: the client's
    // outgoing buffer may be empty while it still holds QoS 1 messages back,
    // and a disconnect then would leave them unsent.
    while (connected_ && (!endMids_.isEmpty() || client_.wantsWrite()) && !waited())
        if (!client_.wait(kCloseTurnMs)) break;
    client_.disconnect();
    while (connected_ && !waited())
        if (!client_.wait(kCloseTurnMs)) break;
    log(QStringLiteral("status offline; disconnected from the broker"));
}

// The status topics. A station is offline at once when the port is lost
// or the run finds it silent (lineEvent), and is online only after a cycle
// in which it answered; the line follows its stations.
void MqttGateway::setupLiveness() {
    QVector<int> numbers;
    for (const host::ProjectVar &var : vars_)
        if (!numbers.contains(var.station)) numbers.append(var.station);
    std::sort(numbers.begin(), numbers.end());
    for (const int number : numbers) {
        StationStatus st;
        st.number = number;
        st.topic = QStringLiteral("%1/@%2/status").arg(broker_.prefix).arg(number);
        stations_.append(st);
    }
    for (int i = 0; i < vars_.size(); ++i)
        state_[i].station = static_cast<int>(std::lower_bound(numbers.cbegin(), numbers.cend(), vars_[i].station) -
                                             numbers.cbegin());
    silent_.fill(0, stations_.size());
}

void MqttGateway::updateLiveness(const host::HostRun &run, const QVector<char> *answered) {
    const bool open = run.lineOpen();
    bool anyOnline = false;
    for (int s = 0; s < stations_.size(); ++s) {
        StationStatus &st = stations_[s];
        silent_[s] = !open || run.stationSilent(st.number);
        bool online = st.online;
        if (silent_[s])
            online = false;
        else if (answered)
            online = answered->at(s) != 0;
        if (online != st.online) {
            st.online = online;
            st.dirty = true;
        }
        anyOnline = anyOnline || online;
    }
    // A plan of no blocks has no stations: the line is then the port.
    const bool line = stations_.isEmpty() ? open : anyOnline;
    if (line != lineOnline_) {
        lineOnline_ = line;
        lineDirty_ = true;
    }
    // The values of a silent station, or of a lost port, are the last ones
    // read: stale, not good, from now on (the next cycle's end keeps them so).
    for (int i = 0; i < state_.size(); ++i) {
        Var &v = state_[i];
        if (!silent_[v.station]) continue;
        const host::ShownValue shown = run.book().show(i);
        if (v.quality.lineChanged(host::valueQuality(shown, run.stationSilent(vars_[i].station), !open).quality))
            v.metaDirty = true;
    }
}

void MqttGateway::publishLiveness() {
    if (lineDirty_) {
        publish(lineTopic_, lineOnline_ ? "online" : "offline", true, 1);
        lineDirty_ = false;
    }
    for (StationStatus &st : stations_) {
        if (!st.dirty) continue;
        publish(st.topic, st.online ? "online" : "offline", true, 1);
        st.dirty = false;
    }
}

// At a clean stop nothing is polled any more: the line and every station
// are said offline, before the gateway's own status.
void MqttGateway::sayOffline() {
    lineOnline_ = false;
    lineDirty_ = true;
    for (StationStatus &st : stations_) {
        st.online = false;
        st.dirty = true;
    }
    publishLiveness();
}

}  // namespace gateway
