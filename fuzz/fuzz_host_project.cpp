// SPDX-License-Identifier: Apache-2.0
// The host's project-file parser with any text.
//
// Input: one settings byte (bit 0 per-item stations, bit 1 language,
// bits 2-7 the default station), then the project text as UTF-8.
//
// Checked (a hang or a crash is caught by libFuzzer and the sanitizers):
// - a refusal names the file and a line that exists: "fuzz.project:N: ..."
//   with 1 <= N <= the number of lines, and a message after it;
// - an accepted project gives variables in line order, each on a line that
//   exists, of a known family, with its address the value of its address
//   text in the family's base, at least one unit, all of them inside the
//   family's wire windows (literal numbers in fuzz_support.h), the units its
//   count and format call for, the default station or, in per-station mode,
//   a station 1..247, and a label.
#include "host/project/project_file.h"
#include "host_fuzz_support.h"

using namespace fuzz_support;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t settings = in.u8();
    host::ProjectOptions options;
    options.perStation = settings & 1;
    options.language = (settings >> 1) & 1;
    options.defaultStation = settings >> 2;
    const QString text = QString::fromUtf8(in.bytes(in.remaining()));
    const QString name = QStringLiteral("fuzz.project");
    const int lines = text.split(QLatin1Char('\n')).size();

    QVector<host::ProjectVar> vars;
    QString error;
    const host::DriverApi api = editorApi();
    if (!host::parseProject(text, name, api, options, &vars, &error)) {
        const QString prefix = name + QLatin1Char(':');
        FUZZ_CHECK(error.startsWith(prefix));
        const int colon = error.indexOf(QLatin1Char(':'), prefix.size());
        FUZZ_CHECK(colon > prefix.size());
        bool ok = false;
        const int line = error.mid(prefix.size(), colon - prefix.size()).toInt(&ok);
        FUZZ_CHECK(ok && line >= 1 && line <= lines);
        FUZZ_CHECK(error.size() > colon + 2);
        return 0;
    }
    int lastLine = 0;
    for (const host::ProjectVar &v : vars) {
        FUZZ_CHECK(v.line > lastLine && v.line <= lines);
        lastLine = v.line;
        FUZZ_CHECK(oracleFamily(v.family) != nullptr);
        FUZZ_CHECK(v.address == addressValue(v.family, v.addressText));
        FUZZ_CHECK(v.valueCount >= 1);
        FUZZ_CHECK(int64_t{v.units} == int64_t{v.valueCount} * unitsOf(v.format));
        FUZZ_CHECK(v.address >= 0 && int64_t{v.address} + v.units <= windowsEnd(v.family));
        if (options.perStation)
            FUZZ_CHECK(v.station == options.defaultStation || (v.station >= 1 && v.station <= 247));
        else
            FUZZ_CHECK(v.station == options.defaultStation);
        FUZZ_CHECK(!v.label.isEmpty());
    }
    FUZZ_CHECK(host::readVarInfos(vars).size() == vars.size());
    return 0;
}
