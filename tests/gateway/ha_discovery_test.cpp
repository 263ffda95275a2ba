// SPDX-License-Identifier: Apache-2.0
// What the gateway announces to Home Assistant for a variable: the config
// topic and the JSON fields, against literals (the hashes in the ids are
// sha1sum's; the device classes, their units and state classes are Home
// Assistant's own lists, written out by hand).
#include "gateway/ha_discovery.h"

#include "host/project/value_format.h"
#include "host/project/var_terms.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

namespace {

using gateway::HaOptions;
using host::ProjectVar;
using host::ValueFormat;

ProjectVar var(const char *label, ValueFormat format, bool writable, int count = 1, int station = 1, int line = 1) {
    ProjectVar v;
    v.line = line;
    v.station = station;
    v.family = format == ValueFormat::Bit ? QStringLiteral("M") : QStringLiteral("D");
    v.addressText = QStringLiteral("100");
    v.label = QString::fromUtf8(label);
    v.format = format;
    v.formatGiven = true;
    v.valueCount = count;
    // Derived from the count so that the two fields agree; a test that changed valueCount
    // afterwards would have to set this again.
    v.units = count * host::unitsPerValue(format);
    v.writable = writable;
    return v;
}

// The variable with the key=value words of a project line, as the project
// file takes them.
ProjectVar withWords(ProjectVar v, const char *words) {
    // One list for the whole call, handed to takeVarTerm with each word, so words are taken in the
    // context of those before them.
    QStringList seen;
    // Words are separated by spaces, so a value in the tables cannot contain one. An empty string
    // gives no words and returns the variable as it came.
    for (const QString &word : QString::fromUtf8(words).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        QString error;
        // EXPECT rather than ASSERT, because a googletest ASSERT cannot be used in a function that
        // returns a value. A refused word is reported with its error text and the loop goes on to
        // the next one. The terms land in the by-value copy, so the caller's variable is
        // unchanged.
        EXPECT_TRUE(host::takeVarTerm(word, v.format, &v.terms, &seen, &error)) << error.toStdString();
    }
    return v;
}

// The discovery prefix and jsonPayload are left at their defaults, which the tests rely on: topics
// start with homeassistant and templates read the plain payload. A test that needs something else
// sets the field on the copy it gets back.
HaOptions options(const char *prefix = "gw", bool perStation = false) {
    HaOptions o;
    o.enabled = true;
    o.prefix = QString::fromUtf8(prefix);
    o.perStation = perStation;
    o.line = QStringLiteral("/dev/ttyS0");
    o.version = QStringLiteral("1.0.0");
    return o;
}

// A parse error is recorded but does not stop the test: the result is then an empty object, and
// the checks on its keys fail after it. A payload that is valid JSON but not an object comes back
// empty too.
QJsonObject json(const QByteArray &payload) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << payload.constData();
    return doc.object();
}

QString q(const char *text) { return QString::fromUtf8(text); }
// A key that is not there gives an undefined value rather than an error, so lookups can be chained
// into nested objects without checks in between.
QJsonValue at(const QJsonObject &j, const char *key) { return j.value(QLatin1String(key)); }
// Gives "" for an undefined value and for one that is not a string. An expected "" in the tables
// below therefore means no string under that key; where the absence of the key itself matters, the
// tests ask contains().
std::string s(const QJsonValue &v) { return v.toString().toStdString(); }

// The state topic comes from the caller and is not worked out from the variable, so a test has to
// pass one that fits its label and prefix itself.
gateway::HaConfig config(const ProjectVar &v, int index, const char *topic, const HaOptions &o) {
    return gateway::haConfig(v, index, q(topic), o);
}

