// SPDX-License-Identifier: Apache-2.0
// The run loop of an HMI host around the driver: it loads the driver and
// the project, opens the line, hands the driver's frames to the line and
// its replies back, feeds the writes to the driver and keeps what became of
// each, and counts. It prints nothing: what a front end shows (the live
// view, a trace, the values at the end; or a gateway's messages) comes to
// it through a RunObserver.
#ifndef BRANNOC_HOST_RUN_HOST_RUN_H
#define BRANNOC_HOST_RUN_HOST_RUN_H

#include "host/project/driver_api.h"
#include "host/run/line_options.h"
#include "host/run/output_file.h"
#include "host/project/plan_book.h"
#include "host/project/project_file.h"
#include "host/project/read_plan.h"
#include "host/run/run_stats.h"
#include "host/run/slow_reads.h"
#include "host/run/value_quality.h"
#include "host/line/link.h"
#include "host/run/frame_exchange.h"
#include "host/run/write_tracker.h"
#include "host/project/write_request.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <cstdio>
#include <memory>
#include <random>

namespace host {

enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,  // check: the address is not valid
    kExitBadArguments = 2,
    kExitPortFailed = 3,
    kExitLibraryFailed = 4,
    kExitBadProject = 5,
    // The run ended with a write not done (given up and not read back
    // holding the value written, refused, incomplete, expired or never sent)
    // or with a block of the plan that never had a good reply.
    kExitIncomplete = 6,
};

struct RunOptions {
    SerialSettings serial;
    QString projectPath;  // "-": standard input; empty: none (addresses alone)
    QStringList addresses;  // variables named on the command line, after the project's
    QString libraryPath;
    // The defaults of the options (line_options.h), also for a front end
    // that does not take them.
    int retries = kRetriesOption.fallback;
    int blockSize = kBlockSizeOption.fallback;
    // --block-size auto: the run plans at the size of the shortest cycle
    // (blockChoiceNote says which at its start).
    bool blockSizeAuto = false;
    int station = kStationOption.fallback;
    bool perStation = false;
    QStringList writes;
    bool trace = false;
    double seconds = 0;  // 0: no limit
    qint64 cycles = 0;   // 0: no limit
    int intervalMs = 0;  // least time between the starts of two cycles
    bool view = true;    // the live view (only drawn on a terminal)
    OutputFormat output = OutputFormat::None;  // the values printed at the end
    QString statsFile;
    QString writeLog;  // finished writes go here (and leave memory) as they finish
    // A write whose turn comes later than this after it was asked is not
    // sent ("expired; not sent"); 0: no limit.
    qint64 writeMaxAgeMs = kWriteMaxAgeDefaultMs;
    // Seeds the spread of a silent station's tries (ProbeTimer); 0: seeded
    // from the system's random source.
    quint64 probeSeed = 0;
    int language = 1;  // 0 Chinese, 1 English
    // read: the run ends as soon as every station of the plan is silent
    // (below) and no write is on the line; the blocks not yet asked stay
    // unread.
    bool endWhenSilent = false;
};

// What the host has heard from one station. The station is silent once
// frames to it were given up with no byte on any attempt: one such frame
// when it has not answered since the run started, else two in a row (one
// when the plan has a single block for it), so that one block a controller
// ignores does not make it silent.
struct StationHearing {
    bool everAnswered = false;
    int unansweredGiveUps = 0;  // in a row
    qint64 quietSinceMs = 0;    // UTC ms of the first request not answered since the last answer; 0: none
    int planBlocks = 0;
    bool silent = false;
    // While the station is silent and another station of the plan answers,
    // its plan reads go on the line only once every back-off interval or so
    // (HostRun::kBackOffMs, ProbeTimer), and at once when the line carries
    // bytes that bear its address; the ones in between are answered at once
    // with no reply. On the link's clock (ns): when the next one may go out.
    qint64 nextTryNs = 0;
    bool backOffSaid = false;  // the back-off was said since the station fell silent
};

// When a silent station is tried next: drawn uniformly from half to one and
// a half back-off intervals on. Tries a fixed interval apart can keep step
// with a station that answers at times in step with it (one answering half
// of every 6 s was missed by every try 6 s apart); spread, they fall
// anywhere in its cycle, and still come once an interval on average. The
// generator is the run's own: a seed repeats its draws (0: a seed from the
// system's random source, so that two hosts on one line differ).
class ProbeTimer {
public:
    explicit ProbeTimer(quint64 seed = 0);
    qint64 next(qint64 nowNs, qint64 intervalNs);

private:
    std::mt19937_64 rng_;
};

class HostRun;

