// SPDX-License-Identifier: Apache-2.0
// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001 (0x8005
// reversed), no final XOR. On the wire the CRC goes low byte first. The one
// CRC of the driver and the host program.
#ifndef BRANNOC_PROTOCOL_CRC16_H
#define BRANNOC_PROTOCOL_CRC16_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace brannoc::protocol {

namespace detail {

// kCrcTables[0][b]: the CRC register after shifting byte b through the
// reflected polynomial eight times. kCrcTables[k][b]: the same byte followed
// by k zero bytes, so that sixteen bytes are taken in one step ("slicing by
// 16"): the CRC of a frame costs a few instructions a byte instead of one
// table step each.
using CrcTable = std::array<uint16_t, 256>;

constexpr std::array<CrcTable, 16> makeCrcTables() {
    std::array<CrcTable, 16> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
        t[0][i] = crc;
    }
    for (int k = 1; k < 16; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu]);
    return t;
}

inline constexpr std::array<CrcTable, 16> kCrcTables = makeCrcTables();

}  // namespace detail

constexpr uint16_t crc16(const uint8_t *bytes, size_t length) {
    const auto &t = detail::kCrcTables;
    uint32_t crc = 0xFFFF;
    const uint8_t *p = bytes;
    for (; length >= 16; length -= 16, p += 16) {
        const uint32_t x = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8);
        crc = t[15][x & 0xFFu] ^ t[14][x >> 8] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^
              t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^
              t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    }
    for (; length >= 8; length -= 8, p += 8) {
        const uint32_t x = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8);
        crc = t[7][x & 0xFFu] ^ t[6][x >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^
              t[0][p[7]];
    }
    if (length >= 4) {
        const uint32_t x = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8);
        crc = t[3][x & 0xFFu] ^ t[2][x >> 8] ^ t[1][p[2]] ^ t[0][p[3]];
        length -= 4;
        p += 4;
    }
    for (; length > 0; --length, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFFu];
    return static_cast<uint16_t>(crc);
}

inline uint16_t crc16(const char *bytes, size_t length) {
    return crc16(reinterpret_cast<const uint8_t *>(bytes), length);
}

}  // namespace brannoc::protocol

#endif  // BRANNOC_PROTOCOL_CRC16_H
