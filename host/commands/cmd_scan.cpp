// SPDX-License-Identifier: Apache-2.0
// brannoc-host scan: finds a controller whose station and line settings
// are not known. It asks each station for one holding register, D0, with a
// request the driver frames (its read plan of a one-variable project, for
// that station); a read only, nothing is written. A good reply, or an
// exception reply (the controller refused the read but is there), is an
// answer; bytes that are no reply are reported as a hint of a wrong setting.
//
// The stations go in rounds of 8, each round at every line setting (baud
// rate, parity), since controllers mostly sit at low station numbers: at
// 100 ms a silent try, a round of the 15 default settings takes 12 s. The
// controllers of one line share its settings, so after the first answer
// the round is finished at that setting and the other stations are tried
// there only (unless --all).
#include "host/commands/command_line.h"
#include "host/commands/commands.h"
#include "host/run/host_run.h"
#include "host/run/line_options.h"
#include "host/line/modbus_rtu.h"
#include "host/run/option_values.h"
#include "host/project/project_file.h"
#include "host/project/read_plan.h"
#include "host/line/link_factory.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QVector>

#include <time.h>

#include <cstdio>
#include <memory>

namespace host::cli {

namespace {

constexpr double kDefaultSeconds = 600;
// Stations tried at every line setting before the next ones are.
constexpr int kRoundStations = 8;

struct LineSetting {
    qint32 baud = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
};

QString settingText(const LineSetting &s, const SerialSettings &serial, bool tcp) {
    if (tcp) return QStringLiteral("over TCP");
    const char *parity = s.parity == QSerialPort::EvenParity ? "E" : s.parity == QSerialPort::OddParity ? "O" : "N";
    return QStringLiteral("%1 %2%3%4")
        .arg(s.baud)
        .arg(static_cast<int>(serial.dataBits))
        .arg(QLatin1String(parity))
        .arg(serial.stopBits == QSerialPort::TwoStop ? 2 : 1);
}

// "1-247", "1,2,10-20": stations 1 to 247 in the order given, each once.
bool parseStations(const QString &text, QVector<int> *stations) {
    QVector<bool> seen(248, false);
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QStringList ends = part.split(QLatin1Char('-'));
        qint64 low = 0, high = 0;
        if (ends.size() > 2 || !parseIntValue(ends[0].trimmed(), 1, 247, &low) ||
            !parseIntValue(ends.last().trimmed(), 1, 247, &high) || high < low)
            return false;
        for (qint64 s = low; s <= high; ++s)
            if (!seen[s]) {
                seen[s] = true;
                stations->append(static_cast<int>(s));
            }
    }
    return !stations->isEmpty();
}

bool parseBauds(const QString &text, bool anyBaud, QVector<qint32> *bauds) {
    for (const QString &part : text.split(QLatin1Char(','))) {
        qint64 baud = 0;
        if (!parseIntValue(part.trimmed(), kBaudOption.low, kBaudOption.high, &baud) ||
            (!anyBaud && !isStandardBaud(baud)))
            return false;
        if (!bauds->contains(static_cast<qint32>(baud))) bauds->append(static_cast<qint32>(baud));
    }
    return !bauds->isEmpty();
}

bool parseParities(const QString &text, QVector<QSerialPort::Parity> *parities) {
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QString p = part.trimmed();
        QSerialPort::Parity parity;
        if (p == QLatin1String("none"))
            parity = QSerialPort::NoParity;
        else if (p == QLatin1String("even"))
            parity = QSerialPort::EvenParity;
        else if (p == QLatin1String("odd"))
            parity = QSerialPort::OddParity;
        else
            return false;
        if (!parities->contains(parity)) parities->append(parity);
    }
    return !parities->isEmpty();
}

// Stations first to last (not included) of the list, as "stations 1-8",
// "station 5", "stations 3,7,9-12"; a long scattered list by its count and ends.
QString stationsText(const QVector<int> &stations, int first, int last) {
    QStringList parts;
    for (int i = first; i < last;) {
        int j = i;
        while (j + 1 < last && stations[j + 1] == stations[j] + 1) ++j;
        parts << (j > i ? QStringLiteral("%1-%2").arg(stations[i]).arg(stations[j]) : QString::number(stations[i]));
        i = j + 1;
    }
    if (last - first == 1) return QStringLiteral("station %1").arg(stations[first]);
    if (parts.size() > 4)
        return QStringLiteral("%1 stations (%2 ... %3)").arg(last - first).arg(stations[first]).arg(stations[last - 1]);
    return QStringLiteral("stations %1").arg(parts.join(QLatin1Char(',')));
}

