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

// A step that went on: the command goes to its next step; any other value
// is the exit status, its reason said.
constexpr int kGoOn = -1;

// What the command line asks for, checked.
struct TrendOptions {
    QString log;
    QString output;
    QStringList wanted;  // the variables named (--var); empty: every one
    int width = 0;
    int height = 0;
    QString gnuplot;  // the program found on PATH
};

// The options, the log named and gnuplot found (--help ends the command
// here, with status 0).
int readOptions(const QStringList &args, TrendOptions *o) {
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
    o->log = pos[0];
    o->output = p.value(QStringLiteral("output"));
    if (o->output.isEmpty()) return badArguments(QStringLiteral("-o FILE.png is required"));
    if (!readSize(p.value(QStringLiteral("size")), &o->width, &o->height))
        return badArguments(QStringLiteral("--size must be WIDTHxHEIGHT, each 200 to 10000"));
    QString error;
    if (!outputPathUsable(o->output, &error)) return badArguments(error);
    o->gnuplot = QStandardPaths::findExecutable(QStringLiteral("gnuplot"));
    if (o->gnuplot.isEmpty()) {
        printError(QStringLiteral("gnuplot is not installed (Debian: gnuplot-nox)"));
        return kExitFailed;
    }
    o->wanted = p.values(QStringLiteral("var"));
    return kGoOn;
}

// The fields of a row as read, its line end left out.
QStringList rowFields(const QByteArray &line) {
    return csvFields(QString::fromUtf8(line).remove(QLatin1Char('\n')).remove(QLatin1Char('\r')));
}

// A cell of the series' variable whose quality column says good.
bool goodCell(const QStringList &fields, const Series &s) { return fields[s.column + 1] == QLatin1String("good"); }

// Opens the log and reads its header row, which names the time first.
int openLog(const QString &path, QFile *in, QStringList *header) {
    in->setFileName(path);
    if (!in->open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read %1: %2").arg(path, in->errorString()));
        return kExitFailed;
    }
    *header = rowFields(in->readLine(kMaxRowBytes));
    if (header->isEmpty() || (*header)[0] != QLatin1String("time")) {
        printError(QStringLiteral("%1 is not a value log of brannoc-host run --log (no time column)").arg(path));
        return kExitFailed;
    }
    return kGoOn;
}

// The variables to draw: those named, in their order, else every value
// column of the log (each followed by its quality column).
int chooseVariables(const QStringList &header, const QStringList &wanted, QVector<Series> *variables) {
    QVector<Series> all;
    for (int c = 1; c + 1 < header.size(); ++c)
        if (header[c + 1] == qualityColumnName(header[c])) all.append({header[c], c});
    for (const QString &name : wanted) {
        auto it = std::find_if(all.begin(), all.end(), [&](const Series &s) { return s.name == name; });
        if (it == all.end()) {
            QStringList names;
            for (const Series &s : all) names << s.name;
            return badArguments(QStringLiteral("the log has no variable '%1' (it has: %2)")
                                    .arg(name, names.join(QLatin1String(", "))));
        }
        variables->append(*it);
    }
    if (wanted.isEmpty()) *variables = all;
    return kGoOn;
}

// How many values each variable holds, from its first good cell (a
// variable keeps its count for the whole log; 0: none good). The log is
// then read again from its first row.
int countValues(QFile &in, int columns, const QVector<Series> &variables, QVector<int> *counts) {
    counts->fill(0, variables.size());
    int unseen = variables.size();
    while (unseen > 0 && !in.atEnd()) {
        if (stopRequested()) return kExitFailed;
        const QByteArray line = in.readLine(kMaxRowBytes);
        if (!line.endsWith('\n')) continue;
        const QStringList fields = rowFields(line);
        if (fields.size() != columns) continue;
        for (int i = 0; i < variables.size(); ++i) {
            if ((*counts)[i] > 0 || !goodCell(fields, variables[i])) continue;
            (*counts)[i] = std::max<int>(1, static_cast<int>(cellValues(fields[variables[i].column]).size()));
            --unseen;
        }
    }
    in.seek(0);
    in.readLine(kMaxRowBytes);
    return kGoOn;
}

