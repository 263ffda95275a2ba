// SPDX-License-Identifier: Apache-2.0
// Replies of any shape to frames of every kind, through DataCom.
//
// Input: a header that chooses one item (cyclic read, one-shot read or write;
// any family; one unit or many; station 0 or another; one controller or
// per-item stations) and maybe a second one, then replies, each a length
// byte and its bytes. The
// reply mode either passes the bytes as they are, fixes only the CRC, builds
// a reply that answers the request (station, function, byte count, CRC)
// around the bytes, so that inputs reach decoding, or builds the right
// answer (the request's echo for a write) with one header byte changed, so
// that the reply checks are tried on near misses.
//
// Checked for every frame: the wire oracle of fuzz_support.h (CRC, length,
// station, function, the wire address from a literal memory map, Modbus
// limits, the family's window, a write's value bytes), and that it is what
// the host named: a write frame carries one of the written items unchanged,
// a read frame covers only units of an item the host asked to read.
//
// Checked after every reply:
// - at most one frame is queued; the write and one-shot lists hold at most
//   1024 items;
// - DataCom returns 0, 1, 11..22, 41..52 or 71..82, and a give-up code
//   carries the item's key exactly when the key is 0..11; a frame is given up
//   at its (retry limit + 1)th bad reply in a row, never earlier or later,
//   and every frame starts with the whole retry budget;
// - an accepted reply has the expected length and, when a reply was owed, a
//   good CRC, the request's station and function and, for a read, the
//   requested byte count, for a write the echo of address and value or
//   quantity;
// - framing a write stores into the image exactly the units its request
//   carries (read from the request's bytes; where the area holds them), and
//   nothing else changes: not the rest of a bit item of several bits, nor
//   anything of a write that cannot be framed; whatever the fault flag says;
// - a rejected reply, any reply to a write and a station-0 frame leave the
//   image unchanged; an accepted read reply stores its data bytes (registers
//   high byte first, coils low bit first) into the item's addresses and
//   changes none of the 16 units on either side (the image is filled with a
//   pattern first, so a stray store shows);
// - a write or one-shot variable calls back at most once, with its own key
//   and reference, status 2 after a give-up of the frame or of an earlier
//   part of the same variable, and status 1 only after a good reply to a
//   variable that lost no part; a callback while a frame is made (an item
//   that cannot be framed) is always status 2.
#include "driver_access.h"
#include "fuzz_support.h"

#include <algorithm>
#include <vector>

using namespace fuzz_support;
using brannoc::Family;

