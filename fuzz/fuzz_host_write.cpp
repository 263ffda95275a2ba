// SPDX-License-Identifier: Apache-2.0
// The host's typed-write parser with any text, with and without a project.
//
// Input: one settings byte (bit 0 per-item stations, bit 1 language, bit 2
// a project first), then, with bit 2, a project text chunk (length byte,
// bytes), then the write text as UTF-8.
//
// Checked (a hang or a crash is caught by libFuzzer and the sanitizers):
// - a refusal names the write: "write '<the text, trimmed>': ..." and a
//   message after it;
// - an accepted write is of a known, writable family, its address the value
//   of its address text in the family's base (a project label resolves to
//   its variable), at least one unit, all of them inside one wire window of
//   the family (literal numbers in fuzz_support.h), the station 0..247 only
//   in per-station mode and the default station otherwise, and value bytes
//   in the driver's format: one byte 0 or 1 per bit, two bytes per word.
#include "host/project/project_file.h"
#include "host/project/write_request.h"
#include "host_fuzz_support.h"

using namespace fuzz_support;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t settings = in.u8();
    const host::DriverApi api = editorApi();
    host::WriteContext context;
    context.api = &api;
    context.perStation = settings & 1;
    context.language = (settings >> 1) & 1;
    context.defaultStation = 1;

    QVector<host::ProjectVar> vars;
    if (settings & 4) {
        host::ProjectOptions options;
        options.perStation = context.perStation;
        QString ignored;
        if (!host::parseProject(QString::fromUtf8(in.chunk()), QStringLiteral("p"), api, options, &vars, &ignored))
            vars.clear();
        context.vars = &vars;
    }
    const QString text = QString::fromUtf8(in.bytes(in.remaining()));

    host::WriteRequest w;
    QString error;
    if (!host::parseWriteRequest(text, context, &w, &error)) {
        const QString prefix = QStringLiteral("write '%1': ").arg(host::shortText(text.trimmed()));
        FUZZ_CHECK(error.startsWith(prefix));
        FUZZ_CHECK(error.size() > prefix.size());
        return 0;
    }
    const OracleFamily *f = oracleFamily(w.family);
    FUZZ_CHECK(f != nullptr && f->writable);
    FUZZ_CHECK(w.address == addressValue(w.family, w.addressText));
    FUZZ_CHECK(w.count >= 1);
    FUZZ_CHECK(inOneWindow(w.family, w.address, int64_t{w.address} + w.count));
    if (context.perStation)
        FUZZ_CHECK(w.station >= 0 && w.station <= 247);
    else
        FUZZ_CHECK(w.station == context.defaultStation);
    if (f->bits) {
        FUZZ_CHECK(w.value.size() == w.count);
        for (char b : w.value) FUZZ_CHECK(b == 0 || b == 1);
    } else {
        FUZZ_CHECK(w.value.size() == 2 * w.count);
    }
    FUZZ_CHECK(w.valueCount >= 1 && int64_t{w.valueCount} * unitsOf(w.format) == w.count);
    return 0;
}
