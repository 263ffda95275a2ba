// SPDX-License-Identifier: Apache-2.0
// The run as the gateway shows it: the project's values and their quality
// published to an MQTT broker, sets from the broker handed to the run as
// writes and their outcomes published back, the run's messages on stderr
// (one line each, no colours).
//
// The client is libmosquitto's, driven from the run loop's thread: every
// poll() (each 20 ms of the line's clock, and between two exchanges)
// calls mosquitto_loop() with a time-out of 0, so the line never waits on
// the broker and every callback runs on the loop's thread, with no lock and
// no queue between threads. New messages are handed to the client only when
// its outgoing queue has drained, at most kPublishBatch a turn; a value that
// changes again meanwhile is published once, as it then is. So the client's
// queue holds at most a batch, the results of the sets in flight, and the
// status.
#ifndef BRANNOC_GATEWAY_MQTT_GATEWAY_H
#define BRANNOC_GATEWAY_MQTT_GATEWAY_H

#include "gateway/broker_options.h"

#include "host/host_run.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QVector>

struct mosquitto;
struct mosquitto_message;

namespace gateway {

class MqttGateway : public host::RunObserver {
public:
    // The client's messages a turn, and the sets that may wait for their
    // outcome at once (beyond them a set is refused).
    static constexpr int kPublishBatch = 256;
    static constexpr int kMaxSetsInFlight = 64;

    MqttGateway(const host::RunOptions &options, const BrokerOptions &broker);
    ~MqttGateway() override;
    MqttGateway(const MqttGateway &) = delete;
    MqttGateway &operator=(const MqttGateway &) = delete;

    // Sets up the client (its will); false with a message when the client
    // cannot be made. It connects once the run has its project and line.
    bool open(QString *error);

    void error(const QString &message) override;
    void note(const QString &message) override;
    void lineEvent(const QString &message) override;
    FILE *started(const host::HostRun &run) override;
    bool poll(host::HostRun &run) override;
    void cycleDone(const host::HostRun &run) override;
    bool turnDone(const host::HostRun &, bool, bool) override { return false; }
    bool wantsTurns() const override { return false; }
    void finished(const host::HostRun &run) override;
    void writeFinished(const host::WriteRecord &w) override;
    // A label gave no topic of its own: the run was ended at once.
    bool topicsBad() const { return topicsBad_; }

private:
    struct Var {
        QString topic;
        QByteArray value;      // last value taken from the book; empty: never read
        QByteArray quality;    // "good", "stale", "unknown"
        qint64 lastGoodMs = 0; // UTC ms of the end of the last cycle that read it well; 0: never
        bool valueDirty = false;
        bool metaDirty = true;
        qint64 metaGoodMs = 0; // lastGoodMs in the meta last handed to the client
    };
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    void connected(int rc);
    void disconnected(int rc);
    void message(const QByteArray &topic, const QByteArray &payload);
    void service();
    void flush();
    void publish(const QString &topic, const QByteArray &payload, bool retain, int qos = 0);
    void connect();
    // A connection that failed (not reached, TLS, refused): logged with its
    // reason once, until the reason changes or a connection succeeds.
    void connectFailed(const QString &reason);
    QString failureReason(int rc, int error) const;
    static void onLog(mosquitto *, void *self, int level, const char *text);
    void scheduleRetry();
    void publishResult(const QString &topic, const QString &result, const QString *value);
    QByteArray metaPayload(int index) const;
    void log(const QString &message) const;
    bool setupTopics(const host::HostRun &run);

    const host::RunOptions &o_;
    BrokerOptions broker_;
    mosquitto *mosq_ = nullptr;
    host::HostRun *run_ = nullptr;  // during poll()
    QVector<host::ProjectVar> vars_;
    QVector<Var> state_;
    QHash<QString, int> setTopics_;  // PREFIX/.../set: the variable
    QString statusTopic_;
    bool connected_ = false;
    bool everConnected_ = false;
    bool topicsBad_ = false;
    bool ending_ = false;
    // Reconnecting: the next try when the clock passes retryAtMs_, the wait
    // doubling from 1 s to 30 s.
    QElapsedTimer clock_;
    qint64 retryAtMs_ = 0;
    int retryWaitMs_ = 1000;
    QString lastConnectError_;
    QString clientError_;  // libmosquitto's last error line (the TLS library's reason)
    bool messageArrived_ = false;
    int setsInFlight_ = 0;
    quint64 nextTag_ = 1;
    struct SetInFlight {
        int var = 0;
        QString value;  // the payload, for the result
    };
    QHash<quint64, SetInFlight> tags_;  // the sets in flight
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_MQTT_GATEWAY_H
