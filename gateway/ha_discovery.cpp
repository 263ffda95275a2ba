// SPDX-License-Identifier: Apache-2.0
#include "gateway/ha_discovery.h"

#include "host/project/value_format.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cmath>

namespace gateway {

namespace {

// Home Assistant's smallest number step.
constexpr double kSmallestStep = 0.001;
// Beyond this a double holds whole numbers only: nothing to round.
constexpr double kWholeDoubles = 9007199254740992.0;  // 2^53

bool isNumeric(host::ValueFormat format) {
    return format != host::ValueFormat::Bit && format != host::ValueFormat::Hex;
}

// Why a sensor of bits or hex words takes no unit or class: Home Assistant
// shows its state as text.
const char kTextSensor[] = "a sensor of bits or hex words shows text";

QJsonObject availability(const QString &topic) {
    return QJsonObject{{QStringLiteral("topic"), topic},
                       {QStringLiteral("payload_available"), QStringLiteral("online")},
                       {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
}

// The places of a step: 0 for 1, 1 for 0.1 or 0.5, 3 for 0.001.
int placesOf(double step) {
    for (int places = 0; places < 9; ++places) {
        const double x = step * std::pow(10.0, places);
        if (std::abs(x - std::round(x)) <= 1e-9 * std::max(1.0, x)) return places;
    }
    return 9;
}

// v at the given places, rounded up or down unless it is there already
// but for the noise of its computation (-32768 x 0.1 is -3276.8000000000002).
double roundOutward(double v, int places, bool up) {
    const double f = std::pow(10.0, places);
    const double x = v * f;
    if (std::abs(x) >= kWholeDoubles) return v;
    const double nearest = std::round(x);
    if (std::abs(x - nearest) <= 1e-9 * std::max(1.0, std::abs(x))) return nearest / f;
    return (up ? std::ceil(x) : std::floor(x)) / f;
}

QString note(const host::ProjectVar &var, const QString &word, const QString &why) {
    return QStringLiteral("project line %1: %2: %3: %4; Home Assistant is not told it")
        .arg(var.line).arg(var.label, word, why);
}

// unit=: a number's, or a sensor's of numbers.
QString takeUnit(const host::ProjectVar &var, HaComponent component, QStringList *notes) {
    const QString &unit = var.terms.unit;
    if (unit.isEmpty()) return QString();
    if (component == HaComponent::Number || (component == HaComponent::Sensor && isNumeric(var.format))) return unit;
    const QString why = component == HaComponent::Sensor
                            ? QLatin1String(kTextSensor) + QStringLiteral(", with no unit")
                            : QStringLiteral("a %1 has no unit").arg(haComponentName(component));
    *notes << note(var, QStringLiteral("unit=") + unit, why);
    return QString();
}

// class=: one the component takes, beside the unit announced.
QString takeDeviceClass(const host::ProjectVar &var, HaComponent component, const QString &unit, QStringList *notes) {
    const QString &deviceClass = var.terms.deviceClass;
    if (deviceClass.isEmpty()) return QString();
    const bool numeric = component == HaComponent::Number || isNumeric(var.format);
    const QString refusal = haClassRefusal(component, numeric, deviceClass, unit);
    if (refusal.isEmpty()) return deviceClass;
    *notes << note(var, QStringLiteral("class=") + deviceClass, refusal);
    return QString();
}

// state=: a sensor's of numbers, of one its device class takes; without
// it such a sensor is a measurement where its class takes one.
QString takeStateClass(const host::ProjectVar &var, HaComponent component, const QString &deviceClass,
                       QStringList *notes) {
    const QString &given = var.terms.stateClass;
    const bool numericSensor = component == HaComponent::Sensor && isNumeric(var.format);
    if (given.isEmpty()) {
        const QString measurement = QStringLiteral("measurement");
        return numericSensor && haStateClassFits(deviceClass, measurement) ? measurement : QString();
    }
    const QString word = QStringLiteral("state=") + given;
    if (!numericSensor) {
        *notes << note(var, word,
                       component == HaComponent::Sensor
                           ? QLatin1String(kTextSensor) + QStringLiteral(", with no state class")
                           : QStringLiteral("a %1 has no state class (a sensor has)").arg(haComponentName(component)));
        return QString();
    }
    if (!haStateClassFits(deviceClass, given)) {
        *notes << note(var, word,
                       QStringLiteral("a sensor of class %1 takes %2").arg(deviceClass, haStateClassesOf(deviceClass)));
        return QString();
    }
    return given;
}

// How the entity reads its state from the topic's payload: the plain one
// as it is (empty: no template), or the value of the JSON one; value
// `index` of a variable of several values (a JSON array); a hex word's
// 0x1A2B as the number a number takes.
QString stateTemplate(const host::ProjectVar &var, int index, bool jsonPayload) {
    QString value = jsonPayload ? QStringLiteral("value_json.value") : QString();
    if (var.valueCount > 1)
        value = (jsonPayload ? value : QStringLiteral("value_json")) + QStringLiteral("[%1]").arg(index);
    else if (var.writable && var.format == host::ValueFormat::Hex)
        value = (jsonPayload ? value : QStringLiteral("value")) + QStringLiteral(" | int(base=16)");
    return value.isEmpty() ? QString() : QStringLiteral("{{ %1 }}").arg(value);
}

void insertTyping(QJsonObject *j, const HaTyping &t) {
    if (!t.unit.isEmpty()) j->insert(QStringLiteral("unit_of_measurement"), t.unit);
    if (!t.deviceClass.isEmpty()) j->insert(QStringLiteral("device_class"), t.deviceClass);
    if (!t.stateClass.isEmpty()) j->insert(QStringLiteral("state_class"), t.stateClass);
    if (t.precision >= 0) j->insert(QStringLiteral("suggested_display_precision"), t.precision);
}

}  // namespace

HaComponent haComponent(const host::ProjectVar &var) {
    if (var.valueCount > 1) return HaComponent::Sensor;
    if (var.format == host::ValueFormat::Bit) return var.writable ? HaComponent::Switch : HaComponent::BinarySensor;
    return var.writable ? HaComponent::Number : HaComponent::Sensor;
}

HaTyping haTyping(const host::ProjectVar &var) {
    const HaComponent component = haComponent(var);
    HaTyping t;
    t.unit = takeUnit(var, component, &t.notes);
    t.deviceClass = takeDeviceClass(var, component, t.unit, &t.notes);
    t.stateClass = takeStateClass(var, component, t.deviceClass, &t.notes);
    if (component == HaComponent::Sensor && isNumeric(var.format)) t.precision = var.terms.decimals;
    return t;
}

HaNumberRange haNumberRange(const host::ProjectVar &var) {
    const host::ValueRange raw = host::valueRange(var.format);
    const host::VarTerms &terms = var.terms;
    HaNumberRange r;
    double step = raw.whole ? std::abs(terms.scale) : 0;
    if (terms.decimals >= 0) step = std::max(step, std::pow(10.0, -terms.decimals));
    r.step = std::max(step, kSmallestStep);
    const double a = raw.min * terms.scale + terms.offset;
    const double b = raw.max * terms.scale + terms.offset;
    r.min = std::min(a, b);
    r.max = std::max(a, b);
    if (terms.scaled() || terms.decimals >= 0) {
        const int places = terms.decimals >= 0 ? terms.decimals : placesOf(r.step);
        r.min = roundOutward(r.min, places, false);
        r.max = roundOutward(r.max, places, true);
    }
    return r;
}

QStringList haNotes(const host::ProjectVar &var) {
    QStringList notes = haTyping(var).notes;
    if (haEntityCount(var) == 0)
        notes << QStringLiteral("project line %1: %2 holds %3 values, more than Home Assistant is told of (%4); "
                                "its topic carries them")
                     .arg(var.line).arg(var.label).arg(var.valueCount).arg(kHaMaxValues);
    return notes;
}

// A variable with more than kHaMaxValues values gets no entities at all, rather than entities for
// its first few.
int haEntityCount(const host::ProjectVar &var) {
    if (var.valueCount < 1 || var.valueCount > kHaMaxValues) return 0;
    return var.valueCount;
}

// Keeps a-z, 0-9 and '_', folds A-Z to lower case and turns other characters into '_'. If that or
// the cut loses something, eight hex digits of the text's SHA-1 are added, so "Tank 1" and
// "Tank-1" do not both end as "tank_1". The result depends on the text alone and so stays the same
// from run to run.
QString haId(const QString &text) {
    QString id;
    // The 9 is for '_' and the eight hash digits, which come after the cut; an id can be that much
    // longer than kHaIdLength.
    id.reserve(qMin(text.size(), kHaIdLength) + 9);
    // Empty text counts as lossy, so it still gets an id: '_' and the hash.
    bool lossy = text.isEmpty();
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_') {
            id += c;
        } else if (u >= 'A' && u <= 'Z') {
            // Folding case is not marked as lossy: "Motor" and "motor" give the same id, and
            // haCheckIds reports the clash.
            id += QChar(u + ('a' - 'A'));
        } else {
            id += QLatin1Char('_');
            lossy = true;
        }
    }
    if (id.size() > kHaIdLength) {
        id.truncate(kHaIdLength);
        lossy = true;
    }
    if (lossy)
        id += QLatin1Char('_') +
              QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    return id;
}

// Label "level" at station 3 with four values gives "s3_level_2" for index 2 when perStation is
// set. A single value has no index suffix.
QString haObjectId(const host::ProjectVar &var, int index, bool perStation) {
    QString id = haId(var.label);
    if (perStation) id = QStringLiteral("s%1_").arg(var.station) + id;
    if (var.valueCount > 1) id += QStringLiteral("_%1").arg(index);
    return id;
}

HaConfig haConfig(const host::ProjectVar &var, int index, const QString &topic, const HaOptions &o) {
    const HaComponent component = haComponent(var);
    HaConfig c;
    c.component = haComponentName(component);
    const QString node = haId(o.prefix);
    const QString object = haObjectId(var, index, o.perStation);
    c.topic = QStringLiteral("%1/%2/%3/%4/config").arg(o.discoveryPrefix, c.component, node, object);
    if (component == HaComponent::BinarySensor)
        c.retiredTopic = QStringLiteral("%1/sensor/%2/%3/config").arg(o.discoveryPrefix, node, object);

    QString name = var.label;
    if (o.perStation) name = QStringLiteral("@%1 ").arg(var.station) + name;
    if (var.valueCount > 1) name += QStringLiteral("[%1]").arg(index);

    QJsonObject j;
    j.insert(QStringLiteral("name"), name);
    j.insert(QStringLiteral("unique_id"), node + QLatin1Char('_') + object);
    j.insert(QStringLiteral("state_topic"), topic);
    j.insert(QStringLiteral("json_attributes_topic"), topic + QStringLiteral("/meta"));
    j.insert(QStringLiteral("availability"),
             QJsonArray{availability(o.prefix + QStringLiteral("/status")),
                        availability(QStringLiteral("%1/@%2/status").arg(o.prefix).arg(var.station))});
    j.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
    j.insert(QStringLiteral("device"),
             QJsonObject{{QStringLiteral("identifiers"), QJsonArray{QStringLiteral("brannoc-gateway:") + o.prefix}},
                         {QStringLiteral("name"), QStringLiteral("%1 on %2").arg(o.prefix, o.line)},
                         {QStringLiteral("model"), QStringLiteral("brannoc-gateway")},
                         {QStringLiteral("sw_version"), o.version}});
    j.insert(QStringLiteral("origin"), QJsonObject{{QStringLiteral("name"), QStringLiteral("brannoc-gateway")},
                                                   {QStringLiteral("sw_version"), o.version}});
    insertTyping(&j, haTyping(var));
    const QString state = stateTemplate(var, index, o.jsonPayload);
    if (!state.isEmpty()) j.insert(QStringLiteral("value_template"), state);

    switch (component) {
    case HaComponent::Sensor: break;
    case HaComponent::BinarySensor:
        j.insert(QStringLiteral("payload_on"), QStringLiteral("1"));
        j.insert(QStringLiteral("payload_off"), QStringLiteral("0"));
        break;
    case HaComponent::Switch:
        j.insert(QStringLiteral("command_topic"), topic + QStringLiteral("/set"));
        j.insert(QStringLiteral("payload_on"), QStringLiteral("1"));
        j.insert(QStringLiteral("payload_off"), QStringLiteral("0"));
        j.insert(QStringLiteral("state_on"), QStringLiteral("1"));
        j.insert(QStringLiteral("state_off"), QStringLiteral("0"));
        break;
    case HaComponent::Number: {
        const HaNumberRange range = haNumberRange(var);
        j.insert(QStringLiteral("command_topic"), topic + QStringLiteral("/set"));
        j.insert(QStringLiteral("min"), range.min);
        j.insert(QStringLiteral("max"), range.max);
        j.insert(QStringLiteral("step"), range.step);
        // A hex word's set takes the decimal Home Assistant sends too.
        j.insert(QStringLiteral("mode"), QStringLiteral("box"));
        break;
    }
    }
    c.payload = QJsonDocument(j).toJson(QJsonDocument::Compact);
    return c;
}

// Different labels can meet in one id: a single value "a_1" and element 1 of an array "a" both
// give "a_1". The check stops at the first clash and leaves *error untouched when there is none.
bool haCheckIds(const QVector<host::ProjectVar> &vars, bool perStation, QString *error) {
    QHash<QString, int> seen;  // object id: the variable
    for (int i = 0; i < vars.size(); ++i) {
        // A variable without entities is skipped, so its label cannot clash.
        const int count = haEntityCount(vars[i]);
        for (int k = 0; k < count; ++k) {
            const QString id = haObjectId(vars[i], k, perStation);
            const auto found = seen.constFind(id);
            // The elements of one variable differ in their index suffix, so a hit here is always
            // another, earlier variable.
            if (found != seen.constEnd()) {
                const host::ProjectVar &other = vars[found.value()];
                *error = QStringLiteral("project line %1: the label %2 gives the Home Assistant id %3, which the "
                                        "label %4 of line %5 gives too: give one of them another label")
                             .arg(vars[i].line).arg(vars[i].label, id, other.label).arg(other.line);
                return false;
            }
            seen.insert(id, i);
        }
    }
    return true;
}

}  // namespace gateway