// What a front end hears of a run. The calls come on the loop's thread,
// between two exchanges: an observer that takes long holds up the line.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The run cannot start or cannot finish as asked: the library, the
    // project, a write given at the start, an output file, the port; at the
    // end, a stats file not written or the reason the run is incomplete.
    virtual void error(const QString &message) = 0;
    // A message about the run: a write queued, refused, done or given up
    // (and what a read-back found), a stop waiting for a write, a project
    // that plans nothing.
    virtual void note(const QString &message) = 0;
    // The line went away, or came back; a station fell silent, or answers
    // again (in words).
    virtual void lineEvent(const QString &message) = 0;
    // The line is open and the driver set up; the first frame comes next.
    // A stream for the trace of every frame, or null for none.
    virtual FILE *started(const HostRun &run) = 0;
    // Asked every 20 ms of the line's clock, and at once after the exchange
    // during which the descriptor of watched() became ready: the front end
    // queues writes (HostRun::queueWrite) or asks to quit (HostRun::quit).
    // True when what it shows must be brought up to date at the end of
    // this turn.
    virtual bool poll(HostRun &run) = 0;
    // A descriptor of the front end's own (a broker's socket) that the
    // loop's waits watch besides the line: for input, and for output too
    // with write; fd -1: none. Asked after each poll() (and blockRead()
    // that says so).
    struct Watched {
        int fd = -1;
        bool write = false;
    };
    virtual Watched watched() const { return {}; }
    // A block of the plan was read: its reply decoded into the plan book,
    // whose values of the block are those of the reply, or the block given
    // up (no good reply on this visit). reply: the good reply's bytes as
    // they came, empty when given up. Between the exchange and the next
    // one, for an observer that wantsBlocks() (asked once, at the start).
    // True when what watched() says may have changed.
    virtual bool blockRead(const HostRun &, int /*block*/, const QByteArray & /*reply*/) { return false; }
    virtual bool wantsBlocks() const { return false; }
    // Every block of the plan read every cycle was read (well or not) since
    // the last one: the values in the run's PlanBook are those of a whole
    // cycle (and the slow blocks' as last read). With no block read every
    // cycle, the slow reads handed over together make the cycle.
    virtual void cycleDone(const HostRun &run) = 0;
    // A slow read (a variable's every=) is over, between two cycles: the
    // values the run's PlanBook shows of these variables are new, or stale
    // when it was given up. Their quality and last good time are those of
    // this read.
    virtual void valuesRead(const HostRun &, const QVector<int> & /*vars*/) {}
    // The end of a turn of the loop, for an observer that wantsTurns():
    // inputChanged after a poll that said so, cycleCompleted after a
    // cycleDone. True when it took time (drawing): the line's clock is read
    // again.
    virtual bool turnDone(const HostRun &run, bool inputChanged, bool cycleCompleted) = 0;
    virtual bool wantsTurns() const = 0;
    // The run is over, its last writes stopped: before the stats file is
    // written and the exit code is known.
    virtual void finished(const HostRun &run) = 0;
    // A write's outcome is known (WriteRecord::final()); it comes besides
    // the note that says it, for a front end that answers for each write
    // (the gateway).
    virtual void writeFinished(const WriteRecord &) {}
    // A write given up while its station did not answer was read back once
    // more, the station answering again (WriteRecord::laterReadBack): what
    // the controller holds now, besides the note that says it.
    virtual void writeReadBackLater(const LaterReadBack &) {}
};

class HostRun {
public:
    HostRun(const RunOptions &options, RunObserver *observer) : o_(options), observer_(observer) {}
    HostRun(const HostRun &) = delete;
    HostRun &operator=(const HostRun &) = delete;
    // The whole run; returns an ExitCode.
    int exec();

    // A write in the words of a typed line (D100=1234, label=1.5, ...): it
    // is parsed against the project and queued; the outcome comes as a note.
    void queueWrite(const QString &text);
    // A write a front end built itself (variableWriteRequest, in
    // writeContext()), for one that answers for each write: false, with the
    // reason in *refusal and no note, when the write is not queued; its
    // outcome comes to writeFinished() with tag.
    bool queueWrite(const WriteRequest &request, quint64 tag, QString *refusal);
    // What the project's writes are checked against: the driver, the
    // variables and the station options (from started() on).
    WriteContext writeContext() const { return {api_, &vars_, o_.perStation, o_.station, o_.language}; }
    // The run ends at the next turn (a write on the line gets its grace,
    // counted from now).
    void quit();

