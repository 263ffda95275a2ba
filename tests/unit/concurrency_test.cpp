// SPDX-License-Identifier: Apache-2.0
// The host's habits, through the exports of the loaded library: host threads
// queue writes and one-shot reads, rebuild the cyclic list and read values
// while the communication loop runs against an in-process controller that
// loses and garbles replies; the callback itself calls FlashLocalRegister and
// RegistCallBackFuncIntf, as hosts do. Run under ThreadSanitizer by the test
// command.
#include "fake_controller.h"
#include "loaded_driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

constexpr int32_t kTag = 4242;
constexpr int kKeys = 10000;
constexpr int32_t kWriteRef = 1;
constexpr int32_t kOnceRef = 2;

// What the callbacks saw, per key. Callbacks are plain C functions, so this
// and the loaded library are reached through globals.
struct Calls {
    std::atomic<int> count[kKeys];
    std::atomic<int> status[kKeys];
    std::atomic<int> recorded{0};
    std::atomic<int> strays{0};  // a wrong tag, an unknown key or status, or a key of no item
    std::mutex mutex;
    std::condition_variable changed;

    void reset() {
        for (int k = 0; k < kKeys; ++k) {
            count[k].store(0);
            status[k].store(0);
        }
        recorded.store(0);
        strays.store(0);
    }

    // Waits until `done()` holds; false after a long guard (a hang, reported
    // as a failure rather than waited out by the test runner).
    template <typename Done>
    bool waitFor(Done done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    }
} calls;

LoadedDriver *library = nullptr;

void record(int32_t tag, int32_t key, int32_t ref, int32_t status) {
    if (tag != kTag || key <= 0 || key >= kKeys || (ref != kWriteRef && ref != kOnceRef) ||
        (status != 1 && status != 2)) {
        calls.strays.fetch_add(1);
    } else {
        calls.count[key].fetch_add(1);
        calls.status[key].store(status);
    }
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.recorded.fetch_add(1);
    }
    calls.changed.notify_all();
}

// Two callbacks that hand over to each other from inside the callback.
void callbackB(int32_t tag, int32_t key, int32_t ref, int32_t status);
void callbackA(int32_t tag, int32_t key, int32_t ref, int32_t status) {
    record(tag, key, ref, status);
    library->flashLocalRegister(key, ref, status);
    library->registCallBack(&callbackB, 0);
}
void callbackB(int32_t tag, int32_t key, int32_t ref, int32_t status) {
    record(tag, key, ref, status);
    library->flashLocalRegister(status, key, ref);
    library->registCallBack(&callbackA, 1);
}

QByteArray words(std::initializer_list<uint16_t> values) {
    QByteArray out;
    for (uint16_t w : values) out.append(static_cast<char>(w & 0xFF)).append(static_cast<char>(w >> 8));
    return out;
}

VarItem item(const char *family, int address, int count, int key, int ref, QByteArray value = {}) {
    VarItem v;
    v.familyName = QString::fromLatin1(family);
    v.address = address;
    v.count = count;
    v.station = 1;
    v.hostKey = key;
    v.hostRef = ref;
    v.value = value;
    v.operation = value.isEmpty() ? 0 : 1;
    return v;
}

