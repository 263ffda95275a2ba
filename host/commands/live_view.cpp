// SPDX-License-Identifier: Apache-2.0
#include "host/commands/live_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace host {

namespace {

// Asks the kernel for the window size of the terminal behind out. When out is no terminal, or
// reports zero rows or columns, 24 by 80 is used, so that callers get positive sizes either way.
void terminalSize(FILE *out, int *rows, int *columns) {
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        *rows = ws.ws_row;
        *columns = ws.ws_col;
    } else {
        *rows = 24;
        *columns = 80;
    }
}

}  // namespace

namespace {

// The parts joined by sep into lines of at most width characters; a part
// longer than width is a line of its own.
QStringList joinWithin(const QStringList &parts, const QString &sep, int width) {
    QStringList out;
    QString current;
    for (const QString &part : parts) {
        const QString candidate = current.isEmpty() ? part : current + sep + part;
        // The second test lets a part longer than width start a line; the next part then cannot
        // fit, so the long one goes out alone. With width 10 and two spaces as sep, "abcd",
        // "efgh", "ij" give "abcd  efgh" (exactly 10) and "ij".
        if (candidate.size() <= width || current.isEmpty()) {
            current = candidate;
        } else {
            out << current;
            current = part;
        }
    }
    if (!current.isEmpty()) out << current;
    return out;
}

}  // namespace

QStringList wrapAtDoubleSpaces(const QString &line, int width) {
    // An empty line must return here as one line: the split below skips empty parts and would lose
    // it, and with it a blank spacer row of the foot.
    if (width <= 0 || line.size() <= width) return {line};
    QStringList out;
    // A part longer than the width (a message of one sentence) is wrapped
    // at its words.
    const QString two = QStringLiteral("  ");
    for (const QString &l : joinWithin(line.split(two, Qt::SkipEmptyParts), two, width)) {
        const QStringList words = l.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        out += l.size() <= width ? QStringList{l} : joinWithin(words, QStringLiteral(" "), width);
    }
    return out;
}

QStringList wrapGroups(const QStringList &groups, int width) {
    const QString two = QStringLiteral("  ");
    return width <= 0 ? QStringList{groups.join(two)} : joinWithin(groups, two, width);
}

QString cutToWidth(const QString &text, int width) {
    if (text.size() <= width) return text;
    // Needed before the cut: QString::left with a negative count returns the whole text.
    if (width <= 0) return QString();
    return text.left(width - 1) + QChar(0x2026);
}

int LiveView::columns() const {
    int rows = 24, columns = 80;
    terminalSize(out_, &rows, &columns);
    return columns;
}

bool LiveView::due(bool cycleCompleted) const {
    // Negative until the first draw, so the first call asks for one at once.
    if (lastDrawMs_ < 0) return true;
    const qint64 age = clock_.elapsed() - lastDrawMs_;
    return (cycleCompleted && age >= kMinIntervalMs) || age >= kMaxIntervalMs;
}

QString LiveView::pageText() const {
    if (pages_ <= 1) return QString();
    return QStringLiteral("page %1/%2 (PgUp/PgDn)").arg(page_ + 1).arg(pages_);
}

void LiveView::draw(const QStringList &head, const QStringList &body, const QStringList &foot, const QString &prompt) {
    int rows = 24, columns = 80;
    terminalSize(out_, &rows, &columns);
    QStringList footLines;
    for (const QString &l : foot) footLines += wrapAtDoubleSpaces(l, columns);
    // One row stays free below the prompt so that the screen does not scroll.
    const int room = rows - 2;
    int bodyRows = 0;
    bool paged = false;
    // Run again after each foot line removed, since the freed row may make the body fit and the
    // page line needless. With 24 rows, 3 head and 4 foot lines, 15 rows are left; a body of 40
    // lines is paged, which leaves 14.
    auto fit = [&] {
        bodyRows = room - head.size() - footLines.size();
        paged = body.size() > bodyRows;
        if (paged) --bodyRows;  // the page line
    };
    fit();
    while (bodyRows < 1 && !footLines.isEmpty()) {
        const int empty = footLines.indexOf(QString());
        footLines.removeAt(empty >= 0 ? empty : footLines.size() - 1);
        fit();
    }
    // The head alone may fill the screen; the page count below divides by this.
    bodyRows = qMax(1, bodyRows);
    // Rounded up: 40 lines at 14 a page are 3 pages, the last with 12 lines.
    pages_ = paged ? (body.size() + bodyRows - 1) / bodyRows : 1;
    // page() adds its step unchecked, so the page is brought into range here. In C++ -1 % 3 is -1,
    // hence the added pages_: back from the first of 3 pages gives 2, the last.
    page_ = ((page_ % pages_) + pages_) % pages_;

    QByteArray screen;
    if (!cleared_) {
        screen += "\x1b[2J";
        cleared_ = true;
    }
    screen += "\x1b[H";
    // The erase to the end of the row removes what a longer line left there in the last draw.
    auto put = [&](const QString &line) { screen += cutToWidth(line, columns).toUtf8() + "\x1b[K\n"; };
    for (int i = 0; i < head.size(); ++i) {
        put(head[i]);
        if (i == 0 && paged) put(pageText());
    }
    if (head.isEmpty() && paged) put(pageText());
    for (int i = page_ * bodyRows; i < qMin(body.size(), (page_ + 1) * bodyRows); ++i) put(body[i]);
    for (const QString &l : footLines) put(l);
    // The end of the prompt is kept, where typing goes on, with one column left for the cursor.
    // The last escape clears rows left over from a taller draw.
    const QString shownPrompt = prompt.right(qMax(1, columns - 1));
    screen += shownPrompt.toUtf8() + "\x1b[K\x1b[J";
    std::fwrite(screen.constData(), 1, static_cast<size_t>(screen.size()), out_);
    std::fflush(out_);
    lastDrawMs_ = clock_.elapsed();
}

void LiveView::finish() {
    // Set by the first draw, so nothing is written when no view was shown.
    if (cleared_) {
        std::fputs("\n", out_);
        std::fflush(out_);
    }
}

}  // namespace host
