// SPDX-License-Identifier: Apache-2.0
// Cuts request frames out of the bytes a line delivers, with the times they
// arrived. No descriptors, no clock of its own: the loop hands bytes in and
// asks for frames, so every rule here is tested with bytes and times alone.
//
// On a serial line a frame also ends where the line falls silent, and a frame
// that stops short is given up after the silence. A stream (RTU carried over
// TCP, as serial device servers do) has no silence: segments arrive as the
// network delivers them, so a frame is told only by the length its function
// code gives, or, for a function whose length cannot be told, by the first
// length at which its CRC is right.
#ifndef BRANNOC_SIM_FRAME_ASSEMBLER_H
#define BRANNOC_SIM_FRAME_ASSEMBLER_H

#include "sim/rtu_frame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brannoc::sim {

enum class Framing { Silence, Stream };

// What the assembler took off the line: a whole frame with a good CRC, or
// bytes given up.
struct Piece {
    enum class Kind {
        Frame,     // a request to serve
        BadCrc,    // a frame of the right length whose CRC is wrong
        CutShort,  // the line fell silent before the length its function code gives
        TooLong,   // longer than any frame: its bytes are thrown away
    };
    Kind kind;
    Bytes bytes;
};

class FrameAssembler {
public:
    using Clock = std::chrono::steady_clock;

    // `silence`: the pause that ends a frame on a serial line (unused on a stream).
    FrameAssembler(Framing framing, Clock::duration silence);

    // Bytes that arrived at `at`.
    void add(const uint8_t *bytes, size_t length, Clock::time_point at);

    // The next frame or piece given up, as of `now`; nothing while the bytes
    // that complete a frame are still to come.
    std::optional<Piece> take(Clock::time_point now);

    // When take() may give something without new bytes (the line falling
    // silent); nothing when only new bytes can complete what is held.
    std::optional<Clock::time_point> silenceDue() const;

    // The line was hung up or the connection closed: forget what is held.
    void clear();

    // Bytes that do not make a whole frame yet.
    bool holdsPartFrame() const { return !held_.empty(); }

private:
    std::optional<Piece> takeStream();
    std::optional<Piece> takeSilence(Clock::time_point now);
    Piece cut(Piece::Kind kind, size_t length);
    void skipRest(size_t length);

    Framing framing_;
    Clock::duration silence_;
    Bytes held_;
    Clock::time_point lastByteAt_{};
    // Serial line: after a broken frame, what follows without a pause is
    // thrown away with it when the line falls silent.
    bool discardUntilSilence_ = false;
    // Stream: bytes of an over-long frame still to come, thrown away as they arrive.
    size_t skip_ = 0;
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_FRAME_ASSEMBLER_H
