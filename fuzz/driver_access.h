// SPDX-License-Identifier: Apache-2.0
// The driver's lists as the fuzz targets look at them: the one place that
// names the instance's test accessors.
#ifndef BRANNOC_FUZZ_DRIVER_ACCESS_H
#define BRANNOC_FUZZ_DRIVER_ACCESS_H

#include "driver/driver_instance.h"

namespace fuzz_support {

inline QList<VarItem> listOf(const Brannoc_WQ_Series &d, brannoc::ListId id) {
    return d.inspect([id](const brannoc::VarLists &lists, const brannoc::Scheduler &) { return lists.snapshot(id); });
}
inline QList<VarItem> writeList(const Brannoc_WQ_Series &d) { return listOf(d, brannoc::ListId::Write); }
inline QList<VarItem> onceReadList(const Brannoc_WQ_Series &d) { return listOf(d, brannoc::ListId::OnceRead); }
// 0 or 1: the frame owed a reply.
inline int frameQueueSize(const Brannoc_WQ_Series &d) {
    return d.inspect([](const brannoc::VarLists &, const brannoc::Scheduler &s) { return s.framePending() ? 1 : 0; });
}
inline int stationRecords(const Brannoc_WQ_Series &d) {
    return d.inspectValues([](const brannoc::ValueStore &v) { return v.stationRecordCount(); });
}
constexpr int kListLimit = brannoc::VarLists::kListLimit;

}  // namespace fuzz_support

#endif  // BRANNOC_FUZZ_DRIVER_ACCESS_H
