// SPDX-License-Identifier: Apache-2.0
#include "sim/simulator.h"

#include "sim/demo.h"
#include "sim/request_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace brannoc::sim {

namespace {

using namespace std::chrono_literals;

constexpr int kBitsPerCharacter = 11;  // start, 8 data, parity or stop, stop
// A frame that stops short is given up after this much silence on the line, or
// 3.5 character times when that is longer. Serial adapters hand bytes over in
// bursts, so the strict 3.5-character gap would cut frames apart.
constexpr auto kMinimumSilence = 20ms;
// After the line hangs up (the other end of a pseudo-terminal closed), look
// again this often.
constexpr auto kLineRetry = 100ms;
// How long before a paced reply is due the simulator wakes (see run()).
constexpr auto kPacedWakeAhead = 150us;
// A Modbus TCP master that takes none of its replies for this long is
// dropped, so that it cannot hold up the other connections.
constexpr int kModbusWriteStallMs = 2000;

std::string hex(const Bytes &bytes) {
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

std::chrono::nanoseconds characterTime(double characters, int baud) {
    return std::chrono::nanoseconds(static_cast<int64_t>(characters * kBitsPerCharacter * 1e9 / baud));
}

// The time from now to then as a ppoll time-out (zero when it is past):
// nanosecond resolution, so paced replies leave on time.
timespec timeUntil(Simulator::Clock::time_point now, Simulator::Clock::time_point then) {
    const auto ns = then <= now ? std::chrono::nanoseconds(0)
                                : std::chrono::duration_cast<std::chrono::nanoseconds>(then - now);
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    return ts;
}

}  // namespace

std::string formatStatistics(const Statistics &stats, bool strictLine) {
    std::string out = "STATS requests=" + std::to_string(stats.requests) +
                      " replies=" + std::to_string(stats.replies) +
                      " ignored=" + std::to_string(stats.ignored);
    for (int f = 0; f < kFaultCount; ++f)
        out += std::string(" ") + kFaultNames[f] + "=" + std::to_string(stats.faults[f]);
    if (strictLine)
        out += " wrong-line-settings=" + std::to_string(stats.wrongLineSettings);
    return out;
}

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

std::string describeLine(const termios &t) {
    const int baud = baudOf(t);
    return (baud > 0 ? std::to_string(baud) : std::string("an unknown rate,")) + " " +
           std::to_string(dataBitsOf(t)) + parityOf(t) + ((t.c_cflag & CSTOPB) ? "2" : "1");
}

bool keepsLineSettings(const termios &t, const Options &options) {
    return baudOf(t) == options.baud && dataBitsOf(t) == options.dataBits && parityOf(t) == options.parity &&
           ((t.c_cflag & CSTOPB) ? 2 : 1) == options.stopBits;
}

Simulator::Simulator(const Options &options)
    : options_(options),
      assembler_(options.tcpListenPort >= 0 ? Framing::Stream : Framing::Silence,
                 std::max<Clock::duration>(kMinimumSilence, characterTime(3.5, options.baud))) {
    for (int station : options_.stations)
        stations_[station] = std::make_unique<StationMemory>();
    // Every fault and the stray bytes draw from sequences of their own. The
    // exception kinds from IllegalFunction on are seeded after the stray
    // bytes, so that a seed still gives the draws it gave before they existed.
    for (int f = 0; f < kFaultCount; ++f)
        faultRng_[f].seed(options_.seed + static_cast<uint64_t>(f) + (f >= IllegalFunction ? 1 : 0));
    strayRng_.seed(options_.seed + IllegalFunction);
}

Simulator::~Simulator() {
    if (line_) {
        modbus_close(line_);
        modbus_free(line_);
    }
    if (replier_)
        modbus_free(replier_);  // its socket is the pipe, closed below
    if (listenFd_ >= 0 && lineFd_ >= 0)
        ::close(lineFd_);  // the connection; a serial line's descriptor belongs to libmodbus
    // modbus_free() closes nothing: the descriptors the TCP contexts were
    // given (the capture end) are closed below with the others.
    if (modbusServer_)
        modbus_free(modbusServer_);
    if (modbusReplier_)
        modbus_free(modbusReplier_);
    for (const Connection &c : connections_) {
        if (c.fd >= 0)
            ::close(c.fd);
    }
    for (int fd : {capture_[0], capture_[1], ptyFd_, ptyHoldFd_, listenFd_, modbusListenFd_, modbusCapture_[0],
                   modbusCapture_[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool Simulator::openPty(std::string &error) {
    ptyFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (ptyFd_ == -1 || ::grantpt(ptyFd_) == -1 || ::unlockpt(ptyFd_) == -1) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char *name = ::ptsname(ptyFd_);
    if (name)
        ptyName_ = name;
    ptyHoldFd_ = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (ptyHoldFd_ == -1) {
        error = std::string("cannot open the pseudo-terminal's other end: ") + std::strerror(errno);
        return false;
    }
    // Raw both ways: no echo, no line editing, no translation of bytes.
    for (int fd : {ptyFd_, ptyHoldFd_}) {
        termios t;
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
    lineFd_ = ptyFd_;
    return true;
}

bool Simulator::listenTcp(std::string &error) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ == -1) {
        error = std::string("cannot create a TCP socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Loopback only: the simulator is a test peer, never a server on the network.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options_.tcpListenPort));
    socklen_t size = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1 ||
        ::listen(listenFd_, 8) == -1 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &size) == -1) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(options_.tcpListenPort) + ": " + std::strerror(errno);
        return false;
    }
    tcpPort_ = ntohs(address.sin_port);
    return true;
}

bool Simulator::listenModbusTcp(std::string &error) {
    // Loopback only: the simulator is a test peer, never a server on the network.
    modbusServer_ = modbus_new_tcp("127.0.0.1", options_.modbusTcpPort);
    modbusReplier_ = modbus_new_tcp("127.0.0.1", 0);
    if (!modbusServer_ || !modbusReplier_) {
        error = std::string("cannot set up Modbus TCP: ") + modbus_strerror(errno);
        return false;
    }
    const std::string where = "127.0.0.1:" + std::to_string(options_.modbusTcpPort);
    modbusListenFd_ = modbus_tcp_listen(modbusServer_, kMaxModbusConnections);
    if (modbusListenFd_ == -1) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        return false;
    }
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::fcntl(modbusListenFd_, F_SETFL, ::fcntl(modbusListenFd_, F_GETFL) | O_NONBLOCK) == -1 ||
        ::fcntl(modbusListenFd_, F_SETFD, FD_CLOEXEC) == -1 ||
        ::getsockname(modbusListenFd_, reinterpret_cast<sockaddr *>(&address), &size) == -1) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        return false;
    }
    tcpPort_ = ntohs(address.sin_port);
    // libmodbus's TCP context sends with send(): the capture is a socket pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, modbusCapture_) == -1 ||
        ::fcntl(modbusCapture_[0], F_SETFL, O_NONBLOCK) == -1) {
        error = std::string("cannot create the reply socket pair: ") + std::strerror(errno);
        return false;
    }
    modbus_set_socket(modbusReplier_, modbusCapture_[1]);
    return true;
}

