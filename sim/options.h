// SPDX-License-Identifier: Apache-2.0
// The simulator's command line.
#ifndef BRANNOC_SIM_OPTIONS_H
#define BRANNOC_SIM_OPTIONS_H

#include "sim/fault_injection.h"
#include "sim/fault_schedule.h"

#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

namespace brannoc::sim {

struct Options {
    std::string port;
    bool pty = false;  // answer on a pseudo-terminal of its own instead of --port
    bool strictLine = false;  // with pty: answer only at the line settings below
    int tcpListenPort = -1;  // 0 to 65535: answer over TCP on 127.0.0.1 instead; 0 lets the system choose
    int modbusTcpPort = -1;  // 0 to 65535: answer Modbus TCP (MBAP) on 127.0.0.1 instead; 0 as above
    int baud = 115200;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
    std::vector<int> stations{1};
    bool demo = false;
    // --counter: a 32-bit count in a word family unit (its low word) and the
    // unit after it (its high word); empty family: none.
    std::string counterFamily;
    int counterAddress = -1;
    std::string initFile;
    std::string dumpFile;
    uint64_t seed = 1;
    FaultSchedule faults[kFaultCount];
    int lateMs = 1500;
    int paceBaud = 0;  // 0: reply as soon as the request is handled
    bool quiet = false;
};

enum class ParseResult { Run, Help, Error };

// Parses `arguments` (program name first). On Help, `message` is the help or
// version text to print; on Error, what was wrong.
ParseResult parseOptions(const QStringList &arguments, Options &options, std::string &message);

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_OPTIONS_H
