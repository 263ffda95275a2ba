// SPDX-License-Identifier: Apache-2.0
// The driver's read plan, made visible. The driver exports no list reader,
// so the plan is taken by walking its cyclic list once, offline: each
// ComCommunication returns the next block's frame, and no reply (a block
// given up at once) moves the driver on to the next block. Nothing is
// decoded into the image: the host invents no reply.
#ifndef BRANNOC_HOST_PROJECT_READ_PLAN_H
#define BRANNOC_HOST_PROJECT_READ_PLAN_H

#include "host/project/driver_api.h"
#include "host/project/project_file.h"

#include <QtCore/QByteArray>
#include <QtCore/QVector>

namespace host {

// The key a slow block's one-shot read carries (VarItem +0): the driver's
// cyclic list carries 0, the write tracker's read-backs their own.
constexpr int32_t kSlowReadKey = 0x534C;

struct PlannedBlock {
    VarItem item;          // the block as the driver holds it
    QByteArray request;    // the request bytes it is read with
    int replyLength = 0;
    // The host's own read of one 32-bit value whose two words the driver's
    // plan reads in two requests (below).
    bool hostRead = false;
    // 0: read every cycle, from the driver's cyclic list. Otherwise a slow
    // block: read at most once every everyMs, between two cycles, as a
    // one-shot read of the driver (AddListOnceReadVar of onceRead, below).
    qint64 everyMs = 0;
    // A slow block's one-shot read: the record handed to AddListOnceReadVar,
    // with kSlowReadKey and its number (hostRef). One read is mostly one
    // block; a bit run of one group more than the block size (a full chunk
    // that does not start on a multiple of 8) is two, which share it.
    VarItem onceRead;
};

// A 32-bit value (u32, s32, f32) is two words. Read in two requests, a
// value that changes between them shows one the controller never held (the
// low word of 0x0000FFFF with the high word of 0x00010000: 0x0001FFFF).
// The driver's plan cuts a variable longer than a request into chunks of
// the block size, so an odd block size cuts values in two: for each such
// value the host adds a read of exactly its two words to the cyclic list
// (AddListReadVar), and the value is taken from that read alone.
//
// Whether one request can carry words address and address + 1 of the
// family: not at a block size of 1, and not across the upper window's
// start (D7999 and D8000 are far apart on the wire).
bool wordsReadTogether(const QString &family, int address, int blockSize);

// The 32-bit values that no request can read whole (wordsReadTogether is
// false): their words come from two requests, and their quality is split.
struct SplitValue {
    int var = 0;
    int value = 0;  // the value's index in its variable
};
QVector<SplitValue> valuesReadApart(const QVector<ProjectVar> &vars, int blockSize);
// What check, plan and a run's start say of them, one line; empty for none.
QString readApartNote(const QVector<ProjectVar> &vars, const QVector<SplitValue> &split, int blockSize,
                      bool perStation);

// "every cycle", "every 500 ms", "every 5 s", "every 1.5 s", "every 1 min",
// "every 2 h": how often a block with this everyMs is read.
QString rateText(qint64 everyMs);

// Plans the variables with ReCreatReadVarList and walks the blocks once,
// answering each frame with nothing under a retry limit of 0, then leaves
// the plan in the driver's cyclic list as a fresh rebuild. The driver plans
// one station per rebuild, so per-station mode plans every station apart:
// the first station's rebuild makes the list and the other stations' blocks
// are added with AddListReadVar. The driver must be idle (no frame in
// flight, no writes, no one-shot reads) and info must be the record given to
// SetComInfo; its retry limit, default station and counters are as before
// afterwards. Each station's host reads (above) follow its blocks, in the
// list and in the result. The register image (and the per-station store)
// is untouched; the driver is left in its fault state, as on a line not
// heard yet, until the first good reply.
//
// The variables with every= are planned apart, one rate at a time (and one
// station at a time), into blocks of their own by the same rebuild and
// walk, with host reads of their own; for each such block and host read
// the one-shot read that makes it is queued and its frames walked the same
// way (they give each slow block's request as the driver builds it, cut
// where the one-shot list cuts). A one-shot read given up calls back
// (status 2, kSlowReadKey): a callback registered before hears that, one
// call a slow read; without every= no callback is made. No slow block stays
// in a list afterwards, and the driver counts its one-shot frames in a row
// from 0 again. The result holds the blocks read every cycle first, as the
// cyclic list has them, then the slow blocks by rising rate.
QVector<PlannedBlock> planReads(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars,
                                bool perStation);
// The blocks read every cycle: those before the first slow one.
int cycleBlockCount(const QVector<PlannedBlock> &blocks);

// Units (bits or words) a read block covers.
int blockUnits(const VarItem &item);
// One past the last unit a block's reply brings of its own family: the
// units a request would run into past 8000 or the window end belong to
// other registers.
qint64 blockEnd(const VarItem &item);

// Why a block ends where it does, when a boundary cut it: "cut at 8000" (the
// next block starts the upper window), "ends at the window end", or empty;
// for a host read, what it is for.
QString cutNote(const QVector<PlannedBlock> &blocks, int index);

// What a controller's exception to a block's read says, in the words of
// the host's messages: "refused by the controller: illegal data address
// (02)" when it checked the read and did not carry it out (01, 02, 03),
// "failed at the controller: server device failure (04)" for any other.
QString readExceptionVerdict(int exception);

struct PlanTotals {
    int requests = 0;
    qint64 requestBytes = 0;
    qint64 replyBytes = 0;
    double lineTimeMs = 0;     // bytes * 11 bits / baud
    double silenceTimeMs = 0;  // one silence before each request and each reply
    double cycleTimeMs() const { return lineTimeMs + silenceTimeMs; }
};

// The totals of the blocks read every cycle (slow blocks are left out).
PlanTotals planTotals(const QVector<PlannedBlock> &blocks, qint32 baud, int silenceUs);

// What the plan asks of the line at a baud, the cycles back to back (run
// without --interval) and each slow block read once every everyMs: the time
// with bytes on the line (the silences and the controller's turn-around
// are not), and the slow blocks' share of the line's time.
struct LineLoad {
    PlanTotals cycle;              // the blocks read every cycle
    int slowBlocks = 0;
    double slowRequestsPerSecond = 0;
    // Line time (bytes and silences) the slow blocks take per unit of time:
    // 0.02 is 20 ms a second. At 1 or more they cannot all be read as
    // often as asked.
    double slowShare = 0;
    // Share of the time with bytes on the line: the cycles' share of the
    // time left by the slow blocks, plus the slow blocks' bytes.
    double busyShare = 0;
};
LineLoad lineLoad(const QVector<PlannedBlock> &blocks, qint32 baud, int silenceUs);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_READ_PLAN_H
