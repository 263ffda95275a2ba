// SPDX-License-Identifier: Apache-2.0
#include "gateway/broker_tls.h"

#include <QtCore/QFile>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace gateway {

namespace {

// The index of the BrokerTls in its context's extra data.
int contextIndex() {
    // Set at the first call and kept, so the whole process uses one index: setUp stores the object
    // under it and the callbacks look it up under the same one.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

BrokerTls *ownerOf(const SSL *ssl) {
    // OpenSSL hands its callbacks only the SSL, so the way back is from it to its context and to
    // the pointer setUp stored there. That pointer is plain: the BrokerTls must neither move nor
    // go away while a connection of this context can still call back.
    return static_cast<BrokerTls *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
}

// An encrypted client key is not unlocked: without this, OpenSSL would
// ask for its passphrase on the terminal and wait there.
int noKeyPassphrase(char *, int, int, void *) { return 0; }

bool isAddress(const QByteArray &host) {
    // 16 bytes hold an address of either family; only whether the text parses counts, and the
    // bytes are dropped. "::1" is an address, "localhost" is not.
    unsigned char bytes[16];
    return inet_pton(AF_INET, host.constData(), bytes) == 1 || inet_pton(AF_INET6, host.constData(), bytes) == 1;
}

// OpenSSL's reason for the last failure, and its queue emptied.
QString lastSslError() {
    QString text;
    // The oldest entry comes out first and gives the text. The loop runs on to empty the queue, so
    // that a leftover is not blamed for a later failure.
    while (const unsigned long e = ERR_get_error()) {
        if (text.isEmpty()) {
            const char *reason = ERR_reason_error_string(e);
            text = reason ? QString::fromUtf8(reason) : QStringLiteral("error %1").arg(e, 0, 16);
        }
    }
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

}  // namespace

BrokerTls::~BrokerTls() {
    // Gives up this object's reference only; the context lives on while libmosquitto holds its
    // own.
    if (ctx_) SSL_CTX_free(ctx_);
}

// The context is completed before libmosquitto gets it, so a failure in building it leaves the
// client without a half-made one. After a failure ctx_ is kept for the destructor to free.
bool BrokerTls::setUp(mosquitto *mosq, const BrokerOptions &broker, QString *error) {
    host_ = broker.host;
    systemCas_ = broker.caFile.isEmpty();
    caText_ = systemCas_ ? QStringLiteral("the system's CAs") : broker.caFile;
    // Errors left by earlier OpenSSL calls would otherwise turn up in the messages below.
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        *error = QStringLiteral("TLS cannot be set up (%1)").arg(lastSslError());
        return false;
    }
    SSL_CTX_set_ex_data(ctx_, contextIndex(), this);
    // TLS_client_method negotiates the version with the broker; this is the lowest it may agree
    // to.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    // Must be set before the key file is loaded below. The callback gives a passphrase of length
    // 0, so an encrypted key fails to load and gets the message about a key without a passphrase.
    SSL_CTX_set_default_passwd_cb(ctx_, &noKeyPassphrase);

    if (systemCas_) {
        // OpenSSL's default paths (/etc/ssl/certs on Debian; SSL_CERT_FILE
        // and SSL_CERT_DIR name others).
        if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
            *error = QStringLiteral("TLS: the system's CAs cannot be read (%1)").arg(lastSslError());
            return false;
        }
    } else {
        const QByteArray ca = QFile::encodeName(broker.caFile);
        if (SSL_CTX_load_verify_locations(ctx_, ca.constData(), nullptr) != 1) {
            *error = QStringLiteral("--tls-ca: %1 holds no CA certificate in PEM (%2)").arg(broker.caFile, lastSslError());
            return false;
        }
    }
    if (!broker.certFile.isEmpty()) {
        const QByteArray cert = QFile::encodeName(broker.certFile);
        const QByteArray key = QFile::encodeName(broker.keyFile);
        // The file holds the client's own certificate first, then any intermediate ones. It is
        // loaded before the key, so that the key can be compared with it.
        if (SSL_CTX_use_certificate_chain_file(ctx_, cert.constData()) != 1) {
            *error = QStringLiteral("--tls-cert: %1 holds no certificate in PEM (%2)").arg(broker.certFile, lastSslError());
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx_, key.constData(), SSL_FILETYPE_PEM) != 1) {
            // OpenSSL may notice a key of another certificate while loading it. The reason must be
            // peeked at before lastSslError() empties the queue.
            const bool otherKey = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
            const QString why = lastSslError();
            *error = otherKey ? QStringLiteral("--tls-key: %1 is not the key of the certificate %2")
                                    .arg(broker.keyFile, broker.certFile)
                              : QStringLiteral("--tls-key: %1 holds no private key in PEM without a passphrase (%2)")
                                    .arg(broker.keyFile, why);
            return false;
        }
        if (SSL_CTX_check_private_key(ctx_) != 1) {
            *error = QStringLiteral("--tls-key: %1 is not the key of the certificate %2").arg(broker.keyFile, broker.certFile);
            // lastSslError() is not called on this path, so the queue is emptied here.
            ERR_clear_error();
            return false;
        }
    }

    // The chain is checked against the CAs, and the certificate against
    // the name given: a DNS name, or an address given as one.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, &BrokerTls::onVerify);
    // These parameters belong to the context and are not freed here. Connections made from the
    // context inherit them, so the name must be in place before libmosquitto makes one.
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx_);
    const QByteArray host = broker.host.toUtf8();
    // A wildcard must be a whole label: "*.plant.lan" may match, "b*.plant.lan" may not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is compared with the certificate's IP entries and a name with its DNS names, so
    // each needs its own call.
    const int named = isAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.constData())
                                      : X509_VERIFY_PARAM_set1_host(param, host.constData(), static_cast<size_t>(host.size()));
    if (named != 1) {
        *error = QStringLiteral("TLS: the broker's name %1 cannot be checked (%2)").arg(broker.host, lastSslError());
        return false;
    }
    // SNI carries DNS names only; for an address this stays empty and onInfo sends no name.
    serverName_ = isAddress(host) ? QByteArray() : host;
    SSL_CTX_set_info_callback(ctx_, &BrokerTls::onInfo);

    // libmosquitto takes its own reference; without its defaults it
    // neither changes the context nor checks the name against the address
    // it connects to, and it is never told to skip a check.
    int rc = mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    // Each step runs only if the one before it worked, so rc holds the first failure.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ctx_);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("TLS cannot be set up (%1)").arg(QString::fromUtf8(mosquitto_strerror(rc)));
        return false;
    }
    return true;
}

