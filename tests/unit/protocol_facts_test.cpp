// SPDX-License-Identifier: Apache-2.0
// The Modbus facts of protocol/: the function codes, limits and exception
// codes against libmodbus's (an independent peer), and the exceptions'
// names as the Modbus application protocol gives them; the parity words.
#include "protocol/modbus.h"
#include "protocol/parity.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#ifdef BRANNOC_HAVE_LIBMODBUS
#include <modbus.h>
#endif

namespace modbus = brannoc::modbus;

#ifdef BRANNOC_HAVE_LIBMODBUS
TEST(ModbusFacts, CodesAndLimitsAreLibmodbusOnes) {
    EXPECT_EQ(modbus::kReadCoils, MODBUS_FC_READ_COILS);
    EXPECT_EQ(modbus::kReadHoldingRegisters, MODBUS_FC_READ_HOLDING_REGISTERS);
    EXPECT_EQ(modbus::kWriteSingleCoil, MODBUS_FC_WRITE_SINGLE_COIL);
    EXPECT_EQ(modbus::kWriteSingleRegister, MODBUS_FC_WRITE_SINGLE_REGISTER);
    EXPECT_EQ(modbus::kWriteMultipleRegisters, MODBUS_FC_WRITE_MULTIPLE_REGISTERS);
    EXPECT_EQ(modbus::kMaxReadCoils, MODBUS_MAX_READ_BITS);
    EXPECT_EQ(modbus::kMaxReadRegisters, MODBUS_MAX_READ_REGISTERS);
    EXPECT_EQ(modbus::kMaxWriteRegisters, MODBUS_MAX_WRITE_REGISTERS);
    EXPECT_EQ(modbus::kBroadcastStation, MODBUS_BROADCAST_ADDRESS);
    const std::pair<int, int> codes[] = {
        {modbus::kIllegalFunction, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {modbus::kIllegalDataAddress, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {modbus::kIllegalDataValue, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {modbus::kServerDeviceFailure, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE},
        {modbus::kAcknowledge, MODBUS_EXCEPTION_ACKNOWLEDGE},
        {modbus::kServerDeviceBusy, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY},
        {modbus::kMemoryParityError, MODBUS_EXCEPTION_MEMORY_PARITY},
        {modbus::kGatewayPathUnavailable, MODBUS_EXCEPTION_GATEWAY_PATH},
        {modbus::kGatewayTargetFailedToRespond, MODBUS_EXCEPTION_GATEWAY_TARGET},
    };
    for (const auto &c : codes) EXPECT_EQ(c.first, c.second);
}
#endif

// Each code's name, whether it says the request was not carried out, and
// whether a gateway gave it in the station's place; unknown codes have
// the one name for them and neither meaning.
TEST(ModbusFacts, ExceptionNamesAndMeanings) {
    const struct {
        int code;
        const char *name;
        bool refuses;
        bool fromGateway;
    } rows[] = {
        {0x01, "illegal function", true, false},
        {0x02, "illegal data address", true, false},
        {0x03, "illegal data value", true, false},
        {0x04, "server device failure", false, false},
        {0x05, "acknowledge", false, false},
        {0x06, "server device busy", false, false},
        {0x08, "memory parity error", false, false},
        {0x0A, "gateway path unavailable", false, true},
        {0x0B, "gateway target device failed to respond", false, true},
        {0x00, "unknown code", false, false},
        {0x07, "unknown code", false, false},
        {0x09, "unknown code", false, false},
        {0x0C, "unknown code", false, false},
        {0x81, "unknown code", false, false},
        {0xFF, "unknown code", false, false},
        {-1, "unknown code", false, false},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(std::string(modbus::exceptionName(r.code)), r.name) << r.code;
        EXPECT_EQ(modbus::exceptionRefuses(r.code), r.refuses) << r.code;
        EXPECT_EQ(modbus::exceptionFromGateway(r.code), r.fromGateway) << r.code;
    }
}

// --parity of the host, the gateway and the simulator: the words and the
// letters in any case, and nothing around them.
TEST(ParityWords, EitherSpellingInAnyCaseAndNothingElse) {
    using brannoc::protocol::Parity;
    const struct {
        const char *text;
        bool taken;
        Parity parity;
    } rows[] = {
        {"none", true, Parity::None}, {"NONE", true, Parity::None}, {"None", true, Parity::None},
        {"N", true, Parity::None},    {"n", true, Parity::None},    {"even", true, Parity::Even},
        {"EVEN", true, Parity::Even}, {"eVeN", true, Parity::Even}, {"E", true, Parity::Even},
        {"e", true, Parity::Even},    {"odd", true, Parity::Odd},   {"Odd", true, Parity::Odd},
        {"O", true, Parity::Odd},     {"o", true, Parity::Odd},
        {"", false, Parity::None},    {"no", false, Parity::None},  {"nonee", false, Parity::None},
        {"ev", false, Parity::None},  {"od", false, Parity::None},  {" none", false, Parity::None},
        {"odd ", false, Parity::None}, {"mark", false, Parity::None}, {"space", false, Parity::None},
        {"M", false, Parity::None},   {"S", false, Parity::None},   {"0", false, Parity::None},
        {"NE", false, Parity::None},  {"8N1", false, Parity::None},
    };
    for (const auto &r : rows) {
        Parity p = Parity::Odd;
        if (!r.taken) {
            EXPECT_FALSE(brannoc::protocol::parseParity(r.text, &p)) << '"' << r.text << '"';
            EXPECT_EQ(p, Parity::Odd) << r.text;  // left as it was
            continue;
        }
        EXPECT_TRUE(brannoc::protocol::parseParity(r.text, &p)) << r.text;
        EXPECT_EQ(p, r.parity) << r.text;
    }
    // A NUL inside the text is not its end.
    Parity p = Parity::Odd;
    EXPECT_FALSE(brannoc::protocol::parseParity(std::string_view("e\0", 2), &p));
    // The letters and the words name each parity alike.
    EXPECT_EQ(brannoc::protocol::parityLetter(Parity::Even), 'E');
    EXPECT_EQ(std::string(brannoc::protocol::parityWord(Parity::Odd)), "odd");
}
