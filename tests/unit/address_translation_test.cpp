// SPDX-License-Identifier: Apache-2.0
// The editor's messages go through the host's translators: a translator
// installed in the application replaces them, in context "QObject".
#include "addr/address_edit.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTranslator>

#include <gtest/gtest.h>

#include <memory>

using namespace brannoc;

namespace {

// Replaces two English source texts and the Chinese empty-text message;
// everything else is left untranslated (a null result).
class FakeTranslator : public QTranslator {
public:
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override {
        Q_UNUSED(n);
        if (qstrcmp(context, "QObject") != 0 || disambiguation != nullptr) return QString();
        const QString source = QString::fromUtf8(sourceText);
        if (source == QLatin1String("The register address can not be null!")) return QStringLiteral("leer");
        if (source == QString::fromUtf8("寄存器地址不能为空!")) return QStringLiteral("vide");
        if (source.startsWith(QLatin1String("Copy has exceeded"))) return QStringLiteral("weiter?");
        return QString();
    }
    bool isEmpty() const override { return false; }
};

TEST(AddressTranslation, InstalledTranslatorReplacesMessages) {
    static int argc = 1;
    static char arg0[] = "unit_tests";
    static char *argv[] = {arg0, nullptr};
    std::unique_ptr<QCoreApplication> ownApp;
    if (QCoreApplication::instance() == nullptr) ownApp = std::make_unique<QCoreApplication>(argc, argv);

    const QString d = QStringLiteral("D");
    int32_t address = 0;
    {
        FakeTranslator translator;
        ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
        EXPECT_EQ(checkAddrCorrect(d, QString(), &address, 0, 1, 1), QStringLiteral("leer"));
        EXPECT_EQ(checkAddrCorrect(d, QString(), &address, 0, 0, 1), QStringLiteral("vide"));
        EXPECT_EQ(checkAddrCorrect(d, QString(), &address, 0, 2, 1), QStringLiteral("leer"));
        QList<QString> texts;
        QVector<int> values;
        EXPECT_EQ(addrMutilCopy(QStringLiteral("S"), 127, 2, 1, &texts, &values, 1), QStringLiteral("weiter?"));
        // Texts the translator does not know come back as they are.
        EXPECT_EQ(checkAddrCorrect(d, QStringLiteral("1 0"), &address, 0, 1, 1),
                  QStringLiteral("The register address can not contain spaces!"));
        EXPECT_TRUE(QCoreApplication::removeTranslator(&translator));
    }
    EXPECT_EQ(checkAddrCorrect(d, QString(), &address, 0, 1, 1),
              QStringLiteral("The register address can not be null!"));
}

}  // namespace
