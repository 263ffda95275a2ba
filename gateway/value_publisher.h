// SPDX-License-Identifier: Apache-2.0
// The project's values as the gateway publishes them, apart from the
// broker: which message of which variable is due, and its payload. Each
// variable has its value on TOPIC and its meta on TOPIC/meta, both
// retained; with --group station each station has PREFIX/@N/values, one
// JSON object of all its variables.
//
// A variable is looked at (looked) after a reply that changed a block it
// comes from, or a block of it given up, or its station's state, as raw
// values: it is formatted only when its raw values changed, and published
// when its text changed by more than its deadband (plant units; 0: any
// change). A quality that changes publishes at once: the meta, the value's
// JSON payload (which carries the quality) and the station's group.
// Nothing else is published again until the next connect or, with a
// heartbeat, once the variable's last message is that old. So a plant that
// stands still sends nothing, and what a change costs does not grow with
// the project: the messages due wait in a queue of their own (each
// variable once), and the heartbeat's in the order their last messages
// went, so that no turn looks at every variable.
//
// The payloads (docs/gateway.md):
//   plain  TOPIC: the value as the live view shows it (21.5, 0x1A2B, a
//          JSON array of several)
//   json   TOPIC: {"value":21.5,"unit":"°C","quality":"good","time":...,
//          "last_good":...}; a value that is not a finite number is the
//          string "nan", "inf" or "-inf", and its quality (when the read is
//          good or split) "nan" or "inf"
//   meta   TOPIC/meta: {"address":...,"station":...,"format":...,"count":...,
//          "writable":...,"unit":...,"quality":...,"last_good":...}
//   group  PREFIX/@N/values: {"time":...,"values":{LEVEL:VALUE,...},
//          "quality":{LEVEL:QUALITY,...}}, LEVEL the variable's topic level
//          (a value never read has no entry in values)
// A value never read has no value message, no JSON payload and no entry in
// a group's values: only its meta (quality unknown, last_good null).
#ifndef BRANNOC_GATEWAY_VALUE_PUBLISHER_H
#define BRANNOC_GATEWAY_VALUE_PUBLISHER_H

#include "host/project/plan_book.h"
#include "host/project/project_file.h"
#include "host/run/value_quality.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <functional>

namespace gateway {

enum class PayloadKind { Plain, Json };

struct PublishOptions {
    PayloadKind payload = PayloadKind::Plain;
    bool groupByStation = false;  // --group station
    qint64 heartbeatMs = 0;       // --heartbeat; 0: none
};

class ValuePublisher {
public:
    // Hands a message to the client, retained.
    using Send = std::function<void(const QByteArray &topic, const QByteArray &payload)>;

    // The variables with their topics and stations: stationOf[i] indexes
    // stationNumbers (sorted), the stations of the plan.
    void setUp(const PublishOptions &options, const QString &prefix, const QVector<host::ProjectVar> &vars,
               const QStringList &topics, const QVector<int> &stationOf, const QVector<int> &stationNumbers);

    // A look at the variable at utcMs (a block it comes from read or
    // given up): its raw values (PlanBook::peek), its quality then, and
    // when its blocks were last read well (the end of the last cycle that
    // read them well, UTC; 0: never), which a value no longer good keeps as
    // its last_good.
    void looked(int var, const host::ShownValue &peeked, host::Quality quality, qint64 lastGoodMs, qint64 utcMs);
    // The line or the station changed at utcMs (the port lost or back, a
    // station silent): the quality then (QualityTrack::lineChanged).
    void lineChanged(int var, host::Quality quality, qint64 lastGoodMs, qint64 utcMs);
    // When the variable's blocks were last read well (UTC ms; 0: never), as
    // the front end knows it: a message handed later says that as its
    // last_good while the value is good, not the time of the last look.
    void setLastGoodSource(std::function<qint64(int var)> lastGoodOf) { lastGoodOf_ = std::move(lastGoodOf); }
    // Connected (again): every retained message is due, for a broker that
    // lost them.
    void connected();
    // Messages wait to be handed (a heartbeat aside).
    bool due() const { return dueCount_ > 0 || stationsDueCount_ > 0; }
    // A heartbeat may make messages due at any flush.
    bool heartbeatOn() const { return o_.heartbeatMs > 0; }
    // Hands the messages due to send, at most budget of them (the rest wait
    // for the next call); steadyMs is the gateway's clock, for the
    // heartbeat, and utcMs the time a heartbeat's messages say. Returns how
    // many it handed.
    int flush(int budget, qint64 steadyMs, qint64 utcMs, const Send &send);

private:
    struct Var {
        QByteArray topic;  // UTF-8
        QByteArray metaTopic;
        int station = 0;  // index of stations_
        QByteArray key;   // the group's key: the topic level, as JSON
        host::QualityTrack quality;
        QByteArray raw;       // the raw values last looked at; empty: never known
        bool heldBack = false;  // raw's texts within the deadband of those published
        // As published (or due): the texts, their numbers for the
        // deadband, the value as JSON (with --payload json or --group
        // station only), and whether one is no finite number (0: none, 1:
        // nan, 2: an infinity).
        bool hasValue = false;
        QStringList texts;
        QVector<double> numbers;
        QByteArray json;
        int notFinite = 0;
        qint64 seenMs = 0;  // UTC: when its values and quality were last looked at
        qint64 sentMs = 0;  // steady: when its value (or meta) was last handed on
        bool valueDue = false;
        bool metaDue = true;
        bool queued = false;  // in due_
        // The heartbeat's queue: the variables in the order their last
        // messages went (-1: the end).
        int beatPrev = -1;
        int beatNext = -1;
    };
    struct Station {
        QByteArray groupTopic;
        bool due = true;
        bool queued = false;  // in stationsDue_
        qint64 seenMs = 0;
    };
    void seen(int var, qint64 utcMs);
    void stillGood(Var &v, qint64 lastGoodMs);
    void refreshGood(int var);
    std::function<qint64(int)> lastGoodOf_;
    // Takes the raw values' texts when they moved beyond the deadband, or
    // always when force: the value is then due.
    void consider(int var, bool force);
    void qualityChanged(int var);
    void markDue(int var);
    void markStationDue(int station);
    void heartbeat(qint64 steadyMs, qint64 utcMs);
    void beatToBack(int var);
    QString payloadQuality(const Var &v) const;
    QByteArray valuePayload(int var) const;
    QByteArray metaPayload(int var) const;
    QByteArray groupPayload(int station) const;

    PublishOptions o_;
    QVector<host::ProjectVar> project_;
    QVector<Var> vars_;
    QVector<Station> stations_;
    QVector<QVector<int>> stationVars_;
    // The variables and stations with messages due, each once, in the
    // order they became due: rings of the size of what they hold.
    QVector<int> due_;
    int dueHead_ = 0;
    int dueCount_ = 0;
    QVector<int> stationsDue_;
    int stationsDueHead_ = 0;
    int stationsDueCount_ = 0;
    int beatHead_ = -1;
    int beatTail_ = -1;
};

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_VALUE_PUBLISHER_H