// Pins the whole shape of one announcement. The prefix gw and the label limit become the last two
// levels of the topic before config, and the same two joined by an underscore are the unique_id.
TEST(HaDiscovery, AReadOnlyWordIsASensorOnItsTopicAvailableWithTheGatewayAndItsStation) {
    const gateway::HaConfig c = config(var("limit", ValueFormat::S16, false), 0, "gw/limit", options());
    EXPECT_EQ(c.topic.toStdString(), "homeassistant/sensor/gw/limit/config");
    const QJsonObject j = json(c.payload);
    EXPECT_EQ(s(at(j, "name")), "limit");
    EXPECT_EQ(s(at(j, "unique_id")), "gw_limit");
    EXPECT_EQ(s(at(j, "state_topic")), "gw/limit");
    EXPECT_EQ(s(at(j, "json_attributes_topic")), "gw/limit/meta");
    EXPECT_EQ(s(at(j, "state_class")), "measurement");
    // A command topic would offer the user a control for a word that cannot be written, and the
    // plain payload of a single signed word needs no template.
    EXPECT_FALSE(j.contains(QLatin1String("command_topic")));
    EXPECT_FALSE(j.contains(QLatin1String("value_template")));
    const QJsonArray availability = at(j, "availability").toArray();
    // ASSERT, since the loop below indexes both entries and would be meaningless with another
    // count.
    ASSERT_EQ(availability.size(), 2);
    // The order is part of the check: the gateway's own status first, then that of the variable's
    // station.
    const char *topics[] = {"gw/status", "gw/@1/status"};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject a = availability[i].toObject();
        EXPECT_EQ(s(at(a, "topic")), topics[i]);
        EXPECT_EQ(s(at(a, "payload_available")), "online");
        EXPECT_EQ(s(at(a, "payload_not_available")), "offline");
    }
    // With all, Home Assistant shows the entity as available when both topics say online; losing
    // either the gateway or the station is enough to grey it out.
    EXPECT_EQ(s(at(j, "availability_mode")), "all");
    const QJsonObject device = at(j, "device").toObject();
    // The device is identified by the topic prefix, so entities announced under one prefix are
    // grouped as one device.
    EXPECT_EQ(at(device, "identifiers").toArray(), QJsonArray{QStringLiteral("brannoc-gateway:gw")});
    EXPECT_EQ(s(at(device, "name")), "gw on /dev/ttyS0");
    EXPECT_EQ(s(at(device, "sw_version")), "1.0.0");
    EXPECT_EQ(s(at(at(j, "origin").toObject(), "name")), "brannoc-gateway");
}

// Beyond comparing the range with literals, the test feeds both ends back into the parser for
// written values, so that the box in Home Assistant does not offer a number the gateway would
// refuse.
TEST(HaDiscovery, AWritableWordIsANumberWithItsFormatsRange) {
    struct Row {
        ValueFormat format;
        double min, max, step;
    };
    const Row rows[] = {
        {ValueFormat::S16, -32768, 32767, 1},
        {ValueFormat::U16, 0, 65535, 1},
        {ValueFormat::Hex, 0, 65535, 1},
        {ValueFormat::U32, 0, 4294967295.0, 1},
        {ValueFormat::S32, -2147483648.0, 2147483647, 1},
        // The largest finite float, and Home Assistant's smallest step.
        {ValueFormat::F32, -3.4028234663852886e38, 3.4028234663852886e38, 0.001},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(host::valueFormatName(r.format).toStdString());
        const gateway::HaConfig c = config(var("sp", r.format, true), 0, "gw/sp", options());
        EXPECT_EQ(c.topic.toStdString(), "homeassistant/number/gw/sp/config");
        const QJsonObject j = json(c.payload);
        EXPECT_EQ(s(at(j, "command_topic")), "gw/sp/set");
        EXPECT_EQ(s(at(j, "state_topic")), "gw/sp");
        // Compared without a tolerance: the bound has to survive being written as JSON and read
        // back as the same double. The whole-number bounds are far below 2^53 and so are exact.
        EXPECT_EQ(at(j, "min").toDouble(), r.min);
        EXPECT_EQ(at(j, "max").toDouble(), r.max);
        EXPECT_EQ(at(j, "step").toDouble(), r.step);
        EXPECT_EQ(s(at(j, "mode")), "box");
        // The topic shows a hex word as 0x1A2B, which a number reads as
        // base 16.
        EXPECT_EQ(s(at(j, "value_template")), r.format == ValueFormat::Hex ? "{{ value | int(base=16) }}" : "");
        // Every value in the range is one a set takes.
        for (const double edge : {r.min, r.max}) {
            // Fresh for each edge, so neither the bytes nor the error text of one value carries
            // over into the next.
            QByteArray bytes;
            QString error;
            // 17 significant digits bring a double back exactly. With the default of 6, 4294967295
            // would be written as 4.29497e+09, which is 4294970000 and outside the range of U32.
            EXPECT_TRUE(host::appendTypedValue(r.format, host::WordParse::Strict, QString::number(edge, 'g', 17),
                                               &bytes, &error))
                << edge << " " << error.toStdString();
        }
    }
}

