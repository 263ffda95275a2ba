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
#include "host/line/monotonic_clock.h"
#include "host/run/option_values.h"
#include "host/project/project_file.h"
#include "host/project/read_plan.h"
#include "host/line/link_factory.h"
#include "host/run/frame_exchange.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QVector>

#include <cstdio>
#include <memory>

namespace host::cli {

namespace {

// Takes the station list in slices and tries each slice at the line settings still in play, with
// at most one port open at a time. For each try the driver is given the station, plans and frames
// the read, and is then handed the reply; its verdict and the raw bytes together decide which
// Answer is printed. The refused flags and narrowedTo choose the settings of the next slice, and
// linkAt tells which setting the open link belongs to. Results go to stdout, progress and
// summaries to stderr, so the results can be piped alone.
constexpr double kDefaultSeconds = 600;
// Stations tried at every line setting before the next ones are.
constexpr int kRoundStations = 8;

// Only what varies during the scan is kept here; data and stop bits are the same for every try and
// stay in SerialSettings. Over TCP one entry with these initial values stands for the single pass.
struct LineSetting {
    qint32 baud = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
};

// Gives the usual short form: 9600 baud, 8 data bits, no parity and one stop bit become "9600
// 8N1". A parity other than even or odd is shown as N.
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
    // With 248 entries the station number is the index itself; entry 0 is not used.
    QVector<bool> seen(248, false);
    for (const QString &part : text.split(QLatin1Char(','))) {
        // A single number has one part, so ends[0] and ends.last() are the same and "5" is read as
        // 5 to 5. "1-2-3" has three parts and is refused, as is a range that runs backwards such
        // as "10-1".
        const QStringList ends = part.split(QLatin1Char('-'));
        qint64 low = 0, high = 0;
        if (ends.size() > 2 || !parseIntValue(ends[0].trimmed(), 1, 247, &low) ||
            !parseIntValue(ends.last().trimmed(), 1, 247, &high) || high < low)
            return false;
        // Repeats are dropped without an error and the first mention fixes the place: "10-12,1-11"
        // gives 10, 11, 12, then 1 to 9.
        for (qint64 s = low; s <= high; ++s)
            if (!seen[s]) {
                seen[s] = true;
                stations->append(static_cast<int>(s));
            }
    }
    return !stations->isEmpty();
}

// The limits are those of kBaudOption; a rate within them must also be a standard one unless
// anyBaud is set. The order of the list is kept, as it is the order of the scan, and
// "9600,19200,9600" gives two rates. After a failure the list may be partly filled.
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
        if (!parseParity(p, &parity)) return false;
        if (!parities->contains(parity)) parities->append(parity);
    }
    return !parities->isEmpty();
}

// Stations first to last (not included) of the list, as "stations 1-8",
// "station 5", "stations 3,7,9-12"; a long scattered list by its count and ends.
QString stationsText(const QVector<int> &stations, int first, int last) {
    QStringList parts;
    // Each pass takes one run of rising neighbours and jumps past it: 3, 7, 9, 10, 11, 12 gives
    // the parts 3, 7 and 9-12. A falling list such as 3, 2, 1 has no runs and gives three parts.
    for (int i = first; i < last;) {
        int j = i;
        while (j + 1 < last && stations[j + 1] == stations[j] + 1) ++j;
        parts << (j > i ? QStringLiteral("%1-%2").arg(stations[i]).arg(stations[j]) : QString::number(stations[i]));
        i = j + 1;
    }
    // The limit is on the parts, not on the stations: 1 to 100 is one part and is written out,
    // while 1, 3, 5, 7, 9 makes five and becomes "5 stations (1 ... 9)". The ends shown are the
    // first and last in list order, not the lowest and highest.
    if (last - first == 1) return QStringLiteral("station %1").arg(stations[first]);
    if (parts.size() > 4)
        return QStringLiteral("%1 stations (%2 ... %3)").arg(last - first).arg(stations[first]).arg(stations[last - 1]);
    return QStringLiteral("stations %1").arg(parts.join(QLatin1Char(',')));
}

