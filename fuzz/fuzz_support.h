// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the fuzz targets: a reader that takes the input from the
// front (so seeds are easy to write by hand), a check that aborts with a
// message, family names, an independent CRC for building replies, and the
// wire oracle: the controller's memory map written out as literal numbers
// and a check of every request frame against it and the Modbus limits.
#ifndef BRANNOC_FUZZ_FUZZ_SUPPORT_H
#define BRANNOC_FUZZ_FUZZ_SUPPORT_H

#include "Brannoc_WQ_Series.h"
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

// A station from one input byte: 0..247 as they are, then stations a host
// may pass by mistake: 248..255, and from 0xF0 on numbers whose low byte is
// 0 (they would go out as the broadcast station 0) or that wrap to 1.
inline int32_t stationFrom(uint8_t b) {
    static constexpr int32_t kOdd[] = {256, 512, -256, 257, 65536, -1, 0x7FFFFF00, INT32_MIN,
                                       248, 255, 1 << 16 | 1, 768, -512, 256 + 247, 1024, 0x100};
    return b < 0xF0 ? b : kOdd[b - 0xF0];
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

// The controller's memory map, written out here on its own (not taken from
// the driver's family table): for each family the family addresses
// [begin, end) of each of its windows and the wire address of `begin`.
struct OracleWindow {
    int64_t begin, end;
    uint32_t wireBase;
};
struct OracleFamily {
    const char *name;
    bool bits;
    bool writable;
    OracleWindow window[2];  // the second has end 0 when the family has one window
};
inline constexpr OracleFamily kOracleFamilies[] = {
    {"X", true, false, {{0, 2048, 0x4000}, {0, 0, 0}}},
    {"Y", true, true, {{0, 2048, 0x4800}, {0, 0, 0}}},
    {"M", true, true, {{0, 8000, 0x0000}, {8000, 9024, 0x6000}}},
    {"S", true, true, {{0, 4096, 0x5000}, {0, 0, 0}}},
    {"T", true, true, {{0, 2048, 0x6400}, {0, 0, 0}}},
    {"C", true, true, {{0, 37888, 0x6C00}, {0, 0, 0}}},
    {"D", false, true, {{0, 8000, 0x0000}, {8000, 9024, 0x4000}}},
    {"TD", false, true, {{0, 2048, 0x3000}, {0, 0, 0}}},
    {"CD", false, true, {{0, 2048, 0x3800}, {0, 0, 0}}},
    {"ED", false, true, {{0, 1024, 0x4400}, {0, 0, 0}}},
    {"FD", false, true, {{0, 8000, 0x4800}, {8000, 46912, 0x6800}}},
};

inline const OracleFamily *oracleFamily(const QString &name) {
    for (const OracleFamily &f : kOracleFamilies)
        if (name == QLatin1String(f.name)) return &f;
    return nullptr;
}

// The window of f that holds family address a, or null.
inline const OracleWindow *oracleWindow(const OracleFamily &f, int64_t a) {
    for (const OracleWindow &w : f.window)
        if (a >= w.begin && a < w.end) return &w;
    return nullptr;
}

// Whether [first, end) lies inside one window of the family.
inline bool inOneWindow(const QString &family, int64_t first, int64_t end) {
    const OracleFamily *f = oracleFamily(family);
    if (!f || end <= first) return false;
    const OracleWindow *w = oracleWindow(*f, first);
    return w && end <= w->end;
}

inline uint8_t byteAt(const QByteArray &b, int64_t i) {
    return i >= 0 && i < b.size() ? static_cast<uint8_t>(b.at(static_cast<int>(i))) : 0;
}
inline uint16_t wordAt(const QByteArray &b, int64_t i) {
    return static_cast<uint16_t>(byteAt(b, i) << 8 | byteAt(b, i + 1));
}

// The family units a request frame covers: [first, first + units).
struct Covered {
    int64_t first = 0, units = 0;
};

// Every request frame that leaves the driver: CRC right and requestLength
// equal to its bytes; the station of its item (0 only for station 0); the
// function of its kind; the wire address of its item's start in the literal
// map above; quantities inside the Modbus limits (1..125 registers,
// 8..2000 coils in whole groups, one coil a 0x05, 2..123 words a 0x10 with a
// byte count of twice the quantity); all of it inside one window of its
// family; the value bytes of a write; the reply lengths that follow.
inline Covered checkRequest(const ComFrame &fr) {
    const QByteArray &b = fr.requestBytes;
    const VarItem &it = fr.item;
    FUZZ_CHECK(fr.requestLength == b.size());
    FUZZ_CHECK(b.size() >= 8);
    FUZZ_CHECK(crcGood(b));
    const OracleFamily *fam = oracleFamily(it.familyName);
    FUZZ_CHECK(fam != nullptr);
    FUZZ_CHECK(it.station == 0 || (it.station & 0xFF) != 0);
    FUZZ_CHECK(byteAt(b, 0) == (it.station & 0xFF));
    const OracleWindow *w = oracleWindow(*fam, it.address);
    FUZZ_CHECK(w != nullptr);
    FUZZ_CHECK(wordAt(b, 2) == w->wireBase + (it.address - w->begin));
    const uint8_t function = byteAt(b, 1);
    const uint16_t quantity = wordAt(b, 4);
    const bool answered = it.station != 0;
    Covered c{it.address, 0};
    if (it.operation == 0) {
        FUZZ_CHECK(b.size() == 8);
        int data = 0;
        if (fam->bits) {
            FUZZ_CHECK(function == 0x01);
            FUZZ_CHECK(quantity >= 8 && quantity <= 2000 && quantity % 8 == 0);
            FUZZ_CHECK(quantity == 8 * int64_t{it.count});
            data = quantity / 8;
        } else {
            FUZZ_CHECK(function == 0x03);
            FUZZ_CHECK(quantity >= 1 && quantity <= 125);
            FUZZ_CHECK(quantity == it.count);
            data = 2 * quantity;
        }
        c.units = quantity;
        FUZZ_CHECK(fr.replyDataLength == (answered ? data : 0));
        FUZZ_CHECK(fr.replyHeaderLength == (answered ? 3 : 0));
        FUZZ_CHECK(fr.replyLength == (answered ? 5 + data : 0));
    } else {
        FUZZ_CHECK(it.operation == 1);
        FUZZ_CHECK(fam->writable);
        if (fam->bits) {
            FUZZ_CHECK(function == 0x05 && b.size() == 8);
            FUZZ_CHECK(quantity == (byteAt(it.value, 0) == 1 ? 0xFF00 : 0x0000));
            c.units = 1;
        } else if (function == 0x06) {
            FUZZ_CHECK(it.count == 1 && b.size() == 8);
            FUZZ_CHECK(quantity == (byteAt(it.value, 1) << 8 | byteAt(it.value, 0)));
            c.units = 1;
        } else {
            FUZZ_CHECK(function == 0x10);
            FUZZ_CHECK(quantity >= 2 && quantity <= 123 && quantity == it.count);
            FUZZ_CHECK(byteAt(b, 6) == 2 * quantity);
            FUZZ_CHECK(b.size() == 9 + 2 * quantity);
            for (int j = 0; j < quantity; ++j) {
                FUZZ_CHECK(byteAt(b, 7 + 2 * j) == byteAt(it.value, 2 * j + 1));
                FUZZ_CHECK(byteAt(b, 8 + 2 * j) == byteAt(it.value, 2 * j));
            }
            c.units = quantity;
        }
        FUZZ_CHECK(fr.replyLength == (answered ? 8 : 0));
    }
    FUZZ_CHECK(c.first + c.units <= w->end);
    return c;
}

// The units a write request carries, read from its bytes, as
// GetRegisterData gives them: one byte, 0 or 1, for the coil of a 0x05; two
// bytes a word, low byte first, for a 0x06 or 0x10. Empty for a read.
inline QByteArray carriedUnits(const ComFrame &fr) {
    const QByteArray &b = fr.requestBytes;
    QByteArray out;
    switch (byteAt(b, 1)) {
    case 0x05: out.append(static_cast<char>(wordAt(b, 4) == 0xFF00 ? 1 : 0)); break;
    case 0x06: out.append(static_cast<char>(byteAt(b, 5))).append(static_cast<char>(byteAt(b, 4))); break;
    case 0x10:
        for (int j = 0; j < wordAt(b, 4); ++j)
            out.append(static_cast<char>(byteAt(b, 8 + 2 * j))).append(static_cast<char>(byteAt(b, 7 + 2 * j)));
        break;
    default: break;
    }
    return out;
}

}  // namespace fuzz_support

#endif  // BRANNOC_FUZZ_FUZZ_SUPPORT_H
