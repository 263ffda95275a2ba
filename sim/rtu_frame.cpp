// SPDX-License-Identifier: Apache-2.0
#include "sim/rtu_frame.h"

namespace brannoc::sim {

uint16_t crc16(const uint8_t *bytes, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

void appendCrc(Bytes &frame) {
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

bool crcValid(const Bytes &frame) {
    if (frame.size() < 4)
        return false;
    const size_t n = frame.size() - 2;
    const uint16_t crc = crc16(frame.data(), n);
    return frame[n] == (crc & 0xFF) && frame[n + 1] == (crc >> 8);
}

int requestLength(const uint8_t *bytes, size_t available) {
    if (available < 2)
        return kNeedMoreBytes;
    switch (bytes[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04:  // reads: address, quantity
    case 0x05: case 0x06:                        // single writes: address, value
    case 0x08:                                   // diagnostics: sub-function, data
        return 8;
    case 0x07: case 0x0B: case 0x0C: case 0x11:  // no data
        return 4;
    case 0x0F: case 0x10:  // address, quantity, byte count, data
        return available < 7 ? kNeedMoreBytes : 9 + bytes[6];
    case 0x16:  // address, AND mask, OR mask
        return 10;
    case 0x17:  // read address and quantity, write address, quantity, byte count, data
        return available < 11 ? kNeedMoreBytes : 13 + bytes[10];
    default:
        return kEndsAtSilence;
    }
}

}  // namespace brannoc::sim
