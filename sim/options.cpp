// SPDX-License-Identifier: Apache-2.0
#include "sim/options.h"

#include "sim/memory_map.h"

#include "protocol/modbus.h"
#include "protocol/parity.h"

#include <QCommandLineParser>

#include <algorithm>
#include <set>

namespace brannoc::sim {

namespace {

// The help of the faults that shape or drop a reply; an exception fault's
// is made from its row of kExceptionFaults (faultHelp).
const char *const kFaultHelp[kFaultCount] = {
    ("Lose the reply: nothing is sent back (the request's write WAS applied, as on a line "
     "where the acknowledgement is lost)."),
    "Send the reply with a corrupted CRC.",
    "Answer as another station: station byte + 1, CRC recomputed.",
    nullptr,
    "Send the reply after --late-ms milliseconds.",
    "Send 1 to 3 stray bytes before the reply.",
    "Send the reply one byte at a time, about one character time apart.",
    nullptr, nullptr, nullptr, nullptr,
};

// "Answer with exception 0x06 (server device busy); the request WAS carried
// out.": the code the fault answers with, its name, and what the simulator
// does with the request.
QString faultHelp(int fault) {
    // A null entry marks a fault described by its row in kExceptionFaults. The index is the fault
    // number, so the entries of kFaultHelp must keep the order of kFaultNames, or an option would
    // show another fault's help.
    if (kFaultHelp[fault]) return QString::fromLatin1(kFaultHelp[fault]);
    for (const ExceptionFault &e : kExceptionFaults) {
        if (e.fault != fault) continue;
        return QString::asprintf("Answer with exception 0x%02X (%s); %s", e.code, modbus::exceptionName(e.code),
                                 e.carriedOut ? "the request WAS carried out." : "the request is refused, nothing changes.");
    }
    // Reached only by a fault with neither a text nor a row: its option then has an empty help.
    return QString();
}

// The rates libmodbus can set on a serial line.
const int kBaudRates[] = {110,    300,    600,     1200,    2400,    4800,    9600,    19200,
                          38400,  57600,  115200,  230400,  460800,  500000,  576000,  921600,
                          1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Plain text that nothing ties to the code: when the behaviour of a fault, an output word or an
// exit status changes, it has to be changed here by hand.
const char *const kDescription =
        "Simulates the controller as a Modbus RTU slave on a serial device or over TCP, or as\n"
        "a Modbus TCP server in front of the stations, as an Ethernet gateway is.\n"
        "Every fault below takes a rate R: a probability per request such as 0.05 (drawn from\n"
        "--seed), every:N (every N-th request) or at:3,7,12 (those requests). Requests are\n"
        "counted from 1, every frame received. A fault changes the reply, not the request:\n"
        "the request is carried out also when its reply is dropped, late, or exception 0x04\n"
        "or 0x06. Exceptions 0x01, 0x02 and 0x03 refuse it: nothing changes. Broadcasts are\n"
        "never answered; of the faults only a refusing exception does anything to them.\n"
        "Prints READY when it listens; SIGTERM or SIGINT stop it and print a STATS line.\n"
        "Exit status: 0 stopped, 2 bad arguments, 3 the port cannot be opened or listened on.";

// Reads a decimal number from low to high, both included. The text is read as 64 bits and compared
// before the cast, so 4294967297 is refused instead of wrapping round to 1. Empty text is no
// number and fails. On false, `value` keeps what it had.
bool toInt(const QString &text, int low, int high, int &value) {
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok, 10);
    if (!ok || v < low || v > high)
        return false;
    value = static_cast<int>(v);
    return true;
}

// Returns false whatever the text, so that a step can set its message and give up in one return
// statement.
bool fail(std::string &error, const std::string &text) {
    error = text;
    return false;
}

// Every option of the command line, in the order --help lists them.
struct Definitions {
    // An option with a value name takes a value, one without is a plain switch. The fourth
    // argument is the default that value() returns when the option is absent, so a step can
    // convert --baud or --stations without asking isSet() first. Options without a default, such
    // as --counter, give an empty text when absent.
    QCommandLineOption help{QStringList{"h", "help"}, "Show this help."};
    QCommandLineOption version{"version", "Show the version."};
    QCommandLineOption port{"port",
        "Serial device to answer on (this, --pty, --tcp-listen or --modbus-tcp is required).", "DEVICE"};
    QCommandLineOption pty{"pty",
        "Answer on a pseudo-terminal pair of its own, without socat: prints PTY and the name of the "
        "end to open (e.g. /dev/pts/3) before READY. Masters may come and go; it stays open."};
    QCommandLineOption strictLine{"strict-line",
        "With --pty: answer only while the pseudo-terminal is set as --baud, --parity, --data-bits "
        "and --stop-bits say (as the master set it); a request at other settings gets no reply, as "
        "a controller hears only noise at a wrong baud rate, and is counted as wrong-line-settings. "
        "A pseudo-terminal keeps the baud rate, the stop bits and odd parity, but always 8 data bits "
        "and no even parity: --parity N or O and --data-bits 8 only."};
    QCommandLineOption tcpListen{"tcp-listen",
        "Answer RTU frames carried over TCP, as a serial device server passes them on, on "
        "127.0.0.1:PORT (0: a free port). Prints TCP and the address before READY. One "
        "connection is served at a time; the next waits until it closes.", "PORT"};
    QCommandLineOption modbusTcp{"modbus-tcp",
        "Answer Modbus TCP (MBAP header, no CRC) on 127.0.0.1:PORT (0: a free port; PORT may "
        "be given as 127.0.0.1:PORT, no other address is taken), the unit id naming the "
        "station. Prints MODBUS-TCP and the address before READY. Up to 8 connections are "
        "served side by side. --bad-crc does not apply.",
        "PORT"};
    QCommandLineOption baud{"baud", "Line speed (default 115200).", "BAUD", "115200"};
    QCommandLineOption parity{"parity", "Parity: N, E or O, or none, even or odd; any case (default N).", "N|E|O", "N"};
    QCommandLineOption dataBits{"data-bits", "Data bits, 5 to 8 (default 8).", "BITS", "8"};
    QCommandLineOption stopBits{"stop-bits", "Stop bits, 1 or 2 (default 1).", "BITS", "1"};
    QCommandLineOption stations{"stations",
        "Stations to simulate, each with its own memory, e.g. 1,2,3 (default 1). Requests to "
        "other stations get no reply; station 0 (broadcast) writes go to every station and are "
        "never answered.", "LIST", "1"};
    QCommandLineOption demo{"demo",
        "Living values: X0-X7 walk one bit every 200 ms; TD0-TD3 count and set T0-T3; CD0-CD3 "
        "count X0's rising edges and set C0-C3."};
    QCommandLineOption counter{"counter",
        "A 32-bit count in a word family unit (e.g. D100: D100 its low word, D101 its high "
        "word) of every station, one up after every request to that station: a value that "
        "changes between any two requests.", "FAMILYADDRESS"};
    QCommandLineOption init{"init", "Preload values: lines of STATION FAMILY ADDRESS VALUE.", "FILE"};
    QCommandLineOption dump{"dump",
        "On SIGTERM/SIGINT, and on SIGUSR1 without stopping, write the units that differ from "
        "the start state to FILE (atomically).", "FILE"};
    QCommandLineOption seed{"seed", "Seed for the fault probabilities and stray bytes (default 1).", "N", "1"};
    // Element f is the option of fault number f.
    std::vector<QCommandLineOption> faults = faultOptions();
    QCommandLineOption lateMs{"late-ms", "Delay of a late reply in ms (default 1500).", "MS", "1500"};
    QCommandLineOption paceBaud{"pace-baud",
        "Send each reply only after the request and the reply would have crossed a line at BAUD "
        "(11 bits a character) plus a 3.5-character silence.", "BAUD"};
    QCommandLineOption quiet{"quiet", "Do not log frames to standard error."};

