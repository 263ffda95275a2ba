// SPDX-License-Identifier: Apache-2.0
#include "gateway/broker_options.h"

#include "host/run/line_options.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <mosquitto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gateway {

namespace {

// Turns a parsed command line into a checked BrokerOptions. readBrokerOptions leads: the broker's
// address comes first, since TLS and the default port follow from it and from --tls-ca, then the
// topic prefix, the TLS files, the user name and last the password. The first check that fails
// writes its message to *error and ends the reading; fields set by then stay set, so the broker is
// usable only after true. Files that others may read give warnings, not errors. The password goes
// from its file into a Secret through one buffer, which is wiped afterwards.
constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;

// A file that users other than its owner and group may read.
bool othersMayRead(mode_t mode) { return (mode & S_IROTH) != 0; }

// The mask drops the file type and keeps the permission bits, shown in octal and padded to four
// digits: 0100644, a regular file, gives "0644".
QString modeText(mode_t mode) { return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0')); }

// A TLS file: it must be a regular file this user can read (libmosquitto
// reads it only when it connects; a wrong name is said at the start).
bool checkReadable(const char *option, const QString &path, QString *error) {
    // QFileInfo follows links, so a link to a regular file passes; a directory fails even when it
    // is readable.
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        *error = QStringLiteral("--%1: cannot read %2").arg(QLatin1String(option), path);
        return false;
    }
    return true;
}

}  // namespace

Secret::Secret(const char *bytes, int size) {
    // Nothing is stored for no bytes, not even the NUL, so isEmpty() is true and c_str() gives
    // nullptr.
    if (size <= 0) return;
    // Room for the bytes and the NUL at once: if push_back had to grow the vector, the old block
    // would be freed with the secret still in it.
    bytes_.reserve(static_cast<size_t>(size) + 1);
    bytes_.assign(bytes, bytes + size);
    bytes_.push_back('\0');
}

Secret::Secret(const Secret &other) : bytes_(other.bytes_) {}

Secret &Secret::operator=(const Secret &other) {
    // Assigning a Secret to itself must do nothing: wipe() would destroy the bytes about to be
    // copied.
    if (this != &other) {
        // The old bytes are zeroed first, as the vector's own assignment may free their block or
        // overwrite only part of it.
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
    // Zeroed before clear(), which sets the size to 0 and leaves the bytes in memory.
    // explicit_bzero is not optimized away, as a memset before a free may be. A second wipe()
    // finds the vector empty and does nothing.
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
}

bool parseBroker(const QString &textIn, bool tlsWanted, BrokerOptions *broker, QString *error) {
    QString text = textIn;
    bool tls = tlsWanted;
    if (text.startsWith(QLatin1String("mqtts://"))) {
        text = text.mid(8);
        tls = true;
    } else if (text.startsWith(QLatin1String("mqtt://"))) {
        if (tlsWanted) {
            *error = QStringLiteral("--broker: mqtt:// is a connection without TLS; with --tls-ca, give "
                                    "mqtts://HOST[:PORT] or HOST[:PORT]");
            return false;
        }
        text = text.mid(7);
    }
    // Only one slash is dropped: "broker//" keeps one and is refused by the host check below.
    if (text.endsWith(QLatin1Char('/'))) text.chop(1);
    QString host = text;
    QString port;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0) {
            *error = QStringLiteral("--broker: no ']' after an IPv6 address");
            return false;
        }
        // In "[::1]:1883" the bracket closes at index 4, so mid(1, 3) gives "::1" and rest is
        // ":1883". An empty rest means no port was given.
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) {
                *error = QStringLiteral("--broker: expected HOST:PORT");
                return false;
            }
            port = rest.mid(1);
        }
    } else {
        // Without brackets, the port is what follows the last colon; without a colon the whole
        // text is the host.
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0) {
            host = text.left(colon);
            port = text.mid(colon + 1);
        }
    }
    if (host.isEmpty() || host.contains(QLatin1Char('/')) || host.contains(QLatin1Char(' '))) {
        *error = QStringLiteral("--broker: expected HOST:PORT, e.g. 127.0.0.1:1883, mqtt://broker:1883 or "
                                "mqtts://broker:8883");
        return false;
    }
    int number = tls ? kTlsPort : kPlainPort;
    if (!port.isEmpty()) {
        bool ok = false;
        number = port.toInt(&ok, 10);
        // toInt would take "+1883" as 1883, so a leading plus is refused on its own.
        if (!ok || number < 1 || number > 65535 || port.startsWith(QLatin1Char('+'))) {
            *error = QStringLiteral("--broker: the port must be 1 to 65535");
            return false;
        }
    }
    broker->host = host;
    broker->port = number;
    broker->tls = tls;
    return true;
}