void BrokerTls::beginAttempt() {
    // To be called before each attempt, or verifyFailure() would report an older one. 0 is the
    // mark for "no error kept", which onVerify tests before it stores one.
    verifyError_ = 0;
    verifyDepth_ = 0;
    handshakeDone_ = false;
}

// OpenSSL's verdict on each certificate of the chain: kept, not changed.
int BrokerTls::onVerify(int preverifyOk, X509_STORE_CTX *store) {
    // The callback also runs for certificates that passed. Handing back OpenSSL's own value, here
    // and at the end, is what lets a refusal end the handshake.
    if (preverifyOk) return preverifyOk;
    const auto *ssl = static_cast<const SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (BrokerTls *self = ssl ? ownerOf(ssl) : nullptr) {
        // Only the attempt's first error is kept, with the depth it belongs to, so that a later
        // one cannot hide the cause.
        if (self->verifyError_ == 0) {
            self->verifyError_ = X509_STORE_CTX_get_error(store);
            self->verifyDepth_ = X509_STORE_CTX_get_error_depth(store);
        }
    }
    return preverifyOk;
}

// The name sent to the broker (SNI) is the one given, not the address
// libmosquitto connects to (it names none for an address).
void BrokerTls::onInfo(const SSL *sslIn, int where, int) {
    BrokerTls *self = ownerOf(sslIn);
    if (!self) return;
    auto *ssl = const_cast<SSL *>(sslIn);
    // The start is reported before the client's first message is written, so the name set here is
    // the one sent. Once a handshake is done, a later start on the connection leaves the name
    // alone.
    if ((where & SSL_CB_HANDSHAKE_START) && !self->handshakeDone_) {
        // A null name takes out any that was set on the connection before.
        const char *name = self->serverName_.isEmpty() ? nullptr : self->serverName_.constData();
        SSL_set_tlsext_host_name(ssl, name);
    }
    if (where & SSL_CB_HANDSHAKE_DONE) self->handshakeDone_ = true;
}

// Puts the error kept by onVerify into words, with what to try. It makes sense only after a
// refused certificate: with nothing kept, the code is 0 and the default case would word that as an
// error.
QString BrokerTls::verifyFailure() const {
    const QString fromCa = systemCas_ ? QStringLiteral("a CA this system trusts") : QStringLiteral("the CA of %1").arg(caText_);
    const QString giveCa = systemCas_ ? QStringLiteral("give --tls-ca the CA that signed it")
                                      : QStringLiteral("give --tls-ca the CA that signed it, or the broker a "
                                                       "certificate of %1").arg(caText_);
    switch (verifyError_) {
    // Which of the two comes up depends on whether setUp registered a name or an address. The one
    // arg() fills both places of %1.
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return QStringLiteral("TLS: the broker's certificate does not name %1 (give --broker a name the certificate "
                              "holds, or the broker a certificate that names %1)")
            .arg(host_);
    // Several codes share one cause, a chain that does not end at a known CA, and so one remedy;
    // OpenSSL's own text in the brackets tells them apart.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return QStringLiteral("TLS: the broker's certificate is not signed by %1 (%2; %3)")
            .arg(fromCa, QString::fromUtf8(X509_verify_cert_error_string(verifyError_)), giveCa);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return QStringLiteral("TLS: the broker's certificate %1 (renew it, or check this machine's clock)")
            .arg(verifyError_ == X509_V_ERR_CERT_HAS_EXPIRED ? QStringLiteral("has expired")
                                                             : QStringLiteral("is not valid yet"));
    case X509_V_ERR_INVALID_PURPOSE:
        return QStringLiteral("TLS: the broker's certificate is not one of a server (give the broker a certificate "
                              "for serverAuth)");
    // The depth shows which certificate failed: 0 is the broker's own, 1 the one that signed it,
    // and so on up the chain.
    default:
        return QStringLiteral("TLS: the broker's certificate is not accepted (%1, at depth %2 of its chain)")
            .arg(QString::fromUtf8(X509_verify_cert_error_string(verifyError_)))
            .arg(verifyDepth_);
    }
}

}  // namespace gateway
