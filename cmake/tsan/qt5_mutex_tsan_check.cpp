// Self-check of the QMutex shim, run by scripts/test before the TSan tests:
//   qt5_mutex_tsan_check          two threads update a counter under a
//                                 QMutexLocker: no report expected
//   qt5_mutex_tsan_check racy     every other update skips the lock: a
//                                 data race must be reported
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <thread>

namespace {
QMutex mutex;
int guarded = 0;
int unguarded = 0;
}  // namespace

int main(int argc, char **) {
    const bool racy = argc > 1;
    auto work = [racy] {
        for (int i = 0; i < 20000; ++i) {
            if (racy && i % 2) {
                ++unguarded;
                continue;
            }
            QMutexLocker lock(&mutex);
            ++guarded;
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    return guarded > 0 ? 0 : 1;
}
