// SPDX-License-Identifier: Apache-2.0
#include "gateway/mqtt_gateway.h"

#include "gateway/service_notify.h"
#include "gateway/topics.h"

#include "host/run/write_tracker.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSet>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace gateway {

namespace {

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
    : o_(options), broker_(broker), client_(client), clock_(std::move(clock)),
      delivery_([this](const QString &message) { log(message); }) {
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
    if (everConnected_) ++delivery_.counters().reconnects;
    // A broker of MQTT 3.1.1 alone takes the gateway all the same.
    const QString protocol = client_.mqtt5()
                                 ? QString()
                                 : QStringLiteral(", with MQTT 3.1.1: the broker refused MQTT 5 (a publish it "
                                                  "refuses goes unseen, and no set is answered on a response topic)");
    log(QStringLiteral("%1 broker %2%3%4")
            .arg(everConnected_ ? QStringLiteral("reconnected to") : QStringLiteral("connected to"), client_.brokerText(), reachedAt(), protocol));
    everConnected_ = true;
    publish(statusTopic_, "online", true, 1);
    // The subscription is QoS 0: a set is carried out at most once, never
    // again because the broker delivered it twice.
    client_.subscribe((broker_.prefix + (o_.perStation ? QStringLiteral("/+/+/set") : QStringLiteral("/+/set"))).toUtf8(), 0);
    // The retained state again, for a broker that lost it.
    values_.connected();
    restartHa();
    lineDirty_ = true;
    for (StationStatus &st : stations_) st.dirty = true;
    stationsDirty_ = true;
    // The results the broker refused are offered again; those that came
    // while it was away wait in delivery_, and go at the next flush(),
    // after the ones the client sends again.
    delivery_.connected(clock_.steadyMs());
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
    publish(topic.toUtf8(), payload, retain, qos);
}

// Messages of QoS 1 handed here are statuses; results go through
// flushResults().
void MqttGateway::publish(const QByteArray &topicBytes, const QByteArray &payload, bool retain, int qos) {
    int mid = 0;
    if (!client_.publish(topicBytes, payload, qos, retain, &mid)) {
        ++delivery_.counters().dropped;
        return;
    }
    ++messagesHanded_;
    if (qos == 0) return;
    Delivery::Message status;
    status.kind = Delivery::Kind::Status;
    status.topic = topicBytes;
    status.payload = payload;
    delivery_.handed(mid, status, messagesHanded_);
}

void MqttGateway::published(int mid, int reasonCode) { delivery_.answered(mid, reasonCode); }

bool MqttGateway::isSetTopic(const QByteArray &topic) const {
    const QByteArray prefix = broker_.prefix.toUtf8() + '/';
    if (!topic.startsWith(prefix) || !topic.endsWith("/set")) return false;
    const int levels = topic.mid(prefix.size()).count('/') + 1;
    return levels == (o_.perStation ? 3 : 2);
}

void MqttGateway::publishResult(const QString &topic, const QString &result, const QString *value, quint64 set,
                                const ReplyTo &replyTo, qint64 setMs) {
    QByteArray out = "{\"result\":" + jsonString(result);
    if (value) out += ",\"value\":" + jsonString(*value);
    if (setMs != 0) out += ",\"set_time\":" + jsonString(isoTime(setMs));
    out += ",\"time\":" + jsonString(isoTime(clock_.utcMs())) + '}';
    Delivery::Message m;
    m.kind = Delivery::Kind::Result;
    m.topic = topic.toUtf8();
    m.payload = out;
    m.set = set;
    delivery_.queue(m);
    if (replyTo.topic.isEmpty()) return;
    // An answer on a set topic would be taken for a set.
    if (isSetTopic(replyTo.topic)) {
        log(QStringLiteral("%1: no answer on the response topic %2, a set topic of this gateway").arg(topic, QString::fromUtf8(replyTo.topic)));
        return;
    }
    m.kind = Delivery::Kind::Answer;
    m.topic = replyTo.topic;
    m.correlation = replyTo.correlation;
    delivery_.queue(m);
}

void MqttGateway::flushResults() {
    if (!connected_ || delivery_.waitingCount() == 0) return;
    Delivery::Message m;
    while (delivery_.idsFree(messagesHanded_) && delivery_.next(&m)) {
        int mid = 0;
        const bool taken = m.kind == Delivery::Kind::Answer
                               ? client_.publishReply({m.topic, m.correlation}, m.payload, &mid)
                               : client_.publish(m.topic, m.payload, 1, false, &mid);
        if (!taken) {
            delivery_.notTaken(m, QStringLiteral("the MQTT client refuses it: no topic a message may have, or too long"));
            continue;
        }
        ++messagesHanded_;
        delivery_.handed(mid, m, messagesHanded_);
    }
}

void MqttGateway::message(const QByteArray &topicBytes, const QByteArray &payload, bool retained,
                          const ReplyTo &replyTo) {
    const QString topic = QString::fromUtf8(topicBytes);
    const quint64 set = nextTag_++;  // the set's write's tag, should it be taken
    const QString resultTopic = topic + QStringLiteral("/result");
    // The payload goes back with the result when it is text.
    QString value;
    QString notText;
    const bool valueIsText = payloadText(payload, &value, &notText);
    auto answer = [&](const QString &result) {
        log(QStringLiteral("%1: %2").arg(topic, result));
        publishResult(resultTopic, result, valueIsText ? &value : nullptr, set, replyTo);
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
    if (!run_->queueWrite(request, set, &refusal)) {
        answer(QStringLiteral("refused: ") + refusal);
        return;
    }
    tags_.insert(set, SetInFlight{index, value, replyTo});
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
    publishResult(state_[set.var].topic + QStringLiteral("/set/result"), result, &set.value, w.tag, set.replyTo);
    if (w.laterReadBack) laterTags_.insert(w.tag, set);
    // On its way at once, not at the next turn.
    flushResults();
}

// A set answered "given up; outcome unknown" while its station was silent:
// once the station answers, what the controller holds then is published on
// the same result topic, with the set's value and time.
void MqttGateway::writeReadBackLater(const host::LaterReadBack &l) {
    const auto found = laterTags_.find(l.tag);
    if (l.tag == 0 || found == laterTags_.end()) return;
    const SetInFlight set = found.value();
    laterTags_.erase(found);
    publishResult(state_[set.var].topic + QStringLiteral("/set/result"), l.outcome, &set.value, l.tag, set.replyTo,
                  l.askedMs);
    flushResults();
}

void MqttGateway::error(const QString &message) { log(message); }
void MqttGateway::note(const QString &message) { log(message); }
void MqttGateway::lineEvent(const QString &message) {
    log(message);
    // The port lost or back, a station silent or answering again: said
    // at once.
    if (!runSeen_) return;
    updateLiveness(*runSeen_, nullptr);
    flush();
}

bool MqttGateway::setupTopics(const host::HostRun &run) {
    vars_ = run.vars();
    state_.resize(vars_.size());
    setupLiveness();
    QSet<QString> seen;
    seen.insert(statusTopic_);
    seen.insert(lineTopic_);
    for (const StationStatus &st : stations_) {
        seen.insert(st.topic);
        if (publish_.groupByStation) seen.insert(groupTopic(broker_.prefix, st.number));
    }
    if (diag_.options().intervalS > 0) seen.insert(diagTopic());
    for (int i = 0; i < vars_.size(); ++i) {
        Var &v = state_[i];
        v.topic = variableTopic(broker_.prefix, vars_[i], o_.perStation);
        if (!topicUsable(v.topic)) {
            log(QStringLiteral("project line %1: the label %2 makes no MQTT topic").arg(vars_[i].line).arg(vars_[i].label));
            return false;
        }
        if (seen.contains(v.topic)) {
            log(QStringLiteral("project line %1: the label %2 gives the topic %3, which another variable (or a "
                               "status topic, or the diagnostics') has already: give the variables labels of their own")
                    .arg(vars_[i].line).arg(vars_[i].label, v.topic));
            return false;
        }
        seen.insert(v.topic);
        setTopics_.insert(v.topic + QStringLiteral("/set"), i);
    }
    QStringList topics;
    QVector<int> stationOf;
    QVector<int> stationNumbers;
    for (const Var &v : state_) {
        topics << v.topic;
        stationOf << v.station;
    }
    for (const StationStatus &st : stations_) stationNumbers << st.number;
    values_.setUp(publish_, broker_.prefix, vars_, topics, stationOf, stationNumbers);
    setupBlocks(run);
    values_.setLastGoodSource([this](int var) { return lastGoodOf(var); });
    return true;
}

// Which variables each block's reply changes, and each station's blocks.
void MqttGateway::setupBlocks(const host::HostRun &run) {
    const host::PlanBook &book = run.book();
    blocks_ = QVector<BlockSeen>(book.blockCount());
    stationVars_ = QVector<QVector<int>>(stations_.size());
    stationBlocks_ = QVector<QVector<int>>(stations_.size());
    answered_.fill(0, stations_.size());
    for (int i = 0; i < state_.size(); ++i) {
        state_[i].blocks = book.blocksOf(i);
        for (const int b : state_[i].blocks) blocks_[b].vars.append(i);
        stationVars_[state_[i].station].append(i);
    }
    for (int b = 0; b < blocks_.size(); ++b) {
        const int number = book.stationOf(b);
        for (int s = 0; s < stations_.size(); ++s)
            if (stations_[s].number == number) blocks_[b].station = s;
        if (blocks_[b].station >= 0) stationBlocks_[blocks_[b].station].append(b);
    }
}

FILE *MqttGateway::started(const host::HostRun &run) {
    if (!setupTopics(run) || !setupHa()) {
        topicsBad_ = true;
        return nullptr;
    }
    runSeen_ = &run;
    diag_.start(run.stats(), run.lineCounters().wireBytes, clock_.steadyMs());
    log(QStringLiteral("polling %1 variables on %2; publishing under %3/ on %4")
            .arg(vars_.size()).arg(o_.serial.portName, broker_.prefix, client_.brokerText()));
    client_.connect();
    return nullptr;
}

host::RunObserver::Watched MqttGateway::watched() const { return {client_.socket(), client_.wantsWrite()}; }

// A reply the same as the block's last good one changes nothing; nor does
// a give-up like the last one. Anything else is looked at in the block's
// variables (raw values first: the publisher formats only what changed),
// and published at once. A slow block's read (every=) comes here too.
bool MqttGateway::blockRead(const host::HostRun &run, int block, const QByteArray &reply) {
    if (topicsBad_ || block >= blocks_.size()) return false;
    BlockSeen &seen = blocks_[block];
    const bool good = !reply.isEmpty();
    if (good) {
        if (seen.station >= 0) answered_[seen.station] = 1;
        // A slow block is read between cycles: good as of this read.
        if (block >= run.book().cycleBlockCount()) seen.lastGoodMs = clock_.utcMs();
        if (seen.good && seen.known && seen.reply == reply) return false;
        const int n = reply.size();
        if (seen.reply.size() != n) seen.reply.resize(n);
        std::memcpy(seen.reply.data(), reply.constData(), static_cast<size_t>(n));
        seen.exception = 0;
    } else {
        // An exception is an answer: the station is there.
        const int exception = run.book().lastException(block);
        if (exception != 0 && seen.station >= 0) answered_[seen.station] = 1;
        if (!seen.good && seen.known && seen.exception == exception) return false;
        seen.exception = exception;
    }
    seen.known = true;
    seen.good = good;
    const qint64 now = clock_.utcMs();
    lookAt(run, seen.vars, now);
    if (!values_.due()) return false;
    flushValues(now);
    return true;
}

void MqttGateway::lookAt(const host::HostRun &run, const QVector<int> &vars, qint64 utcMs) {
    const bool lost = !run.lineOpen();
    for (const int i : vars) {
        run.book().peek(i, &peeked_);
        const host::Quality quality = host::valueQuality(peeked_, run.stationSilent(vars_[i].station), lost).quality;
        values_.looked(i, peeked_, quality, lastGoodOf(i), utcMs);
    }
}

qint64 MqttGateway::lastGoodOf(int var) const {
    qint64 ms = 0;
    bool first = true;
    for (const int b : state_[var].blocks) {
        ms = first ? blocks_[b].lastGoodMs : qMin(ms, blocks_[b].lastGoodMs);
        first = false;
    }
    return ms;
}

// The stations' statuses follow the cycle; the blocks read well in it are
// stamped with its end, for the last_good of a value that turns stale.
void MqttGateway::cycleDone(const host::HostRun &run) {
    if (topicsBad_) return;  // the run ends at its next turn
    cycled_ = true;
    const qint64 now = clock_.utcMs();
    // A slow block's good reads are stamped as they come (blockRead).
    const int cycleBlocks = qMin(run.book().cycleBlockCount(), blocks_.size());
    for (int b = 0; b < cycleBlocks; ++b)
        if (blocks_[b].good) blocks_[b].lastGoodMs = now;
    updateLiveness(run, &answered_);
    answered_.fill(0);
    if (stationsDirty_) flush();
}

void MqttGateway::flush() { flushValues(clock_.utcMs()); }

void MqttGateway::flushValues(qint64 utcMs) {
    // Results go however much the client holds: Delivery bounds them.
    flushResults();
    // Nothing due, as on nearly every turn of a quiet line: no look at the
    // client or the clock.
    if (!stationsDirty_ && haVar_ < 0 && !values_.due() && !values_.heartbeatOn()) return;
    if (!connected_ || client_.wantsWrite() || (delivery_.handedCount() > 0 && !delivery_.idsFree(messagesHanded_)))
        return;
    if (stationsDirty_) publishLiveness();
    const int handed = flushHa();
    values_.flush(kPublishBatch - handed, clock_.steadyMs(), utcMs,
                  [this](const QByteArray &topic, const QByteArray &payload) { publish(topic, payload, true); });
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
        for (const QString &note : haNotes(var)) log(note);
        haEntities_ += haEntityCount(var);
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
            if (!config.retiredTopic.isEmpty()) {
                publish(config.retiredTopic, QByteArray(), true);
                ++handed;
            }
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
    if (connected_) delivery_.turn(clock_.steadyMs());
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
    if (connected_ && diag_.due(clock_.steadyMs())) publishDiag(run, 0);
    notifyService(run);
    return false;
}

// Ready once connected to the broker and a cycle read.
void MqttGateway::notifyService(const host::HostRun &run) {
    if (!notify_ || !notify_->enabled()) return;
    QString state = QStringLiteral("broker %1 ").arg(client_.brokerText());
    if (connected_)
        state += client_.mqtt5() ? QStringLiteral("connected (MQTT 5)") : QStringLiteral("connected (MQTT 3.1.1)");
    else
        state += QStringLiteral("not connected");
    if (!run.lineOpen()) state += QStringLiteral("; port %1 lost").arg(o_.serial.portName);
    const host::RunStats &stats = run.stats();
    const QString detail = stats.cycles == 0 ? QStringLiteral("no cycle yet")
                                             : QStringLiteral("cycle %1, last %2 ms").arg(stats.cycles).arg(stats.lastCycleMs, 0, 'f', 0);
    notify_->turn(clock_.steadyMs(), everConnected_ && cycled_, state, detail);
}

void MqttGateway::finished(const host::HostRun &run) {
    ending_ = true;
    client_.stop();
    if (notify_) notify_->stopping(QStringLiteral("stopping: the last results and the status offline to the broker"));
    if (!connected_) {
        sayUndelivered();
        return;
    }
    const qint64 startMs = clock_.steadyMs();
    auto waited = [&] { return clock_.steadyMs() - startMs >= kCloseWaitMs; };
    flushResults();
    // The run's last counters, acknowledged before the disconnect.
    if (diag_.started()) publishDiag(run, 1);
    sayOffline();
    publish(statusTopic_, "offline", true, 1);
    // Until the broker has answered every message of QoS 1: the client's
    // outgoing buffer may be empty while it still holds them back, and a
    // disconnect then would leave them unsent. Results beyond the client's
    // bound are handed as the broker answers.
    while (connected_ && (delivery_.handedCount() > 0 || delivery_.waitingCount() > 0 || client_.wantsWrite()) &&
           !waited()) {
        if (!client_.wait(kCloseTurnMs)) break;
        flushResults();
    }
    client_.disconnect();
    while (connected_ && !waited())
        if (!client_.wait(kCloseTurnMs)) break;
    if (delivery_.undelivered() > 0)
        sayUndelivered();
    else
        log(QStringLiteral("status offline; disconnected from the broker"));
}

void MqttGateway::sayUndelivered() {
    if (delivery_.undelivered() == 0) return;
    log(QStringLiteral("stopped; the broker did not take %1").arg(delivery_.undeliveredText()));
}

void MqttGateway::publishDiag(const host::HostRun &run, int qos) {
    DiagInput in;
    in.stats = &run.stats();
    in.window = diag_.take(run.stats(), run.lineCounters().wireBytes, clock_.steadyMs(), o_.serial);
    in.writesWaiting = run.writes().waitingCount();
    in.queues.setsInFlight = setsInFlight_;
    in.queues.resultsHeld = delivery_.resultsUndelivered();
    in.counters = delivery_.counters();
    in.uptimeMs = clock_.steadyMs();
    in.utcNowMs = clock_.utcMs();
    in.lineNowNs = host::lineClockNow();
    in.version = diag_.options().version;
    publish(diagTopic(), diagPayload(in), true, qos);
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
    qint64 now = 0;
    for (int s = 0; s < stations_.size(); ++s) {
        StationStatus &st = stations_[s];
        const bool silent = !open || run.stationSilent(st.number);
        // The values of a station that falls silent, or of a lost port,
        // are the last ones read: stale, not good, from now on, and good
        // again only when a block of theirs is read well again.
        if (silent && !silent_[s]) {
            if (now == 0) now = clock_.utcMs();
            for (const int i : stationVars_[s]) {
                run.book().peek(i, &peeked_);
                values_.lineChanged(i, host::valueQuality(peeked_, run.stationSilent(vars_[i].station), !open).quality,
                                    lastGoodOf(i), now);
            }
            for (const int b : stationBlocks_[s]) blocks_[b].known = blocks_[b].good = false;
        }
        silent_[s] = silent;
        bool online = st.online;
        if (silent)
            online = false;
        else if (answered)
            online = answered->at(s) != 0;
        if (online != st.online) {
            st.online = online;
            st.dirty = true;
            stationsDirty_ = true;
        }
        anyOnline = anyOnline || online;
    }
    // A plan of no blocks has no stations: the line is then the port.
    const bool line = stations_.isEmpty() ? open : anyOnline;
    if (line != lineOnline_) {
        lineOnline_ = line;
        lineDirty_ = true;
        stationsDirty_ = true;
    }
}

void MqttGateway::publishLiveness() {
    stationsDirty_ = false;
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
    stationsDirty_ = true;
    publishLiveness();
}

}  // namespace gateway
