// SPDX-License-Identifier: Apache-2.0
#include "gateway/ha_classes.h"

#include <QtCore/QStringList>

namespace gateway {

namespace {

// The state classes of a sensor, as bits.
enum : unsigned { kMeasurement = 1, kTotal = 2, kTotalIncreasing = 4, kAnyState = 7, kNoState = 0 };

// One row of the table below. Both limits of a class sit together here, so a new class needs only
// a new row for the unit check and the state class check to know it.
struct NumericClass {
    const char *name;
    // The units it takes, '|' between them; an empty one is no unit at
    // all ("%|": a percentage or none); nullptr: any (a currency).
    const char *units;
    // An or of the bits above: energy has kTotal | kTotalIncreasing, which is 6, so measurement
    // (1) does not fit it. With kNoState no state class fits.
    unsigned states;
};

// Unit lists that more than one class shares, as macros so that the compiler can join them with
// other literals: speed is the speed list, a "|" and the flux list. They are undefined again after
// the table.
#define BRANNOC_HA_PRESSURE "Pa|hPa|kPa|bar|cbar|mbar|mmHg|inHg|psi"
#define BRANNOC_HA_ENERGY "J|kJ|MJ|GJ|mWh|Wh|kWh|MWh|GWh|TWh|cal|kcal|Mcal|Gcal"
#define BRANNOC_HA_VOLUME "ft³|CCF|m³|L|mL|gal|fl. oz."
#define BRANNOC_HA_SPEED "Beaufort|ft/s|in/s|m/s|km/h|kn|mph|mm/s"
#define BRANNOC_HA_FLUX "in/d|in/h|mm/d|mm/h"
#define BRANNOC_HA_DENSITY "µg/m³"

// Home Assistant's numeric device classes (a sensor's and a number's).
const NumericClass kNumericClasses[] = {
    {"apparent_power", "VA", kMeasurement},
    {"aqi", "", kMeasurement},
    {"area", "m²|cm²|km²|mm²|in²|ft²|yd²|mi²|ac|ha", kAnyState},
    {"atmospheric_pressure", BRANNOC_HA_PRESSURE, kMeasurement},
    {"battery", "%", kMeasurement},
    {"blood_glucose_concentration", "mg/dL|mmol/L", kMeasurement},
    {"carbon_dioxide", "ppm", kMeasurement},
    {"carbon_monoxide", "ppm", kMeasurement},
    {"conductivity", "S/cm|µS/cm|mS/cm", kMeasurement},
    {"current", "mA|A", kMeasurement},
    {"data_rate", "bit/s|kbit/s|Mbit/s|Gbit/s|B/s|kB/s|MB/s|GB/s|KiB/s|MiB/s|GiB/s", kMeasurement},
    {"data_size", "bit|kbit|Mbit|Gbit|B|kB|MB|GB|TB|PB|EB|ZB|YB|KiB|MiB|GiB|TiB|PiB|EiB|ZiB|YiB", kAnyState},
    {"distance", "mm|cm|m|km|in|ft|yd|mi|nmi", kAnyState},
    {"duration", "d|h|min|s|ms|μs", kAnyState},
    {"energy", BRANNOC_HA_ENERGY, kTotal | kTotalIncreasing},
    {"energy_distance", "kWh/100km|mi/kWh|km/kWh", kMeasurement},
    {"energy_storage", BRANNOC_HA_ENERGY, kMeasurement},
    {"frequency", "Hz|kHz|MHz|GHz", kMeasurement},
    {"gas", "CCF|ft³|m³|L", kTotal | kTotalIncreasing},
    {"humidity", "%", kMeasurement},
    {"illuminance", "lx", kMeasurement},
    {"irradiance", "W/m²|BTU/(h⋅ft²)", kMeasurement},
    {"moisture", "%", kMeasurement},
    {"monetary", nullptr, kTotal},
    {"nitrogen_dioxide", BRANNOC_HA_DENSITY, kMeasurement},
    {"nitrogen_monoxide", BRANNOC_HA_DENSITY, kMeasurement},
    {"nitrous_oxide", BRANNOC_HA_DENSITY, kMeasurement},
    {"ozone", BRANNOC_HA_DENSITY, kMeasurement},
    {"ph", "", kMeasurement},
    {"pm1", BRANNOC_HA_DENSITY, kMeasurement},
    {"pm10", BRANNOC_HA_DENSITY, kMeasurement},
    {"pm25", BRANNOC_HA_DENSITY, kMeasurement},
    {"power", "mW|W|kW|MW|GW|TW", kMeasurement},
    {"power_factor", "%|", kMeasurement},
    {"precipitation", "in|mm|cm", kAnyState},
    {"precipitation_intensity", BRANNOC_HA_FLUX, kMeasurement},
    {"pressure", BRANNOC_HA_PRESSURE, kMeasurement},
    {"reactive_power", "var|kvar", kMeasurement},
    {"signal_strength", "dB|dBm", kMeasurement},
    {"sound_pressure", "dB|dBA", kMeasurement},
    {"speed", BRANNOC_HA_SPEED "|" BRANNOC_HA_FLUX, kMeasurement},
    {"sulphur_dioxide", BRANNOC_HA_DENSITY, kMeasurement},
    {"temperature", "°C|°F|K", kMeasurement},
    {"volatile_organic_compounds", BRANNOC_HA_DENSITY, kMeasurement},
    {"volatile_organic_compounds_parts", "ppm|ppb", kMeasurement},
    {"voltage", "µV|mV|V|kV|MV", kMeasurement},
    {"volume", BRANNOC_HA_VOLUME, kTotal | kTotalIncreasing},
    {"volume_flow_rate", "m³/h|m³/s|ft³/min|L/h|L/min|L/s|gal/min|mL/s", kMeasurement},
    {"volume_storage", BRANNOC_HA_VOLUME, kMeasurement},
    {"water", "CCF|ft³|m³|gal|L", kTotal | kTotalIncreasing},
    {"weight", "g|kg|mg|µg|oz|lb|st", kMeasurement | kTotal | kTotalIncreasing},
    // Its state class is measurement_angle, which no project word names.
    {"wind_direction", "°", kNoState},
    {"wind_speed", BRANNOC_HA_SPEED, kMeasurement},
};

#undef BRANNOC_HA_PRESSURE
#undef BRANNOC_HA_ENERGY
#undef BRANNOC_HA_VOLUME
#undef BRANNOC_HA_SPEED
#undef BRANNOC_HA_FLUX
#undef BRANNOC_HA_DENSITY

// A sensor's classes for a date, a time or one of a list of texts: no
// register value is one of these.
const char *const kTextSensorClasses[] = {"date", "enum", "timestamp"};

const char *const kBinarySensorClasses[] = {
    "battery",  "battery_charging", "carbon_monoxide", "cold",    "connectivity", "door",   "garage_door",
    "gas",      "heat",             "light",           "lock",    "moisture",     "motion", "moving",
    "occupancy", "openingX",         "plug",            "power",   "presence",     "problem", "running",
    "safety",   "smoke",            "sound",           "tamper",  "update",       "vibration", "window",
};

const char *const kSwitchClasses[] = {"outlet", "switch"};

// Names is taken by reference so that it stays an array and the loop knows its length; by value it
// would become a bare pointer. The comparison is exact, case included.
template <typename Names>
bool named(const Names &names, const QString &name) {
    for (const char *n : names)
        if (name == QLatin1String(n)) return true;
    return false;
}

// Gives the names in the order of the table, for the messages that tell the user what a component
// takes.
template <typename Names>
QString listed(const Names &names) {
    QStringList out;
    for (const char *n : names) out << QLatin1String(n);
    return out.join(QLatin1String(", "));
}

// The pointer is into the constant table and stays valid. nullptr means an unknown name, the empty
// one included, and callers must test for it before they read units or states.
const NumericClass *numericClass(const QString &name) {
    for (const NumericClass &c : kNumericClasses)
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

// The micro sign and the Greek mu are both written for micro; Home
// Assistant takes either where its unit has one.
QString foldMicro(QString unit) { return unit.replace(QChar(0x03BC), QChar(0x00B5)); }

// split() keeps empty parts, and the table relies on it: "" gives one empty unit and "%|" gives
// "%" and an empty one, which is how a missing unit matches. Not meant for a class whose units are
// nullptr, as the result would read as no unit at all.
QStringList unitsOf(const NumericClass &c) { return QString::fromUtf8(c.units).split(QLatin1Char('|')); }

// The nullptr test must come first, or monetary would take nothing but an empty unit. Both sides
// are folded, so it does not matter which of the two micro characters the table or the given unit
// is written with.
bool unitFits(const NumericClass &c, const QString &unit) {
    if (!c.units) return true;
    for (const QString &u : unitsOf(c))
        if (foldMicro(u) == foldMicro(unit)) return true;
    return false;
}

// Called only after unitFits() has said no, so units is not nullptr here.
QString unitsText(const NumericClass &c) {
    QStringList out;
    for (const QString &u : unitsOf(c)) out << (u.isEmpty() ? QStringLiteral("no unit") : u);
    return out.join(QLatin1String(", "));
}

// An empty text means that the class fits. The name is checked before the kind of value, so a
// misspelt class on a sensor of bits is reported as unknown and not as a class on text.
QString numericRefusal(bool numeric, const QString &deviceClass, const QString &unit) {
    const NumericClass *c = numericClass(deviceClass);
    if (!c) {
        if (named(kTextSensorClasses, deviceClass))
            return QStringLiteral("%1 is a class of dates and texts, not of a register's number").arg(deviceClass);
        return QStringLiteral("%1 is no device class Home Assistant knows for a sensor or a number").arg(deviceClass);
    }
    if (!numeric) return QStringLiteral("a sensor of bits or hex words shows text, with no device class");
    // For battery with °C the message reads "Home Assistant takes battery with % only, not with
    // unit=°C". The percent sign from the table does no harm, since arg() fills the three places
    // in one pass.
    if (!unitFits(*c, unit))
        return QStringLiteral("Home Assistant takes %1 with %2 only, not with %3")
            .arg(deviceClass, unitsText(*c), unit.isEmpty() ? QStringLiteral("no unit") : QStringLiteral("unit=") + unit);
    return QString();
}

// An unknown or empty word gives 0, which haStateClassFits() turns into a refusal.
unsigned stateBit(const QString &stateClass) {
    if (stateClass == QLatin1String("measurement")) return kMeasurement;
    if (stateClass == QLatin1String("total")) return kTotal;
    if (stateClass == QLatin1String("total_increasing")) return kTotalIncreasing;
    return 0;
}

// With no device class there is nothing to restrict, so every state class fits. An unknown class
// gets none, and so do date, enum and timestamp, which are not in the numeric table.
unsigned statesOf(const QString &deviceClass) {
    if (deviceClass.isEmpty()) return kAnyState;
    const NumericClass *c = numericClass(deviceClass);
    return c ? c->states : kNoState;
}

}  // namespace

QString haComponentName(HaComponent component) {
    switch (component) {
    case HaComponent::Sensor: return QStringLiteral("sensor");
    case HaComponent::BinarySensor: return QStringLiteral("binary_sensor");
    case HaComponent::Number: return QStringLiteral("number");
    case HaComponent::Switch: return QStringLiteral("switch");
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, so a
    // compiler can warn when a new component is not handled.
    return QString();
}

// An empty result means no objection. An empty deviceClass is refused for each component, so this
// is to be asked only when a class was given. numeric and unit count for sensors and numbers
// alone: battery on a sensor needs the unit %, while on a binary_sensor the name is enough.
QString haClassRefusal(HaComponent component, bool numeric, const QString &deviceClass, const QString &unit) {
    switch (component) {
    case HaComponent::Sensor:
    case HaComponent::Number: return numericRefusal(numeric, deviceClass, unit);
    case HaComponent::BinarySensor:
        if (named(kBinarySensorClasses, deviceClass)) return QString();
        return QStringLiteral("a binary_sensor takes %1").arg(listed(kBinarySensorClasses));
    case HaComponent::Switch:
        if (named(kSwitchClasses, deviceClass)) return QString();
        return QStringLiteral("a switch takes %1").arg(listed(kSwitchClasses));
    }
    return QStringLiteral("no device class");
}

// For energy, total gives 6 & 2, which is not 0, so it fits; measurement gives 6 & 1, which is 0,
// so it does not.
bool haStateClassFits(const QString &deviceClass, const QString &stateClass) {
    const unsigned bit = stateBit(stateClass);
    return bit != 0 && (statesOf(deviceClass) & bit) != 0;
}

// Uses the same bits as haStateClassFits(), so the text offers just what that check accepts:
// energy gives "total or total_increasing", temperature "measurement" and wind_direction "none".
QString haStateClassesOf(const QString &deviceClass) {
    const unsigned states = statesOf(deviceClass);
    QStringList out;
    if (states & kMeasurement) out << QStringLiteral("measurement");
    if (states & kTotal) out << QStringLiteral("total");
    if (states & kTotalIncreasing) out << QStringLiteral("total_increasing");
    return out.isEmpty() ? QStringLiteral("none") : out.join(QLatin1String(" or "));
}

}  // namespace gateway