enum class Answer { None, Good, Exception, Garbage };
// How a try ended: the next station is tried, or the stop came (the scan
// reports what it found so far), or the scan cannot go on.
enum class TryEnd { Next, Stopped, Failed };

// What a scan is asked to try.
struct ScanOptions {
    SerialSettings serial;
    QVector<int> stations;
    QVector<qint32> bauds;
    QVector<QSerialPort::Parity> parities;
    int timeoutMs = 50;
    double seconds = kDefaultSeconds;
    bool all = false;
    // Over TCP the device server owns the line's settings: only stations.
    bool tcp = false;
};

void addScanOptions(QCommandLineParser &p) {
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
        {QStringLiteral("parities"), withDefault("Parities to try, in order: none, even, odd (or N, E, O; any case).", "none,even,odd"),
         QStringLiteral("list"), QStringLiteral("none,even,odd")},
        {QStringLiteral("data-bits"), withDefault("5 to 8.", "8"), QStringLiteral("n"), QStringLiteral("8")},
        {QStringLiteral("stop-bits"), withDefault("1 or 2.", "1"), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("timeout-ms"), withDefault("Reply time-out of each try in ms.", "50"), QStringLiteral("ms"),
         QStringLiteral("50")},
        {QStringLiteral("seconds"), withDefault("Stop the scan after this many seconds.", "600"), QStringLiteral("s")},
        {QStringLiteral("all"),
         QStringLiteral("Try every station at every line setting, also after a station answered at one.")},
        {QStringLiteral("rs485"), QStringLiteral("Switch the port to the kernel's RS-485 mode (RTS while sending).")},
        libraryOptionDefinition(),
    });
}

// The options once parsed: -1, or the exit code of a refusal (said).
int readScanOptions(const QCommandLineParser &p, ScanOptions *o) {
    if (!p.positionalArguments().isEmpty())
        return badArguments(QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first()));
    SerialSettings &serial = o->serial;
    serial.portName = p.value(QStringLiteral("port"));
    if (serial.portName.isEmpty()) return badArguments(QStringLiteral("--port is required"));
    QString error;
    if (!checkPortName(serial.portName, &error)) return badArguments(error);
    if (!parseStations(p.value(QStringLiteral("stations")), &o->stations))
        return badArguments(QStringLiteral("--stations must be numbers and ranges from 1 to 247, e.g. 1-10,17"));
    if (!parseBauds(p.value(QStringLiteral("bauds")), p.isSet(QStringLiteral("any-baud")), &o->bauds))
        return badArguments(QStringLiteral("--bauds must be a list of baud rates (%1; --any-baud takes others)")
                                .arg(standardBauds()));
    if (!parseParities(p.value(QStringLiteral("parities")), &o->parities))
        return badArguments(QStringLiteral("--parities must be a list of none, even and odd (or N, E, O)"));
    constexpr IntOption kDataBits{"data-bits", 5, 8, 8};
    constexpr IntOption kStopBits{"stop-bits", 1, 2, 1};
    constexpr IntOption kTimeout{"timeout-ms", 1, 10000, 50};
    int dataBits = kDataBits.fallback, stopBits = kStopBits.fallback;
    o->timeoutMs = kTimeout.fallback;
    if (!readIntOption(p, kDataBits, &dataBits, &error) || !readIntOption(p, kStopBits, &stopBits, &error) ||
        !readIntOption(p, kTimeout, &o->timeoutMs, &error))
        return badArguments(error);
    if (p.isSet(QStringLiteral("seconds")) && !parseSeconds(p.value(QStringLiteral("seconds")), &o->seconds))
        return badArguments(QStringLiteral("--seconds must be a number above 0 and at most %1").arg(kMaxSeconds, 0, 'f', 0));
    serial.dataBits = static_cast<QSerialPort::DataBits>(dataBits);
    serial.stopBits = stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    serial.replyTimeoutMs = o->timeoutMs;
    serial.rs485 = p.isSet(QStringLiteral("rs485"));
    o->all = p.isSet(QStringLiteral("all"));
    o->tcp = portKind(serial.portName) != PortKind::Serial;
    if (o->tcp && serial.rs485)
        return badArguments(QStringLiteral("--rs485 is for a local port; a device server drives its own line"));
    return -1;
}

