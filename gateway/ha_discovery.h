// SPDX-License-Identifier: Apache-2.0
// Home Assistant's MQTT discovery, apart from the broker: what the gateway
// announces for a variable, as the config topic
// DISCOVERY/COMPONENT/NODE/OBJECT/config and its retained JSON payload.
//
// - A variable of one bit: a binary_sensor, or a switch when the project
//   marks it rw (commanded on TOPIC/set); "1" is on and "0" off.
// - A variable of one word value: a sensor, or a number when the project
//   marks it rw, commanded on TOPIC/set, its min, max and step those of
//   the plant value (haNumberRange).
// - A variable of several values (at most kHaMaxValues): a sensor for each
//   value, `{{ value_json[i] }}` of the JSON array on the topic. A set
//   writes every value of such a variable at once, and a Home Assistant
//   number or switch would send one, so these are sensors even when
//   writable (the set topic takes them from other clients). A variable of
//   more values is not announced; its topic carries them all the same.
//
// The project's words type the entity (haTyping): unit= its unit, class=
// its device class, state= a sensor's state class, decimals= a sensor's
// display precision; a word the component does not take, or a class Home
// Assistant would refuse beside the unit, is left out with a note naming
// the project line (haNotes).
//
// The state Home Assistant reads is the plain payload of TOPIC, or with
// HaOptions::jsonPayload the "value" of its JSON payload (value_template).
//
// Every entity is available while the gateway's status and its station's
// status (PREFIX/@STATION/status) both say online, carries the variable's
// meta as its attributes, and belongs to one device: the gateway's line,
// identified by the topic prefix, with the gateway's version.
#ifndef BRANNOC_GATEWAY_HA_DISCOVERY_H
#define BRANNOC_GATEWAY_HA_DISCOVERY_H

#include "gateway/ha_classes.h"
#include "host/project/project_file.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace gateway {

struct HaOptions {
    bool enabled = false;
    QString discoveryPrefix = QStringLiteral("homeassistant");
    QString prefix = QStringLiteral("brannoc");  // the gateway's topic prefix
    bool perStation = false;
    QString line;     // the line's name, for the device
    QString version;  // the gateway's version, for the device and the origin
    // The values' payload is the JSON object {"value":...,"quality":...}
    // (--payload json), whose value the entities read, not the plain one.
    bool jsonPayload = false;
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

// The component a variable's entities are (every entity of a variable of
// several values is a sensor).
HaComponent haComponent(const host::ProjectVar &var);

// What the project's words make of the entity, for its component: empty
// where nothing is announced. `notes` says, for each word left out, why.
struct HaTyping {
    QString unit;         // unit_of_measurement (a number's or a numeric sensor's)
    QString deviceClass;  // device_class
    QString stateClass;   // state_class (a numeric sensor's)
    int precision = -1;   // suggested_display_precision (a numeric sensor's), -1: none
    QStringList notes;
};
HaTyping haTyping(const host::ProjectVar &var);

// A number's range in plant units: the raw format's ends as the project's
// scale and offset show them (shown = raw x scale + offset), rounded
// outward to the places published (decimals=, or the places of the step)
// so that every value the topic carries lies within it; the step is the
// scale (1 for a whole format without one, 0.001 for f32), or 10^-decimals
// where that is coarser, and never below 0.001, Home Assistant's smallest.
// A set beyond the raw range is refused by the gateway as ever.
struct HaNumberRange {
    double min = 0;
    double max = 0;
    double step = 1;
};
HaNumberRange haNumberRange(const host::ProjectVar &var);

// The lines the gateway logs at the start for a variable: each word of
// its project line that Home Assistant is not told, and why; a variable
// of more values than are announced.
QStringList haNotes(const host::ProjectVar &var);

struct HaConfig {
    QString component;  // "sensor", "binary_sensor", "number", "switch"
    QString topic;      // DISCOVERY/COMPONENT/NODE/OBJECT/config
    QByteArray payload; // JSON
    // The config topic of the same entity as a sensor, as the gateway
    // announced a bit before it announced bits as binary sensors: cleared
    // (an empty retained message) so that no stale entity is left; empty
    // for every other entity.
    QString retiredTopic;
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
