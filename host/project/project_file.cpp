// SPDX-License-Identifier: Apache-2.0
#include "host/project/project_file.h"

#include "host/project/families.h"
#include "protocol/modbus.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QPair>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// Splits a line into fields at white space; a field may be "double quoted"
// to hold spaces, and so may the value of a key=value word (unit="m3 / h").
// *quoted says which fields began with a quote (a quoted field is never a
// word). Returns false for an unterminated quote.
bool splitFields(const QString &line, QStringList *fields, QVector<bool> *quoted) {
    fields->clear();
    quoted->clear();
    int i = 0;
    const int n = line.size();
    while (i < n) {
        while (i < n && line[i].isSpace()) ++i;
        if (i >= n) break;
        if (line[i] == QLatin1Char('"')) {
            const int close = line.indexOf(QLatin1Char('"'), i + 1);
            if (close < 0) return false;
            *fields << line.mid(i + 1, close - i - 1);
            *quoted << true;
            i = close + 1;
        } else {
            QString field;
            while (i < n && !line[i].isSpace()) {
                if (line[i] == QLatin1Char('"')) {
                    const int close = line.indexOf(QLatin1Char('"'), i + 1);
                    if (close < 0) return false;
                    field += line.mid(i + 1, close - i - 1);
                    i = close + 1;
                } else {
                    field += line[i++];
                }
            }
            *fields << field;
            *quoted << false;
        }
    }
    return true;
}

QString stripComment(const QString &line) {
    // A '#' inside a quoted label is text, elsewhere it starts a comment.
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        if (line[i] == QLatin1Char('"')) quoted = !quoted;
        if (line[i] == QLatin1Char('#') && !quoted) return line.left(i);
    }
    return line;
}

bool isDigits(const QString &text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

bool isUnsignedNumber(const QString &text, int *value) {
    if (!isDigits(text)) return false;
    bool ok = false;
    *value = text.toInt(&ok, 10);
    return ok;
}

}  // namespace

int addressKindOf(const QString &family) {
    const Family *f = findFamily(family);
    return f && f->bit ? 0 : 1;
}

QString familyCaseHint(const QString &family) {
    if (findFamily(family) || !findFamily(family.toUpper())) return QString();
    return QStringLiteral("families are upper case: %1").arg(family.toUpper());
}

QString unknownFamilyMessage(const DriverApi &api, const QString &family, const QString &addressText, int language) {
    const QString place = addressText.isEmpty() ? family : QStringLiteral("%1 %2").arg(family, addressText);
    const QString hint = familyCaseHint(family);
    if (!hint.isEmpty()) return QStringLiteral("%1: %2").arg(place, hint);
    // The driver's word for the family, whatever the address text holds.
    int ignored = -1;
    QString word = api.checkAddrCorrect(family, QStringLiteral("0"), &ignored, 0, language, addressKindOf(family));
    if (word.isEmpty()) word = QStringLiteral("not a register family");
    return QStringLiteral("%1: %2 (the families: %3)").arg(place, word, familyNames());
}

QString checkVariable(const DriverApi &api, const ProjectOptions &options, ProjectVar *var) {
    ProjectVar &v = *var;
    // No family holds more than 65,536 units; a larger count would also
    // overflow the extent handed to the address check.
    const qint64 units = qint64{v.valueCount} * unitsPerValue(v.format);
    if (units > 65536)
        return QStringLiteral("%1 %2: COUNT %3 is more than any family holds")
            .arg(v.family, v.addressText)
            .arg(v.valueCount);
    v.units = static_cast<int>(units);

    if (!findFamily(v.family)) return unknownFamilyMessage(api, v.family, v.addressText, options.language);
    int address = -1;
    const QString message = api.checkAddrCorrect(v.family, v.addressText, &address, v.units - 1, options.language,
                                                 addressKindOf(v.family));
    const Family *family = findFamily(v.family);
    if (!message.isEmpty())
        return QStringLiteral("%1 %2: %3").arg(v.family, v.addressText, editorMessage(*family, message));
    // The editor check passed; the number the communication side uses
    // comes from the driver's own conversion.
    v.address = api.addrStringToInt(v.family, v.addressText);
    if (v.address < 0) return QStringLiteral("%1 %2: not an address").arg(v.family, v.addressText);
    // The driver does not frame a unit outside its family's wire window:
    // it would land on another family's registers.
    const QString outside = windowError(*family, v.addressText, v.address, v.units);
    if (!outside.isEmpty()) return outside;
    if (v.label.isEmpty()) v.label = v.family + v.addressText;
    return QString();
}

