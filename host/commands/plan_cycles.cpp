// SPDX-License-Identifier: Apache-2.0
#include "host/commands/plan_cycles.h"

#include "host/project/best_cut.h"

#include <QtCore/QJsonArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host::cli {

namespace {

QString ms(double value) { return QString::number(value, 'f', 2); }

// Whether two block sizes' plans take the same time in as many requests.
bool sameCycle(const SizeCycle &a, const SizeCycle &b) {
    // Equal time alone is not enough: the table would otherwise merge sizes that need different
    // numbers of requests into one range.
    return sameCycleTime(a.totals, b.totals) && a.totals.requests == b.totals.requests;
}

// The line that names the plan's size, the fastest and the best cut.
QString summary(const PlanCycles &c) {
    // May be null when no entry has that size; the last branch below then shows "-" for the time.
    const SizeCycle *at = cycleAtBlockSize(c.sizes, c.blockSize);
    QString line;
    // With the automatic choice blockSize is the fastest size itself, so its totals are used
    // without the lookup.
    if (c.chosen)
        line = QStringLiteral("cycle at block size %1 (auto, the fastest): %2 ms").arg(c.blockSize).arg(ms(c.fastest.totals.cycleTimeMs()));
    else if (at && at->blockSize == c.fastest.blockSize)
        line = QStringLiteral("cycle at block size %1, the fastest: %2 ms").arg(c.blockSize).arg(ms(at->totals.cycleTimeMs()));
    else
        line = QStringLiteral("cycle at block size %1: %2 ms; fastest block size %3: %4 ms")
                   .arg(c.blockSize)
                   .arg(at ? ms(at->totals.cycleTimeMs()) : QStringLiteral("-"))
                   .arg(c.fastest.blockSize)
                   .arg(ms(c.fastest.totals.cycleTimeMs()));
    // Times that sameCycleTime counts as equal are no gain, even if the cut's figure is slightly
    // lower; the line then names the block size that does as well.
    const bool faster = !sameCycleTime(c.bestCut, c.fastest.totals) &&
                        c.bestCut.cycleTimeMs() < c.fastest.totals.cycleTimeMs();
    line += QStringLiteral("; the best cut: %1 ms in %2 request%3 (%4)")
                .arg(ms(c.bestCut.cycleTimeMs()))
                .arg(c.bestCut.requests)
                .arg(c.bestCut.requests == 1 ? QString() : QStringLiteral("s"))
                .arg(faster ? QStringLiteral("the driver's planner cannot take it")
                            : QStringLiteral("block size %1 is as fast").arg(c.fastest.blockSize));
    return line;
}

}  // namespace

// The steps build on each other: the cycles at each size come first, the fastest is picked from
// them, and only then can the automatic block size be set. The best cut needs neither the driver
// nor info, just the variables and the line's timing.
PlanCycles planCycles(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars, bool perStation,
                      qint32 baud, int silenceUs, int blockSize, bool automatic) {
    PlanCycles c;
    c.sizes = cyclesAtEveryBlockSize(api, info, vars, perStation, baud, silenceUs);
    c.fastest = fastestBlockSize(c.sizes);
    c.chosen = automatic;
    c.blockSize = automatic ? c.fastest.blockSize : blockSize;
    // Timed with the same baud and silence as the sizes above, or the two cycle times could not be
    // compared.
    c.bestCut = cutTotals(bestCut(vars, baud, silenceUs), baud, silenceUs);
    return c;
}

