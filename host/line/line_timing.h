// SPDX-License-Identifier: Apache-2.0
// The time characters take on an RTU line: the silence that ends a frame,
// and a frame's own time on the line.
#ifndef BRANNOC_HOST_LINE_LINE_TIMING_H
#define BRANNOC_HOST_LINE_LINE_TIMING_H

#include "host/line/line_settings.h"

#include <QtCore/QtGlobal>

namespace host {

// The inter-frame silence of Modbus RTU: 3.5 characters of 11 bits (start,
// 8 data, parity or a second stop bit, stop); above 19200 baud a fixed
// 1750 us, because the character time there is shorter than a UART's
// timing resolution is worth.
int defaultSilenceUs(qint32 baud);

// A character's time on the line in half bits: a start bit, the data
// bits, a parity bit if any and the stop bits (1.5 stop bits: 3 halves).
int characterHalfBits(const SerialSettings &settings);
// The time bytes take on a line of these settings (ns); 0 without a baud.
qint64 lineTimeNs(const SerialSettings &settings, qint64 bytes);

// A character's time at a line's own settings (its data bits, parity and
// stop bits), not the 11 bits the default silence counts.
class CharacterTime {
public:
    void set(const SerialSettings &s);
    // The time bytes take on the line, sent without gaps.
    qint64 transmitNs(int bytes) const {
        if (baud_ <= 0 || bytes <= 0) return 0;
        return static_cast<qint64>(bytes) * halfBitsNs_ / baud_;
    }
    // 3.5 characters: a controller's answer starts no sooner after the
    // request's end.
    qint64 answerGapNs() const { return answerGapNs_; }

private:
    qint32 baud_ = 0;
    qint64 halfBitsNs_ = 0;  // half bits a character x 0.5e9, divided by the baud per byte
    qint64 answerGapNs_ = 0;
};

}  // namespace host

#endif  // BRANNOC_HOST_LINE_LINE_TIMING_H