bool splitAddressTarget(const QString &targetIn, QString *family, QString *addressText, ValueFormat *format,
                        bool *formatNamed, QString *error) {
    QString target = targetIn.trimmed();
    *formatNamed = false;
    const int colon = target.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        const QString name = target.mid(colon + 1).trimmed();
        if (!parseValueFormat(name, format)) {
            *error = QStringLiteral("unknown format '%1' (bit u16 s16 hex u32 s32 f32)").arg(name.left(1000));
            return false;
        }
        *formatNamed = true;
        target = target.left(colon).trimmed();
    }
    int split = 0;
    while (split < target.size() && target[split].isLetter()) ++split;
    *family = target.left(split);
    *addressText = target.mid(split).trimmed();
    return true;
}

bool parseAddressArgument(const QString &textIn, const DriverApi &api, const ProjectOptions &options,
                          ProjectVar *var, QString *error) {
    auto fail = [&](const QString &message) {
        *error = QStringLiteral("address '%1': %2").arg(textIn.left(100), message);
        return false;
    };
    ProjectVar v;
    v.station = options.defaultStation;
    QString text = textIn.trimmed();
    if (text.startsWith(QLatin1Char('@'))) {
        const int colon = text.indexOf(QLatin1Char(':'));
        int station = 0;
        if (colon < 0 || !isUnsignedNumber(text.mid(1, colon - 1), &station) ||
            station < brannoc::modbus::kFirstStation || station > brannoc::modbus::kLastStation)
            return fail(QStringLiteral("expected @STATION: with 1 to 247"));
        if (!options.perStation) return fail(QStringLiteral("a station prefix needs per-station mode (--per-station)"));
        v.station = station;
        text = text.mid(colon + 1);
    }
    // FAMILY ADDRESS[+MORE][:FORMAT]: MORE units (bits or words) follow the
    // first, as the live view's address column writes a variable (D20+3).
    const int colon = text.indexOf(QLatin1Char(':'));
    QString where = colon < 0 ? text : text.left(colon);
    const QString formatPart = colon < 0 ? QString() : text.mid(colon);
    const int plus = where.indexOf(QLatin1Char('+'));
    int more = 0;
    if (plus >= 0) {
        if (!isUnsignedNumber(where.mid(plus + 1), &more) || more > 65535)
            return fail(QStringLiteral("+N counts the units after the first: 0 to 65535"));
        where = where.left(plus);
    }
    bool formatNamed = false;
    ValueFormat format = ValueFormat::U16;
    QString message;
    if (!splitAddressTarget(where + formatPart, &v.family, &v.addressText, &format, &formatNamed, &message))
        return fail(message);
    if (v.family.isEmpty() || v.addressText.isEmpty())
        return fail(QStringLiteral("expected FAMILY ADDRESS[+N][:FORMAT], e.g. D100, D20:u32, M0+15"));
    const bool bitFamily = addressKindOf(v.family) == 0;
    v.format = bitFamily ? ValueFormat::Bit : ValueFormat::U16;
    if (formatNamed) {
        if (findFamily(v.family) && isWordFormat(format) == bitFamily)
            return fail(QStringLiteral("format %1 does not fit the %2 family %3")
                            .arg(valueFormatName(format), bitFamily ? QStringLiteral("bit") : QStringLiteral("word"),
                                 v.family));
        v.format = format;
        v.formatGiven = true;
    }
    // Without +N, one value of the format.
    const int per = unitsPerValue(v.format);
    if (plus < 0) more = per - 1;
    if ((more + 1) % per != 0)
        return fail(QStringLiteral("+%1 reaches %2 words; a %3 value takes %4").arg(more).arg(more + 1)
                        .arg(valueFormatName(v.format)).arg(per));
    v.valueCount = (more + 1) / per;
    message = checkVariable(api, options, &v);
    if (!message.isEmpty()) return fail(message);
    *var = v;
    return true;
}

