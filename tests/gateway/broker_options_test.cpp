// SPDX-License-Identifier: Apache-2.0
// The gateway's broker options as its command line gives them: the broker's
// address and TLS, the client certificate, the login and the password file.
#include "gateway/broker_options.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace {

// Checks how the gateway's broker options are parsed: single address texts through parseBroker,
// whole argument lists through the option definitions and readBrokerOptions, and password files
// through readPasswordFile. A last test covers the Secret that holds the password. The fixture
// owns a temporary directory; its helpers write files with chosen permission bits and run the two
// parsing steps in order. Refusal tables hold a fragment of the expected message, so a case has to
// fail for its own reason and not merely fail.
QString S(const char *text) { return QString::fromUtf8(text); }

struct BrokerCase {
    const char *text;
    bool tlsWanted;
    const char *host;  // nullptr: refused
    int port;
    bool tls;
};

TEST(BrokerOptions, BrokerAddressesAndTheirPorts) {
    // A port in the text wins over the default, and the default follows TLS: 1883 without it, 8883
    // with it. So broker.plant:1883 with TLS wanted stays on 1883 and is still a TLS connection.
    // The brackets of an IPv6 address are taken off the host. Ports 0 and 65536 lie just outside
    // the range at either end.
    const BrokerCase cases[] = {
        {"broker.plant", false, "broker.plant", 1883, false},
        {"mqtt://10.0.0.5:1884", false, "10.0.0.5", 1884, false},
        {"mqtts://broker.plant", false, "broker.plant", 8883, true},
        {"mqtts://broker.plant:18883/", false, "broker.plant", 18883, true},
        {"broker.plant", true, "broker.plant", 8883, true},
        {"broker.plant:1883", true, "broker.plant", 1883, true},
        {"[::1]", false, "::1", 1883, false},
        {"mqtts://[::1]:9000", false, "::1", 9000, true},
        {"mqtt://broker.plant", true, nullptr, 0, false},  // mqtt:// names a connection without TLS
        {"mqtts://", false, nullptr, 0, false},
        {"mqtts://broker.plant:0", false, nullptr, 0, false},
        {"mqtts://broker.plant:65536", false, nullptr, 0, false},
        {"https://broker.plant", false, nullptr, 0, false},
    };
    for (const BrokerCase &c : cases) {
        gateway::BrokerOptions broker;
        QString error;
        const bool ok = gateway::parseBroker(QString::fromUtf8(c.text), c.tlsWanted, &broker, &error);
        // Fatal on purpose of the lines below: an address taken against expectation would
        // otherwise reach the host comparison with a null c.host.
        ASSERT_EQ(ok, c.host != nullptr) << c.text << ": " << error.toStdString();
        if (!ok) {
            EXPECT_TRUE(error.startsWith(QLatin1String("--broker"))) << error.toStdString();
            continue;
        }
        EXPECT_EQ(broker.host.toStdString(), c.host) << c.text;
        EXPECT_EQ(broker.port, c.port) << c.text;
        EXPECT_EQ(broker.tls, c.tls) << c.text;
    }
}

