// SPDX-License-Identifier: Apache-2.0
// The files of a run and the queue of its writes: the stats file replaced as
// a whole, the write log appended across runs, neither following a link put
// in their place; a bounded write queue whose backlog a stop releases; a
// project file that holds a NUL byte refused with its line.
#include "host/project/driver_api.h"
#include "host/run/output_file.h"
#include "host/project/project_file.h"
#include "host/run/write_tracker.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

namespace {

using namespace host;

QByteArray contents(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
    return f.readAll();
}

void put(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray local(const QString &path) { return QFile::encodeName(path); }

// What stands in a shared folder where the host is told to write: a link to
// another user's file, a FIFO, a folder, a second name of another file.
struct Planted {
    explicit Planted(const QString &dir) : victim(dir + QStringLiteral("/victim")) {
        put(victim, "the victim's own\n");
        EXPECT_EQ(::symlink(local(victim).constData(), local(dir + QStringLiteral("/link")).constData()), 0);
        EXPECT_EQ(::link(local(victim).constData(), local(dir + QStringLiteral("/second-name")).constData()), 0);
        EXPECT_EQ(::mkfifo(local(dir + QStringLiteral("/fifo")).constData(), 0600), 0);
        EXPECT_TRUE(QDir(dir).mkdir(QStringLiteral("folder")));
    }
    QString victim;
    const QStringList names{QStringLiteral("link"), QStringLiteral("second-name"), QStringLiteral("fifo"),
                            QStringLiteral("folder")};
};

TEST(OutputFiles, TheStatsFileIsReplacedWholeAndNoPlantedFileIsWritten) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Planted planted(dir.path());
    for (const QString &name : planted.names) {
        const QString path = dir.path() + QLatin1Char('/') + name;
        QString error;
        EXPECT_FALSE(outputPathUsable(path, &error)) << name.toStdString();
        error.clear();
        EXPECT_FALSE(replaceFile(path, "requests=1\n", &error)) << name.toStdString();
        EXPECT_TRUE(error.startsWith(QStringLiteral("cannot write ") + path)) << error.toStdString();
    }
    EXPECT_EQ(contents(planted.victim), QByteArray("the victim's own\n"));
    struct stat st;
    ASSERT_EQ(::lstat(local(dir.path() + QStringLiteral("/link")).constData(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A file of its own is replaced by a new one: a reader of the old file
    // still sees it whole, the new one holds all of the new text, the mode
    // is kept, and nothing is left beside it.
    const QString stats = dir.path() + QStringLiteral("/host.stats");
    put(stats, "requests=7\ngood=7\n");
    ASSERT_EQ(::chmod(local(stats).constData(), 0640), 0);
    QFile old(stats);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    QString error;
    ASSERT_TRUE(outputPathUsable(stats, &error)) << error.toStdString();
    ASSERT_TRUE(replaceFile(stats, "requests=1\n", &error)) << error.toStdString();
    EXPECT_EQ(contents(stats), QByteArray("requests=1\n"));
    EXPECT_EQ(old.readAll(), QByteArray("requests=7\ngood=7\n"));
    ASSERT_EQ(::stat(local(stats).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                        QDir::NoDotAndDotDot);
    EXPECT_EQ(left.size(), planted.names.size() + 2) << left.join(QLatin1Char(' ')).toStdString();
    // A file not there yet is made; a folder that is not there is an error.
    EXPECT_TRUE(replaceFile(dir.path() + QStringLiteral("/new.stats"), "x=1\n", &error));
    EXPECT_EQ(contents(dir.path() + QStringLiteral("/new.stats")), QByteArray("x=1\n"));
    EXPECT_FALSE(replaceFile(dir.path() + QStringLiteral("/none/new.stats"), "x=1\n", &error));
    EXPECT_FALSE(outputPathUsable(dir.path() + QStringLiteral("/none/new.stats"), &error));
}

TEST(OutputFiles, TheWriteLogKeepsEarlierRunsAndNoPlantedFileIsWritten) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Planted planted(dir.path());
    for (const QString &name : planted.names) {
        AppendFile log;
        QString error;
        // A FIFO without a reader is refused at once, not waited on.
        EXPECT_FALSE(log.open(dir.path() + QLatin1Char('/') + name, &error)) << name.toStdString();
        EXPECT_FALSE(log.isOpen());
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_EQ(contents(planted.victim), QByteArray("the victim's own\n"));

    const QString path = dir.path() + QStringLiteral("/host.writes");
    for (const char *record : {"write.0.state=done\n", "write.0.state=not sent\n"}) {
        AppendFile log;
        QString error;
        ASSERT_TRUE(log.open(path, &error)) << error.toStdString();
        ASSERT_TRUE(log.append(record, &error)) << error.toStdString();
    }
    EXPECT_EQ(contents(path), QByteArray("write.0.state=done\nwrite.0.state=not sent\n"));
}

// A driver that takes every write.
int32_t takeWrite(QString *, int32_t, int32_t, QByteArray *, int32_t) { return 1; }

WriteRequest dWrite(int address) {
    WriteRequest w;
    w.text = QStringLiteral("D%1=1").arg(address);
    w.family = QStringLiteral("D");
    w.addressText = QString::number(address);
    w.address = address;
    w.count = 1;
    w.valueCount = 1;
    w.value = QByteArray("\x01\x00", 2);
    return w;
}

QList<QByteArray> logLines(const QString &path) {
    QList<QByteArray> lines = contents(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The driver refuses a write its list cannot hold whole and calls it back
// given up at once, with the key every write carries. That callback is the
// refused write's: the write handed over after it stays in flight and ends
// by its own callback (it was marked given up by the other's).
int32_t g_setCalls = 0;
int32_t refuseFirstWrite(QString *, int32_t, int32_t, QByteArray *, int32_t) { return g_setCalls++ == 0 ? 0 : 1; }
int32_t noReadBack(VarItem *) { return 0; }

TEST(WriteQueue, ARefusedWritesCallbackIsNotTakenForTheNextWrites) {
    DriverApi api;
    api.setRegisterData = &refuseFirstWrite;
    api.addListOnceReadVar = &noReadBack;
    g_setCalls = 0;
    WriteTracker writes;
    writes.setApi(&api);
    QString error;
    ASSERT_TRUE(writes.add(dWrite(0), &error));
    ASSERT_TRUE(writes.add(dWrite(1), &error));
    EXPECT_EQ(writes.submit(), QStringList{QStringLiteral("write D0=1 refused by the driver")});
    EXPECT_TRUE(writes.writing());
    // The driver's callback for the refusal, heard after submit().
    EXPECT_TRUE(writes.callback(0, 0, brannoc_wq::StatusGivenUp).isEmpty());
    writes.submitHeard();
    EXPECT_TRUE(writes.writing());
    EXPECT_EQ(writes.callback(0, 0, brannoc_wq::StatusDone), QStringLiteral("write D1=1 done"));
    EXPECT_EQ(writes.notDone(), 1);
    // A refusal the driver did not call back (an unknown family) leaves
    // nothing to wait for: the next write's give-up is its own.
    g_setCalls = 0;
    ASSERT_TRUE(writes.add(dWrite(2), &error));
    ASSERT_TRUE(writes.add(dWrite(3), &error));
    writes.submit();
    writes.submitHeard();
    EXPECT_EQ(writes.callback(0, 0, brannoc_wq::StatusGivenUp), QStringLiteral("write D3=1 given up; outcome unknown"));
}

// A write is refused by the controller only when it said so every time:
// every attempt of every frame given up answered 01, 02 or 03, and no frame
// of the write done. Otherwise it may be on the controller: given up (the
// exception named) and read back (here the read-back cannot be queued, so
// the outcome stays unknown).
TEST(WriteQueue, RefusedByTheControllerOnlyWhenEveryAttemptWasRefused) {
    DriverApi api;
    api.setRegisterData = &takeWrite;
    api.addListOnceReadVar = &noReadBack;
    struct Frame {
        bool done;
        int exception;
        bool refusedEveryAttempt;
    };
    const struct {
        QVector<Frame> frames;
        const char *outcome;
    } rows[] = {
        {{{false, 0x02, true}}, "write D0=1 refused by the controller: illegal data address (02)"},
        {{{false, 0x01, true}}, "write D0=1 refused by the controller: illegal function (01)"},
        // One attempt timed out, the last was refused.
        {{{false, 0x02, false}}, "write D0=1 given up after exception illegal data address (02); outcome unknown"},
        // Busy, failed: the controller may have acted.
        {{{false, 0x06, false}}, "write D0=1 given up after exception server device busy (06); outcome unknown"},
        {{{false, 0x04, false}}, "write D0=1 given up after exception server device failure (04); outcome unknown"},
        // A run whose first block was done is partly on the controller.
        {{{true, 0, false}, {false, 0x02, true}},
         "write D0=1 given up after exception illegal data address (02); outcome unknown"},
        // Two blocks, both refused every time.
        {{{false, 0x03, true}, {false, 0x03, true}}, "write D0=1 refused by the controller: illegal data value (03)"},
        // No reply at all.
        {{{false, 0, false}}, "write D0=1 given up; outcome unknown"},
    };
    for (const auto &r : rows) {
        WriteTracker writes;
        writes.setApi(&api);
        QString error;
        ASSERT_TRUE(writes.add(dWrite(0), &error));
        writes.submit();
        writes.submitHeard();
        for (const Frame &f : r.frames) {
            if (f.done)
                writes.frameDone();
            else
                writes.frameGivenUp(f.exception, f.refusedEveryAttempt);
        }
        EXPECT_EQ(writes.callback(0, 0, brannoc_wq::StatusGivenUp), QLatin1String(r.outcome));
        EXPECT_EQ(writes.notDone(), 1);
        EXPECT_FALSE(writes.inFlight()) << r.outcome;
    }
}

// A write given up after an exception 04 or 06 (or a time-out) may have been
// carried out: its read-back settles it. Finding the value written, the
// outcome is that the controller holds it: not a write not done, the note
// and the state say so once and alike. Finding another value, or no
// answer, it stays not done.
int32_t takeReadBack(VarItem *) { return 1; }
QByteArray g_held;
int32_t holdWhatWasSet(QString *, int32_t, int32_t, QByteArray *data, int32_t) {
    *data = g_held;
    return 1;
}

TEST(WriteQueue, AReadBackFindingTheValueWrittenIsTheOutcome) {
    DriverApi api;
    api.setRegisterData = &takeWrite;
    api.addListOnceReadVar = &takeReadBack;
    api.getRegisterData = &holdWhatWasSet;
    const struct {
        int exception;
        const char *held;  // the read-back's bytes; null: the read-back failed
        const char *outcome;
        int notDone;
    } rows[] = {
        {0x04, "\x01\x00", "given up after exception server device failure (04); controller holds 1 (the value written)", 0},
        {0x06, "\x01\x00", "given up after exception server device busy (06); controller holds 1 (the value written)", 0},
        {0, "\x01\x00", "given up; controller holds 1 (the value written)", 0},
        {0x04, "\x07\x00", "given up after exception server device failure (04); controller holds 7 (not the value written)", 1},
        {0x06, nullptr, "given up after exception server device busy (06); outcome unknown", 1},
    };
    for (const auto &r : rows) {
        WriteTracker writes;
        writes.setApi(&api);
        QString error;
        ASSERT_TRUE(writes.add(dWrite(0), &error));
        writes.submit();
        writes.submitHeard();
        writes.frameGivenUp(r.exception, false);
        const QString given = writes.callback(0, 0, brannoc_wq::StatusGivenUp);
        EXPECT_TRUE(given.endsWith(QLatin1String("; reading back"))) << given.toStdString();
        g_held = r.held ? QByteArray(r.held, 2) : QByteArray();
        const QString read = writes.callback(WriteTracker::kReadBackKey, 0,
                                             r.held ? brannoc_wq::StatusDone : brannoc_wq::StatusGivenUp);
        EXPECT_EQ(read, QStringLiteral("write D0=1 ") + QLatin1String(r.outcome));
        EXPECT_EQ(writes.summaries(-1), QStringList{QStringLiteral("D0=1: ") + QLatin1String(r.outcome)});
        EXPECT_EQ(writes.notDone(), r.notDone) << r.outcome;
        EXPECT_TRUE(writes.lines().contains(QByteArray("write.0.state=") + r.outcome)) << writes.lines().constData();
    }
}

// A front end that answers for each write (the gateway) hears every write
// once, when its outcome is known: a give-up only after its read-back, the
// writes a stop ends as incomplete and not sent; and with the tag it gave.

TEST(WriteQueue, EachOutcomeIsHeardOnceWhenItIsKnown) {
    DriverApi api;
    api.setRegisterData = &refuseFirstWrite;
    api.addListOnceReadVar = &takeReadBack;
    api.getRegisterData = &holdWhatWasSet;
    g_held = QByteArray("\x07\x00", 2);
    g_setCalls = 0;
    WriteTracker writes;
    writes.setApi(&api);
    QStringList heard;
    writes.setFinishedHook([&](const WriteRecord &w) {
        heard << QStringLiteral("%1 %2").arg(w.tag).arg(writeStateText(w));
    });
    QString error;
    for (quint64 tag = 1; tag <= 5; ++tag) ASSERT_TRUE(writes.add(dWrite(static_cast<int>(tag)), &error, tag));
    writes.submit();  // 1 refused by the driver, 2 on the line
    writes.submitHeard();
    writes.callback(0, 0, brannoc_wq::StatusDone);
    writes.submit();  // 3 on the line
    writes.submitHeard();
    writes.callback(0, 0, brannoc_wq::StatusGivenUp);
    EXPECT_EQ(heard, (QStringList{QStringLiteral("1 refused"), QStringLiteral("2 done")}));  // 3 is read back
    writes.callback(WriteTracker::kReadBackKey, 2, brannoc_wq::StatusDone);
    writes.submit();  // 4 on the line; 5 waits
    writes.submitHeard();
    writes.stop();
    EXPECT_EQ(heard, (QStringList{QStringLiteral("1 refused"), QStringLiteral("2 done"),
                                  QStringLiteral("3 given up; controller holds 7 (not the value written)"),
                                  QStringLiteral("4 incomplete; may already be on the controller"),
                                  QStringLiteral("5 not sent")}));
}

// A write given up while its station answered nothing (its read-back had no
// answer either) waits; when that station answers again it is read back
// once more, before any write that waits, and what the controller holds
// then is heard with the write's number, tag and time, in the log and in
// the messages. At most 256 wait at once; the others are counted and said
// when their station answers. Another station's writes wait for their own.
int32_t holdOne(QString *, int32_t address, int32_t, QByteArray *data, int32_t) {
    *data = address == 3 ? QByteArray("\x01\x00", 2) : QByteArray("\x07\x00", 2);
    return 1;
}

TEST(WriteQueue, WritesGivenUpWhileTheirStationWasQuietAreReadBackWhenItAnswersAgain) {
    DriverApi api;
    api.setRegisterData = &takeWrite;
    api.addListOnceReadVar = &takeReadBack;
    api.getRegisterData = &holdOne;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/host.writes");
    AppendFile log;
    QString error;
    ASSERT_TRUE(log.open(path, &error)) << error.toStdString();
    WriteTracker writes;
    writes.setApi(&api);
    ASSERT_TRUE(writes.setLog(&log, &error));
    bool quiet = true;
    writes.setQuietCheck([&](int) { return quiet; });
    QStringList heard;
    QVector<int> finishedKept;
    writes.setFinishedHook([&](const WriteRecord &w) { finishedKept << (w.laterReadBack ? 1 : 0); });
    writes.setLaterHook([&](const LaterReadBack &l) {
        heard << QStringLiteral("%1 %2 %3").arg(l.number).arg(l.tag).arg(l.outcome);
    });
    auto giveUp = [&](WriteRequest w, quint64 tag) {
        ASSERT_TRUE(writes.add(w, &error, tag));
        writes.submit();
        writes.submitHeard();
        writes.callback(0, 0, brannoc_wq::StatusGivenUp);
        writes.callback(WriteTracker::kReadBackKey, writes.queued() - 1, brannoc_wq::StatusGivenUp);
    };
    // Station 2 first, then 300 writes to station 1, the fourth (D3) of
    // which the controller holds.
    WriteRequest other = dWrite(50);
    other.station = 2;
    giveUp(other, 1000);
    for (int i = 0; i < 300; ++i) giveUp(dWrite(i), static_cast<quint64>(i + 1));
    EXPECT_EQ(writes.laterWaiting(), 256);
    EXPECT_EQ(finishedKept.count(1), 256);
    EXPECT_EQ(finishedKept.count(0), 45);
    EXPECT_FALSE(writes.readyToSubmit());
    // A write waits behind the read-backs that are due.
    ASSERT_TRUE(writes.add(dWrite(999), &error, 999));
    EXPECT_EQ(writes.stationAnswers(1),
              QStringLiteral("45 more writes given up while station 1 did not answer are not read back again (at "
                             "most 256 wait for that at once); their outcome stays unknown"));
    quiet = false;
    QStringList messages;
    while (writes.readyToSubmit() && !writes.writing()) {
        writes.submit();
        writes.submitHeard();
        if (writes.writing()) break;
        messages << writes.callback(WriteTracker::kReadBackKey, WriteTracker::kLaterReadBackRef, brannoc_wq::StatusDone);
    }
    ASSERT_EQ(heard.size(), 255);  // station 2's one still waits
    EXPECT_EQ(heard[0], QStringLiteral("1 1 later read back: controller holds 7 (not the value written)"));
    EXPECT_EQ(heard[3], QStringLiteral("4 4 later read back: controller holds 1 (the value written)"));
    EXPECT_TRUE(messages[3].contains(QRegularExpression(
        QStringLiteral("^write D3=1 \\(asked \\d\\d:\\d\\d:\\d\\d\\) later read back: controller holds 1 \\(the value written\\)$"))))
        << messages[3].toStdString();
    EXPECT_TRUE(writes.writing());  // D999 went out only after them
    EXPECT_EQ(writes.laterWaiting(), 1);
    const QList<QByteArray> lines = logLines(path);
    EXPECT_TRUE(lines.contains("write.4.later=later read back: controller holds 1 (the value written)"));
    const QRegularExpression later(QStringLiteral("^write\\.\\d+\\.later=later read back: controller holds [17] "));
    const QRegularExpression asked(QStringLiteral("^write\\.\\d+\\.asked=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    int laterLines = 0, askedLines = 0;
    for (const QByteArray &line : lines) {
        laterLines += later.match(QString::fromUtf8(line)).hasMatch() ? 1 : 0;
        askedLines += asked.match(QString::fromUtf8(line)).hasMatch() ? 1 : 0;
    }
    EXPECT_EQ(laterLines, 255);
    EXPECT_EQ(askedLines, 255);
    writes.callback(0, 0, brannoc_wq::StatusDone);
    EXPECT_EQ(writes.stop(), QStringList{QStringLiteral("1 write given up while its station did not answer was not "
                                                        "read back again: its outcome stays unknown")});
}

// A write whose turn comes later than the max age after it was asked is not
// handed to the driver: expired, not done; on the tracker's own clock.
int g_setRegisterCalls = 0;
int32_t countWrite(QString *, int32_t, int32_t, QByteArray *, int32_t) {
    ++g_setRegisterCalls;
    return 1;
}

TEST(WriteQueue, AWriteOlderThanTheMaxAgeAtItsTurnIsNotSent) {
    DriverApi api;
    api.setRegisterData = &countWrite;
    g_setRegisterCalls = 0;
    qint64 nowNs = 1000;
    WriteTracker writes;
    writes.setApi(&api);
    writes.setClock([&] { return nowNs; });
    writes.setMaxAge(30LL * 1000000000);
    QStringList heard;
    writes.setFinishedHook([&](const WriteRecord &w) { heard << writeStateText(w); });
    QString error;
    writes.addGiven(dWrite(0));
    ASSERT_TRUE(writes.add(dWrite(1), &error, 1));
    ASSERT_TRUE(writes.add(dWrite(2), &error, 2));
    nowNs += 30LL * 1000000000;  // exactly the max age: still sent
    EXPECT_TRUE(writes.submit().isEmpty());
    EXPECT_EQ(g_setRegisterCalls, 1);
    nowNs += 1;
    writes.callback(0, 0, brannoc_wq::StatusDone);
    ASSERT_TRUE(writes.add(dWrite(3), &error, 3));
    const QStringList messages = writes.submit();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("write D1=1 expired; not sent (asked ")))
        << messages[0].toStdString();
    EXPECT_TRUE(messages[0].endsWith(QStringLiteral(", 30 s before its turn; --write-max-age 30 s)")))
        << messages[0].toStdString();
    EXPECT_EQ(g_setRegisterCalls, 2);  // D3, asked just now
    EXPECT_EQ(heard, (QStringList{QStringLiteral("done"), QStringLiteral("expired; not sent"),
                                  QStringLiteral("expired; not sent")}));
    EXPECT_EQ(writes.expired(), 2);
    EXPECT_EQ(writes.notDone(), 2);
    // 0: no limit.
    writes.setMaxAge(0);
    writes.callback(0, 0, brannoc_wq::StatusDone);
    ASSERT_TRUE(writes.add(dWrite(4), &error, 4));
    nowNs += 3600LL * 1000000000;
    writes.submit();
    EXPECT_EQ(g_setRegisterCalls, 3);
}

// On a dead line typed writes pile up: the queue takes 1,024 and refuses
// the next, saying why; a stop ends them all at once, and every one reaches
// the log in order, once, after the run's start line.
TEST(WriteQueue, IsBoundedAndAStopReleasesTheBacklogInOrder) {
    DriverApi api;
    api.setRegisterData = &takeWrite;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/host.writes");
    AppendFile log;
    QString error;
    ASSERT_TRUE(log.open(path, &error)) << error.toStdString();
    WriteTracker writes;
    writes.setApi(&api);
    ASSERT_TRUE(writes.setLog(&log, &error)) << error.toStdString();
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(writes.add(dWrite(i), &error)) << i;
    EXPECT_FALSE(writes.add(dWrite(1024), &error));
    EXPECT_EQ(error, QStringLiteral("write D1024=1 refused: 1024 writes wait already, the most the host queues "
                                    "(while the queue stays full, further refusals are counted, not shown)"));
    // Input without end (a pipe) does not flood the messages: the next
    // refusals are counted and said once there is room.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(writes.add(dWrite(1024), &error));
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    }
    EXPECT_EQ(writes.refused(), 6);
    EXPECT_TRUE(writes.submit().isEmpty());  // D0 goes to the driver: one place free
    EXPECT_TRUE(writes.add(dWrite(1024), &error)) << error.toStdString();
    EXPECT_FALSE(writes.add(dWrite(1025), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("write D1025=1 refused: 1024 writes wait"))) << error.toStdString();

    EXPECT_EQ(writes.stop(), QStringList{QStringLiteral("5 more typed writes refused while the queue was full")});
    EXPECT_EQ(writes.held(), 0);
    EXPECT_EQ(writes.notDone(), 1025);
    const QList<QByteArray> lines = logLines(path);
    ASSERT_EQ(lines.size(), 1 + 3 * 1025);
    EXPECT_TRUE(lines[0].startsWith("run.start=20")) << lines[0].constData();
    EXPECT_EQ(lines[1], QByteArray("write.0.text=D0=1"));
    EXPECT_EQ(lines[2], QByteArray("write.0.state=incomplete; may already be on the controller"));
    for (int n = 1; n <= 1024; ++n) {
        EXPECT_EQ(lines[3 * n + 1], QStringLiteral("write.%1.text=D%1=1").arg(n).toUtf8());
        EXPECT_EQ(lines[3 * n + 2], QStringLiteral("write.%1.state=not sent").arg(n).toUtf8());
    }
}

// The writes given on the command line are bounded by it alone (some
// hundred thousand short ones fit): a stop releases such a backlog to the
// log in one pass, each write leaving the front in constant time (this
// took minutes, one shift of the whole backlog per write).
TEST(WriteQueue, AStopReleasesAHundredThousandGivenWritesInOnePass) {
    DriverApi api;
    api.setRegisterData = &takeWrite;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/host.writes");
    AppendFile log;
    QString error;
    ASSERT_TRUE(log.open(path, &error)) << error.toStdString();
    WriteTracker writes;
    writes.setApi(&api);
    constexpr int kGiven = 200000;
    for (int i = 0; i < kGiven; ++i) writes.addGiven(dWrite(i % 1000));
    ASSERT_TRUE(writes.setLog(&log, &error));
    writes.submit();
    writes.stop();
    EXPECT_EQ(writes.held(), 0);
    EXPECT_EQ(writes.notDone(), kGiven);
    const QList<QByteArray> lines = logLines(path);
    ASSERT_EQ(lines.size(), 1 + 3 * kGiven);
    EXPECT_EQ(lines.last(), QByteArray("write.199999.callbacks=0:0"));
}

// Without a log the outcomes stay in memory, for the stats file, up to a
// bound; with one they leave as they finish, and should the log fail they
// stay, and the host says so.
TEST(WriteQueue, OutcomesKeptWithoutALogAreBoundedAndAFailedLogLosesNone) {
    DriverApi api;
    api.setRegisterData = &takeWrite;
    WriteTracker kept;
    kept.setApi(&api);
    QString error;
    for (int i = 0; i < WriteTracker::kMaxHeldWithoutLog; ++i) {
        ASSERT_TRUE(kept.add(dWrite(i % 100), &error)) << i;
        kept.submit();
        kept.callback(0, 0, 1);
    }
    EXPECT_EQ(kept.held(), 65536);
    EXPECT_FALSE(kept.add(dWrite(1), &error));
    EXPECT_TRUE(error.contains(QLatin1String("--write-log"))) << error.toStdString();

    // The log can take the start line, one record (59 bytes) and a part of
    // the next.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/host.writes");
    AppendFile log;
    ASSERT_TRUE(log.open(path, &error));
    WriteTracker writes;
    writes.setApi(&api);
    ASSERT_TRUE(writes.setLog(&log, &error));
    const QByteArray start = contents(path);
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = static_cast<rlim_t>(start.size() + 70);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QStringList messages;
    for (int i = 0; i < 3; ++i) {
        writes.add(dWrite(i), &error);
        writes.submit();
        messages << writes.callback(0, 0, 1);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
    EXPECT_EQ(contents(path), start + "write.0.text=D0=1\nwrite.0.state=done\nwrite.0.callbacks=1:1\n");
    EXPECT_EQ(writes.held(), 2);
    EXPECT_TRUE(writes.lines().contains("write.1.state=done\nwrite.1.callbacks=1:1\nwrite.2.text=D2=1\n"))
        << writes.lines().constData();
    EXPECT_TRUE(messages.join(QLatin1Char('\n')).contains(QLatin1String("the write log cannot be written")))
        << messages.join(QLatin1Char('\n')).toStdString();
}

// A file damaged by a power loss (a block of zeros) or no text at all is
// refused at the line of its first NUL, whatever the lines before say.
TEST(ProjectLoader, ANulByteIsRefusedWithItsLine) {
    DriverLibrary library;
    QString error;
    ASSERT_TRUE(library.load(QStringLiteral(BRANNOC_LIBRARY_FILE), &error)) << error.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Row {
        QByteArray bytes;
        int line;  // 0: accepted
    };
    const Row rows[] = {
        {QByteArray("D 0\nD 10 2\n"), 0},
        {QByteArray("D 0\nD 10 2\0\0\0\0\nD 20\n", 20), 2},
        {QByteArray("D 0\n\0\0\0\0", 8), 2},
        {QByteArray("\0D 0\n", 5), 1},
        {QByteArray("D 0 # a comment \0\n", 18), 1},
        {QByteArray("D 0 1 \"lab\0el\"\n", 15), 1},
    };
    for (const Row &r : rows) {
        const QString path = dir.path() + QStringLiteral("/plant.project");
        put(path, r.bytes);
        QVector<ProjectVar> vars;
        error.clear();
        const bool ok = loadProjectFile(path, library.api(), ProjectOptions(), &vars, &error);
        if (r.line == 0) {
            EXPECT_TRUE(ok) << error.toStdString();
            EXPECT_EQ(vars.size(), 2);
            continue;
        }
        EXPECT_FALSE(ok) << r.bytes.toHex().constData();
        EXPECT_EQ(error, QStringLiteral("%1:%2: a NUL byte: the file is damaged or not text").arg(path).arg(r.line));
    }
}

}  // namespace
