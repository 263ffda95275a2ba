// SPDX-License-Identifier: Apache-2.0
// Parsers of option values, apart from the command line itself so that
// tests and fuzz targets can call them.
#ifndef BRANNOC_HOST_RUN_OPTION_VALUES_H
#define BRANNOC_HOST_RUN_OPTION_VALUES_H

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host {

// A whole decimal number from low to high.
bool parseIntValue(const QString &text, qint64 low, qint64 high, qint64 *value);

// The standard line speeds (50 to 4000000 baud).
bool isStandardBaud(qint64 baud);
QString standardBauds();

// A finite number of seconds above 0 and at most kMaxSeconds; refuses nan,
// inf and numbers too large for the run's millisecond clock.
constexpr double kMaxSeconds = 31536000.0;  // a year
bool parseSeconds(const QString &text, double *seconds);

// The languages of the driver's messages: en (1) and zh (0) from the driver
// itself, and one more for each translation NAME in translationsDir
// (Brannoc_WQ_Series_NAME.qm: the English messages translated).
QStringList offeredLanguages(const QString &translationsDir);
// The driver's language argument for a language name (0 or 1); -1 when the
// name is not offered.
int driverLanguage(const QString &name, const QString &translationsDir);
QString translationFile(const QString &name, const QString &translationsDir);

}  // namespace host

#endif  // BRANNOC_HOST_RUN_OPTION_VALUES_H