// One scan: the line opened at each setting in turn, the stations tried
// round by round through the run's exchange and verdict, and what answered.
class Scan {
public:
    Scan(const ScanOptions &o, const DriverApi &api, const QVector<ProjectVar> &vars);
    int exec();

private:
    // The line at setting si, opened anew; false (and the setting left out
    // from then on) when the port does not take it.
    bool openAt(int si);
    // No setting opens: said once when the reason is the same for all.
    int sayNoPortOpens() const;
    void sayPlan(int firstOpen) const;
    // The settings still in play.
    QVector<int> liveSettings() const;
    // Stations first to last (not included) at every live setting; false
    // when the scan must end at once (exitCode_).
    bool scanRound(int first, int last, const QVector<int> &live);
    // The stations at setting si: the first that answered into
    // *firstAnswer.
    bool tryStations(int si, int first, int last, const QString &which, int *firstAnswer);
    TryEnd tryStation(int si, int station, int *firstAnswer);
    // What the reply to the try at si says, in the words of the output line.
    Answer judge(const QByteArray &request, int replyLength, const ReplyVerdict &verdict, brannoc_wq::ResultKind kind,
                 QString *what);
    // After an answer at si: the other stations are tried there only.
    void narrowTo(int si, int li, const QVector<int> &live, int last, int firstAnswer);
    int report() const;
    bool mustStop() const { return stopRequested() || monotonicMs() >= endAtMs_; }

    const ScanOptions &o_;
    const DriverApi &api_;
    const QVector<ProjectVar> &vars_;
    QVector<LineSetting> settings_;
    QStringList names_;
    int settingCount_ = 0;
    int stationCount_ = 0;
    qint64 endAtMs_ = 0;
    QVector<bool> refused_;
    QStringList refusals_;
    int unusable_ = 0;
    std::unique_ptr<Link> link_;
    int linkAt_ = -1;
    FrameExchange exchange_;
    ComInfo info_;
    qint64 tries_ = 0;
    qint64 made_ = 0;
    int found_ = 0;
    // Stations a gateway answered for with "no response" (0A, 0B): silent.
    qint64 gatewaySilent_ = 0;
    int gatewayException_ = 0;
    QStringList foundAt_;
    bool stopped_ = false;
    int exitCode_ = kExitOk;
    QVector<int> answeredAt_;
    // Once a station answered at a setting (without --all), the scan keeps
    // to that setting: the controllers on one line share its settings.
    int narrowedTo_ = -1;
    qint64 progressAtMs_ = 0;
};

Scan::Scan(const ScanOptions &o, const DriverApi &api, const QVector<ProjectVar> &vars)
    : o_(o), api_(api), vars_(vars) {
    if (o.tcp)
        settings_.append(LineSetting());
    else
        for (qint32 baud : o.bauds)
            for (QSerialPort::Parity parity : o.parities) settings_.append({baud, parity});
    for (const LineSetting &setting : settings_) names_ << settingText(setting, o.serial, o.tcp);
    settingCount_ = static_cast<int>(settings_.size());
    stationCount_ = static_cast<int>(o.stations.size());
    endAtMs_ = monotonicMs() + static_cast<qint64>(o.seconds * 1000);
    refused_.fill(false, settingCount_);
    answeredAt_.fill(0, settingCount_);
    tries_ = static_cast<qint64>(settingCount_) * stationCount_;
    info_.retryLimit = 0;
    info_.mode = brannoc_wq::ModeOnline;
}

