// A write typed by the user: "[@STATION:]FAMILY ADDRESS=VALUE[,VALUE...]",
// e.g. "D100=1234", "Y3=1" (Y and X addresses are octal), "D200=1,2,3".
#ifndef BRANNOC_HOST_WRITE_REQUEST_H
#define BRANNOC_HOST_WRITE_REQUEST_H

#include "host/driver_api.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace host {

struct WriteRequest {
    QString text;  // as typed, for messages
    int station = 1;
    QString family;
    QString addressText;
    int address = 0;
    int count = 0;     // bits or words
    QByteArray value;  // the driver's format: one byte per bit, or words low byte first
};

// Parses and checks a write with the driver's CheckAddrCorrect. Station
// prefixes are accepted only in per-station mode.
bool parseWriteRequest(const QString &text, const DriverApi &api, bool perStation, int defaultStation, int language,
                       WriteRequest *out, QString *error);

}  // namespace host

#endif  // BRANNOC_HOST_WRITE_REQUEST_H
