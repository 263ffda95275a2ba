// SPDX-License-Identifier: Apache-2.0
// The controller simulator: a Modbus RTU slave for one or more stations on one
// serial line (a device, a pseudo-terminal of its own, or RTU frames over a
// TCP connection), with faults injected into its replies on request. This is
// the descriptor loop; frame assembly (frame_assembler.h), fault injection
// (fault_injection.h) and the controller's refusals (request_check.h) are
// pure units beside it.
//
// How several stations share one line: libmodbus's modbus_receive() drops
// every request whose station byte is not the context's own slave id, and a
// serial line has one file descriptor, so one context per station cannot work.
// The simulator therefore opens and configures the line with libmodbus
// (modbus_new_rtu, modbus_connect) but takes request frames off its file
// descriptor itself, framing them by function code and byte count (and by
// line silence, or on TCP by the CRC, for unknown function codes) and checking
// their CRC. It then
// chooses the station's own modbus_mapping_t and hands the frame to
// modbus_reply(), which answers with the station byte of the request.
//
// The reply is not written to the line directly: modbus_reply() and
// modbus_reply_exception() run on a second RTU context whose socket is the
// write end of a pipe. The simulator reads the finished reply (with libmodbus's
// CRC) back from the pipe, applies the faults that hit this request, and sends
// it with the timing the faults and --pace-baud ask for. Broadcast writes run
// through modbus_reply() once per station; whatever reaches the pipe for them
// is thrown away.
//
// With --modbus-tcp the simulator is a Modbus TCP server, as an Ethernet
// gateway in front of the line is: libmodbus listens and accepts
// (modbus_new_tcp, modbus_tcp_listen, modbus_tcp_accept), and the replies are
// built by modbus_reply() on a TCP context whose socket is one end of a
// socket pair, so that they carry the request's transaction id. Requests are
// taken off each connection by their MBAP length field (mbap_frame.h), not by
// modbus_receive(), which waits for the rest of a request however long it
// takes and so could not honour a stop; the unit id picks the station, and
// the same checks and faults as on the line apply. Several connections are
// served side by side, one request at a time, as a gateway passes them on to
// its one line.
#ifndef BRANNOC_SIM_SIMULATOR_H
#define BRANNOC_SIM_SIMULATOR_H

#include "sim/fault_injection.h"
#include "sim/frame_assembler.h"
#include "sim/mbap_frame.h"
#include "sim/options.h"
#include "sim/rtu_frame.h"
#include "sim/station_memory.h"

#include <modbus.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace brannoc::sim {

struct Statistics {
    uint64_t requests = 0;  // frames taken off the line
    uint64_t replies = 0;   // frames sent (exceptions and faulty replies included)
    uint64_t ignored = 0;   // frames not acted on: bad CRC, broken, or for a station not simulated
    uint64_t faults[kFaultCount] = {};
    uint64_t wrongLineSettings = 0;  // --strict-line: frames heard while the line was set otherwise
};

// The STATS line; with strictLine it ends with wrong-line-settings.
std::string formatStatistics(const Statistics &stats, bool strictLine = false);

// The line settings of a terminal as "57600 8N1" (baud rate, data bits,
// parity, stop bits), and whether they are those of the options.
std::string describeLine(const termios &t);
bool keepsLineSettings(const termios &t, const Options &options);

// Modbus TCP connections served side by side; one more is closed at once.
constexpr int kMaxModbusConnections = 8;

class Simulator {
public:
    using Clock = std::chrono::steady_clock;

    explicit Simulator(const Options &options);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    Stations &stations() { return stations_; }

    // Opens and configures the serial device. On failure says why.
    bool open(std::string &error);

    // Serves the line until a stop request arrives on `signalFd` (a byte 'T';
    // a byte 'U' asks for a dump without stopping). Returns the exit status.
    int run(int signalFd);

