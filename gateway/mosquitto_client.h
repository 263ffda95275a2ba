// SPDX-License-Identifier: Apache-2.0
// The gateway's client on libmosquitto (gateway/broker_client.h): the
// library's callbacks become BrokerEvents, a round of attempts is
// BrokerConnection's (each address of the broker's name, TLS checked
// against that name: gateway/broker_connection.h, broker_tls.h), and
// mosquitto_loop() runs with a time-out of 0 on the caller's thread.
//
// One client in a process: it initialises libmosquitto while it lives.
#ifndef BRANNOC_GATEWAY_MOSQUITTO_CLIENT_H
#define BRANNOC_GATEWAY_MOSQUITTO_CLIENT_H

#include "gateway/broker_client.h"
#include "gateway/broker_connection.h"
#include "gateway/broker_options.h"

#include <memory>

struct mosquitto;
struct mosquitto_message;

namespace gateway {

class MosquittoClient : public BrokerClient {
public:
    // The client's MQTT keep-alive, in seconds.
    static constexpr int kKeepAliveS = 30;

    // The login is handed to libmosquitto at open(); this client's copy of
    // the password is wiped then.
    explicit MosquittoClient(const BrokerOptions &broker, Resolver resolver = resolveWithSystem);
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
    void disconnect() override;
    void stop() override;
    QString brokerText() const override;

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onLog(mosquitto *, void *self, int level, const char *text);
    // The connection that was up ended with rc.
    void connectionLost(int rc);
    // A round the connection ended is told to the events.
    void sayRoundEnd();

    BrokerOptions broker_;
    Resolver resolver_;
    mosquitto *mosq_ = nullptr;
    BrokerEvents *events_ = nullptr;
    std::unique_ptr<BrokerConnection> link_;  // from open() on
    bool stopped_ = false;
    bool messageArrived_ = false;
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_MOSQUITTO_CLIENT_H
