#include "lists/read_planner.h"

#include "framing/families.h"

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

constexpr int64_t kMaxAddress = std::numeric_limits<int32_t>::max();

// How many keys a variable gives: one when it fits a request, else one per
// request-sized chunk whose address is still an int32.
int64_t keyCount(int64_t address, int64_t count, int64_t limit) {
    if (count <= limit) return 1;
    const int64_t chunks = count / limit + (count % limit != 0 ? 1 : 0);
    const int64_t addressable = (kMaxAddress - address) / limit + 1;
    return std::min(chunks, addressable);
}

bool planned(const ReadVarInfo &v, Family f) { return f != Family::None && v.address >= 0 && v.count >= 1; }

VarItem makeBlock(const ReadVarInfo &v, const ComInfo &info, int64_t address, int64_t count) {
    VarItem item;
    item.hostKey = 0;
    item.hostRef = -1;
    item.operation = 0;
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
void mergeBucket(const PlanKey *first, const PlanKey *last, bool bits, int64_t limit,
                 const QList<ReadVarInfo> &vars, const ComInfo &info, QList<VarItem> &out) {
    if (first == last) return;
    const int64_t unitBits = bits ? 8 : 1;  // bits per unit of the block length
    int32_t opener = -1;                    // host record of the open block
    int64_t start = 0;
    int64_t length = 0;  // in groups (bits) or words

    auto open = [&](const PlanKey &k) {
        opener = k.record;
        if (bits) {
            start = k.address - k.address % 8;
            length = (k.address % 8 + int64_t{k.count} + 7) / 8;
        } else {
            start = k.address;
            length = k.count;
        }
    };
    auto close = [&] { out.append(makeBlock(vars.at(opener), info, start, length)); };

    open(*first);
    for (const PlanKey *k = first + 1; k != last; ++k) {
        const int64_t a = k->address;
        const int64_t itemEnd = a + k->count;
        const int64_t end = start + unitBits * length;
        if (a < end && itemEnd <= end) continue;  // already covered
        const int64_t span = itemEnd - start;
        if (span > limit) {
            close();
            open(*k);
        } else {
            length = (span + unitBits - 1) / unitBits;
        }
    }
    close();
}

}  // namespace

QList<VarItem> planReadBlocks(const QList<ReadVarInfo> &vars, const ComInfo &info) {
    const int64_t blockWords = info.blockSize < 1 ? 1 : info.blockSize;
    auto limitOf = [blockWords](Family f) { return isBitFamily(f) ? 8 * blockWords : blockWords; };

    // Pass 1: keys per family.
    std::array<int64_t, kFamilyCount + 1> offset{};
    for (const ReadVarInfo &v : vars) {
        const Family f = familyFromName(v.familyName);
        if (!planned(v, f)) continue;
        offset[familyIndex(f) + 1] += keyCount(v.address, v.count, limitOf(f));
    }
    for (int i = 0; i < kFamilyCount; ++i) offset[i + 1] += offset[i];

    // Pass 2: keys into their family's range, chunks in address order.
    std::vector<PlanKey> keys(static_cast<size_t>(offset[kFamilyCount]));
    std::array<int64_t, kFamilyCount> fill{};
    std::copy(offset.begin(), offset.end() - 1, fill.begin());
    for (int r = 0; r < vars.size(); ++r) {
        const ReadVarInfo &v = vars.at(r);
        const Family f = familyFromName(v.familyName);
        if (!planned(v, f)) continue;
        const int64_t limit = limitOf(f);
        const int64_t n = keyCount(v.address, v.count, limit);
        int64_t &pos = fill[familyIndex(f)];
        if (v.count <= limit) {
            keys[pos++] = PlanKey{v.address, v.count, r};
            continue;
        }
        // Chunk i starts at address + i * limit; all count limit except a
        // last one holding the remainder.
        const int64_t fullChunks = v.count / limit;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t count = i < fullChunks ? limit : v.count % limit;
            keys[pos++] = PlanKey{static_cast<int32_t>(v.address + i * limit), static_cast<int32_t>(count), r};
        }
    }

    QList<VarItem> plan;
    for (int i = 0; i < kFamilyCount; ++i) {
        PlanKey *first = keys.data() + offset[i];
        PlanKey *last = keys.data() + offset[i + 1];
        std::stable_sort(first, last, [](const PlanKey &x, const PlanKey &y) { return x.address < y.address; });
        const Family f = static_cast<Family>(i);
        mergeBucket(first, last, isBitFamily(f), limitOf(f), vars, info, plan);
    }
    return plan;
}

}  // namespace brannoc
