// SPDX-License-Identifier: Apache-2.0
// Modbus RTU facts used by the framing and the reply check.
#ifndef BRANNOC_FRAMING_MODBUS_LIMITS_H
#define BRANNOC_FRAMING_MODBUS_LIMITS_H

#include <cstdint>

namespace brannoc::modbus {

constexpr uint8_t kReadCoils = 0x01;
constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kWriteSingleCoil = 0x05;
constexpr uint8_t kWriteSingleRegister = 0x06;
constexpr uint8_t kWriteMultipleRegisters = 0x10;
constexpr uint8_t kExceptionFlag = 0x80;

// The read requests, 0x01 and 0x03: the two function codes f with f | 2 == 3.
constexpr bool isReadFunction(uint8_t f) { return (f | 2u) == 3u; }
static_assert(isReadFunction(kReadCoils) && isReadFunction(kReadHoldingRegisters) && !isReadFunction(0x00) &&
                  !isReadFunction(0x02) && !isReadFunction(kWriteSingleCoil) && !isReadFunction(kWriteSingleRegister) &&
                  !isReadFunction(kWriteMultipleRegisters),
              "isReadFunction is true for 0x01 and 0x03 alone");

// Write Multiple Registers: "Quantity of Registers 1 to 123 (0x7B)"; the byte
// count of the request is one byte, so 123 words (246 bytes) is the most one
// request carries.
constexpr int kMaxWriteRegisters = 123;
// Read Holding Registers: "Quantity of Registers 1 to 125 (0x7D)".
constexpr int kMaxReadRegisters = 125;
// Read Coils: "Quantity of Outputs 1 to 2000 (0x7D0)".
constexpr int kMaxReadCoils = 2000;

constexpr int kCrcLength = 2;
constexpr int kReadReplyHeaderLength = 3;  // station, function, byte count
constexpr int kWriteReplyLength = 8;       // station, function, address, value/quantity, CRC
constexpr int kShortRequestLength = 8;     // 0x01, 0x03, 0x05, 0x06
constexpr int kMultipleWriteOverhead = 9;  // 0x10 without its data bytes
constexpr int kExceptionReplyLength = 5;   // station, function|0x80, code, CRC
// A write's reply echoes the request's address and value (0x05, 0x06) or
// address and quantity (0x10): the four bytes after the function code.
constexpr int kWriteEchoOffset = 2;
constexpr int kWriteEchoLength = 4;

}  // namespace brannoc::modbus

#endif  // BRANNOC_FRAMING_MODBUS_LIMITS_H
