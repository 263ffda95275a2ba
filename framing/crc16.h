// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001 (0x8005
// reversed), no final XOR. On the wire the CRC goes low byte first.
#ifndef BRANNOC_FRAMING_CRC16_H
#define BRANNOC_FRAMING_CRC16_H

#include <cstddef>
#include <cstdint>

namespace brannoc {

uint16_t crc16(const uint8_t *bytes, size_t length);

inline uint16_t crc16(const char *bytes, size_t length) {
    return crc16(reinterpret_cast<const uint8_t *>(bytes), length);
}

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_CRC16_H
