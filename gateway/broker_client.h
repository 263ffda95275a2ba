// SPDX-License-Identifier: Apache-2.0
// The MQTT client as the gateway uses it: a round of attempts to reach the
// broker, messages out and a subscription, and what came of them told back
// through BrokerEvents. One implementation talks to a broker
// (gateway/mosquitto_client.h: libmosquitto, the broker's addresses, TLS
// and the login); the gateway's tests use one of their own.
//
// Nothing here waits unless asked to (wait()): the gateway drives the
// client from the run loop's thread, and every event comes from inside
// service(), wait() or connect(), on that thread. The loop's waits watch
// the client's socket(), so that its turn comes as soon as something came.
#ifndef BRANNOC_GATEWAY_BROKER_CLIENT_H
#define BRANNOC_GATEWAY_BROKER_CLIENT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace gateway {

// Where a set asked for its answer besides its result topic (MQTT 5's
// request/response: the PUBLISH's response topic and correlation data);
// empty topic: nowhere else.
struct ReplyTo {
    QByteArray topic;
    QByteArray correlation;
};

// MQTT 5's reason codes from 0x80 on refuse what they answer (a PUBACK's:
// 0x87 not authorised, 0x90 topic name invalid, 0x97 quota exceeded);
// below it they take it (0x10: taken, no subscriber matched).
constexpr int kFirstRefusingReason = 0x80;

// What the client heard.
class BrokerEvents {
public:
    virtual ~BrokerEvents() = default;
    // The broker took the connection (its CONNACK), at this address of it
    // ("127.0.0.1", "::1"); BrokerClient::mqtt5() says in which protocol.
    virtual void connected(const QString &address) = 0;
    // A round of attempts reached no address of the broker; message says
    // why (empty when it says what the last round said). No other round
    // begins until connect() is called again.
    virtual void roundFailed(const QString &message) = 0;
    // The connection that was up ended (the broker gone, the network cut,
    // or a disconnect asked for); reason in words.
    virtual void lost(const QString &reason) = 0;
    // A message of a subscription; retained: the broker kept it and hands
    // it out again (at a subscribe), not as it was published; replyTo:
    // where its sender wants an answer too (MQTT 5 only).
    virtual void message(const QByteArray &topic, const QByteArray &payload, bool retained, const ReplyTo &replyTo) = 0;
    // The broker answered the QoS 1 message of this id (publish(),
    // publishReply()) with reasonCode: 0 took it, kFirstRefusingReason and
    // above refused it (MQTT 3.1.1 has no refusal: always 0). Said once a
    // message, for QoS 1 messages alone.
    virtual void published(int mid, int reasonCode) = 0;
};

class BrokerClient {
public:
    // What the broker publishes for the client when its connection ends
    // without a disconnect.
    struct Will {
        QByteArray topic;
        QByteArray payload;
        int qos = 0;
        bool retain = false;
    };

    virtual ~BrokerClient() = default;
    // Sets the client up with its will; events hears it from then on.
    // False with a message when it cannot be made (a TLS file that holds
    // no certificate or key, a login it cannot take).
    virtual bool open(const Will &will, BrokerEvents *events, QString *error) = 0;
    // A round of attempts begins: connected() or roundFailed() ends it.
    virtual void connect() = 0;
    // The client's turn, without waiting: what came in is handed to the
    // events, what waits to go out goes as far as the socket takes it.
    virtual void service() = 0;
    // The same, waiting up to waitMs for the socket (at the end, for the
    // last acknowledgements); false when the client cannot go on.
    virtual bool wait(int waitMs) = 0;
    // Hands a message to the client (mid: its id, for published()); false
    // when the client does not take it. A message of QoS 1 stays the
    // client's until the broker answers it: a connection lost before that,
    // the client sends it again after the next connect, before anything
    // handed to it later (as MQTT has a client do; libmosquitto does).
    virtual bool publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain, int *mid) = 0;
    // An answer to a set on the topic its sender named, with the
    // correlation data it gave: QoS 1, not retained, as publish(); false
    // when the client does not take it (no topic a message can go to).
    virtual bool publishReply(const ReplyTo &to, const QByteArray &payload, int *mid) = 0;
    virtual void subscribe(const QByteArray &pattern, int qos) = 0;
    // Bytes handed to the client wait to go out.
    virtual bool wantsWrite() const = 0;
    // The socket of the connection (or of the attempt under way), for the
    // run loop's waits to watch: readable when something came (or it
    // failed), writable once what waits (wantsWrite()) can go; -1 while
    // there is none. The client's turn (service()) does what it is ready
    // for.
    virtual int socket() const = 0;
    // Ends the connection as asked (no will); lost() follows.
    virtual void disconnect() = 0;
    // No round begins any more, and none that fails is said (the gateway
    // stops).
    virtual void stop() = 0;
    // The broker as --broker named it, "HOST:PORT" ("[::1]:1883").
    virtual QString brokerText() const = 0;
    // The connection up (or the last one) speaks MQTT 5; false: 3.1.1, the
    // broker having refused 5 (no refusal of a publish is then heard, and
    // no set carries a response topic).
    virtual bool mqtt5() const = 0;
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_BROKER_CLIENT_H
