// SPDX-License-Identifier: Apache-2.0
// GetRegisterData and SetRegisterData with any family text, address,
// station, count and value bytes, online and offline, with the areas and
// with the station value list.
//
// Input: one settings byte (store; block size -64 to 342), then operations, each an
// opcode byte, a family selector, address, station, count and value bytes.
//
// Checked:
// - GetRegisterData leaves *out holding exactly the units asked for (one
//   byte a bit, two a word, an unknown family counted in words; none for a
//   count below 1), whatever it held before; it returns 1 for a known
//   family, 0 and zeros for an unknown one; bit values are 0 or 1; with the
//   areas a unit outside its family's area reads 0, with the station value
//   list a unit past the first 65,536 of the call does;
// - SetRegisterData offline returns 1 and the values read back at once (a bit
//   is ON exactly for the byte value 1; words low byte first), where the area
//   holds the address, or 0 for an unknown family; online it queues nothing for an unknown or read-only
//   family or a count below 1, and otherwise returns the write-list size,
//   which never passes 1024; the items it queued are exactly those of a
//   model written here from the literal windows of fuzz_support.h: one item
//   per coil, or word blocks of at most the block size and 123 words cut at
//   each window's end, the part outside every window one item; with their
//   addresses, counts, stations and value bytes, in order; all of them or,
//   when they do not all fit the list or no unit of them lies in a window
//   (words: the first), none and the result 0; one key and
//   reference for all of them; each in-window item builds a request that
//   passes the wire oracle, and an item outside builds none.
#include "driver_access.h"
#include "framing/request_builder.h"
#include "fuzz_support.h"

#include <algorithm>
#include <vector>

using namespace fuzz_support;
using brannoc::Family;

