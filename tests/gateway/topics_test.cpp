// SPDX-License-Identifier: Apache-2.0
// The gateway's topics and payloads apart from any broker (gateway/topics.h):
// a label made one topic level, a value as its payload, a set's payload
// checked and taken apart. Expected texts are written out by hand from
// MQTT's topic rules, JSON's grammar and UTF-8's encoding.
#include "gateway/topics.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace {

using namespace gateway;

QString text(const char *utf8) { return QString::fromUtf8(utf8); }

TEST(Topics, ALabelIsOneTopicLevel) {
    const struct {
        const char *label;
        const char *level;
    } rows[] = {
        {"setpoint", "setpoint"},
        {"tank level", "tank level"},
        // A level separator or a wildcard would make more levels, or a
        // pattern no message can be published on.
        {"a/b", "a_b"},
        {"a+b", "a_b"},
        {"a#b", "a_b"},
        {"/+#/", "____"},
        // A leading '$' is the broker's; one inside is not.
        {"$odd+name", "_odd_name"},
        {"x$y", "x$y"},
        {"tab\there", "tab_here"},
        {"del\x7f", "del_"},
        {"Temperatur \xc2\xb0" "C", "Temperatur \xc2\xb0" "C"},
    };
    for (const auto &r : rows) EXPECT_EQ(topicLevel(text(r.label)).toStdString(), r.level) << r.label;

    host::ProjectVar var;
    var.label = QStringLiteral("a/b");
    var.station = 3;
    EXPECT_EQ(variableTopic(QStringLiteral("plant/line1"), var, false).toStdString(), "plant/line1/a_b");
    EXPECT_EQ(variableTopic(QStringLiteral("plant/line1"), var, true).toStdString(), "plant/line1/@3/a_b");
}

TEST(Topics, ATopicIsUsableWithinMqttsRules) {
    const struct {
        QString topic;
        bool usable;
    } rows[] = {
        {QStringLiteral("gw/setpoint"), true},
        {QStringLiteral("gw/@2/tank level"), true},
        {QStringLiteral("gw/a+b"), false},
        {QStringLiteral("gw/#"), false},
        {QString(kMaxVariableTopic, QLatin1Char('a')), true},
        {QString(kMaxVariableTopic + 1, QLatin1Char('a')), false},
        // Bytes, not characters, count: 30000 two-byte characters fit.
        {QString(kMaxVariableTopic / 2, QChar(0xE9)), true},
        {QString(kMaxVariableTopic / 2 + 1, QChar(0xE9)), false},
    };
    for (const auto &r : rows) EXPECT_EQ(topicUsable(r.topic), r.usable) << r.topic.left(40).toStdString();
}

