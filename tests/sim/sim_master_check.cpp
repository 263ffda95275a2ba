// SPDX-License-Identifier: Apache-2.0
// A libmodbus master that checks the running simulator over a serial line,
// over TCP carrying the same RTU frames (PORT tcp:HOST:PORT), or over Modbus
// TCP with libmodbus's own TCP master (PORT modbus-tcp:HOST:PORT).
// It knows the controller's memory map only from its own table below, written
// from the controller's documented address windows, and links nothing of the
// simulator: where the two disagree, a check here fails.
//
//   sim_master_check write-init FILE             preload file for the memory run
//   sim_master_check memory PORT SIM_PID DUMP EXPECTED_DUMP EXPECTED_STATS
//   sim_master_check faults PORT
//   sim_master_check stream tcp:HOST:PORT
//   sim_master_check exception-schedule          the fault options of the next run
//   sim_master_check exceptions PORT
//   sim_master_check mbap modbus-tcp:HOST:PORT
//   sim_master_check stall modbus-tcp:HOST:PORT
//
// "memory" runs against `brannoc-sim --stations 1,2 --init FILE --dump DUMP`.
// It asks for a dump with SIGUSR1 and checks it, then writes the dump and
// STATS line the simulator must produce when it is stopped, for the runner to
// compare. "faults" runs against the fault schedule in run_sim_check.sh.
// "exceptions" runs against `brannoc-sim --stations 1,2` with the options
// that exception-schedule prints: each exception fault on a write, then every
// fault on a broadcast write.
// "stream" checks that over TCP a frame is told by its length and CRC, not by
// pauses between its bytes. "mbap" runs against `brannoc-sim --modbus-tcp`
// with the schedule kMbapFaults in run_sim_check.sh: the faults as a Modbus
// TCP master sees them, several connections at once, and the MBAP framing.
// "stall" checks that a master that sends requests and takes no replies is
// dropped, and the others are served again.
#include <modbus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

int failures = 0;

