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

    int blockCount() const { return blocks_.size(); }
    // The plan block a frame was built from, or -1 (a write, a one-shot read).
    int blockOf(const VarItem &item) const;

    // A reply to block i was handed to the driver: good, given up, or a
    // retry (neither; the block is sent again). After a good reply the
    // block's values are due to be taken out of the image.
    // exception: a give-up's last answer was this exception code (0: none).
    void replied(int block, bool good, bool givenUp, const DriverApi &api, int exception = 0);
    // Block i was given up without a reply of any kind: replied(i, false,
    // true, ...), for a frame that never went on the line (a silent
    // station's read held back). A function of its own, so that the reply
    // path keeps replied() to itself (it is inlined there).
    void givenUpUnsent(int block);
    // Takes the values of every block with a good reply not yet taken out
    // of the image. show() does this itself.
    void takePending() const;

    // True once every block was visited (answered or given up) since the
    // last call of startCycle().
    bool cycleVisited() const { return visited_ == blocks_.size() && !blocks_.isEmpty(); }
    void startCycle();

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
    int stationOf(int block) const { return blocks_[block].item.station; }
    int lastException(int block) const { return blocks_[block].lastException; }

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
        bool visited = false;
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
    bool sameBlock(const Block &b, const VarItem &item) const;
    void take(const Block &b) const;
    // peek(), and the texts when texts is true.
    void gather(int var, ShownValue *out, bool texts) const;

    QVector<Block> blocks_;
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
};

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_PLAN_BOOK_H