ReadVarInfo readVar(const char *family, int address, int count) {
    ReadVarInfo v;
    v.familyName = QString::fromLatin1(family);
    v.address = address;
    v.count = count;
    return v;
}

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(driver.load(error)) << error;
        library = &driver;
        calls.reset();
        info.hostTag = kTag;
        info.blockSize = 16;
        info.retryLimit = 2;
        info.mode = 2;
        driver.setComInfo(&info);
        // The instance lives as long as the library: finish whatever an
        // earlier test in this process left queued, unheard.
        driver.registCallBack(nullptr, 0);
        QList<ReadVarInfo> none;
        driver.reCreatReadVarList(&none);
        for (int i = 0; i < 100000; ++i) {
            ComFrame *f = driver.comCommunication();
            if (!f) break;
            QByteArray reply = plc.answer(f->requestBytes);
            driver.dataCom(&reply);
        }
        driver.registCallBack(&callbackA, 0);
    }

    void TearDown() override {
        stopLoop();
        if (driver.setComInfo) {
            driver.registCallBack(nullptr, 0);
            driver.setComInfo(nullptr);
        }
        library = nullptr;
    }

    // The host's communication thread. Four replies in ten go wrong:
    // the request is lost, or it reached the controller and the reply is
    // lost, garbled or cut short. Give-ups follow where three in a row fail.
    void startLoop() {
        loop = std::thread([this] {
            uint64_t draw = 0x9E3779B97F4A7C15u;
            while (!stop.load()) {
                ComFrame *f = driver.comCommunication();
                if (!f) {
                    std::this_thread::yield();
                    continue;
                }
                draw ^= draw << 13;
                draw ^= draw >> 7;
                draw ^= draw << 17;
                const int roll = static_cast<int>(draw % 100);
                QByteArray reply;
                if (roll >= 10) reply = plc.answer(f->requestBytes);
                if (roll >= 10 && roll < 20) {
                    reply.clear();
                } else if (roll >= 20 && roll < 30 && !reply.isEmpty()) {
                    const int at = static_cast<int>((draw >> 8) % static_cast<uint64_t>(reply.size()));
                    reply[at] = static_cast<char>(reply[at] ^ 0x5A);
                } else if (roll >= 30 && roll < 40) {
                    reply.chop(1);
                }
                driver.dataCom(&reply);
                frames.fetch_add(1);
            }
        });
    }

    void stopLoop() {
        stop.store(true);
        if (loop.joinable()) loop.join();
    }

    LoadedDriver driver;
    ComInfo info;
    FakeController plc;
    std::thread loop;
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
};

// Every write and one-shot read with its own key is called back exactly
// once, whatever the line does, and the controller holds the last write
// called back as done (or a later one that was given up: a write given up
// may have reached the controller before its reply was lost).
TEST_F(Concurrency, EveryKeyCalledBackOnceAndTheLastDoneWriteIsInTheController) {
    constexpr int kWrites = 400;
    constexpr int kOnceReads = kWrites;
    constexpr int kPairBase = 500;  // keys of the two-word writes
    constexpr int kOnceBase = 1000;
    startLoop();

    std::vector<std::thread> hosts;
    hosts.emplace_back([&] {  // D700, one writer, values 1..400 in order
        for (int i = 1; i <= kWrites; ++i) {
            VarItem v = item("D", 700, 1, i, kWriteRef, words({static_cast<uint16_t>(i)}));
            driver.addListWriteVar(&v);
        }
    });
    hosts.emplace_back([&] {  // D701..D702 as one block: (i, i + 1000)
        for (int i = 1; i <= kWrites; ++i) {
            VarItem v = item("D", 701, 2, kPairBase + i, kWriteRef,
                             words({static_cast<uint16_t>(i), static_cast<uint16_t>(i + 1000)}));
            driver.addListWriteVar(&v);
        }
    });
    hosts.emplace_back([&] {  // one-shot reads of one block each
        for (int i = 1; i <= kOnceReads; ++i) {
            VarItem v = i % 2 ? item("D", 100 + i, 1 + i % 4, kOnceBase + i, kOnceRef)
                              : item("M", 8 * i, 1 + i % 8, kOnceBase + i, kOnceRef);
            EXPECT_GT(driver.addListOnceReadVar(&v), 0) << i;
        }
    });
    hosts.emplace_back([&] {  // screens: the cyclic list rebuilt, values read
        QString d = QStringLiteral("D"), m = QStringLiteral("M");
        for (int i = 0; i < 300; ++i) {
            QList<ReadVarInfo> vars;
            vars.append(readVar("D", 700, 3));
            vars.append(readVar("M", (i * 8) % 800, 1 + i % 16));
            vars.append(readVar("D", (i * 13) % 900, 1 + i % 5));
            driver.reCreatReadVarList(&vars);
            if (i % 50 == 0) {
                VarItem v = item("D", 800 + i, 2, 0, -1);
                driver.addListReadVar(&v);
            }
            QByteArray out;
            driver.getRegisterData(i % 2 ? &d : &m, 700, 1, &out, 3);
            driver.flashLocalRegister(i, -i, 0);
            if (i % 7 == 0) driver.registCallBack(i % 2 ? &callbackA : &callbackB, i);
        }
    });
    for (std::thread &t : hosts) t.join();
    const int expected = 2 * kWrites + kOnceReads;
    EXPECT_TRUE(calls.waitFor([&] { return calls.recorded.load() >= expected; }))
        << calls.recorded.load() << " callbacks of " << expected;
    stopLoop();

    EXPECT_EQ(calls.recorded.load(), expected);
    EXPECT_EQ(calls.strays.load(), 0);
    int givenUp = 0;
    for (int base : {0, kPairBase, kOnceBase}) {
        for (int i = 1; i <= kWrites; ++i) {
            EXPECT_EQ(calls.count[base + i].load(), 1) << "key " << base + i;
            givenUp += calls.status[base + i].load() == 2;
        }
    }
    EXPECT_GT(givenUp, 0) << "the line was meant to make some items give up";
    EXPECT_LT(givenUp, expected / 4);

    // The controller holds the last write done, or a later write given up.
    auto lastDone = [&](int base) {
        int last = 0;
        for (int i = 1; i <= kWrites; ++i)
            if (calls.status[base + i].load() == 1) last = i;
        return last;
    };
    auto holdsLastDone = [&](int held, int base) {
        const int last = lastDone(base);
        return held == last || (held > last && held <= kWrites && calls.status[base + held].load() == 2);
    };
    EXPECT_TRUE(holdsLastDone(plc.registers[700], 0)) << "D700 " << plc.registers[700] << ", last done " << lastDone(0);
    EXPECT_TRUE(holdsLastDone(plc.registers[701], kPairBase))
        << "D701 " << plc.registers[701] << ", last done " << lastDone(kPairBase);
    EXPECT_EQ(plc.registers[702], plc.registers[701] + 1000) << "D701..D702 hold one write";
}

