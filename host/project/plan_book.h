// SPDX-License-Identifier: Apache-2.0
// What the host knows of each block of its read plan: whether it has ever
// had a good reply, whether its last visit was given up, and the values of
// its last good reply. What the host shows is what the controller answered,
// never a value the host itself wrote: a block's values are the image's
// content right after its last good reply. They are taken out of the image
// when they are first needed, not at every reply; until then only a good
// reply of the block itself changes that part of the image, because the
// loop calls takePending() before anything else may change it (a write
// handed to the driver, a frame that is no plan block); a look at a
// variable takes out the blocks it comes from, and only those. A block
// that overlaps another one is taken out at once.
#ifndef BRANNOC_HOST_PROJECT_PLAN_BOOK_H
#define BRANNOC_HOST_PROJECT_PLAN_BOOK_H

#include "host/project/driver_api.h"
#include "host/project/project_file.h"
#include "host/project/read_plan.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <vector>

namespace host {

// A variable's values as far as they are known: "?" for a value no good
// reply has filled yet.
struct ShownValue {
    // One text per value as the variable shows it (its plant value,
    // plant_value.h), "?" when unknown; filled by show(), not by peek().
    QStringList values;
    // The raw values in the driver's format, back to back (one byte a bit,
    // two a word); a value not known is zeros.
    QByteArray raw;
    bool known = false;  // every value known
    bool someKnown = false;  // a value known (not every one "?")
    // A value known comes from a block that was given up on its last visit.
    bool stale = false;
    // The controller answered the last visit of a block it comes from with
    // this exception (the block was given up): 0 when none did.
    int exception = 0;
    // A 32-bit value of it comes from two requests (valuesReadApart): it
    // may be one the controller never held.
    bool split = false;
};

class PlanBook {
public:
    void setPlan(const QVector<PlannedBlock> &blocks, const QVector<ProjectVar> &vars);

    int blockCount() const { return blockCount_; }
    // The blocks read every cycle, the first of the plan; the slow blocks
    // (PlannedBlock::everyMs) follow them.
    int cycleBlockCount() const { return cycleBlocks_; }
    // The block read every cycle that a frame of the cyclic list was built
    // from, or -1.
    int blockOf(const VarItem &item) const;

    // A reply to block i was handed to the driver: good, given up, or a
    // retry (neither; the block is sent again). After a good reply the
    // block's values are due to be taken out of the image.
    // exception: a give-up's last answer was this exception code (0: none).
    void replied(int block, bool good, bool givenUp, const DriverApi &api, int exception = 0);
    // replied(block, true, false, api): a good reply, as nearly every one
    // is, in line.
    void repliedGood(int block, const DriverApi &api) {
        if (block < 0 || block >= blockCount()) return;
        Block &b = blocks_[static_cast<size_t>(block)];
        api_ = &api;
        if (b.overlaps) {
            take(b);
        } else if (!b.pending) {
            b.pending = true;
            // Listed once until the next takePending(), whatever a look
            // took out meanwhile.
            if (!b.listed) {
                b.listed = true;
                pending_.append(block);
            }
        }
        b.everGood = true;
        b.lastGivenUp = false;
        b.lastException = 0;
        visit(b);
    }
    // Block i was given up without a reply of any kind: replied(i, false,
    // true, ...), for a frame that never went on the line (a silent
    // station's read held back). A function of its own, so that the reply
    // path keeps replied() to itself (it is inlined there).
    void givenUpUnsent(int block);
    // Takes the values of every block with a good reply not yet taken out
    // of the image. show() does this itself.
    void takePending() const;

    // True once every block read every cycle was visited (answered or
    // given up) since the last call of startCycle(); a slow block is no
    // part of the cycle.
    bool cycleVisited() const { return visited_ == cycleBlocks_ && cycleBlocks_ > 0; }
    void startCycle();
    // The variables that take a value from each block (per block, the
    // variables in rising order).
    QVector<QVector<int>> varsByBlock() const;

    int blocksNeverRead() const;
    // Blocks read well once whose last visit was given up: their values
    // are stale.
    int blocksStale() const;
    ShownValue show(int var) const;
    // What show() says but the texts: the raw values and what is known of
    // them, for a front end that compares them before it formats any (the
    // gateway, after the replies that changed them). *out's buffers are
    // used again.
    void peek(int var, ShownValue *out) const;
    // The blocks a variable's values come from, each once, in plan order.
    QVector<int> blocksOf(int var) const;
    // Block i's station, and the exception its last visit was given up
    // with (0: none, or not given up).
    int stationOf(int block) const { return blocks_[static_cast<size_t>(block)].item.station; }
    int lastException(int block) const { return blocks_[static_cast<size_t>(block)].lastException; }

private:
    struct Block {
        VarItem item;
        int first = 0;
        int units = 0;  // covered units, cut at 8000 and the window end
        bool bit = false;
        bool overlaps = false;  // shares units with another block: values taken at once
        bool uniqueKey = true;  // the index finds this block by its key
        mutable bool pending = false;  // a good reply not yet taken out of the image
        mutable bool listed = false;   // in pending_ (taken out since, perhaps)
        mutable QByteArray values;
        bool everGood = false;
        bool lastGivenUp = false;
        int lastException = 0;
        // The cycle it was last visited in (answered or given up): visited
        // in this one when it is cycle_, so that a new cycle is one store.
        // A slow block is no part of the cycle and never counted.
        quint64 visitedIn = 0;
        qint64 everyMs = 0;  // PlannedBlock::everyMs
    };
    // Where each unit of a variable comes from: the block whose reply it is
    // taken from, and its place there. Both words of a 32-bit value come
    // from one block that reads them whole, where the plan has one.
    struct UnitSource {
        int block = -1;
        int offset = 0;
    };
    void markOverlaps();
    void findSources(const ProjectVar &v, QVector<UnitSource> *units, bool *split) const;
    // Looked at for every frame: in line.
    bool sameBlock(const Block &b, const VarItem &item) const {
        return b.uniqueKey && b.item.address == item.address && b.item.count == item.count &&
               b.item.station == item.station &&
               (b.item.familyName.isSharedWith(item.familyName) || b.item.familyName == item.familyName);
    }
    void visit(Block &b) {
        if (b.visitedIn == cycle_ || b.everyMs > 0) return;
        b.visitedIn = cycle_;
        ++visited_;
    }
    void take(const Block &b) const;
    // peek(), and the texts when texts is true.
    void gather(int var, ShownValue *out, bool texts) const;

    // Not a QVector: its blocks are changed at every reply, without the
    // look at sharing that a QVector's every non-const access makes.
    std::vector<Block> blocks_;
    int blockCount_ = 0;  // blocks_.size(), which divides by a Block's size
    QHash<quint64, int> index_;
    const DriverApi *api_ = nullptr;
    mutable QVector<int> pending_;
    // The block of the last frame looked up: frames mostly come in plan
    // order, so the next one is tried first.
    mutable int lastBlock_ = -1;
    QVector<ProjectVar> vars_;
    QVector<QVector<UnitSource>> sources_;  // per variable, per unit
    QVector<bool> split_;                   // per variable: a value of it from two blocks
    int visited_ = 0;
    int cycleBlocks_ = 0;
    quint64 cycle_ = 1;
};

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_PLAN_BOOK_H
