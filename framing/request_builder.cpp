#include "framing/request_builder.h"

#include "framing/crc16.h"
#include "framing/modbus_limits.h"
#include "framing/wire_map.h"

#include <cstring>

namespace brannoc {
namespace {

inline uint8_t valueByte(const QByteArray &value, int64_t index) {
    return index >= 0 && index < value.size() ? static_cast<uint8_t>(value.constData()[index]) : 0;
}

// Sizes the frame's request buffer (reusing its storage when it is not
// shared) and writes the six bytes every request starts with.
uint8_t *startRequest(ComFrame &frame, int length, const VarItem &item, uint8_t function, uint16_t wire,
                      uint16_t word) {
    frame.requestBytes.resize(length);
    auto *p = reinterpret_cast<uint8_t *>(frame.requestBytes.data());
    p[0] = static_cast<uint8_t>(item.station);
    p[1] = function;
    p[2] = static_cast<uint8_t>(wire >> 8);
    p[3] = static_cast<uint8_t>(wire);
    p[4] = static_cast<uint8_t>(word >> 8);
    p[5] = static_cast<uint8_t>(word);
    return p;
}

// Appends the CRC of all bytes before it, low byte first, and fills the rest.
void finish(ComFrame &frame, uint8_t *p, const VarItem &item, int replyLength, int headerLength, int dataLength) {
    const int length = frame.requestBytes.size();
    const uint16_t crc = crc16(p, static_cast<size_t>(length - modbus::kCrcLength));
    p[length - 2] = static_cast<uint8_t>(crc);
    p[length - 1] = static_cast<uint8_t>(crc >> 8);
    frame.requestLength = length;
    const bool replyExpected = item.station != 0;
    frame.replyLength = replyExpected ? replyLength : 0;
    frame.replyHeaderLength = replyExpected ? headerLength : 0;
    frame.replyDataLength = replyExpected ? dataLength : 0;
    frame.item = item;
    frame.reserved[0] = frame.reserved[1] = frame.reserved[2] = 0;
}

void buildBitRead(const VarItem &item, uint16_t wire, ComFrame &frame) {
    const uint32_t coils = 8u * static_cast<uint32_t>(item.count);
    const int data = item.count;
    uint8_t *p = startRequest(frame, modbus::kShortRequestLength, item, modbus::kReadCoils, wire,
                              static_cast<uint16_t>(coils));
    finish(frame, p, item, data + modbus::kReadReplyHeaderLength + modbus::kCrcLength,
           modbus::kReadReplyHeaderLength, data);
}

void buildWordRead(const VarItem &item, uint16_t wire, ComFrame &frame) {
    const int data = static_cast<int>(2u * static_cast<uint32_t>(item.count));
    uint8_t *p = startRequest(frame, modbus::kShortRequestLength, item, modbus::kReadHoldingRegisters, wire,
                              static_cast<uint16_t>(item.count));
    finish(frame, p, item, data + modbus::kReadReplyHeaderLength + modbus::kCrcLength,
           modbus::kReadReplyHeaderLength, data);
}

void buildBitWrite(const VarItem &item, uint16_t wire, ComFrame &frame) {
    // Only exactly 1 switches the coil on.
    const uint16_t state = valueByte(item.value, 0) == 1 ? 0xFF00 : 0x0000;
    uint8_t *p = startRequest(frame, modbus::kShortRequestLength, item, modbus::kWriteSingleCoil, wire, state);
    finish(frame, p, item, modbus::kWriteReplyLength, 0, 0);
}

void buildWordWrite(const VarItem &item, uint16_t wire, ComFrame &frame) {
    if (item.count == 1) {
        const uint16_t word = static_cast<uint16_t>(valueByte(item.value, 1) << 8 | valueByte(item.value, 0));
        uint8_t *p =
            startRequest(frame, modbus::kShortRequestLength, item, modbus::kWriteSingleRegister, wire, word);
        finish(frame, p, item, modbus::kWriteReplyLength, 0, 0);
        return;
    }
    // Counts go into the request unchanged (low 16 bits of n, low 8 bits of
    // 2n); only non-negative counts carry data bytes, at most the quantity
    // field's range.
    const int64_t n = item.count;
    const int64_t words = n < 0 ? 0 : (n > 0xFFFF ? 0xFFFF : n);
    uint8_t *p = startRequest(frame, static_cast<int>(modbus::kMultipleWriteOverhead + 2 * words), item,
                              modbus::kWriteMultipleRegisters, wire, static_cast<uint16_t>(n));
    p[6] = static_cast<uint8_t>(2 * n);
    // Words are stored low byte first and go on the wire high byte first;
    // missing value bytes are sent as 0.
    const auto *v = reinterpret_cast<const uint8_t *>(item.value.constData());
    const int64_t have = item.value.size();
    uint8_t *out = p + 7;
    const int64_t whole = have / 2 < words ? have / 2 : words;
    for (int64_t j = 0; j < whole; ++j) {
        out[2 * j] = v[2 * j + 1];
        out[2 * j + 1] = v[2 * j];
    }
    for (int64_t j = whole; j < words; ++j) {
        out[2 * j] = valueByte(item.value, 2 * j + 1);
        out[2 * j + 1] = valueByte(item.value, 2 * j);
    }
    finish(frame, p, item, modbus::kWriteReplyLength, 0, 0);
}

}  // namespace

bool buildReadRequest(const VarItem &item, ComFrame &frame) {
    const Family family = familyFromName(item.familyName);
    const WireAddress wire = mapToWire(family, item.address);
    if (!wire.mapped) return false;
    if (wire.unit == Unit::Bit)
        buildBitRead(item, wire.address, frame);
    else
        buildWordRead(item, wire.address, frame);
    return true;
}

bool buildWriteRequest(const VarItem &item, ComFrame &frame) {
    const Family family = familyFromName(item.familyName);
    const WireAddress wire = mapToWire(family, item.address);
    if (!wire.mapped || !familyInfo(family).writable) return false;
    if (wire.unit == Unit::Bit)
        buildBitWrite(item, wire.address, frame);
    else
        buildWordWrite(item, wire.address, frame);
    return true;
}

}  // namespace brannoc
