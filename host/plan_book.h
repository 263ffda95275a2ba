// What the host knows of each block of its read plan: whether it has ever
// had a good reply, whether its last visit was given up, and the values of
// its last good reply. Values are taken out of the driver's image right
// after a good reply to the block, so what the host shows is what the
// controller answered, never a value the host itself wrote.
#ifndef BRANNOC_HOST_PLAN_BOOK_H
#define BRANNOC_HOST_PLAN_BOOK_H

#include "host/driver_api.h"
#include "host/project_file.h"
#include "host/read_plan.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace host {

// A variable's values as far as they are known: "?" for a value no good
// reply has filled yet.
struct ShownValue {
    QStringList values;  // one text per value, "?" when unknown
    bool known = false;  // every value known
    bool stale = false;  // a block it comes from was given up on its last visit
};

class PlanBook {
public:
    void setPlan(const QVector<PlannedBlock> &blocks, const QVector<ProjectVar> &vars);

    int blockCount() const { return blocks_.size(); }
    // The plan block a frame was built from, or -1 (a write, a one-shot read).
    int blockOf(const VarItem &item) const;

    // A reply to block i was handed to the driver: good, given up, or a
    // retry (neither; the block is sent again). A good reply takes the
    // block's values out of the image.
    void replied(int block, bool good, bool givenUp, const DriverApi &api);

    // True once every block was visited (answered or given up) since the
    // last call of startCycle().
    bool cycleVisited() const { return visited_ == blocks_.size() && !blocks_.isEmpty(); }
    void startCycle();

    int blocksNeverRead() const;
    ShownValue show(int var) const;

private:
    struct Block {
        VarItem item;
        int first = 0;
        int units = 0;  // covered units, cut at 8000 and the window end
        bool bit = false;
        QByteArray values;
        bool everGood = false;
        bool lastGivenUp = false;
        bool visited = false;
    };
    struct UnitSource {
        int block = -1;
        int offset = 0;
    };
    QVector<Block> blocks_;
    QHash<quint64, int> index_;
    QVector<ProjectVar> vars_;
    QVector<QVector<UnitSource>> sources_;  // per variable, per unit
    int visited_ = 0;
};

}  // namespace host

#endif  // BRANNOC_HOST_PLAN_BOOK_H
