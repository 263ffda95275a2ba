// SPDX-License-Identifier: Apache-2.0
// What the gateway announces to Home Assistant for a variable: the config
// topic and the JSON fields, against literals (the hashes in the ids are
// sha1sum's).
#include "gateway/ha_discovery.h"

#include "host/project/value_format.h"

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
    v.units = count * host::unitsPerValue(format);
    v.writable = writable;
    return v;
}

HaOptions options(const char *prefix = "gw", bool perStation = false) {
    HaOptions o;
    o.enabled = true;
    o.prefix = QString::fromUtf8(prefix);
    o.perStation = perStation;
    o.line = QStringLiteral("/dev/ttyS0");
    o.version = QStringLiteral("1.0.0");
    return o;
}

QJsonObject json(const QByteArray &payload) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << payload.constData();
    return doc.object();
}

QString q(const char *text) { return QString::fromUtf8(text); }
QJsonValue at(const QJsonObject &j, const char *key) { return j.value(QLatin1String(key)); }
std::string s(const QJsonValue &v) { return v.toString().toStdString(); }

gateway::HaConfig config(const ProjectVar &v, int index, const char *topic, const HaOptions &o) {
    return gateway::haConfig(v, index, q(topic), o);
}

TEST(HaDiscovery, AReadOnlyWordIsASensorOnItsTopicAvailableWithTheGatewayAndItsStation) {
    const gateway::HaConfig c = config(var("limit", ValueFormat::S16, false), 0, "gw/limit", options());
    EXPECT_EQ(c.topic.toStdString(), "homeassistant/sensor/gw/limit/config");
    const QJsonObject j = json(c.payload);
    EXPECT_EQ(s(at(j, "name")), "limit");
    EXPECT_EQ(s(at(j, "unique_id")), "gw_limit");
    EXPECT_EQ(s(at(j, "state_topic")), "gw/limit");
    EXPECT_EQ(s(at(j, "json_attributes_topic")), "gw/limit/meta");
    EXPECT_EQ(s(at(j, "state_class")), "measurement");
    EXPECT_FALSE(j.contains(QLatin1String("command_topic")));
    EXPECT_FALSE(j.contains(QLatin1String("value_template")));
    const QJsonArray availability = at(j, "availability").toArray();
    ASSERT_EQ(availability.size(), 2);
    const char *topics[] = {"gw/status", "gw/@1/status"};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject a = availability[i].toObject();
        EXPECT_EQ(s(at(a, "topic")), topics[i]);
        EXPECT_EQ(s(at(a, "payload_available")), "online");
        EXPECT_EQ(s(at(a, "payload_not_available")), "offline");
    }
    EXPECT_EQ(s(at(j, "availability_mode")), "all");
    const QJsonObject device = at(j, "device").toObject();
    EXPECT_EQ(at(device, "identifiers").toArray(), QJsonArray{QStringLiteral("brannoc-gateway:gw")});
    EXPECT_EQ(s(at(device, "name")), "gw on /dev/ttyS0");
    EXPECT_EQ(s(at(device, "sw_version")), "1.0.0");
    EXPECT_EQ(s(at(at(j, "origin").toObject(), "name")), "brannoc-gateway");
}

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
        EXPECT_EQ(at(j, "min").toDouble(), r.min);
        EXPECT_EQ(at(j, "max").toDouble(), r.max);
        EXPECT_EQ(at(j, "step").toDouble(), r.step);
        EXPECT_EQ(s(at(j, "mode")), "box");
        // The topic shows a hex word as 0x1A2B, which a number reads as
        // base 16.
        EXPECT_EQ(s(at(j, "value_template")), r.format == ValueFormat::Hex ? "{{ value | int(base=16) }}" : "");
        // Every value in the range is one a set takes.
        for (const double edge : {r.min, r.max}) {
            QByteArray bytes;
            QString error;
            EXPECT_TRUE(host::appendTypedValue(r.format, host::WordParse::Strict, QString::number(edge, 'g', 17),
                                               &bytes, &error))
                << edge << " " << error.toStdString();
        }
    }
}

TEST(HaDiscovery, BitsAreASwitchWhenWritableAndATextSensorOtherwise) {
    const QJsonObject sw = json(config(var("pump", ValueFormat::Bit, true), 0, "gw/pump", options()).payload);
    EXPECT_EQ(config(var("pump", ValueFormat::Bit, true), 0, "gw/pump", options()).topic.toStdString(),
              "homeassistant/switch/gw/pump/config");
    EXPECT_EQ(s(at(sw, "command_topic")), "gw/pump/set");
    EXPECT_EQ(s(at(sw, "state_topic")), "gw/pump");
    EXPECT_EQ(s(at(sw, "payload_on")), "1");
    EXPECT_EQ(s(at(sw, "payload_off")), "0");
    EXPECT_EQ(s(at(sw, "state_on")), "1");
    EXPECT_EQ(s(at(sw, "state_off")), "0");
    // Read-only bits and hex words are sensors of text: no state class,
    // which would make Home Assistant refuse 0x1A2B.
    for (const ValueFormat f : {ValueFormat::Bit, ValueFormat::Hex}) {
        const gateway::HaConfig c = config(var("x", f, false), 0, "gw/x", options());
        EXPECT_EQ(c.component.toStdString(), "sensor");
        const QJsonObject j = json(c.payload);
        EXPECT_FALSE(j.contains(QLatin1String("state_class")));
        EXPECT_FALSE(j.contains(QLatin1String("command_topic")));
    }
}

TEST(HaDiscovery, AVariableOfSeveralValuesIsASensorPerValueEvenWhenWritable) {
    const ProjectVar trio = var("trio", ValueFormat::U16, true, 3);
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
    EXPECT_EQ(uniqueIds, (QStringList{q("gw_trio_0"), q("gw_trio_1"), q("gw_trio_2")}));
    EXPECT_EQ(gateway::haEntityCount(var("w", ValueFormat::U16, false, 32)), 32);
    EXPECT_EQ(gateway::haEntityCount(var("w", ValueFormat::U16, false, 33)), 0);
}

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

TEST(HaDiscovery, PerStationEntitiesNameTheirStationAndHangOnItsStatus) {
    HaOptions o = options("plant/line1", true);
    o.discoveryPrefix = QStringLiteral("ha");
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

TEST(HaDiscovery, TwoEntitiesOfOneIdAreFound) {
    struct Row {
        QVector<ProjectVar> vars;
        bool perStation, good;
    };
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
