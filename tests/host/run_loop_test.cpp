// SPDX-License-Identifier: Apache-2.0
// The run loop as a second front end would use it: a RunObserver of its own
// hears the cycles, the writes it queued and the errors, with the built
// driver on a line to a small Modbus RTU server over TCP (a device server's
// line). Nothing of the command line takes part.
#include "host/run/host_run.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace host;

// CRC-16/MODBUS, bit by bit as the protocol's reference describes it.
uint16_t crc16(const std::vector<uint8_t> &b) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : b) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Holding registers of station 1 (function 3 reads, 6 and 16 write), on one
// connection; it records the write requests it answered.
class RegisterServer {
public:
    RegisterServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t n = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RegisterServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port = 0;
    std::map<int, uint16_t> words;
    std::vector<std::vector<uint8_t>> writes;

private:
    // Reads exactly n bytes, false at the end or after 5 s without any.
    bool readBytes(int fd, size_t n, std::vector<uint8_t> *out) {
        while (out->size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            uint8_t c;
            if (::read(fd, &c, 1) != 1) return false;
            out->push_back(c);
        }
        return true;
    }
    void serve() {
        pollfd p{listen_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 100) == 0) {
        }
        if (stop_) return;
        const int fd = ::accept(listen_, nullptr, nullptr);
        for (;;) {
            std::vector<uint8_t> q;
            if (!readBytes(fd, 2, &q)) break;
            const uint8_t fc = q[1];
            if (!readBytes(fd, fc == 16 ? 7 : 8, &q)) break;
            if (fc == 16 && !readBytes(fd, 7 + q[6] + 2, &q)) break;
            const int address = (q[2] << 8) | q[3];
            std::vector<uint8_t> r(q.begin(), q.begin() + 2);
            if (fc == 3) {
                const int count = (q[4] << 8) | q[5];
                r.push_back(static_cast<uint8_t>(2 * count));
                for (int i = 0; i < count; ++i) {
                    r.push_back(static_cast<uint8_t>(words[address + i] >> 8));
                    r.push_back(static_cast<uint8_t>(words[address + i]));
                }
            } else if (fc == 6) {
                words[address] = static_cast<uint16_t>((q[4] << 8) | q[5]);
                r.assign(q.begin(), q.begin() + 6);
                writes.push_back(q);
            } else if (fc == 16) {
                for (int i = 0; i < q[6] / 2; ++i) words[address + i] = static_cast<uint16_t>((q[7 + 2 * i] << 8) | q[8 + 2 * i]);
                r.assign(q.begin(), q.begin() + 6);
                writes.push_back(q);
            } else {
                continue;  // not asked for: no reply
            }
            const uint16_t crc = crc16(r);
            r.push_back(static_cast<uint8_t>(crc));
            r.push_back(static_cast<uint8_t>(crc >> 8));
            if (::write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size())) break;
        }
        ::close(fd);
    }
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a gateway would do: queue a write when first asked, keep the values
// of each cycle, keep every message.
class Recorder : public RunObserver {
public:
    void error(const QString &m) override { errors << m; }
    void note(const QString &m) override { notes << m; }
    void lineEvent(const QString &m) override { lineEvents << m; }
    FILE *started(const HostRun &) override {
        ++starts;
        return nullptr;
    }
    bool poll(HostRun &run) override {
        if (!queued) run.queueWrite(QStringLiteral("D1=9"));
        queued = true;
        return false;
    }
    void cycleDone(const HostRun &run) override { cycleValues << run.book().show(0).values.join(QLatin1Char(' ')); }
    bool turnDone(const HostRun &, bool, bool) override {
        ++turns;
        return false;
    }
    bool wantsTurns() const override { return false; }
    void finished(const HostRun &run) override {
        ++finishes;
        cyclesAtEnd = run.stats().cycles;
    }

    QStringList errors, notes, lineEvents, cycleValues;
    int starts = 0, finishes = 0, turns = 0;
    qint64 cyclesAtEnd = 0;
    bool queued = false;
};