    const Statistics &statistics() const { return stats_; }

private:
    struct Outgoing {
        bool active = false;
        Bytes bytes;
        Clock::time_point due;
        bool bytewise = false;
        int fd = -1;
        int connection = -1;  // Modbus TCP: the connection the reply goes to
    };
    struct Connection {
        int fd = -1;
        bool finished = false;  // the master has closed its side
        MbapAssembler in;
    };

    bool openPty(std::string &error);
    bool listenTcp(std::string &error);
    bool listenModbusTcp(std::string &error);
    void acceptModbusConnection();
    void readModbusConnection(int index);
    void closeModbusConnection(int index, const std::string &why);
    void takeModbusRequests(Clock::time_point now);
    FaultPlan drawPlan(uint64_t number, bool broadcast, bool crcOnTheWire);
    // A request on either wire, counted: one to a station that is not
    // simulated is ignored; a broadcast is carried out on every station (or
    // refused, as its faults say) and never answered; any other gets the
    // reply answerWith makes, or the exception a fault chose. False when
    // nothing is to be sent.
    bool replyTo(int station, bool crcOnTheWire, const std::function<Bytes(StationMemory &)> &answerWith,
                 const std::function<Bytes(uint8_t)> &exceptionWith, FaultPlan *plan, Bytes *reply);
    // The shaped reply to out's fd (and connection) when it is due: at once,
    // or held in pending_. With --pace-baud it is due once paceCharacters
    // (the request's and the reply's on a serial line) and 3.5 more would
    // have crossed the line. False when it could not be sent.
    bool queueReply(Outgoing out, const ShapedReply &shaped, Clock::time_point receivedAt, double paceCharacters);
    void handleAdu(int index, const Bytes &adu, Clock::time_point receivedAt);
    Bytes answerAdu(const Bytes &adu, StationMemory &memory);
    Bytes takeModbusCaptured();
    void acceptConnection();
    void closeConnection(const std::string &why);
    void handleSignals();
    void readLine(Clock::time_point now);
    void takeFrames(Clock::time_point now);
    void handleFrame(const Bytes &frame, Clock::time_point receivedAt);
    bool lineKept();
    Bytes answer(const Bytes &frame, StationMemory &memory);
    Bytes exceptionReply(const Bytes &frame, uint8_t code);
    Bytes takeCaptured();
    bool send(const Outgoing &out);
    bool writeAll(int fd, const uint8_t *bytes, size_t length, int timeoutMs);
    bool pause(std::chrono::nanoseconds duration);
    void demoTick();
    bool writeDump(std::string &error);
    void log(const std::string &text) const;

    Options options_;
    Stations stations_;
    Statistics stats_;
    modbus_t *line_ = nullptr;
    modbus_t *replier_ = nullptr;
    int lineFd_ = -1;
    // With --pty: the simulator's end of the pair, and its own hold on the
    // other end, so that the line never hangs up when a master closes it.
    int ptyFd_ = -1;
    int ptyHoldFd_ = -1;
    std::string ptyName_;
    // With --tcp-listen: the listening socket and the port it got; lineFd_
    // is then the connection being served, -1 while there is none.
    int listenFd_ = -1;
    int tcpPort_ = 0;
    bool peerFinished_ = false;  // the master has closed its side of the connection
    // With --modbus-tcp: libmodbus's listening context, the socket it listens
    // on, the context that builds replies into the capture pair, and the
    // connections.
    modbus_t *modbusServer_ = nullptr;
    modbus_t *modbusReplier_ = nullptr;
    int modbusListenFd_ = -1;
    int modbusCapture_[2] = {-1, -1};
    std::array<Connection, kMaxModbusConnections> connections_;
    int capture_[2] = {-1, -1};
    int signalFd_ = -1;
    bool stopping_ = false;
    FrameAssembler assembler_;
    Clock::time_point lineRetryAt_;
    Outgoing pending_;
    std::mt19937_64 faultRng_[kFaultCount];
    std::mt19937_64 strayRng_;
    uint64_t demoTicks_ = 0;
    Clock::time_point nextDemoTick_;
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_SIMULATOR_H
