// SPDX-License-Identifier: Apache-2.0
#include "host/project/plan_book.h"

#include "host/project/families.h"
#include "host/project/plant_value.h"
#include "host/project/read_plan.h"
#include "host/project/value_format.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

// One number for a block's station, family, address and count: the loop
// looks every frame up, so the key costs no allocation.
quint64 blockKey(int station, const QString &family, int address, int count) {
    const Family *f = findFamily(family);
    const quint64 familyIndex = f ? static_cast<quint64>(familyIndexOf(*f)) + 1 : 0;
    return (static_cast<quint64>(station & 0xFFFF) << 48) | (familyIndex << 40) |
           (static_cast<quint64>(address & 0xFFFFF) << 20) | static_cast<quint64>(count & 0xFFFFF);
}

}  // namespace

void PlanBook::setPlan(const QVector<PlannedBlock> &blocks, const QVector<ProjectVar> &vars) {
    blocks_.clear();
    blockCount_ = 0;
    index_.clear();
    vars_ = vars;
    cycleBlocks_ = host::cycleBlockCount(blocks);
    for (const PlannedBlock &p : blocks) {
        Block b;
        b.item = p.item;
        b.first = p.item.address;
        b.everyMs = p.everyMs;
        const Family *f = findFamily(p.item.familyName);
        b.bit = f && f->bit;
        // A block covers only units of its own window: whatever a request
        // would run into past 8000 or the window end belongs to another
        // family's registers and is not taken as this family's value.
        b.units = static_cast<int>(qMax<qint64>(0, blockEnd(p.item) - b.first));
        // Frames of the cyclic list are looked up; a slow block's frames are
        // one-shot reads, known by their key.
        if (p.everyMs == 0)
            index_.insert(blockKey(p.item.station, p.item.familyName, p.item.address, p.item.count), blockCount());
        blocks_.push_back(b);
        blockCount_ = static_cast<int>(blocks_.size());
    }
    for (int i = 0; i < cycleBlocks_; ++i) {
        Block &b = blocks_[static_cast<size_t>(i)];
        b.uniqueKey = index_.value(blockKey(b.item.station, b.item.familyName, b.item.address, b.item.count)) == i;
    }
    markOverlaps();
    sources_.clear();
    split_.clear();
    for (const ProjectVar &v : vars_) {
        QVector<UnitSource> units(v.units);
        bool split = false;
        findSources(v, &units, &split);
        sources_.append(units);
        split_.append(split);
    }
    visited_ = 0;
    pending_.clear();
    lastBlock_ = -1;
}

// A variable takes its values from blocks of its own rate: a slow one is
// as fresh as its own reads, whatever a block read every cycle reaches.
void PlanBook::findSources(const ProjectVar &v, QVector<UnitSource> *units, bool *split) const {
    auto covers = [&](int i, int a, int n) {
        const Block &b = blocks_[static_cast<size_t>(i)];
        return b.item.station == v.station && b.item.familyName == v.family && b.everyMs == v.terms.everyMs &&
               a >= b.first && a + n <= b.first + b.units;
    };
    auto find = [&](int a, int n) {
        for (int i = 0; i < blockCount(); ++i)
            if (covers(i, a, n)) return i;
        return -1;
    };
    const int per = unitsPerValue(v.format);
    int last = -1;
    for (int u = 0; u < v.units; u += per) {
        const int a = v.address + u;
        // Consecutive values mostly come from the same block.
        if (last < 0 || !covers(last, a, per)) last = find(a, per);
        if (last >= 0) {
            for (int k = 0; k < per; ++k) (*units)[u + k] = {last, a + k - blocks_[static_cast<size_t>(last)].first};
            continue;
        }
        // No block reads the value whole: each word from a block of its own.
        int found = 0;
        for (int k = 0; k < per && u + k < v.units; ++k) {
            const int i = find(a + k, 1);
            if (i >= 0) (*units)[u + k] = {i, a + k - blocks_[static_cast<size_t>(i)].first};
            found += i >= 0 ? 1 : 0;
        }
        if (per > 1 && found == per) *split = true;
    }
}

// Blocks of one family whose requests reach the same units (whole bytes, for
// bit families: a reply's bits may be stored a byte at a time), whatever
// their station. Sorted by family and start, each block is compared with the
// furthest end before it.
void PlanBook::markOverlaps() {
    struct Span {
        QString family;
        qint64 start;
        qint64 end;
        int block;
    };
    QVector<Span> spans;
    spans.reserve(blockCount());
    for (int i = 0; i < blockCount(); ++i) {
        const Block &b = blocks_[static_cast<size_t>(i)];
        qint64 start = b.item.address;
        qint64 end = start + qMax(1, blockUnits(b.item));
        if (b.bit) {
            start &= ~qint64{7};
            end = (end + 7) & ~qint64{7};
        }
        spans.append({b.item.familyName, start, end, i});
    }
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
        return a.family != b.family ? a.family < b.family : a.start < b.start;
    });
    int furthest = -1;  // the span reaching furthest among those before, same family
    for (int k = 0; k < spans.size(); ++k) {
        if (furthest >= 0 && spans[furthest].family == spans[k].family && spans[furthest].end > spans[k].start) {
            blocks_[static_cast<size_t>(spans[furthest].block)].overlaps = true;
            blocks_[static_cast<size_t>(spans[k].block)].overlaps = true;
        }
        if (furthest < 0 || spans[furthest].family != spans[k].family || spans[k].end > spans[furthest].end)
            furthest = k;
    }
}