bool checkPrefix(const QString &prefix, QString *error) {
    // The limit counts UTF-8 bytes, as sent, not characters: 400 characters of three bytes each
    // make 1200 and are refused.
    const QByteArray bytes = prefix.toUtf8();
    // Splitting at '/' shows empty levels: "/a", "a/" and "a//b" each give an empty part.
    if (prefix.isEmpty() || bytes.size() > 1000 || prefix.contains(QLatin1Char('+')) ||
        prefix.contains(QLatin1Char('#')) || prefix.contains(QChar(0)) || prefix.startsWith(QLatin1Char('$')) ||
        prefix.split(QLatin1Char('/')).contains(QString()) ||
        mosquitto_pub_topic_check2(bytes.constData(), static_cast<size_t>(bytes.size())) != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("--topic: a prefix of topic levels (e.g. brannoc or plant/line1): no '+', '#', "
                                "leading '$' or empty level");
        return false;
    }
    return true;
}

bool readPasswordFile(const QString &path, Secret *password, QString *error, QString *warning) {
    // Both outputs are cleared before anything can fail, so after false the password is empty, not
    // the one held before.
    warning->clear();
    password->wipe();
    const QByteArray name = QFile::encodeName(path);
    // Not blocking: a FIFO or a device named here is refused, not waited on.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = QStringLiteral("--password-file: cannot read %1 (%2)").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    // The open descriptor is checked, not the path, so the type and mode are those of the very
    // file read below, even if the path is replaced meanwhile. The mode is used again for the
    // warning.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("--password-file: %1 is not a regular file").arg(path);
        return false;
    }
    // The first line and its end, and one byte more to tell a line that is
    // too long; no copy of the bytes is left behind but this buffer's.
    std::vector<char> buffer(static_cast<size_t>(kMaxLoginBytes) + 3);
    size_t used = 0;
    bool failed = false;
    // A read may give fewer bytes than asked, so it goes on until a newline, the file's end, an
    // error or a full buffer. The buffer holds 65538 bytes: 65535 of password, CR, LF and one
    // more.
    while (used < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        if (std::memchr(buffer.data(), '\n', used)) break;
    }
    ::close(fd);
    // Without a newline, all that was read is the line, so a file lacking a final line end works
    // too.
    size_t length = used;
    if (const void *end = std::memchr(buffer.data(), '\n', used))
        length = static_cast<size_t>(static_cast<const char *>(end) - buffer.data());
    // "secret\r\n" has its LF at index 7; dropping the CR before it leaves length 6. Only one CR
    // is dropped, and a line of a lone CR counts as empty.
    if (length > 0 && buffer[length - 1] == '\r') --length;
    bool ok = false;
    // A read error is looked at first: the part read before it could pass the other checks as a
    // shorter password.
    if (failed)
        *error = QStringLiteral("--password-file: cannot read %1").arg(path);
    else if (length == 0)
        *error = QStringLiteral("--password-file: the first line of %1 is empty: it holds the password").arg(path);
    else if (length > static_cast<size_t>(kMaxLoginBytes))
        *error = QStringLiteral("--password-file: the password in %1 is longer than %2 bytes").arg(path).arg(kMaxLoginBytes);
    else if (std::memchr(buffer.data(), '\0', length))
        *error = QStringLiteral("--password-file: the password in %1 holds a NUL byte").arg(path);
    else {
        *password = Secret(buffer.data(), static_cast<int>(length));
        ok = true;
    }
    // The refusals above set *error and come through here instead of returning, so the buffer is
    // wiped whether or not the password was taken.
    explicit_bzero(buffer.data(), buffer.size());
    if (ok && othersMayRead(st.st_mode))
        *warning = QStringLiteral("warning: the password file %1 may be read by every user (mode %2); make it 0640 "
                                  "or 0600")
                       .arg(path, modeText(st.st_mode));
    return ok;
}