    // The options get no default, so a fault nobody asked for is not set and has no rate to parse.
    // The loop runs in the order of the fault numbers, and takeFaults() relies on that when it
    // looks up faults[f] and faults[BadCrc].
    static std::vector<QCommandLineOption> faultOptions() {
        std::vector<QCommandLineOption> out;
        for (int f = 0; f < kFaultCount; ++f)
            out.emplace_back(QString::fromLatin1(kFaultNames[f]), faultHelp(f), "R");
        return out;
    }

    // The faults are added one by one between the two lists so that --help shows them after
    // --seed, which they draw from, and before --late-ms, which belongs to one of them. An option
    // missing here would be refused as unknown, even though it is a member above.
    void addTo(QCommandLineParser &parser) const {
        parser.addOptions({help, version, port, pty, strictLine, tcpListen, modbusTcp, baud, parity, dataBits,
                           stopBits, stations, demo, counter, init, dump, seed});
        for (const QCommandLineOption &fault : faults)
            parser.addOption(fault);
        parser.addOptions({lateMs, paceBaud, quiet});
    }
};

// The command line as parsed, for the steps below to read.
struct Given {
    // References, not copies: both objects are locals of parseOptions() and outlive the steps that
    // read them.
    const QCommandLineParser &parser;
    const Definitions &defined;

