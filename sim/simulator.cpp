// SPDX-License-Identifier: Apache-2.0
#include "sim/simulator.h"

#include "sim/demo.h"
#include "sim/modbus_tcp_transport.h"
#include "sim/request_check.h"
#include "sim/rtu_tcp_transport.h"
#include "sim/serial_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace brannoc::sim {

namespace {

using namespace std::chrono_literals;

// How long before a paced reply is due the simulator wakes (see sendWhenDue()).
constexpr auto kPacedWakeAhead = 150us;

// The transport the options name.
std::unique_ptr<Transport> transportFor(const Options &options, Ledger &ledger) {
    if (options.modbusTcpPort >= 0)
        return std::make_unique<ModbusTcpTransport>(options.modbusTcpPort, ledger);
    if (options.tcpListenPort >= 0)
        return std::make_unique<RtuTcpTransport>(options, ledger);
    return std::make_unique<SerialTransport>(options, ledger);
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

Simulator::Simulator(const Options &options)
    : options_(options),
      ledger_(options_.quiet),
      transport_(transportFor(options_, ledger_)),
      replies_(transport_->wire()) {
    for (int station : options_.stations)
        stations_[station] = std::make_unique<StationMemory>();
    // Every fault and the stray bytes draw from sequences of their own. The
    // exception kinds from IllegalFunction on are seeded after the stray
    // bytes, so that a seed still gives the draws it gave before they existed.
    for (int f = 0; f < kFaultCount; ++f)
        faultRng_[f].seed(options_.seed + static_cast<uint64_t>(f) + (f >= IllegalFunction ? 1 : 0));
    strayRng_.seed(options_.seed + IllegalFunction);
}

Simulator::~Simulator() = default;

bool Simulator::open(std::string &error) {
    return transport_->open(error) && replies_.open(error);
}

// --- The loop -----------------------------------------------------------

int Simulator::run(int signalFd) {
    signalFd_ = signalFd;
    nextDemoTick_ = Clock::now();
    const std::string where = transport_->announcement();
    if (!where.empty())
        std::fprintf(stdout, "%s\n", where.c_str());
    std::fputs("READY\n", stdout);
    std::fflush(stdout);

    const Transport::Serve serve = [this](const Request &request) { return this->serve(request); };
    std::vector<pollfd> fds;
    while (!stopping_) {
        auto now = Clock::now();
        const std::optional<Clock::time_point> wake = wakeAt(now);
        fds.assign(1, {signalFd_, POLLIN, 0});
        transport_->watch(pending_.active, now, fds);
        const timespec timeout = timeUntil(now, wake.value_or(now));
        if (::ppoll(fds.data(), fds.size(), wake ? &timeout : nullptr, nullptr) == -1) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "brannoc-sim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        // Signals first: a dump asked for before a request was sent must not
        // see that request's write. A signal that came with the request's
        // bytes has run its handler on the way out of ppoll, after ppoll saw
        // only the line: the pipe is read whenever the line stirs too.
        const bool stirred = std::any_of(fds.begin(), fds.end(), [](const pollfd &p) { return p.revents != 0; });
        if (stirred)
            handleSignals();
        if (stopping_)
            break;
        now = sendWhenDue(Clock::now());
        transport_->read(fds.data() + 1, fds.size() - 1, now);
        if (!pending_.active)
            transport_->takeRequests(now, serve);
        if (!pending_.active)
            transport_->closeFinished();
        if (options_.demo && now >= nextDemoTick_)
            demoTick();
    }

    if (!options_.dumpFile.empty()) {
        std::string error;
        if (!writeDump(error))
            std::fprintf(stderr, "brannoc-sim: %s\n", error.c_str());
    }
    std::fputs((formatStatistics(ledger_.stats(), options_.strictLine) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

// When the loop wakes without a byte or a signal: the next demo step, the
// reply waiting for its time, or what the transport waits for.
std::optional<Simulator::Clock::time_point> Simulator::wakeAt(Clock::time_point now) const {
    std::optional<Clock::time_point> wake;
    auto atTheLatest = [&wake](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (options_.demo)
        atTheLatest(nextDemoTick_);
    if (pending_.active)
        atTheLatest(options_.paceBaud > 0 ? pending_.due - kPacedWakeAhead : pending_.due);
    if (const auto due = transport_->wakeAt(pending_.active, now))
        atTheLatest(*due);
    return wake;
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

// Sends the reply waiting for its time once it is due; returns the time
// then.
Simulator::Clock::time_point Simulator::sendWhenDue(Clock::time_point now) {
    if (!pending_.active)
        return now;
    if (options_.paceBaud > 0 && now < pending_.due && now >= pending_.due - kPacedWakeAhead) {
        // Waking from a sleep takes tens of microseconds: a paced reply
        // wakes early and waits out the rest awake, so that it leaves
        // when the line would have let it, not a wake-up later.
        while (now < pending_.due)
            now = Clock::now();
    }
    if (now >= pending_.due) {
        const Outgoing out = pending_;
        pending_.active = false;
        if (!send(out) && !stopping_)
            transport_->replyNotSent(out.connection);
    }
    return now;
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
    if (!writeChanges(options_.dumpFile, stations_, error))
        return false;
    ledger_.log("dump written to " + options_.dumpFile);
    return true;
}

// --- The request path ---------------------------------------------------

// One request from any transport: answered from its station's memory as
// its faults say, and the reply shaped by them handed back to the
// transport. False when no more requests may be taken now (the reply waits
// for its time).
bool Simulator::serve(const Request &request) {
    ledger_.log("rx " + hex(request.bytes));
    if (options_.strictLine && !lineAsSet())
        return true;
    FaultPlan plan;
    std::optional<Bytes> reply = carryOut(request, plan);
    if (!reply)
        return true;
    std::optional<ShapedReply> shaped = shapeReply(plan, std::move(*reply), strayRng_,
                                                   std::chrono::milliseconds(options_.lateMs), transport_->wire());
    if (!shaped)
        return true;
    if (!queueReply(request, *shaped) && !stopping_)
        transport_->replyNotSent(request.connection);
    return !pending_.active;
}

// A frame heard while the line is set otherwise is noise to a controller:
// counted, never answered, whatever its station.
bool Simulator::lineAsSet() {
    std::string why;
    if (transport_->lineAsSet(why))
        return true;
    ++ledger_.stats().wrongLineSettings;
    ledger_.ignore(why);
    return false;
}

// The request counted and carried out as its faults say, and the reply the
// controller makes, before the faults shape it. Nothing for a request to a
// station that is not simulated (ignored) and for a broadcast (carried out
// on every station, or refused, as its faults say, and never answered).
std::optional<Bytes> Simulator::carryOut(const Request &request, FaultPlan &plan) {
    const Bytes frame = transport_->rtuFrame(request.bytes);
    const int station = frame[0];
    const bool broadcast = station == MODBUS_BROADCAST_ADDRESS;
    const auto it = stations_.find(station);
    if (!broadcast && it == stations_.end()) {
        ledger_.ignore("station " + std::to_string(station) + " is not simulated");
        return std::nullopt;
    }
    plan = drawPlan(ledger_.request(), broadcast);
    if (broadcast) {
        if (plan.carryOut) {
            for (auto &entry : stations_)
                answer(request, frame, *entry.second);
            ledger_.log("broadcast applied to every station, not answered");
        } else {
            ledger_.log("broadcast refused by every station, not answered");
        }
        return std::nullopt;
    }
    Bytes reply;
    if (plan.carryOut)
        reply = answer(request, frame, *it->second);
    if (plan.exceptionCode != 0)
        reply = replies_.exception(request.bytes, plan.exceptionCode);
    // The count moves on once the request has been answered from memory.
    if (!options_.counterFamily.empty())
        counterStep(*it->second, *findFamily(options_.counterFamily), options_.counterAddress);
    return reply;
}

// The faults of request number, said in the log and counted; a bad CRC
// only where the frame carries one.
FaultPlan Simulator::drawPlan(uint64_t number, bool broadcast) {
    bool hit[kFaultCount];
    drawFaults(options_.faults, number, faultRng_, hit);
    if (transport_->wire() != ReplyWire::Rtu)
        hit[BadCrc] = false;
    std::string hits;
    for (int f = 0; f < kFaultCount; ++f) {
        if (hit[f])
            hits += std::string(" ") + kFaultNames[f];
    }
    if (!hits.empty())
        ledger_.log("request " + std::to_string(number) + " faults:" + hits);
    const FaultPlan plan = planFaults(hit, broadcast);
    for (int f = 0; f < kFaultCount; ++f)
        ledger_.stats().faults[f] += plan.counted[f] ? 1 : 0;
    return plan;
}

// The controller's own answer: a refusal of what it lacks, else libmodbus's
// reply from the station's memory. A broadcast's answer is thrown away.
Bytes Simulator::answer(const Request &request, const Bytes &frame, StationMemory &memory) {
    const uint8_t code = checkRequest(frame);
    return code != 0 ? replies_.exception(request.bytes, code) : replies_.answer(request.bytes, memory.mapping());
}

// The shaped reply to the request's connection when it is due: at once, or
// held in pending_. With --pace-baud it is due once the request and the reply
// (as RTU frames) and 3.5 characters more would have crossed the line. False
// when it could not be sent.
bool Simulator::queueReply(const Request &request, const ShapedReply &shaped) {
    Outgoing out;
    out.active = true;
    out.bytes = shaped.bytes;
    out.bytewise = shaped.bytewise;
    out.connection = request.connection;
    out.due = request.receivedAt + shaped.extraDelay;
    if (options_.paceBaud > 0) {
        const size_t characters = transport_->rtuLength(request.bytes.size()) + transport_->rtuLength(shaped.bytes.size());
        out.due += characterTime(static_cast<double>(characters) + 3.5, options_.paceBaud);
    }
    if (out.due > Clock::now()) {
        pending_ = out;
        return true;
    }
    return send(out);
}

// --- Sending ------------------------------------------------------------

bool Simulator::send(const Outgoing &out) {
    const int fd = transport_->replyFd(out.connection);
    if (fd < 0)
        return false;  // its connection is gone: nobody to send it to
    ++ledger_.stats().replies;
    ledger_.log(std::string(out.bytewise ? "tx bytewise " : "tx ") + hex(out.bytes));
    const int timeoutMs = transport_->writeStallMs();
    if (!out.bytewise)
        return writeAll(fd, out.bytes.data(), out.bytes.size(), timeoutMs);
    const auto gap = characterTime(1.0, options_.paceBaud > 0 ? options_.paceBaud : options_.baud);
    for (size_t i = 0; i < out.bytes.size(); ++i) {
        if (i > 0 && !pause(gap))
            return false;
        if (!writeAll(fd, &out.bytes[i], 1, timeoutMs))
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
                    ledger_.log("write stalled: the master takes no replies");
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
        ledger_.log(std::string("write failed: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool Simulator::pause(std::chrono::nanoseconds duration) {
    const auto until = Clock::now() + duration;
    while (!stopping_) {
        const auto now = Clock::now();
        if (until <= now)
            return true;
        const timespec ts = timeUntil(now, until);
        pollfd fd{signalFd_, POLLIN, 0};
        if (::ppoll(&fd, 1, &ts, nullptr) > 0)
            handleSignals();
    }
    return false;
}

}  // namespace brannoc::sim
