// SPDX-License-Identifier: Apache-2.0
#include "host/commands/cli_observer.h"

#include "host/commands/command_line.h"
#include "host/run/value_quality.h"
#include "host/run/value_output.h"
#include "host/project/write_request.h"

#include <QtCore/QDateTime>

#include <unistd.h>

#include <cstdio>

namespace host::cli {

namespace {

QString parityLetter(QSerialPort::Parity p) {
    switch (p) {
    case QSerialPort::EvenParity: return QStringLiteral("E");
    case QSerialPort::OddParity: return QStringLiteral("O");
    default: return QStringLiteral("N");
    }
}

}  // namespace

void CliObserver::error(const QString &message) { printError(message); }

// The line's events carry the time of day, like the trace's frames: the
// stats file tells how long the port was away in all.
void CliObserver::lineEvent(const QString &message) {
    printError(QStringLiteral("[%1] %2").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")), message));
    message_ = message;
}

void CliObserver::note(const QString &message) {
    if (message.isEmpty()) return;
    message_ = message;
    messageRepeats_.clear();
    if (!finishedSummary_.isEmpty() && message.startsWith(finishedNote_)) {
        messageRepeats_ = finishedSummary_;
        ++notedWrites_[finishedSummary_];
    }
    finishedSummary_.clear();
    if (!drawView_) std::fprintf(stderr, "%s\n", message.toUtf8().constData());
}

void CliObserver::writeFinished(const WriteRecord &w) {
    // The tracker's words: its summaries() and the note that follows.
    finishedSummary_ = QStringLiteral("%1: %2").arg(shortText(w.request.text), writeStateText(w));
    finishedNote_ = QStringLiteral("write %1 ").arg(shortText(w.request.text));
}

FILE *CliObserver::started(const HostRun &run) {
    // The live view only on a terminal; elsewhere the values come at the end.
    drawView_ = o_.view && !o_.trace && isatty(STDOUT_FILENO);
    bool instantQuit = true;
    for (const ProjectVar &v : run.vars())
        if (v.label.startsWith(QLatin1Char('q'))) instantQuit = false;
    view_ = std::make_unique<LiveView>(stdout);
    window_.start(run.stats(), run.lineCounters().wireBytes, lineClockNow());
    console_ = std::make_unique<ConsoleInput>(drawView_, instantQuit);
    if (!logPath_.isEmpty()) {
        QString error;
        if (!log_.open(logPath_, run.vars(), o_.perStation, &error)) {
            printError(error);
            logFailed_ = true;
        }
    }
    return o_.trace ? stdout : nullptr;
}

void CliObserver::cycleDone(const HostRun &run) {
    if (!log_.isOpen()) return;
    QString error;
    if (log_.appendRow(QDateTime::currentDateTimeUtc(), run.vars(), run.book(), run.lineState(), &error)) return;
    printError(QStringLiteral("cannot write the log %1: %2; the run ends").arg(logPath_, error));
    log_.close();
    logFailed_ = true;
}

bool CliObserver::poll(HostRun &run) {
    // A log asked for and not kept ends the run: its gap would pass unseen.
    if (logFailed_) run.quit();
    if (run.lineOpen())
        lineLostAt_ = QDateTime();
    else if (!lineLostAt_.isValid())
        lineLostAt_ = QDateTime::currentDateTime();
    bool typing = false;
    int pageDelta = 0;
    // Const: a loop over the list itself would detach it, an allocation
    // every poll for the empty list nearly every poll returns.
    const QStringList lines = console_->poll(&typing, &pageDelta);
    for (const QString &line : lines) typed(run, line);
    if (pageDelta != 0) {
        view_->page(pageDelta);
        typing = true;
    }
    return typing;
}

void CliObserver::typed(HostRun &run, const QString &line) {
    if (line == QLatin1String("q") || line == QLatin1String("quit")) {
        run.quit();
        return;
    }
    if (line == QLatin1String(ConsoleInput::kTooLong)) {
        note(QStringLiteral("typed line longer than %1 bytes refused").arg(ConsoleInput::kMaxLineBytes));
        return;
    }
    run.queueWrite(line);
}

bool CliObserver::turnDone(const HostRun &run, bool inputChanged, bool cycleCompleted) {
    if (!inputChanged && !view_->due(cycleCompleted)) return false;
    draw(run);
    return true;
}

// The figures of the last whole window, and until the first is over those
// since the start: they change once a window, not at every draw.
WindowFigures CliObserver::summary(const HostRun &run) {
    const qint64 nowNs = lineClockNow();
    const qint64 wireBytes = run.lineCounters().wireBytes;
    if (nowNs - window_.startNs() < kSummaryWindowNs)
        return summaryShown_ ? summary_ : window_.figures(run.stats(), wireBytes, nowNs, o_.serial);
    summary_ = window_.figures(run.stats(), wireBytes, nowNs, o_.serial);
    summaryShown_ = true;
    window_.start(run.stats(), wireBytes, nowNs);
    return summary_;
}

void CliObserver::draw(const HostRun &run) {
    const SerialSettings &s = o_.serial;
    QStringList head;
    head << QStringLiteral("brannoc-host  %1  %2 %3%4%5  %6  %7 variables in %8 blocks")
                .arg(s.portName)
                .arg(s.baud)
                .arg(static_cast<int>(s.dataBits))
                .arg(parityLetter(s.parity))
                .arg(s.stopBits == QSerialPort::TwoStop ? 2 : 1)
                .arg(o_.perStation ? QStringLiteral("per-station") : QStringLiteral("station %1").arg(o_.station))
                .arg(run.vars().size())
                .arg(run.planBlocks());
    const int columns = view_->columns();
    const LineState line = run.lineState();
    const bool lineLost = line.portLost;
    // Each variable's value and the mark that says why it may be old. A
    // lost port is said as such, not as every station silent; a silent
    // station's values are all stale at once, not block by block.
    QStringList values, marks;
    for (int i = 0; i < run.vars().size(); ++i) {
        const ProjectVar &v = run.vars()[i];
        const ShownValue shown = run.book().show(i);
        values << valueWithUnit(v, shown);
        marks << qualityMark(valueQuality(shown, v.station, line), v.station);
    }
    // Below 80 columns, or where a row and its mark would not fit at the
    // full widths, the label and address columns narrow to their longest
    // text, leaving the value at least 12 columns (a value cut at the edge
    // ends in an ellipsis).
    constexpr int kLabelWidth = 20, kWhereWidth = 14, kFormatWidth = 6;
    bool narrow = columns < 80;
    for (int i = 0; i < values.size() && !narrow; ++i)
        narrow = kLabelWidth + kWhereWidth + kFormatWidth + 3 + values[i].size() +
                     (marks[i].isEmpty() ? 0 : 2 + marks[i].size()) >
                 columns;
    int longestLabel = 5, longestWhere = 7;
    if (narrow) {
        for (const ProjectVar &v : run.vars()) {
            longestLabel = qMax(longestLabel, v.label.size());
            longestWhere = qMax(longestWhere, varWhere(v, o_.perStation).size());
        }
    }
    const int formatWidth = narrow ? 3 : kFormatWidth;
    const int whereWidth = narrow ? qMin(longestWhere, kWhereWidth) : kWhereWidth;
    const int labelWidth =
        narrow ? qMin(longestLabel, qBound(6, columns - whereWidth - formatWidth - 3 - 12, kLabelWidth)) : kLabelWidth;
    head << QStringLiteral("%1 %2 %3 %4").arg(cutToWidth(QStringLiteral("label"), labelWidth), -labelWidth)
                .arg(cutToWidth(QStringLiteral("address"), whereWidth), -whereWidth)
                .arg(narrow ? QStringLiteral("fmt") : QStringLiteral("format"), -formatWidth)
                .arg(QStringLiteral("value"));
    QStringList body;
    const int valueColumn = labelWidth + whereWidth + formatWidth + 3;
    for (int i = 0; i < run.vars().size(); ++i) {
        const ProjectVar &v = run.vars()[i];
        const QString row = QStringLiteral("%1 %2 %3 %4").arg(cutToWidth(v.label, labelWidth), -labelWidth)
                                .arg(cutToWidth(varWhere(v, o_.perStation), whereWidth), -whereWidth)
                                .arg(valueFormatName(v.format), -formatWidth)
                                .arg(values[i]);
        if (marks[i].isEmpty()) {
            body << row;
        } else if (row.size() + 2 + marks[i].size() <= columns) {
            body << row + QStringLiteral("  ") + marks[i];
        } else {
            // A mark that does not fit beside the value (with its code at
            // the end) gets the line below, under the value.
            body << row;
            const int indent = valueColumn + marks[i].size() <= columns ? valueColumn : 2;
            body << QString(indent, QLatin1Char(' ')) + marks[i];
        }
    }
    QStringList foot;
    // The summary (the line's busy share, the cycle times, the requests a
    // second) stands between the variables and the status line, where an
    // empty line would part them: it costs a variable no row. Its parts and
    // the status line's stay whole: a count is never parted from its name.
    foot += wrapGroups(summaryGroups(summary(run)), columns);
    foot += wrapGroups(run.stats().statusGroups(), columns);
    if (lineLost) {
        foot << QStringLiteral("the port %1 is lost since %2; it is opened again when it returns")
                    .arg(s.portName, lineLostAt_.toString(QStringLiteral("HH:mm:ss")));
    } else {
        for (const QString &line : run.silenceLines()) foot << line;
    }
    const QStringList recent = run.writes().summaries(3);
    foot << QStringLiteral("writes: %1")
                .arg(recent.isEmpty() ? QStringLiteral("none") : recent.join(QLatin1String("  ")));
    // A write's outcome is said once: in the writes line while it is there.
    foot << (!messageRepeats_.isEmpty() && recent.contains(messageRepeats_) ? QString() : message_);
    view_->draw(head, body, foot, QStringLiteral("type D100=1234, label=1.5 or q to quit> ") + console_->pendingLine());
}

void CliObserver::finished(const HostRun &run) {
    if (drawView_) {
        draw(run);
        view_->finish();
    }
    // With CSV or JSON on stdout, the rest goes to stderr, so that the
    // output parses as it is.
    const bool machineOutput = o_.output == OutputFormat::Csv || o_.output == OutputFormat::Tsv ||
                               o_.output == OutputFormat::Json;
    FILE *report = machineOutput ? stderr : stdout;
    std::fprintf(report, "%s\n", run.stats().statusLine().toUtf8().constData());
    // Without the view each outcome was noted on stderr as it came: it is
    // not said twice. What no note said (a write not sent, or cut short, at
    // the stop) is said here.
    QHash<QString, int> noted = drawView_ ? QHash<QString, int>() : notedWrites_;
    for (const QString &w : run.writes().summaries(-1)) {
        auto said = noted.find(w);
        if (said != noted.end() && said.value() > 0) {
            --said.value();
            continue;
        }
        std::fprintf(report, "write %s\n", w.toUtf8().constData());
    }
    if (o_.output != OutputFormat::None) {
        const QByteArray values = formatValueOutput(o_.output, run.vars(), run.book(), run.lineState(), o_.perStation);
        std::fwrite(values.constData(), 1, static_cast<size_t>(values.size()), stdout);
    }
    std::fflush(stdout);
}

}  // namespace host::cli
