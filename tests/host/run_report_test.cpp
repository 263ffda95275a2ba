// SPDX-License-Identifier: Apache-2.0
// What the host core reports of a run and takes from a command line: the
// shared option ranges and the one output vocabulary, the counters by the
// header's result kinds, and the values printed at the end. Result codes
// and texts are literal numbers and strings.
#include "host/run/host_run.h"
#include "host/run/line_options.h"
#include "host/project/plan_book.h"
#include "host/run/run_stats.h"
#include "host/run/value_output.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>

namespace {

using namespace host;

// --language looks for translations beside the application.
struct App {
    // QCoreApplication keeps references to argc and argv, so they are members declared before app:
    // built ahead of it and destroyed after it.
    int argc = 1;
    // Fifteen letters and the closing NUL fill the 16 bytes exactly; a longer name needs a bigger
    // array.
    char name[16] = "host_unit_tests";
    char *argv[1] = {name};
    QCoreApplication app{argc, argv};
};

// A command line parsed with the shared definitions, as a command adds them.
struct Parsed {
    // parse() reports an unknown option by returning false, where process() would print a message
    // and end the test program. The first list entry stands for the program's name, which the
    // parser skips.
    explicit Parsed(const QStringList &args) {
        p.addOptions(driverOptionDefinitions());
        p.addOptions(lineOptionDefinitions());
        parsed = p.parse(QStringList{QStringLiteral("brannoc-host")} + args);
    }
    QCommandLineParser p;
    bool parsed = false;
};

// Each row goes through two readers in turn, first the driver settings and then the line's. A row
// with plan true and run false, such as --parity mark, shows that the first reader leaves that
// check to the second.
TEST(LineOptions, OneSetOfRangesForPlanAndRun) {
    App app;
    struct Case {
        QStringList args;
        bool plan;  // the driver settings a plan takes
        bool run;   // and the line a run opens besides
    } cases[] = {
        {{}, true, true},
        {{QStringLiteral("--block-size"), QStringLiteral("123")}, true, true},
        {{QStringLiteral("--block-size"), QStringLiteral("124")}, false, false},
        {{QStringLiteral("--block-size"), QStringLiteral("0")}, false, false},
        {{QStringLiteral("--block-size"), QStringLiteral("auto")}, true, true},
        {{QStringLiteral("--block-size"), QStringLiteral("automatic")}, false, false},
        {{QStringLiteral("--block-size"), QStringLiteral("")}, false, false},
        {{QStringLiteral("--station"), QStringLiteral("247")}, true, true},
        {{QStringLiteral("--station"), QStringLiteral("248")}, false, false},
        {{QStringLiteral("--silence-us"), QStringLiteral("1000001")}, false, false},
        {{QStringLiteral("--baud"), QStringLiteral("4000001")}, false, false},
        // A plan's estimate takes any rate; a line only a standard one.
        {{QStringLiteral("--baud"), QStringLiteral("12345")}, true, false},
        {{QStringLiteral("--baud"), QStringLiteral("12345"), QStringLiteral("--any-baud")}, true, true},
        {{QStringLiteral("--parity"), QStringLiteral("mark")}, true, false},
        {{QStringLiteral("--rts-delay-us"), QStringLiteral("10")}, true, false},  // needs --rs485
        {{QStringLiteral("--language"), QStringLiteral("xx")}, false, false},
        // A TCP port needs its host and its number, over either protocol.
        {{QStringLiteral("--port"), QStringLiteral("tcp:plc:502")}, true, true},
        {{QStringLiteral("--port"), QStringLiteral("modbus-tcp:plc:502")}, true, true},
        {{QStringLiteral("--port"), QStringLiteral("modbus-tcp:[::1]:502")}, true, true},
        {{QStringLiteral("--port"), QStringLiteral("tcp:plc")}, true, false},
        {{QStringLiteral("--port"), QStringLiteral("modbus-tcp:plc")}, true, false},
        {{QStringLiteral("--port"), QStringLiteral("modbus-tcp::502")}, true, false},
        {{QStringLiteral("--port"), QStringLiteral("modbus-tcp:plc:65536")}, true, false},
    };
    for (const Case &c : cases) {
        Parsed a(c.args);
        // Refused rows have to parse as well: the parser knows the option names and that they take
        // a value, while the ranges are the readers' business.
        ASSERT_TRUE(a.parsed) << c.args.join(QLatin1Char(' ')).toStdString();
        DriverSettings d;
        SerialSettings s;
        QString error;
        EXPECT_EQ(readDriverSettings(a.p, &d, &error), c.plan) << c.args.join(QLatin1Char(' ')).toStdString();
        // The line's reader takes the driver settings just read, so it is called when those are
        // expected to be good. For --block-size 124 the left side is already false, which is what
        // run says in that row.
        EXPECT_EQ(c.plan && readSerialSettings(a.p, d, &s, &error), c.run) << c.args.join(QLatin1Char(' ')).toStdString();
    }
    // Values given together must land in their own fields. Zero for --silence-us is a setting like
    // the others and has to come back as 0, not be taken for an option left out.
    Parsed given({QStringLiteral("--block-size"), QStringLiteral("7"), QStringLiteral("--station"), QStringLiteral("9"),
                  QStringLiteral("--per-station"), QStringLiteral("--baud"), QStringLiteral("9600"),
                  QStringLiteral("--silence-us"), QStringLiteral("0"), QStringLiteral("--parity"), QStringLiteral("even")});
    DriverSettings d;
    SerialSettings s;
    QString error;
    // The order matters: the second reader takes the d that the first one fills, and && stops if
    // the first refuses.
    ASSERT_TRUE(readDriverSettings(given.p, &d, &error) && readSerialSettings(given.p, d, &s, &error));
    EXPECT_EQ(d.blockSize, 7);
    EXPECT_FALSE(d.blockSizeAuto);
    EXPECT_EQ(d.station, 9);
    EXPECT_TRUE(d.perStation);
    EXPECT_EQ(s.baud, 9600);
    EXPECT_EQ(s.silenceUs, 0);
    EXPECT_EQ(s.parity, QSerialPort::EvenParity);
}

// --parity takes the words and the letters, in any case (brannoc-sim takes
// the same).
TEST(LineOptions, ParityInEitherSpellingAndAnyCase) {
    App app;
    const struct {
        const char *text;
        bool taken;
        QSerialPort::Parity parity;
    } rows[] = {
        {"none", true, QSerialPort::NoParity}, {"N", true, QSerialPort::NoParity},
        {"n", true, QSerialPort::NoParity},    {"EVEN", true, QSerialPort::EvenParity},
        {"E", true, QSerialPort::EvenParity},  {"e", true, QSerialPort::EvenParity},
        {"Odd", true, QSerialPort::OddParity}, {"O", true, QSerialPort::OddParity},
        {"mark", false, QSerialPort::NoParity}, {"", false, QSerialPort::NoParity},
        {"0", false, QSerialPort::NoParity},
    };
    // The parity column counts for the rows that are taken; in a refused row it is a filler that
    // is not compared.
    for (const auto &row : rows) {
        Parsed a({QStringLiteral("--port"), QStringLiteral("/dev/ttyS0"), QStringLiteral("--parity"),
                  QLatin1String(row.text)});
        ASSERT_TRUE(a.parsed) << row.text;
        DriverSettings d;
        SerialSettings s;
        // No row expects space parity, so a reader that accepts the word but leaves the field
        // alone fails even in the rows for none.
        s.parity = QSerialPort::SpaceParity;
        QString error;
        ASSERT_TRUE(readDriverSettings(a.p, &d, &error)) << row.text;
        EXPECT_EQ(readSerialSettings(a.p, d, &s, &error), row.taken) << row.text;
        // A refusal must also be the one about parity. The empty text is refused here too: an
        // option given with an empty value is not the same as an option left out.
        if (row.taken) EXPECT_EQ(s.parity, row.parity) << row.text;
        else EXPECT_TRUE(error.startsWith(QLatin1String("--parity must be none, even or odd"))) << row.text;
    }
}

// The options every front end of a run takes, read back into the run's
// options by the one reader brannoc-host run and brannoc-gateway call; a
// run made without them (RunOptions as it is) has the same defaults.
TEST(RunOptions, OneTableReadBackIntoTheRun) {
    App app;
    // Adds the whole option table to the parser it is handed, so every call needs a fresh one:
    // QCommandLineParser refuses an option name it already has. The port comes first and the
    // case's own arguments follow it.
    const auto parse = [](QCommandLineParser &p, const QStringList &args) {
        p.addOptions(runOptionDefinitions());
        return p.parse(QStringList{QStringLiteral("brannoc-gateway"), QStringLiteral("--port"),
                                   QStringLiteral("/dev/ttyS0")} +
                       args);
    };
    const RunOptions fresh;
    // The defaults must hold for a plain declaration and for one with empty braces alike.
    for (const RunOptions &o : {fresh, RunOptions{}}) {
        EXPECT_EQ(o.retries, 3);
        EXPECT_EQ(o.blockSize, 32);
        EXPECT_EQ(o.station, 1);
        EXPECT_EQ(o.writeMaxAgeMs, 30000);
    }
    {
        QCommandLineParser p;
        ASSERT_TRUE(parse(p, {}));
        RunOptions o;
        // The reader must write the defaults itself. Starting from -5, which is none of the
        // expected values, shows that an option left out still sets its field and does not just
        // leave what was there.
        o.retries = o.blockSize = o.station = -5;
        o.writeMaxAgeMs = -5;
        QString error;
        ASSERT_TRUE(readRunOptions(p, &o, &error)) << error.toStdString();
        EXPECT_EQ(o.retries, 3);
        EXPECT_EQ(o.blockSize, 32);
        EXPECT_EQ(o.station, 1);
        EXPECT_EQ(o.writeMaxAgeMs, 30000);
        EXPECT_TRUE(o.writeLog.isEmpty());
        EXPECT_EQ(o.libraryPath, defaultLibraryPath());
        EXPECT_EQ(o.serial.portName, QStringLiteral("/dev/ttyS0"));
        EXPECT_EQ(o.serial.baud, 115200);
    }
    {
        QCommandLineParser p;
        // Zero retries is a valid choice and must not fall back to the default of 3. The other
        // numbers also differ from their defaults, so an option that is read but not stored shows
        // up.
        ASSERT_TRUE(parse(p, {QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("--write-log"),
                              QStringLiteral("w.log"), QStringLiteral("--library"), QStringLiteral("/opt/d.so"),
                              QStringLiteral("--write-max-age"), QStringLiteral("2.5"), QStringLiteral("--block-size"),
                              QStringLiteral("7"), QStringLiteral("--station"), QStringLiteral("9"),
                              QStringLiteral("--per-station"), QStringLiteral("--baud"), QStringLiteral("9600"),
                              QStringLiteral("--parity"), QStringLiteral("E")}));
        RunOptions o;
        QString error;
        ASSERT_TRUE(readRunOptions(p, &o, &error)) << error.toStdString();
        EXPECT_EQ(o.retries, 0);
        EXPECT_EQ(o.writeLog, QStringLiteral("w.log"));
        EXPECT_EQ(o.libraryPath, QStringLiteral("/opt/d.so"));
        // The option is in seconds and may have a fraction, the field is in milliseconds: 2.5
        // becomes 2500.
        EXPECT_EQ(o.writeMaxAgeMs, 2500);
        EXPECT_EQ(o.blockSize, 7);
        EXPECT_EQ(o.station, 9);
        EXPECT_TRUE(o.perStation);
        EXPECT_EQ(o.serial.baud, 9600);
        EXPECT_EQ(o.serial.parity, QSerialPort::EvenParity);
        // A number for --block-size leaves the automatic choice off; the next block has the other
        // case.
        EXPECT_FALSE(o.blockSizeAuto);
    }
    {
        // The run chooses the size when it has its plan; until then the
        // default stands.
        QCommandLineParser p;
        ASSERT_TRUE(parse(p, {QStringLiteral("--block-size"), QStringLiteral("auto")}));
        RunOptions o;
        QString error;
        ASSERT_TRUE(readRunOptions(p, &o, &error)) << error.toStdString();
        EXPECT_TRUE(o.blockSizeAuto);
        EXPECT_EQ(o.blockSize, 32);
    }
    // The texts are the beginnings of the messages, compared with startsWith, so what follows them
    // may change freely. AUTO is refused because the word is taken in small letters alone, unlike
    // the words of --parity.
    const struct {
        QStringList args;
        const char *error;
    } refused[] = {
        {{QStringLiteral("--retries"), QStringLiteral("1001")}, "--retries must be a number from 0 to 1000"},
        {{QStringLiteral("--retries"), QStringLiteral("-1")}, "--retries must be a number from 0 to 1000"},
        {{QStringLiteral("--write-max-age"), QStringLiteral("soon")}, "--write-max-age must be 0 (no limit)"},
        {{QStringLiteral("--parity"), QStringLiteral("mark")}, "--parity must be none, even or odd"},
        {{QStringLiteral("--block-size"), QStringLiteral("124")}, "--block-size must be a number from 1 to 123, or auto"},
        {{QStringLiteral("--block-size"), QStringLiteral("AUTO")}, "--block-size must be a number from 1 to 123, or auto"},
    };
    for (const auto &r : refused) {
        QCommandLineParser p;
        // Parsing succeeds for -1 too, since the parser takes the argument after --retries as its
        // value even with a leading dash. The refusal has to come from readRunOptions.
        ASSERT_TRUE(parse(p, r.args));
        RunOptions o;
        QString error;
        EXPECT_FALSE(readRunOptions(p, &o, &error)) << r.error;
        EXPECT_TRUE(error.startsWith(QLatin1String(r.error))) << error.toStdString();
    }
}

TEST(LineOptions, OneOutputVocabularyWithTsvAsTheOldPlanSpelling) {
    // None is not the result of any known word, so the first row cannot pass on a format that was
    // never stored.
    OutputFormat f = OutputFormat::None;
    const std::pair<const char *, OutputFormat> known[] = {{"table", OutputFormat::Table},
                                                           {"csv", OutputFormat::Csv},
                                                           {"tsv", OutputFormat::Tsv},
                                                           {"json", OutputFormat::Json}};
    for (const auto &k : known) {
        EXPECT_TRUE(parseOutputFormat(QLatin1String(k.first), &f)) << k.first;
        EXPECT_EQ(f, k.second) << k.first;
    }
    // The words are case-sensitive, and none is no word of the command line although the
    // enumeration has a None.
    for (const char *bad : {"xml", "CSV", "", "none"}) EXPECT_FALSE(parseOutputFormat(QLatin1String(bad), &f)) << bad;
    EXPECT_EQ(fieldSeparator(OutputFormat::Csv), ',');
    EXPECT_EQ(fieldSeparator(OutputFormat::Tsv), '\t');
}

// DataCom's codes: 0 retry, 1 good, a give-up a base (11 rejected, 41 no
// reply, 71 length) plus the key 0..11; anything else is unknown.
TEST(RunStats, CountsByTheHeadersKindsAndSaysRejectedNotCrc) {
    RunStats s;
    const struct {
        int32_t code;
        int replySize;
    } replies[] = {{1, 7}, {0, 0}, {11, 7}, {22, 7}, {41, 0}, {71, 5}, {999, 7}};
    // Each reply is sorted twice, by its kind and by its size against the 7 bytes expected. Code 0
    // with no bytes is a retry and a badNoReply; 71 with 5 bytes is a length give-up and a
    // badLength; 11, 22 and 999 with all 7 bytes are badOther. The six bad replies therefore add
    // up both ways: 2 retries and 4 give-ups, or 2, 1 and 3.
    for (const auto &r : replies) s.countResult(brannoc_wq::resultMeaning(r.code).kind, r.replySize, 7);
    EXPECT_EQ(s.good, 1);
    EXPECT_EQ(s.retries, 2);  // the retry and the unknown code
    EXPECT_EQ(s.giveupsRejected, 2);
    EXPECT_EQ(s.giveupsNoReply, 1);
    EXPECT_EQ(s.giveupsLength, 1);
    EXPECT_EQ(s.badNoReply, 2);
    EXPECT_EQ(s.badLength, 1);
    EXPECT_EQ(s.badOther, 3);
    EXPECT_TRUE(s.statusLine().contains(QStringLiteral("give-ups: rejected 2  no-reply 1  length 1  exception 0  cycles")))
        << s.statusLine().toStdString();
    const QByteArray lines = s.counterLines();
    // The newline in front makes the first key match from the start of its line, and the one
    // string also fixes the order of the three lines.
    EXPECT_TRUE(lines.contains("\ngiveups_rejected=2\ngiveups_noreply=1\ngiveups_length=1\n")) << lines.constData();
    EXPECT_FALSE(lines.contains("crc"));
    EXPECT_FALSE(lines.contains("giveups_other"));
    EXPECT_EQ(resultKindText(brannoc_wq::ResultKind::Rejected), QStringLiteral("rejected"));
    EXPECT_TRUE(isGiveUp(brannoc_wq::resultMeaning(41).kind));
    // An unknown code is no give-up, which agrees with its being counted among the retries above.
    EXPECT_FALSE(isGiveUp(brannoc_wq::resultMeaning(999).kind));
}

// The host's word for each of the header's kinds, the one the status line
// and the counters use; a kind of a newer header by its number.
TEST(RunStats, EveryKindHasOneWord) {
    using brannoc_wq::ResultKind;
    // These are the words for people, with a hyphen in no-reply; the counter line's key is spelt
    // giveups_noreply.
    const std::pair<ResultKind, const char *> words[] = {
        {ResultKind::Retry, "retry"},           {ResultKind::Good, "good"},
        {ResultKind::Rejected, "rejected"},     {ResultKind::NoReply, "no-reply"},
        {ResultKind::WrongLength, "length"},    {ResultKind::Unknown, "unknown"},
        {ResultKind::Exception, "exception"},   {static_cast<ResultKind>(42), "kind 42"},
    };
    for (const auto &w : words) EXPECT_EQ(resultKindText(w.first), QLatin1String(w.second)) << w.second;
}

TEST(RunStats, AnExceptionReplyIsCountedAsSuchNotByItsLength) {
    RunStats s;
    // Busy, retried; then illegal data address, given up (the driver's
    // length kind 71); then a short reply that is no exception.
    s.countResult(brannoc_wq::resultMeaning(0).kind, 5, 7, 0x06);
    // The last argument is the exception code, 0 for none. With a code the reply counts as an
    // exception even though its kind is a wrong length and its 5 bytes are fewer than 7; the next
    // call, without one, stays a length error.
    s.countResult(brannoc_wq::resultMeaning(71).kind, 5, 7, 0x02);
    s.countResult(brannoc_wq::resultMeaning(71).kind, 3, 7, 0);
    EXPECT_EQ(s.retries, 1);
    EXPECT_EQ(s.giveupsException, 1);
    EXPECT_EQ(s.giveupsLength, 1);
    // Both exceptions count here, the retried one and the one given up, while giveupsException has
    // the second alone.
    EXPECT_EQ(s.badException, 2);
    EXPECT_EQ(s.badLength, 1);
    EXPECT_TRUE(s.statusLine().contains(QStringLiteral("length 1  exception 1  cycles"))) << s.statusLine().toStdString();
    const QByteArray lines = s.counterLines();
    EXPECT_TRUE(lines.contains("\ngiveups_length=1\ngiveups_exception=1\n")) << lines.constData();
    // The lines per code are in the order of the codes, two hex digits each, not in order of
    // arrival: 06 came first and is printed second.
    EXPECT_TRUE(lines.contains("\nbad_exception=2\nexception.02=1\nexception.06=1\n")) << lines.constData();
    // The flag adds the words at the end of the status line. The dash stands for a cycle time, as
    // no cycle has been counted here.
    s.silent = true;
    EXPECT_TRUE(s.statusLine().endsWith(QStringLiteral("last cycle - (no reply)"))) << s.statusLine().toStdString();
}

// The values at the end, from a plan book over a fake image of "D" words.
QByteArray g_words;
// A plain function, as DriverApi holds a function pointer, so its image has to be a global. A word
// is two bytes: address 1 and count 1 copy bytes 2 and 3. It returns count whatever it copied, so
// g_words must cover the addresses a test asks for.
int32_t wordsGet(QString *, int32_t address, int32_t, QByteArray *out, int32_t count) {
    *out = g_words.mid(2 * address, 2 * count);
    return count;
}

TEST(ValueOutput, QuotesWhatNeedsItAndShowsANeverReadValueAsUnknown) {
    DriverApi api;
    api.getRegisterData = &wordsGet;
    // The low byte comes first: 39 30 is 0x3039, which is 12345. D1 holds a real zero in the
    // image, so a never-read value printed from it would show 0 and not the question mark expected
    // below.
    g_words = QByteArray::fromHex("3930" "0000");  // D0 = 12345
    PlannedBlock read, never;
    read.item.familyName = never.item.familyName = QStringLiteral("D");
    read.item.address = 0;
    never.item.address = 1;
    read.item.count = never.item.count = 1;
    read.item.station = never.item.station = 1;
    ProjectVar a, b;
    a.family = b.family = QStringLiteral("D");
    a.addressText = QStringLiteral("0");
    b.address = 1;
    b.addressText = QStringLiteral("1");
    a.label = QStringLiteral("flow, \"main\"");
    b.label = QStringLiteral("tab\there");
    PlanBook book;
    book.setPlan({read, never}, {a, b});
    // Block 0, the one with D0, gets a reply; block 1 gets none, which leaves D1 unknown.
    book.replied(0, true, false, api);
    book.takePending();
    // A field is quoted when it holds the separator or a quote, and quotes inside it are doubled.
    // The tab in the second label is ordinary text in CSV but the separator in TSV, so it is
    // quoted there alone. The unit is empty, so the rows end with a separator.
    EXPECT_EQ(formatValueOutput(OutputFormat::Csv, {a, b}, book, LineState(), false),
              QByteArray("label,station,family,address,format,known,stale,value,split,unit\n"
                         "\"flow, \"\"main\"\"\",1,D,0,u16,1,0,12345,0,\n"
                         "tab\there,1,D,1,u16,0,0,?,0,\n"));
    EXPECT_EQ(formatValueOutput(OutputFormat::Tsv, {a, b}, book, LineState(), false),
              QByteArray("label\tstation\tfamily\taddress\tformat\tknown\tstale\tvalue\tsplit\tunit\n"
                         "\"flow, \"\"main\"\"\"\t1\tD\t0\tu16\t1\t0\t12345\t0\t\n"
                         "\"tab\there\"\t1\tD\t1\tu16\t0\t0\t?\t0\t\n"));
    // In JSON the unknown value is null, not a question mark, and the known one a bare number. The
    // strings include the indentation, so a change of layout fails here as well.
    const QByteArray json = formatValueOutput(OutputFormat::Json, {a, b}, book, LineState(), false);
    EXPECT_TRUE(json.contains("\"values\": [\n                12345\n")) << json.constData();
    EXPECT_TRUE(json.contains("\"values\": [\n                null\n")) << json.constData();
    EXPECT_TRUE(formatValueOutput(OutputFormat::None, {a, b}, book, LineState(), false).isEmpty());
}

}  // namespace
