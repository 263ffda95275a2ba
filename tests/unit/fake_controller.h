// SPDX-License-Identifier: Apache-2.0
// A small in-process Modbus RTU slave: flat coil and register memories
// indexed by wire address, answering 0x01, 0x03, 0x05, 0x06 and 0x10.
#ifndef BRANNOC_TESTS_FAKE_CONTROLLER_H
#define BRANNOC_TESTS_FAKE_CONTROLLER_H

#include "driver_fixture.h"

#include <vector>

namespace testing_support {

// Plays the controller's side of the link from two flat memories that tests fill and inspect
// directly. A request is first screened for length, station and CRC, then carried out on those
// memories, and the reply is closed with a fresh CRC. Requests that fail the screening change
// nothing and are not counted.
class FakeController {
public:
    explicit FakeController(int station = 1) : station(station), coils(65536, 0), registers(65536, 0) {}

    // The reply to one request, or empty when the request is not for us.
    QByteArray answer(const QByteArray &request) {
        const auto *p = reinterpret_cast<const uint8_t *>(request.constData());
        const int n = request.size();
        // Eight bytes is the shortest request handled here: station, function, two 16-bit fields
        // and the CRC.
        if (n < 8 || p[0] != station) return {};
        const uint16_t crc = brannoc::protocol::crc16(p, static_cast<size_t>(n - 2));
        if (p[n - 2] != (crc & 0xFF) || p[n - 1] != (crc >> 8)) return {};
        const int address = p[2] << 8 | p[3];
        // A quantity for 0x01, 0x03 and 0x10, but the value to store for 0x05 and 0x06.
        const int value = p[4] << 8 | p[5];
        QByteArray reply = request.left(2);
        switch (p[1]) {
        case 0x01: {
            QByteArray data((value + 7) / 8, '\0');
            // The lowest coil goes into bit 0: offset 10 lands in byte 1, bit 2.
            for (int i = 0; i < value; ++i)
                if (coils[(address + i) & 0xFFFF]) data[i / 8] = static_cast<char>(data[i / 8] | (1 << (i % 8)));
            reply.append(static_cast<char>(data.size())).append(data);
            break;
        }
        case 0x03:
            reply.append(static_cast<char>(2 * value));
            for (int i = 0; i < value; ++i) {
                const uint16_t w = registers[(address + i) & 0xFFFF];
                reply.append(static_cast<char>(w >> 8)).append(static_cast<char>(w & 0xFF));
            }
            break;
        case 0x05:
            // Only 0xFF00 switches the coil on; any other value switches it off.
            coils[address] = value == 0xFF00;
            reply = request.left(6);
            break;
        case 0x06:
            registers[address] = static_cast<uint16_t>(value);
            reply = request.left(6);
            break;
        case 0x10:
            // Data starts at p[7], after the byte count in p[6], high byte first.
            for (int i = 0; i < value; ++i) registers[(address + i) & 0xFFFF] = static_cast<uint16_t>(p[7 + 2 * i] << 8 | p[8 + 2 * i]);
            reply = request.left(6);
            break;
        default:
            return {};
        }
        ++answered;
        return withCrc(reply);
    }

    int station;
    std::vector<uint8_t> coils;
    std::vector<uint16_t> registers;
    int answered = 0;
};

}  // namespace testing_support

#endif  // BRANNOC_TESTS_FAKE_CONTROLLER_H
