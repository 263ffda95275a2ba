// ReCreatReadVarList: the cyclic read list replaced as a whole by the read
// plan of the host's variables.
#include "driver/driver_instance.h"
#include "lists/read_planner.h"

// Runs entirely under listMutex, so the scheduler and the reply handling see
// either the old list or the new one. A non-empty host list starts a new read
// cycle (streak and cycle-complete flag back to 0), even when none of its
// records gives a block; an empty one only empties the list.
int32_t Brannoc_WQ_Series::reCreatReadVarList(const QList<ReadVarInfo> &vars) {
    brannoc::DriverLock lock(listMutex);
    ComInfo *info = settings.load();
    if (info == nullptr) return 0;  // no settings yet: nothing to plan with
    readVarList.clear();
    if (vars.isEmpty()) return 0;
    goodReplyStreak = 0;
    info->cycleComplete = 0;
    readVarList = brannoc::planReadBlocks(vars, *info);
    return readVarList.size();
}
