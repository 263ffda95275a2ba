// SPDX-License-Identifier: Apache-2.0
// A controller for the C++ tests of the host's run and the gateway: the
// holding registers of station 1 in Modbus RTU frames over TCP (a device
// server's line, tcp:127.0.0.1:PORT), on a thread of its own. Function 3
// reads, 6 and 16 write, and each write answered is kept; another function
// gets no reply. mute: nothing is answered (a controller switched off);
// hangUp: the connection is closed at the next request (the port lost),
// and the next connection is taken. Every request taken is kept in order
// (requests()), and onRequest, when set, hears each on the server's thread
// before it is answered (something else happening while it is on the
// line). Its CRC is worked out bit by bit as the
// protocol's reference describes it, apart from the driver's table.
#ifndef BRANNOC_TESTS_SUPPORT_RTU_SERVER_H
#define BRANNOC_TESTS_SUPPORT_RTU_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

// CRC-16/MODBUS.
inline uint16_t crc16(const std::vector<uint8_t> &bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

class RtuServer {
public:
    struct Write {
        int address;
        std::vector<int> words;
        bool operator==(const Write &o) const { return address == o.address && words == o.words; }
    };

    RtuServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listen_, 4);
        socklen_t size = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &size);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RtuServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    RtuServer(const RtuServer &) = delete;
    RtuServer &operator=(const RtuServer &) = delete;

    void set(int address, int word) {
        std::lock_guard<std::mutex> hold(lock_);
        words_[address] = static_cast<uint16_t>(word);
    }
    std::vector<Write> writes() const {
        std::lock_guard<std::mutex> hold(lock_);
        return writes_;
    }
    // The reads (function 3) that came from the first address, answered
    // or not.
    int readsFrom(int address) const {
        std::lock_guard<std::mutex> hold(lock_);
        const auto it = reads_.find(address);
        return it == reads_.end() ? 0 : it->second;
    }
    struct Request {
        int function;
        int address;
        bool operator==(const Request &o) const { return function == o.function && address == o.address; }
    };
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    void setOnRequest(std::function<void(const Request &)> hook) {
        std::lock_guard<std::mutex> hold(lock_);
        onRequest_ = std::move(hook);
    }

    int port = 0;
    std::atomic<bool> mute{false};
    std::atomic<bool> hangUp{false};

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            while (!stop_ && answer(fd)) {
            }
            ::close(fd);
        }
    }
    // n more bytes into *q; false at the connection's end or the stop.
    bool take(int fd, size_t n, std::vector<uint8_t> *q) {
        for (const size_t want = q->size() + n; q->size() < want;) {
            if (stop_) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buffer[512];
            const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, want - q->size()));
            if (got <= 0) return false;
            q->insert(q->end(), buffer, buffer + got);
        }
        return true;
    }
    // One request; false when the connection is to end.
    bool answer(int fd) {
        std::vector<uint8_t> q;
        // Station, function, address, count or value, then the CRC (or,
        // for 16, the byte count, the words and the CRC).
        if (!take(fd, 7, &q) || !take(fd, q[1] == 16 ? q[6] + 2 : 1, &q)) return false;
        if (hangUp.exchange(false)) return false;
        const int address = q[2] << 8 | q[3];
        if (q[1] == 3) {
            std::lock_guard<std::mutex> hold(lock_);
            ++reads_[address];
        }
        if (mute) return true;
        std::function<void(const Request &)> hook;
        {
            std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back({q[1], address});
            hook = onRequest_;
        }
        if (hook) hook({q[1], address});
        std::vector<uint8_t> reply(q.begin(), q.begin() + 2);
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (q[1] == 3) {
                const int count = q[4] << 8 | q[5];
                reply.push_back(static_cast<uint8_t>(2 * count));
                for (int i = 0; i < count; ++i) {
                    reply.push_back(static_cast<uint8_t>(words_[address + i] >> 8));
                    reply.push_back(static_cast<uint8_t>(words_[address + i]));
                }
            } else if (q[1] == 6 || q[1] == 16) {
                Write w{address, {}};
                if (q[1] == 6) w.words.push_back(q[4] << 8 | q[5]);
                for (int i = 0; q[1] == 16 && i < q[6] / 2; ++i) w.words.push_back(q[7 + 2 * i] << 8 | q[8 + 2 * i]);
                for (size_t i = 0; i < w.words.size(); ++i)
                    words_[address + static_cast<int>(i)] = static_cast<uint16_t>(w.words[i]);
                writes_.push_back(w);
                reply.assign(q.begin(), q.begin() + 6);
            } else {
                return true;
            }
        }
        const uint16_t crc = crc16(reply);
        reply.push_back(static_cast<uint8_t>(crc));
        reply.push_back(static_cast<uint8_t>(crc >> 8));
        return ::write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    }

    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::map<int, uint16_t> words_;
    std::vector<Write> writes_;
    std::map<int, int> reads_;
    std::vector<Request> requests_;
    std::function<void(const Request &)> onRequest_;
};

}  // namespace test_support

#endif  // BRANNOC_TESTS_SUPPORT_RTU_SERVER_H
