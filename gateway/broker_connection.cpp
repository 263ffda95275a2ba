// SPDX-License-Identifier: Apache-2.0
#include "gateway/broker_connection.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <linux/tcp.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace gateway {

namespace {

bool isAddress(const QString &host) {
    const QByteArray bytes = host.toUtf8();
    unsigned char out[16];
    return inet_pton(AF_INET, bytes.constData(), out) == 1 || inet_pton(AF_INET6, bytes.constData(), out) == 1;
}

}  // namespace

// As mosquitto's own clients ask: without AI_ADDRCONFIG, which would give
// a host with loopback alone no address of localhost.
ResolvedHost resolveWithSystem(const QString &host) {
    ResolvedHost out;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray name = host.toUtf8();
    const int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (rc != 0) {
        out.error = QString::fromLocal8Bit(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return out;
    }
    for (const addrinfo *a = found; a && out.addresses.size() < BrokerConnection::kMaxAddresses; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        const QString address = QString::fromLatin1(text);
        if (!out.addresses.contains(address)) out.addresses << address;
    }
    ::freeaddrinfo(found);
    if (out.addresses.isEmpty()) out.error = QStringLiteral("no address of IPv4 or IPv6");
    return out;
}

// The resolver's answer, shared with its thread: a thread still waiting on
// a name server when the gateway stops is left to end by itself.
struct BrokerConnection::Resolution {
    std::mutex lock;
    bool done = false;
    ResolvedHost result;
};

BrokerConnection::BrokerConnection(mosquitto *mosq, const BrokerOptions &broker, int keepAliveS, Resolver resolver)
    : mosq_(mosq), broker_(broker), keepAliveS_(keepAliveS), resolver_(std::move(resolver)) {
    broker_.password.wipe();  // the login is the client's
    clock_.start();
}

BrokerConnection::~BrokerConnection() = default;

bool BrokerConnection::setUpTls(QString *error) { return !broker_.tls || tls_.setUp(mosq_, broker_, error); }

QString BrokerConnection::addressText(const QString &address) const {
    return (address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address) +
           QStringLiteral(":%1").arg(broker_.port);
}

QString BrokerConnection::brokerText() const { return addressText(broker_.host); }

void BrokerConnection::start() {
    if (stopped_) return;
    mqtt5_ = true;
    failures_.clear();
    addresses_.clear();
    next_ = 0;
    if (isAddress(broker_.host)) {
        resolved(ResolvedHost{{broker_.host}, QString()});
        return;
    }
    phase_ = Phase::Resolving;
    resolution_ = std::make_shared<Resolution>();
    auto work = [resolution = resolution_, resolver = resolver_, host = broker_.host]() {
        ResolvedHost result = resolver(host);
        std::lock_guard<std::mutex> hold(resolution->lock);
        resolution->result = std::move(result);
        resolution->done = true;
    };
    try {
        std::thread(work).detach();
    } catch (const std::system_error &) {
        work();  // no thread to be had: the name is resolved here
    }
}

void BrokerConnection::turn() {
    switch (phase_) {
    case Phase::Idle:
    case Phase::Connected:
        break;
    case Phase::Resolving: {
        ResolvedHost result;
        {
            std::lock_guard<std::mutex> hold(resolution_->lock);
            if (!resolution_->done) break;
            result = resolution_->result;
        }
        resolution_.reset();
        resolved(result);
        break;
    }
    case Phase::Attempting:
        if (fallBack_) {
            fallBack();
        } else if (!refusal_.isEmpty()) {
            const QString reason = refusal_;
            refusal_.clear();
            attemptFailed(reason);
        } else if (socketFailed()) {
            attemptFailed(socketReason());
        } else if (clock_.elapsed() - attemptStartMs_ >= kAttemptTimeoutMs) {
            attemptFailed(timeoutReason());
        }
        break;
    }
}

bool BrokerConnection::takeRoundEnd(QString *message) {
    if (!roundEnded_) return false;
    roundEnded_ = false;
    message->clear();
    message->swap(roundMessage_);
    return true;
}

void BrokerConnection::resolved(const ResolvedHost &result) {
    if (!result.error.isEmpty() || result.addresses.isEmpty()) {
        failures_ << QStringLiteral("the name %1 is not known (%2; check the name, or give the broker's address)")
                         .arg(broker_.host, result.error);
        endOfRound();
        return;
    }
    addresses_ = result.addresses.mid(0, kMaxAddresses);
    next_ = 0;
    attempt();
}

void BrokerConnection::attempt() {
    while (!stopped_ && next_ < addresses_.size()) {
        current_ = addresses_[next_++];
        tls_.beginAttempt();
        clientError_.clear();
        refusal_.clear();
        hangUps_ = 0;
        socketErrno_ = 0;
        socketTaken_ = false;
        fallBack_ = false;
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, mqtt5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
        const QByteArray address = current_.toUtf8();
        errno = 0;
        const int rc = mosquitto_connect_async(mosq_, address.constData(), broker_.port, keepAliveS_);
        const int error = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            phase_ = Phase::Attempting;
            attemptStartMs_ = clock_.elapsed();
            return;
        }
        failures_ << failureText(closedReason(rc, error));
    }
    endOfRound();
}