namespace {

constexpr int64_t kCountCut = 65536;

// Counts up to a little past the cut, either sign; mostly small.
int32_t countFrom(Input &in) {
    const uint16_t raw = in.u16();
    if (raw == 0xFFFF) return INT32_MIN;
    const int32_t magnitude = (raw & 0x8000) ? (raw & 0x7FFE) + 4000 + (raw & 0x7FFE) : (raw >> 1) % 300;
    return (raw & 1) ? -magnitude : magnitude;
}

int32_t addressFrom(Input &in) {
    const uint8_t shape = in.u8();
    switch (shape % 4) {
    case 0: return in.u16() % 17000;  // inside or just past the areas
    case 1: return in.i32();          // anything
    case 2: return INT32_MAX - in.u8();
    default: return -static_cast<int32_t>(in.u8());
    }
}

int64_t unitsOf(int32_t count) { return count < 0 ? 0 : count > kCountCut ? kCountCut : count; }

struct Expected {
    int64_t address, count;
    QByteArray value;
};

// What an online SetRegisterData should queue, from the literal windows; at
// most `room` items.
std::vector<Expected> modelWrite(const QString &family, int32_t address, int32_t count, const QByteArray &value,
                                 int32_t blockSize, int64_t room) {
    std::vector<Expected> out;
    const OracleFamily *f = oracleFamily(family);
    if (!f || !f->writable || count < 1) return out;
    const int64_t n = std::min<int64_t>(count, kCountCut);
    // A write of which no unit can be sent queues nothing: words from their
    // first, coils anywhere in the run.
    const int64_t end = f->bits ? std::min<int64_t>(int64_t{address} + n, int64_t{INT32_MAX} + 1) : int64_t{address} + 1;
    bool reaches = false;
    for (const OracleWindow &w : f->window) reaches = reaches || std::max<int64_t>(address, w.begin) < std::min(end, w.end);
    if (!reaches) return out;
    if (f->bits) {
        for (int64_t i = 0; i < n && int64_t{address} + i <= INT32_MAX && int64_t(out.size()) < room; ++i)
            out.push_back({address + i, 1, QByteArray(1, static_cast<char>(byteAt(value, i)))});
        return out;
    }
    const int64_t block = std::min<int64_t>(std::max(blockSize, 1), 123);
    const auto bytesFrom = [&](int64_t start, int64_t words) {
        QByteArray b(static_cast<int>(2 * words), '\0');
        for (int64_t i = 0; i < 2 * words; ++i) b[static_cast<int>(i)] = static_cast<char>(byteAt(value, 2 * start + i));
        return b;
    };
    int64_t at = address;
    while (at < int64_t{address} + n && int64_t(out.size()) < room) {
        const OracleWindow *w = oracleWindow(*f, at);
        if (!w) {  // the rest, outside every window: one item
            const int64_t words = std::min<int64_t>(int64_t{address} + n - at, INT32_MAX / 2);
            out.push_back({at, words, bytesFrom(at - address, words)});
            break;
        }
        const int64_t words = std::min({block, w->end - at, int64_t{address} + n - at});
        out.push_back({at, words, bytesFrom(at - address, words)});
        at += words;
    }
    return out;
}

void checkQueued(const QList<VarItem> &before, const QList<VarItem> &after, const QString &family, int32_t address,
                 int32_t station, int32_t count, const QByteArray &value, int32_t blockSize) {
    FUZZ_CHECK(after.size() >= before.size());
    for (int i = 0; i < before.size(); ++i)
        FUZZ_CHECK(after.at(i).address == before.at(i).address && after.at(i).count == before.at(i).count &&
                   after.at(i).value == before.at(i).value);
    // One item more than fits is enough to know that the write is refused.
    const int64_t room = kListLimit - before.size();
    std::vector<Expected> model = modelWrite(family, address, count, value, blockSize, room + 1);
    if (static_cast<int64_t>(model.size()) > room) model.clear();  // all or nothing
    FUZZ_CHECK(after.size() - before.size() == static_cast<int>(model.size()));
    for (size_t j = 0; j < model.size(); ++j) {
        const VarItem &it = after.at(before.size() + static_cast<int>(j));
        FUZZ_CHECK(it.operation == 1 && it.familyName == family && it.station == station);
        FUZZ_CHECK(it.address == model[j].address && it.count == model[j].count && it.value == model[j].value);
        const VarItem &first = after.at(before.size());
        FUZZ_CHECK(it.hostKey == first.hostKey && it.hostRef == first.hostRef);
        ComFrame frame;
        const bool sendable = inOneWindow(family, it.address, int64_t{it.address} + it.count) && it.count <= 123 &&
                              (it.station == 0 || (it.station & 0xFF) != 0);
        FUZZ_CHECK(brannoc::buildWriteRequest(it, frame) == sendable);
        if (sendable) checkRequest(frame);
    }
}

void checkGet(Brannoc_WQ_Series &driver, const QString &family, int32_t address, int32_t station, int32_t count,
              bool perStation, const QByteArray &prior) {
    QByteArray out = prior;
    const int32_t r = driver.getRegisterData(family, address, station, &out, count);
    const Family f = brannoc::familyFromName(family);
    const bool bits = brannoc::isBitFamily(f);
    const int64_t units = count < 0 ? 0 : count;  // counts here stay far below the 16 Mi bound
    FUZZ_CHECK(out.size() == (bits ? 1 : 2) * units);
    if (f == Family::None) {
        FUZZ_CHECK(r == 0 && out.count('\0') == out.size());
        return;
    }
    FUZZ_CHECK(r == 1);
    const int areaUnits = brannoc::familyInfo(f).imageUnits;
    for (int64_t i = 0; i < units; ++i) {
        const int64_t a = int64_t{address} + i;
        const bool zero = perStation ? i >= kCountCut || a > INT32_MAX : a < 0 || a >= areaUnits;
        if (bits) {
            const char b = out.at(static_cast<int>(i));
            FUZZ_CHECK(b == 0 || b == 1);
            if (zero) FUZZ_CHECK(b == 0);
        } else if (zero) {
            FUZZ_CHECK(out.at(static_cast<int>(2 * i)) == 0 && out.at(static_cast<int>(2 * i + 1)) == 0);
        }
    }
}

// After an offline write: every unit the value covered reads back.
void checkReadBack(Brannoc_WQ_Series &driver, const QString &family, int32_t address, int32_t station,
                   int32_t count, const QByteArray &value, bool perStation) {
    const Family f = brannoc::familyFromName(family);
    if (f == Family::None) return;
    const bool bits = brannoc::isBitFamily(f);
    int64_t units = std::min<int64_t>(unitsOf(count), bits ? value.size() : value.size() / 2);
    units = std::min<int64_t>(units, int64_t{INT32_MAX} - address + 1);  // the store stops at the int32 end
    if (units <= 0) return;
    QByteArray out;
    driver.getRegisterData(family, address, station, &out, static_cast<int32_t>(units));
    const int areaUnits = brannoc::familyInfo(f).imageUnits;
    for (int64_t i = 0; i < units; ++i) {
        const int64_t a = int64_t{address} + i;
        const bool held = perStation || (a >= 0 && a < areaUnits);
        const int j = static_cast<int>(i);
        if (bits) {
            FUZZ_CHECK(out.at(j) == (held && value.at(j) == 1 ? 1 : 0));
        } else {
            FUZZ_CHECK(out.at(2 * j) == (held ? value.at(2 * j) : 0));
            FUZZ_CHECK(out.at(2 * j + 1) == (held ? value.at(2 * j + 1) : 0));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t settings = in.u8();
    ComInfo info;
    info.perItemStation = settings & 1;
    // -64..31 as they are (below 1 counts as 1), then 32 to 342 in steps of 10,
    // past the 123-word cap of a write.
    const int32_t blockIn = static_cast<int8_t>(settings) >> 1;
    info.blockSize = blockIn < 32 ? blockIn : 32 + (blockIn - 32) * 10;
    info.defaultStation = 1;

    Brannoc_WQ_Series driver;
    driver.setComInfo(&info);

    for (int op = 0; op < 8 && !in.empty(); ++op) {
        const uint8_t opcode = in.u8();
        const uint8_t selector = in.u8();
        const QString family = familyText(selector, in.bytes(2));  // two bytes of text for an unknown name
        const int32_t address = addressFrom(in);
        const uint8_t stationByte = in.u8();
        // -16..-1 as they are, else the stations of stationFrom (0..239 and
        // the odd ones).
        const int32_t station = stationByte >= 0xE0 && stationByte < 0xF0 ? stationByte - 0xF0 : stationFrom(stationByte);
        const int32_t count = countFrom(in);
        const QByteArray value = in.chunk();
        const bool perStation = info.perItemStation != 0;
        // In one-controller mode the image ignores the station argument.
        const int32_t readStation = perStation ? station : info.defaultStation;

        if (opcode & 1) {
            checkGet(driver, family, address, station, count, perStation, value);
            continue;
        }
        const bool online = opcode & 2;
        info.mode = online ? 2 : 0;
        const QList<VarItem> listBefore = writeList(driver);
        // A full station value list stores nothing new; the read-back needs room.
        const bool roomLeft = stationRecords(driver) < brannoc::StationStore::kMaxRecords - 70000;
        const int32_t r = driver.setRegisterData(family, address, station, &value, count);
        if (!online) {
            FUZZ_CHECK(r == (brannoc::familyFromName(family) == Family::None ? 0 : 1));
            FUZZ_CHECK(writeList(driver).size() == listBefore.size());
            if (roomLeft) checkReadBack(driver, family, address, readStation, count, value, perStation);
            continue;
        }
        const Family f = brannoc::familyFromName(family);
        const QList<VarItem> listAfter = writeList(driver);
        const int listSize = listAfter.size();
        FUZZ_CHECK(listSize <= kListLimit);
        if (f == Family::None || !brannoc::familyInfo(f).writable || count < 1) {
            FUZZ_CHECK(r == 0);
            FUZZ_CHECK(listSize == listBefore.size());
        } else if (listSize == listBefore.size()) {
            FUZZ_CHECK(r == 0);  // it did not fit: nothing queued
        } else {
            FUZZ_CHECK(r == listSize);
        }
        checkQueued(listBefore, listAfter, family, address, readStation, count, value, info.blockSize);
        if (opcode & 4) checkGet(driver, family, address, readStation, count, perStation, {});
    }
    return 0;
}