// The writable flag alone picks the component here. A switch needs both pairs: payload_on and
// payload_off are what it sends to the set topic, state_on and state_off what it compares the
// state with.
TEST(HaDiscovery, BitsAreASwitchWhenWritableAndABinarySensorOtherwise) {
    const QJsonObject sw = json(config(var("pump", ValueFormat::Bit, true), 0, "gw/pump", options()).payload);
    EXPECT_EQ(config(var("pump", ValueFormat::Bit, true), 0, "gw/pump", options()).topic.toStdString(),
              "homeassistant/switch/gw/pump/config");
    EXPECT_EQ(s(at(sw, "command_topic")), "gw/pump/set");
    EXPECT_EQ(s(at(sw, "state_topic")), "gw/pump");
    EXPECT_EQ(s(at(sw, "payload_on")), "1");
    EXPECT_EQ(s(at(sw, "payload_off")), "0");
    EXPECT_EQ(s(at(sw, "state_on")), "1");
    EXPECT_EQ(s(at(sw, "state_off")), "0");

    // Kept as a whole config, since the topic, the payload and retiredTopic are each checked.
    const gateway::HaConfig alarm = config(var("alarm", ValueFormat::Bit, false), 0, "gw/alarm", options());
    EXPECT_EQ(alarm.topic.toStdString(), "homeassistant/binary_sensor/gw/alarm/config");
    const QJsonObject bs = json(alarm.payload);
    EXPECT_EQ(s(at(bs, "state_topic")), "gw/alarm");
    EXPECT_EQ(s(at(bs, "payload_on")), "1");
    EXPECT_EQ(s(at(bs, "payload_off")), "0");
    EXPECT_FALSE(bs.contains(QLatin1String("command_topic")));
    EXPECT_FALSE(bs.contains(QLatin1String("state_class")));
    // The sensor it was announced as before is cleared, and nothing else is.
    EXPECT_EQ(alarm.retiredTopic.toStdString(), "homeassistant/sensor/gw/alarm/config");
    // An empty retiredTopic means there is nothing to clear. The writable bit and the read-only
    // number are the neighbouring cases that must not get one.
    EXPECT_TRUE(config(var("pump", ValueFormat::Bit, true), 0, "gw/pump", options()).retiredTopic.isEmpty());
    EXPECT_TRUE(config(var("w", ValueFormat::U16, false), 0, "gw/w", options()).retiredTopic.isEmpty());

    // A read-only hex word is a sensor of text: no state class, which
    // would make Home Assistant refuse 0x1A2B.
    const gateway::HaConfig c = config(var("x", ValueFormat::Hex, false), 0, "gw/x", options());
    EXPECT_EQ(c.component.toStdString(), "sensor");
    const QJsonObject j = json(c.payload);
    EXPECT_FALSE(j.contains(QLatin1String("state_class")));
    EXPECT_FALSE(j.contains(QLatin1String("command_topic")));
}

