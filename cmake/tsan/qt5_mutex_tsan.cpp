// Lets ThreadSanitizer see the locking of Qt 5's mutexes.
//
// libQt5Core is not built with ThreadSanitizer, and QMutex::lock() and
// QMutex::unlock() (which QMutexLocker calls) run entirely inside it. A TSan
// build therefore sees data guarded by a QMutex touched by two threads with no
// synchronisation between them, and reports races that cannot happen.
//
// Preloaded into the test programs of the TSan build (scripts/test does this),
// this library stands in front of Qt's out-of-line lock, unlock and wait
// functions: it calls the real ones and tells TSan that the mutex was acquired
// or is being released. The inline fast paths of QBasicMutex are compiled into
// the instrumented code already and synchronise on the same address (the
// mutex's only member). In a process without TSan it only forwards the calls.
//
// Built on its own, without Qt headers: the functions are named by their
// mangled names, and their arguments are passed on unchanged.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
void __tsan_acquire(void *addr) __attribute__((weak));
void __tsan_release(void *addr) __attribute__((weak));
}

namespace {

template <typename Fn>
Fn realFunction(const char *mangledName) {
    void *fn = dlvsym(RTLD_NEXT, mangledName, "Qt_5");
    if (!fn) fn = dlsym(RTLD_NEXT, mangledName);
    if (!fn) {
        std::fprintf(stderr, "qt5_mutex_tsan: %s not found in libQt5Core\n", mangledName);
        std::abort();
    }
    return reinterpret_cast<Fn>(fn);
}

void acquired(void *mutex) {
    if (__tsan_acquire) __tsan_acquire(mutex);
}

void releasing(void *mutex) {
    if (__tsan_release) __tsan_release(mutex);
}

// QDeadlineTimer as passed by value: { qint64 t1; unsigned t2; unsigned type; }.
struct DeadlineTimer {
    int64_t t1;
    uint32_t t2;
    uint32_t type;
};

}  // namespace

#define BRANNOC_REAL(type, name) static const auto real = realFunction<type>(name)

extern "C" {

// void QMutex::lock()
void qmutexLock(void *mutex) __asm__("_ZN6QMutex4lockEv");
void qmutexLock(void *mutex) {
    BRANNOC_REAL(void (*)(void *), "_ZN6QMutex4lockEv");
    real(mutex);
    acquired(mutex);
}

// bool QMutex::tryLock(int timeout)
bool qmutexTryLock(void *mutex, int timeout) __asm__("_ZN6QMutex7tryLockEi");
bool qmutexTryLock(void *mutex, int timeout) {
    BRANNOC_REAL(bool (*)(void *, int), "_ZN6QMutex7tryLockEi");
    const bool locked = real(mutex, timeout);
    if (locked) acquired(mutex);
    return locked;
}

// void QMutex::unlock()
void qmutexUnlock(void *mutex) __asm__("_ZN6QMutex6unlockEv");
void qmutexUnlock(void *mutex) {
    BRANNOC_REAL(void (*)(void *), "_ZN6QMutex6unlockEv");
    releasing(mutex);
    real(mutex);
}

// void QBasicMutex::lockInternal(): the contended path of the inline lock().
void qbasicMutexLockInternal(void *mutex) __asm__("_ZN11QBasicMutex12lockInternalEv");
void qbasicMutexLockInternal(void *mutex) {
    BRANNOC_REAL(void (*)(void *), "_ZN11QBasicMutex12lockInternalEv");
    real(mutex);
    acquired(mutex);
}

// bool QBasicMutex::lockInternal(int timeout)
bool qbasicMutexLockInternalTimeout(void *mutex, int timeout) __asm__("_ZN11QBasicMutex12lockInternalEi");
bool qbasicMutexLockInternalTimeout(void *mutex, int timeout) {
    BRANNOC_REAL(bool (*)(void *, int), "_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real(mutex, timeout);
    if (locked) acquired(mutex);
    return locked;
}

// void QBasicMutex::unlockInternal(): the contended path of the inline unlock().
void qbasicMutexUnlockInternal(void *mutex) __asm__("_ZN11QBasicMutex14unlockInternalEv");
void qbasicMutexUnlockInternal(void *mutex) {
    BRANNOC_REAL(void (*)(void *), "_ZN11QBasicMutex14unlockInternalEv");
    releasing(mutex);
    real(mutex);
}

// bool QWaitCondition::wait(QMutex *, QDeadlineTimer): unlocks and relocks
// the mutex inside Qt.
bool qwaitConditionWaitDeadline(void *condition, void *mutex, DeadlineTimer deadline)
    __asm__("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
bool qwaitConditionWaitDeadline(void *condition, void *mutex, DeadlineTimer deadline) {
    BRANNOC_REAL(bool (*)(void *, void *, DeadlineTimer), "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    releasing(mutex);
    const bool woken = real(condition, mutex, deadline);
    acquired(mutex);
    return woken;
}

// bool QWaitCondition::wait(QMutex *, unsigned long time)
bool qwaitConditionWaitMs(void *condition, void *mutex, unsigned long timeMs)
    __asm__("_ZN14QWaitCondition4waitEP6QMutexm");
bool qwaitConditionWaitMs(void *condition, void *mutex, unsigned long timeMs) {
    BRANNOC_REAL(bool (*)(void *, void *, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    releasing(mutex);
    const bool woken = real(condition, mutex, timeMs);
    acquired(mutex);
    return woken;
}

}  // extern "C"
