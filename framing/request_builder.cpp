#include "framing/request_builder.h"

#include "framing/crc16.h"
#include "framing/modbus_limits.h"
#include "framing/wire_map.h"

namespace brannoc {
namespace {

inline char hi(uint32_t v) { return static_cast<char>((v >> 8) & 0xFFu); }
inline char lo(uint32_t v) { return static_cast<char>(v & 0xFFu); }

inline uint8_t valueByte(const QByteArray &value, int64_t index) {
    return index >= 0 && index < value.size() ? static_cast<uint8_t>(value.at(static_cast<int>(index))) : 0;
}

void appendCrc(QByteArray &bytes) {
    const uint16_t crc = crc16(bytes.constData(), static_cast<size_t>(bytes.size()));
    bytes.append(lo(crc));
    bytes.append(hi(crc));
}

// The six bytes shared by every request except the data of 0x10.
QByteArray header(const VarItem &item, uint8_t function, uint16_t wire, uint16_t word, int reserve) {
    QByteArray bytes;
    bytes.reserve(reserve);
    bytes.append(lo(static_cast<uint32_t>(item.station)));
    bytes.append(static_cast<char>(function));
    bytes.append(hi(wire));
    bytes.append(lo(wire));
    bytes.append(hi(word));
    bytes.append(lo(word));
    return bytes;
}

void finish(ComFrame &frame, QByteArray &&bytes, const VarItem &item, int replyLength, int headerLength,
            int dataLength) {
    appendCrc(bytes);
    frame.requestLength = bytes.size();
    frame.requestBytes = std::move(bytes);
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
    finish(frame, header(item, modbus::kReadCoils, wire, static_cast<uint16_t>(coils), modbus::kShortRequestLength),
           item, data + modbus::kReadReplyHeaderLength + modbus::kCrcLength, modbus::kReadReplyHeaderLength, data);
}

void buildWordRead(const VarItem &item, uint16_t wire, ComFrame &frame) {
    const int data = static_cast<int>(2u * static_cast<uint32_t>(item.count));
    finish(frame,
           header(item, modbus::kReadHoldingRegisters, wire, static_cast<uint16_t>(item.count),
                  modbus::kShortRequestLength),
           item, data + modbus::kReadReplyHeaderLength + modbus::kCrcLength, modbus::kReadReplyHeaderLength, data);
}

void buildBitWrite(const VarItem &item, uint16_t wire, ComFrame &frame) {
    // Only exactly 1 switches the coil on.
    const uint16_t state = valueByte(item.value, 0) == 1 ? 0xFF00 : 0x0000;
    finish(frame, header(item, modbus::kWriteSingleCoil, wire, state, modbus::kShortRequestLength), item,
           modbus::kWriteReplyLength, 0, 0);
}

void buildWordWrite(const VarItem &item, uint16_t wire, ComFrame &frame) {
    if (item.count == 1) {
        const uint16_t word = static_cast<uint16_t>(valueByte(item.value, 1) << 8 | valueByte(item.value, 0));
        finish(frame, header(item, modbus::kWriteSingleRegister, wire, word, modbus::kShortRequestLength), item,
               modbus::kWriteReplyLength, 0, 0);
        return;
    }
    // Counts go into the request unchanged (low 16 bits of n, low 8 bits of
    // 2n); only non-negative counts carry data bytes.
    const int64_t n = item.count;
    const int64_t words = n < 0 ? 0 : (n > 0xFFFF ? 0xFFFF : n);  // the quantity field's range
    QByteArray bytes = header(item, modbus::kWriteMultipleRegisters, wire, static_cast<uint16_t>(n),
                              static_cast<int>(modbus::kMultipleWriteOverhead + 2 * words));
    bytes.append(lo(static_cast<uint32_t>(2 * n)));
    for (int64_t j = 0; j < words; ++j) {
        bytes.append(static_cast<char>(valueByte(item.value, 2 * j + 1)));
        bytes.append(static_cast<char>(valueByte(item.value, 2 * j)));
    }
    finish(frame, std::move(bytes), item, modbus::kWriteReplyLength, 0, 0);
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
