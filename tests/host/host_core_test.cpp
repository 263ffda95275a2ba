// SPDX-License-Identifier: Apache-2.0
// brannoc_host_core: typed values, wire windows, reply notes, option values,
// the project parser's own checks and the plan book. Expected words and frames are literal
// numbers (IEEE 754 encodings, libmodbus's frames as the simulator sent
// them), not values computed by the code under test.
#include "host/project/families.h"
#include "host/line/modbus_rtu.h"
#include "host/run/option_values.h"
#include "host/project/plan_book.h"
#include "host/project/project_file.h"
#include "host/project/value_format.h"
#include "host/project/write_request.h"
#include "host/run/write_tracker.h"
#include "protocol/crc16.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace host;

std::vector<int> wordsOf(const QByteArray &bytes) {
    std::vector<int> words;
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        words.push_back(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    return words;
}

// f32 values are shown with the shortest text that reads back as the
// same float (IEEE 754 bit patterns, worked out by hand).
TEST(TypedValues, F32IsShownAsTheShortestTextOfTheSameFloat) {
    const struct {
        uint32_t raw;
        const char *text;
    } rows[] = {
        {0x40490FDB, "3.1415927"},  // pi as a float, 7 digits would lose it
        {0x4B800000, "16777216"},   // 2^24 (16777217 has no float of its own)
        {0x4B800001, "16777218"},
        {0x80000000, "-0"},
        {0x3DCCCCCD, "0.1"},
        {0x3FC00000, "1.5"},
        {0x7F7FFFFF, "3.4028235e+38"},
        {0x00000001, "1e-45"},
    };
    for (const auto &r : rows) {
        QByteArray bytes;
        for (uint16_t word : {static_cast<uint16_t>(r.raw & 0xFFFF), static_cast<uint16_t>(r.raw >> 16)}) {
            bytes.append(static_cast<char>(word & 0xFF));
            bytes.append(static_cast<char>(word >> 8));
        }
        EXPECT_EQ(formatValues(ValueFormat::F32, bytes, 1).toStdString(), r.text) << std::hex << r.raw;
        // What is shown writes back the same bits.
        QByteArray back;
        QString error;
        ASSERT_TRUE(appendTypedValue(ValueFormat::F32, WordParse::Strict, QLatin1String(r.text), &back, &error))
            << r.text << ": " << error.toStdString();
        EXPECT_EQ(back, bytes) << r.text;
    }
}

TEST(TypedValues, GoOutAsTheFormatsWordsLowWordFirst) {
    struct Row {
        ValueFormat format;
        const char *text;
        std::vector<int> words;
    };
    const Row rows[] = {
        {ValueFormat::F32, "21.5", {0x0000, 0x41AC}},
        {ValueFormat::F32, "1.5", {0x0000, 0x3FC0}},
        {ValueFormat::F32, "-2.25", {0x0000, 0xC010}},
        {ValueFormat::U32, "100000", {0x86A0, 0x0001}},
        {ValueFormat::U32, "0x12345678", {0x5678, 0x1234}},
        {ValueFormat::U32, "4294967295", {0xFFFF, 0xFFFF}},
        {ValueFormat::S32, "-1", {0xFFFF, 0xFFFF}},
        {ValueFormat::S32, "-2147483648", {0x0000, 0x8000}},
        {ValueFormat::S16, "-5", {0xFFFB}},
        {ValueFormat::S16, "32767", {0x7FFF}},
        {ValueFormat::Hex, "0x00FF", {0x00FF}},
        {ValueFormat::U16, "65535", {0xFFFF}},
    };
    for (const Row &r : rows) {
        QByteArray bytes;
        QString error;
        ASSERT_TRUE(appendTypedValue(r.format, WordParse::Strict, QLatin1String(r.text), &bytes, &error))
            << r.text << ": " << error.toStdString();
        EXPECT_EQ(wordsOf(bytes), r.words) << r.text;
    }
}

// An f32 takes a value the float holds: the nearest float within a normal
// float's rounding (half a step: 2^-24 of the value), or the very value
// the host shows that float as (the float of 1e-45 is shown 1e-45). The
// bits are Python's struct.pack('<f', value).
TEST(TypedValues, F32TakesTheValuesAFloatHolds) {
    const struct {
        const char *text;
        uint32_t raw;
    } rows[] = {
        {"0.1", 0x3DCCCCCD},          // 0.100000001, the nearest float
        {"0.123456789", 0x3DFCD6EA},  // 0.12345679
        {"16777217", 0x4B800000},     // half a step from 2^24
        {"3.4028235e38", 0x7F7FFFFF},
        {"0", 0x00000000},
        {"-0", 0x80000000},
        {"1.17549435e-38", 0x00800000},  // the least normal float
        {"1e-38", 0x006CE3EE},           // subnormal, shown as 1e-38
        {"1e-40", 0x000116C2},
        {"1.5e-40", 0x0001A224},
        {"1e-45", 0x00000001},
        {"3e-45", 0x00000002},  // 2.8e-45, shown 3e-45
    };
    for (const auto &r : rows) {
        QByteArray bytes;
        QString error;
        ASSERT_TRUE(appendTypedValue(ValueFormat::F32, WordParse::Strict, QLatin1String(r.text), &bytes, &error))
            << r.text << ": " << error.toStdString();
        EXPECT_EQ(wordsOf(bytes), (std::vector<int>{static_cast<int>(r.raw & 0xFFFF), static_cast<int>(r.raw >> 16)}))
            << r.text;
    }
}

TEST(TypedValues, OutOfRangeIsRefusedNamingTheFormat) {
    struct Row {
        ValueFormat format;
        WordParse mode;
        const char *text;
        const char *named;
    };
    const Row rows[] = {
        {ValueFormat::S16, WordParse::Strict, "32768", "s16"},
        {ValueFormat::S16, WordParse::Strict, "0x10", "s16"},
        {ValueFormat::U16, WordParse::Strict, "-1", "u16"},
        {ValueFormat::U16, WordParse::Loose16, "65536", "16-bit"},
        {ValueFormat::U16, WordParse::Loose16, "-32769", "16-bit"},
        {ValueFormat::Hex, WordParse::Strict, "0x10000", "hex"},
        {ValueFormat::U32, WordParse::Strict, "4294967296", "u32"},
        {ValueFormat::U32, WordParse::Strict, "-1", "u32"},
        {ValueFormat::S32, WordParse::Strict, "2147483648", "s32"},
        {ValueFormat::F32, WordParse::Strict, "nan", "f32"},
        {ValueFormat::F32, WordParse::Strict, "inf", "f32"},
        {ValueFormat::F32, WordParse::Strict, "1e39", "f32"},
        // Values a float cannot hold: written, they would be another value.
        {ValueFormat::F32, WordParse::Strict, "1e-50", "nearest 32-bit float is 0"},
        {ValueFormat::F32, WordParse::Strict, "-1e-50", "nearest 32-bit float is -0"},
        {ValueFormat::F32, WordParse::Strict, "1e-46", "nearest 32-bit float is 0"},
        {ValueFormat::F32, WordParse::Strict, "1.5e-45", "nearest 32-bit float is 1e-45"},
        {ValueFormat::F32, WordParse::Strict, "2e-45", "nearest 32-bit float is 1e-45"},
        {ValueFormat::F32, WordParse::Strict, "1.23456789e-40", "f32"},
        {ValueFormat::F32, WordParse::Strict, "3.40282357e38", "f32"},
        // Integers out of their format's range, in decimal and in hex.
        {ValueFormat::U16, WordParse::Strict, "0x10000", "u16"},
        {ValueFormat::U16, WordParse::Loose16, "0x10000", "16-bit"},
        {ValueFormat::S16, WordParse::Strict, "-32769", "s16"},
        {ValueFormat::U32, WordParse::Strict, "0x100000000", "u32"},
        {ValueFormat::S32, WordParse::Strict, "-2147483649", "s32"},
        {ValueFormat::S32, WordParse::Strict, "99999999999999999999", "s32"},
        {ValueFormat::U16, WordParse::Strict, "1.0", "u16"},
        {ValueFormat::U16, WordParse::Strict, "1e3", "u16"},
        {ValueFormat::Hex, WordParse::Strict, "-0x1", "hex"},
        {ValueFormat::F32, WordParse::Strict, "", "f32"},
        {ValueFormat::Bit, WordParse::Strict, "2", "bit"},
    };
    for (const Row &r : rows) {
        QByteArray bytes;
        QString error;
        EXPECT_FALSE(appendTypedValue(r.format, r.mode, QLatin1String(r.text), &bytes, &error)) << r.text;
        EXPECT_TRUE(error.contains(QLatin1String(r.named))) << r.text << ": " << error.toStdString();
        EXPECT_TRUE(bytes.isEmpty()) << r.text;
    }
    // The loose word of an address without a format takes both halves.
    QByteArray bytes;
    QString error;
    EXPECT_TRUE(appendTypedValue(ValueFormat::U16, WordParse::Loose16, QStringLiteral("-2"), &bytes, &error));
    EXPECT_EQ(wordsOf(bytes), std::vector<int>{0xFFFE});
}

// The windows themselves, family by family and against the driver's, are in
// window_agreement_test.cpp; here the host's texts about them.
TEST(WireWindows, MessagesNameTheAddressAsWrittenAndTheWindow) {
    EXPECT_EQ(windowError(*findFamily(QStringLiteral("ED")), QStringLiteral("1024"), 1024, 1),
              QStringLiteral("ED1024 is outside ED's wire window (ED0 to ED1023)"));
    EXPECT_EQ(windowError(*findFamily(QStringLiteral("X")), QStringLiteral("4000"), 2048, 1),
              QStringLiteral("X4000 is outside X's wire window (X0 to X3777)"));
    EXPECT_EQ(windowError(*findFamily(QStringLiteral("D")), QStringLiteral("9020"), 9020, 10),
              QStringLiteral("D9020 with 10 units runs past the end of D's wire window (D0 to D9023)"));
    EXPECT_EQ(findFamily(QStringLiteral("d")), nullptr);
    EXPECT_EQ(familyCaseHint(QStringLiteral("td")), QStringLiteral("families are upper case: TD"));
    EXPECT_TRUE(familyCaseHint(QStringLiteral("Q")).isEmpty());
}

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

TEST(ReplyNotes, EachFaultIsNamed) {
    const QByteArray request = hex("010300000001840A");  // read D0, one word
    struct Row {
        const char *reply;
        const char *note;
    };
    const Row rows[] = {
        {"010302002A399B", "ok"},
        {"010302002A3964", "CRC error"},
        {"020302002A7D9B", "wrong station 2"},
        {"018306C132", "exception 0x06 (server device busy)"},
        {"010302", "short: 3 of 7 bytes"},
        {"", "no reply"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(rtu::describeReply(request, hex(r.reply), 7), QLatin1String(r.note)) << r.reply;
    // The request of the read above carries the CRC the controller checks.
    const QByteArray read10 = hex("01030000000A");
    EXPECT_EQ(brannoc::protocol::crc16(read10.constData(), static_cast<size_t>(read10.size())), 0xCDC5);
}

// The exception replies the host recognises itself (the CRCs from pymodbus's
// computeCRC): only a 5-byte reply from the request's station, with the
// request's function | 0x80 and a CRC that holds.
TEST(ReplyNotes, AnExceptionReplyIsRecognisedOnlyWhenWellFormed) {
    const QByteArray request = hex("010300000001840A");  // station 1, function 03
    const struct {
        const char *reply;
        int code;
    } rows[] = {
        {"018302C0F1", 0x02},  // illegal data address
        {"018306C132", 0x06},  // busy
        {"018302C0F2", 0},     // CRC spoilt
        {"02830230F1", 0},     // another station's
        {"018102C191", 0},     // another function's
        {"019002CDC1", 0},     // function 0x10's
        {"018302C0", 0},       // cut short
        {"010302002A399B", 0}, // a good reply
        {"", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(rtu::exceptionCode(request.constData(), request.size(), hex(r.reply)), r.code) << r.reply;
    EXPECT_EQ(rtu::exceptionCode(request.constData(), 1, hex("018302C0F1")), 0);
    EXPECT_EQ(rtu::exceptionText(0x02), QStringLiteral("illegal data address (02)"));
    EXPECT_EQ(rtu::exceptionText(0x0B), QStringLiteral("gateway target device failed to respond (0B)"));
    EXPECT_EQ(rtu::exceptionText(0x42), QStringLiteral("unknown code (42)"));
    for (int code : {1, 2, 3}) EXPECT_TRUE(modbus::exceptionRefuses(code)) << code;
    for (int code : {0, 4, 5, 6, 0x0B}) EXPECT_FALSE(modbus::exceptionRefuses(code)) << code;
}

TEST(OptionValues, SecondsAndBauds) {
    double s = 0;
    EXPECT_TRUE(parseSeconds(QStringLiteral("2.5"), &s));
    EXPECT_EQ(s, 2.5);
    for (const char *bad : {"nan", "inf", "-inf", "1e300", "0", "-1", "", "x", "31536001"})
        EXPECT_FALSE(parseSeconds(QLatin1String(bad), &s)) << bad;
    for (qint64 b : {1200, 9600, 19200, 115200, 4000000}) EXPECT_TRUE(isStandardBaud(b)) << b;
    for (qint64 b : {0, 1000, 12345, 115201}) EXPECT_FALSE(isStandardBaud(b)) << b;
    qint64 v = 0;
    EXPECT_FALSE(parseIntValue(QStringLiteral("99999999999999999999"), 1, 1000, &v));
    EXPECT_EQ(driverLanguage(QStringLiteral("zh"), QString()), 0);
    EXPECT_EQ(driverLanguage(QStringLiteral("en"), QString()), 1);
    EXPECT_EQ(driverLanguage(QStringLiteral("de"), QString()), -1);
}

// The driver's editor as a fake: every text is a decimal address, accepted.
QString acceptAll(const QString &, const QString &, int32_t *address, int32_t, int32_t, int32_t) {
    *address = 0;
    return QString();
}
int32_t decimal(const QString &, const QString &text) {
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? v : -1;
}

DriverApi fakeEditor() {
    DriverApi api;
    api.checkAddrCorrect = &acceptAll;
    api.addrStringToInt = &decimal;
    return api;
}

TEST(ProjectParser, TheHostsOwnChecks) {
    const DriverApi api = fakeEditor();
    struct Row {
        const char *line;
        const char *message;  // empty: accepted
    };
    const Row rows[] = {
        {"D 9023", ""},
        {"D 9024", "D9024 is outside D's wire window (D0 to D9023)"},
        {"ED 1020 4 pair u32", "ED1020 with 8 units runs past the end of ED's wire window"},
        {"D 0 99999999999", "COUNT 99999999999 is more than any family holds"},
        {"D 0 40000 big u32", "COUNT 40000 is more than any family holds"},
        {"d 5", "families are upper case: D"},
        {"M 0 1 flag u16", "does not fit"},
        {"D 7990 20", ""},  // crossing 8000: read in two blocks
    };
    for (const Row &r : rows) {
        QVector<ProjectVar> vars;
        QString error;
        const bool ok = parseProject(QLatin1String(r.line), QStringLiteral("p"), api, ProjectOptions(), &vars, &error);
        if (*r.message == '\0') {
            EXPECT_TRUE(ok) << r.line << ": " << error.toStdString();
        } else {
            EXPECT_FALSE(ok) << r.line;
            EXPECT_TRUE(error.startsWith(QStringLiteral("p:1: "))) << error.toStdString();
            EXPECT_TRUE(error.contains(QLatin1String(r.message))) << r.line << ": " << error.toStdString();
        }
    }
}

// The word rw, last, marks a variable writable; without it a variable is
// read-only, as every project file written before it.
TEST(ProjectParser, RwMarksAVariableWritable) {
    const DriverApi api = fakeEditor();
    struct Row {
        const char *line;
        bool ok;
        bool writable;
        const char *label;
        ValueFormat format;
    };
    const Row rows[] = {
        {"D 100 setpoint s16 rw", true, true, "setpoint", ValueFormat::S16},
        {"D 100 setpoint s16", true, false, "setpoint", ValueFormat::S16},
        {"D 100 setpoint rw", true, true, "setpoint", ValueFormat::U16},
        {"D 100 2 pair u32 rw", true, true, "pair", ValueFormat::U32},
        {"M 3 rw", true, true, "M3", ValueFormat::Bit},
        {"D 100 \"tank level\" f32 rw", true, true, "tank level", ValueFormat::F32},
        {"D 100 setpoint rw s16", false, false, "", ValueFormat::U16},  // rw comes last
        {"D 100 setpoint s16 RW", false, false, "", ValueFormat::U16},
    };
    for (const Row &r : rows) {
        QVector<ProjectVar> vars;
        QString error;
        const bool ok = parseProject(QLatin1String(r.line), QStringLiteral("p"), api, ProjectOptions(), &vars, &error);
        ASSERT_EQ(ok, r.ok) << r.line << ": " << error.toStdString();
        if (!ok) continue;
        ASSERT_EQ(vars.size(), 1);
        EXPECT_EQ(vars[0].writable, r.writable) << r.line;
        EXPECT_EQ(vars[0].label, QLatin1String(r.label)) << r.line;
        EXPECT_EQ(vars[0].format, r.format) << r.line;
    }
}

// The key=value words after the format (before or after rw): what each
// line means, and the message of each bad word. A line without words means
// what it meant before there were any; a word of an unknown key where the
// label stands is still the label.
TEST(ProjectParser, KeyValueWordsAfterTheFormat) {
    const DriverApi api = fakeEditor();
    struct Row {
        const char *line;
        const char *message;  // empty: accepted
        double scale, offset;
        const char *unit;
        int decimals;
        qint64 everyMs;
        double deadband;
        bool writable;
        const char *label;
    };
    const Row rows[] = {
        {"D 100 temp s16", "", 1, 0, "", -1, 0, 0, false, "temp"},
        {"D 100 temp s16 scale=0.1 unit=°C decimals=1", "", 0.1, 0, "°C", 1, 0, 0, false, "temp"},
        {"D 100 temp s16 rw scale=0.1 offset=-40", "", 0.1, -40, "", -1, 0, 0, true, "temp"},
        {"D 100 temp s16 scale=0.5 rw every=5s", "", 0.5, 0, "", -1, 5000, 0, true, "temp"},
        {"D 100 flow f32 unit=\"m3 / h\" deadband=0.25 every=500ms", "", 1, 0, "m3 / h", -1, 500, 0.25, false, "flow"},
        {"D 100 count u32 every=1min state=total_increasing", "", 1, 0, "", -1, 60000, 0, false, "count"},
        {"D 100 every=1.5s", "", 1, 0, "", -1, 1500, 0, false, "D100"},
        {"D 100 scale=2", "", 2, 0, "", -1, 0, 0, false, "D100"},
        {"D 100 a=b", "", 1, 0, "", -1, 0, 0, false, "a=b"},
        {"D 100 \"scale=2\"", "", 1, 0, "", -1, 0, 0, false, "scale=2"},
        {"D 100 temp s16 colour=red", "colour=red: unknown word colour= (the words: scale= offset= unit= decimals= every= deadband= class= state=)"},
        {"D 100 temp s16 scale=0", "scale=0: a scale of 0 makes every value 0"},
        {"D 100 temp s16 scale=nan", "scale=nan: expected a number"},
        {"D 100 temp s16 scale=1e999", "scale=1e999: expected a number"},
        {"D 100 temp s16 scale=2 scale=3", "scale=3: scale= is given twice"},
        {"D 100 temp s16 unit=a\x01b", "a unit holds no control character"},
        {"D 100 temp s16 unit=", "unit=: an empty unit"},
        {"D 100 temp s16 decimals=10", "decimals=10: decimals 0 to 9"},
        {"D 100 temp s16 every=5", "every=5: expected a duration such as 500ms, 5s, 1min or 1h (at most 24h)"},
        {"D 100 temp s16 every=0s", "expected a duration"},
        {"D 100 temp s16 every=25h", "expected a duration"},
        {"D 100 temp s16 deadband=-1", "deadband=-1: a deadband is not negative"},
        {"D 100 temp s16 state=gauge", "state=gauge: state is measurement, total or total_increasing"},
        {"D 100 temp s16 class=Temp", "class=Temp: a device class is a lower-case name such as temperature"},
        {"M 0 run scale=2", "scale=2: a bit variable has no scale"},
        {"D 100 raw hex offset=1", "offset=1: a hex variable has no offset"},
        {"D 100 temp scale=0.1 s16", "scale=0.1: the key=value words come after the format"},
        {"D 100 temp s16 rw rw", "rw is given twice"},
        {"D 100 temp s16 unit=\"open", "unterminated quote"},
    };
    for (const Row &r : rows) {
        QVector<ProjectVar> vars;
        QString error;
        const bool ok = parseProject(QString::fromUtf8(r.line), QStringLiteral("p"), api, ProjectOptions(), &vars, &error);
        if (*r.message != '\0') {
            EXPECT_FALSE(ok) << r.line;
            EXPECT_TRUE(error.startsWith(QStringLiteral("p:1: "))) << error.toStdString();
            EXPECT_TRUE(error.contains(QString::fromUtf8(r.message))) << r.line << ": " << error.toStdString();
            continue;
        }
        ASSERT_TRUE(ok) << r.line << ": " << error.toStdString();
        ASSERT_EQ(vars.size(), 1);
        const VarTerms &t = vars[0].terms;
        EXPECT_EQ(t.scale, r.scale) << r.line;
        EXPECT_EQ(t.offset, r.offset) << r.line;
        EXPECT_EQ(t.unit, QString::fromUtf8(r.unit)) << r.line;
        EXPECT_EQ(t.decimals, r.decimals) << r.line;
        EXPECT_EQ(t.everyMs, r.everyMs) << r.line;
        EXPECT_EQ(t.deadband, r.deadband) << r.line;
        EXPECT_EQ(vars[0].writable, r.writable) << r.line;
        EXPECT_EQ(vars[0].label, QString::fromUtf8(r.label)) << r.line;
    }
}

// A label names one variable of a station: a write by label would reach
// the first of two, so a project that gives one label twice is refused,
// with both lines named. Other stations may use it (per-station mode:
// @STATION: tells them apart).
TEST(ProjectParser, ALabelNamesOneVariableOfAStation) {
    const DriverApi api = fakeEditor();
    ProjectOptions perStation;
    perStation.perStation = true;
    struct Row {
        const char *text;
        bool perStation;
        const char *message;  // empty: accepted
    };
    const Row rows[] = {
        {"D 10 speed\nD 11 level\nD 12 speed s16\n", false,
         "p:3: the label speed is line 1's as well: give the variables labels of their own"},
        {"D 100\nD 100 1 other\nD 100\n", false,
         "p:3: the label D100 is line 1's as well: give the variables labels of their own"},
        {"D 5 \"tank level\"\nM 5 \"tank level\"\n", false, "p:2: the label tank level is line 1's as well"},
        {"@1 D 10 speed\n@2 D 10 speed\n", true, ""},
        {"@1 D 10 speed\n@2 D 10 speed\n@2 D 11 speed\n", true,
         "p:3: the label speed is line 2's as well (station 2)"},
    };
    for (const Row &r : rows) {
        QVector<ProjectVar> vars;
        QString error;
        const bool ok = parseProject(QLatin1String(r.text), QStringLiteral("p"), api,
                                     r.perStation ? perStation : ProjectOptions(), &vars, &error);
        if (*r.message == '\0') {
            EXPECT_TRUE(ok) << r.text << ": " << error.toStdString();
        } else {
            EXPECT_FALSE(ok) << r.text;
            EXPECT_TRUE(error.startsWith(QLatin1String(r.message))) << r.text << ": " << error.toStdString();
        }
    }
}

// The extent the last CheckAddrCorrect was asked for.
int32_t g_lastExtent = -1;
QString recordExtent(const QString &, const QString &, int32_t *address, int32_t extent, int32_t, int32_t) {
    *address = 0;
    g_lastExtent = extent;
    return QString();
}

TEST(AddressArguments, FormsCountsAndTheExtentTheDriverChecks) {
    DriverApi api = fakeEditor();
    api.checkAddrCorrect = &recordExtent;
    ProjectOptions perStation;
    perStation.perStation = true;
    const struct {
        const char *text;
        const char *family;
        int address;
        int values;
        ValueFormat format;
        int station;
        int extent;  // units - 1: what the driver's check must see
    } rows[] = {
        {"D100", "D", 100, 1, ValueFormat::U16, 1, 0},
        {"D20:u32", "D", 20, 1, ValueFormat::U32, 1, 1},
        {"M0+15", "M", 0, 16, ValueFormat::Bit, 1, 15},
        {"D20+1:u32", "D", 20, 1, ValueFormat::U32, 1, 1},
        {"D20+3:u32", "D", 20, 2, ValueFormat::U32, 1, 3},
        {"TD0:hex", "TD", 0, 1, ValueFormat::Hex, 1, 0},
        {"@3:D5+2:s16", "D", 5, 3, ValueFormat::S16, 3, 2},
    };
    for (const auto &r : rows) {
        ProjectVar v;
        QString error;
        g_lastExtent = -1;
        ASSERT_TRUE(parseAddressArgument(QLatin1String(r.text), api, perStation, &v, &error))
            << r.text << ": " << error.toStdString();
        EXPECT_EQ(v.family, QLatin1String(r.family)) << r.text;
        EXPECT_EQ(v.address, r.address) << r.text;
        EXPECT_EQ(v.valueCount, r.values) << r.text;
        EXPECT_EQ(v.format, r.format) << r.text;
        EXPECT_EQ(v.station, r.station) << r.text;
        EXPECT_EQ(g_lastExtent, r.extent) << r.text;
    }
    const struct {
        const char *text;
        const char *message;
    } refusals[] = {
        {"M0:f32", "does not fit the bit family M"},
        {"D0+70000", "+N counts the units after the first"},
        {"D0+", "+N counts the units after the first"},
        {"D20+2:u32", "+2 reaches 3 words; a u32 value takes 2"},
        {"D", "expected FAMILY ADDRESS"},
        {"Q1", "(the families: X Y M S T C D TD CD ED FD)"},
        {"D0:int", "unknown format 'int'"},
        {"@2:D0", "per-station mode"},
        {"D9024", "outside D's wire window"},
    };
    for (const auto &r : refusals) {
        ProjectVar v;
        QString error;
        EXPECT_FALSE(parseAddressArgument(QLatin1String(r.text), api, ProjectOptions(), &v, &error)) << r.text;
        EXPECT_TRUE(error.contains(QLatin1String(r.message))) << r.text << ": " << error.toStdString();
    }
}

TEST(WriteParser, LabelsFormatsAndRefusals) {
    const DriverApi api = fakeEditor();
    QVector<ProjectVar> vars;
    QString error;
    ASSERT_TRUE(parseProject(QStringLiteral("D 24 1 temperature f32\nD 10 1 speed s16\n"), QStringLiteral("p"), api,
                             ProjectOptions(), &vars, &error));
    const WriteContext context{&api, &vars, false, 1, 1};
    WriteRequest w;
    ASSERT_TRUE(parseWriteRequest(QStringLiteral("temperature=21.5"), context, &w, &error)) << error.toStdString();
    EXPECT_EQ(w.family, QStringLiteral("D"));
    EXPECT_EQ(w.address, 24);
    EXPECT_EQ(w.count, 2);
    EXPECT_EQ(wordsOf(w.value), (std::vector<int>{0x0000, 0x41AC}));
    // The variable's own address takes its format.
    EXPECT_FALSE(parseWriteRequest(QStringLiteral("D10=40000"), context, &w, &error));
    EXPECT_TRUE(error.contains(QLatin1String("s16"))) << error.toStdString();
    ASSERT_TRUE(parseWriteRequest(QStringLiteral("D30:u32=1,2"), context, &w, &error)) << error.toStdString();
    EXPECT_EQ(w.count, 4);
    EXPECT_EQ(wordsOf(w.value), (std::vector<int>{1, 0, 2, 0}));
    EXPECT_FALSE(parseWriteRequest(QStringLiteral("D7999:f32=1"), context, &w, &error));
    EXPECT_TRUE(error.contains(QLatin1String("crosses D8000"))) << error.toStdString();
    // A very long text is refused and shown cut short.
    EXPECT_FALSE(parseWriteRequest(QStringLiteral("D0=") + QString(kMaxWriteTextLength, QLatin1Char('1')), context,
                                   &w, &error));
    EXPECT_LT(error.size(), 2000);
}

// A write given up is read back, and what the controller holds is shown in
// the format of the variable the words belong to: a word of a hex variable
// in hex, wherever the write named it. A word no 16-bit variable holds is
// shown as the write gave it.
QByteArray g_readBack;
int32_t takeAll(QString *, int32_t, int32_t, QByteArray *, int32_t) { return 1; }
int32_t takeOnce(VarItem *) { return 1; }
int32_t giveReadBack(QString *, int32_t, int32_t, QByteArray *data, int32_t) {
    *data = g_readBack;
    return 1;
}

TEST(WriteParser, AReadBackIsShownInTheVariablesFormat) {
    DriverApi api = fakeEditor();
    api.setRegisterData = &takeAll;
    api.addListOnceReadVar = &takeOnce;
    api.getRegisterData = &giveReadBack;
    const char *project = "D 50 2 status hex\nD 40 3 speeds s16\nD 60 1 total u32\nD 70 1 raw\n";
    const struct {
        const char *write;
        QByteArray held;
        const char *shown;
    } rows[] = {
        {"status=0x00FF,0x0001", QByteArray("\xFF\x00\x01\x00", 4), "0x00FF 0x0001 (the value written)"},
        {"D50=255", QByteArray("\xFF\x00", 2), "0x00FF (the value written)"},
        {"D51=255", QByteArray("\xFF\x00", 2), "0x00FF (the value written)"},
        {"D51=255", QByteArray("\xFE\x00", 2), "0x00FE (not the value written)"},
        {"D42=65535", QByteArray("\xFF\xFF", 2), "-1 (the value written)"},
        // The high word of a u32 is no value of its own; no variable at all.
        {"D61=1", QByteArray("\x01\x00", 2), "1 (the value written)"},
        {"D70=0x0A0B", QByteArray("\x0B\x0A", 2), "2571 (the value written)"},
        {"D80=0x0A0B", QByteArray("\x0B\x0A", 2), "2571 (the value written)"},
    };
    QVector<ProjectVar> vars;
    QString error;
    ASSERT_TRUE(parseProject(QLatin1String(project), QStringLiteral("p"), api, ProjectOptions(), &vars, &error))
        << error.toStdString();
    const WriteContext context{&api, &vars, false, 1, 1};
    for (const auto &r : rows) {
        WriteRequest w;
        ASSERT_TRUE(parseWriteRequest(QLatin1String(r.write), context, &w, &error)) << error.toStdString();
        WriteTracker writes;
        writes.setApi(&api);
        ASSERT_TRUE(writes.add(w, &error));
        writes.submit();
        writes.submitHeard();
        writes.frameGivenUp(0x04, false);
        writes.callback(0, 0, brannoc_wq::StatusGivenUp);
        g_readBack = r.held;
        EXPECT_EQ(writes.callback(WriteTracker::kReadBackKey, 0, brannoc_wq::StatusDone).toStdString(),
                  QStringLiteral("write %1 given up after exception server device failure (04); controller holds %2")
                      .arg(QLatin1String(r.write), QLatin1String(r.shown))
                      .toStdString());
    }
}

// In per-station mode a label may be on several stations; a write that
// names it without its station is refused, never sent to the first.
TEST(WriteParser, ALabelOnSeveralStationsNeedsItsStation) {
    const DriverApi api = fakeEditor();
    ProjectOptions perStation;
    perStation.perStation = true;
    QVector<ProjectVar> vars;
    QString error;
    ASSERT_TRUE(parseProject(QStringLiteral("@1 D 10 speed s16\n@2 D 10 speed s16\n@2 D 20 level\n"),
                             QStringLiteral("p"), api, perStation, &vars, &error))
        << error.toStdString();
    const WriteContext context{&api, &vars, true, 1, 1};
    WriteRequest w;
    EXPECT_FALSE(parseWriteRequest(QStringLiteral("speed=5"), context, &w, &error));
    EXPECT_EQ(error.toStdString(),
              "write 'speed=5': the label speed is on stations 1 and 2: name one, e.g. @1:speed=5");
    ASSERT_TRUE(parseWriteRequest(QStringLiteral("@2:speed=5"), context, &w, &error)) << error.toStdString();
    EXPECT_EQ(w.station, 2);
    ASSERT_TRUE(parseWriteRequest(QStringLiteral("level=5"), context, &w, &error)) << error.toStdString();
    EXPECT_EQ(w.station, 2);
    EXPECT_EQ(w.address, 20);
}

// A variable's write from its values alone (the gateway's sets): each value
// is checked by the variable's format, whatever it holds, and goes to the
// variable's address in its format; its text is the write as typed.
TEST(WriteParser, AVariablesWriteTakesItsValuesAsValuesOnly) {
    const DriverApi api = fakeEditor();
    const struct {
        const char *project;
        bool perStation;
        const char *values;        // one text each, apart by |
        const char *text;          // the write's text, or the whole error when refused
        std::vector<int> words;    // the words written (for a bit: its byte)
        int station;
    } rows[] = {
        {"D 10 speed s16 rw", false, "-2", "D10:s16=-2", {0xFFFE}, 1},
        // '=' is no syntax here: the value is not a number of the format.
        {"D 10 speed s16 rw", false, "5=6", "write 'D10:s16=5=6': '5=6' is not a s16 value (-32768..32767)", {}, 0},
        {"D 10 speed s16 rw", false, "x,y", "write 'D10:s16=x,y': 'x,y' is not a s16 value (-32768..32767)", {}, 0},
        {"D 24 1 temperature f32 rw", false, "21.5", "D24:f32=21.5", {0x0000, 0x41AC}, 1},
        // A format the project did not name is the strict u16: no negative word.
        {"D 30 3 trio rw", false, "1|2|65535", "D30:u16=1,2,65535", {1, 2, 0xFFFF}, 1},
        {"D 30 3 trio rw", false, "1|-1|3", "write 'D30:u16=1,-1,3': '-1' is not a u16 value (0..65535)", {}, 0},
        {"M 5 flag rw", false, "1", "M5:bit=1", {1}, 1},
        {"M 5 flag rw", false, "2", "write 'M5:bit=2': '2' is not a bit value (0 or 1)", {}, 0},
        {"@7 D 10 speed s16 rw", true, "3", "@7:D10:s16=3", {3}, 7},
        {"D 7999 1 across f32 rw", false, "1", "crosses D8000", {}, 0},
    };
    for (const auto &r : rows) {
        ProjectOptions po;
        po.perStation = r.perStation;
        QVector<ProjectVar> vars;
        QString error;
        ASSERT_TRUE(parseProject(QLatin1String(r.project), QStringLiteral("p"), api, po, &vars, &error))
            << error.toStdString();
        const WriteContext context{&api, &vars, r.perStation, 1, 1};
        WriteRequest w;
        const QStringList values = QString::fromLatin1(r.values).split(QLatin1Char('|'));
        const bool ok = variableWriteRequest(vars[0], values, context, &w, &error);
        if (r.words.empty()) {
            EXPECT_FALSE(ok) << r.project;
            EXPECT_TRUE(error.contains(QLatin1String(r.text))) << r.project << ": " << error.toStdString();
            continue;
        }
        ASSERT_TRUE(ok) << r.project << ": " << error.toStdString();
        EXPECT_EQ(w.text.toStdString(), r.text);
        EXPECT_EQ(w.family, vars[0].family);
        EXPECT_EQ(w.address, vars[0].address);
        EXPECT_EQ(w.station, r.station);
        EXPECT_EQ(w.valueCount, values.size());
        if (vars[0].format == ValueFormat::Bit)
            EXPECT_EQ(std::vector<int>(w.value.cbegin(), w.value.cend()), r.words) << r.project;
        else
            EXPECT_EQ(wordsOf(w.value), r.words) << r.project;
    }
}

// The plan book against a register image of 16 "D" words, 2 bytes a word,
// that a fake GetRegisterData copies from. The image changes between calls
// as a controller's reply or the host's SetRegisterData would change it.
QByteArray g_image;
int g_gets = 0;

int32_t imageGet(QString *family, int32_t address, int32_t, QByteArray *out, int32_t count) {
    ++g_gets;
    if (*family != QLatin1String("D")) return 0;
    *out = g_image.mid(2 * address, 2 * count);
    return count;
}

void setWord(int address, int value) {
    g_image[2 * address] = static_cast<char>(value & 0xFF);
    g_image[2 * address + 1] = static_cast<char>(value >> 8);
}

PlannedBlock dBlock(int address, int count) {
    PlannedBlock b;
    b.item.familyName = QStringLiteral("D");
    b.item.address = address;
    b.item.count = count;
    b.item.station = 1;
    return b;
}

ProjectVar dVar(int address) {
    ProjectVar v;
    v.family = QStringLiteral("D");
    v.address = address;
    v.addressText = QString::number(address);
    return v;
}

class PlanBookTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_image = QByteArray(32, '\0');
        g_gets = 0;
        api.getRegisterData = &imageGet;
    }
    QString shown(const PlanBook &book, int var) { return book.show(var).values.join(QLatin1Char(' ')); }
    DriverApi api;
};

// A block's values are the image's as its last good reply left it: a value
// put into the image afterwards (a write) is not shown once the loop has had
// the pending values taken, and a later good reply of the block is.
TEST_F(PlanBookTest, ShowsWhatTheLastGoodReplyLeftInTheImage) {
    PlanBook book;
    book.setPlan({dBlock(0, 4), dBlock(10, 2)}, {dVar(1), dVar(10), dVar(11)});
    EXPECT_EQ(shown(book, 0), QStringLiteral("?"));
    setWord(1, 111);
    setWord(10, 222);
    book.replied(0, true, false, api);
    book.replied(1, true, false, api);
    book.takePending();
    setWord(1, 999);  // the host's own write, not read
    setWord(10, 998);
    EXPECT_EQ(shown(book, 0), QStringLiteral("111"));
    EXPECT_EQ(shown(book, 1), QStringLiteral("222"));
    // Block 0 read again; block 1 given up keeps its values, stale.
    setWord(1, 333);
    book.replied(0, true, false, api);
    book.replied(1, false, true, api);
    EXPECT_EQ(shown(book, 0), QStringLiteral("333"));
    const ShownValue stale = book.show(1);
    EXPECT_EQ(stale.values.join(QLatin1Char(' ')), QStringLiteral("222"));
    EXPECT_TRUE(stale.stale);
    // A block never answered well stays unknown; a retry is no visit.
    PlanBook fresh;
    fresh.setPlan({dBlock(0, 4)}, {dVar(0)});
    fresh.replied(0, false, false, api);
    EXPECT_FALSE(fresh.cycleVisited());
    fresh.replied(0, false, true, api);
    EXPECT_TRUE(fresh.cycleVisited());
    EXPECT_EQ(shown(fresh, 0), QStringLiteral("?"));
    EXPECT_EQ(fresh.blocksNeverRead(), 1);
}

// A cycle is visited once every block was answered well or given up since
// it started, each block counted once however often it was answered; a
// retry is no visit, and what was visited before the cycle started does
// not count in it.
TEST_F(PlanBookTest, ACycleIsVisitedOnceEveryBlockWasSinceItStarted) {
    PlanBook book;
    book.setPlan({dBlock(0, 4), dBlock(10, 2), dBlock(20, 1)}, {dVar(0)});
    book.replied(0, true, false, api);
    book.replied(0, true, false, api);
    book.replied(1, false, true, api);
    EXPECT_FALSE(book.cycleVisited());
    book.givenUpUnsent(2);
    EXPECT_TRUE(book.cycleVisited());
    book.startCycle();
    EXPECT_FALSE(book.cycleVisited());
    book.replied(2, true, false, api);
    book.replied(1, true, false, api);
    book.replied(0, false, false, api);
    EXPECT_FALSE(book.cycleVisited());
    book.replied(0, true, false, api);
    EXPECT_TRUE(book.cycleVisited());
}

// Values are taken out of the image once per good reply that is shown, not
// at every reply; blocks that share units with another block are taken at
// once, since the other block's reply changes them.
TEST_F(PlanBookTest, TakesValuesWhenNeededAndOverlappingBlocksAtOnce) {
    PlanBook book;
    book.setPlan({dBlock(0, 4), dBlock(10, 2)}, {dVar(0), dVar(10)});
    for (int i = 0; i < 5; ++i) {
        book.replied(0, true, false, api);
        book.replied(1, true, false, api);
    }
    EXPECT_EQ(g_gets, 0);
    // A look at a variable takes out its own blocks, once.
    book.show(0);
    EXPECT_EQ(g_gets, 1);
    book.show(0);
    EXPECT_EQ(g_gets, 1);
    book.show(1);
    EXPECT_EQ(g_gets, 2);

    PlanBook overlapping;
    overlapping.setPlan({dBlock(0, 4), dBlock(3, 4), dBlock(10, 1)}, {dVar(3), dVar(10)});
    g_gets = 0;
    setWord(3, 7);
    overlapping.replied(0, true, false, api);
    EXPECT_EQ(g_gets, 1);
    setWord(3, 8);
    overlapping.replied(1, true, false, api);
    EXPECT_EQ(g_gets, 2);
    overlapping.replied(2, true, false, api);
    EXPECT_EQ(g_gets, 2);
    // D3 comes from the first block that covers it, as its reply left it.
    EXPECT_EQ(shown(overlapping, 0), QStringLiteral("7"));
}

// A frame's block, in plan order, again (a retry), out of order, and none.
TEST_F(PlanBookTest, FindsTheBlockOfAFrame) {
    PlanBook book;
    book.setPlan({dBlock(0, 4), dBlock(10, 2), dBlock(20, 1)}, {dVar(0)});
    const auto item = [](int address, int count) { return dBlock(address, count).item; };
    EXPECT_EQ(book.blockOf(item(0, 4)), 0);
    EXPECT_EQ(book.blockOf(item(10, 2)), 1);
    EXPECT_EQ(book.blockOf(item(10, 2)), 1);
    EXPECT_EQ(book.blockOf(item(20, 1)), 2);
    EXPECT_EQ(book.blockOf(item(0, 4)), 0);
    EXPECT_EQ(book.blockOf(item(20, 1)), 2);
    EXPECT_EQ(book.blockOf(item(10, 1)), -1);
    VarItem otherStation = item(10, 2);
    otherStation.station = 2;
    EXPECT_EQ(book.blockOf(otherStation), -1);
    VarItem otherFamily = item(10, 2);
    otherFamily.familyName = QStringLiteral("TD");
    EXPECT_EQ(book.blockOf(otherFamily), -1);
    EXPECT_EQ(book.blockOf(item(10, 2)), 1);
}

}  // namespace
