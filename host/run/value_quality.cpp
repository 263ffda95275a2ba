// SPDX-License-Identifier: Apache-2.0
#include "host/run/value_quality.h"

#include "host/project/read_plan.h"

namespace host {

// Turns what the plan book shows of a value and what the run knows of its line into one quality,
// the cause behind it and the words for both. valueQuality() judges afresh from its arguments at
// each call, and qualityMark() words that result for display. QualityTrack holds the last quality
// between looks: cycleEnded() takes over whatever quality it is given, while lineChanged() can
// only turn a good or split value stale.
QString qualityName(Quality quality) {
    switch (quality) {
    case Quality::Good: return QStringLiteral("good");
    case Quality::Split: return QStringLiteral("split");
    case Quality::Stale: return QStringLiteral("stale");
    case Quality::Unknown: break;
    }
    return QStringLiteral("unknown");
}

ValueQuality valueQuality(const ShownValue &shown, bool stationSilent, bool portLost) {
    using Cause = ValueQuality::Cause;
    ValueQuality q;
    q.exception = shown.exception;
    // The first match wins: exception 2 on a lost port gives Exception, not PortLost.
    q.cause = shown.exception != 0 ? Cause::Exception
              : portLost           ? Cause::PortLost
              : stationSilent      ? Cause::StationSilent
              : shown.stale        ? Cause::GivenUp
                                   : Cause::None;
    // Nothing read is good while its station does not answer: what was
    // read before is stale from the moment the silence or the loss is
    // known, whatever the last visit of its blocks.
    const bool heldBack = stationSilent || portLost;
    // With its station silent, a value of which some part was read turns stale; one with nothing
    // read stays unknown, with StationSilent as its cause.
    if (shown.stale || (heldBack && shown.someKnown))
        q.quality = Quality::Stale;
    else if (!shown.known)
        q.quality = Quality::Unknown;
    else if (shown.split)
        q.quality = Quality::Split;
    else
        q.quality = Quality::Good;
    // The cause is picked before the quality is known, so it is cleared here for a value that
    // needs no excuse.
    if (q.quality == Quality::Good || q.quality == Quality::Split) q.cause = Cause::None;
    return q;
}

QString qualityMark(const ValueQuality &quality, int station) {
    using Cause = ValueQuality::Cause;
    if (quality.quality == Quality::Good) return QString();
    if (quality.quality == Quality::Split) return QStringLiteral("(split: its words read in two requests)");
    const QString word = qualityName(quality.quality);
    switch (quality.cause) {
    case Cause::Exception: return QStringLiteral("(%1)").arg(readExceptionVerdict(quality.exception));
    case Cause::PortLost: return QStringLiteral("(%1: the port is lost)").arg(word);
    case Cause::StationSilent: return QStringLiteral("(%1: no reply from station %2)").arg(word).arg(station);
    case Cause::GivenUp: return QStringLiteral("(%1: last read given up)").arg(word);
    case Cause::None: break;
    }
    return QString();
}

bool QualityTrack::cycleEnded(Quality quality, qint64 nowMs) {
    if (quality == Quality::Good) lastGoodMs_ = nowMs;
    const bool changed = quality != quality_;
    quality_ = quality;
    return changed;
}

bool QualityTrack::lineChanged(Quality quality) {
    // An unknown value has nothing to go stale, and one already stale must not report a second
    // change.
    if (quality != Quality::Stale || (quality_ != Quality::Good && quality_ != Quality::Split)) return false;
    quality_ = Quality::Stale;
    return true;
}

}  // namespace host
