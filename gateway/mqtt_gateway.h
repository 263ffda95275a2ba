// SPDX-License-Identifier: Apache-2.0
// The run as the gateway shows it: the project's values and their quality
// published to an MQTT broker, sets from the broker handed to the run as
// writes and their outcomes published back, the run's messages on stderr
// (one line each, no colours).
//
// The client (gateway/broker_client.h; libmosquitto's in the program) is
// driven from the run loop's thread, with no lock and no queue between
// threads: the loop's waits on the line watch the client's socket too, and
// the loop gives the client a turn that waits on nothing (poll()) as soon
// as the exchange during which it became ready is over, besides every 20
// ms of the line's clock. So a set is taken when it comes, between two
// exchanges, and its write goes on the line next; the line never waits on
// the broker. A value is published as soon as the reply that changed it
// is decoded (blockRead()), with the quality it has then: a reply the
// same as the block's last one costs a comparison, and a change costs what
// the variables of its block cost, whatever the project's size. While
// the broker cannot be reached the gateway begins a round of attempts
// after a wait that doubles from kFirstWaitMs to kLongestWaitMs, and from
// the first again after a connection was made. New messages are handed to
// the client only when its outgoing queue has drained, at most
// kPublishBatch at a time; a value that changes again meanwhile is
// published once, as it then is (which value is due when, and its payload:
// gateway/value_publisher.h). So the client's queue holds at most a batch,
// the results not yet answered by the broker (at most Delivery::kMaxHanded,
// gateway/delivery.h), and the status topics (the gateway's, the line's
// and each station's, when they change). Results and statuses go with QoS
// 1, and the broker's answer to each is heard (Delivery); a result is
// handed to the client as soon as it is known.
#ifndef BRANNOC_GATEWAY_MQTT_GATEWAY_H
#define BRANNOC_GATEWAY_MQTT_GATEWAY_H

#include "gateway/broker_client.h"
#include "gateway/broker_options.h"
#include "gateway/delivery.h"
#include "gateway/diagnostics.h"
#include "gateway/ha_discovery.h"
#include "gateway/value_publisher.h"

#include "host/run/host_run.h"
#include "host/run/value_quality.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <functional>

namespace gateway {

// The gateway's clocks: the time since some start, for its waits, and the
// time of day (UTC ms), for the payloads.
struct GatewayClock {
    std::function<qint64()> steadyMs;
    std::function<qint64()> utcMs;
    static GatewayClock system();
};

class MqttGateway : public host::RunObserver, private BrokerEvents {
public:
    // The client's messages a turn, and the sets that may wait for their
    // outcome at once (beyond them a set is refused).
    static constexpr int kPublishBatch = 256;
    static constexpr int kMaxSetsInFlight = 64;
    // The waits before a round of attempts to reach the broker.
    static constexpr int kFirstWaitMs = 1000;
    static constexpr int kLongestWaitMs = 30000;

    // client: for as long as the gateway.
    MqttGateway(const host::RunOptions &options, const BrokerOptions &broker, BrokerClient &client,
                GatewayClock clock = GatewayClock::system());
    MqttGateway(const MqttGateway &) = delete;
    MqttGateway &operator=(const MqttGateway &) = delete;

    // Sets up the client (its will, TLS, the login); false with a message
    // when the client cannot be made or a TLS file holds no certificate or
    // key. It connects once the run has its project and line.
    bool open(QString *error);

