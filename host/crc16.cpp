/*
 * Runs each byte through eight shift steps without a lookup table; zero length returns the
 * starting value 0xFFFF.
 */
#include "host/crc16.h"

namespace host {

uint16_t crc16(const char *bytes, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint8_t>(bytes[i]);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

}  // namespace host