class BrokerCommandLine : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with paths in a
    // directory that was not created.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Opening for writing truncates, so a name can be used again with new content. The mode is set
    // with chmod because the one a file gets at creation depends on the umask, and a file that
    // exists keeps its old one. The default 0600 gives other users no access, which keeps the
    // permission warning out of tests that are not about it.
    QString file(const char *name, const QByteArray &content, mode_t mode = 0600) {
        const QString path = dir_.filePath(QString::fromUtf8(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    }

    // The options parsed as the gateway parses them; false with *error.
    bool read(const QStringList &args, gateway::BrokerOptions *broker, QString *error, QStringList *warnings) {
        QCommandLineParser p;
        p.addOptions(gateway::brokerOptionDefinitions());
        // The first element stands for the program name, which the parser skips. parse() reports
        // an unknown option by returning false, where process() would end the test program.
        if (!p.parse(QStringList{QStringLiteral("brannoc-gateway")} + args)) {
            *error = p.errorText();
            return false;
        }
        return gateway::readBrokerOptions(p, broker, error, warnings);
    }

    QTemporaryDir dir_;
};

TEST_F(BrokerCommandLine, TlsFilesGoTogetherAndMustBeReadable) {
    const QString ca = file("ca.pem", "CA\n");
    const QString cert = file("client.pem", "CERT\n");
    const QString key = file("client.key", "KEY\n");
    const QString missing = dir_.filePath(QStringLiteral("missing.pem"));
    struct Case {
        QStringList args;
        const char *words;  // nullptr: taken
    };
    const Case cases[] = {
        {{S("--tls-ca"), ca}, nullptr},
        {{S("--tls-ca"), ca, S("--tls-cert"), cert, S("--tls-key"), key}, nullptr},
        {{S("--tls-ca"), ca, S("--tls-cert"), cert}, "--tls-cert needs --tls-key"},
        {{S("--tls-ca"), ca, S("--tls-key"), key}, "--tls-key needs --tls-cert"},
        {{S("--broker"), S("mqtts://b"), S("--tls-cert"), cert, S("--tls-key"), key}, "--tls-cert needs --tls-ca"},
        {{S("--tls-ca"), missing}, "--tls-ca: cannot read"},
        {{S("--tls-ca"), dir_.path()}, "--tls-ca: cannot read"},
        {{S("--tls-ca"), ca, S("--tls-cert"), missing, S("--tls-key"), key}, "--tls-cert: cannot read"},
        {{S("--tls-ca"), ca, S("--tls-cert"), cert, S("--tls-key"), missing}, "--tls-key: cannot read"},
        {{S("--tls-ca"), ca, S("--broker"), S("mqtt://b:1883")}, "without TLS"},
    };
    for (const Case &c : cases) {
        gateway::BrokerOptions broker;
        QString error;
        QStringList warnings;
        const bool ok = read(c.args, &broker, &error, &warnings);
        const std::string what = c.args.join(QLatin1Char(' ')).toStdString();
        // The accepted rows have no --broker, so --tls-ca alone must have switched TLS on and
        // moved the port from 1883 to 8883.
        if (!c.words) {
            ASSERT_TRUE(ok) << what << ": " << error.toStdString();
            EXPECT_TRUE(broker.tls) << what;
            EXPECT_EQ(broker.port, 8883) << what;  // TLS without a port given
            EXPECT_EQ(broker.caFile, ca);
            EXPECT_TRUE(warnings.isEmpty()) << what;
        } else {
            EXPECT_FALSE(ok) << what;
            EXPECT_TRUE(error.contains(QLatin1String(c.words))) << what << ": " << error.toStdString();
        }
    }
    // Without any TLS option the connection is plain, on 1883.
    gateway::BrokerOptions plain;
    QString error;
    QStringList warnings;
    ASSERT_TRUE(read({}, &plain, &error, &warnings));
    EXPECT_FALSE(plain.tls);
    EXPECT_EQ(plain.port, 1883);
    // A key file every user may read is taken, with a warning naming it.
    const QString open = file("open.key", "KEY\n", 0644);
    gateway::BrokerOptions broker;
    ASSERT_TRUE(read({S("--tls-ca"), ca, S("--tls-cert"), cert, S("--tls-key"), open}, &broker, &error, &warnings));
    // The CA and the certificate were written with 0600, so the one warning can come from the key
    // alone.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(open)) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QLatin1String("0644"))) << warnings[0].toStdString();
}

TEST_F(BrokerCommandLine, ThePasswordIsTheFilesFirstLine) {
    struct Case {
        const char *name;
        QByteArray content;
        const char *password;  // nullptr: refused
    };
    // The line end goes, whether LF or CR LF, and everything before it stays, spaces included. The
    // NUL row gives its length of 6 because a QByteArray made from a plain C string would stop
    // after "ab". 65535 bytes is the longest password an MQTT packet can carry, and one byte more
    // is refused.
    const Case cases[] = {
        {"lf", "s3cret\n", "s3cret"},
        {"crlf", "s3cret\r\n", "s3cret"},
        {"no line end", "s3cret", "s3cret"},
        {"first line only", "first pass\nsecond\n", "first pass"},
        {"spaces kept", " a b \n", " a b "},
        {"empty", "", nullptr},
        {"empty first line", "\nnext\n", nullptr},
        {"only CR LF", "\r\n", nullptr},
        {"a NUL", QByteArray("ab\0cd\n", 6), nullptr},
        {"65535 bytes", QByteArray(65535, 'x') + "\n", "x"},
        {"65536 bytes", QByteArray(65536, 'x') + "\n", nullptr},
    };
    for (const Case &c : cases) {
        const QString path = file("password", c.content);
        gateway::Secret password;
        QString error;
        QString warning;
        const bool ok = gateway::readPasswordFile(path, &password, &error, &warning);
        ASSERT_EQ(ok, c.password != nullptr) << c.name << ": " << error.toStdString();
        if (!ok) {
            EXPECT_TRUE(error.contains(path)) << c.name << ": " << error.toStdString();
            // The Secret is new for each row, so this shows that a refused file leaves nothing of
            // its content in it.
            EXPECT_TRUE(password.isEmpty()) << c.name;
            continue;
        }
        // The table's "x" for this row only marks it as accepted; the full text of 65535
        // characters is built here.
        if (std::string(c.name) == "65535 bytes")
            EXPECT_EQ(std::string(password.c_str()), std::string(65535, 'x'));
        else
            EXPECT_STREQ(password.c_str(), c.password) << c.name;
        EXPECT_TRUE(warning.isEmpty()) << c.name;
    }
}

TEST_F(BrokerCommandLine, PasswordFileRefusalsAndTheWarningForOthers) {
    // 0640 lets the group read the file and still gives no warning. The 0644 file below adds read
    // access for everyone else, and that bit makes the difference.
    const QString good = file("good", "pw\n", 0640);
    gateway::BrokerOptions broker;
    QString error;
    QStringList warnings;
    ASSERT_TRUE(read({S("--username"), S("line1"), S("--password-file"), good}, &broker, &error, &warnings))
        << error.toStdString();
    EXPECT_EQ(broker.username, QStringLiteral("line1"));
    EXPECT_STREQ(broker.password.c_str(), "pw");
    EXPECT_TRUE(warnings.isEmpty());
    // A user without a password is a login too.
    gateway::BrokerOptions userOnly;
    ASSERT_TRUE(read({S("--username"), S("line1")}, &userOnly, &error, &warnings));
    EXPECT_TRUE(userOnly.password.isEmpty());

    // Every user may read it: taken, and the warning names the file.
    const QString open = file("open", "pw\n", 0644);
    ASSERT_TRUE(read({S("--username"), S("line1"), S("--password-file"), open}, &broker, &error, &warnings));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(open)) << warnings[0].toStdString();
    EXPECT_FALSE(warnings[0].contains(QLatin1String("pw\n")));

    // No process opens the writing end, so an ordinary blocking open for reading would hang the
    // test here and not fail.
    const QString fifo = dir_.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        QStringList args;
        const char *words;
    };
    const Case cases[] = {
        {{S("--password-file"), good}, "--password-file needs --username"},
        {{S("--username"), S(""), S("--password-file"), good}, "--username"},
        {{S("--username"), S("line1"), S("--password-file"), dir_.filePath(S("missing"))}, "cannot read"},
        {{S("--username"), S("line1"), S("--password-file"), dir_.path()}, "not a regular file"},
        {{S("--username"), S("line1"), S("--password-file"), fifo}, "not a regular file"},  // refused, not waited on
    };
    for (const Case &c : cases) {
        gateway::BrokerOptions b;
        const std::string what = c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(read(c.args, &b, &error, &warnings)) << what;
        EXPECT_TRUE(error.contains(QLatin1String(c.words))) << what << ": " << error.toStdString();
    }
}

TEST(Secret, CopiesAreDeepAndWipingEmpties) {
    gateway::Secret a("abc", 3);
    gateway::Secret b = a;
    // Wiping the original after the copy shows whether they share a buffer: if they did, b would
    // lose its text too. A wiped Secret returns nullptr from c_str(), not an empty string, so test
    // isEmpty() before passing it to code that needs text. The size of 3 leaves out the
    // terminator.
    a.wipe();
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(a.c_str(), nullptr);
    EXPECT_STREQ(b.c_str(), "abc");
    EXPECT_EQ(b.size(), 3);
}

}  // namespace
