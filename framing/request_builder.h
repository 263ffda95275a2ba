// Request framing: one item in, one Modbus RTU request frame out. No state,
// no locks; the scheduler queues the frame and updates the settings record.
#ifndef BRANNOC_FRAMING_REQUEST_BUILDER_H
#define BRANNOC_FRAMING_REQUEST_BUILDER_H

#include "driver/Brannoc_WQ_Series.h"

namespace brannoc {

// Read request (0x01 for bit families, 0x03 for word families). Returns false
// and leaves frame untouched when the family has no mapping.
bool buildReadRequest(const VarItem &item, ComFrame &frame);

// Write request (0x05 for a coil, 0x06 for one word, 0x10 otherwise). Returns
// false for "X" and for families without a mapping. Missing value bytes are
// sent as 0.
bool buildWriteRequest(const VarItem &item, ComFrame &frame);

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_REQUEST_BUILDER_H
