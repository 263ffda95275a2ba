// SPDX-License-Identifier: Apache-2.0
// The gateway's topics and payloads, apart from the broker: a label made a
// topic level, a variable's value as JSON, a set's payload checked and
// turned into the live view's write syntax.
#ifndef BRANNOC_GATEWAY_TOPICS_H
#define BRANNOC_GATEWAY_TOPICS_H

#include "host/project/project_file.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace gateway {

// The largest set payload taken; a longer one is refused unread.
constexpr int kMaxSetPayload = 4096;

// A label as one topic level: '+', '#', '/', NUL and the other control
// characters become '_', and so does a leading '$' (topics that begin with
// '$' are the broker's own).
QString topicLevel(const QString &label);

// PREFIX/LABEL, or PREFIX/@STATION/LABEL in per-station mode.
QString variableTopic(const QString &prefix, const host::ProjectVar &var, bool perStation);

// The longest topic of a variable (its own; with /set/result it stays
// within MQTT's 65535 bytes).
constexpr int kMaxVariableTopic = 60000;

// A topic a message may be published on: UTF-8 of at most
// kMaxVariableTopic bytes, no '+' or '#', no NUL (MQTT's rules, as
// libmosquitto checks them).
bool topicUsable(const QString &topic);

// The value as the live view shows it: the text of a single value, or a
// JSON array of several (numbers as numbers, other texts as strings).
QByteArray valuePayload(const QStringList &values);

// The values as JSON: a text that is a JSON number as that number, any
// other (0x1A2B, nan, inf, -inf) as a string; several as an array.
QByteArray jsonValue(const QStringList &values, bool array);

// The text is a number as JSON writes one (RFC 8259: no leading zero, no
// '+', digits on both sides of a '.').
bool isJsonNumber(const QString &text);

// PREFIX/@STATION/values: a station's values in one object (--group station).
QString groupTopic(const QString &prefix, int station);

// A JSON string, quoted and escaped.
QByteArray jsonString(const QString &text);

// A set payload as text: false with the reason when it is longer than
// kMaxSetPayload, not UTF-8 or holds a control character.
bool payloadText(const QByteArray &payload, QString *text, QString *refusal);

// A set payload as the variable's values: false with the reason when it is
// refused: not UTF-8 text, a control character, too long, empty, or not as
// many values as the variable holds (a set writes the whole variable). The
// values are "1,2,3" or the JSON array "[1,2,3]", each trimmed; they are
// checked by the variable's format when the write is made
// (host::variableWriteRequest).
bool setValues(const QByteArray &payload, const host::ProjectVar &var, QStringList *values, QString *refusal);

// The time as the payloads give it: UTC, ISO 8601 with milliseconds.
QString isoTime(qint64 utcMs);

}  // namespace gateway

#endif  // BRANNOC_GATEWAY_TOPICS_H
