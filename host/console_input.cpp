/*
 * Collects typed lines from standard input without making the caller wait. The constructor may
 * switch the terminal to single keys, and the destructor restores the saved settings. In between,
 * each poll takes the bytes that have arrived and returns the lines they complete; an unfinished
 * line stays in line_ for the next call.
 */
#include "host/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace host {

ConsoleInput::ConsoleInput(bool keyEcho) {
    if (keyEcho && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
        termios raw = saved_;
        // Keys one by one and no echo; Ctrl-C still raises SIGINT.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With both at 0 a read returns at once; poll() asks for readiness first, so that an empty
        // read means the end of input.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        rawTerminal_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
}

ConsoleInput::~ConsoleInput() {
    if (rawTerminal_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

QStringList ConsoleInput::poll(bool *changed) {
    QStringList lines;
    *changed = false;
    while (open_) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // A hang-up is not tested here, so bytes still waiting are read first.
        if (p.revents & (POLLNVAL | POLLERR)) {
            open_ = false;
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of input: the host goes on until --seconds, --cycles, a
            // signal or 'q'.
            if (!line_.isEmpty()) lines << QString::fromUtf8(line_);
            line_.clear();
            open_ = false;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (rawTerminal_ && line_.isEmpty() && (c == 'q' || c == 'Q')) {
                // No write starts with q: quit at the key, without Enter.
                lines << QStringLiteral("q");
                *changed = true;
            } else if (c == '\n' || c == '\r') {
                // Blank lines are dropped, among them the second one that "\r\n" makes.
                if (!line_.trimmed().isEmpty()) lines << QString::fromUtf8(line_).trimmed();
                line_.clear();
                *changed = true;
            } else if (c == 0x7F || c == 0x08) {
                if (!line_.isEmpty()) line_.chop(1);
                *changed = true;
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                // Bytes of multi-byte UTF-8 arrive here singly and are decoded only with the whole
                // line.
                line_.append(c);
                *changed = true;
            }
        }
    }
    return lines;
}

}  // namespace host
