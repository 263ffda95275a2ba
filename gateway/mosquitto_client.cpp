// SPDX-License-Identifier: Apache-2.0
#include "gateway/mosquitto_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gateway {

MosquittoClient::MosquittoClient(const BrokerOptions &broker, Resolver resolver, int keepAliveS)
    : broker_(broker), resolver_(std::move(resolver)), keepAliveS_(keepAliveS) {
    mosquitto_lib_init();
}

MosquittoClient::~MosquittoClient() {
    link_.reset();
    if (mosq_) mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
}

bool MosquittoClient::open(const Will &will, BrokerEvents *events, QString *error) {
    events_ = events;
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) {
        *error = QStringLiteral("cannot make the MQTT client");
        broker_.password.wipe();
        return false;
    }
    if (mosquitto_will_set(mosq_, will.topic.constData(), will.payload.size(), will.payload.constData(), will.qos,
                           will.retain) != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot set the last will on %1").arg(QString::fromUtf8(will.topic));
        broker_.password.wipe();
        return false;
    }
    // TLS: the broker's certificate is checked against the CA and against
    // the name given, whichever address of it is connected (never
    // insecure).
    link_ = std::make_unique<BrokerConnection>(mosq_, broker_, keepAliveS_, resolver_);
    if (!link_->setUpTls(error)) {
        broker_.password.wipe();
        return false;
    }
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
    // A message goes out as it is handed, not held back until the broker
    // acknowledged the last bytes (Nagle's algorithm, which with the
    // broker's delayed acknowledgement holds a value up to 40 ms).
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_log_callback_set(mosq_, &MosquittoClient::onLog);
    mosquitto_connect_v5_callback_set(mosq_, &MosquittoClient::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MosquittoClient::onDisconnect);
    mosquitto_message_v5_callback_set(mosq_, &MosquittoClient::onMessage);
    mosquitto_publish_v5_callback_set(mosq_, &MosquittoClient::onPublish);
    return true;
}

void MosquittoClient::sayRoundEnd() {
    QString message;
    if (link_->takeRoundEnd(&message)) events_->roundFailed(message);
}

void MosquittoClient::connect() {
    if (stopped_) return;
    link_->start();
    link_->turn();
    sayRoundEnd();
}

// libmosquitto's error lines say why TLS failed (the handshake, an alert
// of the broker's); the last one is kept for the attempt's failure.
void MosquittoClient::onLog(mosquitto *, void *self, int level, const char *text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    auto *c = static_cast<MosquittoClient *>(self);
    if (c->link_) c->link_->clientError(QString::fromUtf8(text));
}

void MosquittoClient::onConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *) {
    auto *c = static_cast<MosquittoClient *>(self);
    if (c->link_->connack(rc)) c->events_->connected(c->link_->address());
}

void MosquittoClient::onDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *) {
    static_cast<MosquittoClient *>(self)->connectionLost(rc);
}

void MosquittoClient::onMessage(mosquitto *, void *self, const mosquitto_message *m, const mosquitto_property *props) {
    auto *c = static_cast<MosquittoClient *>(self);
    c->messageArrived_ = true;
    const QByteArray topic(m->topic);
    const QByteArray payload(static_cast<const char *>(m->payload), m->payloadlen);
    ReplyTo replyTo;
    char *responseTopic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
        replyTo.topic = QByteArray(responseTopic);
        std::free(responseTopic);
        void *data = nullptr;
        uint16_t size = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &size, false)) {
            replyTo.correlation = QByteArray(static_cast<const char *>(data), size);
            std::free(data);
        }
    }
    c->events_->message(topic, payload, m->retain, replyTo);
}

// libmosquitto says each QoS 0 message once it is written, by an id of the
// same count as the QoS 1 ones: only the answers of those are handed on.
void MosquittoClient::onPublish(mosquitto *, void *self, int mid, int reasonCode, const mosquitto_property *) {
    auto *c = static_cast<MosquittoClient *>(self);
    if (!c->unanswered_.remove(mid)) return;
    c->messageArrived_ = true;  // an answer: more may follow, and the client sends what waited for it
    c->events_->published(mid, reasonCode);
}

