// SPDX-License-Identifier: Apache-2.0
// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001 (0x8005
// reversed), no final XOR. On the wire the CRC goes low byte first. The one
// CRC of the driver and the host program: by tables, or for longer frames,
// on a processor that multiplies without carries, by folding (below).
#ifndef BRANNOC_PROTOCOL_CRC16_H
#define BRANNOC_PROTOCOL_CRC16_H

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRANNOC_CRC_FOLDING 1
#endif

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

// The CRC register after the bytes, from the register crc.
constexpr uint32_t crcTableUpdate(uint32_t crc, const uint8_t *p, size_t length) {
    const auto &t = kCrcTables;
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
    // At most 3 bytes are left: a pair, then one.
    if (length >= 2) {
        const uint32_t x = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8);
        crc = t[1][x & 0xFFu] ^ t[0][x >> 8];
        length -= 2;
        p += 2;
    }
    if (length > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFFu];
    return crc;
}

constexpr uint32_t kCrcInit = 0xFFFF;

// The CRC by the tables alone.
constexpr uint16_t crc16ByTables(const uint8_t *bytes, size_t length) {
    return static_cast<uint16_t>(crcTableUpdate(kCrcInit, bytes, length));
}

#ifdef BRANNOC_CRC_FOLDING
// Folding by carry-less multiplication (PCLMULQDQ), for frames of
// kFoldFrom bytes and more where the processor has it.
//
// Over GF(2), with P = x^16 + x^15 + x^2 + 1 (0x18005, 0xA001 unreflected),
// the CRC of a message M from a zero register is M * x^16 mod P, so every
// message congruent to M modulo P, whatever its length, has M's CRC; the
// register's start value is an XOR into the first two bytes (the CRC is
// linear in the message). The message is shortened and stays congruent:
//   - 16 bytes A followed by e bits more are A * x^e plus those bits, and
//     A * x^e is congruent to A's first 8 bytes times (x^(e+64) mod P) plus
//     its last 8 times (x^e mod P): at most 80 bits (foldBy). Each 16 bytes
//     fold into the next 16, the last 16 into the tail of 1 to 15 bytes.
//   - The first 8 of the 16 bytes fold into the last 8 (e = 64) twice, and
//     the first 4 of those 8 into the last 4 (e = 32): B, at most 48 bits.
//   - B's CRC, B * x^16 mod P, is a Barrett reduction: the quotient
//     Q = floor(B * x^16 / P) is floor(B * floor(x^64 / P) / x^48), and the
//     CRC is the low 16 bits of Q * P, which are those of Q * (P mod x^16).
//
// Bytes are taken least significant bit first, so a little-endian load of
// 16 bytes holds the highest power of x in bit 0: operands are reflected, a
// 64-bit one with the coefficient of x^m in bit 63 - m, and the product of
// two is the reflected product times x. The constants make up for that
// factor, and each carries the power of x that puts the bits its product is
// read for where the next step reads them.

// x^n mod P, unreflected: bit m is the coefficient of x^m.
constexpr uint32_t xPowerModP(int n) {
    uint32_t r = 1;
    for (int i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000u) r ^= 0x18005u;
    }
    return r;
}

// floor(x^n / P), unreflected, for n below 80: long division of x^n, whose
// remainder takes one bit of x^n a step.
constexpr uint64_t xPowerDivP(int n) {
    uint64_t quotient = 0;
    uint32_t r = 0;
    for (int i = n; i >= 0; --i) {
        r = r << 1 | (i == n ? 1u : 0u);
        if (r & 0x10000u) {
            r ^= 0x18005u;
            quotient |= uint64_t{1} << i;
        }
    }
    return quotient;
}

// A polynomial of degree below 64 as a reflected operand.
constexpr uint64_t reflected64(uint64_t poly) {
    uint64_t r = 0;
    for (int m = 0; m < 64; ++m)
        if (poly >> m & 1u) r |= uint64_t{1} << (63 - m);
    return r;
}

// Two operands, loaded together: the low and the high 8 bytes of a vector.
struct OperandPair {
    uint64_t low, high;
};

// kFoldBy[b] multiplies 16 bytes by x^(8b): the low operand their first 8
// bytes, the high one their last 8 (b from 1 to 16).
constexpr std::array<OperandPair, 17> makeFoldPairs() {
    std::array<OperandPair, 17> k{};
    for (int b = 1; b <= 16; ++b) k[b] = {reflected64(xPowerModP(8 * b + 63)), reflected64(xPowerModP(8 * b - 1))};
    return k;
}
inline constexpr std::array<OperandPair, 17> kFoldBy = makeFoldPairs();

