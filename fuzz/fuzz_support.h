// Shared pieces of the fuzz targets: a reader that takes the input from the
// front (so seeds are easy to write by hand), a check that aborts with a
// message, family names and an independent CRC for building replies.
#ifndef BRANNOC_FUZZ_FUZZ_SUPPORT_H
#define BRANNOC_FUZZ_FUZZ_SUPPORT_H

#include "framing/families.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// An invariant of the driver: a violation stops the run, and libFuzzer keeps
// the input that caused it.
#define FUZZ_CHECK(cond)                                                                    \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace fuzz_support {

// Reads fixed-size fields from the front of the input; past the end every
// field reads as zero, so any input is a complete one.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        const uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    int32_t i32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | u8();
        return static_cast<int32_t>(v);
    }
    QByteArray bytes(size_t n) {
        if (n > remaining()) n = remaining();
        QByteArray out(reinterpret_cast<const char *>(data_ + pos_), static_cast<int>(n));
        pos_ += n;
        return out;
    }
    // A byte count, then that many bytes.
    QByteArray chunk() { return bytes(u8()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Selector 0..10 gives the eleven family names; anything else an unknown or
// near-miss name, or the given text.
inline QString familyText(uint8_t selector, const QByteArray &other = {}) {
    if (selector < brannoc::kFamilyCount) return QString::fromLatin1(brannoc::kFamilies[selector].name);
    switch (selector % 6) {
    case 0: return QStringLiteral("Q");
    case 1: return QStringLiteral("d");
    case 2: return QStringLiteral("DD");
    case 3: return QString();
    case 4: return QStringLiteral("TD ");
    default: return QString::fromUtf8(other);
    }
}

// CRC-16/MODBUS computed bit by bit (the driver uses a table): initial value
// 0xFFFF, reflected polynomial 0xA001, no final XOR.
inline uint16_t bitwiseCrc(const QByteArray &bytes) {
    uint16_t crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

inline QByteArray withCrc(QByteArray bytes) {
    const uint16_t crc = bitwiseCrc(bytes);
    bytes.append(static_cast<char>(crc & 0xFF));
    bytes.append(static_cast<char>(crc >> 8));
    return bytes;
}

inline bool crcGood(const QByteArray &frame) {
    if (frame.size() < 2) return false;
    return withCrc(frame.left(frame.size() - 2)) == frame;
}

}  // namespace fuzz_support

#endif  // BRANNOC_FUZZ_FUZZ_SUPPORT_H
