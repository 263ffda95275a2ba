// SPDX-License-Identifier: Apache-2.0
// The block size chosen for the user, with the built driver: the driver's
// plan is taken at every block size as the oracle, its cycle summed here
// from the frames, and the choice must be the shortest of them (of equal
// ones the fewest requests, then the largest size). The time-optimal cut
// is never slower than the driver's plan at any size.
#include "host/project/best_cut.h"
#include "host/project/block_choice.h"
#include "host/project/driver_api.h"
#include "host/project/project_file.h"
#include "host/project/read_plan.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <random>
#include <set>

namespace {

using namespace host;

class BlockChoice : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(library.load(QStringLiteral(BRANNOC_LIBRARY_FILE), &error)) << error.toStdString();
        api = &library.api();
        info = ComInfo();
        info.retryLimit = 3;
        api->setComInfo(&info);
    }
    QVector<ProjectVar> project(const QString &text, bool perStation = false) {
        ProjectOptions o;
        o.perStation = perStation;
        QVector<ProjectVar> vars;
        QString error;
        EXPECT_TRUE(parseProject(text, QStringLiteral("p"), *api, o, &vars, &error)) << error.toStdString();
        return vars;
    }
    void preparePerStation(bool perStation) {
        info.perItemStation = perStation ? 1 : 0;
        api->setComInfo(&info);
    }

    DriverLibrary library;
    const DriverApi *api = nullptr;
    ComInfo info;
};

// A cycle summed from the frames: request and reply bytes at 11 bits a
// byte, a silence before the request and one before its reply.
struct Summed {
    double ms = 0;
    int requests = 0;
    int apart = 0;  // 32-bit values no request reads whole
};
Summed sumFrames(const QVector<PlannedBlock> &blocks, int baud, int silenceUs) {
    Summed s;
    for (const PlannedBlock &b : blocks) {
        s.ms += (b.request.size() + b.replyLength) * 11.0 * 1000.0 / baud;
        s.ms += (b.replyLength > 0 ? 2 : 1) * silenceUs / 1000.0;
        ++s.requests;
    }
    return s;
}

// N single variables scattered over the families, at addresses drawn from a
// fixed seed; a third of the words are u32.
QString scattered(int n, unsigned seed, bool perStation) {
    const struct {
        const char *name;
        int size;
        bool octal;
    } families[] = {{"X", 1024, true}, {"M", 9024, false}, {"D", 9024, false}, {"TD", 640, false}, {"FD", 9024, false}};
    std::mt19937 draw(seed);
    std::set<std::pair<int, int>> taken;
    QString text;
    for (int i = 0; i < n;) {
        const int f = static_cast<int>(draw() % 5);
        const bool bit = f < 2;
        const bool wide = !bit && draw() % 3 == 0;
        const int address = static_cast<int>(draw() % static_cast<unsigned>(families[f].size - (wide ? 1 : 0)));
        if (!taken.insert({f, address}).second || (wide && !taken.insert({f, address + 1}).second)) continue;
        if (perStation) text += QStringLiteral("@%1 ").arg(1 + static_cast<int>(draw() % 2));
        text += QStringLiteral("%1 %2 1 v%3 %4\n")
                    .arg(QLatin1String(families[f].name))
                    .arg(families[f].octal ? QString::number(address, 8) : QString::number(address))
                    .arg(i)
                    .arg(bit ? QStringLiteral("bit") : wide ? QStringLiteral("u32") : QStringLiteral("u16"));
        ++i;
    }
    return text;
}

TEST_F(BlockChoice, TheShortestCycleOfEveryBlockSize) {
    const struct {
        int variables;
        unsigned seed;
        bool perStation;
        int baud, silenceUs;
    } cases[] = {
        {40, 1, false, 115200, 1750},
        {300, 2, false, 115200, 1750},
        {300, 3, false, 9600, 4010},
        {120, 4, true, 19200, 2005},
        {200, 5, false, 115200, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.variables << " variables, seed " << c.seed << " at " << c.baud);
        preparePerStation(c.perStation);
        const QVector<ProjectVar> vars = project(scattered(c.variables, c.seed, c.perStation), c.perStation);
        info.blockSize = 17;
        const QVector<SizeCycle> sizes = cyclesAtEveryBlockSize(*api, &info, vars, c.perStation, c.baud, c.silenceUs);
        EXPECT_EQ(info.blockSize, 17);
        ASSERT_EQ(sizes.size(), 123);

        // The oracle: the driver's plan at each size, summed from its frames.
        int best = 0;
        Summed bestSum;
        for (int k = 1; k <= 123; ++k) {
            info.blockSize = k;
            Summed s = sumFrames(planReads(*api, &info, vars, c.perStation), c.baud, c.silenceUs);
            // No request reads two words at size 1; none reads D7999 and
            // D8000 (nor FD's) at any.
            for (const ProjectVar &v : vars)
                if (v.format == ValueFormat::U32) s.apart += k == 1 || v.address == 7999;
            EXPECT_EQ(sizes[k - 1].blockSize, k);
            EXPECT_NEAR(sizes[k - 1].totals.cycleTimeMs(), s.ms, 1e-9 * s.ms) << "block size " << k;
            EXPECT_EQ(sizes[k - 1].totals.requests, s.requests) << "block size " << k;
            const bool same = best > 0 && std::abs(s.ms - bestSum.ms) < 1e-6;
            const bool better = s.apart != bestSum.apart ? s.apart < bestSum.apart
                                : !same                 ? s.ms < bestSum.ms
                                                        : s.requests <= bestSum.requests;
            if (best == 0 || better) {
                best = k;
                bestSum = s;
            }
        }
        const SizeCycle &chosen = fastestBlockSize(sizes);
        EXPECT_EQ(chosen.blockSize, best);
        EXPECT_NEAR(chosen.totals.cycleTimeMs(), bestSum.ms, 1e-9 * bestSum.ms);

        const PlanTotals cut = cutTotals(bestCut(vars, c.baud, c.silenceUs), c.baud, c.silenceUs);
        EXPECT_LE(cut.cycleTimeMs(), bestSum.ms + 1e-9 * bestSum.ms);
    }
}

