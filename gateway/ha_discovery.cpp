// SPDX-License-Identifier: Apache-2.0
#include "gateway/ha_discovery.h"

#include "host/project/value_format.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace gateway {

namespace {

// Home Assistant's smallest number step, for f32.
constexpr double kFloatStep = 0.001;

bool isNumericSensor(host::ValueFormat format) {
    return format != host::ValueFormat::Bit && format != host::ValueFormat::Hex;
}

QJsonObject availability(const QString &topic) {
    return QJsonObject{{QStringLiteral("topic"), topic},
                       {QStringLiteral("payload_available"), QStringLiteral("online")},
                       {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
}

}  // namespace

int haEntityCount(const host::ProjectVar &var) {
    if (var.valueCount < 1 || var.valueCount > kHaMaxValues) return 0;
    return var.valueCount;
}

QString haId(const QString &text) {
    QString id;
    id.reserve(qMin(text.size(), kHaIdLength) + 9);
    bool lossy = text.isEmpty();
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_') {
            id += c;
        } else if (u >= 'A' && u <= 'Z') {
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

QString haObjectId(const host::ProjectVar &var, int index, bool perStation) {
    QString id = haId(var.label);
    if (perStation) id = QStringLiteral("s%1_").arg(var.station) + id;
    if (var.valueCount > 1) id += QStringLiteral("_%1").arg(index);
    return id;
}

HaConfig haConfig(const host::ProjectVar &var, int index, const QString &topic, const HaOptions &o) {
    const bool several = var.valueCount > 1;
    const bool bit = var.format == host::ValueFormat::Bit;
    HaConfig c;
    c.component = several || !var.writable ? QStringLiteral("sensor")
                  : bit                    ? QStringLiteral("switch")
                                           : QStringLiteral("number");
    const QString node = haId(o.prefix);
    const QString object = haObjectId(var, index, o.perStation);
    c.topic = QStringLiteral("%1/%2/%3/%4/config").arg(o.discoveryPrefix, c.component, node, object);

    QString name = var.label;
    if (o.perStation) name = QStringLiteral("@%1 ").arg(var.station) + name;
    if (several) name += QStringLiteral("[%1]").arg(index);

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

    if (c.component == QLatin1String("sensor")) {
        if (several) j.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json[%1] }}").arg(index));
        if (isNumericSensor(var.format)) j.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
    } else if (c.component == QLatin1String("switch")) {
        j.insert(QStringLiteral("command_topic"), topic + QStringLiteral("/set"));
        j.insert(QStringLiteral("payload_on"), QStringLiteral("1"));
        j.insert(QStringLiteral("payload_off"), QStringLiteral("0"));
        j.insert(QStringLiteral("state_on"), QStringLiteral("1"));
        j.insert(QStringLiteral("state_off"), QStringLiteral("0"));
    } else {
        const host::ValueRange range = host::valueRange(var.format);
        j.insert(QStringLiteral("command_topic"), topic + QStringLiteral("/set"));
        j.insert(QStringLiteral("min"), range.min);
        j.insert(QStringLiteral("max"), range.max);
        j.insert(QStringLiteral("step"), range.whole ? 1.0 : kFloatStep);
        j.insert(QStringLiteral("mode"), QStringLiteral("box"));
        // The topic shows a hex word as 0x1A2B; a set takes it in decimal
        // too, as Home Assistant sends it.
        if (var.format == host::ValueFormat::Hex)
            j.insert(QStringLiteral("value_template"), QStringLiteral("{{ value | int(base=16) }}"));
    }
    c.payload = QJsonDocument(j).toJson(QJsonDocument::Compact);
    return c;
}

bool haCheckIds(const QVector<host::ProjectVar> &vars, bool perStation, QString *error) {
    QHash<QString, int> seen;  // object id: the variable
    for (int i = 0; i < vars.size(); ++i) {
        const int count = haEntityCount(vars[i]);
        for (int k = 0; k < count; ++k) {
            const QString id = haObjectId(vars[i], k, perStation);
            const auto found = seen.constFind(id);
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