// The range is the raw range times the scale plus the offset: 65535 x 0.01 - 1 = 654.35. For whole
// formats the step is the coarsest of the scale's size, the step the decimals allow and 0.001;
// without a scale it is 1. A float has no raw step, so scale=2 leaves it at 0.001 and decimals=1
// makes it 0.1.
TEST(HaDiscovery, AScaledWritableWordIsANumberOfItsPlantRange) {
    struct Row {
        ValueFormat format;
        const char *words;
        double min, max, step;
    };
    const Row rows[] = {
        // 65535 x 0.1; the step is the scale.
        {ValueFormat::U16, "scale=0.1", 0, 6553.5, 0.1},
        {ValueFormat::S16, "scale=0.1 decimals=1", -3276.8, 3276.7, 0.1},
        // decimals=0 is coarser than the scale: whole steps, and the ends
        // rounded outward to what is published (-3276.8 shows as -3277).
        {ValueFormat::S16, "scale=0.1 decimals=0", -3277, 3277, 1},
        // decimals=3 is finer than the scale, which stays the step.
        {ValueFormat::S16, "scale=0.5 decimals=3", -16384, 16383.5, 0.5},
        {ValueFormat::U16, "scale=0.01 offset=-1 decimals=2", -1, 654.35, 0.01},
        // A negative scale turns the range round.
        {ValueFormat::S16, "scale=-0.5", -16383.5, 16384, 0.5},
        {ValueFormat::U32, "scale=0.001", 0, 4294967.295, 0.001},
        // Finer than Home Assistant's smallest step: 0.001, and the end
        // 6.5535 rounded out to it.
        {ValueFormat::U16, "scale=0.0001", 0, 6.554, 0.001},
        {ValueFormat::U16, "offset=-40", -40, 65495, 1},
        // No scale: decimals do not make a whole format's step finer.
        {ValueFormat::U16, "decimals=2", 0, 65535, 1},
        {ValueFormat::F32, "decimals=1", -3.4028234663852886e38, 3.4028234663852886e38, 0.1},
        {ValueFormat::F32, "scale=2", -6.805646932770577e38, 6.805646932770577e38, 0.001},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(host::valueFormatName(r.format).toStdString() + " " + r.words);
        // The words are parsed against the variable's own format, so the variable has to be built
        // first.
        const ProjectVar v = withWords(var("sp", r.format, true), r.words);
        const QJsonObject j = json(config(v, 0, "gw/sp", options()).payload);
        // Compared exactly, so rounding noise from the multiplication would show here. For
        // scale=-0.5 the minimum comes from the largest raw value, 32767 x -0.5 = -16383.5, and
        // the maximum from the smallest.
        EXPECT_EQ(at(j, "min").toDouble(), r.min);
        EXPECT_EQ(at(j, "max").toDouble(), r.max);
        EXPECT_EQ(at(j, "step").toDouble(), r.step);
    }
}

