// SPDX-License-Identifier: Apache-2.0
#include "framing/request_builder.h"

#include "framing/request_runs.h"
#include "framing/wire_map.h"
#include "protocol/crc16.h"
#include "protocol/modbus.h"

#include <algorithm>
#include <cstring>

namespace brannoc {
namespace {

// Sizes the frame's request buffer (reusing its storage when it is not
// shared) and writes the six bytes every request starts with.
uint8_t *startRequest(ComFrame &frame, int length, const VarItem &item, uint8_t function, uint16_t wire,
                      uint16_t word) {
    // A request of the frame's last length reuses its bytes as they are,
    // unless the host kept a copy of them.
    if (frame.requestBytes.size() != length || !frame.requestBytes.isDetached()) frame.requestBytes.resize(length);
    auto *p = reinterpret_cast<uint8_t *>(frame.requestBytes.data());
    p[0] = static_cast<uint8_t>(item.station);
    p[1] = function;
    p[2] = static_cast<uint8_t>(wire >> 8);
    p[3] = static_cast<uint8_t>(wire);
    p[4] = static_cast<uint8_t>(word >> 8);
    p[5] = static_cast<uint8_t>(word);
    return p;
}

// The frame's copy of the item. The cyclic list hands the same items out
// again and again, so texts and bytes the copy already shares are kept
// without touching their reference counts.
template <typename T>
inline void assignShared(T &to, const T &from) {
    if (!to.isSharedWith(from)) to = from;
}

static_assert(sizeof(VarItem) == 12 * sizeof(int32_t) + 2 * sizeof(QString) + sizeof(QByteArray),
              "copyItem copies every field of VarItem");

// Inlined: its field copies merge with those of the frame around it, and
// the cyclic list frames an item on every request.
Q_ALWAYS_INLINE void copyItem(VarItem &to, const VarItem &from) {
    to.hostKey = from.hostKey;
    to.hostRef = from.hostRef;
    to.operation = from.operation;
    to.hostValueA = from.hostValueA;
    to.hostValueB = from.hostValueB;
    to.reserved20 = from.reserved20;
    assignShared(to.familyName, from.familyName);
    assignShared(to.label, from.label);
    to.reserved32 = from.reserved32;
    to.address = from.address;
    to.station = from.station;
    to.count = from.count;
    to.reserved48 = from.reserved48;
    to.reserved52 = from.reserved52;
    assignShared(to.value, from.value);
}

// Appends the CRC of all bytes before it, low byte first, and fills the rest.
void finish(ComFrame &frame, uint8_t *p, const VarItem &item, int replyLength, int headerLength, int dataLength) {
    const int length = frame.requestBytes.size();
    const uint16_t crc = protocol::crc16(p, static_cast<size_t>(length - modbus::kCrcLength));
    p[length - 2] = static_cast<uint8_t>(crc);
    p[length - 1] = static_cast<uint8_t>(crc >> 8);
    frame.requestLength = length;
    const bool replyExpected = item.station != 0;
    frame.replyLength = replyExpected ? replyLength : 0;
    frame.replyHeaderLength = replyExpected ? headerLength : 0;
    frame.replyDataLength = replyExpected ? dataLength : 0;
    copyItem(frame.item, item);
    frame.reserved[0] = frame.reserved[1] = frame.reserved[2] = 0;
}

void buildBitRead(const VarItem &item, int groups, uint16_t wire, ComFrame &frame) {
    const uint32_t coils = 8u * static_cast<uint32_t>(groups);
    const int data = groups;
    uint8_t *p = startRequest(frame, modbus::kShortRequestLength, item, modbus::kReadCoils, wire,
                              static_cast<uint16_t>(coils));
    finish(frame, p, item, data + modbus::kReadReplyHeaderLength + modbus::kCrcLength,
           modbus::kReadReplyHeaderLength, data);
}

void buildWordRead(const VarItem &item, int words, uint16_t wire, ComFrame &frame) {
    const int data = 2 * words;
    uint8_t *p = startRequest(frame, modbus::kShortRequestLength, item, modbus::kReadHoldingRegisters, wire,
                              static_cast<uint16_t>(words));
    finish(frame, p, item, data + modbus::kReadReplyHeaderLength + modbus::kCrcLength,
           modbus::kReadReplyHeaderLength, data);
}

void buildBitWrite(const VarItem &item, uint16_t wire, ComFrame &frame) {
    const uint16_t state = writtenCoil(item) ? 0xFF00 : 0x0000;
    uint8_t *p = startRequest(frame, modbus::kShortRequestLength, item, modbus::kWriteSingleCoil, wire, state);
    finish(frame, p, item, modbus::kWriteReplyLength, 0, 0);
}

void buildWordWrite(const VarItem &item, uint16_t wire, ComFrame &frame) {
    if (item.count == 1) {
        uint8_t *p = startRequest(frame, modbus::kShortRequestLength, item, modbus::kWriteSingleRegister, wire,
                                  writtenWord(item, 0));
        finish(frame, p, item, modbus::kWriteReplyLength, 0, 0);
        return;
    }
    // 2 to 123 words (buildWriteRequest refuses other counts).
    const int64_t words = item.count;
    uint8_t *p = startRequest(frame, static_cast<int>(modbus::kMultipleWriteOverhead + 2 * words), item,
                              modbus::kWriteMultipleRegisters, wire, static_cast<uint16_t>(words));
    p[6] = static_cast<uint8_t>(2 * words);
    // Words are stored low byte first and go on the wire high byte first:
    // writtenWord, with the words the value holds whole swapped in place.
    const auto *v = reinterpret_cast<const uint8_t *>(item.value.constData());
    const int64_t have = item.value.size();
    uint8_t *out = p + 7;
    const int64_t whole = have / 2 < words ? have / 2 : words;
    for (int64_t j = 0; j < whole; ++j) {
        out[2 * j] = v[2 * j + 1];
        out[2 * j + 1] = v[2 * j];
    }
    for (int64_t j = whole; j < words; ++j) {
        const uint16_t word = writtenWord(item, j);
        out[2 * j] = static_cast<uint8_t>(word >> 8);
        out[2 * j + 1] = static_cast<uint8_t>(word);
    }
    finish(frame, p, item, modbus::kWriteReplyLength, 0, 0);
}

// A station whose low byte is 0 would go out as station 0, a broadcast that
// every controller obeys and none answers; only station 0 itself means that.
constexpr bool stationFramable(int32_t station) { return station == 0 || (station & 0xFF) != 0; }

}  // namespace

bool buildReadRequest(const VarItem &item, ComFrame &frame) {
    const Family family = familyFromName(item.familyName);
    if (family == Family::None || !stationFramable(item.station) || item.count < 1 || item.address < 0) return false;
    const bool bits = isBitFamily(family);
    // A coil reply packs whole 8-bit groups, and the image keeps them so: a
    // bit read starts at the group that holds the item's first bit and reads
    // groups up to its last one.
    const int64_t start = bits ? groupStart(item.address) : item.address;
    const int64_t wanted = bits ? groupsCovering(item.address, 8 * int64_t{item.count}) : item.count;
    // The request reads from there as much as one request carries inside
    // the window; the frame's copy of the item says what was framed.
    const int64_t room = roomInWindow(family, start);
    const int64_t count = bits ? std::min<int64_t>({wanted, room / 8, modbus::kMaxReadCoils / 8})
                               : std::min<int64_t>({wanted, room, modbus::kMaxReadRegisters});
    if (count < 1) return false;
    const uint16_t wire = mapToWire(family, static_cast<int32_t>(start)).address;
    if (bits)
        buildBitRead(item, static_cast<int>(count), wire, frame);
    else
        buildWordRead(item, static_cast<int>(count), wire, frame);
    frame.item.address = static_cast<int32_t>(start);
    frame.item.count = static_cast<int32_t>(count);
    return true;
}

ReadRequest readRequestOf(const ComFrame &frame) {
    ReadRequest r;
    r.bytes = frame.requestBytes;
    r.requestLength = frame.requestLength;
    r.replyLength = frame.replyLength;
    r.replyHeaderLength = frame.replyHeaderLength;
    r.replyDataLength = frame.replyDataLength;
    r.address = frame.item.address;
    r.count = frame.item.count;
    return r;
}

void fillReadFrame(const VarItem &item, const ReadRequest &request, ComFrame &frame) {
    // The bytes are shared, not copied: a host that writes into its frame's
    // bytes detaches them from the kept request.
    assignShared(frame.requestBytes, request.bytes);
    frame.requestLength = request.requestLength;
    frame.replyLength = request.replyLength;
    frame.replyHeaderLength = request.replyHeaderLength;
    frame.replyDataLength = request.replyDataLength;
    copyItem(frame.item, item);
    frame.item.address = request.address;
    frame.item.count = request.count;
    frame.reserved[0] = frame.reserved[1] = frame.reserved[2] = 0;
}

namespace {

// A write goes out whole or not at all: all of it inside the family's
// window, and for words a quantity that Write Single or Multiple Registers
// accepts (1 to 123). The item's family, or Family::None when it cannot be
// framed.
Q_ALWAYS_INLINE Family framableWrite(const VarItem &item) {
    const Family family = familyFromName(item.familyName);
    if (family == Family::None || !familyInfo(family).writable || !stationFramable(item.station))
        return Family::None;
    const int64_t room = roomInWindow(family, item.address);
    if (isBitFamily(family)) return room < 1 ? Family::None : family;
    if (item.count < 1 || item.count > modbus::kMaxWriteRegisters || item.count > room) return Family::None;
    return family;
}

}  // namespace

bool writeFramable(const VarItem &item) { return framableWrite(item) != Family::None; }

bool buildWriteRequest(const VarItem &item, ComFrame &frame) {
    const Family family = framableWrite(item);
    if (family == Family::None) return false;
    const uint16_t wire = mapToWire(family, item.address).address;
    if (isBitFamily(family))
        buildBitWrite(item, wire, frame);
    else
        buildWordWrite(item, wire, frame);
    return true;
}

}  // namespace brannoc
