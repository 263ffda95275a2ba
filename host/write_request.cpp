#include "host/write_request.h"

#include "host/project_file.h"

#include <QtCore/QStringList>

namespace host {

namespace {

bool parseWordValue(const QString &text, int *value) {
    bool ok = false;
    int v = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        v = text.mid(2).toInt(&ok, 16);
    else
        v = text.toInt(&ok, 10);
    if (!ok || v < -32768 || v > 65535) return false;
    *value = v;
    return true;
}

}  // namespace

bool parseWriteRequest(const QString &textIn, const DriverApi &api, bool perStation, int defaultStation, int language,
                       WriteRequest *out, QString *error) {
    WriteRequest w;
    w.text = textIn.trimmed();
    w.station = defaultStation;
    QString text = w.text;
    auto fail = [&](const QString &message) {
        *error = QStringLiteral("write '%1': %2").arg(w.text, message);
        return false;
    };
    if (text.startsWith(QLatin1Char('@'))) {
        const int colon = text.indexOf(QLatin1Char(':'));
        bool ok = false;
        const int station = colon > 1 ? text.mid(1, colon - 1).toInt(&ok, 10) : 0;
        if (!ok || station < 0 || station > 247) return fail(QStringLiteral("expected @STATION: with 0 to 247"));
        if (!perStation) return fail(QStringLiteral("a station prefix needs per-station mode (--per-station)"));
        w.station = station;
        text = text.mid(colon + 1);
    }
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq < 0) return fail(QStringLiteral("expected FAMILY ADDRESS=VALUE[,VALUE...]"));
    const QString target = text.left(eq).trimmed();
    int split = 0;
    while (split < target.size() && target[split].isLetter()) ++split;
    w.family = target.left(split);
    w.addressText = target.mid(split).trimmed();
    if (w.family.isEmpty()) return fail(QStringLiteral("no register family"));

    const QStringList values = text.mid(eq + 1).split(QLatin1Char(','));
    const bool bit = addressKindOf(w.family) == 0;
    for (const QString &raw : values) {
        const QString v = raw.trimmed();
        if (bit) {
            if (v != QLatin1String("0") && v != QLatin1String("1")) return fail(QStringLiteral("bit values are 0 or 1"));
            w.value.append(static_cast<char>(v == QLatin1String("1") ? 1 : 0));
        } else {
            int word = 0;
            if (!parseWordValue(v, &word))
                return fail(QStringLiteral("'%1' is not a 16-bit value (-32768..65535 or 0x....)").arg(v));
            const uint16_t u = static_cast<uint16_t>(word);
            w.value.append(static_cast<char>(u & 0xFF));
            w.value.append(static_cast<char>(u >> 8));
        }
    }
    w.count = values.size();

    int address = -1;
    const QString message =
        api.checkAddrCorrect(w.family, w.addressText, &address, w.count - 1, language, addressKindOf(w.family));
    if (!message.isEmpty()) return fail(message);
    w.address = api.addrStringToInt(w.family, w.addressText);
    if (w.family == QLatin1String("X")) return fail(QStringLiteral("X (inputs) cannot be written"));
    *out = w;
    return true;
}

}  // namespace host
