// SPDX-License-Identifier: Apache-2.0
// The time-optimal cut against a brute force: for small sets of scattered
// variables every set of cut points between the units to read is tried,
// each request checked against the protocol's limits (125 words, 2000
// bits, one wire window, a 32-bit value's words together) and costed from
// its frame lengths; the cut's time must be the least of them, and its own
// requests must keep the same rules and read every unit.
#include "host/project/best_cut.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace host;

// The families the cases use, with their windows as the Modbus map gives
// them (brannoc-host plan --map): D and M split at 8000 and end at 9024,
// ED ends at 1024.
struct TestFamily {
    const char *name;
    bool bit;
    std::vector<std::pair<int, int>> windows;  // [begin, end)
};
const TestFamily kD{"D", false, {{0, 8000}, {8000, 9024}}};
const TestFamily kM{"M", true, {{0, 8000}, {8000, 9024}}};
const TestFamily kED{"ED", false, {{0, 1024}}};

int windowIndex(const TestFamily &f, int address) {
    for (size_t w = 0; w < f.windows.size(); ++w)
        if (address >= f.windows[w].first && address < f.windows[w].second) return static_cast<int>(w);
    return -1;
}

// Request 8 bytes; reply: station, function, byte count, data, CRC 2.
double requestMs(const TestFamily &f, int units, int baud, int silenceUs) {
    const int data = f.bit ? (units + 7) / 8 : 2 * units;
    return (8 + 3 + data + 2) * 11.0 * 1000.0 / baud + 2 * silenceUs / 1000.0;
}

ProjectVar var(const TestFamily &f, int address, int values, bool wide) {
    ProjectVar v;
    v.station = 1;
    v.family = QLatin1String(f.name);
    v.address = address;
    v.format = f.bit ? ValueFormat::Bit : wide ? ValueFormat::U32 : ValueFormat::U16;
    v.valueCount = values;
    v.units = wide ? 2 * values : values;
    return v;
}

// The first words of the 32-bit values whose two words lie in one window.
std::set<int> valueStarts(const TestFamily &f, const QVector<ProjectVar> &vars) {
    std::set<int> starts;
    for (const ProjectVar &v : vars)
        if (v.format == ValueFormat::U32)
            for (int j = 0; j < v.valueCount; ++j) {
                const int a = v.address + 2 * j;
                if (windowIndex(f, a) == windowIndex(f, a + 1)) starts.insert(a);
            }
    return starts;
}

// Whether one request may read units first..last.
bool requestKeepsTheRules(const TestFamily &f, int first, int last) {
    const int most = f.bit ? 2000 : 125;
    return last - first + 1 <= most && windowIndex(f, first) >= 0 && windowIndex(f, first) == windowIndex(f, last);
}

// The least time over every cut of the units, by enumeration.
double bruteForceMs(const TestFamily &f, const QVector<ProjectVar> &vars, int baud, int silenceUs) {
    std::set<int> wanted;
    for (const ProjectVar &v : vars)
        for (int u = v.address; u < v.address + v.units; ++u) wanted.insert(u);
    const std::vector<int> units(wanted.begin(), wanted.end());
    const std::set<int> starts = valueStarts(f, vars);
    const int gaps = static_cast<int>(units.size()) - 1;
    double best = std::numeric_limits<double>::infinity();
    for (uint32_t cuts = 0; cuts < (uint32_t{1} << gaps); ++cuts) {
        double ms = 0;
        bool keeps = true;
        int first = 0;
        for (int i = 0; i < static_cast<int>(units.size()) && keeps; ++i) {
            const bool cutAfter = i == gaps || (cuts >> i & 1u);
            if (!cutAfter) continue;
            if (i < gaps && units[i + 1] == units[i] + 1 && starts.count(units[i])) keeps = false;
            if (!requestKeepsTheRules(f, units[first], units[i])) keeps = false;
            ms += requestMs(f, units[i] - units[first] + 1, baud, silenceUs);
            first = i + 1;
        }
        if (keeps) best = std::min(best, ms);
    }
    return best;
}

// The cut reads every unit, each request within the rules, no 32-bit
// value's words apart; its frames have the lengths of their units.
void expectSoundCut(const TestFamily &f, const QVector<ProjectVar> &vars, const QVector<CutRequest> &cut) {
    std::set<int> read;
    std::vector<std::pair<int, int>> spans;
    for (const CutRequest &r : cut) {
        EXPECT_EQ(r.family, QLatin1String(f.name));
        EXPECT_TRUE(requestKeepsTheRules(f, r.address, r.address + r.units - 1)) << r.address << "+" << r.units;
        EXPECT_EQ(r.request.size(), 8);
        EXPECT_EQ(r.replyLength, 5 + (f.bit ? (r.units + 7) / 8 : 2 * r.units));
        for (int u = r.address; u < r.address + r.units; ++u) read.insert(u);
        spans.push_back({r.address, r.address + r.units});
    }
    for (const ProjectVar &v : vars)
        for (int u = v.address; u < v.address + v.units; ++u) EXPECT_TRUE(read.count(u)) << "unit " << u << " unread";
    for (const int a : valueStarts(f, vars)) {
        const bool together = std::any_of(spans.begin(), spans.end(), [a](const std::pair<int, int> &s) {
            return s.first <= a && a + 2 <= s.second;
        });
        EXPECT_TRUE(together) << "the value at " << a << " is read apart";
    }
}

// Where the cases scatter their variables: near a limit of the family.
struct Spread {
    const TestFamily *family;
    int low, high;  // first addresses drawn from [low, high)
};

