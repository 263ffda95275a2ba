// SPDX-License-Identifier: Apache-2.0
// The TLS of the broker's connection: the context (OpenSSL's SSL_CTX) is
// made here and handed to libmosquitto (MOSQ_OPT_SSL_CTX), so that the
// broker's certificate is checked against the name the user gave in
// --broker whichever of that name's addresses the gateway connects to
// (libmosquitto would check it against the address it was handed). The
// check is OpenSSL's own: the chain against --tls-ca (or the system's CAs)
// and the name against the certificate's subjectAltName (RFC 6125); there
// is no way to turn either off.
//
// What the handshake of an attempt came to (the certificate's fault, the
// handshake done) is kept for the attempt's failure message
// (gateway/broker_connection.h).
#ifndef BRANNOC_GATEWAY_BROKER_TLS_H
#define BRANNOC_GATEWAY_BROKER_TLS_H

#include "gateway/broker_options.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

struct mosquitto;
struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

namespace gateway {

class BrokerTls {
public:
    BrokerTls() = default;
    ~BrokerTls();
    BrokerTls(const BrokerTls &) = delete;
    BrokerTls &operator=(const BrokerTls &) = delete;

    // Makes the context of broker (its CA file or the system's CAs, its
    // client certificate and key, its host as the name to check) and hands
    // it to mosq. False with a message naming the option when a file does
    // not hold what it should.
    bool setUp(mosquitto *mosq, const BrokerOptions &broker, QString *error);

    // A new attempt: what the last one's handshake came to is forgotten.
    void beginAttempt();
    // The certificate check of this attempt failed: OpenSSL's X509_V_ERR_*
    // code, 0 when it did not (or there was none).
    int verifyError() const { return verifyError_; }
    // This attempt's handshake was completed.
    bool handshakeDone() const { return handshakeDone_; }

    // Why a certificate check failed (verifyError()), in words, with what
    // to do about it.
    QString verifyFailure() const;

private:
    static int onVerify(int preverifyOk, ::x509_store_ctx_st *store);
    static void onInfo(const ::ssl_st *ssl, int where, int ret);

    ssl_ctx_st *ctx_ = nullptr;
    QByteArray serverName_;  // for SNI; empty when the host is an address
    QString host_;
    QString caText_;         // the CA file, or "the system's CAs"
    bool systemCas_ = false;
    int verifyError_ = 0;
    int verifyDepth_ = 0;
    bool handshakeDone_ = false;
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_BROKER_TLS_H