bool Simulator::open(std::string &error) {
    // The replier only builds replies (into the capture pipe); its device
    // name is never opened.
    const bool serial = !options_.pty && options_.tcpListenPort < 0 && options_.modbusTcpPort < 0;
    const std::string device = serial ? options_.port : std::string("/dev/null");
    replier_ = modbus_new_rtu(device.c_str(), options_.baud, options_.parity, options_.dataBits, options_.stopBits);
    if (!replier_) {
        error = std::string("cannot set up the line: ") + modbus_strerror(errno);
        return false;
    }
    if (options_.modbusTcpPort >= 0) {
        if (!listenModbusTcp(error))
            return false;
    } else if (options_.tcpListenPort >= 0) {
        if (!listenTcp(error))
            return false;
    } else if (options_.pty) {
        if (!openPty(error))
            return false;
    } else {
        line_ = modbus_new_rtu(options_.port.c_str(), options_.baud, options_.parity, options_.dataBits,
                               options_.stopBits);
        if (!line_) {
            error = std::string("cannot set up the line: ") + modbus_strerror(errno);
            return false;
        }
        if (modbus_connect(line_) == -1) {
            error = "cannot open " + options_.port + ": " + modbus_strerror(errno);
            modbus_free(line_);
            line_ = nullptr;
            return false;
        }
        lineFd_ = modbus_get_socket(line_);
        // libmodbus opens the device non-blocking; the loop below relies on that.
        ::fcntl(lineFd_, F_SETFL, ::fcntl(lineFd_, F_GETFL) | O_NONBLOCK);
    }
    if (::pipe2(capture_, O_CLOEXEC) == -1 ||
        ::fcntl(capture_[0], F_SETFL, O_NONBLOCK) == -1) {
        error = std::string("cannot create the reply pipe: ") + std::strerror(errno);
        return false;
    }
    modbus_set_socket(replier_, capture_[1]);
    return true;
}