// One line for each variable of one value, one for each value of a variable
// of several (the first kMaxSeriesPerVariable, said so).
QVector<Series> seriesOf(const QVector<Series> &variables, const QVector<int> &valueCounts) {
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
    return chosen;
}

// The rows of the data file, and the time they span.
struct DataRows {
    qint64 rows = 0;
    qint64 skipped = 0;
    qint64 firstMs = 0;
    qint64 lastMs = 0;
};

// The series' numbers of one row, after its time: NaN breaks gnuplot's line
// there, so a value that is no number, or not a good one, is a gap. Counts
// each series' numbers and the values that are not finite.
void appendValues(const QStringList &fields, QVector<Series> &chosen, QByteArray *out) {
    QStringList values;
    int valuesOf = -1;
    for (Series &s : chosen) {
        double v = 0;
        bool good = goodCell(fields, s);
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
        *out += ' ';
        *out += good ? QByteArray::number(v, 'g', 17) : QByteArrayLiteral("NaN");
        if (good) {
            ++s.numbers;
            if (v != 0 && v != 1) s.onlyBits = false;
        }
    }
}

// The rows of the log as numbers gnuplot reads: the time in seconds, then
// a number (or NaN) for each series. A row without its line end (a log cut
// short), of other columns or without a time is skipped.
int writeData(QFile &in, int columns, QVector<Series> &chosen, QTemporaryFile &data, DataRows *d) {
    qint64 lastGapMs = 0;
    while (!in.atEnd()) {
        if (stopRequested()) return kExitFailed;
        const QByteArray line = in.readLine(kMaxRowBytes);
        if (!line.endsWith('\n')) {
            ++d->skipped;
            continue;
        }
        const QStringList fields = rowFields(line);
        const QDateTime at = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
        if (fields.size() != columns || !at.isValid()) {
            ++d->skipped;
            continue;
        }
        // A pause in the log (the host stopped, a run appended later) is a
        // gap in the lines, not a line drawn across it: a blank line.
        const qint64 ms = at.toMSecsSinceEpoch();
        QByteArray out;
        if (d->lastMs > 0 && ms - d->lastMs > std::max<qint64>(kPauseMs, 10 * lastGapMs)) out += '\n';
        if (d->lastMs > 0) lastGapMs = ms - d->lastMs;
        if (d->rows == 0) d->firstMs = ms;
        d->lastMs = ms;
        out += QByteArray::number(ms / 1000.0, 'f', 3);
        appendValues(fields, chosen, &out);
        out += '\n';
        if (data.write(out) != out.size()) {
            printError(QStringLiteral("cannot write a temporary file: %1").arg(data.errorString()));
            return kExitFailed;
        }
        ++d->rows;
    }
    if (!data.flush()) {
        printError(QStringLiteral("cannot write a temporary file: %1").arg(data.errorString()));
        return kExitFailed;
    }
    return kGoOn;
}

// The series to draw, by where: numbers on a value axis above (curves);
// bits (every good value 0 or 1) each in a lane of its own below, low and
// high, as a logic analyzer shows them: drawn on one axis, a group of bits
// would be lines on top of each other. Says which are not drawn, and why.
void placeSeries(const QVector<Series> &chosen, bool named, QVector<int> *curves, QVector<int> *lanes) {
    for (const Series &c : chosen)
        if (c.notFinite > 0)
            std::fprintf(stderr, "brannoc-host: %s: %lld of %lld values not finite (nan, inf): %s\n",
                         c.name.toUtf8().constData(), static_cast<long long>(c.notFinite),
                         static_cast<long long>(c.notFinite + c.numbers),
                         c.numbers > 0 ? "gaps in its line" : "not drawn");
    for (int i = 0; i < chosen.size(); ++i) {
        if (chosen[i].numbers == 0) {
            if (chosen[i].notFinite > 0) continue;
            if (named)
                std::fprintf(stderr, "brannoc-host: %s has no numbers with a good quality: not drawn\n",
                             chosen[i].name.toUtf8().constData());
            continue;
        }
        (chosen[i].onlyBits ? lanes : curves)->append(i);
    }
}

