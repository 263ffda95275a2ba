// SPDX-License-Identifier: Apache-2.0
#include "image/value_store.h"

#include <QtCore/QtGlobal>

#include <algorithm>
#include <cstring>

namespace brannoc {

void decodeReply(RegisterImage &image, const ComFrame &frame, const QByteArray &reply) {
    const Family family = familyFromName(frame.item.familyName);
    if (family == Family::None) return;
    const int64_t h = frame.replyHeaderLength;
    const int64_t n = frame.replyDataLength;
    const int64_t size = reply.size();
    const int64_t address = frame.item.address;
    {
        // The units that are both in the reply and inside the area; the rest
        // are skipped.
        const auto *bytes = reinterpret_cast<const uint8_t *>(reply.constData());
        const int64_t units = RegisterImage::units(family);
        if (isBitFamily(family)) {
            // Whole bytes: bit 0 of a data byte is the lowest coil of its group.
            const int64_t first = address / 8;
            const int64_t from = std::max<int64_t>(0, -first);
            const int64_t to = std::min({n, size - h, units / 8 - first});
            uint8_t *area = image.bitArea(family);
            for (int64_t j = from; j < to; ++j) area[first + j] = bytes[h + j];
        } else {
            // Registers arrive high byte first; an odd last byte is ignored.
            const int64_t from = std::max<int64_t>(0, -address);
            const int64_t to = std::min({n / 2, (size - h) / 2, units - address});
            if (to <= from) return;
            uint16_t *out = image.wordArea(family) + (address + from);
            const uint8_t *in = bytes + h + 2 * from;
            int64_t left = to - from;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN && defined(__GNUC__)
            // Eight registers at a time, in a vector of eight 16-bit lanes
            // whose two bytes are swapped (one shift each way, one or).
            using Lanes = uint16_t __attribute__((vector_size(16)));
            for (; left >= 8; left -= 8, in += 16, out += 8) {
                Lanes v;
                std::memcpy(&v, in, sizeof v);
                v = (v << 8) | (v >> 8);
                std::memcpy(out, &v, sizeof v);
            }
#endif
            for (; left > 0; --left, in += 2, ++out) *out = static_cast<uint16_t>(in[0] << 8 | in[1]);
        }
    }
}

// Bits get one record per data byte, keyed by the first of its eight coils; words get one record
// per register.
void decodeReply(StationStore &stations, const ComFrame &frame, const QByteArray &reply) {
    const Family family = familyFromName(frame.item.familyName);
    if (family == Family::None) return;
    const int64_t h = frame.replyHeaderLength;
    const int64_t n = frame.replyDataLength;
    const int64_t size = reply.size();
    const auto byteAt = [&](int64_t i) { return static_cast<uint8_t>(reply.at(static_cast<int>(i))); };
    const int64_t address = frame.item.address;
    const int32_t station = frame.item.station;

    if (isBitFamily(family)) {
        for (int64_t j = 0; j < n; ++j) {
            const int64_t a = address + 8 * j;
            // The record key is 32 bits wide; stopping here keeps the address from wrapping.
            if (a > INT32_MAX) break;
            StationRecord *r = stations.findOrCreate(station, family, static_cast<int32_t>(a));
            // The store is full. Later addresses may still have records, so the loop goes on.
            if (!r) continue;
            // Stays 0 if the reply ends early, so an older value no longer counts as present.
            r->length = 0;
            if (h + j < size) {
                r->bytes[0] = byteAt(h + j);
                r->length = 1;
            }
        }
    } else {
        for (int64_t k = 0; k < n / 2; ++k) {
            const int64_t a = address + k;
            if (a > INT32_MAX) break;
            StationRecord *r = stations.findOrCreate(station, family, static_cast<int32_t>(a));
            if (!r) continue;
            r->length = 0;
            // Needs both bytes: with h = 3 and k = 1 they are bytes 5 and 6, so the reply must
            // have at least 7.
            if (h + 2 * k + 1 < size) {
                r->bytes[0] = byteAt(h + 2 * k + 1);  // kept low byte first
                r->bytes[1] = byteAt(h + 2 * k);
                r->length = 2;
            }
        }
    }
}

}  // namespace brannoc
