// SPDX-License-Identifier: Apache-2.0
// What Home Assistant's MQTT integration takes of a device class, per
// component: a binary sensor and a switch have device classes of their
// own; a sensor and a number share the numeric ones, each of which takes
// some units only (a sensor announced with a class and a unit the class
// does not take is refused whole by Home Assistant) and, on a sensor, some
// state classes only. The names and units are Home Assistant's of 2025;
// a class added later is not known here, and is not announced.
#ifndef BRANNOC_GATEWAY_HA_CLASSES_H
#define BRANNOC_GATEWAY_HA_CLASSES_H

#include <QtCore/QString>

namespace gateway {

enum class HaComponent { Sensor, BinarySensor, Number, Switch };

// "sensor", "binary_sensor", "number", "switch": the component in a
// discovery topic.
QString haComponentName(HaComponent component);

// Why an entity of the component with this state (`numeric`: a number, not
// a text such as 0x1A2B) and unit (empty: none) cannot take the device
// class; empty when it can.
QString haClassRefusal(HaComponent component, bool numeric, const QString &deviceClass, const QString &unit);

// True when a sensor of the device class (empty: none) takes the state
// class (measurement, total, total_increasing).
bool haStateClassFits(const QString &deviceClass, const QString &stateClass);

// The state classes a sensor of the device class takes, for a message:
// "measurement", "total or total_increasing", "none".
QString haStateClassesOf(const QString &deviceClass);

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_HA_CLASSES_H
