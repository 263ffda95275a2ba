// SPDX-License-Identifier: Apache-2.0
#include "sim/rtu_transport.h"

#include "sim/line_settings.h"

#include <algorithm>
#include <limits>

namespace brannoc::sim {

namespace {

using namespace std::chrono_literals;

// A frame that stops short is given up after this much silence on the line, or
// 3.5 character times when that is longer. Serial adapters hand bytes over in
// bursts, so the strict 3.5-character gap would cut frames apart.
constexpr auto kMinimumSilence = 20ms;

// Why the assembler gave bytes up, as the log says it.
std::string whyIgnored(Piece::Kind kind) {
    switch (kind) {
    case Piece::Kind::BadCrc: return "bad CRC: ";
    case Piece::Kind::CutShort: return "frame cut short: ";
    case Piece::Kind::TooLong: return "no frame is that long: ";
    case Piece::Kind::Frame: break;
    }
    return "";
}

}  // namespace

RtuTransport::RtuTransport(Framing framing, int baud, Ledger &ledger)
    : assembler_(framing, std::max<Clock::duration>(kMinimumSilence, characterTime(3.5, baud))), ledger_(ledger) {}

std::optional<Transport::Clock::time_point> RtuTransport::wakeAt(bool replyWaiting, Clock::time_point now) const {
    std::optional<Clock::time_point> wake = replyWaiting ? std::nullopt : assembler_.silenceDue();
    if (const auto again = lookAgainAt(now))
        wake = wake ? std::min(*wake, *again) : *again;
    return wake;
}

void RtuTransport::watch(bool replyWaiting, Clock::time_point now, std::vector<pollfd> &fds) {
    const int fd = replyWaiting ? -1 : listeningFd(now);
    if (fd >= 0)
        fds.push_back({fd, POLLIN, 0});
}

void RtuTransport::read(const pollfd *fds, size_t count, Clock::time_point now) {
    if (count > 0 && fds[0].revents != 0)
        readable(now);
}

void RtuTransport::takeRequests(Clock::time_point now, const Serve &serve) {
    while (std::optional<Piece> piece = assembler_.take(now)) {
        if (piece->kind != Piece::Kind::Frame) {
            ledger_.ignore(whyIgnored(piece->kind) + hex(piece->bytes));
            continue;
        }
        if (!serve(Request{piece->bytes, -1, now}))
            return;
    }
}

ReadEnd RtuTransport::readInto(int fd, Clock::time_point now) {
    return readAvailable(
        fd, [] { return std::numeric_limits<size_t>::max(); },  // all there is
        [this, now](const uint8_t *bytes, size_t length) { assembler_.add(bytes, length, now); });
}

}  // namespace brannoc::sim
