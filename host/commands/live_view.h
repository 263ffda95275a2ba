// SPDX-License-Identifier: Apache-2.0
// The terminal view of a running host: the whole screen redrawn in place
// with ANSI escapes, at most a few times a second, fitted to the terminal's
// size. A project longer than the screen is shown a page at a time.
#ifndef BRANNOC_HOST_COMMANDS_LIVE_VIEW_H
#define BRANNOC_HOST_COMMANDS_LIVE_VIEW_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QStringList>

#include <cstdio>

namespace host {

class LiveView {
public:
    explicit LiveView(FILE *out) : out_(out) { clock_.start(); }

    // True when a redraw is due: a cycle completed and the last redraw is at
    // least minIntervalMs old, or nothing was drawn for maxIntervalMs (so
    // that a dead line still shows its give-ups).
    bool due(bool cycleCompleted) const;
    // head and body lines are cut to the terminal's width, a cut line
    // ending in an ellipsis; the body (one line a variable) is paged, with
    // a page line after head's first line; foot lines are wrapped, never
    // cut, at double spaces; the prompt is the last line, with the cursor
    // at its end. On a screen of few rows the foot gives way (its empty
    // lines first, then its last ones), so that the head, the page line
    // and a variable stay.
    void draw(const QStringList &head, const QStringList &body, const QStringList &foot, const QString &prompt);
    // Pages forward (+1) or back (-1).
    void page(int delta) { page_ += delta; }
    // "page 2/3" when the body does not fit, else empty (from the last draw).
    QString pageText() const;
    // The terminal's width now (80 when it does not say).
    int columns() const;
    // Leaves the cursor below the view.
    void finish();

    static constexpr int kMinIntervalMs = 200;
    static constexpr int kMaxIntervalMs = 1000;

private:
    FILE *out_;
    QElapsedTimer clock_;
    qint64 lastDrawMs_ = -1;
    bool cleared_ = false;
    int page_ = 0;
    int pages_ = 1;
};

// The text cut to width characters, its last one an ellipsis when cut.
QString cutToWidth(const QString &text, int width);

// Splits a line at double spaces into lines of at most width characters;
// a part longer than that at its words (a word longer still is cut when
// drawn).
QStringList wrapAtDoubleSpaces(const QString &line, int width);

// The groups joined by two spaces into lines of at most width characters,
// a group never split across two (one longer than the width is a line of
// its own, wrapped when drawn).
QStringList wrapGroups(const QStringList &groups, int width);

}  // namespace host

#endif  // BRANNOC_HOST_COMMANDS_LIVE_VIEW_H
