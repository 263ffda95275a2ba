// SPDX-License-Identifier: Apache-2.0
// The serial line's settings as a controller keeps them: a character's time
// at a baud rate, and a terminal's settings read back and held against the
// options (--strict-line).
#ifndef BRANNOC_SIM_LINE_SETTINGS_H
#define BRANNOC_SIM_LINE_SETTINGS_H

#include "sim/options.h"

#include <termios.h>

#include <chrono>
#include <string>

namespace brannoc::sim {

constexpr int kBitsPerCharacter = 11;  // start, 8 data, parity or stop, stop

// How long `characters` take on a line at `baud`.
std::chrono::nanoseconds characterTime(double characters, int baud);

// The line settings of a terminal as "57600 8N1" (baud rate, data bits,
// parity, stop bits), and whether they are those of the options.
std::string describeLine(const termios &t);
bool keepsLineSettings(const termios &t, const Options &options);

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_LINE_SETTINGS_H