namespace {

// One line of a project: false with the message (without the file and the
// line) for a bad one; true with *empty for a line without a variable.
bool parseLine(const QString &lineIn, int lineNo, const DriverApi &api, const ProjectOptions &options, ProjectVar *out,
               bool *empty, QString *error) {
    auto fail = [error](const QString &message) {
        *error = message;
        return false;
    };
    *empty = false;
    QStringList f;
    QVector<bool> quoted;
    QString line = lineIn;
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (!splitFields(stripComment(line), &f, &quoted)) return fail(QStringLiteral("unterminated quote"));
    if (f.isEmpty()) {
        *empty = true;
        return true;
    }

    ProjectVar v;
    v.line = lineNo;
    v.station = options.defaultStation;
    if (f.first().startsWith(QLatin1Char('@'))) {
        int station = 0;
        if (!isUnsignedNumber(f.first().mid(1), &station) || station < brannoc::modbus::kFirstStation ||
            station > brannoc::modbus::kLastStation)
            return fail(QStringLiteral("bad station '%1' (expected @1 to @247)").arg(f.first()));
        if (!options.perStation) return fail(QStringLiteral("a station prefix needs per-station mode (--per-station)"));
        v.station = station;
        f.removeFirst();
        quoted.removeFirst();
    }
    if (f.size() < 2) return fail(QStringLiteral("expected FAMILY ADDRESS [COUNT] [LABEL] [FORMAT]"));
    v.family = f.takeFirst();
    v.addressText = f.takeFirst();
    quoted.remove(0, 2);
    const bool bitFamily = addressKindOf(v.family) == 0;
    v.format = bitFamily ? ValueFormat::Bit : ValueFormat::U16;
    if (!f.isEmpty() && isDigits(f.first())) {
        if (!isUnsignedNumber(f.first(), &v.valueCount))
            return fail(QStringLiteral("%1 %2: COUNT %3 is more than any family holds")
                            .arg(v.family, v.addressText, f.first()));
        f.removeFirst();
        quoted.removeFirst();
        if (v.valueCount < 1) return fail(QStringLiteral("COUNT must be at least 1"));
    }
    // After the format come rw, which marks the variable writable, and the
    // key=value words, in any order. A word of an unknown key where the
    // label stands is the label, as it was before there were words.
    QStringList words;
    while (!f.isEmpty() && !quoted.last() && (f.last() == QLatin1String("rw") || isVarTermWord(f.last()))) {
        if (f.size() == 1 && f.last() != QLatin1String("rw") &&
            !varTermKeys().contains(f.last().section(QLatin1Char('='), 0, 0)))
            break;
        words.prepend(f.takeLast());
        quoted.removeLast();
    }
    if (words.count(QStringLiteral("rw")) > 1) return fail(QStringLiteral("rw is given twice"));
    v.writable = words.removeAll(QStringLiteral("rw")) > 0;
    ValueFormat format;
    if (!f.isEmpty() && parseValueFormat(f.last(), &format)) {
        f.removeLast();
        quoted.removeLast();
        if (isWordFormat(format) == bitFamily)
            return fail(QStringLiteral("format %1 does not fit the %2 family %3")
                            .arg(valueFormatName(format), bitFamily ? QStringLiteral("bit") : QStringLiteral("word"),
                                 v.family));
        v.format = format;
        v.formatGiven = true;
    }
    // LABEL FORMAT with a format misspelt (speed s61) is no label with
    // spaces: a word of letters and then digits names a format.
    static const QRegularExpression kFormatLike(QStringLiteral("^[A-Za-z]+[0-9]+$"));
    if (f.size() == 2 && kFormatLike.match(f[1]).hasMatch())
        return fail(QStringLiteral("unknown format '%1' (bit u16 s16 hex u32 s32 f32)").arg(f[1]));
    if (f.size() > 1 && !quoted.last() && isVarTermWord(f.last()))
        return fail(QStringLiteral("%1: the key=value words come after the format").arg(f.last().left(100)));
    if (f.size() > 1) return fail(QStringLiteral("unexpected field '%1' (quote a label with spaces)").arg(f[1]));
    if (!f.isEmpty()) v.label = f.first();
    QStringList seen;
    QString wordError;
    for (const QString &word : words)
        if (!takeVarTerm(word, v.format, &v.terms, &seen, &wordError)) return fail(wordError);
    const QString message = checkVariable(api, options, &v);
    if (!message.isEmpty()) return fail(message);
    *out = v;
    return true;
}

}  // namespace

bool parseProject(const QString &text, const QString &name, const DriverApi &api, const ProjectOptions &options,
                  QVector<ProjectVar> *vars, QStringList *errors, int limit, int *more) {
    vars->clear();
    errors->clear();
    *more = 0;
    auto bad = [&](int lineNo, const QString &message) {
        if (errors->size() < limit)
            *errors << QStringLiteral("%1:%2: %3").arg(name).arg(lineNo).arg(message);
        else
            ++*more;
    };
    // A label names one variable of a station: the line that has it first.
    QHash<QPair<int, QString>, int> labelLines;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int lineIndex = 0; lineIndex < lines.size() && (limit > 1 || errors->isEmpty()); ++lineIndex) {
        const int lineNo = lineIndex + 1;
        // A text file holds no NUL; a file that does was damaged (a power
        // loss leaves blocks of zeros) or is no project, whatever its other
        // lines say: nothing after it is looked at.
        if (lines[lineIndex].contains(QChar(0))) {
            bad(lineNo, QStringLiteral("a NUL byte: the file is damaged or not text"));
            break;
        }
        ProjectVar v;
        bool empty = false;
        QString message;
        if (!parseLine(lines[lineIndex], lineNo, api, options, &v, &empty, &message)) {
            bad(lineNo, message);
            continue;
        }
        if (empty) continue;
        const QPair<int, QString> key(options.perStation ? v.station : 0, v.label);
        const auto first = labelLines.constFind(key);
        if (first != labelLines.constEnd()) {
            bad(lineNo, QStringLiteral("the label %1 is line %2's as well%3: give the variables labels of their own")
                            .arg(v.label)
                            .arg(first.value())
                            .arg(options.perStation ? QStringLiteral(" (station %1)").arg(v.station) : QString()));
            continue;
        }
        labelLines.insert(key, lineNo);
        vars->append(v);
    }
    return errors->isEmpty() && *more == 0;
}