int PlanBook::blockOf(const VarItem &item) const {
    const int n = cycleBlocks_;
    if (n == 0) return -1;
    // The next block in plan order, then the same again (a retry).
    const int next = lastBlock_ + 1 < n ? lastBlock_ + 1 : 0;
    if (sameBlock(blocks_[static_cast<size_t>(next)], item)) return lastBlock_ = next;
    if (lastBlock_ >= 0 && sameBlock(blocks_[static_cast<size_t>(lastBlock_)], item)) return lastBlock_;
    const int found = index_.value(blockKey(item.station, item.familyName, item.address, item.count), -1);
    if (found >= 0) lastBlock_ = found;
    return found;
}

void PlanBook::take(const Block &b) const {
    QString family = b.item.familyName;
    api_->getRegisterData(&family, b.first, b.item.station, &b.values, b.units);
    b.pending = false;
}

void PlanBook::takePending() const {
    for (const int i : pending_) {
        const Block &b = blocks_[static_cast<size_t>(i)];
        b.listed = false;
        if (b.pending) take(b);
    }
    pending_.clear();
}

void PlanBook::replied(int block, bool good, bool givenUp, const DriverApi &api, int exception) {
    if (good) {
        repliedGood(block, api);
        return;
    }
    if (!givenUp || block < 0 || block >= blockCount()) return;
    Block &b = blocks_[static_cast<size_t>(block)];
    b.lastGivenUp = true;
    b.lastException = exception;
    visit(b);
}

void PlanBook::givenUpUnsent(int block) {
    if (block < 0 || block >= blockCount()) return;
    Block &b = blocks_[static_cast<size_t>(block)];
    b.lastGivenUp = true;
    b.lastException = 0;
    visit(b);
}

// The blocks visited in the cycle before are not in this one.
void PlanBook::startCycle() {
    ++cycle_;
    visited_ = 0;
}

QVector<QVector<int>> PlanBook::varsByBlock() const {
    QVector<QVector<int>> vars(blockCount());
    for (int v = 0; v < sources_.size(); ++v)
        for (const UnitSource &s : sources_[v])
            if (s.block >= 0 && (vars[s.block].isEmpty() || vars[s.block].last() != v)) vars[s.block].append(v);
    return vars;
}

int PlanBook::blocksStale() const {
    int n = 0;
    for (const Block &b : blocks_)
        if (b.everGood && b.lastGivenUp) ++n;
    return n;
}

int PlanBook::blocksNeverRead() const {
    int n = 0;
    for (const Block &b : blocks_)
        if (!b.everGood) ++n;
    return n;
}

ShownValue PlanBook::show(int var) const {
    ShownValue shown;
    gather(var, &shown, true);
    return shown;
}

void PlanBook::peek(int var, ShownValue *out) const { gather(var, out, false); }

QVector<int> PlanBook::blocksOf(int var) const {
    QVector<int> blocks;
    for (const UnitSource &s : sources_[var])
        if (s.block >= 0 && !blocks.contains(s.block)) blocks.append(s.block);
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

void PlanBook::gather(int var, ShownValue *shown, bool texts) const {
    const ProjectVar &v = vars_[var];
    const QVector<UnitSource> &units = sources_[var];
    const int per = unitsPerValue(v.format);
    const int bytesPerUnit = v.format == ValueFormat::Bit ? 1 : 2;
    const int bytesPerValue = per * bytesPerUnit;
    shown->values.clear();
    shown->raw.resize(v.valueCount * bytesPerValue);
    shown->known = true;
    shown->someKnown = false;
    shown->stale = false;
    shown->exception = 0;
    shown->split = split_[var];
    char *raw = shown->raw.data();
    for (int value = 0; value < v.valueCount; ++value) {
        char *bytes = raw + value * bytesPerValue;
        bool known = true;
        bool givenUp = false;
        for (int u = value * per; u < (value + 1) * per; ++u) {
            const UnitSource &s = units[u];
            const Block *b = s.block >= 0 ? &blocks_[static_cast<size_t>(s.block)] : nullptr;
            if (b && b->lastException != 0 && shown->exception == 0) shown->exception = b->lastException;
            // Only the blocks this variable comes from are taken out.
            if (b && b->pending) take(*b);
            if (!b || !b->everGood || (s.offset + 1) * bytesPerUnit > b->values.size()) {
                known = false;
                break;
            }
            givenUp = givenUp || b->lastGivenUp;
            std::memcpy(bytes + (u - value * per) * bytesPerUnit, b->values.constData() + s.offset * bytesPerUnit,
                        static_cast<size_t>(bytesPerUnit));
        }
        if (known) {
            shown->someKnown = true;
            shown->stale = shown->stale || givenUp;
            if (texts)
                shown->values << plantText(v.format, v.terms, QByteArray::fromRawData(bytes, bytesPerValue));
        } else {
            std::memset(bytes, 0, static_cast<size_t>(bytesPerValue));
            shown->known = false;
            if (texts) shown->values << QStringLiteral("?");
        }
    }
}

}  // namespace host