namespace {

int32_t gTag = 0;

struct Callback {
    int32_t tag, key, ref, status;
};
std::vector<Callback> gCallbacks;
void recordCallback(int32_t tag, int32_t key, int32_t ref, int32_t status) {
    gCallbacks.push_back({tag, key, ref, status});
}

bool allowedResult(int32_t r) {
    return r == 0 || r == 1 || (r >= 11 && r <= 22) || (r >= 41 && r <= 52) || (r >= 71 && r <= 82);
}

// The base a give-up code is built on, or -1 for 0 and 1.
int32_t resultBase(int32_t r) { return r >= 71 ? 71 : r >= 41 ? 41 : r >= 11 ? 11 : -1; }

// Where a frame's item lives in the image: start and units as GetRegisterData
// takes them.
struct Range {
    QString family;
    int32_t address = 0;
    int32_t units = 0;
    int32_t station = 0;
};

Range rangeOf(const ComFrame &frame) {
    const VarItem &item = frame.item;
    const Family f = brannoc::familyFromName(item.familyName);
    Range r{item.familyName, item.address, item.count, item.station};
    if (brannoc::isBitFamily(f) && item.operation == 0) {
        r.address = item.address - ((item.address % 8) + 8) % 8;  // the group the block starts in
        r.units = 8 * item.count;
    }
    if (r.units < 0) r.units = 0;
    return r;
}

// Units on either side of a frame's range that must not change.
constexpr int kMargin = 16;

// The frame's range with kMargin units on either side (those past the int32
// end are not asked for).
QByteArray snapshot(Brannoc_WQ_Series &driver, const Range &r) {
    QByteArray out;
    const int64_t first = int64_t{r.address} - kMargin;
    const int64_t units = std::min<int64_t>(r.units + 2 * kMargin, int64_t{INT32_MAX} - first + 1);
    driver.getRegisterData(r.family, static_cast<int32_t>(first), r.station, &out, static_cast<int32_t>(units));
    return out;
}

// What GetRegisterData must give for the frame's range after its read reply
// was accepted; false when the case is outside what is checked (negative
// addresses, bit blocks that do not start on a multiple of 8).
bool expectedAfterRead(const ComFrame &frame, const QByteArray &reply, bool perStation, QByteArray *expected) {
    const VarItem &item = frame.item;
    const Family f = brannoc::familyFromName(item.familyName);
    if (f == Family::None || item.address < 0) return false;
    const QByteArray data = reply.mid(3, frame.replyDataLength);
    const int units = brannoc::familyInfo(f).imageUnits;
    const auto dataByte = [&](int i) { return static_cast<uint8_t>(data.at(i)); };
    if (brannoc::isWordFamily(f)) {
        expected->fill('\0', 2 * item.count);
        for (int k = 0; k < item.count; ++k) {
            if (!perStation && int64_t{item.address} + k >= units) continue;
            if (int64_t{item.address} + k > INT32_MAX) break;  // no unit has such an address
            (*expected)[2 * k] = static_cast<char>(dataByte(2 * k + 1));
            (*expected)[2 * k + 1] = static_cast<char>(dataByte(2 * k));
        }
        return true;
    }
    // A bit read from an address that is not a multiple of 8 (only a cyclic
    // item the host added itself can be one) asks for the coils from that
    // address but is stored from the group that holds it: not checked here,
    // see finding 4 in docs/reliability.md.
    if (item.address % 8 != 0) return false;
    expected->fill('\0', 8 * item.count);
    for (int j = 0; j < item.count; ++j) {
        if (!perStation && int64_t{item.address / 8} + j >= units / 8) continue;
        if (int64_t{item.address} + 8 * j > INT32_MAX) break;
        for (int b = 0; b < 8; ++b) (*expected)[8 * j + b] = static_cast<char>((dataByte(j) >> b) & 1);
    }
    return true;
}

// One item the host added, with the family units it asked for.
struct HostAsk {
    VarItem item;
    int64_t first = 0, end = 0;
};

// A one-shot bit read asks for whole groups from a multiple of 8, one group
// more when the bits end on a group boundary; a cyclic item is read as its
// record says (groups for bits), a bit item from the group that holds its
// first bit (one group more when it does not start on one).
HostAsk askOf(const VarItem &item, bool onceRead) {
    HostAsk a{item, item.address, item.address};
    const bool bits = brannoc::isBitFamily(brannoc::familyFromName(item.familyName));
    if (item.operation == 1) {
        a.end = a.first + item.count;
    } else if (bits && onceRead) {
        const int64_t offset = ((item.address % 8) + 8) % 8;
        a.first = item.address - offset;
        a.end = a.first + 8 * ((offset + item.count) / 8 + 1);
    } else if (bits) {
        const int64_t offset = ((item.address % 8) + 8) % 8;
        a.first = item.address - offset;
        a.end = a.first + 8 * (int64_t{item.count} + (offset != 0 ? 1 : 0));
    } else {
        a.end = a.first + int64_t{item.count};
    }
    return a;
}

QByteArray makeReply(const ComFrame &frame, const QByteArray &raw, int mode) {
    if (mode == 0 || frame.requestBytes.size() < 2) return raw;
    if (mode == 1) return raw.size() < 2 ? raw : withCrc(raw.left(raw.size() - 2));
    // An answer to this request, with the input as its data.
    // In mode 3 the first two input bytes choose the change, the data follows.
    const QByteArray data = mode == 3 ? raw.mid(2) : raw;
    QByteArray reply = frame.requestBytes.left(2);
    if (frame.item.operation == 1) {
        // Mode 2: the input as the echo; mode 3: the request's own echo.
        reply += mode == 3 ? frame.requestBytes.mid(2, 4) : raw.left(4).leftJustified(4, '\0');
    } else {
        reply.append(static_cast<char>(frame.replyDataLength));
        reply += data.left(frame.replyDataLength).leftJustified(frame.replyDataLength, '\0');
    }
    // Mode 3: a near miss, one header byte changed (station, function, byte
    // count or echo, chosen by the input's first byte, changed by its second).
    if (mode == 3) {
        const int headerBytes = frame.item.operation == 1 ? 6 : 3;
        const int at = byteAt(raw, 0) % headerBytes;
        reply[at] = static_cast<char>(reply.at(at) ^ (byteAt(raw, 1) | 1));
    }
    return withCrc(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.u8();
    const int source = flags & 3;  // 0 cyclic read, 1 one-shot read, 2 and 3 write
    const bool stationZero = flags & 4;
    const bool perStation = flags & 8;
    const int replyMode = (flags >> 4) & 3;  // 0 raw, 1 CRC fixed, 2 an answer, 3 a near miss
    const bool negativeAddress = flags & 0x40;
    const bool many = flags & 0x80;
    const QString family = familyText(in.u8(), "M");
    const uint16_t addressIn = in.u16();
    const uint16_t countIn = in.u16();
    const int8_t key = static_cast<int8_t>(in.u8());
    const uint8_t stationIn = in.u8();
    const uint8_t retryIn = in.u8();
    const uint8_t blockIn = in.u8();
    const QByteArray value = in.chunk();
    // 0x80: a second item, of source bits 0-1, family bits 2-5; 0x40: the
    // first item's address near the int32 end.
    const uint8_t second = in.u8();

    ComInfo info;
    info.hostTag = ++gTag;
    // 0..127 as they are, 128..247 mean 128 to 485 in steps of 3, 248..255
    // are -8..-1 (below 1 counts as 1).
    info.blockSize = blockIn < 128 ? blockIn : blockIn < 248 ? 128 + (blockIn - 128) * 3 : blockIn - 256;
    info.retryLimit = retryIn % 4;
    info.perItemStation = perStation ? 1 : 0;
    info.defaultStation = stationZero ? 0 : (stationIn == 0 ? 1 : stationFrom(stationIn));
    info.mode = 0;  // offline while the image is filled

    Brannoc_WQ_Series driver;
    driver.setComInfo(&info);
    driver.registCallBack(&recordCallback, 0);
    gCallbacks.clear();

    // A pattern around an item, so that a store past its block shows.
    const auto fill = [&](const VarItem &it) {
        const int64_t first = std::max<int64_t>(int64_t{it.address} - 8 - kMargin, INT32_MIN);
        const int64_t units = std::min<int64_t>(8 * int64_t{std::max(it.count, 1)} + 16 + 2 * kMargin,
                                                int64_t{INT32_MAX} - first + 1);
        QByteArray pattern(static_cast<int>(2 * units), '\0');
        const bool bits = brannoc::isBitFamily(brannoc::familyFromName(it.familyName));
        for (int i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<char>(bits ? (i % 3 != 1) : 0xA5 ^ (i * 29));
        driver.setRegisterData(it.familyName, static_cast<int32_t>(first), it.station, &pattern,
                               static_cast<int32_t>(units));
    };

    VarItem item;
    item.familyName = family;
    item.address = negativeAddress ? -1 - int32_t{addressIn} : addressIn;
    if (second & 0x40) item.address = INT32_MAX - addressIn % 4096;  // near the int32 end
    item.station = info.defaultStation;
    item.hostKey = key;
    item.hostRef = 7;
    if (source == 0) {
        item.count = many ? 2 + countIn % 300 : 1;  // groups or words, as planned blocks carry them
        item.hostRef = -1;
    } else if (source == 1) {
        item.count = many ? 2 + countIn % 2400 : 1;  // bits or words
    } else {
        item.operation = 1;
        item.count = many ? 2 + countIn % 130 : 1;
        item.value = value;
    }
    fill(item);
    info.mode = 2;
    std::vector<HostAsk> named;
    named.push_back(askOf(item, source == 1));
    if (source == 0)
        driver.addListReadVar(item);
    else if (source == 1)
        driver.addListOnceReadVar(item);
    else
        driver.addListWriteVar(item);

    int finishable = source == 0 ? 0 : 1;  // items that call back when finished
    if (second & 0x80) {
        VarItem other;
        other.familyName = familyText((second >> 2) & 0x0F, "D");
        other.address = item.address <= INT32_MAX - 8 ? item.address + 8 : item.address - 8;
        other.count = 1;
        other.station = info.defaultStation;
        other.hostKey = key + 1;
        other.hostRef = 8;
        other.value = value;
        info.mode = 0;
        fill(other);
        info.mode = 2;
        switch (second & 3) {
        case 0: other.hostRef = -1; named.push_back(askOf(other, false)); driver.addListReadVar(other); break;
        case 1: named.push_back(askOf(other, true)); driver.addListOnceReadVar(other); ++finishable; break;
        default:
            other.operation = 1;
            named.push_back(askOf(other, false));
            driver.addListWriteVar(other);
            ++finishable;
            break;
        }
    }
    const auto knownCallback = [&](const Callback &c) {
        return c.tag == info.hostTag && (c.status == 1 || c.status == 2) &&
               ((c.key == key && c.ref == 7) || (c.key == key + 1 && c.ref == 8));
    };
    // Keys of variables of which a part was given up or dropped unsent.
    std::vector<int32_t> lostKeys;
    const auto lost = [&](int32_t k) { return std::find(lostKeys.begin(), lostKeys.end(), k) != lostKeys.end(); };
    // What the host named: a write frame carries one written item as it was
    // added, a read frame covers only units of one item asked for.
    const auto hostNamed = [&](const ComFrame &frame, const Covered &c) {
        for (const HostAsk &a : named) {
            if (a.item.operation != frame.item.operation || a.item.familyName != frame.item.familyName ||
                a.item.station != frame.item.station)
                continue;
            if (frame.item.operation == 1) {
                if (a.item.address == frame.item.address && a.item.count == frame.item.count &&
                    a.item.value == frame.item.value)
                    return true;
            } else if (c.first >= a.first && c.first + c.units <= a.end) {
                return true;
            }
        }
        return false;
    };

    int badInRow = 0;  // bad replies to the frame in flight so far
    for (int round = 0; round < 6 && !in.empty(); ++round) {
        const QList<VarItem> writesBefore = writeList(driver), onceBefore = onceReadList(driver);
        // The image around the write that may be framed now.
        const bool framing = frameQueueSize(driver) == 0 && !writesBefore.isEmpty();
        Range due;
        if (framing) {
            const VarItem &head = writesBefore.first();
            due = Range{head.familyName, head.address, std::max(head.count, 0), head.station};
        }
        const QByteArray imageBeforeFraming = framing ? snapshot(driver, due) : QByteArray();
        const size_t callbacksBeforeFraming = gCallbacks.size();
        ComFrame *pending = driver.comCommunication();
        FUZZ_CHECK(frameQueueSize(driver) <= 1);
        if (framing) {
            QByteArray expected = imageBeforeFraming;
            if (pending && pending->item.operation == 1) {
                const QByteArray carried = carriedUnits(*pending);
                const Family f = brannoc::familyFromName(due.family);
                const int per = brannoc::isWordFamily(f) ? 2 : 1;
                const int64_t lead = std::min<int64_t>(kMargin, int64_t{due.address} - INT32_MIN);
                for (int64_t k = 0; k < carried.size() / per; ++k) {
                    const int64_t a = int64_t{due.address} + k;
                    const int64_t at = per * (lead + k);
                    if ((!perStation && (a < 0 || a >= brannoc::familyInfo(f).imageUnits)) || at + per > expected.size())
                        continue;
                    for (int i = 0; i < per; ++i) expected[static_cast<int>(at + i)] = carried.at(static_cast<int>(per * k + i));
                }
            }
            FUZZ_CHECK(snapshot(driver, due) == expected);
        }
        // Framing only ever gives up (an item that cannot be framed).
        FUZZ_CHECK(gCallbacks.size() <= callbacksBeforeFraming + 1);
        for (size_t i = callbacksBeforeFraming; i < gCallbacks.size(); ++i) FUZZ_CHECK(gCallbacks[i].status == 2);
        if (!pending) {  // an unframeable item was dropped, or the turn passed
            if (writeList(driver).size() < writesBefore.size()) lostKeys.push_back(writesBefore.first().hostKey);
            if (onceReadList(driver).size() < onceBefore.size()) lostKeys.push_back(onceBefore.first().hostKey);
            continue;
        }
        const ComFrame frame = *pending;  // DataCom may free it
        const Covered covered = checkRequest(frame);
        FUZZ_CHECK(hostNamed(frame, covered));
        const Range range = rangeOf(frame);
        const QByteArray before = snapshot(driver, range);
        const QByteArray reply = makeReply(frame, in.chunk(), replyMode);

        const size_t callbacksBefore = gCallbacks.size();
        const int32_t r = driver.dataCom(reply);

        // One finished item calls back once: answered (1) or given up (2).
        FUZZ_CHECK(gCallbacks.size() <= callbacksBefore + 1);
        if (r > 1) lostKeys.push_back(frame.item.hostKey);
        // Retries: the frame is sent again after each of the first
        // retryLimit bad replies and given up at the next; a good reply or
        // a give-up gives the next frame the whole budget again.
        if (r == 0) {
            ++badInRow;
            FUZZ_CHECK(badInRow <= info.retryLimit);
        } else if (r > 1) {
            FUZZ_CHECK(badInRow == info.retryLimit);
            badInRow = 0;
        } else {
            badInRow = 0;
        }
        if (gCallbacks.size() > callbacksBefore) {
            FUZZ_CHECK(r != 0);
            FUZZ_CHECK(gCallbacks.back().key == frame.item.hostKey);
            FUZZ_CHECK(gCallbacks.back().status == (r == 1 && !lost(frame.item.hostKey) ? 1 : 2));
        }

        FUZZ_CHECK(allowedResult(r));
        FUZZ_CHECK(frameQueueSize(driver) <= 1);
        FUZZ_CHECK(writeList(driver).size() <= kListLimit);
        FUZZ_CHECK(onceReadList(driver).size() <= kListLimit);
        if (r > 1) {
            const int32_t k = frame.item.hostKey;
            FUZZ_CHECK(r == resultBase(r) + (k >= 0 && k <= 11 ? k : 0));
            FUZZ_CHECK(frameQueueSize(driver) == 0);
        }
        if (r == 0) FUZZ_CHECK(frameQueueSize(driver) == 1);

        const QByteArray after = snapshot(driver, range);
        if (r == 1) {
            FUZZ_CHECK(reply.size() == frame.replyLength);
            if (frame.replyLength > 0) {
                FUZZ_CHECK(crcGood(reply));
                FUZZ_CHECK(reply.at(0) == frame.requestBytes.at(0) && reply.at(1) == frame.requestBytes.at(1));
                if (frame.item.operation == 0)
                    FUZZ_CHECK(static_cast<uint8_t>(reply.at(2)) == frame.replyDataLength);
                else  // a write acknowledgement echoes address and value or quantity
                    FUZZ_CHECK(reply.mid(2, 4) == frame.requestBytes.mid(2, 4));
            }
        }
        if (r == 1 && frame.item.operation == 0 && frame.replyLength > 0) {
            QByteArray expected;
            // The units on either side of the block never change; the block
            // holds the reply's data where that is checked.
            const int per = brannoc::isWordFamily(brannoc::familyFromName(range.family)) ? 2 : 1;
            const int lead = per * static_cast<int>(std::min<int64_t>(kMargin, int64_t{range.address} - INT32_MIN));
            const int block = per * range.units;
            FUZZ_CHECK(after.left(lead) == before.left(lead));
            FUZZ_CHECK(after.mid(lead + block) == before.mid(lead + block));
            if (expectedAfterRead(frame, reply, perStation, &expected)) FUZZ_CHECK(after.mid(lead, block) == expected);
        } else {
            FUZZ_CHECK(after == before);
        }
    }
    for (const Callback &c : gCallbacks) FUZZ_CHECK(knownCallback(c));
    FUZZ_CHECK(gCallbacks.size() <= static_cast<size_t>(finishable));
    return 0;
}
