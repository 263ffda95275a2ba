// SPDX-License-Identifier: Apache-2.0
// The Modbus facts of this system, once: the function codes it uses, the
// limits of one request in the application protocol's words, the lengths
// of its RTU frames, the station addresses, and the exception codes with
// their names and what each says of the request it answers. Read by the
// driver's framing, the host, the gateway's options and the simulator's
// messages; plain C++, no Qt.
#ifndef BRANNOC_PROTOCOL_MODBUS_H
#define BRANNOC_PROTOCOL_MODBUS_H

#include <cstdint>

namespace brannoc::modbus {

// Function codes.
constexpr uint8_t kReadCoils = 0x01;
constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kWriteSingleCoil = 0x05;
constexpr uint8_t kWriteSingleRegister = 0x06;
constexpr uint8_t kWriteMultipleRegisters = 0x10;
// An exception reply carries the request's function code with this bit set.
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

// Station addresses on a serial line: 0 is the broadcast address (every
// station acts, none answers), 1 to 247 are the stations' own, 248 to 255
// are reserved.
constexpr int kBroadcastStation = 0;
constexpr int kFirstStation = 1;
constexpr int kLastStation = 247;

// RTU frame lengths.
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

// Exception codes.
constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalDataAddress = 0x02;
constexpr uint8_t kIllegalDataValue = 0x03;
constexpr uint8_t kServerDeviceFailure = 0x04;
constexpr uint8_t kAcknowledge = 0x05;
constexpr uint8_t kServerDeviceBusy = 0x06;
constexpr uint8_t kMemoryParityError = 0x08;
constexpr uint8_t kGatewayPathUnavailable = 0x0A;
constexpr uint8_t kGatewayTargetFailedToRespond = 0x0B;

struct ExceptionFacts {
    uint8_t code;
    const char *name;  // as the application protocol names it
    // 01, 02 and 03: the server checked the request and did not carry it
    // out. After any other (04 device failure, 06 busy, ...) it may have
    // acted on it.
    bool refuses;
    // 0A and 0B come from a gateway in front of the line, in place of the
    // station's reply: the station itself said nothing.
    bool fromGateway;
};

inline constexpr ExceptionFacts kExceptions[] = {
    // code                          name                                       refuses gateway
    {kIllegalFunction, "illegal function", true, false},
    {kIllegalDataAddress, "illegal data address", true, false},
    {kIllegalDataValue, "illegal data value", true, false},
    {kServerDeviceFailure, "server device failure", false, false},
    {kAcknowledge, "acknowledge", false, false},
    {kServerDeviceBusy, "server device busy", false, false},
    {kMemoryParityError, "memory parity error", false, false},
    {kGatewayPathUnavailable, "gateway path unavailable", false, true},
    {kGatewayTargetFailedToRespond, "gateway target device failed to respond", false, true},
};

// The name of a code no row holds.
inline constexpr const char *kUnknownExceptionName = "unknown code";

// The row of an exception code; null for a code the table does not hold.
constexpr const ExceptionFacts *exceptionFacts(int code) {
    for (const ExceptionFacts &e : kExceptions)
        if (e.code == code) return &e;
    return nullptr;
}

// "server device busy" for 0x06; kUnknownExceptionName for a code no row holds.
constexpr const char *exceptionName(int code) {
    const ExceptionFacts *e = exceptionFacts(code);
    return e ? e->name : kUnknownExceptionName;
}

namespace detail {

// The codes of the rows that have `meaning`, as the bits of a mask (every
// code of the table is below 32): the run loop asks of each exception, and
// a bit test is cheaper than a walk of the table.
constexpr uint32_t codesThat(bool ExceptionFacts::*meaning) {
    uint32_t mask = 0;
    for (const ExceptionFacts &e : kExceptions)
        if (e.*meaning) mask |= uint32_t{1} << e.code;
    return mask;
}

constexpr bool codesBelow32() {
    for (const ExceptionFacts &e : kExceptions)
        if (e.code >= 32) return false;
    return true;
}
static_assert(codesBelow32(), "the meanings of the exceptions are kept as bits of a 32-bit mask");

inline constexpr uint32_t kRefusingCodes = codesThat(&ExceptionFacts::refuses);
inline constexpr uint32_t kGatewayCodes = codesThat(&ExceptionFacts::fromGateway);

}  // namespace detail

constexpr bool exceptionRefuses(int code) {
    return static_cast<unsigned>(code) < 32u && ((detail::kRefusingCodes >> code) & 1u) != 0;
}

constexpr bool exceptionFromGateway(int code) {
    return static_cast<unsigned>(code) < 32u && ((detail::kGatewayCodes >> code) & 1u) != 0;
}

}  // namespace brannoc::modbus

#endif  // BRANNOC_PROTOCOL_MODBUS_H