class RunLoop : public ::testing::Test {
protected:
    RunOptions options(const QString &project) {
        RunOptions o;
        o.libraryPath = QStringLiteral(BRANNOC_LIBRARY_FILE);
        o.projectPath = dir.filePath(project);
        o.serial.portName = QStringLiteral("tcp:127.0.0.1:%1").arg(server.port);
        o.serial.replyTimeoutMs = 1000;
        o.cycles = 2;
        o.view = false;
        return o;
    }
    void writeProject(const char *name, const char *text) {
        QFile f(dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QTemporaryDir dir;
    RegisterServer server;
};

TEST_F(RunLoop, AnObserverHearsTheCyclesAndTheWriteItQueued) {
    server.words = {{0, 0x1234}, {1, 0x5678}};
    writeProject("p.project", "D 0 2 pair\n");
    const RunOptions o = options(QStringLiteral("p.project"));
    Recorder r;
    HostRun run(o, &r);
    EXPECT_EQ(run.exec(), kExitOk) << r.errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(r.errors.isEmpty());
    EXPECT_EQ(r.starts, 1);
    EXPECT_EQ(r.finishes, 1);
    EXPECT_EQ(r.turns, 0);  // it did not ask for them
    // The write went out once, as function 6 or 16 to D1 with 9.
    ASSERT_EQ(server.writes.size(), 1u);
    const std::vector<uint8_t> &w = server.writes[0];
    EXPECT_EQ((w[2] << 8) | w[3], 1);
    EXPECT_EQ(w[1] == 6 ? (w[4] << 8) | w[5] : (w[7] << 8) | w[8], 9);
    EXPECT_TRUE(r.notes.contains(QStringLiteral("write D1=9 queued"))) << r.notes.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(r.notes.contains(QStringLiteral("write D1=9 done"))) << r.notes.join(QLatin1Char('|')).toStdString();
    // Every cycle done was heard, with the values the controller holds.
    EXPECT_EQ(r.cyclesAtEnd, 2);
    ASSERT_EQ(r.cycleValues.size(), 2);
    EXPECT_EQ(r.cycleValues.last(), QStringLiteral("4660 9"));
}

TEST_F(RunLoop, FailuresBeforeTheLineComeAsErrorsWithTheirExitCodes) {
    writeProject("good.project", "D 0 1\n");
    writeProject("bad.project", "Q 0 1\n");
    struct Case {
        const char *project;
        const char *library;
        const char *write;
        int exit;
    } cases[] = {
        {"good.project", "no-such-library.so", nullptr, kExitLibraryFailed},
        {"bad.project", nullptr, nullptr, kExitBadProject},
        {"good.project", nullptr, "D0=70000", kExitBadArguments},
    };
    for (const Case &c : cases) {
        RunOptions o = options(QLatin1String(c.project));
        if (c.library) o.libraryPath = QLatin1String(c.library);
        if (c.write) o.writes << QLatin1String(c.write);
        Recorder r;
        HostRun run(o, &r);
        EXPECT_EQ(run.exec(), c.exit) << c.project;
        EXPECT_EQ(r.errors.size(), 1) << c.project;
        EXPECT_EQ(r.starts, 0) << c.project;  // the line was never opened
        EXPECT_EQ(r.finishes, 0) << c.project;
    }
    EXPECT_TRUE(server.writes.empty());
}

// A silent station is tried about once a back-off interval. One that
// answers the first half of every 6 s (in step with the interval of the
// default 300 ms time-out) was read in none of 48 such windows by tries
// exactly 6 s apart; tries spread from 3 to 9 s apart find it in many of
// them, whatever the seed, and still come once an interval on average.
TEST(ProbeTimer, TriesDoNotKeepStepWithAStationThatAnswersInWindows) {
    constexpr qint64 kSecondNs = 1000000000;
    constexpr qint64 kIntervalNs = 6 * kSecondNs;
    for (const quint64 seed : {1ULL, 2ULL, 3ULL, 42ULL, 1234567ULL}) {
        ProbeTimer probes(seed);
        std::set<qint64> windowsRead;
        int tries = 0;
        // The first try in the half that does not answer.
        for (qint64 t = 4 * kSecondNs; t < 48 * kIntervalNs; t = probes.next(t, kIntervalNs)) {
            ++tries;
            if (t % kIntervalNs < kIntervalNs / 2) windowsRead.insert(t / kIntervalNs);
        }
        EXPECT_GE(windowsRead.size(), 12u) << "seed " << seed;
        EXPECT_GE(tries, 36) << "seed " << seed;
        EXPECT_LE(tries, 60) << "seed " << seed;
    }
    // A seed repeats its draws; each within half to one and a half intervals.
    ProbeTimer a(7), b(7);
    std::set<qint64> drawn;
    for (int i = 0; i < 1000; ++i) {
        const qint64 next = a.next(kSecondNs, kIntervalNs);
        EXPECT_EQ(next, b.next(kSecondNs, kIntervalNs));
        EXPECT_GE(next, kSecondNs + kIntervalNs / 2);
        EXPECT_LE(next, kSecondNs + kIntervalNs * 3 / 2);
        drawn.insert(next);
    }
    EXPECT_GT(drawn.size(), 900u);
}

}  // namespace
