// SPDX-License-Identifier: Apache-2.0
#include "host/project/block_choice.h"

#include <QtCore/QtGlobal>

namespace host {

// Plans the same variables once per block size and turns the cheapest result into the note shown
// at start-up. Each trial writes a size into the shared info, has the driver plan again and keeps
// the load of the cycle with the count of split values. The choice and the note then work on these
// stored rows alone, without the driver.
QVector<SizeCycle> cyclesAtEveryBlockSize(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars,
                                          bool perStation, qint32 baud, int silenceUs) {
    // planReads gets the size through info, so each trial overwrites the caller's value, which has
    // to be put back after the loop.
    const int savedBlockSize = info->blockSize;
    QVector<SizeCycle> sizes;
    sizes.reserve(kLargestBlockSize - kSmallestBlockSize + 1);
    for (int k = kSmallestBlockSize; k <= kLargestBlockSize; ++k) {
        info->blockSize = k;
        // The cycle's blocks: slow blocks (every=) are read between cycles.
        sizes.append({k, lineLoad(planReads(api, info, vars, perStation), baud, silenceUs).cycle,
                      static_cast<int>(valuesReadApart(vars, k).size())});
    }
    info->blockSize = savedBlockSize;
    return sizes;
}

bool sameCycleTime(const PlanTotals &a, const PlanTotals &b) {
    constexpr double kSameMs = 1e-6;
    return qAbs(a.cycleTimeMs() - b.cycleTimeMs()) < kSameMs;
}

bool choseBefore(const SizeCycle &a, const SizeCycle &b) {
    if (a.valuesApart != b.valuesApart) return a.valuesApart < b.valuesApart;
    // Times decide only when they differ by more than rounding: 10.0000000 and 10.0000001 ms count
    // as equal, so the request count is compared next.
    if (!sameCycleTime(a.totals, b.totals)) return a.totals.cycleTimeMs() < b.totals.cycleTimeMs();
    if (a.totals.requests != b.totals.requests) return a.totals.requests < b.totals.requests;
    return a.blockSize > b.blockSize;
}

const SizeCycle &fastestBlockSize(const QVector<SizeCycle> &sizes) {
    // Row 0 is the first candidate without a check, hence the need for a non-empty list. The
    // result refers into sizes and lives no longer than that vector.
    int best = 0;
    for (int i = 1; i < sizes.size(); ++i)
        if (choseBefore(sizes[i], sizes[best])) best = i;
    return sizes[best];
}

const SizeCycle *cycleAtBlockSize(const QVector<SizeCycle> &sizes, int blockSize) {
    for (const SizeCycle &s : sizes)
        if (s.blockSize == blockSize) return &s;
    return nullptr;
}

QString blockChoiceNote(const QVector<SizeCycle> &sizes, qint32 baud, int defaultBlockSize) {
    const SizeCycle &chosen = fastestBlockSize(sizes);
    QString note = QStringLiteral("--block-size auto: %1 word%2 a request, the shortest cycle of block sizes %3 to %4 "
                                  "at %5 baud: %6 ms on the wire")
                       .arg(chosen.blockSize)
                       .arg(chosen.blockSize == 1 ? QString() : QStringLiteral("s"))
                       .arg(sizes.first().blockSize)
                       .arg(sizes.last().blockSize)
                       .arg(baud)
                       .arg(chosen.totals.cycleTimeMs(), 0, 'f', 2);
    // Null when the default is not among the sizes tried; the comparison is then left out, as it
    // is when the default itself was chosen.
    const SizeCycle *fallback = cycleAtBlockSize(sizes, defaultBlockSize);
    if (fallback && fallback->blockSize != chosen.blockSize)
        note += QStringLiteral(" (at %1: %2 ms)").arg(fallback->blockSize).arg(fallback->totals.cycleTimeMs(), 0, 'f', 2);
    return note;
}

}  // namespace host
