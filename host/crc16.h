// CRC-16/MODBUS (initial 0xFFFF, reflected polynomial 0xA001, no final XOR;
// low byte first on the wire): the host checks replies for its trace with
// it.
#ifndef BRANNOC_HOST_CRC16_H
#define BRANNOC_HOST_CRC16_H

#include <cstddef>
#include <cstdint>

namespace host {

uint16_t crc16(const char *bytes, size_t length);

}  // namespace host

#endif  // BRANNOC_HOST_CRC16_H
