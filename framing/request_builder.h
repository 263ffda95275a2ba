// SPDX-License-Identifier: Apache-2.0
// Request framing: one item in, one Modbus RTU request frame out. No state,
// no locks; the scheduler queues the frame and updates the settings record.
#ifndef BRANNOC_FRAMING_REQUEST_BUILDER_H
#define BRANNOC_FRAMING_REQUEST_BUILDER_H

#include "Brannoc_WQ_Series.h"

namespace brannoc {

// Read request (0x01 for bit families, 0x03 for word families), from the
// item's start for as many units as one request carries inside the item's
// wire window (at most 125 registers or 250 groups of 8 coils). A bit read
// starts at the 8-bit group that holds the item's first bit and takes one
// group more when it does not start on one, since replies and the image
// keep whole groups. The frame's copy of the item carries the address and
// count that were framed. Returns false and
// leaves frame untouched when the item cannot be framed: no mapping, a count
// below 1, a start outside the family's window, or a station whose low byte
// is 0 without being 0 (it would go out as a broadcast).
bool buildReadRequest(const VarItem &item, ComFrame &frame);

// A read request as buildReadRequest built it, without the frame's copy of
// the item. It depends on the item's family, station, address and count
// alone, so a caller that frames the same item again and again can keep it.
struct ReadRequest {
    QByteArray bytes;
    // The frame's fields of the same names, in the frame's order.
    int32_t requestLength = 0;
    int32_t replyLength = 0;
    int32_t replyHeaderLength = 0;
    int32_t replyDataLength = 0;
    int32_t address = 0;  // as framed
    int32_t count = 0;    // as framed
};

// The request of a frame that buildReadRequest filled.
ReadRequest readRequestOf(const ComFrame &frame);

// Fills frame as buildReadRequest(item, frame) does, from the request it
// built for an item of the same family, station, address and count.
void fillReadFrame(const VarItem &item, const ReadRequest &request, ComFrame &frame);

// Write request (0x05 for a coil, 0x06 for one word, 0x10 for 2 to 123
// words), carrying the item's units as writtenCoil and writtenWord say.
// Returns false, building nothing, for "X", families without a mapping,
// stations as above, a word count outside 1..123, and an item that does not
// lie wholly inside its family's window (writeFramable).
bool buildWriteRequest(const VarItem &item, ComFrame &frame);

// Whether buildWriteRequest builds a request for the item.
bool writeFramable(const VarItem &item);

// What the write request of an item carries, unit by unit: the register
// image takes a write in this form, so that it shows what the controller was
// sent. A coil request carries one coil, the item's first: ON exactly when
// the first value byte is 1, OFF for any other byte or none. A register
// request carries `count` words, word j from value bytes 2j (low) and 2j + 1
// (high), a byte the value lacks sent as 0.
inline uint8_t writtenByte(const VarItem &item, int64_t index) {
    return index >= 0 && index < item.value.size() ? static_cast<uint8_t>(item.value.constData()[index]) : 0;
}
inline bool writtenCoil(const VarItem &item) { return writtenByte(item, 0) == 1; }
inline uint16_t writtenWord(const VarItem &item, int64_t j) {
    return static_cast<uint16_t>(writtenByte(item, 2 * j + 1) << 8 | writtenByte(item, 2 * j));
}

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_REQUEST_BUILDER_H
