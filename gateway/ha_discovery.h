// SPDX-License-Identifier: Apache-2.0
// Home Assistant's MQTT discovery, apart from the broker: what the gateway
// announces for a variable, as the config topic
// DISCOVERY/COMPONENT/NODE/OBJECT/config and its retained JSON payload.
//
// - A variable of one value the project does not mark rw: a sensor on the
//   variable's topic.
// - A writable variable of one word value: a number, commanded on
//   TOPIC/set, its min, max and step from the format's range (s16 -32768 to
//   32767, u16 and hex 0 to 65535, f32 the finite floats in steps of 0.001).
// - A writable variable of one bit: a switch, "1" on and "0" off.
// - A variable of several values (at most kHaMaxValues): a sensor for each
//   value, `{{ value_json[i] }}` of the JSON array on the topic. A set
//   writes every value of such a variable at once, and a Home Assistant
//   number or switch would send one, so these are sensors even when
//   writable (the set topic takes them from other clients). A variable of
//   more values is not announced; its topic carries them all the same.
//
// Every entity is available while the gateway's status and its station's
// status (PREFIX/@STATION/status) both say online, carries the variable's
// meta as its attributes, and belongs to one device: the gateway's line,
// identified by the topic prefix.
#ifndef BRANNOC_GATEWAY_HA_DISCOVERY_H
#define BRANNOC_GATEWAY_HA_DISCOVERY_H

#include "host/project/project_file.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

namespace gateway {

struct HaOptions {
    bool enabled = false;
    QString discoveryPrefix = QStringLiteral("homeassistant");
    QString prefix = QStringLiteral("brannoc");  // the gateway's topic prefix
    bool perStation = false;
    QString line;     // the line's name, for the device
    QString version;  // the gateway's version, for the device and the origin
};

// A variable of more values than this is not announced.
constexpr int kHaMaxValues = 32;
// The longest id made of a text before its hash.
constexpr int kHaIdLength = 64;

// The entities a variable is announced as: one for a single value, one per
// value up to kHaMaxValues values, none beyond.
int haEntityCount(const host::ProjectVar &var);

// A text as an id Home Assistant takes in a discovery topic, of [a-z0-9_]:
// letters made lower case, every other character '_'; when a character was
// replaced or the text is longer than kHaIdLength (cut there) or empty,
// '_' and the first 8 hex digits of the text's SHA-1 (UTF-8) follow, so
// that "tank level" and "tank-level" stay two ids.
QString haId(const QString &text);

// The object id of entity `index` of the variable: haId(label), after
// "s" STATION "_" in per-station mode, and "_" INDEX for a variable of
// several values.
QString haObjectId(const host::ProjectVar &var, int index, bool perStation);

struct HaConfig {
    QString component;  // "sensor", "number", "switch"
    QString topic;      // DISCOVERY/COMPONENT/NODE/OBJECT/config
    QByteArray payload; // JSON
};

// Entity `index` (0 <= index < haEntityCount(var)) of the variable whose
// topic is `topic`.
HaConfig haConfig(const host::ProjectVar &var, int index, const QString &topic, const HaOptions &options);

// False with a message naming both variables when two entities of the
// project would have one object id (labels that differ only in case, or a
// label such as "t_0" beside a variable "t" of several values).
bool haCheckIds(const QVector<host::ProjectVar> &vars, bool perStation, QString *error);

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_HA_DISCOVERY_H