QList<QCommandLineOption> brokerOptionDefinitions() {
    // Each entry is a name, a help text and a value name. No default value is handed to the
    // parser, so value() is empty for an option not given; the defaults that apply are those of
    // BrokerOptions, and the help texts must agree with them.
    return {
        {QStringLiteral("broker"),
         host::withDefault("The MQTT broker, HOST:PORT, mqtt://HOST:PORT or mqtts://HOST:PORT (TLS; the port "
                           "defaults to 8883 with TLS).",
                           "127.0.0.1:1883"),
         QStringLiteral("host:port")},
        {QStringLiteral("topic"), host::withDefault("The prefix of every topic.", "brannoc"), QStringLiteral("prefix")},
        {QStringLiteral("tls-ca"),
         QStringLiteral("TLS: the broker's certificate must be signed by a CA of this file and name the broker's "
                        "host (without it, mqtts:// checks against the system's CAs)."),
         QStringLiteral("file")},
        {QStringLiteral("tls-cert"), QStringLiteral("TLS: the gateway's client certificate (with --tls-key)."),
         QStringLiteral("file")},
        {QStringLiteral("tls-key"),
         QStringLiteral("TLS: the client certificate's private key, not encrypted (with --tls-cert)."),
         QStringLiteral("file")},
        {QStringLiteral("username"), QStringLiteral("The user name to log in to the broker with."),
         QStringLiteral("name")},
        {QStringLiteral("password-file"),
         QStringLiteral("The password to log in with is this file's first line (with --username)."),
         QStringLiteral("file")},
    };
}

bool readBrokerOptions(const QCommandLineParser &p, BrokerOptions *broker, QString *error, QStringList *warnings) {
    warnings->clear();
    const bool caGiven = p.isSet(QStringLiteral("tls-ca"));
    if (p.isSet(QStringLiteral("broker"))) {
        if (!parseBroker(p.value(QStringLiteral("broker")), caGiven, broker, error)) return false;
    } else {
        // Without --broker the host stays as the caller's BrokerOptions holds it; --tls-ca alone
        // turns TLS on and moves the port from 1883 to 8883.
        broker->tls = caGiven;
        broker->port = caGiven ? kTlsPort : kPlainPort;
    }
    if (p.isSet(QStringLiteral("topic"))) broker->prefix = p.value(QStringLiteral("topic"));
    if (!checkPrefix(broker->prefix, error)) return false;

    // An option not given leaves its path empty, and BrokerTls::setUp reads that as a choice: no
    // caFile means the system's CAs, no certFile means no client certificate.
    broker->caFile = p.value(QStringLiteral("tls-ca"));
    broker->certFile = p.value(QStringLiteral("tls-cert"));
    broker->keyFile = p.value(QStringLiteral("tls-key"));
    if (caGiven && !checkReadable("tls-ca", broker->caFile, error)) return false;
    const bool certGiven = p.isSet(QStringLiteral("tls-cert"));
    const bool keyGiven = p.isSet(QStringLiteral("tls-key"));
    if (certGiven != keyGiven) {
        *error = certGiven ? QStringLiteral("--tls-cert needs --tls-key (the certificate's private key)")
                           : QStringLiteral("--tls-key needs --tls-cert (the certificate of the key)");
        return false;
    }
    if (certGiven) {
        if (!caGiven) {
            *error = QStringLiteral("--tls-cert needs --tls-ca (the CA that signed the broker's certificate)");
            return false;
        }
        if (!checkReadable("tls-cert", broker->certFile, error) || !checkReadable("tls-key", broker->keyFile, error))
            return false;
        struct stat st {};
        // Only the key is looked at, since a certificate is public. If stat fails there is just no
        // warning.
        if (::stat(QFile::encodeName(broker->keyFile).constData(), &st) == 0 && othersMayRead(st.st_mode))
            warnings->append(QStringLiteral("warning: the key file %1 may be read by every user (mode %2); make it "
                                            "0640 or 0600")
                                 .arg(broker->keyFile, modeText(st.st_mode)));
    }

    broker->username = p.value(QStringLiteral("username"));
    const bool userGiven = p.isSet(QStringLiteral("username"));
    if (userGiven) {
        // Tested whenever the option is given, so an empty --username is an error and not a silent
        // "no login".
        const QByteArray user = broker->username.toUtf8();
        if (user.isEmpty() || user.size() > kMaxLoginBytes || user.contains('\0') ||
            mosquitto_validate_utf8(user.constData(), user.size()) != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("--username: a name of 1 to %1 bytes of UTF-8 text without NUL").arg(kMaxLoginBytes);
            return false;
        }
    }
    if (p.isSet(QStringLiteral("password-file"))) {
        if (!userGiven) {
            *error = QStringLiteral("--password-file needs --username (the user the password is for)");
            return false;
        }
        QString warning;
        if (!readPasswordFile(p.value(QStringLiteral("password-file")), &broker->password, error, &warning))
            return false;
        // The file may be accepted and still earn a warning; the caller gets it along with true.
        if (!warning.isEmpty()) warnings->append(warning);
    }
    return true;
}

}  // namespace gateway
