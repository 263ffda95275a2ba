// SPDX-License-Identifier: Apache-2.0
#include "host/line/link.h"

#include <sys/prctl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

bool Link::open(const SerialSettings &s, QString *error) {
    settings_ = s;
    if (!openLink(error)) return false;
    startLine();
    return true;
}

bool Link::reopen(QString *error) {
    closeLink();
    return open(settings_, error);
}

void Link::startLine() {
    silenceUs_ = settings_.silenceUs >= 0 ? settings_.silenceUs : defaultSilenceUs(settings_.baud);
    replyTimeoutMs_ = settings_.replyTimeoutMs;
    lost_ = false;
    // Sleeps end within a microsecond of their deadline, not the default 50.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    characters_.set(settings_);
    markLineBusy();
}

void Link::markLost(const char *what) {
    lose(QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno))));
}

void Link::lose(const QString &reason) {
    if (!lost_) lostReason_ = reason;
    lost_ = true;
}

void Link::watch(int fd, bool write, qint64 *dueNs) {
    watchDueNs_ = dueNs;
    watchFd_ = fd;
    watchEvents_ = static_cast<short>(write ? POLLIN | POLLOUT : POLLIN);
    watching_ = fd >= 0 && !watchedReady_;
}

void Link::watchedServed() {
    watchedReady_ = false;
    watching_ = watchFd_ >= 0;
}

void Link::sawWatched() {
    watching_ = false;
    watchedReady_ = true;
    if (watchDueNs_) *watchDueNs_ = 0;
}

void Link::pause(int ms) {
    if (!watching_) {
        const timespec wait = toTimespec(static_cast<qint64>(ms) * 1000000);
        clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr);
    } else {
        pollfd w{watchFd_, watchEvents_, 0};
        if (::poll(&w, 1, ms) > 0 && w.revents != 0) sawWatched();
    }
    readClock();
}

// The loop's I/O goes straight to the descriptor: no event loop runs, and
// a port's own buffering would only add copies and allocations to every
// request. One ppoll both sleeps and watches the line.
Link::Wait Link::waitOn(qint64 untilNs, qint64 leftNs, int ready, short revents, bool stoppable) {
    for (;;) {
        if (ready == 0) {
            if (leftNs <= kStopPollNs) return Wait::TimedOut;
            if (stoppable && stopNow()) return Wait::Stopped;
        } else if (ready < 0) {
            if (errno != EINTR) {
                markLost("poll");
                return Wait::Failed;
            }
            if (stoppable && stopNow()) return Wait::Stopped;
        } else if (!(revents & POLLIN)) {
            errno = EIO;
            markLost("poll");
            return Wait::Failed;
        } else {
            return Wait::Input;
        }
        leftNs = untilNs - now();
        ready = pollLine(leftNs, &revents);
    }
}

// The same wait with the watched descriptor beside the line: when it is
// ready first, it is noted and the wait goes on for the line alone.
Link::Wait Link::waitWatching(qint64 untilNs, qint64 nowNs, bool stoppable) {
    for (;;) {
        const qint64 leftNs = untilNs - (nowNs >= 0 ? nowNs : now());
        nowNs = -1;
        pollfd r[2] = {{fd_, POLLIN, 0}, {watchFd_, watchEvents_, 0}};
        const timespec ts = sleepOf(leftNs);
        int ready = ::ppoll(r, 2, &ts, nullptr);
        if (ready > 0 && r[1].revents != 0) {
            sawWatched();
            if (r[0].revents == 0) return waitForInput(untilNs, -1, stoppable);
            ready = 1;
        }
        // Input, or the end of the wait, as nearly every wait ends: here;
        // the rest as the line's own wait makes of this ppoll when it ends
        // the wait; else (time left, a signal) the stop is looked at and
        // both are watched again.
        if (ready > 0 && (r[0].revents & POLLIN)) return Wait::Input;
        if (ready == 0 && leftNs <= kStopPollNs) return Wait::TimedOut;
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return waitOn(untilNs, leftNs, ready, r[0].revents, stoppable);
        if (stoppable && stopNow()) return Wait::Stopped;
    }
}

int Link::readAgain(char *into, int size, ssize_t n) {
    for (;; n = ::read(fd_, into, static_cast<size_t>(size))) {
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        // Readable with nothing to read: the far end hung up.
        if (n == 0) errno = EIO;
        markLost("read");
        return 0;
    }
}

int Link::dropInput(qint64 *counter, QByteArray *kept, int *head) {
    char buf[4096];
    const int n = readSome(buf, sizeof buf);
    *counter += n;
    if (head && n > 0) *head = static_cast<uint8_t>(buf[0]);
    if (trace_ && kept->size() < kTracedStrayBytes) kept->append(buf, qMin(n, kTracedStrayBytes - kept->size()));
    return n;
}

ExchangeEnd Link::lostExchange(int replyLength, QByteArray *reply) {
    reply->clear();
    if (replyLength > 0) {
        const qint64 untilNs = now() + static_cast<qint64>(replyTimeoutMs_) * 1000000;
        qint64 leftNs = untilNs - clockNs_;
        for (; leftNs > 0 && !stopNow(); leftNs = untilNs - now()) {
            const timespec wait = sleepOf(leftNs);
            clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr);
        }
        replyWaitStopped_ = leftNs > 0;
    }
    readClock();
    return ExchangeEnd::Done;
}

}  // namespace host
