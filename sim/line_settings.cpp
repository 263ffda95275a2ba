// SPDX-License-Identifier: Apache-2.0
#include "sim/line_settings.h"

namespace brannoc::sim {

namespace {

// The rates --baud takes, as the terminal keeps them.
const struct {
    int baud;
    speed_t speed;
} kSpeeds[] = {{110, B110},         {300, B300},         {600, B600},         {1200, B1200},
               {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
               {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
               {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
               {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
               {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};

int baudOf(const termios &t) {
    const speed_t speed = ::cfgetospeed(&t);
    for (const auto &s : kSpeeds) {
        if (s.speed == speed)
            return s.baud;
    }
    return -1;  // a rate of no table row (or one set another way)
}

int dataBitsOf(const termios &t) {
    switch (t.c_cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

// A pseudo-terminal clears PARENB (and sets CS8) whatever the master asks,
// but keeps PARODD: odd parity shows as PARODD alone, even parity not at all.
char parityOf(const termios &t) {
    if (t.c_cflag & CMSPAR)
        return '?';  // mark or space: neither of ours
    if (t.c_cflag & PARODD)
        return 'O';
    return (t.c_cflag & PARENB) ? 'E' : 'N';
}

}  // namespace

std::chrono::nanoseconds characterTime(double characters, int baud) {
    return std::chrono::nanoseconds(static_cast<int64_t>(characters * kBitsPerCharacter * 1e9 / baud));
}

std::string describeLine(const termios &t) {
    const int baud = baudOf(t);
    return (baud > 0 ? std::to_string(baud) : std::string("an unknown rate,")) + " " +
           std::to_string(dataBitsOf(t)) + parityOf(t) + ((t.c_cflag & CSTOPB) ? "2" : "1");
}

bool keepsLineSettings(const termios &t, const Options &options) {
    return baudOf(t) == options.baud && dataBitsOf(t) == options.dataBits && parityOf(t) == options.parity &&
           ((t.c_cflag & CSTOPB) ? 2 : 1) == options.stopBits;
}

}  // namespace brannoc::sim