qint64 monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Answer { None, Good, Exception, Garbage };

}  // namespace

int scanCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({
        {QStringLiteral("port"),
         QStringLiteral("Serial device, e.g. /dev/ttyUSB0; tcp:HOST:PORT (RTU over TCP, a serial device server) "
                        "or modbus-tcp:HOST:PORT (Modbus TCP, an Ethernet gateway) (required)."),
         QStringLiteral("dev")},
        {QStringLiteral("stations"), withDefault("Stations to try: a list of numbers and ranges, e.g. 1-10,17.", "1-247"),
         QStringLiteral("list"), QStringLiteral("1-247")},
        {QStringLiteral("bauds"), withDefault("Baud rates to try, in order.", "9600,19200,38400,57600,115200"),
         QStringLiteral("list"), QStringLiteral("9600,19200,38400,57600,115200")},
        {QStringLiteral("any-baud"), QStringLiteral("Take --bauds rates that are not standard rates.")},
        {QStringLiteral("parities"), withDefault("Parities to try, in order: none, even, odd.", "none,even,odd"),
         QStringLiteral("list"), QStringLiteral("none,even,odd")},
        {QStringLiteral("data-bits"), withDefault("5 to 8.", "8"), QStringLiteral("n"), QStringLiteral("8")},
        {QStringLiteral("stop-bits"), withDefault("1 or 2.", "1"), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("timeout-ms"), withDefault("Reply time-out of each try in ms.", "50"), QStringLiteral("ms"),
         QStringLiteral("50")},
        {QStringLiteral("seconds"), withDefault("Stop the scan after this many seconds.", "600"), QStringLiteral("s")},
        {QStringLiteral("all"),
         QStringLiteral("Try every station at every line setting, also after a station answered at one.")},
        {QStringLiteral("rs485"), QStringLiteral("Switch the port to the kernel's RS-485 mode (RTS while sending).")},
        libraryOption(),
    });
    const int early = parseCommand(
        p, args, QStringLiteral("scan"), QStringLiteral("--port DEV [options]"),
        QStringLiteral("Finds the controllers on a line: tries the stations, 8 at a time, at each baud rate and "
                       "parity with a read of D0 and prints which answer; after an answer the other stations are "
                       "tried at that setting only. Nothing is written."));
    if (early >= 0) return early;
    if (!p.positionalArguments().isEmpty())
        return badArguments(QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first()));
    SerialSettings serial;
    serial.portName = p.value(QStringLiteral("port"));
    if (serial.portName.isEmpty()) return badArguments(QStringLiteral("--port is required"));
    QString error;
    if (!checkPortName(serial.portName, &error)) return badArguments(error);
    QVector<int> stations;
    QVector<qint32> bauds;
    QVector<QSerialPort::Parity> parities;
    if (!parseStations(p.value(QStringLiteral("stations")), &stations))
        return badArguments(QStringLiteral("--stations must be numbers and ranges from 1 to 247, e.g. 1-10,17"));
    if (!parseBauds(p.value(QStringLiteral("bauds")), p.isSet(QStringLiteral("any-baud")), &bauds))
        return badArguments(QStringLiteral("--bauds must be a list of baud rates (%1; --any-baud takes others)")
                                .arg(standardBauds()));
    if (!parseParities(p.value(QStringLiteral("parities")), &parities))
        return badArguments(QStringLiteral("--parities must be a list of none, even and odd"));
    constexpr IntOption kDataBits{"data-bits", 5, 8, 8};
    constexpr IntOption kStopBits{"stop-bits", 1, 2, 1};
    constexpr IntOption kTimeout{"timeout-ms", 1, 10000, 50};
    int dataBits = kDataBits.fallback, stopBits = kStopBits.fallback, timeoutMs = kTimeout.fallback;
    if (!readIntOption(p, kDataBits, &dataBits, &error) || !readIntOption(p, kStopBits, &stopBits, &error) ||
        !readIntOption(p, kTimeout, &timeoutMs, &error))
        return badArguments(error);
    double seconds = kDefaultSeconds;
    if (p.isSet(QStringLiteral("seconds")) && !parseSeconds(p.value(QStringLiteral("seconds")), &seconds))
        return badArguments(QStringLiteral("--seconds must be a number above 0 and at most %1").arg(kMaxSeconds, 0, 'f', 0));
    serial.dataBits = static_cast<QSerialPort::DataBits>(dataBits);
    serial.stopBits = stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    serial.replyTimeoutMs = timeoutMs;
    serial.rs485 = p.isSet(QStringLiteral("rs485"));
    bool tcp = false;
    QString tcpHost;
    quint16 tcpPort = 0;
    parseTcpPort(serial.portName, &tcpHost, &tcpPort, &tcp);
    if (tcp && serial.rs485)
        return badArguments(QStringLiteral("--rs485 is for a local port; a device server drives its own line"));

    DriverLibrary library;
    if (!loadDriver(p, &library)) return kExitLibraryFailed;
    const DriverApi &api = library.api();
    QVector<ProjectVar> vars;
    if (!parseProject(QStringLiteral("D 0\n"), QStringLiteral("scan"), api, ProjectOptions(), &vars, &error)) {
        printError(error);
        return kExitLibraryFailed;
    }

    // Over TCP the device server owns the line's settings: only stations.
    QVector<LineSetting> settings;
    if (tcp)
        settings.append(LineSetting());
    else
        for (qint32 baud : bauds)
            for (QSerialPort::Parity parity : parities) settings.append({baud, parity});
    QStringList names;
    for (const LineSetting &setting : settings) names << settingText(setting, serial, tcp);
    const int settingCount = static_cast<int>(settings.size());
    const int stationCount = static_cast<int>(stations.size());
    const qint64 endAtMs = monotonicMs() + static_cast<qint64>(seconds * 1000);
    auto mustStop = [endAtMs] { return stopRequested() || monotonicMs() >= endAtMs; };
    QVector<bool> refused(settingCount, false);
    int unusable = 0;
    std::unique_ptr<Link> link;
    int linkAt = -1;
    // The line at setting si, opened anew; false (and the setting left out
    // from then on) when the port does not take it.
    QStringList refusals;
    auto openAt = [&](int si) {
        link.reset();
        linkAt = -1;
        SerialSettings s = serial;
        s.baud = settings[si].baud;
        s.parity = settings[si].parity;
        std::unique_ptr<Link> opened = makeLink(s.portName);
        opened->setStopCheck(mustStop);
        QString why;
        if (!opened->open(s, &why)) {
            refused[si] = true;
            ++unusable;
            refusals << why;
            return false;
        }
        link = std::move(opened);
        linkAt = si;
        return true;
    };
    // The first setting the port takes is opened before anything is said:
    // a port that opens at none (missing, in use, no permission) is one
    // message, not one a setting.
    int firstOpen = 0;
    while (firstOpen < settingCount && !openAt(firstOpen)) ++firstOpen;
    if (firstOpen == settingCount) {
        QStringList distinct = refusals;
        distinct.removeDuplicates();
        if (distinct.size() == 1) {
            printError(distinct.first());
        } else {
            for (int si = 0; si < settingCount; ++si)
                printError(QStringLiteral("%1 not tried: %2").arg(names[si], refusals.value(si)));
        }
        return kExitPortFailed;
    }
    const qint64 tries = static_cast<qint64>(settingCount) * stationCount;
    // A silent station costs its time-out and as long again of quiet
    // before the next request; each setting opens the port anew.
    const double silentTryS = 2.0 * timeoutMs / 1000.0;
    QString rounds;
    if (settingCount > 1)
        rounds = QStringLiteral("; rounds of %1 stations at every line setting, about %2 s a round")
                     .arg(kRoundStations)
                     .arg(qMin(kRoundStations, stationCount) * settingCount * silentTryS + settingCount * 0.1, 0, 'f',
                          1);
    std::fprintf(stderr, "brannoc-host: scan of %lld tries (%d stations x %d line settings), about %.1f s for "
                         "silent stations%s; the scan stops after %.0f s\n",
                 static_cast<long long>(tries), stationCount, settingCount,
                 tries * silentTryS + settingCount * 0.1, rounds.toUtf8().constData(), seconds);

    // A port may not take every setting (a virtual one: no parity); it is
    // said once, and the others are tried.
    for (int si = 0; si < firstOpen; ++si)
        printError(QStringLiteral("%1 not tried: %2").arg(names[si], refusals.value(si)));
    ComInfo info;
    info.retryLimit = 0;
    info.mode = brannoc_wq::ModeOnline;
    const bool all = p.isSet(QStringLiteral("all"));
    qint64 made = 0;
    int found = 0;
    // Stations a gateway answered for with "no response" (0A, 0B): silent.
    qint64 gatewaySilent = 0;
    int gatewayException = 0;
    QStringList foundAt;
    bool stopped = false;
    QVector<int> answeredAt(settingCount, 0);
    // Once a station answered at a setting (without --all), the scan keeps
    // to that setting: the controllers on one line share its settings.
    int narrowedTo = -1;
    qint64 progressAtMs = monotonicMs();
    // Stations round by round, each round at every setting still in play,
    // so that the low stations are tried at every setting first. With one
    // setting left the rest of the stations are one pass.
    for (int first = 0; first < stationCount && !stopped;) {
        QVector<int> live;
        for (int si = 0; si < settingCount; ++si)
            if (!refused[si] && (narrowedTo < 0 || si == narrowedTo)) live.append(si);
        if (live.isEmpty()) break;
        const int last = live.size() == 1 ? stationCount : qMin(first + kRoundStations, stationCount);
        const QString which = stationsText(stations, first, last);
        if (live.size() == 1)
            std::fprintf(stderr, "brannoc-host: %s %s%s ...\n", which.toUtf8().constData(), tcp ? "" : "at ",
                         names[live.first()].toUtf8().constData());
        else
            std::fprintf(stderr, "brannoc-host: %s at %d line settings ...\n", which.toUtf8().constData(),
                         static_cast<int>(live.size()));
        for (int li = 0; li < live.size() && !stopped; ++li) {
            const int si = live[li];
            const QString &name = names[si];
            if (linkAt != si && !openAt(si)) {
                printError(QStringLiteral("%1 not tried: %2").arg(name, refusals.last()));
                continue;
            }
            int firstAnswer = 0;
            for (int ti = first; ti < last; ++ti) {
                const int station = stations[ti];
                // A long scan says where it is every 5 s.
                if (monotonicMs() - progressAtMs >= 5000) {
                    progressAtMs = monotonicMs();
                    std::fprintf(stderr, "brannoc-host: at station %d, %s (%s); %lld tries made\n", station,
                                 name.toUtf8().constData(), which.toUtf8().constData(), static_cast<long long>(made));
                }
                if (mustStop()) {
                    stopped = true;
                    break;
                }
                info.defaultStation = station;
                api.setComInfo(&info);
                planReads(api, &info, vars, false);
                const ComFrame *frame = api.comCommunication();
                if (!frame) {
                    printError(QStringLiteral("the driver framed no read of D0"));
                    return kExitLibraryFailed;
                }
                const QByteArray request = frame->requestBytes.left(frame->requestLength);
                const int replyLength = frame->replyLength;
                QByteArray reply;
                const ExchangeEnd end = link->exchange(request.constData(), request.size(), replyLength, &reply);
                if (end == ExchangeEnd::Stopped) {
                    stopped = true;
                    break;
                }
                ++made;
                if (link->lost()) {
                    printError(QStringLiteral("lost the port %1 (%2)").arg(serial.portName, link->lostReason()));
                    return kExitPortFailed;
                }
                const QByteArray heard = reply;
                QByteArray handed = end == ExchangeEnd::Suspect ? QByteArray() : reply;
                const brannoc_wq::ResultKind kind = brannoc_wq::resultMeaning(api.dataCom(&handed)).kind;
                Answer answer = Answer::None;
                QString what;
                if (kind == brannoc_wq::ResultKind::Good) {
                    answer = Answer::Good;
                    what = QStringLiteral("answers");
                } else if (const int code = rtu::exceptionCodeOf(request.constData(), request.size(), heard);
                           rtu::exceptionFromGateway(code)) {
                    // The gateway's word that the station said nothing.
                    ++gatewaySilent;
                    gatewayException = code;
                } else if (!heard.isEmpty()) {
                    what = rtu::describeReply(request, heard, replyLength);
                    // A reply whose frame holds but that the driver did not take.
                    if (what == QLatin1String("ok"))
                        what = end == ExchangeEnd::Suspect ? QStringLiteral("a reply with more bytes after it")
                                                           : QStringLiteral("not an answer to the request");
                    answer = what.startsWith(QLatin1String("exception ")) ? Answer::Exception : Answer::Garbage;
                    if (answer == Answer::Exception)
                        what = QStringLiteral("refused the read with %1: a controller is there").arg(what);
                    else
                        what = QStringLiteral("%1 bytes that are no answer (%2): a wrong baud rate or parity?")
                                   .arg(heard.size())
                                   .arg(what);
                }
                if (answer == Answer::None) continue;
                std::printf("station %d  %s  %s\n", station, name.toUtf8().constData(), what.toUtf8().constData());
                std::fflush(stdout);
                if (answer != Answer::Garbage) {
                    ++answeredAt[si];
                    ++found;
                    foundAt << (tcp ? QStringLiteral("station %1 %2") : QStringLiteral("station %1 at %2"))
                                   .arg(station)
                                   .arg(name);
                    if (firstAnswer == 0) firstAnswer = station;
                }
            }
            // The round is finished at this setting; the stations after it
            // are tried here only.
            if (stopped || firstAnswer == 0 || all || narrowedTo >= 0 || live.size() == 1) continue;
            narrowedTo = si;
            bool othersLeft = li + 1 < live.size();
            for (int sj = 0; sj < settingCount && last < stationCount; ++sj)
                othersLeft = othersLeft || (sj != si && !refused[sj]);
            if (last < stationCount)
                std::fprintf(stderr,
                             "brannoc-host: station %d answered at %s; the other stations are tried at %s only\n",
                             firstAnswer, name.toUtf8().constData(), name.toUtf8().constData());
            else
                std::fprintf(stderr, "brannoc-host: station %d answered at %s\n", firstAnswer,
                             name.toUtf8().constData());
            if (othersLeft)
                std::fprintf(stderr, "brannoc-host: the other line settings are not tried (--all tries them)\n");
            break;
        }
        first = last;
    }
    link.reset();
    if (found > 0) {
        QStringList where;
        for (int si = 0; si < settingCount; ++si)
            if (answeredAt[si] > 0)
                where << QStringLiteral("%1 %2 %3")
                             .arg(answeredAt[si])
                             .arg(answeredAt[si] == 1 ? QStringLiteral("station") : QStringLiteral("stations"))
                             .arg(tcp ? names[si] : QStringLiteral("at ") + names[si]);
        std::fprintf(stderr, "brannoc-host: answered: %s\n", where.join(QLatin1String(", ")).toUtf8().constData());
    }
    if (gatewaySilent > 0)
        std::fprintf(stderr, "brannoc-host: the gateway answered for %lld station%s that did not respond: %s\n",
                     static_cast<long long>(gatewaySilent), gatewaySilent == 1 ? "" : "s",
                     rtu::exceptionText(gatewayException).toUtf8().constData());
    if (stopped)
        std::fprintf(stderr, "brannoc-host: scan stopped (%s) after %lld of %lld tries\n",
                     stopRequested() ? "signal" : "--seconds", static_cast<long long>(made),
                     static_cast<long long>(tries));
    if (unusable == settings.size()) return kExitPortFailed;
    if (found == 0) {
        std::printf("no station answered%s; check the wiring (A/B swapped?), the port, the data and stop bits, "
                    "and the controller's Modbus settings\n",
                    stopped ? " in the tries made" : "");
        return kExitFailed;
    }
    std::printf("found: %s\n", foundAt.join(QLatin1String(", ")).toUtf8().constData());
    return kExitOk;
}

}  // namespace host::cli
