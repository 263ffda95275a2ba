// SPDX-License-Identifier: Apache-2.0
// Modbus TCP framing on the server side: the MBAP header (transaction id,
// protocol id 0, length, unit id) in front of the PDU, and no CRC. A request
// ends where its length field says; the function code must agree with it.
// Pure: the loop hands bytes in and takes requests out, one assembler a
// connection, and the assembler never holds more than kMbapBufferLength bytes.
#ifndef BRANNOC_SIM_MBAP_FRAME_H
#define BRANNOC_SIM_MBAP_FRAME_H

#include "sim/rtu_frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace brannoc::sim {

constexpr size_t kMbapHeaderLength = 7;  // transaction id, protocol id, length, unit id
// Largest ADU: the header and a 253-byte PDU.
constexpr size_t kMaxMbapLength = kMbapHeaderLength + 253;
// What one connection's assembler holds at most: a whole request and the
// start of the next.
constexpr size_t kMbapBufferLength = 2 * kMaxMbapLength;

struct MbapPiece {
    enum class Kind {
        Request,         // a whole ADU to serve
        NotModbus,       // protocol id other than 0: skipped by its length field
        LengthMismatch,  // the length field disagrees with what the function code needs
        Unframeable,     // a length field no ADU has (below 2 or above 254): the stream is lost
    };
    Kind kind;
    Bytes bytes;
};

class MbapAssembler {
public:
    // How many more bytes add() takes now; the rest stays in the socket.
    size_t room() const { return kMbapBufferLength - held_.size(); }

    // At most room() bytes.
    void add(const uint8_t *bytes, size_t length);

    // The next request or piece given up; nothing while the rest of an ADU
    // is still to come. After Unframeable nothing more comes out.
    std::optional<MbapPiece> take();

    bool holdsPartFrame() const { return !held_.empty() && !lost_; }
    void clear();

private:
    Bytes held_;
    bool lost_ = false;
};

// The RTU frame of the same request: unit id as station, the PDU, the CRC.
Bytes rtuFromMbap(const Bytes &adu);

// The length of the RTU frame of an ADU of `aduLength` bytes.
constexpr size_t rtuLengthOfMbap(size_t aduLength) { return aduLength - kMbapHeaderLength + 3; }

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_MBAP_FRAME_H