QByteArray planCyclesLines(const PlanCycles &c, char sep) {
    QByteArray out;
    // One record a call: with a comma as sep, the key fastest_requests and the value 3 give
    // "#fastest_requests,3" and a newline. The leading # sets these lines apart from the rows of
    // values.
    const auto line = [&out, sep](const QString &key, const QString &value) {
        out += '#' + key.toUtf8() + sep + value.toUtf8() + '\n';
    };
    line(QStringLiteral("block_size_auto"), c.chosen ? QStringLiteral("1") : QStringLiteral("0"));
    line(QStringLiteral("fastest_block_size"), QString::number(c.fastest.blockSize));
    line(QStringLiteral("fastest_requests"), QString::number(c.fastest.totals.requests));
    // Three decimals here and in the other times of this output, against two in the table for
    // reading.
    line(QStringLiteral("fastest_cycle_ms"), QString::number(c.fastest.totals.cycleTimeMs(), 'f', 3));
    line(QStringLiteral("best_cut_requests"), QString::number(c.bestCut.requests));
    line(QStringLiteral("best_cut_cycle_ms"), QString::number(c.bestCut.cycleTimeMs(), 'f', 3));
    for (const SizeCycle &s : c.sizes)
        line(QStringLiteral("cycle_ms_at_block_size_%1").arg(s.blockSize), QString::number(s.totals.cycleTimeMs(), 'f', 3));
    return out;
}

// Adds its keys to the object the caller has begun; a key already there would be replaced. Times
// go in as plain numbers, not rounded as in the text outputs.
void insertPlanCycles(QJsonObject *root, const PlanCycles &c) {
    QJsonArray sizes;
    for (const SizeCycle &s : c.sizes)
        sizes.append(QJsonObject{{QStringLiteral("block_size"), s.blockSize},
                                 {QStringLiteral("requests"), s.totals.requests},
                                 {QStringLiteral("cycle_ms"), s.totals.cycleTimeMs()}});
    root->insert(QStringLiteral("block_size_auto"), c.chosen);
    root->insert(QStringLiteral("block_sizes"), sizes);
    root->insert(QStringLiteral("fastest_block_size"), c.fastest.blockSize);
    root->insert(QStringLiteral("fastest_cycle_ms"), c.fastest.totals.cycleTimeMs());
    root->insert(QStringLiteral("best_cut"),
                 QJsonObject{{QStringLiteral("requests"), c.bestCut.requests},
                             {QStringLiteral("request_bytes"), static_cast<double>(c.bestCut.requestBytes)},
                             {QStringLiteral("reply_bytes"), static_cast<double>(c.bestCut.replyBytes)},
                             {QStringLiteral("cycle_ms"), c.bestCut.cycleTimeMs()}});
}

// Works in two passes: runs of sizes become cells of text, then the cells are laid out in lines,
// with the summary last.
QByteArray planCyclesTable(const PlanCycles &c, qint32 baud) {
    // Sizes whose plans have the same cycle as one range: a sparse project
    // has the same plan at many sizes.
    QStringList cells;
    // No step in the loop head: i jumps past the whole run at the end of the body. If sizes 2 to 4
    // match and 1 and 5 differ, the cells are "1", "2-4" and "5".
    for (int i = 0; i < c.sizes.size();) {
        // j ends at the last size of the run. Each candidate is compared with the run's first
        // size, not its neighbour, because the first one's time is printed for the whole range.
        int j = i;
        while (j + 1 < c.sizes.size() && sameCycle(c.sizes[j + 1], c.sizes[i])) ++j;
        // A range names only its ends, so it is true only while the sizes are in rising order
        // without gaps.
        const QString sizes = i == j ? QString::number(c.sizes[i].blockSize)
                                     : QStringLiteral("%1-%2").arg(c.sizes[i].blockSize).arg(c.sizes[j].blockSize);
        // Padded so that the columns line up: 7 characters hold the longest range of sizes up to
        // 123, such as "100-123".
        cells << QStringLiteral("%1 %2").arg(sizes, 7).arg(ms(c.sizes[i].totals.cycleTimeMs()), 9);
        i = j + 1;
    }
    constexpr int kCellsALine = 4;
    QString out = QStringLiteral("cycle on the wire at %1 baud by block size (words a request, ms):\n").arg(baud);
    // mid() returns what is left when fewer than four cells remain: 10 cells make lines of 4, 4
    // and 2.
    for (int i = 0; i < cells.size(); i += kCellsALine)
        out += QStringLiteral("  ") + cells.mid(i, kCellsALine).join(QLatin1String("   ")) + QLatin1Char('\n');
    out += summary(c) + QLatin1Char('\n');
    return out.toUtf8();
}

}  // namespace host::cli