    const RunOptions &options() const { return o_; }
    const QVector<ProjectVar> &vars() const { return vars_; }
    const PlanBook &book() const { return book_; }
    int planBlocks() const { return plan_.size(); }
    const RunStats &stats() const { return stats_; }
    const WriteTracker &writes() const { return writes_; }
    const LineCounters &lineCounters() const;
    // The port is open: false from the moment it is lost until it is
    // opened again.
    bool lineOpen() const { return link_ && !link_->lost(); }
    // The station is silent (StationHearing).
    bool stationSilent(int station) const;
    // Every station of the plan is silent (false for an empty plan).
    bool allSilent() const;
    // The port lost and the stations silent, for the values' quality.
    LineState lineState() const;
    // "no reply from station 1 since 12:00:03", one line a silent station
    // (with "; tried every 5 s" once its reads are held back).
    QStringList silenceLines() const;
    // A silent station is asked for one plan read every this often, or
    // every kBackOffTimeouts reply time-outs when that is longer: an
    // unanswered try costs the others two time-outs (its own, and the
    // line's wait for a late reply before the next request), at most a
    // tenth of the line's time.
    static constexpr qint64 kBackOffMs = 5000;
    static constexpr int kBackOffTimeouts = 20;
    // The back-off interval of this run (ms).
    qint64 backOffMs() const { return backOffNs_ / 1000000; }

private:
    // The steps of exec().
    int prepare();
    int openLine();
    void setUpDriver();
    void loop();
    // True once the run must end: a stop (signal, --seconds, quit) with no
    // write on the line or its grace over, or --cycles reached.
    bool timeToEnd();
    void pollFrontEnd(bool *changed);
    void submitWrites();
    // Whether --interval holds the next cycle back.
    bool cycleHeld() const;
    // One frame from the driver to the line and its reply back; false when
    // the driver had none.
    bool nextFrame();
    int endOfRun();

    bool recoverLink();
    void exchangeFrame(const ComFrame &frame, int block);
    // What the loop keeps of a frame it sent: the frame is the driver's,
    // and ends with DataCom.
    struct SentFrame {
        int block;    // the plan block, or -1
        int station;  // -1: none that answers (a broadcast)
        int requestLength;
        int replyLength;
        bool write;
    };
    // The driver took the reply as good, as it does nearly every one: the
    // counters, the block and the station, in line.
    void goodReply(const SentFrame &sent);
    // Any other attempt: the retries, give-ups, refusals and silences, with
    // their counters (RunStats). Out of line and cold.
    Q_NEVER_INLINE Q_DECL_COLD_FUNCTION void notGood(const SentFrame &sent, const ReplyVerdict &verdict,
                                                     brannoc_wq::ResultKind kind);
    // A plan read of a silent station between its tries (while another
    // station of the plan answers) does not go on the line: the driver gets
    // "no reply" for it at once, and this returns true. Kept out of line
    // and cold: the loop pays one comparison a frame while no station is
    // silent.
    Q_NEVER_INLINE Q_DECL_COLD_FUNCTION bool holdBack(const ComFrame &frame, int block);
    // The plan block a frame reads, or -1 for a write or a read-back (which
    // may ask for the same range as a block, but is no visit of the plan).
    // The cyclic list's items carry the key 0; a one-shot read carries the
    // key of what asked for it: a slow block's read or a read-back.
    int planBlockOf(const VarItem &item) const {
        if (item.operation != brannoc_wq::OperationRead) return -1;
        if (item.hostKey != 0) return item.hostKey == kSlowReadKey ? slowReads_.blockOf(item) : -1;
        return book_.blockOf(item);
    }
    // The slow reads due go to the driver (SlowReads); the number handed
    // over.
    int handOverSlowReads();
    // A turn on which the driver had no frame: the slow reads due are
    // handed over, or one more frame is asked for those still with it.
    // True when a frame went out or one is ready.
    bool slowTurn();
    // The driver called a slow read back.
    void slowReadDone(int32_t ref);
    // One attempt of a frame to station (-1: none) ended; final: the driver
    // answered good or gave it up.
    void heard(int station, bool answered, bool final, bool givenUp);
    // heard() of an attempt the station did not answer: it may fall silent.
    Q_NEVER_INLINE Q_DECL_COLD_FUNCTION void notAnswered(int station, StationHearing &h, bool final, bool givenUp);
    // The station answered after requests it did not answer (or its first
    // answer): its silence ends, and the writes given up meanwhile are read
    // back again.
    Q_NEVER_INLINE Q_DECL_COLD_FUNCTION void answersAgain(int station, StationHearing &h);
    // Whether the station answered nothing since its last answer (or the
    // port is lost): a write whose read-back got no answer then waits for
    // its return.
    bool stationQuiet(int station);
    // Bytes on the line that bear a silent station's address (the last
    // reply, a late reply the line dropped): that station is tried at once.
    void noticeSigns();
    void signOf(int station, const char *where);
    // A block given up with an exception is said once, and again when the
    // answer changes; the check runs for every reply, the saying seldom.
    // While no block's refusal is said, a reply without one costs a
    // comparison.
    void noteBlockRefusal(int block, int exception) {
        if ((exception | blocksRefusing_) != 0 && block < blockRefusalNoted_.size() &&
            blockRefusalNoted_.constData()[block] != exception)
            sayBlockRefusal(block, exception);
    }
    void sayBlockRefusal(int block, int exception);
    // Over tcp:, a reply that is a Modbus TCP reply: said once.
    Q_NEVER_INLINE Q_DECL_COLD_FUNCTION void sayModbusTcp();
    void traceReply(const QByteArray &request, int replyLength, brannoc_wq::ResultKind kind, bool suspect);
    void cycleEnded();
    void handleCallbacks();
    Q_NEVER_INLINE void handleRecordedCallbacks();
    bool finished() const;
    bool writeStats() const;
    QByteArray runFigureLines() const;
    // True when the run must end now: a stop or the end of --seconds, and
    // no write on the line (or its grace is over). The line asks this in
    // its waits.
    bool mustStopNow() const;
    // When the stop was asked for (CLOCK_MONOTONIC ns): a signal, the end of
    // --seconds, quit(); 0 while none was.
    qint64 stopAskedAtNs() const;

