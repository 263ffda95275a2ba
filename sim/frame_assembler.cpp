// SPDX-License-Identifier: Apache-2.0
#include "sim/frame_assembler.h"

#include <algorithm>

namespace brannoc::sim {

FrameAssembler::FrameAssembler(Framing framing, Clock::duration silence) : framing_(framing), silence_(silence) {}

void FrameAssembler::add(const uint8_t *bytes, size_t length, Clock::time_point at) {
    lastByteAt_ = at;
    if (framing_ == Framing::Silence && discardUntilSilence_)
        return;
    const size_t skipped = std::min(skip_, length);
    skip_ -= skipped;
    held_.insert(held_.end(), bytes + skipped, bytes + length);
}

std::optional<Piece> FrameAssembler::take(Clock::time_point now) {
    return framing_ == Framing::Stream ? takeStream() : takeSilence(now);
}

std::optional<FrameAssembler::Clock::time_point> FrameAssembler::silenceDue() const {
    if (framing_ == Framing::Stream || (held_.empty() && !discardUntilSilence_))
        return std::nullopt;
    return lastByteAt_ + silence_;
}

void FrameAssembler::clear() {
    held_.clear();
    discardUntilSilence_ = false;
    skip_ = 0;
}

Piece FrameAssembler::cut(Piece::Kind kind, size_t length) {
    Piece piece{kind, Bytes(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(length))};
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(length));
    if (kind == Piece::Kind::Frame && !crcValid(piece.bytes))
        piece.kind = Piece::Kind::BadCrc;
    return piece;
}

std::optional<Piece> FrameAssembler::takeSilence(Clock::time_point now) {
    const bool silent = now - lastByteAt_ >= silence_;
    if (discardUntilSilence_) {
        if (silent) {
            discardUntilSilence_ = false;
            held_.clear();
        }
        return std::nullopt;
    }
    if (held_.empty())
        return std::nullopt;
    const int length = requestLength(held_.data(), held_.size());
    const bool tooLong = length == kEndsAtSilence ? held_.size() > kMaxFrameLength
                                                  : static_cast<size_t>(length) > kMaxFrameLength;
    if (tooLong) {
        // The rest of it goes when the line falls silent.
        Piece piece = cut(Piece::Kind::TooLong, held_.size());
        discardUntilSilence_ = true;
        return piece;
    }
    if (length == kEndsAtSilence)
        return silent ? std::optional<Piece>(cut(Piece::Kind::Frame, held_.size())) : std::nullopt;
    if (length != kNeedMoreBytes && held_.size() >= static_cast<size_t>(length)) {
        Piece piece = cut(Piece::Kind::Frame, static_cast<size_t>(length));
        // Whatever follows a broken frame without a pause cannot be trusted
        // to start a frame.
        if (piece.kind == Piece::Kind::BadCrc && !held_.empty()) {
            held_.clear();
            discardUntilSilence_ = true;
        }
        return piece;
    }
    if (silent)
        return cut(Piece::Kind::CutShort, held_.size());
    return std::nullopt;
}

std::optional<Piece> FrameAssembler::takeStream() {
    if (held_.empty())
        return std::nullopt;
    const int length = requestLength(held_.data(), held_.size());
    if (length == kNeedMoreBytes)
        return std::nullopt;
    if (length == kEndsAtSilence) {
        const size_t longest = std::min(held_.size(), kMaxFrameLength);
        for (size_t n = 4; n <= longest; ++n) {
            if (crc16(held_.data(), n - 2) == (held_[n - 2] | held_[n - 1] << 8))
                return cut(Piece::Kind::Frame, n);
        }
        if (held_.size() >= kMaxFrameLength)
            return cut(Piece::Kind::TooLong, held_.size());
        return std::nullopt;
    }
    const size_t frameLength = static_cast<size_t>(length);
    if (frameLength > kMaxFrameLength) {
        // Its length is known: the bytes still to come are thrown away as
        // they arrive, and the frame after it is read from its first byte.
        const size_t have = std::min(held_.size(), frameLength);
        Piece piece = cut(Piece::Kind::TooLong, have);
        skip_ = frameLength - have;
        return piece;
    }
    if (held_.size() < frameLength)
        return std::nullopt;
    // A stream loses no bytes: a frame with a wrong CRC was sent so, and the
    // next frame starts right after it.
    return cut(Piece::Kind::Frame, frameLength);
}

}  // namespace brannoc::sim
