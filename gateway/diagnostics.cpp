// SPDX-License-Identifier: Apache-2.0
#include "gateway/diagnostics.h"

#include "gateway/topics.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <cmath>

namespace gateway {

namespace {

// Figures to a tenth: what an operator reads, and no float noise.
QJsonValue tenths(double value) { return std::round(value * 10) / 10; }

// An exception code that was never received has no key in exception_codes, while last_answer is
// there in every case, as null until the station has answered.
QJsonObject stationObject(const host::StationCounters &s, const DiagInput &in) {
    QJsonObject o;
    for (const host::StationCounters::Count &c : s.counts()) o.insert(QLatin1String(c.first), c.second);
    QJsonObject codes;
    for (auto it = s.exceptions.cbegin(); it != s.exceptions.cend(); ++it)
        codes.insert(QString::fromLatin1(host::exceptionCodeText(it.key())), it.value());
    o.insert(QStringLiteral("exception_codes"), codes);
    // lastAnswerNs is on the link's clock, with 0 for no answer yet. To turn it into a UTC time,
    // lineNowNs and utcNowMs must be the same moment read on both clocks; a gap between the two
    // readings would shift the time published.
    o.insert(QStringLiteral("last_answer"),
             s.lastAnswerNs != 0 ? QJsonValue(isoTime(host::utcOfLineTime(s.lastAnswerNs, in.lineNowNs, in.utcNowMs)))
                                 : QJsonValue(QJsonValue::Null));
    return o;
}

}  // namespace

// in.stats must point to the run's counters: it is read without a test. The window's figures come
// ready made from DiagSchedule::take(), while stations and writes are read here as they stand
// since the start.
QByteArray diagPayload(const DiagInput &in) {
    const host::RunStats &stats = *in.stats;
    const host::WindowFigures &w = in.window;
    QJsonObject o;
    o.insert(QStringLiteral("version"), in.version);
    o.insert(QStringLiteral("time"), isoTime(in.utcNowMs));
    o.insert(QStringLiteral("uptime_s"), tenths(in.uptimeMs / 1000.0));
    o.insert(QStringLiteral("interval_s"), tenths(w.seconds));
    o.insert(QStringLiteral("cycles"), w.cycles);
    QJsonValue cycle(QJsonValue::Null);
    // A negative median stands for no figure, so cycle_ms is null and not an object of made-up
    // numbers. The busy share below follows the same rule.
    if (w.cycleMedianMs >= 0)
        cycle = QJsonObject{{QStringLiteral("median"), tenths(w.cycleMedianMs)},
                            {QStringLiteral("p99"), tenths(w.cycleP99Ms)}};
    o.insert(QStringLiteral("cycle_ms"), cycle);
    o.insert(QStringLiteral("requests"), w.requests);
    o.insert(QStringLiteral("requests_per_s"), tenths(w.requestsPerSecond));
    o.insert(QStringLiteral("line_busy_percent"),
             w.busyPercent >= 0 ? tenths(w.busyPercent) : QJsonValue(QJsonValue::Null));
    QJsonObject stations;
    for (int n = 0; n < host::RunStats::kStations; ++n) {
        const host::StationCounters s = stats.station(n);
        // A station that was sent no request is left out, which keeps the message short; a reader
        // must take a missing key as no requests.
        if (s.requests() > 0) stations.insert(QString::number(n), stationObject(s, in));
    }
    o.insert(QStringLiteral("stations"), stations);
    QJsonObject writes;
    // The loop index is the enum's value and the place in writeOutcomes at once, so the two must
    // keep the same order. Outcomes with a count of 0 are written too.
    for (int i = 0; i < host::kWriteOutcomes; ++i)
        writes.insert(QLatin1String(host::writeOutcomeWord(static_cast<host::WriteOutcome>(i))),
                      stats.writeOutcomes[static_cast<size_t>(i)]);
    o.insert(QStringLiteral("writes"), writes);
    o.insert(QStringLiteral("queues"), QJsonObject{{QStringLiteral("writes_waiting"), in.writesWaiting},
                                                   {QStringLiteral("sets_in_flight"), in.queues.setsInFlight},
                                                   {QStringLiteral("results_held"), in.queues.resultsHeld}});
    o.insert(QStringLiteral("broker"), QJsonObject{{QStringLiteral("reconnects"), in.counters.reconnects},
                                                   {QStringLiteral("dropped"), in.counters.dropped},
                                                   {QStringLiteral("denied"), in.counters.refused}});
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The window keeps its start in nanoseconds and due() divides it back to milliseconds, so steadyMs
// must come from the same clock in start(), take() and due(). Until this has run, due() is false.
void DiagSchedule::start(const host::RunStats &stats, qint64 wireBytes, qint64 steadyMs) {
    window_.start(stats, wireBytes, steadyMs * 1000000);
    started_ = true;
}

host::WindowFigures DiagSchedule::take(const host::RunStats &stats, qint64 wireBytes, qint64 steadyMs,
                                       const host::SerialSettings &line) {
    const host::WindowFigures f = window_.figures(stats, wireBytes, steadyMs * 1000000, line);
    // The next window starts from the very values the last one ended with, so no request falls
    // between two windows or into both. Being late moves the schedule: at an interval of 10 s, a
    // diag taken at 10300 ms makes the next one due at 20300 ms.
    window_.start(stats, wireBytes, steadyMs * 1000000);
    return f;
}

}  // namespace gateway