QString BrokerConnection::failureText(const QString &reason) const {
    // An address given is named once, in the line's head.
    return isAddress(broker_.host) ? reason : addressText(current_) + QStringLiteral(": ") + reason;
}

void BrokerConnection::attemptFailed(const QString &reason) {
    failures_ << failureText(reason);
    attempt();
}

void BrokerConnection::fallBack() {
    mqtt5_ = false;
    --next_;  // the same address
    attempt();
}

void BrokerConnection::loopFailed(int rc, int error) {
    if (phase_ != Phase::Attempting) return;  // no attempt: nothing to say
    if (fallBack_) {
        fallBack();
        return;
    }
    QString reason = refusal_;
    refusal_.clear();
    if (reason.isEmpty()) reason = closedReason(rc, error);
    attemptFailed(reason);
}

bool BrokerConnection::connack(int rc) {
    if (phase_ != Phase::Attempting) {
        // An answer to an attempt given up: its socket is ended.
        const int fd = mosquitto_socket(mosq_);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        return false;
    }
    // A broker of MQTT 3.1.1 answers a CONNECT of 5 with its own CONNACK
    // "unacceptable protocol version" (1), which libmosquitto hands on as
    // MQTT 5's "unsupported protocol version".
    if (mqtt5_ && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
        fallBack_ = true;
        return false;
    }
    if (rc != 0) {
        // libmosquitto closes the connection once this callback returns;
        // the next address is tried after that (loopFailed(), turn()).
        refusal_ = refusalReason(rc);
        return false;
    }
    phase_ = Phase::Connected;
    connectedTo_ = current_;
    lastMessage_.clear();
    return true;
}

void BrokerConnection::lost() {
    if (phase_ == Phase::Connected) phase_ = Phase::Idle;
}

