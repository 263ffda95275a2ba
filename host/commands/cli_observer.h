// SPDX-License-Identifier: Apache-2.0
// The run as brannoc-host shows it: the live view on a terminal (typed
// writes, q to quit, pages), messages on stderr without it, the trace on
// stdout, and at the end the status, the writes and the values.
#ifndef BRANNOC_HOST_COMMANDS_CLI_OBSERVER_H
#define BRANNOC_HOST_COMMANDS_CLI_OBSERVER_H

#include "host/commands/console_input.h"
#include "host/run/host_run.h"
#include "host/commands/live_view.h"
#include "host/run/value_log.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>

#include <memory>

namespace host::cli {

class CliObserver : public RunObserver {
public:
    explicit CliObserver(const RunOptions &options) : o_(options) {}
    // --log: a row of values a pass appended to this file (see value_log.h).
    void setLogFile(const QString &path) { logPath_ = path; }
    // The log could not be opened or a row not written: the run was ended.
    bool logFailed() const { return logFailed_; }

    void error(const QString &message) override;
    void note(const QString &message) override;
    void lineEvent(const QString &message) override;
    FILE *started(const HostRun &run) override;
    bool poll(HostRun &run) override;
    void cycleDone(const HostRun &run) override;
    bool turnDone(const HostRun &run, bool inputChanged, bool cycleCompleted) override;
    bool wantsTurns() const override { return drawView_; }
    void finished(const HostRun &run) override;
    void writeFinished(const WriteRecord &w) override;

private:
    void typed(HostRun &run, const QString &line);
    void draw(const HostRun &run);
    WindowFigures summary(const HostRun &run);

    const RunOptions &o_;
    bool drawView_ = false;
    QString message_;  // the last note, in the view's foot
    // The note of a write's outcome repeats its "TEXT: STATE" summary: the
    // view shows it once (in its writes line while it is there), and
    // without the view the end of the run does not say it again.
    QString finishedSummary_;  // of the write whose note comes next
    QString finishedNote_;     // how that note begins
    QString messageRepeats_;   // the summary message_ repeats, if any
    QHash<QString, int> notedWrites_;
    // Since when the view has seen the port lost (invalid: open).
    QDateTime lineLostAt_;
    std::unique_ptr<LiveView> view_;
    // The summary line (line busy, cycle times, requests a second) shows a
    // window of this long.
    static constexpr qint64 kSummaryWindowNs = 5000000000LL;
    StatsWindow window_;
    WindowFigures summary_;
    bool summaryShown_ = false;
    std::unique_ptr<ConsoleInput> console_;
    QString logPath_;
    ValueLog log_;
    bool logFailed_ = false;
};

}  // namespace host::cli

#endif  // BRANNOC_HOST_COMMANDS_CLI_OBSERVER_H