bool parseProject(const QString &text, const QString &name, const DriverApi &api, const ProjectOptions &options,
                  QVector<ProjectVar> *vars, QString *error) {
    QStringList errors;
    int more = 0;
    if (parseProject(text, name, api, options, vars, &errors, 1, &more)) return true;
    *error = errors.value(0);
    vars->clear();
    return false;
}

namespace {

bool readFileText(const QString &path, QString *text, QString *error) {
    auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot read the project file %1: %2").arg(path, why);
        return false;
    };
    // Opened without blocking, then looked at: a FIFO with no writer or a
    // device is refused, not waited on or read without end.
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("not a regular file"));
    }
    if (st.st_size > kMaxProjectBytes) {
        ::close(fd);
        return fail(QStringLiteral("larger than %1 bytes").arg(kMaxProjectBytes));
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(file.errorString());
    }
    // A file that grows while it is read is cut at the limit and refused.
    const QByteArray bytes = file.read(kMaxProjectBytes + 1);
    if (bytes.size() > kMaxProjectBytes) return fail(QStringLiteral("larger than %1 bytes").arg(kMaxProjectBytes));
    // With its size: the text goes on past a NUL, which the parser refuses.
    *text = QString::fromUtf8(bytes.constData(), bytes.size());
    return true;
}

bool readStdinText(const std::function<bool()> &stopped, QString *text, QString *error) {
    auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot read the project from stdin: %1").arg(why);
        return false;
    };
    // Read to its end (a pipe gives it in pieces), at most one byte past
    // the limit; a writer that never ends its input holds up no stop.
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        if (stopped && stopped()) return fail(QStringLiteral("stopped before its end"));
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 100);
        if (ready < 0 && errno != EINTR) return fail(QString::fromLocal8Bit(std::strerror(errno)));
        if (ready <= 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0) break;
        bytes.append(buffer, static_cast<int>(n));
        if (bytes.size() > kMaxProjectBytes) return fail(QStringLiteral("larger than %1 bytes").arg(kMaxProjectBytes));
    }
    *text = QString::fromUtf8(bytes.constData(), bytes.size());
    return true;
}

}  // namespace

bool readProjectText(const QString &path, const std::function<bool()> &stopped, QString *text, QString *name,
                     QString *error) {
    if (path == QLatin1String("-")) {
        *name = QStringLiteral("stdin");
        return readStdinText(stopped, text, error);
    }
    *name = path;
    return readFileText(path, text, error);
}

bool loadProjectFile(const QString &path, const DriverApi &api, const ProjectOptions &options,
                     QVector<ProjectVar> *vars, QString *error) {
    QString text;
    return readFileText(path, &text, error) && parseProject(text, path, api, options, vars, error);
}

bool loadProjectStdin(const DriverApi &api, const ProjectOptions &options, const std::function<bool()> &stopped,
                      QVector<ProjectVar> *vars, QString *error) {
    QString text;
    return readStdinText(stopped, &text, error) &&
           parseProject(text, QStringLiteral("stdin"), api, options, vars, error);
}

bool loadProject(const QString &path, const DriverApi &api, const ProjectOptions &options,
                 const std::function<bool()> &stopped, QVector<ProjectVar> *vars, QString *error) {
    return path == QLatin1String("-") ? loadProjectStdin(api, options, stopped, vars, error)
                                      : loadProjectFile(path, api, options, vars, error);
}

QList<ReadVarInfo> readVarInfos(const QVector<ProjectVar> &vars, int station) {
    QList<ReadVarInfo> infos;
    for (const ProjectVar &v : vars) {
        if (station >= 0 && v.station != station) continue;
        ReadVarInfo info;
        info.hostText0 = v.addressText;
        info.hostText8 = valueFormatName(v.format);
        info.label = v.label;
        info.familyName = v.family;
        info.count = v.units;
        info.hostValue24 = v.line;
        info.address = v.address;
        infos.append(info);
    }
    return infos;
}

}  // namespace host