int Scan::exec() {
    // The first setting the port takes is opened before anything is said:
    // a port that opens at none (missing, in use, no permission) is one
    // message, not one a setting.
    int firstOpen = 0;
    while (firstOpen < settingCount_ && !openAt(firstOpen)) ++firstOpen;
    if (firstOpen == settingCount_) return sayNoPortOpens();
    sayPlan(firstOpen);
    progressAtMs_ = monotonicMs();
    // Stations round by round, each round at every setting still in play,
    // so that the low stations are tried at every setting first. With one
    // setting left the rest of the stations are one pass.
    for (int first = 0; first < stationCount_ && !stopped_;) {
        const QVector<int> live = liveSettings();
        if (live.isEmpty()) break;
        const int last = live.size() == 1 ? stationCount_ : qMin(first + kRoundStations, stationCount_);
        if (!scanRound(first, last, live)) return exitCode_;
        first = last;
    }
    link_.reset();
    return report();
}

bool Scan::openAt(int si) {
    link_.reset();
    linkAt_ = -1;
    SerialSettings s = o_.serial;
    s.baud = settings_[si].baud;
    s.parity = settings_[si].parity;
    std::unique_ptr<Link> opened = makeLink(s.portName);
    opened->setStopCheck([this] { return mustStop(); });
    QString why;
    if (!opened->open(s, &why)) {
        refused_[si] = true;
        ++unusable_;
        refusals_ << why;
        return false;
    }
    link_ = std::move(opened);
    linkAt_ = si;
    return true;
}

int Scan::sayNoPortOpens() const {
    QStringList distinct = refusals_;
    distinct.removeDuplicates();
    if (distinct.size() == 1) {
        printError(distinct.first());
    } else {
        for (int si = 0; si < settingCount_; ++si)
            printError(QStringLiteral("%1 not tried: %2").arg(names_[si], refusals_.value(si)));
    }
    return kExitPortFailed;
}

void Scan::sayPlan(int firstOpen) const {
    // A silent station costs its time-out and as long again of quiet
    // before the next request; each setting opens the port anew.
    const double silentTryS = 2.0 * o_.timeoutMs / 1000.0;
    QString rounds;
    if (settingCount_ > 1)
        rounds = QStringLiteral("; rounds of %1 stations at every line setting, about %2 s a round")
                     .arg(kRoundStations)
                     .arg(qMin(kRoundStations, stationCount_) * settingCount_ * silentTryS + settingCount_ * 0.1, 0,
                          'f', 1);
    std::fprintf(stderr, "brannoc-host: scan of %lld tries (%d stations x %d line settings), about %.1f s for "
                         "silent stations%s; the scan stops after %.0f s\n",
                 static_cast<long long>(tries_), stationCount_, settingCount_,
                 tries_ * silentTryS + settingCount_ * 0.1, rounds.toUtf8().constData(), o_.seconds);
    // A port may not take every setting (a virtual one: no parity); it is
    // said once, and the others are tried.
    for (int si = 0; si < firstOpen; ++si)
        printError(QStringLiteral("%1 not tried: %2").arg(names_[si], refusals_.value(si)));
}

QVector<int> Scan::liveSettings() const {
    QVector<int> live;
    for (int si = 0; si < settingCount_; ++si)
        if (!refused_[si] && (narrowedTo_ < 0 || si == narrowedTo_)) live.append(si);
    return live;
}

bool Scan::scanRound(int first, int last, const QVector<int> &live) {
    const QString which = stationsText(o_.stations, first, last);
    if (live.size() == 1)
        std::fprintf(stderr, "brannoc-host: %s %s%s ...\n", which.toUtf8().constData(), o_.tcp ? "" : "at ",
                     names_[live.first()].toUtf8().constData());
    else
        std::fprintf(stderr, "brannoc-host: %s at %d line settings ...\n", which.toUtf8().constData(),
                     static_cast<int>(live.size()));
    for (int li = 0; li < live.size() && !stopped_; ++li) {
        const int si = live[li];
        if (linkAt_ != si && !openAt(si)) {
            printError(QStringLiteral("%1 not tried: %2").arg(names_[si], refusals_.last()));
            continue;
        }
        int firstAnswer = 0;
        if (!tryStations(si, first, last, which, &firstAnswer)) return false;
        // The round is finished at this setting; the stations after it
        // are tried here only.
        if (stopped_ || firstAnswer == 0 || o_.all || narrowedTo_ >= 0 || live.size() == 1) continue;
        narrowTo(si, li, live, last, firstAnswer);
        break;
    }
    return true;
}

