// The driver's lists as the fuzz targets look at them: the one place that
// names the instance's test accessors.
#ifndef BRANNOC_FUZZ_DRIVER_ACCESS_H
#define BRANNOC_FUZZ_DRIVER_ACCESS_H

#include "driver/driver_instance.h"

namespace fuzz_support {

inline QList<VarItem> writeList(const Brannoc_WQ_Series &d) { return d.writeVarListSnapshot(); }
inline QList<VarItem> onceReadList(const Brannoc_WQ_Series &d) { return d.onceReadVarListSnapshot(); }
inline int frameQueueSize(const Brannoc_WQ_Series &d) { return d.frameQueueSize(); }
inline int stationRecords(const Brannoc_WQ_Series &d) { return d.stationRecordCount(); }
constexpr int kListLimit = Brannoc_WQ_Series::kListLimit;

}  // namespace fuzz_support

#endif  // BRANNOC_FUZZ_DRIVER_ACCESS_H