    void error(const QString &message) override;
    void note(const QString &message) override;
    void lineEvent(const QString &message) override;
    FILE *started(const host::HostRun &run) override;
    bool poll(host::HostRun &run) override;
    Watched watched() const override;
    bool blockRead(const host::HostRun &run, int block, const QByteArray &reply) override;
    bool wantsBlocks() const override { return true; }
    void cycleDone(const host::HostRun &run) override;
    bool turnDone(const host::HostRun &, bool, bool) override { return false; }
    bool wantsTurns() const override { return false; }
    void finished(const host::HostRun &run) override;
    void writeFinished(const host::WriteRecord &w) override;
    void writeReadBackLater(const host::LaterReadBack &l) override;
    // A label gave no topic of its own: the run was ended at once.
    bool topicsBad() const { return topicsBad_; }
    // Announces the variables to Home Assistant (gateway/ha_discovery.h)
    // after every connect (the prefix and per-station mode are the
    // gateway's own); before open().
    void setHaDiscovery(const HaOptions &options) { ha_ = options; }
    // The values' payloads, groups and heartbeat (gateway/value_publisher.h);
    // before open().
    void setPublishOptions(const PublishOptions &options) { publish_ = options; }
    // Tells systemd how the gateway is (gateway/service_notify.h): for as
    // long as the gateway; before the run.
    void setServiceNotify(class ServiceNotify *notify) { notify_ = notify; }
    // The broker's counters: reconnects, messages refused, results dropped.
    const BrokerCounters &brokerCounters() const { return delivery_.counters(); }
    // PREFIX/diag (gateway/diagnostics.h); before open().
    void setDiagnostics(const DiagOptions &options) { diag_.setOptions(options); }

private:
    struct Var {
        QString topic;
        int station = 0;       // its station's index in stations_
        QVector<int> blocks;   // the plan's blocks its values come from
    };
    // A block of the plan as the gateway last saw it (blockRead): its
    // last good reply, so that the same reply again costs a comparison.
    struct BlockSeen {
        bool known = false;  // a visit seen since the start, or since its station fell silent
        bool good = false;   // its last visit had a good reply
        int exception = 0;   // the exception its last visit was given up with
        QByteArray reply;    // the last good reply (a buffer of its own, never shared)
        int station = -1;    // its station's index in stations_
        QVector<int> vars;   // the variables whose values come from it (in part)
        // The end of the last cycle after which its last visit was good
        // (UTC; 0: none yet): a value of it that turns stale keeps this as
        // its last_good.
        qint64 lastGoodMs = 0;
    };
    // PREFIX/@N/status of a station of the plan: online while the port is
    // open, the station is not silent and the last cycle had an answer from
    // it (a good reply or an exception); offline otherwise, and until the
    // first such cycle. PREFIX/line/status is online while any station is.
    struct StationStatus {
        int number = 0;
        QString topic;
        bool online = false;
        bool dirty = true;  // not yet handed to the client as it is
    };
    // What the client heard (BrokerEvents).
    void connected(const QString &address) override;
    void roundFailed(const QString &message) override;
    void lost(const QString &reason) override;
    void message(const QByteArray &topic, const QByteArray &payload, bool retained, const ReplyTo &replyTo) override;
    void published(int mid, int reasonCode) override;
    // The next round of attempts after the wait due now, which doubles.
    void roundLater();
    void service();
    void flush();
    void publish(const QString &topic, const QByteArray &payload, bool retain, int qos = 0);
    void publish(const QByteArray &topic, const QByteArray &payload, bool retain, int qos = 0);
    // The values, metas and groups due, after what the client holds.
    void flushValues(qint64 utcMs);
    // A look at the variables (a block of theirs read, their station's
    // state changed) at utcMs.
    void lookAt(const host::HostRun &run, const QVector<int> &vars, qint64 utcMs);
    // When every block of the variable was last read well (UTC; 0: never).
    qint64 lastGoodOf(int var) const;
    QString reachedAt() const;
    // set: the set's number (its write's tag); replyTo: where its sender
    // wants the answer too; setMs: the time the set was asked (a later
    // read-back's), 0: none.
    void publishResult(const QString &topic, const QString &result, const QString *value, quint64 set,
                       const ReplyTo &replyTo, qint64 setMs = 0);
    // The results and answers waiting, handed to the client as far as
    // Delivery lets them.
    void flushResults();
    // A topic of the gateway's set subscription (no answer goes there).
    bool isSetTopic(const QByteArray &topic) const;
    // The stop: what the broker did not take is said.
    void sayUndelivered();
    void notifyService(const host::HostRun &run);
    void log(const QString &message) const;
    bool setupTopics(const host::HostRun &run);
    // The status topics (StationStatus) and the quality held back while
    // the port is lost or a station silent: answered, at the end of a
    // cycle, says which stations answered in it (null between cycles).
    void setupLiveness();
    void setupBlocks(const host::HostRun &run);
    void updateLiveness(const host::HostRun &run, const QVector<char> *answered);
    void publishLiveness();
    void sayOffline();
    // PREFIX/diag, of the window since the last one.
    void publishDiag(const host::HostRun &run, int qos);
    QString diagTopic() const { return broker_.prefix + QStringLiteral("/diag"); }

    const host::RunOptions &o_;
    BrokerOptions broker_;
    BrokerClient &client_;
    GatewayClock clock_;
    host::HostRun *run_ = nullptr;  // during poll()
    QVector<host::ProjectVar> vars_;
    QVector<Var> state_;
    QHash<QString, int> setTopics_;  // PREFIX/.../set: the variable
    QString statusTopic_;
    QString lineTopic_;
    bool lineOnline_ = false;
    bool lineDirty_ = true;
    QVector<StationStatus> stations_;
    bool stationsDirty_ = true;  // a status not yet handed to the client as it is
    QVector<char> silent_;  // per station: silent or the port lost, as last seen
    QVector<QVector<int>> stationVars_;    // per station: its variables
    QVector<QVector<int>> stationBlocks_;  // per station: its blocks
    QVector<char> answered_;  // per station: a good reply or an exception in this cycle
    QVector<BlockSeen> blocks_;
    const host::HostRun *runSeen_ = nullptr;  // from started() on
    // The values out: what is due, and its payload.
    PublishOptions publish_;
    ValuePublisher values_;
    host::ShownValue peeked_;  // a variable's raw values as last looked at, its buffers used again
    // The messages of QoS 1 until the broker answers them.
    Delivery delivery_;
    quint64 messagesHanded_ = 0;  // every message handed to the client
    class ServiceNotify *notify_ = nullptr;
    bool cycled_ = false;  // a cycle ended
    bool connected_ = false;
    bool everConnected_ = false;
    QString address_;  // the broker's address connected to
    bool roundDue_ = false;  // a round begins at retryAtMs_ (steady clock)
    qint64 retryAtMs_ = 0;
    int waitMs_ = kFirstWaitMs;
    bool topicsBad_ = false;
    bool ending_ = false;
    int setsInFlight_ = 0;
    quint64 nextTag_ = 1;
    struct SetInFlight {
        int var = 0;
        QString value;  // the payload, for the result
        ReplyTo replyTo;
    };
    QHash<quint64, SetInFlight> tags_;  // the sets in flight
    // Sets given up while their station did not answer, whose later
    // read-back is still to come (as many as the write tracker keeps).
    QHash<quint64, SetInFlight> laterTags_;

    // Home Assistant discovery: after every connect the configs are handed
    // to the client from entity haValue_ of variable haVar_ on, within the
    // batch of each turn; haVar_ -1: none to hand.
    bool setupHa();
    void restartHa();
    int flushHa();
    HaOptions ha_;
    DiagSchedule diag_;
    int haVar_ = -1;
    int haValue_ = 0;
    int haEntities_ = 0;
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_MQTT_GATEWAY_H
