// SPDX-License-Identifier: Apache-2.0
#include "sim/request_check.h"

#include "sim/memory_map.h"

#include <modbus.h>

namespace brannoc::sim {

namespace {

// Big-endian 16-bit field: bytes 0x01 0x2C give 300. Nothing here checks bounds, so the frame must
// reach at least to at + 1.
uint16_t word(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

}  // namespace

// Offsets are those of an RTU frame, so answerAdu() converts its MBAP request first. Quantity,
// byte count and coil value are tested before the address: a request wrong in both ways gets 0x03,
// not 0x02.
uint8_t checkRequest(const Bytes &frame) {
    const uint8_t function = frame[1];
    const int address = word(frame, 2);
    switch (function) {
    case MODBUS_FC_READ_COILS: {
        const int n = word(frame, 4);
        if (n < 1 || n > MODBUS_MAX_READ_BITS)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        return allInWindows(Space::Coil, address, n) ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    case MODBUS_FC_READ_HOLDING_REGISTERS: {
        const int n = word(frame, 4);
        if (n < 1 || n > MODBUS_MAX_READ_REGISTERS)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        return allInWindows(Space::Register, address, n) ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    case MODBUS_FC_WRITE_SINGLE_COIL: {
        const int value = word(frame, 4);
        if (value != 0xFF00 && value != 0x0000)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        // The window test alone would let a write through to the inputs, which may be read but not
        // written.
        return allInWindows(Space::Coil, address, 1) && !touchesReadOnly(Space::Coil, address, 1)
                   ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return allInWindows(Space::Register, address, 1) ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    case MODBUS_FC_WRITE_MULTIPLE_COILS: {
        const int n = word(frame, 4);
        // Coils are packed eight to a byte, rounded up: 10 coils need (10 + 7) / 8 = 2 data bytes.
        if (n < 1 || n > MODBUS_MAX_WRITE_BITS || frame[6] != (n + 7) / 8)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        return allInWindows(Space::Coil, address, n) && !touchesReadOnly(Space::Coil, address, n)
                   ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        const int n = word(frame, 4);
        // Each register takes two data bytes, so 3 registers need a byte count of 6.
        if (n < 1 || n > MODBUS_MAX_WRITE_REGISTERS || frame[6] != 2 * n)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        return allInWindows(Space::Register, address, n) ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    default:
        // Functions that requestLength() can frame still end here when they have no case above,
        // such as 0x02 or 0x17.
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
}

}  // namespace brannoc::sim
