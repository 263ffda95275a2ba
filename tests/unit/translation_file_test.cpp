// SPDX-License-Identifier: Apache-2.0
// The German translation, built from its Qt Linguist source with lrelease
// and installed as a translator, replaces the editor's messages.
#include "addr/address_edit.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTranslator>

#include <gtest/gtest.h>

#include <memory>

TEST(TranslationFile, GermanQmReplacesMessages) {
#ifndef BRANNOC_GERMAN_QM
    // BRANNOC_GERMAN_QM holds the path of the built translation; without it there is nothing to
    // load.
    GTEST_SKIP() << "lrelease was not found when the tests were configured";
#else
    // Installing a translator needs an application object, so one is made only if none exists yet.
    // argc and argv are static because QCoreApplication keeps referring to them.
    std::unique_ptr<QCoreApplication> app;
    static int argc = 1;
    static char name[] = "unit_tests";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);

    QTranslator german;
    ASSERT_TRUE(german.load(QStringLiteral(BRANNOC_GERMAN_QM)));
    ASSERT_TRUE(QCoreApplication::installTranslator(&german));
    int32_t address = 0;
    EXPECT_EQ(brannoc::checkAddrCorrect(QStringLiteral("Q"), QStringLiteral("5"), &address, 0, 1, 1),
              QString::fromUtf8("Dieses Register gibt es nicht!"));
    // X addresses are octal, so the digit 8 is rejected with the format and range message.
    EXPECT_EQ(brannoc::checkAddrCorrect(QStringLiteral("X"), QStringLiteral("8"), &address, 0, 0, 0),
              QString::fromUtf8("Adressformat:ooo, Bereich:0~1037"));
    // Messages are looked up at each call, so the source text returns once the translator is
    // removed.
    QCoreApplication::removeTranslator(&german);
    EXPECT_EQ(brannoc::checkAddrCorrect(QStringLiteral("Q"), QStringLiteral("5"), &address, 0, 1, 1),
              QString::fromUtf8("Didn't have this register!"));
#endif
}