void Simulator::log(const std::string &text) const {
    if (!options_.quiet)
        std::fprintf(stderr, "brannoc-sim: %s\n", text.c_str());
}

int Simulator::run(int signalFd) {
    signalFd_ = signalFd;
    const auto start = Clock::now();
    nextDemoTick_ = start;
    lineRetryAt_ = start;
    if (!ptyName_.empty())
        std::fprintf(stdout, "PTY %s\n", ptyName_.c_str());
    if (listenFd_ >= 0)
        std::fprintf(stdout, "TCP 127.0.0.1:%d\n", tcpPort_);
    if (modbusListenFd_ >= 0)
        std::fprintf(stdout, "MODBUS-TCP 127.0.0.1:%d\n", tcpPort_);
    std::fputs("READY\n", stdout);
    std::fflush(stdout);

    while (!stopping_) {
        auto now = Clock::now();
        bool timed = false;
        Clock::time_point wake{};
        auto wakeAt = [&](Clock::time_point t) {
            wake = timed ? std::min(wake, t) : t;
            timed = true;
        };
        if (options_.demo)
            wakeAt(nextDemoTick_);
        if (pending_.active)
            wakeAt(options_.paceBaud > 0 ? pending_.due - kPacedWakeAhead : pending_.due);
        else if (const auto due = assembler_.silenceDue())
            wakeAt(*due);
        const bool lineDown = now < lineRetryAt_;
        if (lineDown)
            wakeAt(lineRetryAt_);

        // Without a connection, a TCP listener waits for the next one.
        const bool accepting = listenFd_ >= 0 && lineFd_ < 0;
        pollfd fds[2 + kMaxModbusConnections];
        int polledConnection[2 + kMaxModbusConnections];
        fds[0] = {signalFd_, POLLIN, 0};
        nfds_t count = 1;
        // While a reply waits for its time the slave does not listen, as a real
        // one would not; what the master sends meanwhile stays in the buffer.
        // A connection whose master has finished sending is not listened to.
        if (modbusListenFd_ >= 0) {
            if (!pending_.active) {
                fds[count] = {modbusListenFd_, POLLIN, 0};
                polledConnection[count++] = -1;
                for (int i = 0; i < kMaxModbusConnections; ++i) {
                    const Connection &c = connections_[i];
                    if (c.fd >= 0 && !c.finished && c.in.room() > 0) {
                        fds[count] = {c.fd, POLLIN, 0};
                        polledConnection[count++] = i;
                    }
                }
            }
        } else if (!(pending_.active || lineDown || peerFinished_)) {
            fds[count++] = {accepting ? listenFd_ : lineFd_, POLLIN, 0};
        }
        bool stirred = false;
        const timespec timeout = timeUntil(now, wake);
        if (::ppoll(fds, count, timed ? &timeout : nullptr, nullptr) == -1) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "brannoc-sim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        // Signals first: a dump asked for before a request was sent must not
        // see that request's write. A signal that came with the request's
        // bytes has run its handler on the way out of ppoll, after ppoll saw
        // only the line: the pipe is read whenever the line stirs too.
        for (nfds_t k = 1; k < count; ++k)
            stirred = stirred || fds[k].revents != 0;
        if ((fds[0].revents & POLLIN) || stirred)
            handleSignals();
        if (stopping_)
            break;
        now = Clock::now();
        if (pending_.active && options_.paceBaud > 0 && now < pending_.due && now >= pending_.due - kPacedWakeAhead) {
            // Waking from a sleep takes tens of microseconds: a paced reply
            // wakes early and waits out the rest awake, so that it leaves
            // when the line would have let it, not a wake-up later.
            while (now < pending_.due)
                now = Clock::now();
        }
        if (pending_.active && now >= pending_.due) {
            const Outgoing out = pending_;
            pending_.active = false;
            if (!send(out) && out.connection >= 0 && !stopping_)
                closeModbusConnection(out.connection, "the reply could not be sent");
        }
        if (modbusListenFd_ >= 0) {
            for (nfds_t k = 1; k < count; ++k) {
                if (fds[k].revents == 0)
                    continue;
                if (polledConnection[k] < 0)
                    acceptModbusConnection();
                else if (connections_[polledConnection[k]].fd == fds[k].fd)
                    readModbusConnection(polledConnection[k]);
            }
            takeModbusRequests(now);
            // A master that closed its side still has its whole requests
            // served first, as on --tcp-listen.
            for (int i = 0; i < kMaxModbusConnections; ++i) {
                if (connections_[i].fd >= 0 && connections_[i].finished && !pending_.active)
                    closeModbusConnection(i, "connection closed");
            }
        } else {
            if (count == 2 && fds[1].revents) {
                if (accepting)
                    acceptConnection();
                else
                    readLine(now);
            }
            takeFrames(now);
            // A master that closed its side after its last request still gets
            // that request served and its reply sent, as far as it listens.
            if (peerFinished_ && !pending_.active)
                closeConnection("connection closed");
        }
        if (options_.demo && now >= nextDemoTick_)
            demoTick();
    }

    if (!options_.dumpFile.empty()) {
        std::string error;
        if (!writeDump(error))
            std::fprintf(stderr, "brannoc-sim: %s\n", error.c_str());
    }
    std::fputs((formatStatistics(stats_, options_.strictLine) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

void Simulator::handleSignals() {
    char buf[64];
    ssize_t n;
    while ((n = ::read(signalFd_, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == 'T') {
                stopping_ = true;
            } else if (buf[i] == 'U' && !options_.dumpFile.empty()) {
                std::string error;
                if (!writeDump(error))
                    std::fprintf(stderr, "brannoc-sim: %s\n", error.c_str());
            }
        }
    }
}

void Simulator::readLine(Clock::time_point now) {
    uint8_t buf[512];
    bool gotBytes = false;
    while (true) {
        const ssize_t n = ::read(lineFd_, buf, sizeof buf);
        if (n > 0) {
            assembler_.add(buf, static_cast<size_t>(n), now);
            gotBytes = true;
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (listenFd_ >= 0) {
            // End of stream: what came before it is served first. A reset
            // leaves nobody to serve.
            if (n == 0)
                peerFinished_ = true;
            else
                closeConnection(std::string("connection lost: ") + std::strerror(errno));
            break;
        }
        // libmodbus sets VMIN = VTIME = 0, so a terminal with nothing more to
        // read returns 0 rather than failing with EAGAIN.
        if (n == 0 && gotBytes)
            break;
        // Readable but nothing to read, or EIO: nobody holds the other end of
        // the line (a pseudo-terminal whose master side is closed).
        if (lineRetryAt_ + kLineRetry < now)
            log("line hung up; waiting for it to come back");
        lineRetryAt_ = now + kLineRetry;
        break;
    }
}

void Simulator::takeFrames(Clock::time_point now) {
    while (!pending_.active) {
        std::optional<Piece> piece = assembler_.take(now);
        if (!piece)
            return;
        if (piece->kind == Piece::Kind::Frame) {
            handleFrame(piece->bytes, now);
            continue;
        }
        ++stats_.requests;
        ++stats_.ignored;
        switch (piece->kind) {
        case Piece::Kind::BadCrc:
            log("ignored: bad CRC: " + hex(piece->bytes));
            break;
        case Piece::Kind::CutShort:
            log("ignored: frame cut short: " + hex(piece->bytes));
            break;
        case Piece::Kind::TooLong:
            log("ignored: no frame is that long: " + hex(piece->bytes));
            break;
        case Piece::Kind::Frame:
            break;
        }
    }
}

void Simulator::acceptConnection() {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            log(std::string("accept: ") + std::strerror(errno));
        return;
    }
    // Every reply, and every byte of a bytewise one, goes out when written,
    // not when the stack would rather fill a segment.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    lineFd_ = fd;
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    log("connection from " + std::string(address) + ":" + std::to_string(ntohs(peer.sin_port)));
}

void Simulator::closeConnection(const std::string &why) {
    log(why);
    if (assembler_.holdsPartFrame()) {
        // The start of a frame whose rest never came.
        ++stats_.requests;
        ++stats_.ignored;
        log("ignored: frame cut short by the end of the connection");
    }
    ::close(lineFd_);
    lineFd_ = -1;
    peerFinished_ = false;
    assembler_.clear();
    // A reply still waiting for its time has nobody to go to.
    pending_.active = false;
}

void Simulator::acceptModbusConnection() {
    int listening = modbusListenFd_;  // libmodbus takes it by pointer
    const int fd = modbus_tcp_accept(modbusServer_, &listening);
    modbus_set_socket(modbusServer_, -1);  // the connection is the simulator's, not the context's
    if (fd == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            log(std::string("accept: ") + std::strerror(errno));
        return;
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    char address[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0)
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    const std::string who = std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
    Connection *slot = nullptr;
    for (Connection &c : connections_) {
        if (c.fd < 0) {
            slot = &c;
            break;
        }
    }
    if (!slot) {
        ::close(fd);
        log("refused " + who + ": " + std::to_string(kMaxModbusConnections) + " connections are served already");
        return;
    }
    // Every reply, and every byte of a bytewise one, goes out when written.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    slot->fd = fd;
    slot->finished = false;
    slot->in.clear();
    log("Modbus TCP connection " + std::to_string(slot - connections_.data()) + " from " + who);
}

void Simulator::readModbusConnection(int index) {
    Connection &c = connections_[index];
    uint8_t buf[kMbapBufferLength];
    while (c.in.room() > 0) {
        const ssize_t n = ::read(c.fd, buf, c.in.room());
        if (n > 0) {
            c.in.add(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n == 0) {
            // What came before the end is served first.
            c.finished = true;
            return;
        }
        closeModbusConnection(index, std::string("connection lost: ") + std::strerror(errno));
        return;
    }
}

void Simulator::closeModbusConnection(int index, const std::string &why) {
    Connection &c = connections_[index];
    if (c.fd < 0)
        return;
    log("Modbus TCP connection " + std::to_string(index) + ": " + why);
    if (c.in.holdsPartFrame()) {
        ++stats_.requests;
        ++stats_.ignored;
        log("ignored: request cut short by the end of the connection");
    }
    ::close(c.fd);
    c.fd = -1;
    c.finished = false;
    c.in.clear();
    // A reply still waiting for its time has nobody to go to.
    if (pending_.active && pending_.connection == index)
        pending_.active = false;
}

void Simulator::takeModbusRequests(Clock::time_point now) {
    // One request from each connection in turn, until a reply has to wait.
    bool took = true;
    while (took && !pending_.active) {
        took = false;
        for (int i = 0; i < kMaxModbusConnections && !pending_.active; ++i) {
            Connection &c = connections_[i];
            if (c.fd < 0)
                continue;
            std::optional<MbapPiece> piece = c.in.take();
            if (!piece)
                continue;
            took = true;
            if (piece->kind == MbapPiece::Kind::Request) {
                handleAdu(i, piece->bytes, now);
                continue;
            }
            ++stats_.requests;
            ++stats_.ignored;
            switch (piece->kind) {
            case MbapPiece::Kind::NotModbus:
                log("ignored: protocol id is not 0 (Modbus): " + hex(piece->bytes));
                break;
            case MbapPiece::Kind::LengthMismatch:
                log("ignored: the length field disagrees with the function code: " + hex(piece->bytes));
                break;
            case MbapPiece::Kind::Unframeable:
                log("ignored: no request has that length field: " + hex(piece->bytes));
                closeModbusConnection(i, "the stream cannot be followed");
                break;
            case MbapPiece::Kind::Request:
                break;
            }
        }
    }
}

// The faults of request number, said in the log and counted; a bad CRC
// only where the frame carries one.
FaultPlan Simulator::drawPlan(uint64_t number, bool broadcast, bool crcOnTheWire) {
    bool hit[kFaultCount];
    drawFaults(options_.faults, number, faultRng_, hit);
    if (!crcOnTheWire) hit[BadCrc] = false;
    std::string hits;
    for (int f = 0; f < kFaultCount; ++f) {
        if (hit[f])
            hits += std::string(" ") + kFaultNames[f];
    }
    if (!hits.empty())
        log("request " + std::to_string(number) + " faults:" + hits);
    const FaultPlan plan = planFaults(hit, broadcast);
    for (int f = 0; f < kFaultCount; ++f)
        stats_.faults[f] += plan.counted[f] ? 1 : 0;
    return plan;
}

bool Simulator::replyTo(int station, bool crcOnTheWire, const std::function<Bytes(StationMemory &)> &answerWith,
                        const std::function<Bytes(uint8_t)> &exceptionWith, FaultPlan *plan, Bytes *reply) {
    const uint64_t number = ++stats_.requests;
    const bool broadcast = station == MODBUS_BROADCAST_ADDRESS;
    const auto it = stations_.find(station);
    if (!broadcast && it == stations_.end()) {
        ++stats_.ignored;
        log("ignored: station " + std::to_string(station) + " is not simulated");
        return false;
    }
    *plan = drawPlan(number, broadcast, crcOnTheWire);
    if (broadcast) {
        if (plan->carryOut) {
            for (auto &entry : stations_)
                answerWith(*entry.second);
            log("broadcast applied to every station, not answered");
        } else {
            log("broadcast refused by every station, not answered");
        }
        return false;
    }
    if (plan->carryOut)
        *reply = answerWith(*it->second);
    if (plan->exceptionCode != 0)
        *reply = exceptionWith(plan->exceptionCode);
    // The count moves on once the request has been answered from memory.
    if (!options_.counterFamily.empty())
        counterStep(*it->second, *findFamily(options_.counterFamily), options_.counterAddress);
    return true;
}

bool Simulator::queueReply(Outgoing out, const ShapedReply &shaped, Clock::time_point receivedAt,
                           double paceCharacters) {
    out.active = true;
    out.bytes = shaped.bytes;
    out.bytewise = shaped.bytewise;
    out.due = receivedAt + shaped.extraDelay;
    if (options_.paceBaud > 0)
        out.due += characterTime(paceCharacters + 3.5, options_.paceBaud);
    if (out.due > Clock::now()) {
        pending_ = out;
        return true;
    }
    return send(out);
}

void Simulator::handleAdu(int index, const Bytes &adu, Clock::time_point receivedAt) {
    log("rx " + hex(adu));
    FaultPlan plan;
    Bytes reply;
    // No CRC on Modbus TCP (the option is refused there).
    if (!replyTo(adu[kMbapHeaderLength - 1], /*crcOnTheWire=*/false,
                 [&](StationMemory &memory) { return answerAdu(adu, memory); },
                 [&](uint8_t code) {
                     modbus_reply_exception(modbusReplier_, adu.data(), code);
                     return takeModbusCaptured();
                 },
                 &plan, &reply))
        return;
    std::optional<ShapedReply> shaped = shapeReply(plan, std::move(reply), strayRng_,
                                                   std::chrono::milliseconds(options_.lateMs), ReplyWire::Mbap);
    if (!shaped)
        return;
    Outgoing out;
    out.fd = connections_[index].fd;
    out.connection = index;
    // Paced as the gateway's line would carry the request and its reply.
    if (!queueReply(out, *shaped, receivedAt,
                    static_cast<double>(rtuLengthOfMbap(adu.size()) + rtuLengthOfMbap(shaped->bytes.size()))) &&
        !stopping_)
        closeModbusConnection(index, "the reply could not be sent");
}

Bytes Simulator::answerAdu(const Bytes &adu, StationMemory &memory) {
    const uint8_t code = checkRequest(rtuFromMbap(adu));
    if (code != 0)
        modbus_reply_exception(modbusReplier_, adu.data(), code);
    else
        modbus_reply(modbusReplier_, adu.data(), static_cast<int>(adu.size()), memory.mapping());
    // libmodbus answers unit 0 on TCP; a broadcast is never answered here.
    Bytes reply = takeModbusCaptured();
    if (adu[kMbapHeaderLength - 1] == MODBUS_BROADCAST_ADDRESS)
        reply.clear();
    return reply;
}

Bytes Simulator::takeModbusCaptured() {
    Bytes out;
    uint8_t buf[512];
    ssize_t n;
    while ((n = ::read(modbusCapture_[0], buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

void Simulator::handleFrame(const Bytes &frame, Clock::time_point receivedAt) {
    log("rx " + hex(frame));
    if (options_.strictLine && !lineKept())
        return;
    FaultPlan plan;
    Bytes reply;
    if (!replyTo(frame[0], /*crcOnTheWire=*/true, [&](StationMemory &memory) { return answer(frame, memory); },
                 [&](uint8_t code) { return exceptionReply(frame, code); }, &plan, &reply))
        return;
    std::optional<ShapedReply> shaped =
        shapeReply(plan, std::move(reply), strayRng_, std::chrono::milliseconds(options_.lateMs));
    if (!shaped)
        return;
    Outgoing out;
    out.fd = lineFd_;
    queueReply(out, *shaped, receivedAt, static_cast<double>(frame.size() + shaped->bytes.size()));
}

// The settings of the pseudo-terminal, read on the simulator's own hold of
// the end the master opens: a terminal has one set of settings for every
// open of it. A frame heard at other settings is noise to a controller:
// counted, never answered, whatever its station.
bool Simulator::lineKept() {
    termios t;
    std::string why;
    if (::tcgetattr(ptyHoldFd_, &t) != 0)
        why = std::string("the line's settings cannot be read: ") + std::strerror(errno);
    else if (!keepsLineSettings(t, options_))
        why = "the line is set to " + describeLine(t);
    if (why.empty())
        return true;
    ++stats_.requests;
    ++stats_.ignored;
    ++stats_.wrongLineSettings;
    log("ignored: " + why);
    return false;
}

Bytes Simulator::answer(const Bytes &frame, StationMemory &memory) {
    const uint8_t code = checkRequest(frame);
    if (code != 0)
        modbus_reply_exception(replier_, frame.data(), code);
    else
        modbus_reply(replier_, frame.data(), static_cast<int>(frame.size()), memory.mapping());
    // modbus_reply() sends nothing for a broadcast; an exception to one would
    // still be sent, so it is dropped here.
    Bytes reply = takeCaptured();
    if (frame[0] == MODBUS_BROADCAST_ADDRESS)
        reply.clear();
    return reply;
}

Bytes Simulator::exceptionReply(const Bytes &frame, uint8_t code) {
    modbus_reply_exception(replier_, frame.data(), code);
    return takeCaptured();
}

Bytes Simulator::takeCaptured() {
    Bytes out;
    uint8_t buf[512];
    ssize_t n;
    while ((n = ::read(capture_[0], buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

bool Simulator::send(const Outgoing &out) {
    ++stats_.replies;
    log(std::string(out.bytewise ? "tx bytewise " : "tx ") + hex(out.bytes));
    const int timeoutMs = out.connection >= 0 ? kModbusWriteStallMs : -1;
    if (!out.bytewise)
        return writeAll(out.fd, out.bytes.data(), out.bytes.size(), timeoutMs);
    const auto gap = characterTime(1.0, options_.paceBaud > 0 ? options_.paceBaud : options_.baud);
    for (size_t i = 0; i < out.bytes.size(); ++i) {
        if (i > 0 && !pause(gap))
            return false;
        if (!writeAll(out.fd, &out.bytes[i], 1, timeoutMs))
            return false;
    }
    return true;
}

bool Simulator::writeAll(int fd, const uint8_t *bytes, size_t length, int timeoutMs) {
    const auto giveUpAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait = -1;
            if (timeoutMs >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - Clock::now());
                if (left.count() <= 0) {
                    log("write stalled: the master takes no replies");
                    return false;
                }
                wait = static_cast<int>(left.count());
            }
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {fd, POLLOUT, 0}};
            if (::poll(fds, 2, wait) == -1 && errno != EINTR)
                return false;
            if (fds[0].revents & POLLIN)
                handleSignals();
            if (stopping_)
                return false;
            continue;
        }
        log(std::string("write failed: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool Simulator::pause(std::chrono::nanoseconds duration) {
    const auto until = Clock::now() + duration;
    while (!stopping_) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd fd{signalFd_, POLLIN, 0};
        if (::ppoll(&fd, 1, &ts, nullptr) > 0)
            handleSignals();
    }
    return false;
}

void Simulator::demoTick() {
    for (auto &entry : stations_)
        demoStep(*entry.second, demoTicks_);
    ++demoTicks_;
    nextDemoTick_ += std::chrono::milliseconds(kDemoTickMs);
    // After a long stall start afresh instead of catching up tick by tick.
    if (nextDemoTick_ < Clock::now())
        nextDemoTick_ = Clock::now() + std::chrono::milliseconds(kDemoTickMs);
}

bool Simulator::writeDump(std::string &error) {
    const std::string text = formatChanges(stations_);
    std::string temp = options_.dumpFile + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd == -1) {
        error = "cannot write " + options_.dumpFile + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), options_.dumpFile.c_str()) == -1) {
        error = "cannot write " + options_.dumpFile + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    log("dump written to " + options_.dumpFile);
    return true;
}

}  // namespace brannoc::sim