QString MosquittoClient::lostReason(int rc, int keepAliveS) {
    if (rc >= kFirstRefusingReason)
        return QStringLiteral("the broker ended the connection: %1").arg(QString::fromUtf8(mosquitto_reason_string(rc)));
    switch (rc) {
    case MOSQ_ERR_KEEPALIVE:
        // A ping after keepAliveS without traffic, unanswered for as long.
        return QStringLiteral("the broker did not answer the keep-alive ping within %1 s: the broker, or the "
                              "network to it, stalled")
            .arg(keepAliveS);
    case MOSQ_ERR_CONN_LOST:
        return QStringLiteral("the connection was closed");
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
        return QStringLiteral("the broker sent what MQTT does not allow");
    case MOSQ_ERR_ERRNO:
        return QStringLiteral("the connection failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    default:
        return QString::fromUtf8(mosquitto_strerror(rc));
    }
}

void MosquittoClient::connectionLost(int rc) {
    if (!link_->connected()) return;  // an attempt's end: the round goes on
    link_->lost();
    events_->lost(lostReason(rc, keepAliveS_));
}

void MosquittoClient::service() {
    if (!stopped_) {
        link_->turn();
        sayRoundEnd();
    }
    // A few rounds while messages and answers come, so that a burst of sets
    // is taken, and a burst of results acknowledged, in a few turns; each
    // round waits on nothing.
    for (int round = 0; round < 16; ++round) {
        messageArrived_ = false;
        const int rc = mosquitto_loop(mosq_, 0, 1);
        const int error = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            if (link_->connected()) {
                connectionLost(rc);
            } else {
                link_->loopFailed(rc, error);
                sayRoundEnd();
            }
            return;
        }
        if (!messageArrived_) break;
    }
}

bool MosquittoClient::wait(int waitMs) { return mosquitto_loop(mosq_, waitMs, 1) == MOSQ_ERR_SUCCESS; }

// A QoS 1 message libmosquitto took into its queue stays there until it is
// answered, even when sending it now failed (the connection already gone):
// it goes again after the next connect.
void MosquittoClient::handed(bool taken, int qos, const int *mid) {
    if (taken && qos > 0) unanswered_.insert(*mid);
}

namespace {

bool queued(int rc, int qos) {
    if (rc == MOSQ_ERR_SUCCESS) return true;
    return qos > 0 && (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO);
}

}  // namespace

bool MosquittoClient::publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain, int *mid) {
    const int rc = mosquitto_publish(mosq_, mid, topic.constData(), payload.size(), payload.constData(), qos, retain);
    const bool taken = queued(rc, qos);
    handed(taken, qos, mid);
    return taken;
}

bool MosquittoClient::publishReply(const ReplyTo &to, const QByteArray &payload, int *mid) {
    if (!link_->mqtt5()) return false;
    mosquitto_property *props = nullptr;
    if (!to.correlation.isEmpty() &&
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, to.correlation.constData(),
                                      static_cast<uint16_t>(to.correlation.size())) != MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&props);
        return false;
    }
    const int rc = mosquitto_publish_v5(mosq_, mid, to.topic.constData(), payload.size(), payload.constData(), 1,
                                        false, props);
    mosquitto_property_free_all(&props);
    const bool taken = queued(rc, 1);
    handed(taken, 1, mid);
    return taken;
}

bool MosquittoClient::mqtt5() const { return link_ && link_->mqtt5(); }

void MosquittoClient::subscribe(const QByteArray &pattern, int qos) { mosquitto_subscribe(mosq_, nullptr, pattern.constData(), qos); }

bool MosquittoClient::wantsWrite() const { return mosq_ && mosquitto_want_write(mosq_); }

int MosquittoClient::socket() const { return mosq_ ? mosquitto_socket(mosq_) : -1; }

void MosquittoClient::disconnect() { mosquitto_disconnect(mosq_); }

void MosquittoClient::stop() {
    stopped_ = true;
    if (link_) link_->stop();
}

QString MosquittoClient::brokerText() const { return link_ ? link_->brokerText() : QString(); }

}  // namespace gateway
