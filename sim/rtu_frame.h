// SPDX-License-Identifier: Apache-2.0
// Modbus RTU framing on the slave side: where a request ends, and its CRC.
#ifndef BRANNOC_SIM_RTU_FRAME_H
#define BRANNOC_SIM_RTU_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brannoc::sim {

using Bytes = std::vector<uint8_t>;

// Largest RTU frame: station, 253-byte PDU, CRC.
constexpr size_t kMaxFrameLength = 256;

// CRC-16/MODBUS (initial value 0xFFFF, reflected polynomial 0xA001, no final
// XOR). On the wire it is sent low byte first.
uint16_t crc16(const uint8_t *bytes, size_t length);

// Appends the CRC of `frame` to it, low byte first.
void appendCrc(Bytes &frame);

// True when `frame` is at least station + function + CRC long and its last
// two bytes are the CRC of the rest.
bool crcValid(const Bytes &frame);

constexpr int kNeedMoreBytes = 0;
constexpr int kEndsAtSilence = -1;

// Length of the request that starts at `bytes`, as its function code (and,
// for the multiple writes, its byte count) tells. kNeedMoreBytes while the
// bytes that tell are still missing; kEndsAtSilence for a function whose
// length cannot be told, whose frame then ends where the line falls silent.
int requestLength(const uint8_t *bytes, size_t available);

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_RTU_FRAME_H
