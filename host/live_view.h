// The terminal view of a running host: whole screen redrawn in place with
// ANSI escapes, at most a few times a second.
#ifndef BRANNOC_HOST_LIVE_VIEW_H
#define BRANNOC_HOST_LIVE_VIEW_H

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
    void draw(const QStringList &lines);
    // Leaves the cursor below the view.
    void finish();

    static constexpr int kMinIntervalMs = 200;
    static constexpr int kMaxIntervalMs = 1000;

private:
    FILE *out_;
    QElapsedTimer clock_;
    qint64 lastDrawMs_ = -1;
    bool cleared_ = false;
};

}  // namespace host

#endif  // BRANNOC_HOST_LIVE_VIEW_H