bool Scan::tryStations(int si, int first, int last, const QString &which, int *firstAnswer) {
    for (int ti = first; ti < last; ++ti) {
        const int station = o_.stations[ti];
        // A long scan says where it is every 5 s.
        if (monotonicMs() - progressAtMs_ >= 5000) {
            progressAtMs_ = monotonicMs();
            std::fprintf(stderr, "brannoc-host: at station %d, %s (%s); %lld tries made\n", station,
                         names_[si].toUtf8().constData(), which.toUtf8().constData(), static_cast<long long>(made_));
        }
        if (mustStop()) {
            stopped_ = true;
            return true;
        }
        const TryEnd end = tryStation(si, station, firstAnswer);
        if (end == TryEnd::Failed) return false;
        if (end == TryEnd::Stopped) {
            stopped_ = true;
            return true;
        }
    }
    return true;
}

// One read of D0 as the driver frames it for the station, on the run's
// exchange; the scan cannot go on for exitCode_.
TryEnd Scan::tryStation(int si, int station, int *firstAnswer) {
    info_.defaultStation = station;
    api_.setComInfo(&info_);
    planReads(api_, &info_, vars_, false);
    const ComFrame *frame = api_.comCommunication();
    if (!frame) {
        printError(QStringLiteral("the driver framed no read of D0"));
        exitCode_ = kExitLibraryFailed;
        return TryEnd::Failed;
    }
    // The frame belongs to the driver and ends with DataCom.
    const QByteArray request = frame->requestBytes.left(frame->requestLength);
    const int replyLength = frame->replyLength;
    const ReplyVerdict verdict = exchange_.exchange(*link_, request.constData(), request.size(), replyLength);
    if (!verdict.sent()) return TryEnd::Stopped;
    ++made_;
    if (link_->lost()) {
        printError(QStringLiteral("lost the port %1 (%2)").arg(o_.serial.portName, link_->lostReason()));
        exitCode_ = kExitPortFailed;
        return TryEnd::Failed;
    }
    QString what;
    const Answer answer = judge(request, replyLength, verdict, exchange_.handOver(api_, verdict), &what);
    if (answer == Answer::None) return TryEnd::Next;
    const QString &name = names_[si];
    std::printf("station %d  %s  %s\n", station, name.toUtf8().constData(), what.toUtf8().constData());
    std::fflush(stdout);
    if (answer != Answer::Garbage) {
        ++answeredAt_[si];
        ++found_;
        foundAt_ << (o_.tcp ? QStringLiteral("station %1 %2") : QStringLiteral("station %1 at %2")).arg(station).arg(name);
        if (*firstAnswer == 0) *firstAnswer = station;
    }
    return TryEnd::Next;
}

Answer Scan::judge(const QByteArray &request, int replyLength, const ReplyVerdict &verdict,
                   brannoc_wq::ResultKind kind, QString *what) {
    const QByteArray &heard = exchange_.reply();
    if (kind == brannoc_wq::ResultKind::Good) {
        *what = QStringLiteral("answers");
        return Answer::Good;
    }
    if (verdict.gatewayException() != 0) {
        // The gateway's word that the station said nothing.
        ++gatewaySilent_;
        gatewayException_ = verdict.gatewayException();
        return Answer::None;
    }
    if (heard.isEmpty()) return Answer::None;
    *what = rtu::describeReply(request, heard, replyLength);
    // A reply whose frame holds but that the driver did not take.
    if (*what == QLatin1String("ok"))
        *what = verdict.suspect() ? QStringLiteral("a reply with more bytes after it")
                                : QStringLiteral("not an answer to the request");
    if (what->startsWith(QLatin1String("exception "))) {
        *what = QStringLiteral("refused the read with %1: a controller is there").arg(*what);
        return Answer::Exception;
    }
    *what = QStringLiteral("%1 bytes that are no answer (%2): a wrong baud rate or parity?").arg(heard.size()).arg(*what);
    return Answer::Garbage;
}

