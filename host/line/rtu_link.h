// SPDX-License-Identifier: Apache-2.0
// What the two transports of RTU frames share (a serial port, and RTU over
// TCP to a device server): the quiet wait before a request, the guard after
// its reply, stray bytes, and the rule that tells an answer from an early
// stray by its time.
//
// RTU replies carry no request number: a late reply to one request looks
// like a good reply to the next one of the same shape. So whatever arrives
// while the line should be quiet (a late reply, a duplicate, noise) is
// dropped and starts the wait again, and after a time-out or stray bytes
// the line must stay quiet for a whole reply time-out, long enough for a
// reply that is late by less than that to show itself and be dropped.
#ifndef BRANNOC_HOST_LINE_RTU_LINK_H
#define BRANNOC_HOST_LINE_RTU_LINK_H

#include "host/line/link.h"

#include <sys/types.h>

namespace host {

// Whether a reply's time tells it apart from a stray: a controller cannot
// start its answer before the request has crossed the line at --baud and
// the 3.5-character silence that ends it has passed.
enum class LineTiming {
    Kept,     // a line at --baud (a serial port): bytes sooner than that are no answer
    Unknown,  // a pseudo-terminal or a TCP stream before its first reply: the far end may be a line or a program
    None,     // the far end answers sooner than a line lets it (a program, as the simulator): time tells nothing
};

class RtuLink : public Link {
public:
    // Waits until the line is quiet, dropping stray input: for the silence
    // since the line was last busy, or for a whole reply time-out after a
    // time-out or after stray bytes (any byte starts that wait again). Then
    // sends the request, and from the end of its last character on the
    // line collects at most replyLength bytes: it stops early for a
    // complete exception reply (function | 0x80, 5 bytes) and gives up after
    // the reply time-out, returning what has arrived (nothing, on a
    // time-out). Bytes that come sooner after the request than an answer
    // can (its time on the line and the 3.5-character silence after it, at
    // the line's own character time) are stray: they are dropped with what
    // follows them without a pause, and the wait for the reply goes on.
    // This holds on a serial port; on a pseudo-terminal or over tcp: the
    // first reply tells whether the far end keeps a line's time (see
    // LineTiming). A complete reply counts only once the line has stayed
    // quiet after it for the guard: the silence, or the guard option's
    // time while the line has recently shown stray bytes; a byte within it
    // makes the reply Suspect.
    ExchangeEnd exchange(const char *request, int requestLength, int replyLength, QByteArray *reply) final;

protected:
    // How the descriptor takes bytes, as write(2) does: write(2) itself on
    // a port, send(2) without a SIGPIPE on a socket. A plain function, not
    // a virtual call: it is on every request's path.
    using WriteFn = ssize_t (*)(int fd, const void *bytes, size_t length);
    explicit RtuLink(WriteFn write) : write_(write) {}
    // The far end's timing as the line opens: learnt from the replies where
    // it is Unknown.
    void startLearning(LineTiming timing);
    // After a time-out: what this side still holds of the request is
    // dropped, so that it never goes out behind the next one.
    virtual void discardUnsent() = 0;

private:
    // The steps of exchange(). The line is quiet, the request traced: true;
    // false when the stop came or the port failed (lost() then says so).
    bool clearLine(const char *request, int requestLength);
    // Sends the whole request; false when the port failed. *strayWhileSending:
    // bytes came between its parts (no reply: the controller answers only
    // a whole request).
    bool sendRequest(const char *request, int requestLength, bool *strayWhileSending);
    // The port took no more bytes: waits until it does, dropping what comes
    // meanwhile; false when the port failed, or no byte was taken within
    // the send's time (a peer that stopped reading), or the stop came.
    bool waitToSend(qint64 deadlineNs, bool *strayWhileSending);
    // Reads the reply into *reply; its length. *complete: the reply length,
    // or a whole exception reply, came.
    int takeReply(const char *request, int requestLength, int replyLength, QByteArray *reply, bool *complete);
    // No whole reply within the time-out.
    void afterNoReply(int got);
    // A whole reply came: Done once the line stays quiet for the guard,
    // else Suspect.
    ExchangeEnd keepGuard(bool strayWhileSending);

    // True once the line has been quiet as long as it must be; false when
    // the stop came or the port failed (lost() then says so: also for
    // input without end).
    bool waitForQuietLine();
    void markTroubled();
    qint64 guardNs() const;
    // Reads the reply to the request just sent: see exchange(). *complete:
    // the reply length, or a whole exception reply, came. timed: the
    // reply's time is looked at (the timing is not None).
    template <bool timed>
    int collectReply(const char *request, int requestLength, int replyLength, qint64 deadlineNs, char *in,
                     bool *complete);
    // Whether the first bytes of a reply, read just now, came no sooner
    // than an answer can; learns the far end's timing where it is not known.
    bool cameInTime();
    // Before the wait for a reply, where its time is looked at; while the
    // timing is learnt, whether a reply is there already, and when that was
    // looked at.
    void prepareTiming();
    // Drops the n bytes at bytes, which came too soon, and what follows them
    // without a pause of the silence. False when the port failed.
    bool dropEarly(const char *bytes, int n, qint64 deadlineNs);

    WriteFn write_;
    LineTiming timing_ = LineTiming::Kept;
    // The timing was learnt from the replies (a pseudo-terminal, tcp:).
    bool timingLearnt_ = false;
    int keptReplies_ = 0;      // replies in a row that showed a line's timing
    int learningReplies_ = 0;  // replies heard while learning
    bool thereAtFirstLook_ = false;
    qint64 firstLookNs_ = 0;
    // The last exchange dropped bytes that came too soon (kept while the
    // timing is not None).
    bool earlyDropped_ = false;
    // The next quiet wait lasts a whole reply time-out (after a time-out or
    // stray bytes), not only the silence.
    bool longQuiet_ = false;
    // Until then the guard after a reply is the guard option's time.
    qint64 troubledUntilNs_ = 0;
    // When the last quiet wait ended: the request goes out right after it.
    qint64 quietAtNs_ = 0;
    bool quietClockFresh_ = false;  // the quiet wait ended by reading the clock, just now
    // When the last reply's guard ended without input (0: it did not).
    qint64 guardEndNs_ = 0;
};

}  // namespace host

#endif  // BRANNOC_HOST_LINE_RTU_LINK_H