// gnuplot's plot commands of the curves and of the lanes, and the names
// drawn of each.
struct Plots {
    QByteArray curves;
    QByteArray lanes;
    QByteArray laneTics;
    int laneCount = 0;
    int laneNameLength = 0;
    QStringList curveNames;
    QStringList laneNames;
};

Plots plotsOf(const QString &dataFile, const QVector<Series> &chosen, const QVector<int> &curves,
              const QVector<int> &lanes) {
    Plots p;
    for (int i : curves) {
        if (!p.curves.isEmpty()) p.curves += ", \\\n  ";
        p.curves += gnuplotString(dataFile) + " using 1:" + QByteArray::number(i + 2) +
                    " with linespoints pointsize 0.4 title " + gnuplotString(chosen[i].name);
        p.curveNames << chosen[i].name;
    }
    p.laneCount = lanes.size();
    for (int k = 0; k < lanes.size(); ++k) {
        const int i = lanes[k];
        // The first lane on top; high is 0.7 above the lane's low.
        const QByteArray low = QByteArray::number(lanes.size() - 1 - k);
        if (!p.lanes.isEmpty()) p.lanes += ", \\\n  ";
        p.lanes += gnuplotString(dataFile) + " using 1:(" + low + " + 0.7 * column(" + QByteArray::number(i + 2) +
                   ")) with steps notitle";
        if (!p.laneTics.isEmpty()) p.laneTics += ", ";
        p.laneTics += gnuplotString(chosen[i].name) + " " + low + ".35";
        p.laneNameLength = std::max<int>(p.laneNameLength, static_cast<int>(chosen[i].name.size()));
        p.laneNames << chosen[i].name;
    }
    return p;
}

// The script: a PNG of the options' size on stdout, the curves' panel above
// the lanes' on one time axis.
QByteArray gnuplotScript(const TrendOptions &o, const Plots &p, const DataRows &d) {
    QByteArray script;
    script += "set terminal pngcairo noenhanced size " + QByteArray::number(o.width) + "," +
              QByteArray::number(o.height) + "\n";
    script += "set output\n";  // stdout
    // NaN is read as an undefined value, which breaks the line there (a
    // value declared missing would be skipped and the line drawn across).
    script += "set xdata time\nset timefmt '%s'\nset format x '" + QByteArray(timeAxisFormat(d.lastMs - d.firstMs)) +
              "'\n";
    const QByteArray xlabel = "set xlabel 'time (UTC, from " +
                              QDateTime::fromMSecsSinceEpoch(d.firstMs, Qt::UTC).toString(Qt::ISODate).toLatin1() +
                              ")'\n";
    // The same time range and left margin in both panels, so that a moment
    // stands at the same place in each.
    script += "set xrange [" + QByteArray::number(d.firstMs / 1000.0, 'f', 3) + ":" +
              QByteArray::number(std::max(d.lastMs, d.firstMs + 1) / 1000.0, 'f', 3) + "]\n";
    script += "set grid\nset lmargin " + QByteArray::number(std::max(12, p.laneNameLength + 3)) + "\n";
    if (p.lanes.isEmpty()) {
        script += xlabel + "set key outside bottom center horizontal\nplot " + p.curves + "\n";
        return script;
    }
    // The lanes take a share of the height by their number.
    const double laneShare = p.curves.isEmpty() ? 1.0 : std::min(0.6, 0.15 + 0.05 * p.laneCount);
    script += "set multiplot\n";
    if (!p.curves.isEmpty()) {
        script += "set size 1," + QByteArray::number(1.0 - laneShare, 'f', 3) + "\nset origin 0," +
                  QByteArray::number(laneShare, 'f', 3) + "\nset format x ''\nset bmargin 1\n";
        script += "set key outside top center horizontal\nplot " + p.curves + "\n";
        script += "set format x '" + QByteArray(timeAxisFormat(d.lastMs - d.firstMs)) + "'\nunset bmargin\n";
    }
    script += "set size 1," + QByteArray::number(laneShare, 'f', 3) + "\nset origin 0,0\n" + xlabel;
    script += "set yrange [-0.15:" + QByteArray::number(p.laneCount) + "]\nset ytics (" + p.laneTics +
              ")\nset grid noytics\nplot " + p.lanes + "\nunset multiplot\n";
    return script;
}

