#include "framing/crc16.h"

#include <array>

namespace brannoc {
namespace {

// kTables[0][b]: the CRC register after shifting byte b through the reflected
// polynomial eight times. kTables[k][b]: the same byte followed by k zero
// bytes, so that sixteen bytes are taken in one step ("slicing by 16"): the
// CRC of a frame costs a few instructions a byte instead of one table step
// each.
using Table = std::array<uint16_t, 256>;

constexpr std::array<Table, 16> makeTables() {
    std::array<Table, 16> t{};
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

constexpr std::array<Table, 16> kTables = makeTables();

}  // namespace

uint16_t crc16(const uint8_t *bytes, size_t length) {
    uint32_t crc = 0xFFFF;
    const uint8_t *p = bytes;
    for (; length >= 16; length -= 16, p += 16) {
        const uint32_t x = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8);
        crc = kTables[15][x & 0xFFu] ^ kTables[14][x >> 8] ^ kTables[13][p[2]] ^ kTables[12][p[3]] ^
              kTables[11][p[4]] ^ kTables[10][p[5]] ^ kTables[9][p[6]] ^ kTables[8][p[7]] ^ kTables[7][p[8]] ^
              kTables[6][p[9]] ^ kTables[5][p[10]] ^ kTables[4][p[11]] ^ kTables[3][p[12]] ^ kTables[2][p[13]] ^
              kTables[1][p[14]] ^ kTables[0][p[15]];
    }
    for (; length >= 8; length -= 8, p += 8) {
        const uint32_t x = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8);
        crc = kTables[7][x & 0xFFu] ^ kTables[6][x >> 8] ^ kTables[5][p[2]] ^ kTables[4][p[3]] ^ kTables[3][p[4]] ^
              kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    }
    if (length >= 4) {
        const uint32_t x = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8);
        crc = kTables[3][x & 0xFFu] ^ kTables[2][x >> 8] ^ kTables[1][p[2]] ^ kTables[0][p[3]];
        length -= 4;
        p += 4;
    }
    for (; length > 0; --length, ++p) crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFFu];
    return static_cast<uint16_t>(crc);
}

}  // namespace brannoc
