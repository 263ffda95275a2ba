// SPDX-License-Identifier: Apache-2.0
// How the gateway reaches its broker. A round of attempts resolves the
// broker's name (off the loop's thread: the line never waits on a name
// server) and connects to each of its addresses in the order getaddrinfo
// gives them, as mosquitto's own clients try each address, until one
// answers with a CONNACK that takes the gateway. Each attempt speaks MQTT
// 5; an address whose CONNACK says the broker takes no MQTT 5 is tried again
// at once with MQTT 3.1.1, for the rest of the round. Each attempt has
// kAttemptTimeoutMs; libmosquitto is handed the numeric address, and TLS
// checks the broker's certificate against the name given
// (gateway/broker_tls.h). A round in which every address failed is one log
// line naming each address tried, why it failed in words and what to try;
// when the next round begins is the gateway's (gateway/mqtt_gateway.h).
//
// The client (its callbacks, mosquitto_loop) is gateway/mosquitto_client's,
// which tells the connection what came of it.
#ifndef BRANNOC_GATEWAY_BROKER_CONNECTION_H
#define BRANNOC_GATEWAY_BROKER_CONNECTION_H

#include "gateway/broker_options.h"
#include "gateway/broker_tls.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

struct mosquitto;

namespace gateway {

// A broker's name resolved: its addresses, numeric ("127.0.0.1", "::1"),
// in the order to try them; or why there are none.
struct ResolvedHost {
    QStringList addresses;
    QString error;
};
// Resolves a host name; called on a thread of its own.
using Resolver = std::function<ResolvedHost(const QString &host)>;
// getaddrinfo's addresses of host for a TCP connection, each once, at most
// BrokerConnection::kMaxAddresses.
ResolvedHost resolveWithSystem(const QString &host);

class BrokerConnection {
public:
    static constexpr int kAttemptTimeoutMs = 5000;
    static constexpr int kMaxAddresses = 16;

    // keepAliveS: the MQTT keep-alive handed to libmosquitto.
    BrokerConnection(mosquitto *mosq, const BrokerOptions &broker, int keepAliveS, Resolver resolver = resolveWithSystem);
    ~BrokerConnection();
    BrokerConnection(const BrokerConnection &) = delete;
    BrokerConnection &operator=(const BrokerConnection &) = delete;

    // With TLS: the context libmosquitto uses (BrokerTls::setUp).
    bool setUpTls(QString *error);

    // A round now.
    void start();
    // Before every mosquitto_loop: a name resolved, an attempt timed out,
    // the next address due.
    void turn();
    // mosquitto_loop failed while no connection was up.
    void loopFailed(int rc, int error);
    // True once for a round that ended with no connection (start(),
    // turn() or loopFailed() ended it), with its message: every address
    // tried and why it failed; empty when the round before said the same.
    bool takeRoundEnd(QString *message);
    // The CONNACK came (from the client's callback): rc 0 takes the
    // connection (true), any other refuses it. An answer to an attempt
    // given up is not taken.
    bool connack(int rc);
    // libmosquitto's last error line (the TLS library's reason).
    void clientError(const QString &line) { clientError_ = line.left(300); }
    // A connection that was up is lost.
    void lost();
    // No more rounds (the gateway stops).
    void stop() { stopped_ = true; }

    bool connected() const { return phase_ == Phase::Connected; }
    // The attempt (or the connection) speaks MQTT 5, not 3.1.1.
    bool mqtt5() const { return mqtt5_; }
    // The address connected to, as shown ("127.0.0.1", "[::1]").
    QString address() const { return connectedTo_; }
    // "HOST:PORT" of --broker ("[::1]:1883" for an address of IPv6).
    QString brokerText() const;

private:
    enum class Phase { Idle, Resolving, Attempting, Connected };
    struct Resolution;

    void resolved(const ResolvedHost &result);
    void nextAddress();
    void attempt();
    // The attempt failed for reason: the next address, or the round over.
    void attemptFailed(const QString &reason);
    // "ADDRESS:PORT: reason", or the reason alone when --broker is an address.
    QString failureText(const QString &reason) const;
    void endOfRound();
    // The broker refused MQTT 5: the same address again, with 3.1.1.
    void fallBack();
    QString refusalReason(int rc) const;
    QString errnoReason(int error) const;
    QString closedReason(int rc, int error) const;
    QString timeoutReason() const;
    bool socketFailed();
    QString socketReason() const;
    QString addressText(const QString &address) const;

    mosquitto *mosq_;
    BrokerOptions broker_;
    int keepAliveS_;
    Resolver resolver_;
    BrokerTls tls_;
    QElapsedTimer clock_;
    Phase phase_ = Phase::Idle;
    bool stopped_ = false;
    std::shared_ptr<Resolution> resolution_;  // the resolver's thread's result
    QStringList addresses_;
    int next_ = 0;                // the next address to try
    QString current_;             // the address of the attempt
    qint64 attemptStartMs_ = 0;
    QString clientError_;
    QString refusal_;             // the CONNACK refused this attempt
    int hangUps_ = 0;             // turns the attempt's socket was seen hung up
    int socketErrno_ = 0;         // its error, when it had one left
    bool socketTaken_ = false;    // the far end took bytes of it
    QStringList failures_;        // this round's, one an address
    bool roundEnded_ = false;     // not yet taken (takeRoundEnd)
    QString roundMessage_;        // its message
    QString lastMessage_;         // the last round's failure, said once
    QString connectedTo_;
    bool mqtt5_ = true;
    bool fallBack_ = false;       // the CONNACK refused MQTT 5
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_BROKER_CONNECTION_H