#define CHECK(cond, ...)                                                    \
    do {                                                                    \
        if (!(cond)) {                                                      \
            ++failures;                                                     \
            std::fprintf(stderr, "FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                              \
            std::fputc('\n', stderr);                                       \
        }                                                                   \
    } while (0)

// The controller's windows: family addresses first..first+units-1 at Modbus
// addresses wire..wire+units-1; coils and holding registers are separate.
struct WindowRow {
    const char *family;
    int first;
    bool coil;
    int wire;
    int units;
    bool writable;
};

const WindowRow kMap[] = {
    {"M", 0, true, 0x0000, 8000, true},
    {"X", 0, true, 0x4000, 1040, false},
    {"Y", 0, true, 0x4800, 1040, true},
    {"S", 0, true, 0x5000, 1024, true},
    {"M", 8000, true, 0x6000, 768, true},
    {"T", 0, true, 0x6400, 640, true},
    {"C", 0, true, 0x6C00, 640, true},
    {"D", 0, false, 0x0000, 8000, true},
    {"TD", 0, false, 0x3000, 640, true},
    {"CD", 0, false, 0x3800, 640, true},
    {"D", 8000, false, 0x4000, 1024, true},
    {"ED", 0, false, 0x4400, 1024, true},
    {"FD", 0, false, 0x4800, 8000, true},
    {"FD", 8000, false, 0x6800, 1024, true},
};

bool inMap(bool coil, int wire) {
    for (const WindowRow &w : kMap) {
        if (w.coil == coil && wire >= w.wire && wire < w.wire + w.units)
            return true;
    }
    return false;
}

// Preloaded units of the memory run, each with the Modbus address where the
// controller keeps it. X and Y addresses are bit numbers (X17 octal is 15).
struct InitRow {
    int station;
    const char *family;
    int address;
    int value;
    bool coil;
    int wire;
};

const InitRow kInit[] = {
    {1, "X", 15, 1, true, 0x400F},     {1, "Y", 1039, 1, true, 0x4C0F},
    {1, "M", 7999, 1, true, 0x1F3F},   {1, "M", 8000, 1, true, 0x6000},
    {1, "M", 8767, 1, true, 0x62FF},   {1, "S", 1023, 1, true, 0x53FF},
    {1, "T", 639, 1, true, 0x667F},    {1, "C", 0, 1, true, 0x6C00},
    {1, "D", 7999, 4660, false, 0x1F3F}, {1, "D", 8000, 1, false, 0x4000},
    {1, "D", 9023, 2, false, 0x43FF},  {1, "TD", 639, 3, false, 0x327F},
    {1, "CD", 0, 4, false, 0x3800},    {1, "ED", 1023, 5, false, 0x47FF},
    {1, "FD", 0, 6, false, 0x4800},    {1, "FD", 7999, 7, false, 0x673F},
    {1, "FD", 8000, 8, false, 0x6800}, {1, "FD", 9023, 9, false, 0x6BFF},
    {2, "D", 5, 77, false, 0x0005},
};

// What the simulator must dump after the memory run's writes (SIGUSR1)...
const char kDumpAfterWrites[] =
    "1 Y 0 1\n1 Y 2 1\n1 Y 3 1\n1 Y 9 1\n"
    "1 D 6 1234\n1 D 100 4242\n1 D 8000 11\n1 D 8001 12\n1 D 8002 13\n"
    "1 FD 0 0\n"
    "2 Y 0 1\n2 Y 1039 1\n2 M 0 1\n2 M 7999 1\n2 M 8000 1\n2 M 8767 1\n"
    "2 S 0 1\n2 S 1023 1\n2 T 0 1\n2 T 639 1\n2 C 0 1\n2 C 639 1\n"
    "2 D 0 1007\n2 D 100 4242\n2 D 7999 2007\n2 D 8000 1010\n2 D 9023 2010\n"
    "2 TD 0 1008\n2 TD 639 2008\n2 CD 0 1009\n2 CD 639 2009\n"
    "2 ED 0 1011\n2 ED 1023 2011\n2 FD 0 1012\n2 FD 7999 2012\n2 FD 8000 1013\n2 FD 9023 2013\n";

// ...and when it is stopped, after station 1's D6 went back to its start
// value and S5 was set.
const char kDumpAtStop[] =
    "1 Y 0 1\n1 Y 2 1\n1 Y 3 1\n1 Y 9 1\n1 S 5 1\n"
    "1 D 100 4242\n1 D 8000 11\n1 D 8001 12\n1 D 8002 13\n"
    "1 FD 0 0\n"
    "2 Y 0 1\n2 Y 1039 1\n2 M 0 1\n2 M 7999 1\n2 M 8000 1\n2 M 8767 1\n"
    "2 S 0 1\n2 S 1023 1\n2 T 0 1\n2 T 639 1\n2 C 0 1\n2 C 639 1\n"
    "2 D 0 1007\n2 D 100 4242\n2 D 7999 2007\n2 D 8000 1010\n2 D 9023 2010\n"
    "2 TD 0 1008\n2 TD 639 2008\n2 CD 0 1009\n2 CD 639 2009\n"
    "2 ED 0 1011\n2 ED 1023 2011\n2 FD 0 1012\n2 FD 7999 2012\n2 FD 8000 1013\n2 FD 9023 2013\n";

// Every request put on the line, and those the simulator must not answer.
struct Traffic {
    int sent = 0;
    int unanswered = 0;
    int ignored = 0;
} traffic;

// A TCP connection to HOST:PORT, Nagle off; -1 on failure.
int connectTcp(const std::string &hostPort) {
    const size_t colon = hostPort.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (colon == std::string::npos || ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd == -1)
        return -1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == -1 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

class Master {
public:
    explicit Master(const char *port) {
        const std::string name = port;
        if (name.rfind("modbus-tcp:", 0) == 0) {
            const std::string hostPort = name.substr(11);
            const size_t colon = hostPort.rfind(':');
            tcp_ = true;
            ctx_ = modbus_new_tcp(hostPort.substr(0, colon).c_str(), std::atoi(hostPort.c_str() + colon + 1));
            if (!ctx_ || colon == std::string::npos || modbus_connect(ctx_) == -1) {
                std::fprintf(stderr, "cannot connect to %s: %s\n", port, modbus_strerror(errno));
                std::exit(2);
            }
        } else if (name.rfind("tcp:", 0) == 0) {
            // libmodbus's RTU framing on a TCP socket: its reads, writes and
            // waits work on any descriptor.
            ctx_ = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
            const int fd = connectTcp(name.substr(4));
            if (!ctx_ || fd == -1 || modbus_set_socket(ctx_, fd) == -1) {
                std::fprintf(stderr, "cannot connect to %s: %s\n", port, std::strerror(errno));
                std::exit(2);
            }
        } else {
            ctx_ = modbus_new_rtu(port, 115200, 'N', 8, 1);
            if (!ctx_ || modbus_connect(ctx_) == -1) {
                std::fprintf(stderr, "cannot open %s: %s\n", port, modbus_strerror(errno));
                std::exit(2);
            }
        }
        setTimeoutMs(kPatientMs);
    }
    ~Master() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }

    modbus_t *ctx() { return ctx_; }
    int fd() { return modbus_get_socket(ctx_); }

    // The function code and data of a reply, without the framing (the
    // station byte and CRC, or the MBAP header).
    Bytes pdu(const Bytes &reply) const {
        const size_t head = tcp_ ? 7 : 1, tail = tcp_ ? 0 : 2;
        return reply.size() < head + tail ? Bytes{} : Bytes(reply.begin() + head, reply.end() - tail);
    }

    void station(int s) { modbus_set_slave(ctx_, s); }

    void setTimeoutMs(int ms) { modbus_set_response_timeout(ctx_, ms / 1000, (ms % 1000) * 1000); }

    // Sends a request without its CRC (libmodbus adds it) and returns the
    // reply as libmodbus frames and checks it, or empty.
    Bytes rawExchange(const Bytes &request) {
        sendRaw(request);
        uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
        const int n = modbus_receive_confirmation(ctx_, rsp);
        return n > 0 ? Bytes(rsp, rsp + n) : Bytes{};
    }

    void sendRaw(const Bytes &request) {
        ++traffic.sent;
        CHECK(modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size())) > 0,
              "send: %s", modbus_strerror(errno));
    }

    // Reads raw bytes until `done` says enough; gives up after a generous
    // deadline (a failure, not a measurement), or after `patienceMs` where
    // nothing must come.
    template <typename Done>
    Bytes readUntil(Done done, long patienceMs = kPatientMs) {
        Bytes got;
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        while (!done(got)) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsedMs > patienceMs)
                break;
            pollfd p{fd(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(patienceMs - elapsedMs)) <= 0)
                continue;
            uint8_t buf[64];
            const ssize_t n = read(fd(), buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    static constexpr int kPatientMs = 5000;  // a reply that is expected
    static constexpr int kSilentMs = 300;    // waiting for a reply that must not come

private:
    modbus_t *ctx_ = nullptr;
    bool tcp_ = false;
};

// Runs one libmodbus call that puts a request on the line and expects success.
#define EXPECT_OK(call)                                                      \
    do {                                                                     \
        ++traffic.sent;                                                      \
        const int rc_ = (call);                                              \
        CHECK(rc_ != -1, "%s", modbus_strerror(errno));                      \
    } while (0)

// The same, expecting the call to fail with `err` (a Modbus exception or a
// time-out).
#define EXPECT_ERR(call, err)                                                \
    do {                                                                     \
        ++traffic.sent;                                                      \
        const int rc_ = (call);                                              \
        const int errno_ = errno;                                            \
        CHECK(rc_ == -1 && errno_ == (err), "rc %d, %s, expected %s", rc_,   \
              modbus_strerror(errno_), modbus_strerror(err));                \
    } while (0)

int readOne(Master &m, bool coil, int wire) {
    uint8_t bit = 0xEE;
    uint16_t reg = 0xEEEE;
    if (coil) {
        EXPECT_OK(modbus_read_bits(m.ctx(), wire, 1, &bit));
        return bit;
    }
    EXPECT_OK(modbus_read_registers(m.ctx(), wire, 1, &reg));
    return reg;
}

void expectIllegalAddress(Master &m, bool coil, int wire, int count) {
    uint8_t bits[8];
    uint16_t regs[8];
    if (coil)
        EXPECT_ERR(modbus_read_bits(m.ctx(), wire, count, bits), EMBXILADD);
    else
        EXPECT_ERR(modbus_read_registers(m.ctx(), wire, count, regs), EMBXILADD);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
}

// Every window: its first and last unit take a write and read back (X refuses
// the write), and the units just outside it answer "illegal data address".
void checkEveryWindow(Master &m) {
    m.station(2);
    for (size_t k = 0; k < sizeof kMap / sizeof kMap[0]; ++k) {
        const WindowRow &w = kMap[k];
        const int last = w.wire + w.units - 1;
        const int valueFirst = w.coil ? 1 : 1000 + static_cast<int>(k);
        const int valueLast = w.coil ? 1 : 2000 + static_cast<int>(k);
        if (w.coil && !w.writable) {
            EXPECT_ERR(modbus_write_bit(m.ctx(), w.wire, 1), EMBXILADD);
            EXPECT_ERR(modbus_write_bit(m.ctx(), last, 1), EMBXILADD);
        } else if (w.coil) {
            EXPECT_OK(modbus_write_bit(m.ctx(), w.wire, valueFirst));
            EXPECT_OK(modbus_write_bit(m.ctx(), last, valueLast));
        } else {
            EXPECT_OK(modbus_write_register(m.ctx(), w.wire, valueFirst));
            EXPECT_OK(modbus_write_register(m.ctx(), last, valueLast));
        }
        const int expectFirst = w.writable ? valueFirst : 0;
        const int expectLast = w.writable ? valueLast : 0;
        CHECK(readOne(m, w.coil, w.wire) == expectFirst, "%s%d", w.family, w.first);
        CHECK(readOne(m, w.coil, last) == expectLast, "%s%d", w.family, w.first + w.units - 1);

        if (w.wire > 0 && !inMap(w.coil, w.wire - 1))
            expectIllegalAddress(m, w.coil, w.wire - 1, 1);
        if (!inMap(w.coil, last + 1)) {
            expectIllegalAddress(m, w.coil, last + 1, 1);
            expectIllegalAddress(m, w.coil, last, 2);  // runs out of the window
            if (w.coil)
                EXPECT_ERR(modbus_write_bit(m.ctx(), last + 1, 1), EMBXILADD);
            else
                EXPECT_ERR(modbus_write_register(m.ctx(), last + 1, 1), EMBXILADD);
        }
    }
    expectIllegalAddress(m, true, 0xFFFF, 1);
    expectIllegalAddress(m, false, 0xFFFF, 1);
    // Adjacent windows may be read in one request: ED1023 and FD0.
    uint16_t two[2];
    EXPECT_OK(modbus_read_registers(m.ctx(), 0x47FF, 2, two));
    CHECK(two[0] == 2011 && two[1] == 1012, "%u %u", two[0], two[1]);
}

void checkPreloadedValues(Master &m) {
    for (const InitRow &r : kInit) {
        m.station(r.station);
        CHECK(readOne(m, r.coil, r.wire) == r.value, "station %d %s%d", r.station, r.family, r.address);
    }
    // Bit order inside a coil reply: X17 (bit 15) alone in X10..X17.
    m.station(1);
    uint8_t bits[8];
    EXPECT_OK(modbus_read_bits(m.ctx(), 0x4008, 8, bits));
    for (int i = 0; i < 8; ++i)
        CHECK(bits[i] == (i == 7 ? 1 : 0), "X bit %d", 8 + i);
}

void checkStations(Master &m) {
    m.station(1);
    CHECK(readOne(m, false, 5) == 0, "station 1 D5 is its own");
    EXPECT_OK(modbus_write_register(m.ctx(), 6, 1234));
    m.station(2);
    CHECK(readOne(m, false, 6) == 0, "station 2 D6 untouched by station 1");

    // Broadcast: applied by every station, answered by none.
    m.sendRaw({0x00, 0x06, 0x00, 0x64, 0x10, 0x92});  // D100 = 4242
    ++traffic.unanswered;
    for (int s : {1, 2}) {
        m.station(s);
        CHECK(readOne(m, false, 100) == 4242, "station %d D100 after broadcast", s);
    }
    m.station(0);
    m.setTimeoutMs(Master::kSilentMs);
    m.sendRaw({0x00, 0x03, 0x00, 0x64, 0x00, 0x01});
    ++traffic.unanswered;
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    CHECK(modbus_receive_confirmation(m.ctx(), rsp) == -1 && errno == ETIMEDOUT, "broadcast read answered");

    // A station that is not simulated gets no reply.
    m.station(9);
    uint16_t reg;
    EXPECT_ERR(modbus_read_registers(m.ctx(), 0, 1, &reg), ETIMEDOUT);
    ++traffic.unanswered;
    ++traffic.ignored;
    m.setTimeoutMs(Master::kPatientMs);
}

void checkFunctions(Master &m) {
    m.station(1);
    uint8_t bits[16];
    uint16_t regs[4];
    EXPECT_ERR(modbus_read_input_registers(m.ctx(), 0, 1, regs), EMBXILFUN);
    EXPECT_ERR(modbus_read_input_bits(m.ctx(), 0x4000, 1, bits), EMBXILFUN);
    EXPECT_ERR(modbus_report_slave_id(m.ctx(), sizeof bits, bits), EMBXILFUN);
    EXPECT_ERR(modbus_read_registers(m.ctx(), 0, 0, regs), EMBXILVAL);

    // Exception replies in full, framed and checked by libmodbus.
    const Bytes zeroQuantity = m.rawExchange({0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00});
    CHECK(m.pdu(zeroQuantity) == Bytes({0x90, 0x03}), "0x10 with no words");
    const Bytes badCoil = m.rawExchange({0x01, 0x05, 0x48, 0x00, 0x12, 0x34});
    CHECK(m.pdu(badCoil) == Bytes({0x85, 0x03}), "coil value 0x1234");

    // Multiple writes: coils Y0..Y9 (0x0F), registers D8000..D8002 (0x10).
    const uint8_t pattern[10] = {1, 0, 1, 1, 0, 0, 0, 0, 0, 1};
    EXPECT_OK(modbus_write_bits(m.ctx(), 0x4800, 10, pattern));
    EXPECT_OK(modbus_read_bits(m.ctx(), 0x4800, 10, bits));
    CHECK(std::memcmp(bits, pattern, 10) == 0, "Y0..Y9 read back");
    EXPECT_ERR(modbus_write_bits(m.ctx(), 0x4000, 4, pattern), EMBXILADD);  // X0..X3 are inputs
    const uint16_t words[3] = {11, 12, 13};
    EXPECT_OK(modbus_write_registers(m.ctx(), 0x4000, 3, words));
    EXPECT_OK(modbus_read_registers(m.ctx(), 0x4000, 3, regs));
    CHECK(regs[0] == 11 && regs[1] == 12 && regs[2] == 13, "D8000..D8002");

    // A write of the value already held changes nothing; one that differs shows.
    EXPECT_OK(modbus_write_register(m.ctx(), 0x1F3F, 4660));  // D7999, preloaded
    EXPECT_OK(modbus_write_register(m.ctx(), 0x4800, 0));     // FD0, preloaded 6
}

int runMemory(const char *port, pid_t sim, const std::string &dump, const std::string &expectedDump,
              const std::string &expectedStats) {
    Master m(port);
    checkPreloadedValues(m);
    checkEveryWindow(m);
    checkStations(m);
    checkFunctions(m);

    // SIGUSR1 reaches the simulator before the next request does, so once that
    // request is answered the dump is on disk.
    CHECK(kill(sim, SIGUSR1) == 0, "kill: %s", std::strerror(errno));
    m.station(1);
    readOne(m, false, 0);
    CHECK(readFile(dump) == kDumpAfterWrites, "dump after SIGUSR1:\n%s", readFile(dump).c_str());

    EXPECT_OK(modbus_write_register(m.ctx(), 6, 0));
    EXPECT_OK(modbus_write_bit(m.ctx(), 0x5005, 1));
    writeFile(expectedDump, kDumpAtStop);
    writeFile(expectedStats, "STATS requests=" + std::to_string(traffic.sent) +
                                 " replies=" + std::to_string(traffic.sent - traffic.unanswered) +
                                 " ignored=" + std::to_string(traffic.ignored) +
                                 " drop=0 bad-crc=0 wrong-station=0 exception=0 late=0 stray=0 bytewise=0"
                                 " illegal-function=0 illegal-address=0 illegal-value=0 device-failure=0\n");
    return failures == 0 ? 0 : 1;
}

// Against: --stations 1,2, D0 = 0x1234 and D1 = 0x5678 on both, and one fault
// on each of requests 3 to 9 (see run_sim_check.sh).
int runFaults(const char *port) {
    Master m(port);
    m.station(1);
    const Bytes readD0 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    const Bytes good = m.rawExchange(readD0);                                  // 1
    if (good.size() != 9 || good[3] != 0x12 || good[4] != 0x34 || good[5] != 0x56 || good[6] != 0x78) {
        CHECK(false, "reference reply");
        return 1;
    }
    m.station(2);
    const Bytes asStation2 = m.rawExchange({0x02, 0x03, 0x00, 0x00, 0x00, 0x02});  // 2
    CHECK(asStation2.size() == 9, "station 2 reference reply");
    m.station(1);
    auto atLeast = [](size_t n) { return [n](const Bytes &b) { return b.size() >= n; }; };

    m.setTimeoutMs(Master::kSilentMs);                                         // 3: drop
    EXPECT_ERR(modbus_write_register(m.ctx(), 10, 111), ETIMEDOUT);
    m.setTimeoutMs(Master::kPatientMs);

    m.sendRaw(readD0);                                                         // 4: bad CRC
    const Bytes badCrc = m.readUntil(atLeast(good.size()));
    CHECK(badCrc.size() == good.size() && std::equal(good.begin(), good.end() - 2, badCrc.begin()) &&
              !std::equal(good.end() - 2, good.end(), badCrc.end() - 2),
          "bad CRC reply");

    m.sendRaw(readD0);                                                         // 5: wrong station
    CHECK(m.readUntil(atLeast(asStation2.size())) == asStation2, "reply as station 2");

    EXPECT_ERR(modbus_write_register(m.ctx(), 11, 222), EMBXSBUSY);           // 6: exception

    m.sendRaw(readD0);                                                         // 7: stray bytes
    const Bytes stray = m.readUntil([&good](const Bytes &b) {
        return b.size() >= good.size() && std::equal(good.begin(), good.end(), b.end() - good.size());
    });
    CHECK(stray.size() >= good.size() + 1 && stray.size() <= good.size() + 3, "%zu stray bytes",
          stray.size() - good.size());

    m.sendRaw(readD0);                                                         // 8: byte by byte
    CHECK(m.readUntil(atLeast(good.size())) == good, "bytewise reply");

    m.setTimeoutMs(100);                                                       // 9: late
    EXPECT_ERR(modbus_write_register(m.ctx(), 12, 333), ETIMEDOUT);
    m.setTimeoutMs(Master::kPatientMs);
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    CHECK(modbus_receive_confirmation(m.ctx(), rsp) == 8 && rsp[1] == 0x06, "late reply: %s",
          modbus_strerror(errno));

    uint16_t regs[3];                                                          // 10
    EXPECT_OK(modbus_read_registers(m.ctx(), 10, 3, regs));
    CHECK(regs[0] == 111 && regs[1] == 222 && regs[2] == 333,
          "writes hit by drop, exception and late still applied: %u %u %u", regs[0], regs[1], regs[2]);
    return failures == 0 ? 0 : 1;
}

// The exception faults as a slave answers them: libmodbus's error for the
// code, and whether the write was carried out before the slave answered.
struct ExceptionRow {
    const char *fault;
    int error;
    bool carriedOut;
};
const ExceptionRow kExceptionRows[] = {
    {"illegal-function", EMBXILFUN, false},
    {"illegal-address", EMBXILADD, false},
    {"illegal-value", EMBXILVAL, false},
    {"device-failure", EMBXSFAIL, true},
    {"exception", EMBXSBUSY, true},
};

// Every fault on a broadcast write: never answered, carried out unless the
// fault refuses it.
struct BroadcastRow {
    const char *fault;
    bool carriedOut;
};
const BroadcastRow kBroadcastRows[] = {
    {"drop", true},  {"bad-crc", true},  {"wrong-station", true},  {"exception", true},
    {"late", true},  {"stray", true},    {"bytewise", true},       {"illegal-function", false},
    {"illegal-address", false}, {"illegal-value", false}, {"device-failure", true},
};
constexpr int kExceptionRowCount = sizeof kExceptionRows / sizeof kExceptionRows[0];
constexpr int kBroadcastRowCount = sizeof kBroadcastRows / sizeof kBroadcastRows[0];

// Each exception row is a write (hit) and a read; each broadcast row a
// broadcast write (hit) and a read on each station.
uint64_t exceptionRequest(int row) { return 1 + 2 * static_cast<uint64_t>(row); }
uint64_t broadcastRequest(int row) { return 1 + 2 * kExceptionRowCount + 3 * static_cast<uint64_t>(row); }

void printExceptionSchedule() {
    std::string out;
    auto add = [&out](const char *fault, uint64_t request) {
        const std::string option = std::string("--") + fault + " at:";
        const size_t at = out.find(option);
        if (at == std::string::npos)
            out += option + std::to_string(request) + " ";
        else
            out.insert(out.find(' ', at + option.size()), "," + std::to_string(request));
    };
    for (int r = 0; r < kExceptionRowCount; ++r)
        add(kExceptionRows[r].fault, exceptionRequest(r));
    for (int r = 0; r < kBroadcastRowCount; ++r)
        add(kBroadcastRows[r].fault, broadcastRequest(r));
    std::printf("%s--late-ms 200\n", out.c_str());
}

int runExceptions(const char *port) {
    Master m(port);
    m.station(1);
    for (int r = 0; r < kExceptionRowCount; ++r) {
        const ExceptionRow &row = kExceptionRows[r];
        const int address = 10 + r;
        EXPECT_ERR(modbus_write_register(m.ctx(), address, 100 + r), row.error);
        CHECK(readOne(m, false, address) == (row.carriedOut ? 100 + r : 0), "%s: D%d after the exception",
              row.fault, address);
    }
    for (int r = 0; r < kBroadcastRowCount; ++r) {
        const BroadcastRow &row = kBroadcastRows[r];
        const int address = 20 + r;
        // A reply to the broadcast, sent at once, would be taken for the
        // read's reply below and fail it; one sent late is caught at the end.
        m.sendRaw({0x00, 0x06, 0x00, static_cast<uint8_t>(address), 0x00, static_cast<uint8_t>(200 + r)});
        ++traffic.unanswered;
        for (int s : {1, 2}) {
            m.station(s);
            CHECK(readOne(m, false, address) == (row.carriedOut ? 200 + r : 0), "%s: station %d D%d after a broadcast",
                  row.fault, s, address);
        }
        m.station(1);
    }
    const Bytes late = m.readUntil([](const Bytes &b) { return !b.empty(); }, Master::kSilentMs);
    CHECK(late.empty(), "%zu bytes sent for a broadcast", late.size());
    return failures == 0 ? 0 : 1;
}

// Against --tcp-listen with D0 = 0x1234 on station 1 and no faults: nine
// requests, two of them broken (see run_sim_check.sh).
int runStream(const char *port) {
    auto withCrc = [](Bytes frame) {
        uint16_t crc = 0xFFFF;
        for (uint8_t b : frame) {
            crc ^= b;
            for (int i = 0; i < 8; ++i)
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        return frame;
    };
    auto writeTo = [](int fd, const Bytes &bytes) {
        CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write: %s",
              std::strerror(errno));
    };
    auto atLeast = [](size_t n) { return [n](const Bytes &b) { return b.size() >= n; }; };
    const Bytes readD0 = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    const Bytes replyD0 = withCrc({0x01, 0x03, 0x02, 0x12, 0x34});
    {
    Master m(port);
    m.station(1);
    auto sendBytes = [&](const Bytes &bytes) { writeTo(m.fd(), bytes); };

    // A pause inside a frame longer than any line silence does not end it.
    sendBytes(Bytes(readD0.begin(), readD0.begin() + 3));
    const timespec pause{0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    sendBytes(Bytes(readD0.begin() + 3, readD0.end()));
    CHECK(m.readUntil(atLeast(replyD0.size())) == replyD0, "reply to a request sent in two parts");

    // Two requests in one segment are two frames and two replies.
    const Bytes writeD1 = withCrc({0x01, 0x06, 0x00, 0x01, 0xAB, 0xCD});
    Bytes both = writeD1;
    both.insert(both.end(), readD0.begin(), readD0.end());
    sendBytes(both);
    Bytes expected = writeD1;
    expected.insert(expected.end(), replyD0.begin(), replyD0.end());
    CHECK(m.readUntil(atLeast(expected.size())) == expected, "replies to two requests in one segment");

    // A function whose length its code does not tell ends where its CRC is
    // right: encapsulated interface transport, answered "illegal function".
    sendBytes(withCrc({0x01, 0x2B, 0x0E, 0x01, 0x00}));
    CHECK(m.readUntil(atLeast(5)) == withCrc({0x01, 0xAB, 0x01}), "0x2B answered with exception 1");

    // A broken frame is not answered; the next request is.
    Bytes broken = readD0;
    broken.back() ^= 0xFF;
    sendBytes(broken);
    uint16_t reg = 0;
    EXPECT_OK(modbus_read_registers(m.ctx(), 1, 1, &reg));
    CHECK(reg == 0xABCD, "D1 after a broken frame: %04X", reg);
    }  // the connection closes; one connection is served at a time

    // A master that closes its side right after its request still has it
    // carried out and answered.
    const std::string hostPort = std::string(port).substr(4);
    const Bytes writeD2 = withCrc({0x01, 0x06, 0x00, 0x02, 0x0B, 0xB8});
    int fd = connectTcp(hostPort);
    CHECK(fd != -1, "connect: %s", std::strerror(errno));
    writeTo(fd, writeD2);
    ::shutdown(fd, SHUT_WR);
    Bytes echo;
    for (int tries = 0; tries < 100; ++tries) {  // up to the end of the stream, or a generous guard
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        uint8_t buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        echo.insert(echo.end(), buf, buf + n);
    }
    CHECK(echo == writeD2, "%zu bytes of echo to a write sent before the end of the stream", echo.size());
    ::close(fd);

    // The start of a frame left at the close is ignored.
    fd = connectTcp(hostPort);
    CHECK(fd != -1, "connect: %s", std::strerror(errno));
    writeTo(fd, Bytes(readD0.begin(), readD0.begin() + 3));
    ::close(fd);

    Master m(port);
    m.station(1);
    CHECK(readOne(m, false, 2) == 3000, "D2 written by the master that closed its side");
    return failures == 0 ? 0 : 1;
}

// An MBAP request or reply: transaction id, protocol id 0, length, unit id, PDU.
Bytes mbap(uint16_t tid, uint8_t unit, const Bytes &pdu) {
    const size_t length = pdu.size() + 1;
    Bytes adu = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid & 0xFF), 0, 0,
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), unit};
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

void writeBytes(int fd, const Bytes &bytes) {
    CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write: %s",
          std::strerror(errno));
}

