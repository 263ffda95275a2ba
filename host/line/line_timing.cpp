// SPDX-License-Identifier: Apache-2.0
#include "host/line/line_timing.h"

namespace host {

namespace {

constexpr int kBitsPerCharacter = 11;
constexpr qint32 kFixedSilenceAboveBaud = 19200;
constexpr int kFixedSilenceUs = 1750;

}  // namespace

int defaultSilenceUs(qint32 baud) {
    if (baud <= 0) return kFixedSilenceUs;
    if (baud > kFixedSilenceAboveBaud) return kFixedSilenceUs;
    // 3.5 characters = 7 half characters, rounded up to a whole microsecond.
    const qint64 halfCharsBits = 7LL * kBitsPerCharacter * 1000000LL;
    return static_cast<int>((halfCharsBits + 2LL * baud - 1) / (2LL * baud));
}

int characterHalfBits(const SerialSettings &s) {
    int halfBits = 2 * (1 + static_cast<int>(s.dataBits));
    if (s.parity != QSerialPort::NoParity) halfBits += 2;
    return halfBits + (s.stopBits == QSerialPort::TwoStop ? 4 : s.stopBits == QSerialPort::OneAndHalfStop ? 3 : 2);
}

qint64 lineTimeNs(const SerialSettings &s, qint64 bytes) {
    if (s.baud <= 0 || bytes <= 0) return 0;
    // In floating point: a long run's bytes times the half bits would
    // overflow 64 bits.
    return static_cast<qint64>(static_cast<double>(bytes) * characterHalfBits(s) * 5e8 / s.baud);
}

// The product of the half bits with 0.5e9 ns is kept, so that a frame's
// time is one multiplication and one division.
void CharacterTime::set(const SerialSettings &s) {
    baud_ = s.baud;
    halfBitsNs_ = static_cast<qint64>(characterHalfBits(s)) * 500000000LL;
    // 3.5 characters: 7 half characters. Not the silence the host keeps
    // (at least 1750 us above 19200 baud, or --silence-us): that is the
    // host's own margin, a controller may answer sooner.
    answerGapNs_ = s.baud > 0 ? 7 * halfBitsNs_ / (2LL * s.baud) : 0;
}

}  // namespace host
