// SPDX-License-Identifier: Apache-2.0
// brannoc-host trend: draws the variables of a value log (run --log) over
// time into a PNG with gnuplot. gnuplot runs as a child process (no shell)
// with its script on stdin; the data goes to it in a temporary file of
// numbers the host wrote itself, so no text of the log reaches the script
// but the column names, each quoted as a gnuplot string and shown as plain
// text. The picture comes back on gnuplot's stdout and replaces the output
// file as a whole (no symbolic link followed). Numbers share a value axis;
// bits are drawn in lanes of their own below it.
#include "host/commands/command_line.h"
#include "host/commands/commands.h"
#include "host/run/host_run.h"
#include "host/run/option_values.h"
#include "host/run/output_file.h"
#include "host/run/value_log.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryFile>
#include <QtCore/QVector>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace host::cli {

namespace {

// A row longer than this is not a row of a value log.
constexpr qint64 kMaxRowBytes = 1 << 20;
// The picture gnuplot sends back: far above any PNG of the sizes allowed.
constexpr qint64 kMaxPictureBytes = 256LL << 20;
constexpr int kGnuplotGuardMs = 120000;
// Rows further apart than this, and than ten times the time between the two
// rows before, have a pause between them.
constexpr qint64 kPauseMs = 5000;

// The fields of one CSV row (RFC 4180 quoting; the row has no line end).
QStringList csvFields(const QString &row) {
    QStringList fields;
    QString field;
    bool quoted = false;
    for (int i = 0; i < row.size(); ++i) {
        const QChar c = row[i];
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < row.size() && row[i + 1] == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    fields << field;
    return fields;
}

// A value as a number: decimal, or hex as the log writes it (0x1A2B).
bool valueNumber(const QString &text, double *value) {
    bool ok = false;
    if (text.startsWith(QLatin1String("0x"))) {
        const qint64 v = text.mid(2).toLongLong(&ok, 16);
        *value = static_cast<double>(v);
        return ok;
    }
    *value = text.toDouble(&ok);
    return ok && std::isfinite(*value);
}

// The values of a cell: one, or several separated by blanks (a variable of
// several units, as M0+7).
QStringList cellValues(const QString &cell) { return cell.split(QLatin1Char(' '), Qt::SkipEmptyParts); }

// The time axis's labels for a log of this span: fractions of a second
// where the ticks are closer than a second, the date once it spans a day.
const char *timeAxisFormat(qint64 spanMs) {
    if (spanMs < 10000) return "%H:%M:%.2S";
    if (spanMs < 60000) return "%H:%M:%.1S";
    if (spanMs < 86400000) return "%H:%M:%S";
    return "%m-%d %H:%M";
}

// A gnuplot string of any text: single-quoted (inside, only a doubled
// quote means a quote; a backslash is itself), control characters as
// blanks.
QByteArray gnuplotString(const QString &text) {
    QString clean;
    for (const QChar c : text) clean += (c.unicode() < 0x20 || c.unicode() == 0x7f) ? QLatin1Char(' ') : c;
    clean.replace(QLatin1Char('\''), QLatin1String("''"));
    return "'" + clean.toUtf8() + "'";
}

// One line of the picture: a variable of one value, or one value of a
// variable of several (value >= 0: its place in the cell).
struct Series {
    QString name;
    int column = 0;
    int value = -1;
    qint64 numbers = 0;
    qint64 notFinite = 0;  // good values that are NaN or infinite: gaps
    bool onlyBits = true;  // every good value 0 or 1: drawn as a lane
};

// A value the log holds that no axis can: nan, inf, -inf (an f32 holds them).
bool notFinite(const QString &text) {
    const QString word = text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+')) ? text.mid(1) : text;
    return word.compare(QLatin1String("nan"), Qt::CaseInsensitive) == 0 ||
           word.compare(QLatin1String("inf"), Qt::CaseInsensitive) == 0 ||
           word.compare(QLatin1String("infinity"), Qt::CaseInsensitive) == 0;
}

// A variable of more values than this has its first ones drawn.
constexpr int kMaxSeriesPerVariable = 32;

bool readSize(const QString &text, int *width, int *height) {
    const QStringList parts = text.split(QLatin1Char('x'));
    qint64 w = 0, h = 0;
    if (parts.size() != 2 || !parseIntValue(parts[0], 200, 10000, &w) || !parseIntValue(parts[1], 200, 10000, &h))
        return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

}  // namespace

int trendCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({
        {{QStringLiteral("o"), QStringLiteral("output")}, QStringLiteral("The PNG file to write (required; replaced "
                                                                         "as a whole, a link is refused)."),
         QStringLiteral("file")},
        {QStringLiteral("var"),
         QStringLiteral("A variable of the log to draw, by its name (repeatable; default: every variable). "
                        "Bits are drawn as lanes, each value of a variable of several as a line."),
         QStringLiteral("name")},
        {QStringLiteral("size"), withDefault("The picture's width and height in pixels.", "1200x600"),
         QStringLiteral("WxH"), QStringLiteral("1200x600")},
    });
    p.addPositionalArgument(QStringLiteral("LOG"), QStringLiteral("A value log written by run --log."));
    const int early = parseCommand(p, args, QStringLiteral("trend"), QStringLiteral("LOG.csv -o FILE.png [options]"),
                                   QStringLiteral("Draws the variables of a value log over time with gnuplot."));
    if (early >= 0) return early;
    const QStringList pos = p.positionalArguments();
    if (pos.size() != 1) return badArguments(QStringLiteral("trend takes one log file"));
    const QString output = p.value(QStringLiteral("output"));
    if (output.isEmpty()) return badArguments(QStringLiteral("-o FILE.png is required"));
    int width = 0, height = 0;
    if (!readSize(p.value(QStringLiteral("size")), &width, &height))
        return badArguments(QStringLiteral("--size must be WIDTHxHEIGHT, each 200 to 10000"));
    QString error;
    if (!outputPathUsable(output, &error)) return badArguments(error);
    const QString gnuplot = QStandardPaths::findExecutable(QStringLiteral("gnuplot"));
    if (gnuplot.isEmpty()) {
        printError(QStringLiteral("gnuplot is not installed (Debian: gnuplot-nox)"));
        return kExitFailed;
    }

    QFile in(pos[0]);
    if (!in.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read %1: %2").arg(pos[0], in.errorString()));
        return kExitFailed;
    }
    QByteArray line = in.readLine(kMaxRowBytes);
    const QStringList header = csvFields(QString::fromUtf8(line).remove(QLatin1Char('\n')).remove(QLatin1Char('\r')));
    if (header.isEmpty() || header[0] != QLatin1String("time")) {
        printError(QStringLiteral("%1 is not a value log of brannoc-host run --log (no time column)").arg(pos[0]));
        return kExitFailed;
    }
    // The value columns: each followed by its quality column.
    QVector<Series> all;
    for (int c = 1; c + 1 < header.size(); ++c)
        if (header[c + 1] == qualityColumnName(header[c])) all.append({header[c], c});
    QVector<Series> variables;
    const QStringList wanted = p.values(QStringLiteral("var"));
    for (const QString &name : wanted) {
        auto it = std::find_if(all.begin(), all.end(), [&](const Series &s) { return s.name == name; });
        if (it == all.end()) {
            QStringList names;
            for (const Series &s : all) names << s.name;
            return badArguments(QStringLiteral("the log has no variable '%1' (it has: %2)")
                                    .arg(name, names.join(QLatin1String(", "))));
        }
        variables.append(*it);
    }
    if (wanted.isEmpty()) variables = all;
    // How many values each variable holds, from its first good cell (a
    // variable keeps its count for the whole log); one line for each.
    QVector<int> valueCounts(variables.size(), 0);
    {
        int unseen = variables.size();
        while (unseen > 0 && !in.atEnd()) {
            if (stopRequested()) return kExitFailed;
            line = in.readLine(kMaxRowBytes);
            if (!line.endsWith('\n')) continue;
            const QStringList fields =
                csvFields(QString::fromUtf8(line).remove(QLatin1Char('\n')).remove(QLatin1Char('\r')));
            if (fields.size() != header.size()) continue;
            for (int i = 0; i < variables.size(); ++i) {
                if (valueCounts[i] > 0 || fields[variables[i].column + 1] != QLatin1String("good")) continue;
                valueCounts[i] = std::max<int>(1, static_cast<int>(cellValues(fields[variables[i].column]).size()));
                --unseen;
            }
        }
        in.seek(0);
        in.readLine(kMaxRowBytes);
    }
    QVector<Series> chosen;
    for (int i = 0; i < variables.size(); ++i) {
        if (valueCounts[i] <= 1) {
            chosen.append(variables[i]);
            continue;
        }
        const int drawnValues = std::min(valueCounts[i], kMaxSeriesPerVariable);
        if (drawnValues < valueCounts[i])
            std::fprintf(stderr, "brannoc-host: %s: the first %d of its %d values drawn\n",
                         variables[i].name.toUtf8().constData(), drawnValues, valueCounts[i]);
        for (int v = 0; v < drawnValues; ++v)
            chosen.append({QStringLiteral("%1[%2]").arg(variables[i].name).arg(v), variables[i].column, v});
    }

    QTemporaryFile data;
    if (!data.open()) {
        printError(QStringLiteral("cannot make a temporary file: %1").arg(data.errorString()));
        return kExitFailed;
    }
    qint64 rows = 0, skipped = 0;
    qint64 firstMs = 0, lastMs = 0, lastGapMs = 0;
    while (!in.atEnd()) {
        if (stopRequested()) return kExitFailed;
        line = in.readLine(kMaxRowBytes);
        // A row without its line end is not whole: a log cut short.
        if (!line.endsWith('\n')) {
            ++skipped;
            continue;
        }
        const QStringList fields = csvFields(QString::fromUtf8(line).remove(QLatin1Char('\n')).remove(QLatin1Char('\r')));
        const QDateTime at = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
        if (fields.size() != header.size() || !at.isValid()) {
            ++skipped;
            continue;
        }
        // A pause in the log (the host stopped, a run appended later) is a
        // gap in the lines, not a line drawn across it: a blank line.
        const qint64 ms = at.toMSecsSinceEpoch();
        QByteArray out;
        if (lastMs > 0 && ms - lastMs > std::max<qint64>(kPauseMs, 10 * lastGapMs)) out += '\n';
        if (lastMs > 0) lastGapMs = ms - lastMs;
        if (rows == 0) firstMs = ms;
        lastMs = ms;
        out += QByteArray::number(ms / 1000.0, 'f', 3);
        QStringList values;
        int valuesOf = -1;
        for (Series &s : chosen) {
            double v = 0;
            bool good = fields[s.column + 1] == QLatin1String("good");
            if (good && s.value < 0) {
                good = valueNumber(fields[s.column], &v);
                if (!good && notFinite(fields[s.column])) ++s.notFinite;
            } else if (good) {
                if (valuesOf != s.column) {
                    values = cellValues(fields[s.column]);
                    valuesOf = s.column;
                }
                good = s.value < values.size() && valueNumber(values[s.value], &v);
                if (!good && s.value < values.size() && notFinite(values[s.value])) ++s.notFinite;
            }
            // NaN breaks gnuplot's line there: a value that is no number, or
            // not a good one, is a gap.
            out += ' ';
            out += good ? QByteArray::number(v, 'g', 17) : QByteArrayLiteral("NaN");
            if (good) {
                ++s.numbers;
                if (v != 0 && v != 1) s.onlyBits = false;
            }
        }
        out += '\n';
        if (data.write(out) != out.size()) {
            printError(QStringLiteral("cannot write a temporary file: %1").arg(data.errorString()));
            return kExitFailed;
        }
        ++rows;
    }
    if (!data.flush()) {
        printError(QStringLiteral("cannot write a temporary file: %1").arg(data.errorString()));
        return kExitFailed;
    }
    if (skipped > 0) std::fprintf(stderr, "brannoc-host: %lld rows of %s skipped (not whole, or not of its columns)\n",
                                  static_cast<long long>(skipped), pos[0].toUtf8().constData());
    // Numbers on a value axis above; bits (every good value 0 or 1) each in
    // a lane of its own below, low and high, as a logic analyzer shows them:
    // drawn on one axis, a group of bits would be lines on top of each other.
    QVector<int> curves, lanes;
    for (const Series &c : chosen)
        if (c.notFinite > 0)
            std::fprintf(stderr, "brannoc-host: %s: %lld of %lld values not finite (nan, inf): %s\n",
                         c.name.toUtf8().constData(), static_cast<long long>(c.notFinite),
                         static_cast<long long>(c.notFinite + c.numbers),
                         c.numbers > 0 ? "gaps in its line" : "not drawn");
    for (int i = 0; i < chosen.size(); ++i) {
        if (chosen[i].numbers == 0) {
            if (chosen[i].notFinite > 0) continue;
            if (!wanted.isEmpty())
                std::fprintf(stderr, "brannoc-host: %s has no numbers with a good quality: not drawn\n",
                             chosen[i].name.toUtf8().constData());
            continue;
        }
        (chosen[i].onlyBits ? lanes : curves).append(i);
    }
    QStringList drawn;
    QByteArray plots, lanePlots, laneTics;
    int laneNameLength = 0;
    for (int i : curves) {
        if (!plots.isEmpty()) plots += ", \\\n  ";
        plots += gnuplotString(data.fileName()) + " using 1:" + QByteArray::number(i + 2) +
                 " with linespoints pointsize 0.4 title " + gnuplotString(chosen[i].name);
        drawn << chosen[i].name;
    }
    QStringList laneNames;
    for (int k = 0; k < lanes.size(); ++k) {
        const int i = lanes[k];
        // The first lane on top; high is 0.7 above the lane's low.
        const QByteArray low = QByteArray::number(lanes.size() - 1 - k);
        if (!lanePlots.isEmpty()) lanePlots += ", \\\n  ";
        lanePlots += gnuplotString(data.fileName()) + " using 1:(" + low + " + 0.7 * column(" +
                     QByteArray::number(i + 2) + ")) with steps notitle";
        if (!laneTics.isEmpty()) laneTics += ", ";
        laneTics += gnuplotString(chosen[i].name) + " " + low + ".35";
        laneNameLength = std::max<int>(laneNameLength, static_cast<int>(chosen[i].name.size()));
        laneNames << chosen[i].name;
    }
    if (plots.isEmpty() && lanePlots.isEmpty()) {
        printError(QStringLiteral("nothing to draw: %1 has %2 rows and no column with numbers of a good quality")
                       .arg(pos[0]).arg(rows));
        return kExitFailed;
    }
    QByteArray script;
    script += "set terminal pngcairo noenhanced size " + QByteArray::number(width) + "," +
              QByteArray::number(height) + "\n";
    script += "set output\n";  // stdout
    // NaN is read as an undefined value, which breaks the line there (a
    // value declared missing would be skipped and the line drawn across).
    script += "set xdata time\nset timefmt '%s'\nset format x '" + QByteArray(timeAxisFormat(lastMs - firstMs)) +
              "'\n";
    const QByteArray xlabel = "set xlabel 'time (UTC, from " +
                              QDateTime::fromMSecsSinceEpoch(firstMs, Qt::UTC).toString(Qt::ISODate).toLatin1() +
                              ")'\n";
    // The same time range and left margin in both panels, so that a moment
    // stands at the same place in each.
    script += "set xrange [" + QByteArray::number(firstMs / 1000.0, 'f', 3) + ":" +
              QByteArray::number(std::max(lastMs, firstMs + 1) / 1000.0, 'f', 3) + "]\n";
    script += "set grid\nset lmargin " + QByteArray::number(std::max(12, laneNameLength + 3)) + "\n";
    if (lanePlots.isEmpty()) {
        script += xlabel + "set key outside bottom center horizontal\nplot " + plots + "\n";
    } else {
        // The lanes take a share of the height by their number.
        const double laneShare = plots.isEmpty() ? 1.0 : std::min(0.6, 0.15 + 0.05 * lanes.size());
        script += "set multiplot\n";
        if (!plots.isEmpty()) {
            script += "set size 1," + QByteArray::number(1.0 - laneShare, 'f', 3) + "\nset origin 0," +
                      QByteArray::number(laneShare, 'f', 3) + "\nset format x ''\nset bmargin 1\n";
            script += "set key outside top center horizontal\nplot " + plots + "\n";
            script += "set format x '" + QByteArray(timeAxisFormat(lastMs - firstMs)) + "'\nunset bmargin\n";
        }
        script += "set size 1," + QByteArray::number(laneShare, 'f', 3) + "\nset origin 0,0\n" + xlabel;
        script += "set yrange [-0.15:" + QByteArray::number(lanes.size()) + "]\nset ytics (" + laneTics +
                  ")\nset grid noytics\nplot " + lanePlots + "\nunset multiplot\n";
    }

    QProcess gp;
    gp.setProgram(gnuplot);
    gp.start(QIODevice::ReadWrite);
    if (!gp.waitForStarted(10000)) {
        printError(QStringLiteral("cannot start gnuplot: %1").arg(gp.errorString()));
        return kExitFailed;
    }
    gp.write(script);
    gp.closeWriteChannel();
    QByteArray picture;
    QElapsedTimer clock;
    clock.start();
    while (gp.state() != QProcess::NotRunning) {
        gp.waitForFinished(100);
        picture += gp.readAllStandardOutput();
        if (stopRequested() || picture.size() > kMaxPictureBytes || clock.elapsed() > kGnuplotGuardMs) {
            gp.kill();
            gp.waitForFinished(5000);
            printError(stopRequested() ? QStringLiteral("stopped") : QStringLiteral("gnuplot did not finish"));
            return kExitFailed;
        }
    }
    picture += gp.readAllStandardOutput();
    const QByteArray complaints = gp.readAllStandardError().trimmed();
    if (gp.exitStatus() != QProcess::NormalExit || gp.exitCode() != 0 || !picture.startsWith("\x89PNG\r\n\x1a\n")) {
        printError(QStringLiteral("gnuplot failed: %1").arg(QString::fromUtf8(complaints.left(2000))));
        return kExitFailed;
    }
    if (!replaceFile(output, picture, &error)) {
        printError(error);
        return kExitBadArguments;
    }
    QString what = drawn.join(QLatin1String(", "));
    if (!laneNames.isEmpty())
        what += (what.isEmpty() ? QString() : QStringLiteral("; ")) + QStringLiteral("as bits: ") +
                laneNames.join(QLatin1String(", "));
    std::printf("%s: %lld rows, %lld drawn: %s\n", output.toUtf8().constData(), static_cast<long long>(rows),
                static_cast<long long>(drawn.size() + laneNames.size()), what.toUtf8().constData());
    return kExitOk;
}

}  // namespace host::cli