// A value written as one block is never seen half old, half new, neither in
// the image the host reads nor in the controller, while cyclic reads of the
// same words come back from the line.
TEST_F(Concurrency, BlockWritesAreNeverReadTorn) {
    constexpr int kBlockWrites = 250;  // i * 257 stays a 16-bit word
    constexpr int32_t kMarkerKey = 9999;
    QList<ReadVarInfo> vars;
    vars.append(readVar("D", 500, 4));
    vars.append(readVar("M", 0, 16));
    driver.reCreatReadVarList(&vars);
    startLoop();

    std::atomic<bool> readersStop{false};
    std::atomic<int> reads{0}, torn{0}, shortReads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            QString d = QStringLiteral("D");
            while (!readersStop.load()) {
                QByteArray out;
                driver.getRegisterData(&d, 500, 1, &out, 4);
                reads.fetch_add(1);
                if (out.size() != 8) {
                    shortReads.fetch_add(1);
                    continue;
                }
                for (int w = 1; w < 4; ++w)
                    if (out.mid(2 * w, 2) != out.left(2)) {
                        torn.fetch_add(1);
                        break;
                    }
            }
        });
    }
    std::thread writer([&] {
        QString d = QStringLiteral("D");
        for (int i = 1; i <= kBlockWrites; ++i) {
            const uint16_t w = static_cast<uint16_t>(i * 257);
            QByteArray value = words({w, w, w, w});
            driver.setRegisterData(&d, 500, 1, &value, 4);
        }
    });
    writer.join();
    // The write list is served in order: once this write is called back,
    // every block before it has been done or given up.
    VarItem marker = item("D", 510, 1, kMarkerKey, kWriteRef, words({1}));
    driver.addListWriteVar(&marker);
    EXPECT_TRUE(calls.waitFor([&] { return calls.count[kMarkerKey].load() > 0; }));
    // On a busy machine the readers may not have had a turn yet.
    for (int i = 0; i < 30000 && reads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    readersStop.store(true);
    for (std::thread &t : readers) t.join();
    stopLoop();

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(shortReads.load(), 0);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(plc.registers[500 + i], plc.registers[500]) << "D" << 500 + i;
    EXPECT_EQ(plc.registers[500] % 257, 0);
}

}  // namespace
