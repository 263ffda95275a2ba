// SPDX-License-Identifier: Apache-2.0
#include "host/commands/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace host {

// Collects typed commands from stdin without blocking. Each poll() call drains what is ready,
// while the unfinished line, a partial escape sequence and the overflow state stay in members, so
// input split between calls is joined again. The constructor may switch the terminal to single
// keys, and the destructor then puts the saved settings back. Once open_ is cleared, later calls
// read nothing.
const char *const ConsoleInput::kTooLong = "\x01too long";

ConsoleInput::ConsoleInput(bool keyEcho, bool instantQuit) : instantQuit_(instantQuit) {
    if (keyEcho && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
        termios raw = saved_;
        // Keys one by one and no echo; Ctrl-C still raises SIGINT.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With both at 0 a read returns at once, even without a key; poll() takes 0 bytes as the
        // end of input, so it must ask ::poll first.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        rawTerminal_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
}

ConsoleInput::~ConsoleInput() {
    if (rawTerminal_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

QStringList ConsoleInput::poll(bool *changed, int *pageDelta) {
    QStringList lines;
    *changed = false;
    *pageDelta = 0;
    int budget = kMaxPollBytes;
    while (open_ && budget > 0) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // POLLHUP is not tested: a closed pipe may still hold bytes, which the read below takes
        // until it returns 0.
        if (p.revents & (POLLNVAL | POLLERR)) {
            open_ = false;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) budget -= static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of input: the host goes on until --seconds, --cycles, a
            // signal or 'q'.
            if (overflow_) lines << QLatin1String(kTooLong);
            else if (!line_.isEmpty()) lines << QString::fromUtf8(line_);
            line_.clear();
            overflow_ = false;
            open_ = false;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (!escape_.isEmpty()) {
                // ESC [ parameters final: PgUp is ESC[5~, PgDn ESC[6~, the
                // arrows ESC[A and ESC[B.
                escape_.append(c);
                // '[' and 'O' lie in 0x40 to 0x7E themselves, so the second byte must not count as
                // final. In ESC[5~ the '5' (0x35) goes on and '~' ends it at four bytes.
                const bool final = escape_.size() >= 3 && c >= 0x40 && c <= 0x7E;
                if (escape_.size() == 2 && c != '[' && c != 'O') {
                    escape_.clear();
                } else if (final) {
                    if (escape_ == "\x1b[6~" || escape_ == "\x1b[B" || escape_ == "\x1bOB") ++*pageDelta;
                    if (escape_ == "\x1b[5~" || escape_ == "\x1b[A" || escape_ == "\x1bOA") --*pageDelta;
                    escape_.clear();
                } else if (escape_.size() > 8) {
                    // Gives up after nine bytes without a final one, so that stray input cannot
                    // swallow later keys for good.
                    escape_.clear();
                }
                continue;
            }
            if (c == 0x1b && rawTerminal_) {
                escape_.append(c);
                continue;
            }
            if (overflow_) {
                if (c == '\n' || c == '\r') {
                    overflow_ = false;
                    lines << QLatin1String(kTooLong);
                    *changed = true;
                }
                continue;
            }
            if (rawTerminal_ && instantQuit_ && line_.isEmpty() && c == 'q') {
                // No write starts with a lower-case q (families are upper
                // case): quit at the key, without Enter. Q may start a
                // label.
                lines << QStringLiteral("q");
                *changed = true;
            } else if (c == '\n' || c == '\r') {
                // Blank lines are left out, which also covers the empty line between the \r and \n
                // of a CRLF.
                if (!line_.trimmed().isEmpty()) lines << QString::fromUtf8(line_).trimmed();
                line_.clear();
                *changed = true;
            } else if (c == 0x7F || c == 0x08) {
                if (!line_.isEmpty()) line_.chop(1);
                *changed = true;
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                // Other control bytes never get here, so no typed line can equal kTooLong, which
                // starts with \x01. The unsigned cast lets UTF-8 bytes from 0x80 up through.
                line_.append(c);
                *changed = true;
                if (line_.size() > kMaxLineBytes) {
                    line_.clear();
                    overflow_ = true;
                }
            }
        }
    }
    return lines;
}

}  // namespace host
