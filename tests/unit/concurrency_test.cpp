// Host threads call the list and value functions while the communication
// loop runs; run under ThreadSanitizer by the test command.
#include "fake_controller.h"

#include <atomic>
#include <thread>

using namespace testing_support;

namespace {

std::atomic<int> callbackCount{0};
void countCallback(int32_t, int32_t, int32_t, int32_t) { callbackCount.fetch_add(1); }

}  // namespace

TEST(Concurrency, HostThreadsBesideTheCommunicationLoop) {
    callbackCount.store(0);
    ComInfo info;
    info.blockSize = 16;
    info.retryLimit = 2;
    Brannoc_WQ_Series driver;
    driver.setComInfo(&info);
    driver.registCallBack(&countCallback, 0);
    FakeController plc;
    for (int i = 0; i < 64; ++i) plc.registers[i] = static_cast<uint16_t>(i);

    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread loop([&] {
        int n = 0;
        while (!stop.load()) {
            ComFrame *f = driver.comCommunication();
            if (!f) continue;
            // Every seventh frame goes unanswered, to exercise retries and give-ups.
            driver.dataCom(++n % 7 == 0 ? QByteArray() : plc.answer(f->requestBytes));
            frames.fetch_add(1);
        }
    });

    std::vector<std::thread> hosts;
    int writesQueued = 0;
    hosts.emplace_back([&] {
        QString d = QStringLiteral("D");
        for (int i = 0; i < 300; ++i) {
            QByteArray v(8, static_cast<char>(i));
            driver.setRegisterData(d, 100 + (i % 10) * 4, 1, &v, 4);
        }
    });
    writesQueued += 300;
    hosts.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            QList<ReadVarInfo> vars;
            for (int k = 0; k < 5; ++k) {
                ReadVarInfo v;
                v.familyName = k % 2 ? QStringLiteral("D") : QStringLiteral("M");
                v.address = (i + k * 13) % 60;
                v.count = 1 + k;
                vars.append(v);
            }
            driver.reCreatReadVarList(vars);
            VarItem once;
            once.familyName = QStringLiteral("TD");
            once.address = i % 50;
            once.count = 2;
            once.hostKey = i;
            driver.addListOnceReadVar(once);
        }
    });
    hosts.emplace_back([&] {
        QString d = QStringLiteral("D"), m = QStringLiteral("M");
        QByteArray out;
        for (int i = 0; i < 2000; ++i) {
            driver.getRegisterData(i % 2 ? d : m, i % 64, 1, &out, 8);
            VarItem v;
            v.familyName = m;
            v.address = i % 100;
            v.count = 1;
            v.hostRef = -1;
            if (i % 100 == 0) driver.addListReadVar(v);
        }
    });
    for (std::thread &t : hosts) t.join();
    // Let the loop drain the write and one-shot lists.
    for (int i = 0; i < 200000 && !(writeList(driver).isEmpty() && onceReadList(driver).isEmpty()); ++i)
        std::this_thread::yield();
    stop.store(true);
    loop.join();

    EXPECT_TRUE(writeList(driver).isEmpty());
    EXPECT_TRUE(onceReadList(driver).isEmpty());
    EXPECT_GT(frames.load(), 0);
    EXPECT_GT(callbackCount.load(), 0);
    EXPECT_LE(callbackCount.load(), writesQueued + 200);
}