// True when the simulator closed the connection: the end of the stream
// comes within a generous guard.
bool closedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, Master::kPatientMs) <= 0)
        return false;
    uint8_t buf[16];
    return ::read(fd, buf, sizeof buf) == 0;
}

// Against --modbus-tcp with D0 = 0x1234 and D1 = 0x5678 on stations 1 and 2
// and the faults of run_sim_check.sh on requests 2 to 9.
int runMbap(const char *port) {
    const Bytes readD0 = {0x03, 0x00, 0x00, 0x00, 0x02};
    const Bytes replyD0 = {0x03, 0x04, 0x12, 0x34, 0x56, 0x78};
    auto atLeast = [](size_t n) { return [n](const Bytes &b) { return b.size() >= n; }; };
    Master a(port);
    a.station(1);
    auto exchange = [&a](const Bytes &request) {
        writeBytes(a.fd(), request);
        return a.readUntil([](const Bytes &b) { return b.size() >= 6 && b.size() >= 6u + (b[4] << 8 | b[5]); });
    };
    CHECK(exchange(mbap(0x0101, 1, readD0)) == mbap(0x0101, 1, replyD0), "reference reply");  // 1

    a.setTimeoutMs(Master::kSilentMs);                                              // 2: drop
    EXPECT_ERR(modbus_write_register(a.ctx(), 10, 111), ETIMEDOUT);
    a.setTimeoutMs(Master::kPatientMs);

    CHECK(exchange(mbap(0x0303, 1, readD0)) == mbap(0x0303, 2, replyD0), "reply as unit 2");  // 3: wrong station

    EXPECT_ERR(modbus_write_register(a.ctx(), 11, 222), EMBXSBUSY);                // 4: exception 0x06

    const Bytes good5 = mbap(0x0505, 1, readD0);                                    // 5: stray bytes
    writeBytes(a.fd(), good5);
    const Bytes want5 = mbap(0x0505, 1, replyD0);
    const Bytes stray = a.readUntil([&want5](const Bytes &b) {
        return b.size() >= want5.size() && std::equal(want5.begin(), want5.end(), b.end() - want5.size());
    });
    CHECK(stray.size() >= want5.size() + 1 && stray.size() <= want5.size() + 3, "%zu stray bytes",
          stray.size() - want5.size());

    writeBytes(a.fd(), mbap(0x0606, 1, readD0));                                    // 6: byte by byte
    CHECK(a.readUntil(atLeast(13)) == mbap(0x0606, 1, replyD0), "bytewise reply");

    a.setTimeoutMs(100);                                                            // 7: late
    EXPECT_ERR(modbus_write_register(a.ctx(), 12, 333), ETIMEDOUT);
    a.setTimeoutMs(Master::kPatientMs);
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    CHECK(modbus_receive_confirmation(a.ctx(), rsp) == 12 && rsp[7] == 0x06, "late reply: %s", modbus_strerror(errno));

    EXPECT_ERR(modbus_write_register(a.ctx(), 13, 444), EMBXSFAIL);                // 8: device failure
    EXPECT_ERR(modbus_write_register(a.ctx(), 14, 555), EMBXILADD);                // 9: illegal address
    uint16_t regs[5];                                                               // 10
    EXPECT_OK(modbus_read_registers(a.ctx(), 10, 5, regs));
    CHECK(regs[0] == 111 && regs[1] == 222 && regs[2] == 333 && regs[3] == 444 && regs[4] == 0,
          "writes after drop, busy, late, failure and refusal: %u %u %u %u %u", regs[0], regs[1], regs[2], regs[3],
          regs[4]);

    // A second master while the first is connected; each sees the other's writes.
    Master b(port);
    b.station(2);
    EXPECT_OK(modbus_write_register(b.ctx(), 20, 2020));                            // 11
    a.station(2);
    CHECK(readOne(a, false, 20) == 2020, "station 2 D20 written over the other connection");  // 12
    b.station(1);
    CHECK(readOne(b, false, 20) == 0, "station 2's write is not station 1's");     // 13
    a.station(1);

    // A request split by a long pause, with a whole request of the other
    // connection served in between.
    const Bytes split = mbap(0x0E0E, 1, readD0);
    writeBytes(a.fd(), Bytes(split.begin(), split.begin() + 5));
    const timespec pause{0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    b.station(1);
    CHECK(readOne(b, false, 1) == 0x5678, "request of the other connection");      // 14
    writeBytes(a.fd(), Bytes(split.begin() + 5, split.end()));
    CHECK(a.readUntil(atLeast(13)) == mbap(0x0E0E, 1, replyD0), "request sent in two parts");  // 15

    // Two requests in one segment: two replies, in order, each with its id.
    Bytes two = mbap(0x1001, 1, {0x06, 0x00, 0x01, 0xAB, 0xCD});
    const Bytes second = mbap(0x1002, 1, readD0);
    two.insert(two.end(), second.begin(), second.end());
    writeBytes(a.fd(), two);                                                        // 16, 17
    Bytes wantTwo = mbap(0x1001, 1, {0x06, 0x00, 0x01, 0xAB, 0xCD});
    const Bytes secondReply = mbap(0x1002, 1, {0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD});
    wantTwo.insert(wantTwo.end(), secondReply.begin(), secondReply.end());
    CHECK(a.readUntil(atLeast(wantTwo.size())) == wantTwo, "replies to two requests in one segment");

    // Not Modbus (protocol id 1), and a length field that disagrees with the
    // function code: neither is answered, the next request is.
    Bytes otherProtocol = mbap(0x1100, 1, readD0);
    otherProtocol[3] = 1;
    writeBytes(a.fd(), otherProtocol);                                              // 18
    Bytes tooLong = mbap(0x1200, 1, {0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
    writeBytes(a.fd(), tooLong);                                                    // 19
    CHECK(exchange(mbap(0x1300, 1, readD0)) == mbap(0x1300, 1, {0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD}),
          "request after two ignored");  // 20

    // Unit 0 is a broadcast: every station applies the write, none answers.
    writeBytes(a.fd(), mbap(0x1400, 0, {0x06, 0x00, 0x1E, 0x00, 0x1E}));            // 21: D30 = 30
    for (int s : {1, 2}) {
        b.station(s);
        CHECK(readOne(b, false, 30) == 30, "station %d D30 after a broadcast", s);  // 22, 23
    }

    // Up to eight connections are served at once; a ninth is closed at once.
    std::vector<int> more;
    for (int i = 0; i < 6; ++i) {
        more.push_back(connectTcp(std::string(port).substr(11)));
        CHECK(more.back() != -1, "connect: %s", std::strerror(errno));
    }
    const int ninth = connectTcp(std::string(port).substr(11));
    CHECK(ninth != -1 && closedByPeer(ninth), "a ninth connection is closed");
    for (size_t i = 0; i < more.size(); ++i) {                                       // 24 to 29
        const uint16_t tid = static_cast<uint16_t>(0x2000 + i);
        writeBytes(more[i], mbap(tid, 2, readD0));
        Bytes got;
        for (int tries = 0; tries < 100 && got.size() < 13; ++tries) {
            pollfd p{more[i], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buf[64];
            const ssize_t n = ::read(more[i], buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        CHECK(got == mbap(tid, 2, replyD0), "connection %zu of eight", i + 3);
    }
    ::close(ninth);

    // A length field no request has: the stream cannot be followed, the
    // connection is closed.
    writeBytes(more[0], {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01});                // 30
    CHECK(closedByPeer(more[0]), "connection after a zero length field");
    // The start of a request left at a close is ignored.
    writeBytes(more[1], Bytes(split.begin(), split.begin() + 4));                    // 31
    for (int fd : more)
        ::close(fd);
    // Freed places take new connections.
    Master c(port);
    c.station(1);
    CHECK(readOne(c, false, 0) == 0x1234, "a connection after others closed");      // 32
    return failures == 0 ? 0 : 1;
}

// Against --modbus-tcp with no faults.
int runStall(const char *port) {
    const std::string hostPort = std::string(port).substr(11);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int small = 2048;  // a small window fills soon
    CHECK(fd != -1 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0, "socket: %s",
          std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + hostPort.rfind(':') + 1)));
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, Master::kPatientMs);
    }
    // Requests until the simulator reads no more of them (its replies fill
    // the window), within a generous guard.
    Bytes batch;
    for (int i = 0; i < 100; ++i) {
        const Bytes one = mbap(static_cast<uint16_t>(i), 1, {0x03, 0x00, 0x00, 0x00, 0x01});
        batch.insert(batch.end(), one.begin(), one.end());
    }
    bool stalled = false;
    for (int rounds = 0; rounds < 100000 && !stalled; ++rounds) {
        if (::write(fd, batch.data(), batch.size()) > 0)
            continue;
        pollfd p{fd, POLLOUT, 0};
        stalled = errno == EAGAIN && poll(&p, 1, 500) == 0;
    }
    CHECK(stalled, "the simulator kept reading requests whose replies nobody took");
    // Dropped, with nothing read meanwhile (reading would let it go on):
    // the connection ends (a reset, as requests were left unread) within a
    // generous guard.
    pollfd p{fd, POLLRDHUP, 0};
    const bool dropped = poll(&p, 1, 5 * Master::kPatientMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    CHECK(dropped, "a master that takes no replies is not dropped");
    ::close(fd);
    Master m(port);
    m.station(1);
    CHECK(readOne(m, false, 0) == 0, "a master after the one dropped");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write-init" && argc == 3) {
        std::string text = "# preload of the memory check\n";
        for (const InitRow &r : kInit)
            text += std::to_string(r.station) + " " + r.family + " " + std::to_string(r.address) + " " +
                    std::to_string(r.value) + "\n";
        writeFile(argv[2], text);
        return 0;
    }
    if (mode == "memory" && argc == 7)
        return runMemory(argv[2], static_cast<pid_t>(std::atol(argv[3])), argv[4], argv[5], argv[6]);
    if (mode == "faults" && argc == 3)
        return runFaults(argv[2]);
    if (mode == "exception-schedule" && argc == 2) {
        printExceptionSchedule();
        return 0;
    }
    if (mode == "exceptions" && argc == 3)
        return runExceptions(argv[2]);
    if (mode == "stream" && argc == 3)
        return runStream(argv[2]);
    if (mode == "mbap" && argc == 3)
        return runMbap(argv[2]);
    if (mode == "stall" && argc == 3)
        return runStall(argv[2]);
    std::fprintf(stderr, "usage: see the head of %s\n", __FILE__);
    return 2;
}
