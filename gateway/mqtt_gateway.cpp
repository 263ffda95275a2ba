// SPDX-License-Identifier: Apache-2.0
#include "gateway/mqtt_gateway.h"

#include "gateway/topics.h"

#include "host/project/value_format.h"
#include "host/run/write_tracker.h"

#include <QtCore/QDateTime>
#include <QtCore/QSet>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace gateway {

namespace {

// The client's keep-alive, in seconds.
constexpr int kKeepAliveS = 30;
// The meta of a variable read well is handed out again after this long,
// for its time of the last good read, when nothing else about it changed.
constexpr qint64 kMetaRefreshMs = 10000;
// At the end: how long the offline status and the disconnect may take.
constexpr qint64 kCloseWaitMs = 2000;

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

MqttGateway::MqttGateway(const host::RunOptions &options, const BrokerOptions &broker) : o_(options), broker_(broker) {
    statusTopic_ = broker_.prefix + QStringLiteral("/status");
    lineTopic_ = broker_.prefix + QStringLiteral("/line/status");
}

MqttGateway::~MqttGateway() {
    if (mosq_) mosquitto_destroy(mosq_);
}

void MqttGateway::log(const QString &message) const {
    QString line = message;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    std::fprintf(stderr, "brannoc-gateway: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

bool MqttGateway::open(QString *error) {
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) {
        *error = QStringLiteral("cannot make the MQTT client");
        return false;
    }
    const QByteArray status = statusTopic_.toUtf8();
    if (mosquitto_will_set(mosq_, status.constData(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot set the last will on %1").arg(statusTopic_);
        return false;
    }
    // TLS: the broker's certificate is checked against the CA and against
    // the name given, whichever address of it is connected (never
    // insecure).
    link_ = std::make_unique<BrokerConnection>(mosq_, broker_, kKeepAliveS);
    if (!link_->setUpTls(error)) return false;
    if (!broker_.username.isEmpty()) {
        const QByteArray user = broker_.username.toUtf8();
        const int rc = mosquitto_username_pw_set(mosq_, user.constData(), broker_.password.c_str());
        broker_.password.wipe();  // libmosquitto keeps its own copy, for each reconnect
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("cannot log in as %1 (%2)").arg(broker_.username, QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    broker_.password.wipe();
    mosquitto_log_callback_set(mosq_, &MqttGateway::onLog);
    mosquitto_connect_callback_set(mosq_, &MqttGateway::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttGateway::onDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttGateway::onMessage);
    mosquitto_publish_callback_set(mosq_, &MqttGateway::onPublish);
    return true;
}

void MqttGateway::connect() {
    link_->start();
    const QString failed = link_->turn();
    if (!failed.isEmpty()) log(failed);
}

// libmosquitto's error lines say why TLS failed (the handshake, an alert
// of the broker's); the last one is kept for the attempt's failure.
void MqttGateway::onLog(mosquitto *, void *self, int level, const char *text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    auto *g = static_cast<MqttGateway *>(self);
    if (g->link_) g->link_->clientError(QString::fromUtf8(text));
}

void MqttGateway::onConnect(mosquitto *, void *self, int rc) { static_cast<MqttGateway *>(self)->connected(rc); }
void MqttGateway::onDisconnect(mosquitto *, void *self, int rc) { static_cast<MqttGateway *>(self)->disconnected(rc); }
void MqttGateway::onMessage(mosquitto *, void *self, const mosquitto_message *m) {
    auto *g = static_cast<MqttGateway *>(self);
    g->messageArrived_ = true;
    const QByteArray topic(m->topic);
    const QByteArray payload(static_cast<const char *>(m->payload), m->payloadlen);
    g->message(topic, payload, m->retain);
}

void MqttGateway::connected(int rc) {
    if (!link_->connack(rc)) return;
    connected_ = true;
    log(QStringLiteral("%1 broker %2%3")
            .arg(everConnected_ ? QStringLiteral("reconnected to") : QStringLiteral("connected to"), link_->brokerText(), reachedAt()));
    everConnected_ = true;
    publish(statusTopic_, "online", true, 1);
    // The subscription is QoS 0: a set is carried out at most once, never
    // again because the broker delivered it twice.
    const QByteArray pattern = (broker_.prefix + (o_.perStation ? QStringLiteral("/+/+/set") : QStringLiteral("/+/set"))).toUtf8();
    mosquitto_subscribe(mosq_, nullptr, pattern.constData(), 0);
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

// A broker's name is followed by the address it was reached at.
QString MqttGateway::reachedAt() const {
    return link_->address() == broker_.host ? QString() : QStringLiteral(" (at %1)").arg(link_->address());
}

void MqttGateway::disconnected(int rc) {
    if (!connected_) return;
    connected_ = false;
    link_->lost();
    if (!ending_)
        log(QStringLiteral("lost the broker %1%2 (%3); trying again")
                .arg(link_->brokerText(), reachedAt(), QString::fromUtf8(mosquitto_strerror(rc))));
}

void MqttGateway::publish(const QString &topic, const QByteArray &payload, bool retain, int qos) {
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, t.constData(), payload.size(), payload.constData(), qos, retain);
    if (ending_ && qos > 0 && rc == MOSQ_ERR_SUCCESS) endMids_.insert(mid);
}

void MqttGateway::onPublish(mosquitto *, void *self, int mid) { static_cast<MqttGateway *>(self)->endMids_.remove(mid); }

void MqttGateway::publishResult(const QString &topic, const QString &result, const QString *value, qint64 setMs) {
    QByteArray out = "{\"result\":" + jsonString(result);
    if (value) out += ",\"value\":" + jsonString(*value);
    if (setMs != 0) out += ",\"set_time\":" + jsonString(isoTime(setMs));
    out += ",\"time\":" + jsonString(isoTime(nowMs())) + '}';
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
    QString text;
    QString refusal;
    if (!setWriteText(payload, var, o_.perStation, &text, &refusal)) {
        answer(refusal);
        return;
    }
    const quint64 tag = nextTag_++;
    if (!run_->queueWrite(text, tag, &refusal)) {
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
        v.quality = "unknown";
        const QByteArray bytes = v.topic.toUtf8();
        if (bytes.size() > 60000 ||
            mosquitto_pub_topic_check2(bytes.constData(), static_cast<size_t>(bytes.size())) != MOSQ_ERR_SUCCESS) {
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
            .arg(vars_.size()).arg(o_.serial.portName, broker_.prefix, link_->brokerText()));
    connect();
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
    out += ",\"quality\":" + jsonString(QString::fromLatin1(v.quality));
    out += ",\"last_good\":" + (v.lastGoodMs != 0 ? jsonString(isoTime(v.lastGoodMs)) : QByteArray("null"));
    return out + '}';
}

void MqttGateway::cycleDone(const host::HostRun &run) {
    const qint64 now = nowMs();
    QVector<char> answered(stations_.size(), 0);
    updateLiveness(run, nullptr);
    for (int i = 0; i < state_.size(); ++i) {
        Var &v = state_[i];
        const host::ShownValue shown = run.book().show(i);
        if ((shown.known && !shown.stale) || shown.exception != 0) answered[v.station] = 1;
        // No value is good while its station is silent or the port lost,
        // whatever the cycle read before.
        const bool heldBack = silent_[v.station] != 0;
        // Split: a 32-bit value whose words came from two requests.
        const QByteArray quality = !shown.known                 ? "unknown"
                                   : (shown.stale || heldBack) ? "stale"
                                   : shown.split               ? "split"
                                                               : "good";
        if (quality != v.quality) {
            v.quality = quality;
            v.metaDirty = true;
        }
        if (!shown.known) continue;  // a value never read is never published
        if (quality == "good") {
            v.lastGoodMs = now;
            if (now - v.metaGoodMs >= kMetaRefreshMs) v.metaDirty = true;
        }
        const QByteArray value = valuePayload(shown.values);
        if (value != v.value) {
            v.value = value;
            v.valueDirty = true;
            v.metaDirty = true;
        }
    }
    updateLiveness(run, &answered);
}

void MqttGateway::flush() {
    if (!connected_ || mosquitto_want_write(mosq_)) return;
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
            v.metaGoodMs = v.lastGoodMs;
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
    if (!ending_) {
        const QString failed = link_->turn();
        if (!failed.isEmpty()) log(failed);
    }
    // A few rounds while messages come, so that a burst of sets is taken
    // in a few turns; each round waits on nothing.
    for (int round = 0; round < 16; ++round) {
        messageArrived_ = false;
        const int rc = mosquitto_loop(mosq_, 0, 1);
        const int error = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            if (connected_) {
                disconnected(rc);
            } else {
                const QString failed = link_->loopFailed(rc, error);
                if (!failed.isEmpty()) log(failed);
            }
            return;
        }
        if (!messageArrived_) break;
    }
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
    if (link_) link_->stop();
    if (!connected_) return;
    sayOffline();
    publish(statusTopic_, "offline", true, 1);
    QElapsedTimer wait;
    wait.start();
    // Until the broker has acknowledged the offline statuses: the client's
    // outgoing buffer may be empty while it still holds QoS 1 messages back,
    // and a disconnect then would leave them unsent.
    while (connected_ && (!endMids_.isEmpty() || mosquitto_want_write(mosq_)) && wait.elapsed() < kCloseWaitMs)
        if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
    mosquitto_disconnect(mosq_);
    while (connected_ && wait.elapsed() < kCloseWaitMs)
        if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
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
        if (silent_[v.station] && (v.quality == "good" || v.quality == "split")) {
            v.quality = "stale";
            v.metaDirty = true;
        }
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
