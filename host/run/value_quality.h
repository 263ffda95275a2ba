// SPDX-License-Identifier: Apache-2.0
// How far a value shown is the controller's: one quality a variable, from
// what the plan book shows of it (ShownValue) and what the run knows of the
// line (the port lost, its station silent), in one set of words that every
// output uses: the live view's marks, the values at the end (table, CSV,
// JSON), the value log, the stats file and the gateway's meta.
//
//   good     every value known, the last visit of each block it comes from
//            answered, its station answering on an open port
//   split    as good, but a 32-bit value's two words came from two
//            requests: it may be one the controller never held
//   stale    a value shown was read before and is not confirmed now: its
//            block was given up on its last visit, or its station is
//            silent, or the port is lost
//   unknown  not every value had a good reply yet, and nothing shown of it
//            is stale
#ifndef BRANNOC_HOST_RUN_VALUE_QUALITY_H
#define BRANNOC_HOST_RUN_VALUE_QUALITY_H

#include "host/project/plan_book.h"

#include <QtCore/QString>
#include <QtCore/QVector>

namespace host {

enum class Quality { Good, Split, Stale, Unknown };

// "good", "split", "stale", "unknown".
QString qualityName(Quality quality);

// What the run knows of the line besides the plan book.
struct LineState {
    bool portLost = false;
    QVector<int> silentStations;
    bool stationSilent(int station) const { return silentStations.contains(station); }
};

struct ValueQuality {
    // Why the value is not good now (for stale and unknown): the first of
    // an exception, the port lost, the station silent, a read given up.
    enum class Cause { None, Exception, PortLost, StationSilent, GivenUp };
    Quality quality = Quality::Unknown;
    Cause cause = Cause::None;
    int exception = 0;  // the code, for Cause::Exception
};

ValueQuality valueQuality(const ShownValue &shown, bool stationSilent, bool portLost);
inline ValueQuality valueQuality(const ShownValue &shown, int station, const LineState &line) {
    return valueQuality(shown, line.stationSilent(station), line.portLost);
}

// The live view's mark of a value of this station: "(stale: the port is
// lost)", "(unknown: no reply from station 3)", "(stale: last read given
// up)", "(refused by the controller: illegal data address (02))", "(split:
// its words read in two requests)"; empty for a good value and for one not
// yet read, with nothing to say why.
QString qualityMark(const ValueQuality &quality, int station);

// A variable's quality as a front end keeps it from one look to the next,
// and when it was last good: the end of the last cycle that read it well,
// or the last look that found it good (UTC ms, 0: never).
class QualityTrack {
public:
    Quality quality() const { return quality_; }
    qint64 lastGoodMs() const { return lastGoodMs_; }
    // A look at nowMs (a cycle's end, or the reply of a block the value
    // comes from) found the value of this quality; true when the quality
    // changed.
    bool cycleEnded(Quality quality, qint64 nowMs);
    // The value was read well at atMs, as a front end that looks at it
    // only when something about it changed learns it from its blocks:
    // lastGoodMs() is that, when later.
    void readWellAt(qint64 atMs) { lastGoodMs_ = qMax(lastGoodMs_, atMs); }
    // Between two cycle ends (the port lost or back, a station silent or
    // answering): a value turns stale at once, but good again only at the
    // end of a cycle that read it. True when the quality changed.
    bool lineChanged(Quality quality);

private:
    Quality quality_ = Quality::Unknown;
    qint64 lastGoodMs_ = 0;
};

}  // namespace host

#endif  // BRANNOC_HOST_RUN_VALUE_QUALITY_H
