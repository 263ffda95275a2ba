// SPDX-License-Identifier: Apache-2.0
// PREFIX/diag: how the line and the gateway are doing, as one retained
// JSON object every --diag-interval seconds (and once more at a clean
// stop): the cycle times' median and 99th percentile, the requests a
// second and the line's busy share over the interval; since the start, per
// station what its requests got (the host's stats file's station.N keys),
// the writes by outcome, and the broker's reconnects and the messages
// dropped or denied; the queues as they are; uptime and version.
//
// The run's counters cost an increment per request; what is worked out of
// them (the percentiles, the rates) is worked out here, when the diag is
// due.
#ifndef BRANNOC_GATEWAY_DIAGNOSTICS_H
#define BRANNOC_GATEWAY_DIAGNOSTICS_H

#include "gateway/delivery.h"

#include "host/run/run_stats.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace gateway {

// The gateway's queues as they are.
struct GatewayQueues {
    int setsInFlight = 0;  // sets handed to the run, their outcome not yet known
    int resultsHeld = 0;   // results waiting for the broker
};

struct DiagOptions {
    int intervalS = 10;  // 0: no diag
    QString version;
};

// What one diag says: the run's counters and a window of it, the writes
// waiting in the run, the gateway's counters and queues, and the clocks.
struct DiagInput {
    const host::RunStats *stats = nullptr;
    host::WindowFigures window;
    int writesWaiting = 0;
    GatewayQueues queues;
    BrokerCounters counters;  // gateway/delivery.h
    qint64 uptimeMs = 0;
    qint64 utcNowMs = 0;
    qint64 lineNowNs = 0;  // the link's clock now (host::lineClockNow), for each station's last answer
    QString version;
};

// The JSON object of PREFIX/diag (docs/gateway.md, Diagnostics).
QByteArray diagPayload(const DiagInput &in);

// When a diag is due, and the window it covers: from the last one handed
// out (or the start) to now, on the gateway's steady clock.
class DiagSchedule {
public:
    void setOptions(const DiagOptions &options) { options_ = options; }
    const DiagOptions &options() const { return options_; }
    void start(const host::RunStats &stats, qint64 wireBytes, qint64 steadyMs);
    bool due(qint64 steadyMs) const {
        return options_.intervalS > 0 && started_ && steadyMs - window_.startNs() / 1000000 >= options_.intervalS * 1000LL;
    }
    bool started() const { return started_ && options_.intervalS > 0; }
    // The window's figures up to now, and the next window begins.
    host::WindowFigures take(const host::RunStats &stats, qint64 wireBytes, qint64 steadyMs,
                             const host::SerialSettings &line);

private:
    DiagOptions options_;
    host::StatsWindow window_;
    bool started_ = false;
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_DIAGNOSTICS_H