    bool isSet(const QCommandLineOption &option) const { return parser.isSet(option); }
    QString value(const QCommandLineOption &option) const { return parser.value(option); }
    std::string text(const QCommandLineOption &option) const { return parser.value(option).toStdString(); }
};

// One step of reading the command line into the options: false, with what
// is wrong, at the first option it cannot take.
using Step = bool (*)(const Given &given, Options &options, std::string &error);

// Where it answers: --port, --pty, --tcp-listen or --modbus-tcp, one of them.
bool takePort(const Given &given, Options &options, std::string &error) {
    const Definitions &d = given.defined;
    options.pty = given.isSet(d.pty);
    // Each bool counts as 0 or 1, so --port together with --pty makes 2 and is refused. A sum of 0
    // passes here and is caught by the last branch below.
    if (int(given.isSet(d.port)) + int(options.pty) + int(given.isSet(d.tcpListen)) + int(given.isSet(d.modbusTcp)) > 1)
        return fail(error, "--port, --pty, --tcp-listen and --modbus-tcp exclude each other");
    if (given.isSet(d.tcpListen)) {
        // The port stays at -1 when the option is absent. A given 0 is stored as 0, so the test
        // for this mode is >= 0, not > 0.
        if (!toInt(given.value(d.tcpListen), 0, 65535, options.tcpListenPort))
            return fail(error, "--tcp-listen: a TCP port is 0 to 65535: " + given.text(d.tcpListen));
    } else if (given.isSet(d.modbusTcp)) {
        // A test peer: never a server on the network.
        QString value = given.value(d.modbusTcp);
        const int colon = value.lastIndexOf(':');
        if (colon >= 0) {
            if (value.left(colon) != "127.0.0.1")
                return fail(error, "--modbus-tcp: listens on 127.0.0.1 only, not " + value.left(colon).toStdString());
            value = value.mid(colon + 1);
        }
        if (!toInt(value, 0, 65535, options.modbusTcpPort))
            return fail(error, "--modbus-tcp: a TCP port is 0 to 65535: " + given.text(d.modbusTcp));
    } else if (!options.pty && (!given.isSet(d.port) || given.value(d.port).isEmpty())) {
        // An empty DEVICE, as an unset shell variable leaves it, counts as no device at all.
        return fail(error, "--port DEVICE, --pty, --tcp-listen PORT or --modbus-tcp PORT is required");
    }
    // Empty in the other three modes, since --port has no default.
    options.port = given.text(d.port);
    // A pseudo-terminal of its own is the one line whose settings the
    // simulator can read as the master set them.
    options.strictLine = given.isSet(d.strictLine);
    return true;
}

// The line's settings, and whether --strict-line can keep to them.
bool takeLineSettings(const Given &given, Options &options, std::string &error) {
    const Definitions &d = given.defined;
    // The range only bounds the conversion; the table decides. 115201 lies within the range but is
    // not in kBaudRates, so it is refused.
    if (!toInt(given.value(d.baud), 1, 4000000, options.baud) ||
        std::find(std::begin(kBaudRates), std::end(kBaudRates), options.baud) == std::end(kBaudRates))
        return fail(error, "--baud: not a serial line speed: " + given.text(d.baud));
    protocol::Parity parity = protocol::Parity::None;
    if (!protocol::parseParity(given.text(d.parity), &parity))
        return fail(error, "--parity must be N, E or O (or none, even, odd)");
    // Kept as one letter whatever spelling was given, so the check for 'E' below needs a single
    // comparison.
    options.parity = protocol::parityLetter(parity);
    if (!toInt(given.value(d.dataBits), 5, 8, options.dataBits))
        return fail(error, "--data-bits must be 5 to 8");
    if (!toInt(given.value(d.stopBits), 1, 2, options.stopBits))
        return fail(error, "--stop-bits must be 1 or 2");
    // Reads pty and strictLine as takePort() left them, so that step has to run first.
    if (options.strictLine && !options.pty)
        return fail(error, "--strict-line needs --pty");
    // Linux keeps a pseudo-terminal at 8 data bits without a parity bit,
    // whatever the master sets; odd parity alone leaves a trace (PARODD).
    if (options.strictLine && (options.parity == 'E' || options.dataBits != 8))
        return fail(error, "--strict-line: a pseudo-terminal shows no even parity and no data bits but 8; "
                           "take --parity N or O and --data-bits 8");
    return true;
}

// Takes the stations in the order given. An empty LIST splits into one empty item, and 1,,2 has
// one in the middle; toInt() refuses both, so on success there is at least one station.
bool takeStations(const Given &given, Options &options, std::string &error) {
    // Options starts out with station 1, which would otherwise stay in front of the stations asked
    // for.
    options.stations.clear();
    std::set<int> seen;
    for (const QString &s : given.value(given.defined.stations).split(',')) {
        int station = 0;
        if (!toInt(s, modbus::kFirstStation, modbus::kLastStation, station))
            return fail(error, "--stations: each station is " + std::to_string(modbus::kFirstStation) + " to " +
                                   std::to_string(modbus::kLastStation) + ": " + s.toStdString());
        // insert() reports false for a number already in the set. Numbers are compared, not texts,
        // so 1,01 is a repeat just as 1,1 is.
        if (!seen.insert(station).second)
            return fail(error, "--stations: station " + s.toStdString() + " given twice");
        options.stations.push_back(station);
    }
    return true;
}

// The values that change by themselves: --demo and --counter.
bool takeLivingValues(const Given &given, Options &options, std::string &error) {
    const Definitions &d = given.defined;
    options.demo = given.isSet(d.demo);
    if (!given.isSet(d.counter))
        return true;
    const QString text = given.value(d.counter);
    // The leading letters are the family, the rest the address: D100 splits into D and 100. With D
    // alone the address is empty, and with D10A it is 10A; toInt() refuses both.
    int digits = 0;
    while (digits < text.size() && text.at(digits).isLetter())
        ++digits;
    const std::string name = text.left(digits).toStdString();
    const Family *f = findFamily(name);
    int address = -1;
    // The order of the tests matters: f may be null, so it is checked before its space is read.
    if (!f || f->space != Space::Register || !toInt(text.mid(digits), 0, 65535, address))
        return fail(error, "--counter: a word family and a decimal address, e.g. D100: " + text.toStdString());
    // Both words in one window, so that one request may read them together.
    const auto low = wireAddress(*f, address), high = wireAddress(*f, address + 1);
    // Both halves of the test are needed: two units can each have a wire address and still lie
    // apart, while one request reads only consecutive addresses. The missing values are ruled out
    // first, before either is dereferenced.
    if (!low || !high || *high != *low + 1)
        return fail(error, "--counter: " + text.toStdString() + " and the unit after it are not both in one window");
    options.counterFamily = name;
    options.counterAddress = address;
    return true;
}

// --init and --dump, and the --seed the faults draw from.
bool takeFilesAndSeed(const Given &given, Options &options, std::string &error) {
    const Definitions &d = given.defined;
    // Only the names are taken here. Nothing is opened, so a file that does not exist goes
    // unnoticed by this step.
    options.initFile = given.text(d.init);
    options.dumpFile = given.text(d.dump);
    // value() is empty both when the option is absent and when it is given as --init= with nothing
    // after it. isSet() tells the two apart, and only the second is an error.
    if (given.isSet(d.init) && options.initFile.empty())
        return fail(error, "--init needs a file");
    if (given.isSet(d.dump) && options.dumpFile.empty())
        return fail(error, "--dump needs a file");
    bool ok = false;
    // toInt() would cut the seed to the range of an int; this takes all 64 bits, up to
    // 18446744073709551615.
    options.seed = given.value(d.seed).toULongLong(&ok, 10);
    if (!ok)
        return fail(error, "--seed must be a whole number");
    return true;
}

// The faults, and the timing of the replies.
bool takeFaults(const Given &given, Options &options, std::string &error) {
    const Definitions &d = given.defined;
    for (int f = 0; f < kFaultCount; ++f) {
        // A fault that was not given keeps the schedule it has in Options.
        if (!given.isSet(d.faults[f]))
            continue;
        std::string why;
        // parse() gives only the reason; the name of the option is put in front here, so that the
        // message says which of the many rates was wrong.
        if (!FaultSchedule::parse(given.text(d.faults[f]), options.faults[f], why))
            return fail(error, std::string("--") + kFaultNames[f] + ": " + why);
    }
    // modbusTcpPort is 0 or more only after takePort() took --modbus-tcp, so this check depends on
    // that step too. Port 0, a free port, counts as chosen.
    if (options.modbusTcpPort >= 0 && given.isSet(d.faults[BadCrc]))
        return fail(error, "--bad-crc: a Modbus TCP reply has no CRC to corrupt");
    // Checked even when no reply is to be late: the default of 1500 passes, and a wrong value is
    // reported rather than passed over.
    if (!toInt(given.value(d.lateMs), 0, 3600000, options.lateMs))
        return fail(error, "--late-ms must be 0 to 3600000");
    // Left out, paceBaud stays at 0, which means no pacing. The range starts at 1, so --pace-baud
    // 0 is an error and not a way to turn pacing off. The rate sets a delay rather than a device,
    // so it need not be one of kBaudRates.
    if (given.isSet(d.paceBaud) && !toInt(given.value(d.paceBaud), 1, 100000000, options.paceBaud))
        return fail(error, "--pace-baud must be a positive line speed");
    options.quiet = given.isSet(d.quiet);
    return true;
}

// In this order: the first option found wrong is the one said.
const Step kSteps[] = {takePort, takeLineSettings, takeStations, takeLivingValues, takeFilesAndSeed, takeFaults};

}  // namespace

// Registers the options, lets Qt split the arguments, then has each step convert its group into
// `options`. It stops at the first error, when some fields may already be overwritten, so
// `options` is fit for use only after Run. On Run `message` is left as it was.
ParseResult parseOptions(const QStringList &arguments, Options &options, std::string &message) {
    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    const Definitions defined;
    defined.addTo(parser);
    // parse() hands an error back, where process() would print it and end the program itself. That
    // leaves printing and the exit status to the caller.
    if (!parser.parse(arguments)) {
        message = parser.errorText().toStdString();
        return ParseResult::Error;
    }
    // Asked before the steps run, so that --help works alone; takePort() would demand a port. An
    // unknown option still comes first, as parse() has failed by then.
    if (parser.isSet(defined.help)) {
        message = parser.helpText().toStdString();
        return ParseResult::Help;
    }
    if (parser.isSet(defined.version)) {
        // BRANNOC_VERSION must be a string literal, since it is joined to its neighbours at
        // compile time.
        message = "brannoc-sim " BRANNOC_VERSION "\n";
        return ParseResult::Help;
    }
    // A stray word is refused rather than passed over: --stations 1 2 would otherwise run with
    // station 1 alone.
    if (!parser.positionalArguments().isEmpty()) {
        message = "unexpected argument " + parser.positionalArguments().first().toStdString();
        return ParseResult::Error;
    }
    const Given given{parser, defined};
    // The order also carries data: later steps read pty, strictLine and modbusTcpPort, which
    // takePort() sets, so it has to stay first.
    for (Step step : kSteps) {
        if (!step(given, options, message))
            return ParseResult::Error;
    }
    return ParseResult::Run;
}

}  // namespace brannoc::sim
