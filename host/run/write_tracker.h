// SPDX-License-Identifier: Apache-2.0
// The writes of a run, one variable at a time through SetRegisterData, and
// what became of each: done, given up (and then what the controller holds,
// read back once, and once more when a station that did not answer answers
// again), refused (by the driver or by the controller), incomplete, expired
// or never sent.
#ifndef BRANNOC_HOST_RUN_WRITE_TRACKER_H
#define BRANNOC_HOST_RUN_WRITE_TRACKER_H

#include "host/project/driver_api.h"
#include "host/project/write_request.h"

#include "host/run/output_file.h"

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace host {

struct WriteRecord {
    WriteRequest request;
    // Broadcast: sent to station 0, which every controller obeys and none
    // answers, so nobody confirms it; it does not count as done.
    // Refused: not carried out, and known to be so, nothing read back: by
    // the driver (SetRegisterData took nothing), or by the controller
    // (below).
    // Expired: its turn came later than the run's write max age after it
    // was asked, and it was not sent.
    enum State {
        Waiting,
        Sending,
        Done,
        Broadcast,
        GivenUp,
        RefusedByDriver,
        RefusedByController,
        Incomplete,
        NotSent,
        Expired
    } state = Waiting;
    int callbacks = 0;
    int lastStatus = 0;
    // A run longer than a block is several items; the driver calls back
    // once, for the last. The host notes a give-up of any earlier one.
    bool blockGivenUp = false;
    // What the frames of the write got. The controller refused the write
    // (RefusedByController, no read-back) only when every attempt of every frame given up
    // was answered with an exception that says the request was not carried
    // out (01, 02, 03) and no frame of the write was done: after a time-out
    // or a garbled reply, or an exception such as 04 or 06, the controller
    // may have acted, and the range is read back.
    int framesDone = 0;
    bool givenUpOtherwise = false;
    int refusingException = 0;  // the exception every attempt was refused with
    int lastException = 0;      // the last exception a frame given up ended with
    // After a give-up the written range is read back once: the reply to the
    // write may have been lost while the write itself arrived.
    enum ReadBack { NoReadBack, ReadBackPending, ReadBackHolds, ReadBackUnknown } readBack = NoReadBack;
    QString heldValues;
    bool holdsWritten = false;
    // The read-back got no answer while the station did not answer at all
    // (or the port was lost): the range is read back once more when the
    // station answers again (LaterReadBack), and then later holds what that
    // found.
    bool laterReadBack = false;
    QString later;
    // The front end's own mark of the write (the gateway's: the variable it
    // answers for); 0 for a typed write.
    quint64 tag = 0;
    // When it was asked for: UTC ms, and on the tracker's clock (ns) for its
    // age at its turn.
    qint64 askedMs = 0;
    qint64 askedNs = 0;
    // The outcome is known: done, refused, given up with its read-back
    // over, incomplete, expired or not sent.
    bool final() const {
        return state != Waiting && state != Sending && readBack != ReadBackPending;
    }
    // Given up, and read back holding the value written: the outcome is
    // that the controller holds it (WriteTracker::notDone() leaves it out).
    bool holdsValueWritten() const { return state == GivenUp && readBack == ReadBackHolds && holdsWritten; }
};

QString writeStateText(const WriteRecord &w);

// A write given up with its outcome unknown while its station did not
// answer: what it takes to read it back once more when the station answers
// again, after the record itself may have gone to the write log.
struct LaterReadBack {
    int number = 0;  // the write's number (write.N)
    WriteRequest request;  // its text cut short (shortText)
    quint64 tag = 0;
    qint64 askedMs = 0;
    bool due = false;  // the station answers again: read it back next
    // Once read back: "later read back: controller holds VALUE (the value
    // written)" or "(not the value written)".
    QString outcome;
};

// "later read back: controller holds VALUE (the value written)".
QString laterText(const QString &heldValues, bool holdsWritten);

class WriteTracker {
public:
    // The hostKey of the one-shot reads that read a given-up write back; the
    // write's number is their hostRef.
    static constexpr int32_t kReadBackKey = 0x5242;

    // A write typed while the host runs is refused when this many writes
    // are not yet handed to the driver, or when the writes held (waiting,
    // on the line, or finished and not yet in a log) take kMaxHeldBytes of
    // text and values. (The writes given on the command line are bounded by
    // the command line.)
    static constexpr int kMaxWaiting = 1024;
    static constexpr qint64 kMaxHeldBytes = 64 * 1024 * 1024;
    // Without a log the outcomes of at most this many writes are kept (for
    // the stats file and the end of the run).
    static constexpr int kMaxHeldWithoutLog = 65536;
    // At most this many writes wait for a later read-back; the writes given
    // up beyond them are counted, and said when their station answers again.
    static constexpr int kMaxLaterReadBacks = 256;
    // The hostRef of a later read-back (one at a time is on the line): no
    // write has a negative number.
    static constexpr int32_t kLaterReadBackRef = -1;

    void setApi(const DriverApi *api) { api_ = api; }
    // With a log, finished writes are appended to it in order, as they
    // finish, and leave memory. A line run.start=TIME (UTC) begins the
    // run's records; false when even that cannot be written. Should the log
    // fail later, the outcomes stay in memory (and in the stats file's
    // lines()) and are tried again with each write that finishes, until
    // the log takes them.
    bool setLog(AppendFile *log, QString *error);
    // The log takes what it is given: true without a log, or when it does
    // (a log that failed is tried again first); else false with the reason
    // it fails.
    bool logTakes(QString *why);
    // The outcomes held that the log could not take (at the end of a run:
    // those in no log), and why.
    int unlogged() const { return logFailure_.isEmpty() ? 0 : held(); }
    QString logFailure() const { return logFailure_; }

    // Queues a typed write; false with the refusal in *refusal when the
    // queue is full. While it stays full (input piped from a program) only
    // the first refusal is said and the others are counted; submit() says
    // how many once there is room again, stop() at the end.
    bool add(const WriteRequest &request, QString *refusal, quint64 tag = 0);
    // Called with each write as its outcome becomes known (final()), once,
    // before it can leave memory.
    void setFinishedHook(std::function<void(const WriteRecord &)> hook) { finishedHook_ = std::move(hook); }
    // Called with a later read-back once it found what the controller holds.
    void setLaterHook(std::function<void(const LaterReadBack &)> hook) { laterHook_ = std::move(hook); }
    // Asked when a read-back ends without an answer: whether the station
    // did not answer at all (no byte, or the port lost), so that the write
    // is read back once more when it answers again (stationAnswers()).
    void setQuietCheck(std::function<bool(int station)> quiet) { quiet_ = std::move(quiet); }
    // The clock a write's age is counted on (ns; CLOCK_MONOTONIC unless a
    // test sets its own), and the age above which a write whose turn comes
    // is not sent (0: no limit).
    void setClock(std::function<qint64()> nowNs) { clock_ = std::move(nowNs); }
    void setMaxAge(qint64 maxAgeNs) { maxAgeNs_ = maxAgeNs; }
    // Typed writes refused for a full queue.
    qint64 refused() const { return refused_; }
    // Queues a write given on the command line.
    void addGiven(const WriteRequest &request);
    // Hands the next write to the driver when nothing is in flight (also no
    // read-back: it must not meet a later write to the same address); a
    // later read-back that is due goes first. A write whose turn comes when
    // it is older than the max age is answered expired and not sent.
    // Returns the messages to show.
    QStringList submit();
    // submit() has a write or a later read-back to hand over.
    bool readyToSubmit() const { return toSubmit_ > 0 && active_ < 0 && readBacks_ == 0; }
    bool inFlight() const { return active_ >= 0 || readBacks_ > 0; }
    bool waiting() const { return toSubmit_ > 0; }
    // Writes queued and not yet handed to the driver.
    int waitingCount() const { return end_ - next_; }
    bool writing() const { return active_ >= 0; }

    // The station answers again after it did not: its writes that wait for
    // a later read-back are read back next. Returns a message to show when
    // some of its writes were given up beyond kMaxLaterReadBacks.
    QString stationAnswers(int station);
    // Writes waiting for a later read-back.
    int laterWaiting() const { return static_cast<int>(later_.size()) + (laterActive_ ? 1 : 0); }

    // A frame of the write in flight was answered well.
    void frameDone();
    // A frame of the write in flight was given up; exception: its last
    // answer's exception code (0: none); refusedEveryAttempt: every attempt
    // of it was answered with a refusing exception (modbus::exceptionRefuses).
    void frameGivenUp(int exception = 0, bool refusedEveryAttempt = false);
    // A completion callback; returns the message to show, if any.
    QString callback(int32_t hostKey, int32_t hostRef, int32_t status);
    // The callbacks made while submit() ran have been handed to callback():
    // a refused write the driver did not call back is not waited for.
    void submitHeard() { unheardRefusals_ = 0; }
    // The run ends: a write still in flight is incomplete, a read-back not
    // done leaves the outcome unknown, waiting writes are not sent.
    // Returns the messages to show.
    QStringList stop();

    // Writes that did not end done: refused, incomplete, expired, not sent,
    // or given up, unless the read-back found the value written
    // (holdsValueWritten); a given-up write counts once its read-back is over.
    qint64 notDone() const { return notDone_; }
    qint64 expired() const { return expired_; }
    qint64 queued() const { return queued_; }
    // Writes held in memory.
    int held() const { return static_cast<int>(writes_.size()); }
    // The stats-file lines of the writes still held.
    QByteArray lines() const;
    // "TEXT: STATE" of the writes still held, the last n of them (all: n < 0).
    QStringList summaries(int n) const;

private:
    // first_ + writes_.size(), kept as it changes: the loop asks for it every turn.
    int count() const { return end_; }
    WriteRecord &at(int n) { return writes_[static_cast<size_t>(n - first_)]; }
    static qint64 bytesOf(const WriteRecord &w) { return w.request.text.size() * 2 + w.request.value.size(); }
    void startReadBack(int n);
    bool startLaterReadBack();
    QString laterCallback(int32_t status);
    void keepForLater(int n);
    QString takeLaterDroppedNote(int station);
    void finish(int n, WriteRecord::State state);
    void readBackOver(const WriteRecord &w);
    void release();
    QString takeLogNote();
    QByteArray linesOf(int n, const WriteRecord &w) const;
    static QByteArray laterLinesOf(int n, const QString &outcome, qint64 askedMs);

    void announce(const WriteRecord &w) const {
        if (finishedHook_ && w.final()) finishedHook_(w);
    }

    const DriverApi *api_ = nullptr;
    std::function<void(const WriteRecord &)> finishedHook_;
    std::function<void(const LaterReadBack &)> laterHook_;
    std::function<bool(int)> quiet_;
    std::function<qint64()> clock_;
    qint64 maxAgeNs_ = 0;
    qint64 nowNs() const;
    AppendFile *log_ = nullptr;
    QString logNote_;  // the log failed, or works again: said once with the next message
    QString logFailure_;  // why the log's last write failed; empty: it did not
    qint64 refused_ = 0;
    qint64 refusedQuietly_ = 0;  // since the last refusal said
    bool full_ = false;          // the last typed write was refused
    QString takeRefusedNote();
    // A deque: finished writes leave at the front, one at a time, in
    // constant time, however long the backlog.
    std::deque<WriteRecord> writes_;
    qint64 heldBytes_ = 0;
    int first_ = 0;
    int end_ = 0;
    int active_ = -1;
    int next_ = 0;
    int readBacks_ = 0;
    // Writes refused in submit(): the driver gives a write its list cannot
    // hold whole up at once, calling back status 2 with the key every
    // SetRegisterData write carries. That callback belongs to the refused
    // write, not to the one handed over after it.
    int unheardRefusals_ = 0;
    qint64 notDone_ = 0;
    qint64 queued_ = 0;
    qint64 expired_ = 0;
    // Waiting writes (next_ to end_) and due later read-backs: what submit()
    // has to hand over; the loop asks readyToSubmit() every turn.
    int toSubmit_ = 0;
    // The writes waiting for their station to answer again, in the order
    // they were given up; the one on the line; how many are due; and per
    // station the writes given up beyond the bound, not yet said.
    std::deque<LaterReadBack> later_;
    std::unique_ptr<LaterReadBack> laterActive_;
    int laterDue_ = 0;
    std::map<int, qint64> laterDropped_;
    QByteArray laterLines_;  // later outcomes of writes gone to a log that failed since
};

}  // namespace host

#endif  // BRANNOC_HOST_RUN_WRITE_TRACKER_H
