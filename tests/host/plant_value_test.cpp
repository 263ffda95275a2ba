// SPDX-License-Identifier: Apache-2.0
// Plant values both ways (host/project/plant_value.h): a raw value shown
// as raw x scale + offset, and a value typed in plant units turned back to
// the raw one, rounded a half away from zero. The expected texts and raw
// values are worked out by hand from the rows' literals, in decimal (not
// by doubles, nor by Python's round(), which rounds a half to even).
#include "host/project/plan_book.h"
#include "host/project/plant_value.h"
#include "host/project/project_file.h"
#include "host/project/write_request.h"
#include "host/run/value_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace host;

QByteArray wordBytes(uint16_t word) {
    QByteArray b;
    b.append(static_cast<char>(word & 0xFF));
    b.append(static_cast<char>(word >> 8));
    return b;
}

QByteArray longBytes(uint32_t raw) { return wordBytes(raw & 0xFFFF) + wordBytes(raw >> 16); }

QByteArray floatBytes(float f) {
    uint32_t raw;
    std::memcpy(&raw, &f, sizeof raw);
    return longBytes(raw);
}

// One value's bytes of the format from a whole raw value.
QByteArray rawBytes(ValueFormat format, qint64 raw) {
    switch (format) {
    case ValueFormat::U32:
    case ValueFormat::S32: return longBytes(static_cast<uint32_t>(raw));
    default: return wordBytes(static_cast<uint16_t>(raw));
    }
}

VarTerms terms(double scale, double offset = 0, int decimals = -1, const char *unit = "") {
    VarTerms t;
    t.scale = scale;
    t.offset = offset;
    t.decimals = decimals;
    t.unit = QString::fromUtf8(unit);
    return t;
}

