/*
 * Paces and paints a terminal view: due() measures from the time draw() stamps, and finish()
 * writes only after a draw.
 */
#include "host/live_view.h"

namespace host {

bool LiveView::due(bool cycleCompleted) const {
    if (lastDrawMs_ < 0) return true;
    const qint64 age = clock_.elapsed() - lastDrawMs_;
    return (cycleCompleted && age >= kMinIntervalMs) || age >= kMaxIntervalMs;
}

void LiveView::draw(const QStringList &lines) {
    QByteArray screen;
    if (!cleared_) {
        screen += "\x1b[2J";
        cleared_ = true;
    }
    screen += "\x1b[H";
    // The full clear happens only once, so each line must erase the tail of a longer predecessor.
    for (const QString &line : lines) screen += line.toUtf8() + "\x1b[K\n";
    // Removes rows left by a taller earlier frame.
    screen += "\x1b[J";
    // The typed command is the last line: leave the cursor at its end.
    if (!lines.isEmpty()) screen += "\x1b[A\x1b[" + QByteArray::number(lines.last().size() + 1) + "G";
    std::fwrite(screen.constData(), 1, static_cast<size_t>(screen.size()), out_);
    std::fflush(out_);
    // Stamped after the flush, so time spent writing does not shorten the next interval.
    lastDrawMs_ = clock_.elapsed();
}

void LiveView::finish() {
    if (cleared_) {
        std::fputs("\n", out_);
        std::fflush(out_);
    }
}

}  // namespace host
