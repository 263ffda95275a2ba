// SPDX-License-Identifier: Apache-2.0
#include "sim/mbap_frame.h"

#include <algorithm>

namespace brannoc::sim {

// Cuts Modbus TCP requests out of a byte stream by their length field. add() appends to the buffer
// and take() removes at most one piece a call, so a caller repeats it until it gives nothing. An
// impossible length sets lost_, after which both do nothing until clear().
void MbapAssembler::add(const uint8_t *bytes, size_t length) {
    if (lost_)
        return;
    held_.insert(held_.end(), bytes, bytes + std::min(length, room()));
}

std::optional<MbapPiece> MbapAssembler::take() {
    if (lost_ || held_.size() < 6)
        return std::nullopt;
    // The length field counts the unit id and the PDU: a function code at
    // least, a 253-byte PDU at most.
    const size_t length = static_cast<size_t>(held_[4] << 8 | held_[5]);
    if (length < 2 || length > 254) {
        lost_ = true;
        MbapPiece piece{MbapPiece::Kind::Unframeable, held_};
        held_.clear();
        return piece;
    }
    // Six bytes precede what the field counts: a length of 6 makes a 12-byte ADU.
    const size_t total = 6 + length;
    if (held_.size() < total)
        return std::nullopt;
    MbapPiece piece{MbapPiece::Kind::Request,
                    Bytes(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(total))};
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(total));
    if (piece.bytes[2] != 0 || piece.bytes[3] != 0) {
        piece.kind = MbapPiece::Kind::NotModbus;
        return piece;
    }
    const Bytes rtu = rtuFromMbap(piece.bytes);
    // The appended CRC is not shown to requestLength, but its result counts it: the 12-byte ADU
    // must give 8.
    const int wanted = requestLength(rtu.data(), rtu.size() - 2);
    if (wanted == kNeedMoreBytes || (wanted != kEndsAtSilence && static_cast<size_t>(wanted) != rtu.size()))
        piece.kind = MbapPiece::Kind::LengthMismatch;
    return piece;
}

void MbapAssembler::clear() {
    held_.clear();
    lost_ = false;
}

Bytes rtuFromMbap(const Bytes &adu) {
    Bytes rtu(adu.begin() + static_cast<std::ptrdiff_t>(kMbapHeaderLength - 1), adu.end());
    appendCrc(rtu);
    return rtu;
}

}  // namespace brannoc::sim