void BrokerConnection::endOfRound() {
    // The last attempt's connection, should it still be open (a time-out),
    // is ended: no late answer to it is taken.
    const int fd = mosquitto_socket(mosq_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    phase_ = Phase::Idle;
    roundEnded_ = true;
    roundMessage_.clear();
    const QString failures = failures_.join(QLatin1String("; "));
    failures_.clear();
    if (stopped_ || failures == lastMessage_) return;
    lastMessage_ = failures;
    roundMessage_ = QStringLiteral("broker %1 not connected: %2; trying again").arg(brokerText(), failures);
}

QString BrokerConnection::errnoReason(int error) const {
    switch (error) {
    case ECONNREFUSED:
        return QStringLiteral("nothing listens on port %1 there (is the broker running, and on this port?)")
            .arg(broker_.port);
    case ETIMEDOUT:
        return QStringLiteral("no answer (is the host up, and does a firewall let port %1 through?)").arg(broker_.port);
    case ENETUNREACH:
    case EHOSTUNREACH:
        return QStringLiteral("no route to it (check the address and this machine's network)");
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
        return QStringLiteral("this machine cannot connect to it (%1: IPv6 switched off?)")
            .arg(QString::fromLocal8Bit(std::strerror(error)));
    default:
        return QStringLiteral("%1 (check the address and the network)").arg(QString::fromLocal8Bit(std::strerror(error)));
    }
}

QString BrokerConnection::closedReason(int rc, int error) const {
    if (broker_.tls && tls_.verifyError() != 0) return tls_.verifyFailure();
    if (rc == MOSQ_ERR_ERRNO && error != 0 && error != EPROTO && error != ECONNRESET && error != EPIPE)
        return errnoReason(error);
    if (rc == MOSQ_ERR_CONN_REFUSED || (rc == MOSQ_ERR_ERRNO && error == ECONNREFUSED)) return errnoReason(ECONNREFUSED);
    if (rc == MOSQ_ERR_EAI) return QStringLiteral("the address %1 is not taken (%2)").arg(current_, QString::fromLocal8Bit(gai_strerror(error)));
    const bool closed = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_ERRNO;
    if (!broker_.tls) {
        if (closed)
            return QStringLiteral("the broker closed the connection before it answered (a listener of TLS does so to "
                                  "a client without TLS: give mqtts://%1 and --tls-ca)")
                .arg(brokerText());
    } else if (!tls_.handshakeDone()) {
        // An alert of the broker's says why; a connection merely closed
        // (or reset) is what a listener without TLS does.
        const QString alert = clientError_.mid(clientError_.lastIndexOf(QLatin1Char(':')) + 1).trimmed();
        if (closed && alert.contains(QLatin1String("alert")))
            return QStringLiteral("TLS: the broker refused the handshake (%1)").arg(alert);
        if (closed)
            return QStringLiteral("TLS: the broker closed the connection in the handshake (is port %1 a listener of "
                                  "TLS? one without TLS does so: give mqtt://%2, or the port of its TLS listener)")
                .arg(broker_.port)
                .arg(brokerText());
    } else if (closed) {
        // With TLS 1.3 the broker checks the client's certificate after the
        // handshake, and a refusal is only the connection closed.
        return QStringLiteral("TLS: the broker closed the connection before it answered, as one that requires a "
                              "client certificate does without one it takes (give --tls-cert and --tls-key a "
                              "certificate of a CA the broker trusts)");
    }
    return QString::fromUtf8(mosquitto_strerror(rc));
}

// libmosquitto hands its first bytes to a connection still in progress:
// when it is refused, that write takes the socket's error, and the client
// goes on writing to a dead socket without a word (seen with TLS). A socket
// that has hung up, and still does after a turn of the client's loop that
// said nothing of it, ends the attempt here.
bool BrokerConnection::socketFailed() {
    const int fd = mosquitto_socket(mosq_);
    pollfd watched {fd, POLLOUT, 0};
    if (fd < 0 || ::poll(&watched, 1, 0) != 1 || (watched.revents & (POLLERR | POLLHUP)) == 0) {
        hangUps_ = 0;
        return false;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) socketErrno_ = error;
    // Whether the far end ever took a byte: a connection made, then cut,
    // and not one refused.
    tcp_info info {};
    size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= offsetof(tcp_info, tcpi_bytes_acked) + 8 &&
        info.tcpi_bytes_acked > 0)
        socketTaken_ = true;
    return ++hangUps_ >= 2;
}

QString BrokerConnection::socketReason() const {
    if (socketErrno_ != 0) return closedReason(MOSQ_ERR_ERRNO, socketErrno_);
    if (socketTaken_) return closedReason(MOSQ_ERR_CONN_LOST, 0);
    return QStringLiteral("the connection could not be made: nothing listens on port %1 there, or no route leads to "
                          "it (is the broker running, and on this port?)")
        .arg(broker_.port);
}

QString BrokerConnection::timeoutReason() const {
    const int fd = mosquitto_socket(mosq_);
    sockaddr_storage peer {};
    socklen_t size = sizeof peer;
    const bool taken = fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0;
    const int seconds = kAttemptTimeoutMs / 1000;
    if (!taken)
        return QStringLiteral("no answer within %1 s (is the host up, and does a firewall let port %2 through?)")
            .arg(seconds)
            .arg(broker_.port);
    if (broker_.tls && !tls_.handshakeDone())
        return QStringLiteral("the connection was taken, but the TLS handshake had no answer within %1 s (is port %2 "
                              "the broker's listener of TLS?)")
            .arg(seconds)
            .arg(broker_.port);
    return QStringLiteral("the connection was taken, but no MQTT answer came within %1 s (is port %2 the broker's?)")
        .arg(seconds)
        .arg(broker_.port);
}

QString BrokerConnection::refusalReason(int rc) const {
    const bool login = !broker_.username.isEmpty();
    // MQTT 3.1.1's return codes, and MQTT 5's reason codes of the same.
    switch (rc) {
    case 4:  // bad user name or password
    case 5:  // not authorised
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
        if (!login)
            return QStringLiteral("refused: not authorised (the broker takes no client without a login: give "
                                  "--username and --password-file)");
        return QStringLiteral("refused: not authorised (the broker takes no user %1 with this password: check "
                              "--username and the first line of --password-file; a broker that cannot read its "
                              "password_file refuses every client)")
            .arg(broker_.username);
    case 3:
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY:
        return QStringLiteral("refused: the broker is unavailable (it takes no clients now)");
    default:
        if (rc >= 0x80) return QStringLiteral("refused: %1").arg(QString::fromUtf8(mosquitto_reason_string(rc)));
        return QStringLiteral("refused: %1").arg(QString::fromUtf8(mosquitto_connack_string(rc)));
    }
}

}  // namespace gateway
