// SPDX-License-Identifier: Apache-2.0
// The broker the gateway talks to and how: where it is (--broker), the
// topic prefix (--topic), TLS (--tls-ca, --tls-cert, --tls-key) and the
// login (--username, --password-file). Read and checked here, before
// anything connects; the connection (gateway/broker_connection.h) hands
// them to libmosquitto, which does the login, with a TLS context of the
// gateway's own (gateway/broker_tls.h).
//
// The password is never taken from the command line or the environment,
// only from a file, and it is held in a Secret: its bytes are wiped when it
// is dropped, and the gateway drops it once libmosquitto has its copy.
#ifndef BRANNOC_GATEWAY_BROKER_OPTIONS_H
#define BRANNOC_GATEWAY_BROKER_OPTIONS_H

#include <QtCore/QCommandLineOption>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

class QCommandLineParser;

namespace gateway {

// Bytes that are wiped (not merely freed) when they are dropped. Copies
// are deep: each copy wipes its own bytes.
class Secret {
public:
    Secret() = default;
    Secret(const char *bytes, int size);
    Secret(const Secret &other);
    Secret &operator=(const Secret &other);
    ~Secret();
    void wipe();
    bool isEmpty() const { return bytes_.empty(); }
    int size() const { return bytes_.empty() ? 0 : static_cast<int>(bytes_.size()) - 1; }
    // NUL-terminated; nullptr when empty.
    const char *c_str() const { return bytes_.empty() ? nullptr : bytes_.data(); }

private:
    std::vector<char> bytes_;  // the bytes and a NUL, or nothing
};

struct BrokerOptions {
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    QString prefix = QStringLiteral("brannoc");
    // TLS: the broker's certificate is checked against caFile (empty: the
    // system's CAs) and its name against host; never without the check.
    bool tls = false;
    QString caFile;
    QString certFile;  // a client certificate and its key, both or neither
    QString keyFile;
    QString username;  // empty: no login
    Secret password;   // the password file's first line; empty: none
};

// The longest user name and password MQTT carries.
constexpr int kMaxLoginBytes = 65535;

// "HOST:PORT", "HOST", "mqtt://HOST[:PORT]", "mqtts://HOST[:PORT]"
// ("[::1]:1883" for IPv6). mqtts:// turns TLS on; the port defaults to
// 8883 with TLS (mqtts://, or tlsWanted: --tls-ca was given), 1883
// without. mqtt:// with tlsWanted is refused (it names a connection
// without TLS). False with a message for anything else.
bool parseBroker(const QString &text, bool tlsWanted, BrokerOptions *broker, QString *error);
// A topic prefix: not empty, no '+', '#' or NUL, no leading '$', no empty
// level, at most 1000 bytes.
bool checkPrefix(const QString &prefix, QString *error);
// The password: the file's first line without its line end (LF or CR LF).
// False with a message when the file cannot be read, is not a regular
// file, or its first line is empty, longer than kMaxLoginBytes or holds a
// NUL. *warning is set (else cleared) when users other than the owner and
// the group may read the file.
bool readPasswordFile(const QString &path, Secret *password, QString *error, QString *warning);

// The options of this unit, for the program's parser.
QList<QCommandLineOption> brokerOptionDefinitions();
// Every broker option from a parsed command line, checked together (a
// client certificate without its key, --password-file without --username,
// a TLS file that cannot be read, ...). False with a message (bad
// arguments); *warnings gets a line for each file that others may read.
bool readBrokerOptions(const QCommandLineParser &parser, BrokerOptions *broker, QString *error,
                       QStringList *warnings);

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_BROKER_OPTIONS_H