    const RunOptions &o_;
    RunObserver *observer_;
    DriverLibrary library_;
    const DriverApi *api_ = nullptr;
    ComInfo info_;
    // The line, of the transport the port's name asks for: from openLine()
    // on.
    std::unique_ptr<Link> link_;
    FILE *trace_ = nullptr;
    bool wantsTurns_ = false;
    bool wantsBlocks_ = false;
    bool afterReply_ = false;  // a trace or wantsBlocks_
    // The front end's descriptor handed to the line's waits again.
    void watchFrontEnd();
    // A block read, told to an observer that wantsBlocks().
    void blockReadBy(int block, const QByteArray &reply);
    FrameExchange exchange_;
    // The request of the frame on the line, for the trace (only while
    // tracing): the driver's frame ends before its reply is traced.
    QByteArray tracedRequest_;
    qint64 endAtNs_ = 0;  // the end of --seconds (CLOCK_MONOTONIC ns), 0: none
    QVector<ProjectVar> vars_;
    QVector<PlannedBlock> plan_;
    QString blockChoice_;  // --block-size auto: the size taken, said at the start
    PlanBook book_;
    SlowReads slowReads_;
    WriteTracker writes_;
    AppendFile writeLog_;
    RunStats stats_;
    QMap<int, StationHearing> hearing_;  // the stations of the plan and those written to
    // The station heard last: most replies come from the one before's
    // station, so the map is looked up only when the station changes. A
    // QMap's nodes stay where they are while others are added, and the map
    // is never copied, so the pointer holds.
    int lastHeardStation_ = -1;
    StationHearing *lastHeard_ = nullptr;
    StationHearing &hearingOf(int station) {
        if (station != lastHeardStation_) {
            lastHeard_ = &hearing_[station];
            lastHeardStation_ = station;
        }
        return *lastHeard_;
    }
    // How many stations are silent: while none is, a frame costs the
    // back-off one comparison.
    int silentStations_ = 0;
    qint64 backOffNs_ = kBackOffMs * 1000000;
    ProbeTimer probes_{o_.probeSeed};
    quint64 strayRunsSeen_ = 0;
    // The attempts of the frame on the line so far (it is resent until the
    // driver answers good or gives it up).
    struct Attempts {
        bool allUnanswered = true;
        bool allRefusing = true;  // every attempt answered with exception 01, 02 or 03
        int gatewayException = 0;  // the last exception a gateway sent in place of the station's reply
        void reset() { *this = Attempts(); }
    } attempts_;
    QVector<int> blockRefusalNoted_;  // the exception last said for each block
    int blocksRefusing_ = 0;          // blocks whose exception said is not 0
    bool quit_ = false;
    qint64 quitAtNs_ = 0;  // when quit() was first called (CLOCK_MONOTONIC ns)
    bool modbusTcpSaid_ = false;
    // The cycle in progress: started by its first cyclic frame.
    bool cycleStarted_ = false;
    bool cycleCompleted_ = false;
    // Since the start of the cycle in progress, or of the last one: its
    // time, and --interval's.
    QElapsedTimer cycleClock_;
    QElapsedTimer runClock_;
    QElapsedTimer reopenClock_;
    // The port's outages: how often it was lost, and for how long in all
    // (the one going on counted up to now).
    qint64 portLosses_ = 0;
    qint64 outageMs_ = 0;
    QElapsedTimer outageClock_;
    // Typed input is due when the link's clock (read at every exchange, or
    // after an idle turn) has passed this.
    qint64 pollDueNs_ = 0;
    qint64 stopAtNs_ = 0;
};

// Asks every run to stop at its next turn (SIGINT, SIGTERM).
void requestStop();
// Whether a stop was asked for: for commands that are no run (scan, trend).
bool stopRequested();

}  // namespace host

#endif  // BRANNOC_HOST_RUN_HOST_RUN_H
