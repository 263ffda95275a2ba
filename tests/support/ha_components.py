# SPDX-License-Identifier: Apache-2.0
"""What Home Assistant's MQTT integration requires and takes in a discovery
config, per component, written out by hand from its documentation of the
MQTT sensor, binary sensor, switch and number: problems(component, config)
lists what it would refuse or leave unused in a config the gateway
announced. An empty list is a config Home Assistant takes whole.
"""

import numbers

# Every entity's keys: availability, the device and origin, the attributes.
COMMON = {
    "availability", "availability_mode", "availability_template", "availability_topic", "device",
    "enabled_by_default", "encoding", "entity_category", "entity_picture", "icon", "json_attributes_template",
    "json_attributes_topic", "name", "object_id", "default_entity_id", "origin", "payload_available",
    "payload_not_available", "qos", "unique_id",
}

# component: (required keys, the keys it takes besides COMMON)
COMPONENTS = {
    "sensor": ({"state_topic"}, {
        "state_topic", "value_template", "device_class", "expire_after", "force_update",
        "last_reset_value_template", "options", "suggested_display_precision", "state_class",
        "unit_of_measurement",
    }),
    "binary_sensor": ({"state_topic"}, {
        "state_topic", "value_template", "device_class", "expire_after", "force_update", "off_delay",
        "payload_off", "payload_on",
    }),
    "switch": ({"command_topic"}, {
        "command_topic", "command_template", "retain", "state_topic", "value_template", "device_class",
        "optimistic", "payload_off", "payload_on", "state_off", "state_on",
    }),
    "number": ({"command_topic"}, {
        "command_topic", "command_template", "retain", "state_topic", "value_template", "device_class", "max",
        "min", "mode", "payload_reset", "step", "unit_of_measurement",
    }),
}

DEVICE_KEYS = {
    "configuration_url", "connections", "hw_version", "identifiers", "manufacturer", "model", "model_id", "name",
    "serial_number", "suggested_area", "sw_version", "via_device",
}
ORIGIN_KEYS = {"name", "sw_version", "support_url"}
AVAILABILITY_KEYS = {"topic", "payload_available", "payload_not_available", "value_template"}

# The device classes of each component (a sensor's numeric ones are a
# number's too).
BINARY_SENSOR_CLASSES = {
    "battery", "battery_charging", "carbon_monoxide", "cold", "connectivity", "door", "garage_door", "gas", "heat",
    "light", "lock", "moisture", "motion", "moving", "occupancy", "opening", "plug", "power", "presence", "problem",
    "running", "safety", "smoke", "sound", "tamper", "update", "vibration", "window",
}
SWITCH_CLASSES = {"outlet", "switch"}
NUMERIC_CLASSES = {
    "apparent_power", "aqi", "area", "atmospheric_pressure", "battery", "blood_glucose_concentration",
    "carbon_dioxide", "carbon_monoxide", "conductivity", "current", "data_rate", "data_size", "distance", "duration",
    "energy", "energy_distance", "energy_storage", "frequency", "gas", "humidity", "illuminance", "irradiance",
    "moisture", "monetary", "nitrogen_dioxide", "nitrogen_monoxide", "nitrous_oxide", "ozone", "ph", "pm1", "pm10",
    "pm25", "power", "power_factor", "precipitation", "precipitation_intensity", "pressure", "reactive_power",
    "signal_strength", "sound_pressure", "speed", "sulphur_dioxide", "temperature", "volatile_organic_compounds",
    "volatile_organic_compounds_parts", "voltage", "volume", "volume_flow_rate", "volume_storage", "water",
    "weight", "wind_direction", "wind_speed",
}
SENSOR_CLASSES = NUMERIC_CLASSES | {"date", "enum", "timestamp"}
CLASSES = {"sensor": SENSOR_CLASSES, "binary_sensor": BINARY_SENSOR_CLASSES, "switch": SWITCH_CLASSES,
           "number": NUMERIC_CLASSES}
STATE_CLASSES = {"measurement", "measurement_angle", "total", "total_increasing"}
AVAILABILITY_MODES = {"all", "any", "latest"}
# Home Assistant's smallest number step.
SMALLEST_STEP = 0.001


def _text(value):
    return isinstance(value, str)


def _number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _keys(where, found, allowed):
    return ["%s: %s is no key Home Assistant takes here" % (where, key) for key in sorted(set(found) - allowed)]


def _device(config):
    device = config["device"]
    out = _keys("device", device, DEVICE_KEYS)
    if not device.get("identifiers") and not device.get("connections"):
        out.append("device: neither identifiers nor connections")
    return out


def _origin(config):
    origin = config["origin"]
    out = _keys("origin", origin, ORIGIN_KEYS)
    if not _text(origin.get("name")):
        out.append("origin: no name")
    return out


def _availability(config):
    out = []
    if "availability" in config and "availability_topic" in config:
        out.append("availability and availability_topic together")
    for item in config.get("availability", []):
        out += _keys("availability", item, AVAILABILITY_KEYS)
        if not _text(item.get("topic")):
            out.append("availability: an item without a topic")
    if config.get("availability_mode", "latest") not in AVAILABILITY_MODES:
        out.append("availability_mode %r" % config["availability_mode"])
    return out


def _payloads(component, config):
    """The gateway's bits are "1" and "0", on the topic and in a set."""
    out = []
    wanted = {"payload_on": "1", "payload_off": "0"}
    if component == "switch":
        wanted.update(state_on="1", state_off="0")
    for key, value in wanted.items():
        if config.get(key) != value:
            out.append("%s is %r, not %r" % (key, config.get(key), value))
    return out


def _number_range(config):
    out = []
    for key in ("min", "max", "step"):
        if not _number(config.get(key)):
            out.append("%s is no number: %r" % (key, config.get(key)))
    if out:
        return out
    if config["step"] < SMALLEST_STEP:
        out.append("step %r is below %r" % (config["step"], SMALLEST_STEP))
    if config["min"] > config["max"]:
        out.append("min %r above max %r" % (config["min"], config["max"]))
    if config.get("mode", "auto") not in ("auto", "box", "slider"):
        out.append("mode %r" % config["mode"])
    return out


def _typing(component, config):
    out = []
    if "device_class" in config and config["device_class"] not in CLASSES[component]:
        out.append("device_class %r is none of a %s's" % (config["device_class"], component))
    if "state_class" in config and config["state_class"] not in STATE_CLASSES:
        out.append("state_class %r" % config["state_class"])
    precision = config.get("suggested_display_precision")
    if precision is not None and not (isinstance(precision, int) and not isinstance(precision, bool)
                                      and precision >= 0):
        out.append("suggested_display_precision %r" % precision)
    for key in ("unit_of_measurement", "state_topic", "command_topic", "json_attributes_topic", "name",
                "unique_id", "value_template"):
        if key in config and not _text(config[key]):
            out.append("%s is no text: %r" % (key, config[key]))
    return out


def problems(component, config):
    """What Home Assistant would refuse or leave unused in the config of an
    entity of the component; [] when it takes it whole."""
    if component not in COMPONENTS:
        return ["%s is no component the gateway announces" % component]
    required, allowed = COMPONENTS[component]
    out = ["%s is required" % key for key in sorted(required - set(config))]
    out += _keys(component, config, allowed | COMMON)
    if "device" in config:
        out += _device(config)
        if "unique_id" not in config:
            out.append("a device without unique_id")
    if "origin" in config:
        out += _origin(config)
    out += _availability(config)
    out += _typing(component, config)
    if component in ("binary_sensor", "switch"):
        out += _payloads(component, config)
    if component == "number":
        out += _number_range(config)
    return out