TEST(PlantValues, ShownAsRawTimesScalePlusOffset) {
    const struct {
        ValueFormat format;
        qint64 raw;
        VarTerms terms;
        const char *shown;
    } rows[] = {
        {ValueFormat::S16, 215, terms(0.1), "21.5"},
        {ValueFormat::S16, 210, terms(0.1), "21"},
        {ValueFormat::S16, -400, terms(0.1, 0, 1), "-40.0"},
        {ValueFormat::S16, -400, terms(0.1), "-40"},
        {ValueFormat::U16, 65535, terms(0.01, -1), "654.35"},
        // As written, not as doubles make it: 3 x 0.1 is 0.30000000000000004 there.
        {ValueFormat::S16, 3, terms(0.1), "0.3"},
        {ValueFormat::U16, 100001 % 65536, terms(0.001, 1000), "1034.465"},
        {ValueFormat::U16, 1, terms(0.01, -1000), "-999.99"},
        // Decimals round a half away from zero; a zero has no sign.
        {ValueFormat::S16, 15, terms(0.01, 0, 1), "0.2"},
        {ValueFormat::S16, -15, terms(0.01, 0, 1), "-0.2"},
        {ValueFormat::S16, -5, terms(0.1, 0, 0), "-1"},
        {ValueFormat::S16, -1, terms(0.1, 0, 0), "0"},
        {ValueFormat::S16, 0, terms(-0.1), "0"},
        {ValueFormat::S16, 7, terms(1, 0, 2), "7.00"},
        {ValueFormat::S16, 10, terms(-0.5, 3), "-2"},
        {ValueFormat::U16, 100, terms(0.5, -40), "10"},
        {ValueFormat::U32, 4294967295, terms(0.001), "4294967.295"},
        {ValueFormat::S32, -2147483648LL, terms(1e-9), "-2.147483648"},
        {ValueFormat::U32, 4294967295, terms(1000, 0.5), "4294967295000.5"},
        // No scale, offset or decimals: the format's own text.
        {ValueFormat::S16, -2, VarTerms(), "-2"},
        {ValueFormat::U16, 215, terms(1, 0, -1, "°C"), "215"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(plantText(r.format, r.terms, rawBytes(r.format, r.raw)).toStdString(), r.shown)
            << valueFormatName(r.format).toStdString() << " raw " << r.raw << " scale " << r.terms.scale;
    }
}

TEST(PlantValues, AFloatIsShownAsTheShortestTextOfTheNearestFloat) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        float raw;
        VarTerms terms;
        const char *shown;
    } rows[] = {
        {1.5f, terms(2), "3"},
        // 0.1f x 10 is 1.0000000149011612 in doubles: the float nearest is 1.
        {0.1f, terms(10), "1"},
        {21.5f, terms(1, 0, 2), "21.50"},
        {2.5f, terms(1, 0, 0), "3"},
        {-2.5f, terms(1, 0, 0), "-3"},
        {-0.0f, terms(2), "0"},
        // Beyond the floats: the double's shortest text (Python's repr(2.0**129)).
        {0x1p127f, terms(4), "6.80564733841877e+38"},
        {nan, terms(2), "nan"},
        {inf, terms(2), "inf"},
        {inf, terms(-2), "-inf"},
        {nan, terms(1, 0, 1), "nan"},
        // Without terms, as it always was.
        {-0.0f, VarTerms(), "-0"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(plantText(ValueFormat::F32, r.terms, floatBytes(r.raw)).toStdString(), r.shown) << r.raw;
}

// A value typed in plant units is turned back to the nearest raw one, or
// refused, with nothing appended, when it is no finite number or its raw
// value falls outside the format's range.
TEST(PlantValues, AValueTypedIsTurnedBackToTheNearestRawOneOrRefused) {
    const struct {
        ValueFormat format;
        VarTerms terms;
        const char *typed;
        qint64 raw;
        const char *refusal;  // null: taken as raw
    } rows[] = {
        {ValueFormat::S16, terms(0.1), "21.5", 215, nullptr},
        // 215.5 raw: a half, away from zero.
        {ValueFormat::S16, terms(0.1), "21.55", 216, nullptr},
        {ValueFormat::S16, terms(0.1), "-21.55", -216, nullptr},
        {ValueFormat::S16, terms(0.1), "21.549", 215, nullptr},
        {ValueFormat::S16, terms(0.1), "3276.7", 32767, nullptr},
        {ValueFormat::S16, terms(0.1), "-3276.8", -32768, nullptr},
        {ValueFormat::S16, terms(0.1), " 1e1 ", 100, nullptr},
        // In decimal as typed: in doubles 1.005 / 0.01 is 100.49999999999999.
        {ValueFormat::S16, terms(0.01), "1.005", 101, nullptr},
        {ValueFormat::U16, terms(0.01, -1), "654.35", 65535, nullptr},
        {ValueFormat::U16, terms(0.01, -1), "-1", 0, nullptr},
        {ValueFormat::S16, terms(-0.5), "10", -20, nullptr},
        {ValueFormat::S16, terms(0.5, -40), "-39.75", 1, nullptr},
        {ValueFormat::U32, terms(0.001), "4294967.295", 4294967295, nullptr},
        {ValueFormat::S32, terms(1e-9), "-2.147483648", -2147483648LL, nullptr},
        // Decimals alone make a plant value: 21.5 is raw 22.
        {ValueFormat::S16, terms(1, 0, 1), "21.5", 22, nullptr},
        {ValueFormat::S16, terms(1, 0, 1), "215.0", 215, nullptr},
        // More digits than a decimal of 18 holds: in doubles.
        {ValueFormat::S16, terms(0.1), "21.5000000000000000001", 215, nullptr},
        {ValueFormat::S16, terms(0.1), "3276.8", 0,
         "'3276.8' is outside -3276.8..3276.7 (raw 32768; s16 holds -32768..32767)"},
        {ValueFormat::S16, terms(0.1, 0, -1, "°C"), "-3276.85", 0,
         "'-3276.85' is outside -3276.8..3276.7 °C (raw -32769; s16 holds -32768..32767)"},
        {ValueFormat::U16, terms(0.01, -1, -1, "bar"), "-1.01", 0,
         "'-1.01' is outside -1..654.35 bar (raw -1; u16 holds 0..65535)"},
        {ValueFormat::S16, terms(-0.5), "16384.5", 0,
         "'16384.5' is outside -16383.5..16384 (raw -32769; s16 holds -32768..32767)"},
        {ValueFormat::S16, terms(-0.5), "-16384", 0, "(raw 32768; s16 holds -32768..32767)"},
        {ValueFormat::U16, terms(0.01, -1, -1, "bar"), "nan", 0, "'nan' is not a finite number (-1..654.35 bar)"},
        {ValueFormat::U16, terms(0.01, -1), "inf", 0, "'inf' is not a finite number"},
        {ValueFormat::U16, terms(0.01, -1), "1e999", 0, "'1e999' is not a finite number"},
        {ValueFormat::U16, terms(0.01, -1), "abc", 0, "'abc' is not a finite number"},
        {ValueFormat::U16, terms(0.01, -1), "0x10", 0, "'0x10' is not a finite number"},
        {ValueFormat::U16, terms(0.01, -1), "", 0, "'' is not a finite number"},
        {ValueFormat::F32, terms(1e-30), "1e10", 0, "is outside"},
    };
    for (const auto &r : rows) {
        QByteArray bytes;
        QString error;
        const bool taken = appendPlantValue(r.format, r.terms, QLatin1String(r.typed), &bytes, &error);
        if (r.refusal) {
            EXPECT_FALSE(taken) << r.typed;
            EXPECT_TRUE(error.contains(QString::fromUtf8(r.refusal))) << r.typed << ": " << error.toStdString();
            EXPECT_TRUE(bytes.isEmpty()) << r.typed;
        } else {
            EXPECT_TRUE(taken) << r.typed << ": " << error.toStdString();
            EXPECT_EQ(bytes, rawBytes(r.format, r.raw)) << r.typed;
        }
    }
    QByteArray bytes;
    QString error;
    ASSERT_TRUE(appendPlantValue(ValueFormat::F32, terms(0.1), QStringLiteral("2.5"), &bytes, &error));
    EXPECT_EQ(bytes, floatBytes(25.0f));
}

// Every raw value of a word, shown and typed back, is the same raw value.
TEST(PlantValues, EveryRawValueShownReadsBackAsItself) {
    const struct {
        ValueFormat format;
        VarTerms terms;
    } rows[] = {
        {ValueFormat::S16, terms(0.1)},
        {ValueFormat::U16, terms(0.01, -1)},
        {ValueFormat::S16, terms(0.3, 5)},
        {ValueFormat::U16, terms(-0.25, 100.5)},
        {ValueFormat::S16, terms(0.001, 0, 3)},
    };
    for (const auto &r : rows) {
        const ValueRange range = valueRange(r.format);
        int wrong = 0;
        for (qint64 raw = static_cast<qint64>(range.min); raw <= static_cast<qint64>(range.max); ++raw) {
            const QString shown = plantText(r.format, r.terms, rawBytes(r.format, raw));
            QByteArray back;
            QString error;
            if (!appendPlantValue(r.format, r.terms, shown, &back, &error) || back != rawBytes(r.format, raw)) {
                if (++wrong <= 3) ADD_FAILURE() << "raw " << raw << " shown " << shown.toStdString() << " " << error.toStdString();
            }
        }
        EXPECT_EQ(wrong, 0) << "scale " << r.terms.scale << " offset " << r.terms.offset;
    }
}

// A fake driver editor: every address is good, the address its number.
QString checkAny(const QString &, const QString &address, int32_t *out, int32_t, int32_t, int32_t) {
    *out = address.toInt();
    return QString();
}
int32_t addressOf(const QString &, const QString &address) { return address.toInt(); }
QByteArray g_image;
int32_t imageGet(QString *family, int32_t address, int32_t, QByteArray *out, int32_t count) {
    if (*family != QLatin1String("D")) return 0;
    *out = g_image.mid(2 * address, 2 * count);
    return count;
}

DriverApi fakeDriver() {
    DriverApi api;
    api.checkAddrCorrect = &checkAny;
    api.addrStringToInt = &addressOf;
    api.getRegisterData = &imageGet;
    return api;
}

// The variables of a project text, parsed against the fake driver.
QVector<ProjectVar> projectOf(const DriverApi &api, const char *text) {
    QVector<ProjectVar> vars;
    QString error;
    EXPECT_TRUE(parseProject(QString::fromUtf8(text), QStringLiteral("p"), api, ProjectOptions(), &vars, &error))
        << error.toStdString();
    return vars;
}

// A label's write takes plant values, an address's raw ones; the read-back
// is shown as the write named it.
TEST(PlantValues, ALabelsWriteTakesPlantValuesAnAddresssRawOnes) {
    const DriverApi api = fakeDriver();
    const QVector<ProjectVar> vars =
        projectOf(api, "D 100 temp s16 rw scale=0.1 unit=°C\nD 102 \"tank level\" u16 rw scale=0.01 offset=-1\n");
    ASSERT_EQ(vars.size(), 2);
    QString error;
    const WriteContext context{&api, &vars, false, 1, 1};
    const struct {
        const char *write;
        std::vector<uint16_t> words;
        const char *text;  // the write's text (as typed, or the gateway's)
    } rows[] = {
        {"temp=21.55", {216}, "temp=21.55"},
        {"temp=-40,", {}, nullptr},
        {"D100=215", {215}, "D100=215"},
        {"D100:s16=-5", {0xFFFB}, "D100:s16=-5"},
        {"\"tank level\"=654.35", {65535}, "\"tank level\"=654.35"},
    };
    for (const auto &r : rows) {
        WriteRequest w;
        const bool ok = parseWriteRequest(QLatin1String(r.write), context, &w, &error);
        if (r.words.empty()) {
            EXPECT_FALSE(ok) << r.write;
            continue;
        }
        ASSERT_TRUE(ok) << r.write << ": " << error.toStdString();
        QByteArray expected;
        for (const uint16_t word : r.words) expected += wordBytes(word);
        EXPECT_EQ(w.value, expected) << r.write;
        EXPECT_EQ(w.text.toStdString(), r.text);
    }
    WriteRequest refused;
    EXPECT_FALSE(parseWriteRequest(QStringLiteral("temp=3276.8"), context, &refused, &error));
    EXPECT_EQ(error.toStdString(),
              "write 'temp=3276.8': '3276.8' is outside -3276.8..3276.7 °C (raw 32768; s16 holds -32768..32767)");
    // The read-back of a label's write is shown in plant units, an address's raw.
    WriteRequest byLabel, byAddress;
    ASSERT_TRUE(parseWriteRequest(QStringLiteral("temp=21.5"), context, &byLabel, &error));
    ASSERT_TRUE(parseWriteRequest(QStringLiteral("D100=215"), context, &byAddress, &error));
    EXPECT_EQ(plantTexts(byLabel.shownFormat, byLabel.shownTerms, wordBytes(215), 1), QStringList{QStringLiteral("21.5")});
    EXPECT_EQ(plantTexts(byAddress.shownFormat, byAddress.shownTerms, wordBytes(215), 1), QStringList{QStringLiteral("215")});
    // The gateway's set of it: plant values by the label.
    WriteRequest set;
    ASSERT_TRUE(variableWriteRequest(vars[1], {QStringLiteral("-0.995")}, context, &set, &error)) << error.toStdString();
    EXPECT_EQ(set.value, wordBytes(1));
    EXPECT_EQ(set.text.toStdString(), "\"tank level\"=-0.995");
    EXPECT_FALSE(variableWriteRequest(vars[0], {QStringLiteral("21.5x")}, context, &set, &error));
    EXPECT_EQ(error.toStdString(), "write 'temp=21.5x': '21.5x' is not a finite number (-3276.8..3276.7 °C)");
}

// The book shows plant values and the unit goes beside them: the table,
// CSV's last column and JSON's field.
TEST(PlantValues, TheOutputsShowThePlantValueAndItsUnit) {
    const DriverApi api = fakeDriver();
    const QVector<ProjectVar> vars =
        projectOf(api, "D 0 temp s16 scale=0.1 unit=°C decimals=1\nD 1 count\nD 2 2 pair s16 scale=0.5\nD 4 f f32\n");
    ASSERT_EQ(vars.size(), 4);
    g_image = wordBytes(static_cast<uint16_t>(-400)) + wordBytes(7) + wordBytes(3) + wordBytes(static_cast<uint16_t>(-1)) +
              floatBytes(std::numeric_limits<float>::quiet_NaN());
    PlannedBlock block;
    block.item.familyName = QStringLiteral("D");
    block.item.address = 0;
    block.item.count = 6;
    block.item.station = 1;
    PlanBook book;
    book.setPlan({block}, vars);
    book.replied(0, true, false, api);
    EXPECT_EQ(book.show(0).values, QStringList{QStringLiteral("-40.0")});
    EXPECT_EQ(book.show(2).values, QStringList({QStringLiteral("1.5"), QStringLiteral("-0.5")}));
    ShownValue peeked;
    book.peek(0, &peeked);
    EXPECT_TRUE(peeked.values.isEmpty());
    EXPECT_EQ(peeked.raw, wordBytes(static_cast<uint16_t>(-400)));
    EXPECT_TRUE(peeked.known);

    const QByteArray table = formatValueOutput(OutputFormat::Table, vars, book, LineState(), false);
    EXPECT_TRUE(table.contains("s16    -40.0 °C\n")) << table.constData();
    EXPECT_TRUE(table.contains("u16    7\n")) << table.constData();
    EXPECT_EQ(formatValueOutput(OutputFormat::Csv, vars, book, LineState(), false),
              QByteArray("label,station,family,address,format,known,stale,value,split,unit\n"
                         "temp,1,D,0,s16,1,0,-40.0,0,°C\n"
                         "count,1,D,1,u16,1,0,7,0,\n"
                         "pair,1,D,2,s16,1,0,1.5 -0.5,0,\n"
                         "f,1,D,4,f32,1,0,nan,0,\n"));
    const QByteArray json = formatValueOutput(OutputFormat::Json, vars, book, LineState(), false);
    EXPECT_TRUE(json.contains("\"unit\": \"°C\"")) << json.constData();
    EXPECT_TRUE(json.contains("\"values\": [\n                -40\n")) << json.constData();
    // A value that is no finite number is a string: null is a value never read.
    EXPECT_TRUE(json.contains("\"values\": [\n                \"nan\"\n")) << json.constData();
}

}  // namespace
