// SPDX-License-Identifier: Apache-2.0
// The serial line: RTU frames on a device that libmodbus opens and
// configures (modbus_new_rtu, modbus_connect), or on a pseudo-terminal pair
// of the simulator's own (--pty). A frame ends where its function code says,
// or where the line falls silent. A line whose other end is closed hangs up;
// it is looked at again every 100 ms.
#ifndef BRANNOC_SIM_SERIAL_TRANSPORT_H
#define BRANNOC_SIM_SERIAL_TRANSPORT_H

#include "sim/options.h"
#include "sim/rtu_transport.h"

#include <modbus.h>

#include <string>

namespace brannoc::sim {

class SerialTransport : public RtuTransport {
public:
    SerialTransport(const Options &options, Ledger &ledger);
    ~SerialTransport() override;

    bool open(std::string &error) override;
    std::string announcement() const override;

    // The settings of the pseudo-terminal, read on the simulator's own hold
    // of the end the master opens: a terminal has one set of settings for
    // every open of it.
    bool lineAsSet(std::string &why) const override;

    int replyFd(int) const override { return fd_; }

private:
    // A line that hung up is not listened to until it is looked at again.
    int listeningFd(Clock::time_point now) const override { return hungUp(now) ? -1 : fd_; }
    void readable(Clock::time_point now) override;
    std::optional<Clock::time_point> lookAgainAt(Clock::time_point now) const override;

    bool openDevice(std::string &error);
    bool openPty(std::string &error);
    bool hungUp(Clock::time_point now) const { return now < lookAgainAt_; }

    const Options &options_;
    modbus_t *device_ = nullptr;
    // The device's descriptor (libmodbus's), or with --pty the simulator's
    // end of the pair.
    int fd_ = -1;
    // With --pty: its own hold on the other end, so that the line never
    // hangs up when a master closes it.
    int ptyHoldFd_ = -1;
    std::string ptyName_;
    // After the line hung up: not read again before this.
    Clock::time_point lookAgainAt_;
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_SERIAL_TRANSPORT_H