// Runs gnuplot on the script, within kGnuplotGuardMs and a stop; the PNG
// it sends back in *picture.
int runGnuplot(const QString &gnuplot, const QByteArray &script, QByteArray *picture) {
    QProcess gp;
    gp.setProgram(gnuplot);
    gp.start(QIODevice::ReadWrite);
    if (!gp.waitForStarted(10000)) {
        printError(QStringLiteral("cannot start gnuplot: %1").arg(gp.errorString()));
        return kExitFailed;
    }
    gp.write(script);
    gp.closeWriteChannel();
    QElapsedTimer clock;
    clock.start();
    while (gp.state() != QProcess::NotRunning) {
        gp.waitForFinished(100);
        *picture += gp.readAllStandardOutput();
        if (stopRequested() || picture->size() > kMaxPictureBytes || clock.elapsed() > kGnuplotGuardMs) {
            gp.kill();
            gp.waitForFinished(5000);
            printError(stopRequested() ? QStringLiteral("stopped") : QStringLiteral("gnuplot did not finish"));
            return kExitFailed;
        }
    }
    *picture += gp.readAllStandardOutput();
    const QByteArray complaints = gp.readAllStandardError().trimmed();
    if (gp.exitStatus() != QProcess::NormalExit || gp.exitCode() != 0 || !picture->startsWith("\x89PNG\r\n\x1a\n")) {
        printError(QStringLiteral("gnuplot failed: %1").arg(QString::fromUtf8(complaints.left(2000))));
        return kExitFailed;
    }
    return kGoOn;
}

}  // namespace

// Read the options and the log's header, choose the series, write their
// numbers to a file of its own, draw them with gnuplot, and replace the
// output with the picture.
int trendCommand(const QStringList &args) {
    TrendOptions o;
    int step = readOptions(args, &o);
    if (step != kGoOn) return step;
    QFile in;
    QStringList header;
    if ((step = openLog(o.log, &in, &header)) != kGoOn) return step;
    QVector<Series> variables;
    if ((step = chooseVariables(header, o.wanted, &variables)) != kGoOn) return step;
    QVector<int> valueCounts;
    if ((step = countValues(in, header.size(), variables, &valueCounts)) != kGoOn) return step;
    QVector<Series> chosen = seriesOf(variables, valueCounts);

    QTemporaryFile data;
    if (!data.open()) {
        printError(QStringLiteral("cannot make a temporary file: %1").arg(data.errorString()));
        return kExitFailed;
    }
    DataRows rows;
    if ((step = writeData(in, header.size(), chosen, data, &rows)) != kGoOn) return step;
    if (rows.skipped > 0)
        std::fprintf(stderr, "brannoc-host: %lld rows of %s skipped (not whole, or not of its columns)\n",
                     static_cast<long long>(rows.skipped), o.log.toUtf8().constData());
    QVector<int> curves, lanes;
    placeSeries(chosen, !o.wanted.isEmpty(), &curves, &lanes);
    const Plots plots = plotsOf(data.fileName(), chosen, curves, lanes);
    if (plots.curves.isEmpty() && plots.lanes.isEmpty()) {
        printError(QStringLiteral("nothing to draw: %1 has %2 rows and no column with numbers of a good quality")
                       .arg(o.log)
                       .arg(rows.rows));
        return kExitFailed;
    }

    QByteArray picture;
    if ((step = runGnuplot(o.gnuplot, gnuplotScript(o, plots, rows), &picture)) != kGoOn) return step;
    QString error;
    if (!replaceFile(o.output, picture, &error)) {
        printError(error);
        return kExitBadArguments;
    }
    QString what = plots.curveNames.join(QLatin1String(", "));
    if (!plots.laneNames.isEmpty())
        what += (what.isEmpty() ? QString() : QStringLiteral("; ")) + QStringLiteral("as bits: ") +
                plots.laneNames.join(QLatin1String(", "));
    std::printf("%s: %lld rows, %lld drawn: %s\n", o.output.toUtf8().constData(), static_cast<long long>(rows.rows),
                static_cast<long long>(plots.curveNames.size() + plots.laneNames.size()), what.toUtf8().constData());
    return kExitOk;
}

}  // namespace host::cli
