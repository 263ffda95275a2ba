// SPDX-License-Identifier: Apache-2.0
#include "image/value_store.h"

#include "framing/request_builder.h"
#include "framing/request_runs.h"

#include <QtCore/QtGlobal>

#include <algorithm>
#include <cstring>

namespace brannoc {
namespace {

inline int64_t clampCount(int64_t count) { return std::min<int64_t>(count, kMaxUnitsPerAccess); }
inline bool fitsInt32(int64_t a) { return a >= INT32_MIN && a <= INT32_MAX; }

}  // namespace

void applyWriteToImage(RegisterImage &image, const VarItem &item) {
    const Family family = familyFromName(item.familyName);
    if (family == Family::None) return;
    const QByteArray &value = item.value;
    const int64_t size = value.size();
    const int64_t count = clampCount(item.count);
    const int64_t address = item.address;
    const auto byteAt = [&](int64_t i) { return static_cast<uint8_t>(value.at(static_cast<int>(i))); };

    if (isBitFamily(family)) {
        for (int64_t i = 0; i < count && i < size; ++i) image.setBit(family, address + i, byteAt(i) == 1);
    } else {
        for (int64_t k = 0; k < count && 2 * k + 1 < size; ++k)
            image.setWord(family, address + k, static_cast<uint16_t>(byteAt(2 * k + 1) << 8 | byteAt(2 * k)));
    }
}

void applyWriteToImage(StationStore &stations, const VarItem &item) {
    const Family family = familyFromName(item.familyName);
    if (family == Family::None) return;
    const QByteArray &value = item.value;
    const int64_t size = value.size();
    const int64_t count = clampCount(item.count);
    const int64_t address = item.address;
    const auto byteAt = [&](int64_t i) { return static_cast<uint8_t>(value.at(static_cast<int>(i))); };

    if (isBitFamily(family)) {
        for (int64_t i = 0; i < count; ++i) {
            const int64_t group = groupStart(address + i);
            if (!fitsInt32(group)) break;
            StationRecord *r = stations.findOrCreate(item.station, family, static_cast<int32_t>(group));
            if (!r || r->length == 0 || i >= size) continue;
            const uint8_t mask = static_cast<uint8_t>(1u << ((address + i) - group));
            r->bytes[0] = byteAt(i) == 1 ? static_cast<uint8_t>(r->bytes[0] | mask) : static_cast<uint8_t>(r->bytes[0] & ~mask);
            r->length = 1;
        }
    } else {
        for (int64_t k = 0; k < count && 2 * k + 1 < size; ++k) {
            if (!fitsInt32(address + k)) break;
            StationRecord *r = stations.findOrCreate(item.station, family, static_cast<int32_t>(address + k));
            if (!r) continue;
            r->bytes[0] = byteAt(2 * k);
            r->bytes[1] = byteAt(2 * k + 1);
            r->length = 2;
        }
    }
}

void applySentWrite(RegisterImage &image, const VarItem &item) {
    const Family family = familyFromName(item.familyName);
    if (isBitFamily(family)) {
        image.setBit(family, item.address, writtenCoil(item));
        return;
    }
    if (family == Family::None) return;
    // The words the value holds whole are writtenWord's, read without its
    // bounds checks; on a little-endian machine their order, low byte first,
    // is the area's own, and a run of them inside the area is copied whole.
    const int64_t count = clampCount(item.count);
    const int64_t address = item.address;
    const int64_t size = item.value.size();
    const auto *v = reinterpret_cast<const uint8_t *>(item.value.constData());
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    if (count > 4 && 2 * count <= size && RegisterImage::contains(family, address) &&
        RegisterImage::contains(family, address + count - 1)) {
        std::memcpy(image.wordArea(family) + address, v, static_cast<size_t>(2 * count));
        return;
    }
#endif
    int64_t k = 0;
    for (; k < count && 2 * k + 1 < size; ++k)
        image.setWord(family, address + k, static_cast<uint16_t>(v[2 * k + 1] << 8 | v[2 * k]));
    for (; k < count; ++k) image.setWord(family, address + k, writtenWord(item, k));
}

void applySentWrite(StationStore &stations, const VarItem &item) {
    const Family family = familyFromName(item.familyName);
    if (isBitFamily(family)) {
        const int64_t group = groupStart(item.address);
        StationRecord *r = stations.findOrCreate(item.station, family, static_cast<int32_t>(group));
        if (!r || r->length == 0) return;
        const uint8_t mask = static_cast<uint8_t>(1u << (item.address - group));
        r->bytes[0] = writtenCoil(item) ? static_cast<uint8_t>(r->bytes[0] | mask) : static_cast<uint8_t>(r->bytes[0] & ~mask);
        r->length = 1;
    } else if (family != Family::None) {
        const int64_t count = clampCount(item.count);
        for (int64_t k = 0; k < count && fitsInt32(int64_t{item.address} + k); ++k) {
            StationRecord *r = stations.findOrCreate(item.station, family, static_cast<int32_t>(item.address + k));
            if (!r) continue;
            const uint16_t word = writtenWord(item, k);
            r->bytes[0] = static_cast<uint8_t>(word);
            r->bytes[1] = static_cast<uint8_t>(word >> 8);
            r->length = 2;
        }
    }
}

void noValues(Family family, QByteArray *out, int32_t countArg) {
    if (!out) return;
    const int64_t count = std::max<int64_t>(0, countArg);
    if (count > kMaxUnitsPerRead) {
        out->clear();
        return;
    }
    const int64_t needed = isBitFamily(family) ? count : 2 * count;
    try {
        if (out->size() != needed) out->resize(static_cast<int>(needed));
    } catch (...) {  // no memory for it
        out->clear();
        return;
    }
    if (needed > 0) std::memset(out->data(), 0, static_cast<size_t>(needed));
}

// Sizes *out for count units of the family; null when no value of the
// store can be given (then *out is as noValues leaves it, or empty when no
// memory holds it).
Q_ALWAYS_INLINE char *sizeOutput(Family family, QByteArray *out, int32_t countArg) {
    const int64_t count = std::max<int64_t>(0, countArg);
    if (family == Family::None || !out || count > kMaxUnitsPerRead) {
        noValues(family, out, countArg);
        return nullptr;
    }
    const int64_t needed = isBitFamily(family) ? count : 2 * count;
    // *out holds exactly the units asked for, each written by the store
    // (for none, data() may give it an empty buffer of its own).
    if (out->size() != needed) {
        try {
            out->resize(static_cast<int>(needed));
        } catch (...) {  // no memory for it: nothing is given
            out->clear();
            return nullptr;
        }
    }
    return out->data();
}

bool readValues(const RegisterImage &image, Family family, int32_t address, QByteArray *out, int32_t countArg) {
    char *p = sizeOutput(family, out, countArg);
    if (!p) return false;
    const int64_t count = std::max<int64_t>(0, countArg);
    const bool bits = isBitFamily(family);

    {
        // One range check: units [from, to) of the request lie in the area,
        // the others read 0.
        const int64_t units = RegisterImage::units(family);
        const int64_t from = std::clamp<int64_t>(-int64_t{address}, 0, count);
        const int64_t to = std::clamp<int64_t>(units - address, from, count);
        if (bits) {
            if (from > 0) std::memset(p, 0, static_cast<size_t>(from));
            const uint8_t *area = image.bitArea(family);
            for (int64_t i = from; i < to; ++i) {
                const int64_t a = address + i;
                p[i] = static_cast<char>((area[a >> 3] >> (a & 7)) & 1u);
            }
            if (to < count) std::memset(p + to, 0, static_cast<size_t>(count - to));
        } else {
            if (from > 0) std::memset(p, 0, static_cast<size_t>(2 * from));
            const uint16_t *area = image.wordArea(family);
            const int64_t n = to - from;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
            // The host's format (low byte first) is the area's own: a run is
            // copied whole, a few words one by one.
            if (n > 4) {
                std::memcpy(p + 2 * from, area + (address + from), static_cast<size_t>(2 * n));
            } else
#endif
            {
                for (int64_t k = from; k < to; ++k) {
                    const uint16_t w = area[address + k];
                    p[2 * k] = static_cast<char>(w & 0xFF);
                    p[2 * k + 1] = static_cast<char>(w >> 8);
                }
            }
            if (to < count) std::memset(p + 2 * to, 0, static_cast<size_t>(2 * (count - to)));
        }
    }
    return true;
}

bool readValues(StationStore &stations, Family family, int32_t address, int32_t station, QByteArray *out,
                int32_t countArg) {
    char *p = sizeOutput(family, out, countArg);
    if (!p) return false;
    const int64_t count = std::max<int64_t>(0, countArg);
    const bool bits = isBitFamily(family);
    const int64_t needed = bits ? count : 2 * count;

    // Station records are looked up for the first kMaxUnitsPerAccess units
    // (more than any family has addresses); the units after them read 0 and
    // make no record.
    std::memset(p, 0, static_cast<size_t>(needed));
    const int64_t looked = clampCount(count);
    if (bits) {
        for (int64_t i = 0; i < looked; ++i) {
            const int64_t a = int64_t{address} + i;
            const int64_t group = groupStart(a);
            if (!fitsInt32(group)) break;
            const StationRecord *r = stations.findOrCreate(station, family, static_cast<int32_t>(group));
            if (r && r->length > 0) p[i] = static_cast<char>((r->bytes[0] >> (a - group)) & 1u);
        }
    } else {
        for (int64_t k = 0; k < looked; ++k) {
            const int64_t a = int64_t{address} + k;
            if (!fitsInt32(a)) break;
            const StationRecord *r = stations.findOrCreate(station, family, static_cast<int32_t>(a));
            if (r && r->length >= 2) {
                p[2 * k] = static_cast<char>(r->bytes[0]);
                p[2 * k + 1] = static_cast<char>(r->bytes[1]);
            }
        }
    }
    return true;
}

}  // namespace brannoc
