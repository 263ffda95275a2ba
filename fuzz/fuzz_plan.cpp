// SPDX-License-Identifier: Apache-2.0
// Host lists of any content through the read planner.
//
// Input: settings (block size from -100 to 499, default station, host
// values), then up to 48
// variables, each a family selector, an address and a count (counts up to
// 2048 so that a block size of 1 still gives a bounded number of chunks).
//
// Checked:
// - every bit or word inside a window of its family, of every variable of a
//   known family with a non-negative address and a count of at least 1, lies
//   in a block of its family;
// - every block fits one request: at least one unit, word blocks at most K
//   and 125 words, bit blocks at most K + 1 and 250 groups from a multiple
//   of 8, and all of it inside one wire window of its family (the windows as
//   literal numbers in fuzz_support.h, not the driver's table);
// - the request built for each block frames the whole block and passes the
//   wire oracle (fuzz_support.h checkRequest);
// - blocks come family by family in the fixed order, each family by rising
//   address, and carry the fields every block carries (key 0, reference -1,
//   a read, the default station, the host values).
#include "framing/request_builder.h"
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
    info.blockSize = static_cast<int32_t>(in.u16() % 600) - 100;  // below 1 counts as 1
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
            FUZZ_CHECK(b.count <= k + 1 && b.count <= 250);
        } else {
            FUZZ_CHECK(b.count <= k && b.count <= 125);
        }
        const int64_t first = b.address;
        const int64_t end = first + (bits ? 8 : 1) * int64_t{b.count};
        FUZZ_CHECK(inOneWindow(b.familyName, first, end));
        ComFrame frame;
        FUZZ_CHECK(brannoc::buildReadRequest(b, frame));
        FUZZ_CHECK(frame.item.count == b.count);
        const Covered c = checkRequest(frame);
        FUZZ_CHECK(c.first == first && c.first + c.units == end);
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
        const std::vector<Interval> &u = covered[brannoc::familyIndex(f)];
        // The variable's part inside each window of its family (the rest
        // is never requested).
        for (const OracleWindow &w : oracleFamily(v.familyName)->window) {
            const int64_t first = std::max<int64_t>(v.address, w.begin);
            const int64_t end = std::min<int64_t>(int64_t{v.address} + v.count, w.end);
            if (first >= end) continue;
            auto it = std::upper_bound(u.begin(), u.end(), Interval{first, INT64_MAX});
            FUZZ_CHECK(it != u.begin());
            --it;
            FUZZ_CHECK(it->first <= first && end <= it->second);
        }
    }
    return 0;
}