TEST(Topics, AValuesPayloadIsItsTextOrAJsonArray) {
    const struct {
        QStringList values;
        const char *payload;
    } rows[] = {
        {{QStringLiteral("-2")}, "-2"},
        {{QStringLiteral("0x1A2B")}, "0x1A2B"},
        {{QStringLiteral("7"), QStringLiteral("8"), QStringLiteral("9")}, "[7,8,9]"},
        // What JSON does not take as a number is a string.
        {{QStringLiteral("1.5"), QStringLiteral("-0.25"), QStringLiteral("1e-05")}, "[1.5,-0.25,1e-05]"},
        {{QStringLiteral("0x00FF"), QStringLiteral("01"), QStringLiteral("1.")}, "[\"0x00FF\",\"01\",\"1.\"]"},
    };
    for (const auto &r : rows) EXPECT_EQ(valuePayload(r.values).toStdString(), r.payload) << r.payload;
    // The JSON payload's value: one value alone, or an array; what is no
    // number, nan and the infinities too, a string.
    EXPECT_EQ(jsonValue({QStringLiteral("21.5")}, false).toStdString(), "21.5");
    EXPECT_EQ(jsonValue({QStringLiteral("nan")}, false).toStdString(), "\"nan\"");
    EXPECT_EQ(jsonValue({QStringLiteral("-inf"), QStringLiteral("-40.0")}, true).toStdString(), "[\"-inf\",-40.0]");
    EXPECT_EQ(jsonValue({QStringLiteral("7")}, true).toStdString(), "[7]");
    EXPECT_EQ(groupTopic(QStringLiteral("plant/line1"), 3).toStdString(), "plant/line1/@3/values");

    EXPECT_EQ(jsonString(text("a\"b\\c")).toStdString(), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(jsonString(text("\x01\x1f")).toStdString(), "\"\\u0001\\u001f\"");
    EXPECT_EQ(jsonString(text("\xc2\xb0" "C")).toStdString(), "\"\xc2\xb0" "C\"");
    // A character beyond the 16-bit plane (two UTF-16 units) is its four
    // bytes of UTF-8.
    EXPECT_EQ(jsonString(text("\xf0\x9f\x98\x80!")).toStdString(), "\"\xf0\x9f\x98\x80!\"");
    EXPECT_EQ(isoTime(0).toStdString(), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(isoTime(1798161604102).toStdString(), "2026-12-25T01:20:04.102Z");
}

// A JSON number by RFC 8259's grammar (section 6): a payload's value is a
// number only where every JSON parser takes it as one.
TEST(Topics, AJsonNumberIsWhatJsonsGrammarTakes) {
    const struct {
        const char *text;
        bool number;
    } rows[] = {
        {"0", true},     {"-0", true},     {"7", true},       {"-40", true},    {"21.5", true},
        {"-0.25", true}, {"1e-05", true},  {"6.02E+23", true}, {"1e5", true},    {"10", true},
        {"", false},     {"-", false},     {"01", false},     {"-01", false},   {"1.", false},
        {".5", false},   {"+1", false},    {"1e", false},     {"1e+", false},   {"0x1A", false},
        {"nan", false},  {"inf", false},   {"-inf", false},   {" 1", false},    {"1 ", false},
        {"1.5.2", false}, {"--1", false},  {"\xd9\xa1", false},  // an Arabic-Indic digit one
    };
    for (const auto &r : rows) EXPECT_EQ(isJsonNumber(text(r.text)), r.number) << r.text;
}

// A set's payload: text of at most kMaxSetPayload bytes, whole UTF-8, no
// control character.
TEST(Topics, ASetPayloadIsShortWholeUtf8Text) {
    const QByteArray longest = QByteArray(kMaxSetPayload - 4, ' ') + "1234";
    const struct {
        QByteArray payload;
        const char *refusal;  // empty: taken
    } rows[] = {
        {"1234", ""},
        {longest, ""},
        {longest + ' ', "refused: the payload is longer than 4096 bytes"},
        // Two bytes of a three-byte character (U+20AC) are no character.
        {"12\xe2\x82", "refused: the payload is not UTF-8 text"},
        {"12\xc3", "refused: the payload is not UTF-8 text"},
        {"\xff\xfe", "refused: the payload is not UTF-8 text"},
        {QByteArray(kMaxSetPayload - 3, '1') + "\xe2\x82\xac", ""},
        {"12\n", "refused: the payload holds a control character"},
        {"1\x7f", "refused: the payload holds a control character"},
        {QByteArray("1\0" "2", 3), "refused: the payload holds a control character"},
    };
    for (const auto &r : rows) {
        QString value, refusal;
        const bool ok = payloadText(r.payload, &value, &refusal);
        EXPECT_EQ(ok, *r.refusal == '\0') << r.payload.left(40).toStdString();
        EXPECT_EQ(refusal.toStdString(), r.refusal) << r.payload.left(40).toStdString();
        if (ok) {
            EXPECT_EQ(value.toUtf8(), r.payload);
        }
    }
}

// The values of a set: as many as the variable holds (a set writes the
// whole variable), "1,2,3" or a JSON array; '=' is no syntax of them.
TEST(Topics, ASetPayloadIsTheVariablesValues) {
    const struct {
        int count;
        const char *payload;
        const char *values;   // apart by '|'
        const char *refusal;  // empty: taken
    } rows[] = {
        {1, "1234", "1234", ""},
        {1, "  -5 ", "-5", ""},
        {1, "5=6", "5=6", ""},
        {3, "1,2,3", "1|2|3", ""},
        {3, "[7, 8 ,9]", "7|8|9", ""},
        {3, "1,2", "", "refused: 2 values given, the variable holds 3"},
        {3, "[1]", "", "refused: 1 values given, the variable holds 3"},
        {1, "1,2", "", "refused: 2 values given, the variable holds 1"},
        {3, "1,2,3,4", "", "refused: 4 values given, the variable holds 3"},
        {1, "", "", "refused: no value"},
        {1, " [ ] ", "", "refused: no value"},
        {1, "12\xc3", "", "refused: the payload is not UTF-8 text"},
    };
    for (const auto &r : rows) {
        host::ProjectVar var;
        var.valueCount = r.count;
        QStringList values;
        QString refusal;
        const bool ok = setValues(QByteArray(r.payload), var, &values, &refusal);
        EXPECT_EQ(ok, *r.refusal == '\0') << r.payload;
        EXPECT_EQ(refusal.toStdString(), r.refusal) << r.payload;
        if (ok) {
            EXPECT_EQ(values.join(QLatin1Char('|')).toStdString(), r.values) << r.payload;
        }
    }
}

}  // namespace
