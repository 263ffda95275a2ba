// SPDX-License-Identifier: Apache-2.0
// The replies libmodbus builds for the simulator. modbus_reply() and
// modbus_reply_exception() run on a context whose socket is the write end of
// a capture: a pipe for RTU (the reply with libmodbus's CRC), a socket pair
// for Modbus TCP (libmodbus's TCP context sends with send(); the reply
// carries its request's transaction id). The finished reply is read back
// from the other end, so that the faults can shape it before it is sent.
// A broadcast runs through modbus_reply() once per station; whatever reaches
// the capture for it is read and thrown away by the caller.
#ifndef BRANNOC_SIM_REPLY_BUILDER_H
#define BRANNOC_SIM_REPLY_BUILDER_H

#include "sim/fault_injection.h"
#include "sim/rtu_frame.h"

#include <modbus.h>

#include <cstdint>
#include <string>

namespace brannoc::sim {

class ReplyBuilder {
public:
    // Replies framed as `wire` says: RTU frames, or Modbus TCP ADUs.
    explicit ReplyBuilder(ReplyWire wire) : wire_(wire) {}
    ~ReplyBuilder();
    ReplyBuilder(const ReplyBuilder &) = delete;
    ReplyBuilder &operator=(const ReplyBuilder &) = delete;

    // Sets up the context and its capture. On failure says why.
    bool open(std::string &error);

    // The reply to `request` (as it came on the wire) from `mapping`.
    Bytes answer(const Bytes &request, modbus_mapping_t *mapping);
    // Exception `code` in reply to `request`.
    Bytes exception(const Bytes &request, uint8_t code);

private:
    Bytes takeCaptured();

    ReplyWire wire_;
    modbus_t *context_ = nullptr;
    int capture_[2] = {-1, -1};
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_REPLY_BUILDER_H
