// SPDX-License-Identifier: Apache-2.0
// A value's quality: one word a case, from what the plan book shows and
// what the run knows of the line, and the same word in every output that
// says it (the live view's mark, the table, CSV and JSON at the end, the
// value log, the stats file); the time a value was last good. Expected
// words and marks are literal strings.
#include "host/project/plan_book.h"
#include "host/run/value_log.h"
#include "host/run/value_output.h"
#include "host/run/value_quality.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

namespace {

using namespace host;

// What the plan book shows, in words: "all" values known, "some" or
// "none"; "given-up" (a value known comes from a block given up on its
// last visit), "split", and an exception code ("02").
ShownValue shownOf(const char *words) {
    const QStringList w = QString::fromLatin1(words).split(QLatin1Char(' '));
    ShownValue s;
    s.known = w.contains(QStringLiteral("all"));
    s.someKnown = s.known || w.contains(QStringLiteral("some"));
    s.stale = w.contains(QStringLiteral("given-up"));
    s.split = w.contains(QStringLiteral("split"));
    for (const QString &word : w)
        if (word.startsWith(QLatin1Char('0'))) s.exception = word.toInt(nullptr, 16);
    return s;
}

TEST(ValueQuality, OneWordAndOneMarkForEachCase) {
    const struct Row {
        const char *shown;  // shownOf()
        const char *line;   // "silent": its station; "lost": the port
        const char *word;
        const char *mark;   // of a value of station 3
    } rows[] = {
        {"all", "", "good", ""},
        {"all split", "", "split", "(split: its words read in two requests)"},
        {"none", "", "unknown", ""},
        {"none split", "", "unknown", ""},
        {"all given-up", "", "stale", "(stale: last read given up)"},
        {"all given-up split", "", "stale", "(stale: last read given up)"},
        {"all given-up 02", "", "stale", "(refused by the controller: illegal data address (02))"},
        {"none 02", "", "unknown", "(refused by the controller: illegal data address (02))"},
        {"none 04", "silent", "unknown", "(failed at the controller: server device failure (04))"},
        // Read well, then its station fell silent or the port went away:
        // stale at once, before any block of it is given up.
        {"all", "silent", "stale", "(stale: no reply from station 3)"},
        {"all split", "silent", "stale", "(stale: no reply from station 3)"},
        {"all", "lost", "stale", "(stale: the port is lost)"},
        {"all given-up", "silent lost", "stale", "(stale: the port is lost)"},
        {"none", "silent", "unknown", "(unknown: no reply from station 3)"},
        {"none", "lost", "unknown", "(unknown: the port is lost)"},
        // Some values known, others never read.
        {"some", "", "unknown", ""},
        {"some", "silent", "stale", "(stale: no reply from station 3)"},
        {"some given-up", "", "stale", "(stale: last read given up)"},
    };
    for (const Row &row : rows) {
        const QString line = QLatin1String(row.line);
        const ValueQuality q = valueQuality(shownOf(row.shown), line.contains(QLatin1String("silent")),
                                            line.contains(QLatin1String("lost")));
        EXPECT_EQ(qualityName(q.quality).toStdString(), row.word) << row.shown << ", " << row.line;
        EXPECT_EQ(qualityMark(q, 3).toStdString(), row.mark) << row.shown << ", " << row.line;
    }
}

// Last good is the end of the last cycle that read the value well: not
// moved by a cycle that finds it split or stale, and kept while a station
// is silent; a value is stale at once between cycles, good again only at
// the end of a cycle.
TEST(ValueQuality, LastGoodMovesOnlyWithAGoodCycle) {
    const struct Step {
        bool cycleEnd;  // else a change of the line between cycles
        Quality quality;
        qint64 nowMs;
        bool changed;
        const char *word;
        qint64 lastGoodMs;
    } steps[] = {
        {true, Quality::Unknown, 1000, false, "unknown", 0},
        {true, Quality::Split, 2000, true, "split", 0},
        {true, Quality::Good, 3000, true, "good", 3000},
        {true, Quality::Good, 4000, false, "good", 4000},
        {false, Quality::Stale, 4500, true, "stale", 4000},  // the port lost
        {true, Quality::Stale, 5000, false, "stale", 4000},
        {false, Quality::Good, 5500, false, "stale", 4000},  // the port back, nothing read yet
        {true, Quality::Good, 6000, true, "good", 6000},
        {false, Quality::Unknown, 6500, false, "good", 6000},
    };
    QualityTrack track;
    EXPECT_EQ(qualityName(track.quality()).toStdString(), "unknown");
    for (const Step &s : steps) {
        const bool changed = s.cycleEnd ? track.cycleEnded(s.quality, s.nowMs) : track.lineChanged(s.quality);
        EXPECT_EQ(changed, s.changed) << "at " << s.nowMs;
        EXPECT_EQ(qualityName(track.quality()).toStdString(), s.word) << "at " << s.nowMs;
        EXPECT_EQ(track.lastGoodMs(), s.lastGoodMs) << "at " << s.nowMs;
    }
}

// A front end that looks at a value only when something about it changed
// learns from its blocks until when it was read well: lastGoodMs() moves
// to that, never back.
TEST(ValueQuality, LastGoodFromTheBlocksMovesOnlyForward) {
    QualityTrack track;
    track.cycleEnded(Quality::Good, 3000);
    track.readWellAt(5000);
    EXPECT_EQ(track.lastGoodMs(), 5000);
    track.readWellAt(4000);
    EXPECT_EQ(track.lastGoodMs(), 5000);
    EXPECT_TRUE(track.lineChanged(Quality::Stale));
    EXPECT_EQ(track.lastGoodMs(), 5000);
    EXPECT_FALSE(track.cycleEnded(Quality::Stale, 6000));
    EXPECT_EQ(track.lastGoodMs(), 5000);
}

// A fake image of "D" words, the same at every station.
QByteArray g_words;
int32_t wordsGet(QString *, int32_t address, int32_t, QByteArray *out, int32_t count) {
    *out = g_words.mid(2 * address, 2 * count);
    return count;
}

// Every output of a variable's values says one quality for it: a plan
// book after some replies, with the port and the stations as the row says.
TEST(ValueQuality, EveryOutputSaysTheSameWord) {
    enum Reply { Good, GivenUp, Refused };
    struct Event {
        int block;
        Reply reply;
    };
    const struct Row {
        const char *what;
        int station;
        int address;  // D address of its first word
        int units;
        ValueFormat format;
        QVector<int> blockUnits;  // blocks one after another from address, of these units
        QVector<Event> events;
        bool silent;
        bool lost;
        const char *word;
        const char *mark;
        const char *value;  // in the table, the stats file (as read) and the live view
    } rows[] = {
        {"read well", 1, 0, 1, ValueFormat::U16, {1}, {{0, Good}}, false, false, "good", "", "12345"},
        {"given up on its last read", 1, 0, 1, ValueFormat::U16, {1}, {{0, Good}, {0, GivenUp}}, false, false,
         "stale", "(stale: last read given up)", "12345"},
        {"read well, then its station silent", 2, 0, 1, ValueFormat::U16, {1}, {{0, Good}}, true, false, "stale",
         "(stale: no reply from station 2)", "12345"},
        {"read well, then the port lost", 1, 0, 1, ValueFormat::U16, {1}, {{0, Good}}, false, true, "stale",
         "(stale: the port is lost)", "12345"},
        {"never read, its station silent", 3, 0, 1, ValueFormat::U16, {1}, {{0, GivenUp}}, true, false, "unknown",
         "(unknown: no reply from station 3)", "?"},
        {"refused, never read", 1, 0, 1, ValueFormat::U16, {1}, {{0, Refused}}, false, false, "unknown",
         "(refused by the controller: illegal data address (02))", "?"},
        {"its words from two requests", 1, 0, 2, ValueFormat::U32, {1, 1}, {{0, Good}, {1, Good}}, false, false,
         "split", "(split: its words read in two requests)", "12345"},
        {"its words from two requests, never read", 1, 0, 2, ValueFormat::U32, {1, 1}, {}, false, false,
         "unknown", "", "?"},
        {"two values, one read and given up, one never read", 1, 0, 2, ValueFormat::U16, {1, 1},
         {{0, Good}, {0, GivenUp}}, false, false, "stale", "(stale: last read given up)", "12345 ?"},
        // Nothing of it is shown: no value of it is stale.
        {"one word of a 32-bit value read and given up, the other never read", 1, 0, 2, ValueFormat::U32, {1, 1},
         {{0, Good}, {0, GivenUp}}, false, false, "unknown", "", "?"},
    };
    g_words = QByteArray::fromHex("3930" "0000" "0000");  // D0 = 12345
    DriverApi api;
    api.getRegisterData = &wordsGet;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ProjectVar v;
        v.station = row.station;
        v.family = QStringLiteral("D");
        v.address = row.address;
        v.addressText = QString::number(row.address);
        v.units = row.units;
        v.format = row.format;
        v.valueCount = row.units / unitsPerValue(row.format);
        v.label = QStringLiteral("v");
        QVector<PlannedBlock> blocks;
        int address = row.address;
        for (const int units : row.blockUnits) {
            PlannedBlock b;
            b.item.familyName = QStringLiteral("D");
            b.item.address = address;
            b.item.count = units;
            b.item.station = row.station;
            blocks.append(b);
            address += units;
        }
        PlanBook book;
        book.setPlan(blocks, {v});
        for (const Event &e : row.events)
            book.replied(e.block, e.reply == Good, e.reply != Good, api, e.reply == Refused ? 2 : 0);
        LineState line;
        line.portLost = row.lost;
        if (row.silent) line.silentStations = {row.station};
        const QString word = QLatin1String(row.word);
        const bool readNow = word == QLatin1String("good") || word == QLatin1String("split");

        // The live view's mark.
        EXPECT_EQ(qualityMark(valueQuality(book.show(0), v.station, line), v.station).toStdString(), row.mark);
        // The stats file: a value not confirmed now goes to stale_value.
        const QString where = QStringLiteral("%1.D.%2").arg(row.station).arg(row.address);
        const QString stats = QString::fromUtf8(statsValueLines({v}, book, line));
        EXPECT_TRUE(stats.contains(QStringLiteral("quality.%1=%2\n").arg(where, word))) << stats.toStdString();
        const QString value = QLatin1String(row.value);
        if (word == QLatin1String("stale")) {
            EXPECT_TRUE(stats.contains(QStringLiteral("stale_value.%1=%2\n").arg(where, value))) << stats.toStdString();
            EXPECT_TRUE(stats.startsWith(QStringLiteral("value.%1=?").arg(where))) << stats.toStdString();
        } else {
            EXPECT_TRUE(stats.startsWith(QStringLiteral("value.%1=%2\n").arg(where, value))) << stats.toStdString();
        }
        // The value log: the value only when it is read now.
        ValueLog log;
        QString error;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("values%1.csv").arg(n++));
        ASSERT_TRUE(log.open(path, {v}, false, &error)) << error.toStdString();
        ASSERT_TRUE(log.appendRow(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC), {v}, book, line, &error));
        log.close();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(file.readAll()).section(QLatin1Char('\n'), 1, 1).toStdString(),
                  QStringLiteral("1970-01-01T00:00:00.000Z,%1,%2").arg(readNow ? value : QString(), word).toStdString());
        // The table marks stale and split.
        const QString table = QString::fromUtf8(formatValueOutput(OutputFormat::Table, {v}, book, line, false));
        const QString suffix = word == QLatin1String("stale")   ? QStringLiteral(" (stale)")
                               : word == QLatin1String("split") ? QStringLiteral(" (split)")
                                                                : QString();
        EXPECT_TRUE(table.endsWith(value + suffix + QLatin1Char('\n'))) << table.toStdString();
        // CSV and JSON: stale is the quality's.
        const QStringList csv = QString::fromUtf8(formatValueOutput(OutputFormat::Csv, {v}, book, line, false))
                                    .section(QLatin1Char('\n'), 1, 1)
                                    .split(QLatin1Char(','));
        ASSERT_EQ(csv.size(), 10) << csv.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(csv[6].toStdString(), word == QLatin1String("stale") ? "1" : "0");
        const QJsonObject json = QJsonDocument::fromJson(formatValueOutput(OutputFormat::Json, {v}, book, line, false))
                                     .object()[QStringLiteral("variables")]
                                     .toArray()[0]
                                     .toObject();
        EXPECT_EQ(json[QStringLiteral("stale")].toBool(), word == QLatin1String("stale"));
    }
}

}  // namespace
