// SPDX-License-Identifier: Apache-2.0
#include "gateway/mosquitto_client.h"

#include <mosquitto.h>

#include <cerrno>

namespace gateway {

MosquittoClient::MosquittoClient(const BrokerOptions &broker, Resolver resolver)
    : broker_(broker), resolver_(std::move(resolver)) {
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
    link_ = std::make_unique<BrokerConnection>(mosq_, broker_, kKeepAliveS, resolver_);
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
    mosquitto_log_callback_set(mosq_, &MosquittoClient::onLog);
    mosquitto_connect_callback_set(mosq_, &MosquittoClient::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MosquittoClient::onDisconnect);
    mosquitto_message_callback_set(mosq_, &MosquittoClient::onMessage);
    mosquitto_publish_callback_set(mosq_, &MosquittoClient::onPublish);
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

void MosquittoClient::onConnect(mosquitto *, void *self, int rc) {
    auto *c = static_cast<MosquittoClient *>(self);
    if (c->link_->connack(rc)) c->events_->connected(c->link_->address());
}

void MosquittoClient::onDisconnect(mosquitto *, void *self, int rc) { static_cast<MosquittoClient *>(self)->connectionLost(rc); }

void MosquittoClient::onMessage(mosquitto *, void *self, const mosquitto_message *m) {
    auto *c = static_cast<MosquittoClient *>(self);
    c->messageArrived_ = true;
    const QByteArray topic(m->topic);
    const QByteArray payload(static_cast<const char *>(m->payload), m->payloadlen);
    c->events_->message(topic, payload, m->retain);
}

void MosquittoClient::onPublish(mosquitto *, void *self, int mid) { static_cast<MosquittoClient *>(self)->events_->published(mid); }

void MosquittoClient::connectionLost(int rc) {
    if (!link_->connected()) return;  // an attempt's end: the round goes on
    link_->lost();
    events_->lost(QString::fromUtf8(mosquitto_strerror(rc)));
}

void MosquittoClient::service() {
    if (!stopped_) {
        link_->turn();
        sayRoundEnd();
    }
    // A few rounds while messages come, so that a burst of sets is taken
    // in a few turns; each round waits on nothing.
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

bool MosquittoClient::publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain, int *mid) {
    return mosquitto_publish(mosq_, mid, topic.constData(), payload.size(), payload.constData(), qos, retain) ==
           MOSQ_ERR_SUCCESS;
}

void MosquittoClient::subscribe(const QByteArray &pattern, int qos) { mosquitto_subscribe(mosq_, nullptr, pattern.constData(), qos); }

bool MosquittoClient::wantsWrite() const { return mosquitto_want_write(mosq_); }

void MosquittoClient::disconnect() { mosquitto_disconnect(mosq_); }

void MosquittoClient::stop() {
    stopped_ = true;
    if (link_) link_->stop();
}

QString MosquittoClient::brokerText() const { return link_ ? link_->brokerText() : QString(); }

}  // namespace gateway
