// Host lists of any content through the read planner.
//
// Input: settings (block size, default station, host values), then up to 48
// variables, each a family selector, an address and a count (counts up to
// 2048 so that a block size of 1 still gives a bounded number of chunks).
//
// Checked:
// - every bit or word of every variable of a known family with a
//   non-negative address and a count of at least 1 lies in a block of its
//   family (up to the int32 end, past which no chunk is made);
// - every block fits one request: at least one unit, word blocks at most K
//   words, bit blocks at most K + 1 groups from a multiple of 8, and no block
//   across the 8000 split of the M, D and FD wire windows;
// - blocks come family by family in the fixed order, each family by rising
//   address, and carry the fields every block carries (key 0, reference -1,
//   a read, the default station, the host values).
#include "framing/wire_map.h"
#include "lists/read_planner.h"
#include "fuzz_support.h"

#include <algorithm>
#include <utility>
#include <vector>

using namespace fuzz_support;
using brannoc::Family;

namespace {

int32_t addressFrom(Input &in) {
    const uint8_t shape = in.u8();
    switch (shape % 8) {
    case 0: return in.i32();
    case 1: return INT32_MAX - in.u16();
    case 2: return 7990 + in.u8() % 20;  // around the 8000 split
    default: return in.u16() % 20000;
    }
}

int32_t countFrom(Input &in) {
    const uint16_t raw = in.u16();
    if (raw & 0x8000) return -static_cast<int32_t>(raw & 0xFF);
    return raw % 2049;
}

using Interval = std::pair<int64_t, int64_t>;  // [first, end)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    ComInfo info;
    info.blockSize = static_cast<int8_t>(in.u8());  // below 1 counts as 1
    info.defaultStation = in.u8();
    info.hostValueA = in.i32();
    info.hostValueB = in.i32();
    const int64_t k = info.blockSize < 1 ? 1 : info.blockSize;

    QList<ReadVarInfo> vars;
    for (int i = 0; i < 48 && !in.empty(); ++i) {
        ReadVarInfo v;
        v.familyName = familyText(in.u8(), "M");
        v.address = addressFrom(in);
        v.count = countFrom(in);
        v.label = QString::number(i);
        vars.append(v);
    }

    const QList<VarItem> plan = brannoc::planReadBlocks(vars, info);

    std::vector<Interval> covered[brannoc::kFamilyCount];
    int lastFamily = -1;
    int64_t lastAddress = -1;
    for (const VarItem &b : plan) {
        const Family f = brannoc::familyFromName(b.familyName);
        FUZZ_CHECK(f != Family::None);
        const int fi = brannoc::familyIndex(f);
        FUZZ_CHECK(fi >= lastFamily);
        if (fi != lastFamily) lastAddress = -1;
        FUZZ_CHECK(b.address >= 0 && b.address >= lastAddress);
        lastFamily = fi;
        lastAddress = b.address;

        FUZZ_CHECK(b.hostKey == 0 && b.hostRef == -1 && b.operation == 0);
        FUZZ_CHECK(b.station == info.defaultStation);
        FUZZ_CHECK(b.hostValueA == info.hostValueA && b.hostValueB == info.hostValueB);
        FUZZ_CHECK(b.value.isEmpty());
        FUZZ_CHECK(b.count >= 1);

        const bool bits = brannoc::isBitFamily(f);
        if (bits) {
            FUZZ_CHECK(b.address % 8 == 0);
            FUZZ_CHECK(b.count <= k + 1);
        } else {
            FUZZ_CHECK(b.count <= k);
        }
        const int64_t first = b.address;
        const int64_t end = first + (bits ? 8 : 1) * int64_t{b.count};
        if (first < brannoc::kUpperWindowStart) FUZZ_CHECK(end <= brannoc::nextWindowStart(f, first));
        covered[fi].push_back({first, end});
    }

    // Union of each family's blocks, then every variable against it.
    for (auto &intervals : covered) {
        std::sort(intervals.begin(), intervals.end());
        std::vector<Interval> merged;
        for (const Interval &iv : intervals) {
            if (!merged.empty() && iv.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, iv.second);
            else
                merged.push_back(iv);
        }
        intervals.swap(merged);
    }
    for (const ReadVarInfo &v : vars) {
        const Family f = brannoc::familyFromName(v.familyName);
        if (f == Family::None || v.address < 0 || v.count < 1) continue;
        const int64_t first = v.address;
        const int64_t end = std::min<int64_t>(first + v.count, int64_t{INT32_MAX} + 1);
        const std::vector<Interval> &u = covered[brannoc::familyIndex(f)];
        auto it = std::upper_bound(u.begin(), u.end(), Interval{first, INT64_MAX});
        FUZZ_CHECK(it != u.begin());
        --it;
        FUZZ_CHECK(it->first <= first && end <= it->second);
    }
    return 0;
}
