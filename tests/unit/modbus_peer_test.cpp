// SPDX-License-Identifier: Apache-2.0
// Request frames against libmodbus as an independent peer: libmodbus builds
// the same requests (as a master talking into a socket pair) and its bytes,
// CRC included, must equal ours.
#include "driver_fixture.h"
#include "framing/request_builder.h"

#include <gtest/gtest.h>

#ifdef BRANNOC_HAVE_LIBMODBUS
#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace {

// The bytes libmodbus sends for one call; it then waits 1 ms for a reply
// that never comes.
QByteArray libmodbusRequest(int station, const std::function<void(modbus_t *)> &call) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
    // The device name and line settings are only stored, since modbus_connect is not called; the
    // socket set next takes the serial port's place.
    modbus_t *ctx = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
    modbus_set_socket(ctx, fds[0]);
    modbus_set_slave(ctx, station);
    // The wait ends in an error that the rows ignore: by then the request already sits in the
    // socket buffer.
    modbus_set_response_timeout(ctx, 0, 1000);
    call(ctx);
    QByteArray sent(512, '\0');
    // MSG_DONTWAIT matters when libmodbus refuses a call and sends nothing: recv then fails at
    // once instead of hanging, and the result is empty.
    const ssize_t n = recv(fds[1], sent.data(), static_cast<size_t>(sent.size()), MSG_DONTWAIT);
    sent.resize(n > 0 ? static_cast<int>(n) : 0);
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
    close(fds[0]);
    close(fds[1]);
    return sent;
}

using testing_support::frameItem;

// `item` feeds our builder and `call` feeds libmodbus, so both must describe the same request;
// only the station is shared, taken from `item`.
struct PeerRow {
    const char *name;
    VarItem item;
    std::function<void(modbus_t *)> call;  // wire addresses from the controller's memory map
};

}  // namespace

TEST(ModbusPeer, FramesEqualLibmodbusRequests) {
    // No reply comes, so these only satisfy the read calls' signatures.
    uint16_t regs[130];
    uint8_t bits[2048];
    // Register values as libmodbus takes them; the items hold the same values low byte first, so
    // bytes 34 12 stand for 0x1234.
    const uint16_t words[] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
    // Bit reads count groups of eight coils in the item but single coils in the call: 2 groups are
    // 16 coils, 32 are 256. Bit writes here count one coil. Wire addresses add the item's number
    // to its family's base, as in TD5 at 0x3000 + 5 = 0x3005.
    const PeerRow rows[] = {
        {"D0 x10", frameItem("D", 0, 10, 1), [&](modbus_t *c) { modbus_read_registers(c, 0, 10, regs); }},
        {"D8000 x3", frameItem("D", 8000, 3, 7), [&](modbus_t *c) { modbus_read_registers(c, 0x4000, 3, regs); }},
        {"TD5 x3", frameItem("TD", 5, 3, 247), [&](modbus_t *c) { modbus_read_registers(c, 0x3005, 3, regs); }},
        {"ED100 x125", frameItem("ED", 100, 125, 2), [&](modbus_t *c) { modbus_read_registers(c, 0x4464, 125, regs); }},
        {"M8000 x2 groups", frameItem("M", 8000, 2, 1), [&](modbus_t *c) { modbus_read_bits(c, 0x6000, 16, bits); }},
        {"X8 one group", frameItem("X", 8, 1, 3), [&](modbus_t *c) { modbus_read_bits(c, 0x4008, 8, bits); }},
        {"C0 x32 groups", frameItem("C", 0, 32, 1), [&](modbus_t *c) { modbus_read_bits(c, 0x6C00, 256, bits); }},
        {"Y0 on", frameItem("Y", 0, 1, 1, QByteArray(1, '\1')), [&](modbus_t *c) { modbus_write_bit(c, 0x4800, 1); }},
        {"S9 off", frameItem("S", 9, 1, 4, QByteArray(1, '\2')), [&](modbus_t *c) { modbus_write_bit(c, 0x5009, 0); }},
        {"D100 single", frameItem("D", 100, 1, 1, QByteArray::fromHex("3412")),
         [&](modbus_t *c) { modbus_write_register(c, 100, 0x1234); }},
        {"FD8000 x4", frameItem("FD", 8000, 4, 9, QByteArray::fromHex("34127856BC9AF0DE")),
         [&](modbus_t *c) { modbus_write_registers(c, 0x6800, 4, words); }},
        {"CD1 x2", frameItem("CD", 1, 2, 1, QByteArray::fromHex("34127856")),
         [&](modbus_t *c) { modbus_write_registers(c, 0x3801, 2, words); }},
    };
    for (const PeerRow &row : rows) {
        SCOPED_TRACE(row.name);
        ComFrame frame;
        // A nonzero operation marks a write and picks the builder.
        ASSERT_TRUE(row.item.operation ? brannoc::buildWriteRequest(row.item, frame)
                                       : brannoc::buildReadRequest(row.item, frame));
        const QByteArray peer = libmodbusRequest(row.item.station, row.call);
        // Without this, a call libmodbus refused would show up as a byte mismatch.
        ASSERT_FALSE(peer.isEmpty());
        EXPECT_EQ(frame.requestBytes.toHex(' '), peer.toHex(' '));
    }
}
#else
// Keeps the test listed, as skipped, in builds without libmodbus.
TEST(ModbusPeer, FramesEqualLibmodbusRequests) { GTEST_SKIP() << "libmodbus was not found when configuring"; }
#endif
