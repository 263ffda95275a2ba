// SPDX-License-Identifier: Apache-2.0
// Commands typed while the host runs, read without blocking the line loop.
#ifndef BRANNOC_HOST_COMMANDS_CONSOLE_INPUT_H
#define BRANNOC_HOST_COMMANDS_CONSOLE_INPUT_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <termios.h>

namespace host {

class ConsoleInput {
public:
    // With keyEcho on a terminal, keys are taken one by one without the
    // terminal's echo, and the line being typed is shown by the live view.
    // Without a terminal (a pipe, /dev/null, closed stdin) lines are read as
    // they come; the end of input only stops reading, it does not quit.
    // instantQuit: q (lower case) on an empty line quits without Enter
    // (not when a project label starts with q).
    ConsoleInput(bool keyEcho, bool instantQuit);
    ~ConsoleInput();
    ConsoleInput(const ConsoleInput &) = delete;
    ConsoleInput &operator=(const ConsoleInput &) = delete;

    // Reads what is available now, at most kMaxPollBytes (input without
    // end, a pipe from a program, must not hold up the loop); returns the
    // lines completed since the last call. *changed is set when the line being typed changed;
    // *pageDelta counts PgDn/Down (+1) and PgUp/Up (-1) keys. A line longer
    // than maxLineBytes is dropped up to its end and reported as the line
    // kTooLong.
    QStringList poll(bool *changed, int *pageDelta);
    static constexpr int kMaxLineBytes = 1 << 20;
    static constexpr int kMaxPollBytes = 64 * 1024;
    static const char *const kTooLong;
    QString pendingLine() const { return QString::fromUtf8(line_); }

private:
    bool open_ = true;
    bool rawTerminal_ = false;
    bool instantQuit_ = true;
    bool overflow_ = false;
    QByteArray escape_;  // an escape sequence being read
    termios saved_{};
    QByteArray line_;
};

}  // namespace host

#endif  // BRANNOC_HOST_COMMANDS_CONSOLE_INPUT_H
