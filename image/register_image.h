// SPDX-License-Identifier: Apache-2.0
// The driver's copy of controller memory: one zero-filled area per family.
#ifndef BRANNOC_IMAGE_REGISTER_IMAGE_H
#define BRANNOC_IMAGE_REGISTER_IMAGE_H

#include "framing/families.h"

#include <array>
#include <cstdint>

namespace brannoc {

namespace detail {
constexpr int areaOffset(Unit unit, int upTo) {
    int offset = 0;
    for (int i = 0; i < upTo; ++i)
        if (kFamilies[i].unit == unit) offset += unit == Unit::Bit ? kFamilies[i].imageUnits / 8 : kFamilies[i].imageUnits;
    return offset;
}
constexpr std::array<int, kFamilyCount> areaOffsets(Unit unit) {
    std::array<int, kFamilyCount> offsets{};
    for (int i = 0; i < kFamilyCount; ++i) offsets[i] = areaOffset(unit, i);
    return offsets;
}
}  // namespace detail

// Bit a of a bit family is bit (a mod 8) of byte a / 8, the order in which a
// coil reply packs its bits. Word a of a word family is a native 16-bit number.
// Accesses outside an area are skipped; reads outside give 0.
class RegisterImage {
public:
    static constexpr int kBitBytes = detail::areaOffset(Unit::Bit, kFamilyCount);
    static constexpr int kWords = detail::areaOffset(Unit::Word, kFamilyCount);

    static constexpr int units(Family f) { return familyInfo(f).imageUnits; }
    static constexpr bool contains(Family f, int64_t address) { return address >= 0 && address < units(f); }

    void setBit(Family f, int64_t address, bool on) {
        if (!contains(f, address)) return;
        uint8_t &byte = bits_[bitBase(f) + static_cast<int>(address >> 3)];
        const uint8_t mask = static_cast<uint8_t>(1u << (address & 7));
        byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
    }
    // Byte index i holds bits 8i to 8i + 7.
    uint8_t bitByte(Family f, int64_t byteIndex) const {
        if (byteIndex < 0 || byteIndex >= units(f) / 8) return 0;
        return bits_[bitBase(f) + static_cast<int>(byteIndex)];
    }
    void setWord(Family f, int64_t address, uint16_t value) {
        if (contains(f, address)) words_[wordBase(f) + static_cast<int>(address)] = value;
    }

    // The raw areas, for bulk copies that have checked their range.
    uint8_t *bitArea(Family f) { return bits_.data() + bitBase(f); }
    uint16_t *wordArea(Family f) { return words_.data() + wordBase(f); }
    const uint8_t *bitArea(Family f) const { return bits_.data() + bitBase(f); }
    const uint16_t *wordArea(Family f) const { return words_.data() + wordBase(f); }

private:
    static constexpr std::array<int, kFamilyCount> kBitBase = detail::areaOffsets(Unit::Bit);
    static constexpr std::array<int, kFamilyCount> kWordBase = detail::areaOffsets(Unit::Word);
    static constexpr int bitBase(Family f) { return kBitBase[familyIndex(f)]; }
    static constexpr int wordBase(Family f) { return kWordBase[familyIndex(f)]; }

    std::array<uint8_t, kBitBytes> bits_{};
    std::array<uint16_t, kWords> words_{};
};

}  // namespace brannoc

#endif  // BRANNOC_IMAGE_REGISTER_IMAGE_H
