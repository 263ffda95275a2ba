// SPDX-License-Identifier: Apache-2.0
#include "lists/read_planner.h"

#include "framing/families.h"
#include "framing/request_runs.h"
#include "protocol/modbus.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace brannoc {

// Allocation pattern. The host list is walked twice and never copied:
//   1. count the sort keys (variables and their chunks) of every family;
//   2. write the keys into ONE vector, sized exactly, each family in its own
//      range in the fixed family order, in host order within a family (a
//      counting sort by family, which is stable);
// then each family's range is stable-sorted by address and merged. A key is
// 12 bytes (address, count, index of the host record); a VarItem, with its
// strings, is made only for a finished block, so a plan of b blocks from n
// keys costs one n-key vector, the sort's buffer and b list items. Time is
// O(n log n) in the number of keys.
namespace {

struct PlanKey {
    int32_t address;
    int32_t count;   // bits for bit families, words for word families
    int32_t record;  // index into the host list
};

// The most bits of a chunk that does not start on a group: it holds one
// group more than its bits fill (K + 1 groups for 8K bits), so past 249
// groups' worth it would need more than one request carries.
constexpr int64_t kUnalignedChunkBits = modbus::kMaxReadCoils - 8;

// Calls visit(address, count) for each key of a variable, in address order:
// its request-sized pieces inside its family's wire windows (the variable
// itself when it fits one request), each at most `limit` units and, for a
// bit variable that does not start on a group, at most kUnalignedChunkBits
// (a word limit, at most 125, never reaches that). The part of a variable
// outside every window is left out: it would reach another family's
// registers.
template <typename Visit>
void forEachKey(Family f, int64_t address, int64_t count, int64_t limit, Visit &&visit) {
    if (limit > kUnalignedChunkBits && groupStart(address) != address) limit = kUnalignedChunkBits;
    forEachRequestRun(f, address, count, limit, 1, [&](const RequestRun &run) {
        if (run.inWindow) visit(run.address, run.count);
    });
}

// One variable covers at most one access's worth of units, a whole wire
// space; a larger count (a host's slip) would only multiply chunks.
int64_t plannedCount(const ReadVarInfo &v) { return std::min<int64_t>(v.count, kMaxUnitsPerAccess); }

bool planned(const ReadVarInfo &v, Family f) { return f != Family::None && v.address >= 0 && v.count >= 1; }

VarItem makeBlock(const ReadVarInfo &v, const ComInfo &info, int64_t address, int64_t count) {
    VarItem item;
    item.hostKey = 0;
    item.hostRef = -1;
    item.operation = brannoc_wq::OperationRead;
    item.hostValueA = info.hostValueA;
    item.hostValueB = info.hostValueB;
    item.familyName = v.familyName;
    item.label = v.label;
    item.address = static_cast<int32_t>(address);
    item.station = info.defaultStation;
    item.count = static_cast<int32_t>(count);
    return item;
}

// Merges one family's keys, sorted by address, into blocks appended to out.
// Bit families work in bits and keep the block length in 8-bit groups; word
// families work in words. limit is the longest request span in those units.
void mergeBucket(const PlanKey *first, const PlanKey *last, Family family, int64_t limit,
                 const QList<ReadVarInfo> &vars, const ComInfo &info, QList<VarItem> &out) {
    if (first == last) return;
    const bool bits = isBitFamily(family);
    const int64_t unitBits = bits ? 8 : 1;  // bits per unit of the block length
    int32_t opener = -1;                    // host record of the open block
    int64_t start = 0;
    int64_t length = 0;  // in groups (bits) or words
    int64_t windowEnd = 0;  // the block may not reach past this address

    auto open = [&](const PlanKey &k) {
        opener = k.record;
        if (bits) {
            start = groupStart(k.address);
            length = groupsCovering(k.address, k.count);
        } else {
            start = k.address;
            length = k.count;
        }
        windowEnd = brannoc::windowEnd(family, start);
    };
    auto close = [&] { out.append(makeBlock(vars.at(opener), info, start, length)); };

    open(*first);
    for (const PlanKey *k = first + 1; k != last; ++k) {
        const int64_t a = k->address;
        const int64_t itemEnd = a + k->count;
        const int64_t end = start + unitBits * length;
        if (a < end && itemEnd <= end) continue;  // already covered
        const int64_t span = itemEnd - start;
        if (span > limit || itemEnd > windowEnd) {
            close();
            open(*k);
        } else {
            length = (span + unitBits - 1) / unitBits;
        }
    }
    close();
}

// A bit variable's chunks all start as the variable does, on a group or
// not: past 8000, where a split family's upper window starts on a group, a
// bit family has fewer coils than one unaligned chunk holds, so no chunk is
// cut there.
constexpr bool upperBitWindowsHoldNoChunk() {
    for (int i = 0; i < kFamilyCount; ++i) {
        const Family f = static_cast<Family>(i);
        const FamilyWindow upper = windowOf(f, kUpperWindowStart);
        if (isBitFamily(f) && familyInfo(f).split8000 && upper.end - upper.begin > kUnalignedChunkBits)
            return false;
    }
    return true;
}
static_assert(upperBitWindowsHoldNoChunk(), "an upper bit window must hold less than one unaligned chunk");

}  // namespace

QList<VarItem> planReadBlocks(const QList<ReadVarInfo> &vars, const ComInfo &info) {
    // The span limit of a block, from its first group: the block size, but
    // never more than one read request carries (125 registers; 2,000 coils,
    // 250 groups).
    const int64_t wordLimit = requestLimit(info.blockSize, modbus::kMaxReadRegisters);
    const int64_t groupLimit = requestLimit(info.blockSize, modbus::kMaxReadCoils / 8);
    auto limitOf = [=](Family f) { return isBitFamily(f) ? 8 * groupLimit : wordLimit; };

    // Pass 1: keys per family.
    std::array<int64_t, kFamilyCount + 1> offset{};
    for (const ReadVarInfo &v : vars) {
        const Family f = familyFromName(v.familyName);
        if (!planned(v, f)) continue;
        int64_t &n = offset[familyIndex(f) + 1];
        forEachKey(f, v.address, plannedCount(v), limitOf(f), [&n](int64_t, int64_t) { ++n; });
    }
    for (int i = 0; i < kFamilyCount; ++i) offset[i + 1] += offset[i];

    // Pass 2: keys into their family's range, host order, chunks in address order.
    std::vector<PlanKey> keys(static_cast<size_t>(offset[kFamilyCount]));
    std::array<int64_t, kFamilyCount> fill{};
    std::copy(offset.begin(), offset.end() - 1, fill.begin());
    for (int r = 0; r < vars.size(); ++r) {
        const ReadVarInfo &v = vars.at(r);
        const Family f = familyFromName(v.familyName);
        if (!planned(v, f)) continue;
        int64_t &pos = fill[familyIndex(f)];
        forEachKey(f, v.address, plannedCount(v), limitOf(f), [&](int64_t address, int64_t count) {
            keys[static_cast<size_t>(pos++)] =
                PlanKey{static_cast<int32_t>(address), static_cast<int32_t>(count), r};
        });
    }

    QList<VarItem> plan;
    for (int i = 0; i < kFamilyCount; ++i) {
        PlanKey *first = keys.data() + offset[i];
        PlanKey *last = keys.data() + offset[i + 1];
        std::stable_sort(first, last, [](const PlanKey &x, const PlanKey &y) { return x.address < y.address; });
        const Family f = static_cast<Family>(i);
        mergeBucket(first, last, f, limitOf(f), vars, info, plan);
    }
    return plan;
}

}  // namespace brannoc