void Scan::narrowTo(int si, int li, const QVector<int> &live, int last, int firstAnswer) {
    narrowedTo_ = si;
    bool othersLeft = li + 1 < live.size();
    for (int sj = 0; sj < settingCount_ && last < stationCount_; ++sj)
        othersLeft = othersLeft || (sj != si && !refused_[sj]);
    const QByteArray name = names_[si].toUtf8();
    if (last < stationCount_)
        std::fprintf(stderr, "brannoc-host: station %d answered at %s; the other stations are tried at %s only\n",
                     firstAnswer, name.constData(), name.constData());
    else
        std::fprintf(stderr, "brannoc-host: station %d answered at %s\n", firstAnswer, name.constData());
    if (othersLeft) std::fprintf(stderr, "brannoc-host: the other line settings are not tried (--all tries them)\n");
}

int Scan::report() const {
    if (found_ > 0) {
        QStringList where;
        for (int si = 0; si < settingCount_; ++si)
            if (answeredAt_[si] > 0)
                where << QStringLiteral("%1 %2 %3")
                             .arg(answeredAt_[si])
                             .arg(answeredAt_[si] == 1 ? QStringLiteral("station") : QStringLiteral("stations"))
                             .arg(o_.tcp ? names_[si] : QStringLiteral("at ") + names_[si]);
        std::fprintf(stderr, "brannoc-host: answered: %s\n", where.join(QLatin1String(", ")).toUtf8().constData());
    }
    if (gatewaySilent_ > 0)
        std::fprintf(stderr, "brannoc-host: the gateway answered for %lld station%s that did not respond: %s\n",
                     static_cast<long long>(gatewaySilent_), gatewaySilent_ == 1 ? "" : "s",
                     rtu::exceptionText(gatewayException_).toUtf8().constData());
    if (stopped_)
        std::fprintf(stderr, "brannoc-host: scan stopped (%s) after %lld of %lld tries\n",
                     stopRequested() ? "signal" : "--seconds", static_cast<long long>(made_),
                     static_cast<long long>(tries_));
    if (unusable_ == settingCount_) return kExitPortFailed;
    if (found_ == 0) {
        std::printf("no station answered%s; check the wiring (A/B swapped?), the port, the data and stop bits, "
                    "and the controller's Modbus settings\n",
                    stopped_ ? " in the tries made" : "");
        return kExitFailed;
    }
    std::printf("found: %s\n", foundAt_.join(QLatin1String(", ")).toUtf8().constData());
    return kExitOk;
}

}  // namespace

int scanCommand(const QStringList &args) {
    QCommandLineParser p;
    addScanOptions(p);
    const int early = parseCommand(
        p, args, QStringLiteral("scan"), QStringLiteral("--port DEV [options]"),
        QStringLiteral("Finds the controllers on a line: tries the stations, 8 at a time, at each baud rate and "
                       "parity with a read of D0 and prints which answer; after an answer the other stations are "
                       "tried at that setting only. Nothing is written."));
    if (early >= 0) return early;
    ScanOptions o;
    const int refused = readScanOptions(p, &o);
    if (refused >= 0) return refused;
    DriverLibrary library;
    if (!loadDriver(p, &library)) return kExitLibraryFailed;
    const DriverApi &api = library.api();
    QVector<ProjectVar> vars;
    QString error;
    if (!parseProject(QStringLiteral("D 0\n"), QStringLiteral("scan"), api, ProjectOptions(), &vars, &error)) {
        printError(error);
        return kExitLibraryFailed;
    }
    return Scan(o, api, vars).exec();
}

}  // namespace host::cli
