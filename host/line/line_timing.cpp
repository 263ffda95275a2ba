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

// A start bit, the data bits, a parity bit if any and the stop bits, in
// half bits for 1.5 stop bits; the product with 0.5e9 ns is kept, so that
// a frame's time is one multiplication and one division.
void CharacterTime::set(const SerialSettings &s) {
    baud_ = s.baud;
    int halfBits = 2 * (1 + static_cast<int>(s.dataBits));
    if (s.parity != QSerialPort::NoParity) halfBits += 2;
    halfBits += s.stopBits == QSerialPort::TwoStop ? 4 : s.stopBits == QSerialPort::OneAndHalfStop ? 3 : 2;
    halfBitsNs_ = static_cast<qint64>(halfBits) * 500000000LL;
    // 3.5 characters: 7 half characters. Not the silence the host keeps
    // (at least 1750 us above 19200 baud, or --silence-us): that is the
    // host's own margin, a controller may answer sooner.
    answerGapNs_ = s.baud > 0 ? 7 * halfBitsNs_ / (2LL * s.baud) : 0;
}

}  // namespace host