// Cycles worked out by hand at 115200 baud with 1750 us silences: a request
// of 8 bytes, a reply of 5 and the data.
TEST_F(BlockChoice, KnownProjects) {
    const struct {
        const char *project;
        int silenceUs;
        int blockSize;
        double cycleMs;
    } rows[] = {
        // Apart, 2 x 15 bytes and 4 silences: 9.8646 ms; together (31
        // words, 75 bytes, 2 silences) 10.66 ms: up to 30 words they stay
        // apart, the largest of those sizes.
        {"D 0\nD 30\n", 1750, 30, 30 * 11 / 115.2 + 7},
        // Together, 55 bytes and 2 silences: 8.7517 ms against 9.8646.
        {"D 0\nD 20\n", 1750, 123, 55 * 11 / 115.2 + 3.5},
        // Without silences, one request of 15 data bytes and two of one
        // take the same 28 bytes: the one request.
        {"M 0\nM 112\n", 0, 123, 28 * 11 / 115.2},
        // A u32: at block size 1 in two requests (none can read it
        // whole), from 2 words on in one of 17 bytes.
        {"D 10 1 total u32\n", 1750, 123, 17 * 11 / 115.2 + 3.5},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.project);
        const QVector<SizeCycle> sizes =
            cyclesAtEveryBlockSize(*api, &info, project(QLatin1String(r.project)), false, 115200, r.silenceUs);
        const SizeCycle &chosen = fastestBlockSize(sizes);
        EXPECT_EQ(chosen.blockSize, r.blockSize);
        EXPECT_NEAR(chosen.totals.cycleTimeMs(), r.cycleMs, 1e-9);
    }
}

// The order of the choice, of cycles given as totals.
TEST(BlockChoiceOrder, WholeValuesThenShorterThenFewerRequestsThenLarger) {
    const auto at = [](int blockSize, double lineMs, double silenceMs, int requests, int valuesApart = 0) {
        SizeCycle s;
        s.valuesApart = valuesApart;
        s.blockSize = blockSize;
        s.totals.lineTimeMs = lineMs;
        s.totals.silenceTimeMs = silenceMs;
        s.totals.requests = requests;
        return s;
    };
    const struct {
        QVector<SizeCycle> sizes;
        int chosen;
    } rows[] = {
        {{at(1, 10, 2, 4), at(2, 9, 2, 4), at(3, 10, 1.5, 2)}, 2},
        // Equal but for rounding: fewer requests.
        {{at(1, 3.0, 0.3, 3), at(2, 1.1, 2.2, 2), at(3, 3.3, 0, 3)}, 2},
        // Equal and as many requests: the larger size.
        {{at(4, 5, 1, 2), at(9, 5, 1, 2), at(7, 5, 1, 2)}, 9},
        {{at(1, 5, 1, 1)}, 1},
        // A value read apart at the faster size: the slower one that reads
        // it whole.
        {{at(1, 5, 1, 3, 1), at(2, 5, 2, 3, 0), at(3, 9, 2, 3, 0)}, 2},
    };
    for (const auto &r : rows) EXPECT_EQ(fastestBlockSize(r.sizes).blockSize, r.chosen);
}

TEST_F(BlockChoice, TheNoteNamesTheSizeAndTheCycle) {
    const QVector<SizeCycle> sizes =
        cyclesAtEveryBlockSize(*api, &info, project(QStringLiteral("D 0\nD 30\n")), false, 115200, 1750);
    EXPECT_EQ(blockChoiceNote(sizes, 115200, 32),
              QStringLiteral("--block-size auto: 30 words a request, the shortest cycle of block sizes 1 to 123 at "
                             "115200 baud: 9.86 ms on the wire (at 32: 10.66 ms)"));
    EXPECT_EQ(blockChoiceNote(sizes, 115200, 30),
              QStringLiteral("--block-size auto: 30 words a request, the shortest cycle of block sizes 1 to 123 at "
                             "115200 baud: 9.86 ms on the wire"));
}

}  // namespace