// 4 bytes times x^32, and the Barrett pair: floor(x^64 / P) and P mod x^16.
inline constexpr uint64_t kByX32 = reflected64(xPowerModP(32 - 1));
inline constexpr OperandPair kBarrett = {reflected64(xPowerDivP(64) << 15), reflected64(uint64_t{0x8005} << 15)};

// Bytes 16 - b to 15 of the 16 bytes from kTailMask + b are 0xFF, the others 0.
inline constexpr uint8_t kTailMask[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The frame length from which folding takes fewer instructions than the tables.
constexpr size_t kFoldFrom = 32;

inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

// a * x^(8b) modulo P, in at most 80 bits (pair: kFoldBy[b]).
__attribute__((target("pclmul"))) inline __m128i foldBy(__m128i a, __m128i pair) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, pair, 0x00), _mm_clmulepi64_si128(a, pair, 0x11));
}

// a's first 8 bytes times x^64, plus its last 8, modulo P: 16 bits fewer,
// down to the last 8 bytes (pair: kFoldBy[8]).
__attribute__((target("pclmul"))) inline __m128i foldFirstHalf(__m128i a, __m128i pair) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, pair, 0x10), _mm_unpackhi_epi64(_mm_setzero_si128(), a));
}

// The CRC of at least 16 bytes, by folding.
__attribute__((target("pclmul"))) inline uint16_t crc16Folded(const uint8_t *p, size_t length) {
    const uint8_t *end = p + length;
    __m128i a = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(kCrcInit)));
    const __m128i byBlock = load16(&kFoldBy[16]);
    for (size_t blocks = length / 16 - 1; blocks > 0; --blocks) {
        p += 16;
        a = _mm_xor_si128(foldBy(a, byBlock), load16(p));
    }
    if (const size_t tail = length % 16) {
        // The tail ends the 16 bytes that end the message.
        const __m128i bytes = _mm_and_si128(load16(end - 16), load16(kTailMask + tail));
        a = _mm_xor_si128(foldBy(a, load16(&kFoldBy[tail])), bytes);
    }
    const __m128i byHalf = load16(&kFoldBy[8]);
    a = foldFirstHalf(foldFirstHalf(a, byHalf), byHalf);
    // Of the last 8 bytes, the first 4 (shifted to the end of the low 8)
    // times x^32, plus the last 4: B, in the high 8 bytes.
    const __m128i firstFour = _mm_slli_epi64(_mm_srli_si128(a, 8), 32);
    const __m128i lastFour = _mm_and_si128(a, _mm_set_epi64x(static_cast<long long>(0xFFFFFFFF00000000u), 0));
    const __m128i b = _mm_xor_si128(
        _mm_clmulepi64_si128(firstFour, _mm_cvtsi64_si128(static_cast<long long>(kByX32)), 0x00), lastFour);
    // Q in the low 8 bytes, then the CRC in bytes 12 and 13 of Q * (P mod x^16).
    const __m128i barrett = load16(&kBarrett);
    const __m128i quotient = _mm_clmulepi64_si128(b, barrett, 0x01);
    return static_cast<uint16_t>(_mm_extract_epi16(_mm_clmulepi64_si128(quotient, barrett, 0x10), 6));
}

// Whether this processor multiplies without carries; asked once, when the
// program or library starts (until then the tables serve).
inline bool processorFolds() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
}
inline const bool kProcessorFolds = processorFolds();
#endif

}  // namespace detail

// Out of line: one call from each caller, which stays small enough to be
// inlined where it is called.
__attribute__((noinline)) inline uint16_t crc16(const uint8_t *bytes, size_t length) {
#ifdef BRANNOC_CRC_FOLDING
    if (length >= detail::kFoldFrom && detail::kProcessorFolds) return detail::crc16Folded(bytes, length);
#endif
    return detail::crc16ByTables(bytes, length);
}

inline uint16_t crc16(const char *bytes, size_t length) {
    return crc16(reinterpret_cast<const uint8_t *>(bytes), length);
}

}  // namespace brannoc::protocol

#endif  // BRANNOC_PROTOCOL_CRC16_H
