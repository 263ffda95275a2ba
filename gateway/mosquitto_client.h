// SPDX-License-Identifier: Apache-2.0
// The gateway's client on libmosquitto (gateway/broker_client.h): the
// library's callbacks become BrokerEvents, a round of attempts is
// BrokerConnection's (each address of the broker's name, TLS checked
// against that name: gateway/broker_connection.h, broker_tls.h), and
// mosquitto_loop() runs with a time-out of 0 on the caller's thread. It
// speaks MQTT 5 (3.1.1 with a broker that refuses 5: BrokerConnection), with
// libmosquitto's callbacks of MQTT 5, which hand on a PUBACK's reason code
// and a message's properties.
//
// One client in a process: it initialises libmosquitto while it lives.
#ifndef BRANNOC_GATEWAY_MOSQUITTO_CLIENT_H
#define BRANNOC_GATEWAY_MOSQUITTO_CLIENT_H

#include "gateway/broker_client.h"
#include "gateway/broker_connection.h"
#include "gateway/broker_options.h"

#include <QtCore/QSet>

#include <memory>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace gateway {

class MosquittoClient : public BrokerClient {
public:
    // The client's MQTT keep-alive, in seconds.
    static constexpr int kKeepAliveS = 30;

    // The login is handed to libmosquitto at open(); this client's copy of
    // the password is wiped then. keepAliveS: the MQTT keep-alive (a test's
    // shorter one; libmosquitto takes 5 s and more).
    explicit MosquittoClient(const BrokerOptions &broker, Resolver resolver = resolveWithSystem,
                             int keepAliveS = kKeepAliveS);
    ~MosquittoClient() override;
    MosquittoClient(const MosquittoClient &) = delete;
    MosquittoClient &operator=(const MosquittoClient &) = delete;

    bool open(const Will &will, BrokerEvents *events, QString *error) override;
    void connect() override;
    void service() override;
    bool wait(int waitMs) override;
    bool publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain, int *mid) override;
    void subscribe(const QByteArray &pattern, int qos) override;
    bool wantsWrite() const override;
    int socket() const override;
    void disconnect() override;
    void stop() override;
    QString brokerText() const override;
    bool mqtt5() const override;
    bool publishReply(const ReplyTo &to, const QByteArray &payload, int *mid) override;

    // Why a connection that was up ended, in words: rc is libmosquitto's
    // (MOSQ_ERR_...) or, at or above kFirstRefusingReason, the reason code
    // of the broker's DISCONNECT.
    static QString lostReason(int rc, int keepAliveS);

private:
    static void onConnect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
    static void onDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *props);
    static void onPublish(mosquitto *, void *self, int mid, int reasonCode, const mosquitto_property *);
    static void onLog(mosquitto *, void *self, int level, const char *text);
    // The connection that was up ended with rc.
    void connectionLost(int rc);
    // A QoS 1 message was handed on as mid.
    void handed(bool taken, int qos, const int *mid);
    // A round the connection ended is told to the events.
    void sayRoundEnd();

    BrokerOptions broker_;
    Resolver resolver_;
    int keepAliveS_;
    mosquitto *mosq_ = nullptr;
    BrokerEvents *events_ = nullptr;
    std::unique_ptr<BrokerConnection> link_;  // from open() on
    bool stopped_ = false;
    bool messageArrived_ = false;
    // The ids of the QoS 1 messages the broker has not answered: libmosquitto
    // says every message sent, QoS 0 ones too, by its id.
    QSet<int> unanswered_;
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_MOSQUITTO_CLIENT_H
