// SPDX-License-Identifier: Apache-2.0
// What the controller refuses: a request checked against the memory map
// before libmodbus touches any memory.
#ifndef BRANNOC_SIM_REQUEST_CHECK_H
#define BRANNOC_SIM_REQUEST_CHECK_H

#include "sim/rtu_frame.h"

#include <cstdint>

namespace brannoc::sim {

// Returns 0 when the request (a whole frame with a good CRC) may be served,
// else the Modbus exception code: 0x01 for a function the controller lacks,
// 0x03 for a bad quantity, byte count or coil value, 0x02 when a unit lies
// outside every window or a coil write touches the inputs X.
uint8_t checkRequest(const Bytes &frame);

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_REQUEST_CHECK_H
