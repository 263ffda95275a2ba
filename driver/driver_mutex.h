// SPDX-License-Identifier: Apache-2.0
// The driver instance's non-recursive mutex (its list lock and its image
// lock): Qt's non-recursive mutex core, QBasicMutex (what a
// plain QMutex is, with its uncontended lock and unlock inline), told to
// ThreadSanitizer.
// Qt's own library is not built with the sanitizer, so the happens-before
// edges of a contended mutex are invisible to it; the annotations make them
// visible and cost nothing in other builds.
#ifndef BRANNOC_DRIVER_DRIVER_MUTEX_H
#define BRANNOC_DRIVER_DRIVER_MUTEX_H

#include <QtCore/QMutex>

#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define BRANNOC_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRANNOC_TSAN 1
#endif
#endif

#ifdef BRANNOC_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace brannoc {

class DriverMutex {
public:
    void lock() {
        mutex.lock();
#ifdef BRANNOC_TSAN
        __tsan_acquire(this);
#endif
    }
    void unlock() {
#ifdef BRANNOC_TSAN
        __tsan_release(this);
#endif
        mutex.unlock();
    }

private:
    QBasicMutex mutex;
};

using Lock = std::lock_guard<DriverMutex>;

}  // namespace brannoc

#endif  // BRANNOC_DRIVER_DRIVER_MUTEX_H