TEST(BestCut, NoCutOfTheProtocolsLimitsIsFaster) {
    const Spread spreads[] = {
        {&kD, 0, 60},       // gaps against the fixed cost of a request
        {&kD, 0, 400},      // and the 125 words of one request
        {&kD, 0, 135},      // a request just too short for them all
        {&kM, 0, 2020},
        {&kD, 7940, 8060},  // the 8000 split
        {&kED, 960, 1023},  // the window's end
        {&kM, 0, 200},      // bits: bytes of eight
        {&kM, 0, 6000},     // the 2000 bits of one request
        {&kM, 7800, 8200},
    };
    const struct {
        int baud, silenceUs;
    } lines[] = {{115200, 1750}, {9600, 4010}, {19200, 0}};
    std::mt19937 draw(20261222);
    int cases = 0;
    for (const Spread &s : spreads) {
        for (int round = 0; round < 40; ++round) {
            QVector<ProjectVar> vars;
            int unitCount = 0;
            const int wanted = 1 + static_cast<int>(draw() % 12);
            while (vars.size() < wanted) {
                const bool wide = !s.family->bit && draw() % 3 == 0;
                const int values = 1 + static_cast<int>(draw() % 2);
                const int units = wide ? 2 * values : values;
                const int address = s.low + static_cast<int>(draw() % static_cast<uint32_t>(s.high - s.low));
                const int end = s.family->windows.back().second;
                if (unitCount + units > 16 || address + units > end) break;
                vars.append(var(*s.family, address, values, wide));
                unitCount += units;
            }
            if (vars.isEmpty()) continue;
            for (const auto &line : lines) {
                const QVector<CutRequest> cut = bestCut(vars, line.baud, line.silenceUs);
                const double expected = bruteForceMs(*s.family, vars, line.baud, line.silenceUs);
                QString listed;
                for (const ProjectVar &v : vars) listed += QStringLiteral(" %1+%2").arg(v.address).arg(v.units);
                SCOPED_TRACE(QStringLiteral("%1:%2 at %3 baud").arg(QLatin1String(s.family->name), listed).arg(line.baud).toStdString());
                EXPECT_NEAR(cutTotals(cut, line.baud, line.silenceUs).cycleTimeMs(), expected, 1e-9 * expected);
                expectSoundCut(*s.family, vars, cut);
                ++cases;
            }
        }
    }
    EXPECT_GT(cases, 600);
}

// Known frames: Read Holding Registers of 10 words from 0 at station 1, and
// the application protocol's Read Coils example, 37 coils from 0x13 at
// station 17 (M19 to M55).
TEST(BestCut, FramesAreTheReadRequests) {
    const QVector<CutRequest> words = bestCut({var(kD, 0, 10, false)}, 115200, 1750);
    ASSERT_EQ(words.size(), 1);
    EXPECT_EQ(words[0].request.toHex(), QByteArray("01030000000ac5cd"));
    EXPECT_EQ(words[0].replyLength, 25);

    ProjectVar coils = var(kM, 19, 37, false);
    coils.station = 17;
    const QVector<CutRequest> bits = bestCut({coils}, 115200, 1750);
    ASSERT_EQ(bits.size(), 1);
    EXPECT_EQ(bits[0].request.toHex(), QByteArray("1101001300250e84"));
    EXPECT_EQ(bits[0].replyLength, 10);

    // The upper window of D starts at wire 0x4000.
    const QVector<CutRequest> upper = bestCut({var(kD, 7999, 2, false)}, 115200, 1750);
    ASSERT_EQ(upper.size(), 2);
    EXPECT_EQ(upper[0].request.left(6).toHex(), QByteArray("01031f3f0001"));
    EXPECT_EQ(upper[1].request.left(6).toHex(), QByteArray("010340000001"));
}

// The protocol's numbers: 125 words or 2000 bits a request, and a 32-bit
// value at the one place two requests of 125 words would cut a run of 250
// keeps its words together at the cost of a third request.
TEST(BestCut, TheLimitsOfOneRequest) {
    const struct {
        QVector<ProjectVar> vars;
        int requests;
    } rows[] = {
        {{var(kD, 0, 125, false)}, 1},
        {{var(kD, 0, 126, false)}, 2},
        {{var(kM, 0, 2000, false)}, 1},
        {{var(kM, 0, 2001, false)}, 2},
        {{var(kD, 0, 250, false)}, 2},
        {{var(kD, 0, 124, false), var(kD, 124, 1, true), var(kD, 126, 124, false)}, 3},
        // Across 8000 a value's words are apart whatever the cut.
        {{var(kD, 7995, 3, true)}, 2},
    };
    for (const auto &r : rows) {
        const QVector<CutRequest> cut = bestCut(r.vars, 115200, 1750);
        EXPECT_EQ(cut.size(), r.requests) << r.vars.first().address << "+" << r.vars.first().units;
        expectSoundCut(r.vars.first().family == QLatin1String("M") ? kM : kD, r.vars, cut);
    }
}

// Stations and families are cut apart, in the order station, family (the
// table's), address.
TEST(BestCut, StationsAndFamiliesApart) {
    ProjectVar a = var(kD, 10, 1, false);
    a.station = 2;
    ProjectVar b = var(kM, 0, 1, false);
    b.station = 2;
    ProjectVar c = var(kD, 11, 1, false);
    c.station = 1;
    const QVector<CutRequest> cut = bestCut({a, b, c}, 115200, 1750);
    ASSERT_EQ(cut.size(), 3);
    EXPECT_EQ(cut[0].station, 1);
    EXPECT_EQ(cut[1].station, 2);
    EXPECT_EQ(cut[1].family, QStringLiteral("M"));
    EXPECT_EQ(cut[2].family, QStringLiteral("D"));
    EXPECT_EQ(cut[2].address, 10);
}

}  // namespace