// A word that does not suit the entity is left out of the payload and explained by haNotes, while
// the entity is still announced with the rest. Each row checks both halves, so a rule changed in
// one place and not in the other fails.
TEST(HaDiscovery, TheProjectsWordsTypeTheEntity) {
    struct Row {
        ValueFormat format;
        bool writable;
        const char *words;
        const char *component;
        // An empty string expects that the payload carries no such text.
        const char *unit, *deviceClass, *stateClass;
        // -1 expects no precision in the payload; it matches the default passed to toInt below.
        int precision;
        const char *note;  // in the note of a word left out; "" for none
    };
    const Row rows[] = {
        {ValueFormat::S16, false, "scale=0.1 unit=°C decimals=1 class=temperature state=measurement", "sensor", "°C",
         "temperature", "measurement", 1, ""},
        // Without state=, a sensor of numbers is a measurement where its
        // class takes one.
        {ValueFormat::U16, false, "", "sensor", "", "", "measurement", -1, ""},
        {ValueFormat::U32, false, "unit=kWh class=energy", "sensor", "kWh", "energy", "", -1, ""},
        {ValueFormat::U32, false, "unit=kWh class=energy state=total_increasing", "sensor", "kWh", "energy",
         "total_increasing", -1, ""},
        {ValueFormat::U32, false, "unit=h class=duration every=1min state=total_increasing", "sensor", "h",
         "duration", "total_increasing", -1, ""},
        {ValueFormat::U16, false, "unit=m³/h class=volume_flow_rate", "sensor", "m³/h", "volume_flow_rate",
         "measurement", -1, ""},
        {ValueFormat::U16, false, "unit=ppm class=carbon_dioxide", "sensor", "ppm", "carbon_dioxide", "measurement",
         -1, ""},
        // Either micro: the micro sign and the Greek mu.
        {ValueFormat::U16, false, "unit=µs class=duration", "sensor", "µs", "duration", "measurement", -1, ""},
        {ValueFormat::U16, false, "unit=μV class=voltage", "sensor", "μV", "voltage", "measurement", -1, ""},
        // A class that takes no unit.
        {ValueFormat::U16, false, "class=aqi", "sensor", "", "aqi", "measurement", -1, ""},
        {ValueFormat::U16, false, "unit=% class=power_factor", "sensor", "%", "power_factor", "measurement", -1, ""},
        {ValueFormat::U16, false, "class=power_factor", "sensor", "", "power_factor", "measurement", -1, ""},
        // A unit a class does not take: Home Assistant would refuse the
        // whole sensor; it is announced with the unit and without the class.
        {ValueFormat::S16, false, "unit=C class=temperature", "sensor", "C", "", "measurement", -1,
         "class=temperature: Home Assistant takes temperature with °C, °F, K only, not with unit=C"},
        {ValueFormat::U16, false, "unit=m3/h class=volume_flow_rate", "sensor", "m3/h", "", "measurement", -1,
         "not with unit=m3/h"},
        {ValueFormat::S16, false, "class=temperature", "sensor", "", "", "measurement", -1, "not with no unit"},
        {ValueFormat::U16, false, "unit=ppm class=aqi", "sensor", "ppm", "", "measurement", -1,
         "takes aqi with no unit only"},
        // A class of another component, of dates, or none at all.
        {ValueFormat::U16, false, "class=door", "sensor", "", "", "measurement", -1,
         "class=door: door is no device class Home Assistant knows for a sensor or a number"},
        {ValueFormat::U32, false, "class=timestamp", "sensor", "", "", "measurement", -1,
         "timestamp is a class of dates and texts"},
        // A state class its device class does not take.
        {ValueFormat::S16, false, "unit=°C class=temperature state=total_increasing", "sensor", "°C", "temperature",
         "", -1, "state=total_increasing: a sensor of class temperature takes measurement"},
        {ValueFormat::U32, false, "unit=kWh class=energy state=measurement", "sensor", "kWh", "energy", "", -1,
         "takes total or total_increasing"},
        // A number: unit and class, no state class, no display precision.
        {ValueFormat::S16, true, "scale=0.1 unit=°C decimals=1 class=temperature", "number", "°C", "temperature", "",
         -1, ""},
        {ValueFormat::U16, true, "unit=bar class=pressure state=measurement", "number", "bar", "pressure", "", -1,
         "state=measurement: a number has no state class (a sensor has)"},
        {ValueFormat::U16, true, "unit=bar class=door", "number", "bar", "", "", -1, "door is no device class"},
        // Bits: their own classes, no unit or state class.
        {ValueFormat::Bit, false, "class=problem", "binary_sensor", "", "problem", "", -1, ""},
        {ValueFormat::Bit, false, "class=running", "binary_sensor", "", "running", "", -1, ""},
        {ValueFormat::Bit, false, "class=temperature", "binary_sensor", "", "", "", -1,
         "class=temperature: a binary_sensor takes battery, battery_charging"},
        {ValueFormat::Bit, false, "unit=°C", "binary_sensor", "", "", "", -1, "unit=°C: a binary_sensor has no unit"},
        {ValueFormat::Bit, false, "state=measurement", "binary_sensor", "", "", "", -1,
         "a binary_sensor has no state class"},
        {ValueFormat::Bit, true, "class=outlet", "switch", "", "outlet", "", -1, ""},
        {ValueFormat::Bit, true, "class=switch", "switch", "", "switch", "", -1, ""},
        {ValueFormat::Bit, true, "class=running", "switch", "", "", "", -1, "a switch takes outlet, switch"},
        // A hex word's sensor shows text.
        {ValueFormat::Hex, false, "unit=V class=voltage state=measurement", "sensor", "", "", "", -1,
         "unit=V: a sensor of bits or hex words shows text, with no unit"},
        {ValueFormat::Hex, false, "class=voltage", "sensor", "", "", "", -1,
         "class=voltage: a sensor of bits or hex words shows text, with no device class"},
        {ValueFormat::Hex, false, "state=measurement", "sensor", "", "", "", -1,
         "state=measurement: a sensor of bits or hex words shows text, with no state class"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(host::valueFormatName(r.format).toStdString() + (r.writable ? " rw " : " ") + r.words);
        ProjectVar v = withWords(var("t", r.format, r.writable, 1, 1, 9), r.words);
        const gateway::HaConfig c = config(v, 0, "gw/t", options());
        EXPECT_EQ(c.component.toStdString(), r.component);
        const QJsonObject j = json(c.payload);
        EXPECT_EQ(s(at(j, "unit_of_measurement")), r.unit);
        EXPECT_EQ(s(at(j, "device_class")), r.deviceClass);
        EXPECT_EQ(s(at(j, "state_class")), r.stateClass);
        // toInt returns its argument when the key is absent, which keeps a missing precision apart
        // from a real 0.
        EXPECT_EQ(at(j, "suggested_display_precision").toInt(-1), r.precision);
        // The notes need the variable alone, without topic or options, so they can be had without
        // building a config.
        const QStringList notes = gateway::haNotes(v);
        if (*r.note == 0) {
            EXPECT_TRUE(notes.isEmpty()) << notes.join(QLatin1Char('\n')).toStdString();
        } else {
            // Ends the whole test, later rows included: with no notes the search and the prefix
            // loop below would have nothing to say.
            ASSERT_FALSE(notes.isEmpty());
            // A substring search over the joined notes, so a row quotes just the telling part of a
            // message and does not care which note holds it.
            EXPECT_NE(notes.join(QLatin1Char('\n')).indexOf(QString::fromUtf8(r.note)), -1)
                << notes.join(QLatin1Char('\n')).toStdString();
            // Each note names the project line and the variable.
            for (const QString &n : notes)
                EXPECT_TRUE(n.startsWith(QLatin1String("project line 9: t: "))) << n.toStdString();
        }
    }
}

// haClassRefusal returns an empty string for a pair it accepts and the reason otherwise. The
// refused units are mostly near misses, such as m2 for m², VAr for kvar's plain unit or hPa's "Pa
// " with a trailing blank, so a comparison that ignored case or blanks would be caught.
TEST(HaDiscovery, EveryNumericClassTakesItsUnitsAndNoOther) {
    // A unit of each class as Home Assistant lists it, and one it does not.
    struct Row {
        const char *deviceClass, *unit, *other;
    };
    const Row rows[] = {
        {"apparent_power", "VA", "W"},      {"area", "m²", "m2"},          {"atmospheric_pressure", "hPa", "Pa "},
        {"battery", "%", "V"},              {"blood_glucose_concentration", "mmol/L", "mg"},
        {"carbon_monoxide", "ppm", "ppb"},  {"conductivity", "µS/cm", "S"}, {"current", "mA", "mAh"},
        {"data_rate", "Mbit/s", "Mbps"},    {"data_size", "GiB", "Gb"},     {"distance", "nmi", "NM"},
        {"duration", "min", "minutes"},     {"energy", "Gcal", "kW"},       {"energy_distance", "kWh/100km", "km"},
        {"energy_storage", "Wh", "Ah"},     {"frequency", "GHz", "rpm"},    {"gas", "CCF", "gal"},
        {"humidity", "%", "g/m³"},          {"illuminance", "lx", "lux"},   {"irradiance", "W/m²", "W"},
        {"moisture", "%", "mm"},            {"ozone", "µg/m³", "ppm"},      {"pm25", "µg/m³", "mg/m³"},
        {"power", "kW", "BTU/h"},           {"precipitation", "mm", "mm/h"},
        {"precipitation_intensity", "mm/h", "mm"},                          {"pressure", "psi", "atm"},
        {"reactive_power", "kvar", "VAr"},  {"signal_strength", "dBm", "%"}, {"sound_pressure", "dBA", "dBm"},
        {"speed", "mm/d", "m/min"},         {"temperature", "K", "°K"},      {"voltage", "MV", "Vrms"},
        {"volatile_organic_compounds_parts", "ppb", "µg/m³"},                {"volume", "fl. oz.", "m³/h"},
        {"volume_flow_rate", "L/min", "l/min"}, {"volume_storage", "mL", "Wh"}, {"water", "gal", "mL"},
        {"weight", "st", "t"},              {"wind_direction", "°", "deg"}, {"wind_speed", "Beaufort", "in/d"},
    };
    for (const Row &r : rows) {
        // Sensors and numbers are held to the same answers for these units, so both go through
        // each row.
        for (const gateway::HaComponent component : {gateway::HaComponent::Sensor, gateway::HaComponent::Number}) {
            EXPECT_EQ(gateway::haClassRefusal(component, true, q(r.deviceClass), q(r.unit)).toStdString(), "")
                << r.deviceClass << " " << r.unit;
            // Checks that there is a reason, not its wording; the table of the previous test
            // covers the texts.
            EXPECT_NE(gateway::haClassRefusal(component, true, q(r.deviceClass), q(r.other)).toStdString(), "")
                << r.deviceClass << " " << r.other;
        }
    }
    // A currency is any unit.
    EXPECT_EQ(gateway::haClassRefusal(gateway::HaComponent::Sensor, true, q("monetary"), q("EUR")).toStdString(), "");
}
// Writable or not, several values become read-only sensors, one for each index. They share one
// state topic, and each picks its own element of the JSON array published there: index 2 reads
// value_json[2].
TEST(HaDiscovery, AVariableOfSeveralValuesIsASensorPerValueEvenWhenWritable) {
    const ProjectVar trio = var("trio", ValueFormat::U16, true, 3);
    // The loop below asks for the indexes 0 to 2, which are valid only if the count is 3.
    ASSERT_EQ(gateway::haEntityCount(trio), 3);
    QStringList uniqueIds;
    for (int i = 0; i < 3; ++i) {
        const gateway::HaConfig c = config(trio, i, "gw/trio", options());
        EXPECT_EQ(c.topic.toStdString(), "homeassistant/sensor/gw/trio_" + std::to_string(i) + "/config");
        const QJsonObject j = json(c.payload);
        EXPECT_EQ(s(at(j, "name")), "trio[" + std::to_string(i) + "]");
        EXPECT_EQ(s(at(j, "state_topic")), "gw/trio");
        EXPECT_EQ(s(at(j, "value_template")), "{{ value_json[" + std::to_string(i) + "] }}");
        EXPECT_FALSE(j.contains(QLatin1String("command_topic")));
        uniqueIds << at(j, "unique_id").toString();
    }
    // The index is part of the unique_id; without it the three sensors would collide, as Home
    // Assistant requires the id to be unique.
    EXPECT_EQ(uniqueIds, (QStringList{q("gw_trio_0"), q("gw_trio_1"), q("gw_trio_2")}));
    // 32 values are the most that are announced. One more gives no entities at all rather than the
    // first 32, so a caller must be ready for a count of 0.
    EXPECT_EQ(gateway::haEntityCount(var("w", ValueFormat::U16, false, 32)), 32);
    EXPECT_EQ(gateway::haEntityCount(var("w", ValueFormat::U16, false, 33)), 0);
}

// In the table, an empty plain template means the payload is the state as it stands. The base 16
// conversion belongs to the number entity: the writable mask has it, while the read-only status is
// shown as text and the two-value masks become sensors, so neither converts.
TEST(HaDiscovery, TheStateIsThePlainPayloadOrTheValueOfTheJsonOne) {
    // The JSON payload: {"value":21.5,"unit":"°C","quality":"good",...},
    // its value an array for several values, a string for a hex word.
    struct Row {
        ProjectVar v;
        int index;
        const char *plain, *json;
    };
    const Row rows[] = {
        {var("t", ValueFormat::S16, false), 0, "", "{{ value_json.value }}"},
        {var("sp", ValueFormat::S16, true), 0, "", "{{ value_json.value }}"},
        {var("flag", ValueFormat::Bit, true), 0, "", "{{ value_json.value }}"},
        {var("alarm", ValueFormat::Bit, false), 0, "", "{{ value_json.value }}"},
        {var("status", ValueFormat::Hex, false), 0, "", "{{ value_json.value }}"},
        {var("mask", ValueFormat::Hex, true), 0, "{{ value | int(base=16) }}", "{{ value_json.value | int(base=16) }}"},
        {var("trio", ValueFormat::U16, false, 3), 2, "{{ value_json[2] }}", "{{ value_json.value[2] }}"},
        {var("masks", ValueFormat::Hex, true, 2), 1, "{{ value_json[1] }}", "{{ value_json.value[1] }}"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.v.label.toStdString());
        HaOptions o = options();
        EXPECT_EQ(s(at(json(config(r.v, r.index, "gw/x", o).payload), "value_template")), r.plain);
        // Same variable, index and topic as before with just this flag changed, so a difference in
        // the template comes from the payload format.
        o.jsonPayload = true;
        EXPECT_EQ(s(at(json(config(r.v, r.index, "gw/x", o).payload), "value_template")), r.json);
    }
}

// Each replaced character becomes one underscore, and the two Chinese characters give two, so
// characters are counted and not their UTF-8 bytes. The eight hex digits are the start of a SHA-1.
// Lower-casing alone adds no hash, as D100 shows, whereas a shortened text and an empty one do get
// it.
TEST(HaDiscovery, IdsAreLowerCaseWordCharactersWithAHashWhereCharactersWereReplaced) {
    struct Row {
        const char *text, *id;
    };
    const Row rows[] = {
        {"setpoint", "setpoint"},
        {"D100", "d100"},
        {"Tank Level", "tank_level_46cb4dfe"},
        {"$odd+name", "_odd_name_cd3baf83"},
        {"plant/line1", "plant_line1_10e02e2c"},
        {"温度", "___d3bea9ef"},
        {"", "_da39a3ee"},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",  // 70
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx_bbaad84b"},
    };
    for (const Row &r : rows) EXPECT_EQ(gateway::haId(QString::fromUtf8(r.text)).toStdString(), r.id) << r.text;
}

// The station goes into the name as @2 and into the ids as s2_, which keeps equal labels of two
// stations apart. The prefix appears in two forms: made into an id with its hash in the discovery
// topic and unique_id, but unchanged, slash included, in the MQTT topics and the device
// identifier.
TEST(HaDiscovery, PerStationEntitiesNameTheirStationAndHangOnItsStatus) {
    HaOptions o = options("plant/line1", true);
    o.discoveryPrefix = QStringLiteral("ha");
    // The station is given twice, as the variable's field and inside the topic, and the two must
    // agree.
    const gateway::HaConfig c = config(var("temp", ValueFormat::U16, true, 1, 2), 0, "plant/line1/@2/temp", o);
    EXPECT_EQ(c.topic.toStdString(), "ha/number/plant_line1_10e02e2c/s2_temp/config");
    const QJsonObject j = json(c.payload);
    EXPECT_EQ(s(at(j, "name")), "@2 temp");
    EXPECT_EQ(s(at(j, "unique_id")), "plant_line1_10e02e2c_s2_temp");
    EXPECT_EQ(s(at(j, "command_topic")), "plant/line1/@2/temp/set");
    EXPECT_EQ(s(at(at(j, "availability").toArray()[0].toObject(), "topic")), "plant/line1/status");
    EXPECT_EQ(s(at(at(j, "availability").toArray()[1].toObject(), "topic")), "plant/line1/@2/status");
    EXPECT_EQ(at(at(j, "device").toObject(), "identifiers").toArray(), QJsonArray{QStringLiteral("brannoc-gateway:plant/line1")});
}

// Two entities with one id would overwrite each other's config topic, so haCheckIds has to find
// them beforehand. It must compare the ids of the entities and not the labels, as the rows show.
TEST(HaDiscovery, TwoEntitiesOfOneIdAreFound) {
    struct Row {
        QVector<ProjectVar> vars;
        bool perStation, good;
    };
    // Temp and temp fall together once lower-cased. The two-value t yields t_0 and t_1, the first
    // of which is the other variable's id. Tank level and tank-level both turn into tank_level,
    // but their hashes of the original text differ. Equal labels pass when the station is part of
    // the id.
    const Row rows[] = {
        {{var("Temp", ValueFormat::U16, false, 1, 1, 3), var("temp", ValueFormat::U16, false, 1, 1, 7)}, false, false},
        {{var("t", ValueFormat::U16, false, 2, 1, 3), var("t_0", ValueFormat::U16, false, 1, 1, 7)}, false, false},
        {{var("tank level", ValueFormat::U16, false), var("tank-level", ValueFormat::U16, false)}, false, true},
        {{var("temp", ValueFormat::U16, false, 1, 1), var("temp", ValueFormat::U16, false, 1, 2)}, true, true},
    };
    for (const Row &r : rows) {
        QString error;
        EXPECT_EQ(gateway::haCheckIds(r.vars, r.perStation, &error), r.good) << r.vars[1].label.toStdString();
        if (!r.good) {
            EXPECT_NE(error.indexOf(QLatin1String("project line 7")), -1) << error.toStdString();
            EXPECT_NE(error.indexOf(QLatin1String("line 3")), -1) << error.toStdString();
        }
    }
}

}  // namespace
