// SPDX-License-Identifier: Apache-2.0
// A fresh driver instance with its settings record, a callback recorder and
// helpers to build well-formed replies.
#ifndef BRANNOC_TESTS_DRIVER_FIXTURE_H
#define BRANNOC_TESTS_DRIVER_FIXTURE_H

#include "driver/driver_instance.h"
#include "protocol/crc16.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>
#include <vector>

namespace testing_support {

// Callbacks are plain C functions; the recorder is found through hostTag.
struct CallbackRecord {
    int32_t hostTag, hostKey, hostRef, status;
    bool operator==(const CallbackRecord &o) const {
        return std::tie(hostTag, hostKey, hostRef, status) == std::tie(o.hostTag, o.hostKey, o.hostRef, o.status);
    }
};

inline std::mutex &callbackMutex() {
    static std::mutex m;
    return m;
}
inline std::vector<CallbackRecord> &callbackLog() {
    static std::vector<CallbackRecord> log;
    return log;
}
inline void recordCallback(int32_t tag, int32_t key, int32_t ref, int32_t status) {
    std::lock_guard<std::mutex> lock(callbackMutex());
    callbackLog().push_back({tag, key, ref, status});
}
inline std::vector<CallbackRecord> callbacksFor(int32_t tag) {
    std::lock_guard<std::mutex> lock(callbackMutex());
    std::vector<CallbackRecord> out;
    for (const auto &r : callbackLog())
        if (r.hostTag == tag) out.push_back(r);
    return out;
}

// The state of an instance's parts, read under its list lock.
inline QList<VarItem> readList(const Brannoc_WQ_Series &d) {
    return d.inspect([](const brannoc::VarLists &l, const brannoc::Scheduler &) { return l.snapshot(brannoc::ListId::Read); });
}
inline QList<VarItem> writeList(const Brannoc_WQ_Series &d) {
    return d.inspect([](const brannoc::VarLists &l, const brannoc::Scheduler &) { return l.snapshot(brannoc::ListId::Write); });
}
inline QList<VarItem> onceReadList(const Brannoc_WQ_Series &d) {
    return d.inspect(
        [](const brannoc::VarLists &l, const brannoc::Scheduler &) { return l.snapshot(brannoc::ListId::OnceRead); });
}
inline int framesInFlight(const Brannoc_WQ_Series &d) {
    return d.inspect([](const brannoc::VarLists &, const brannoc::Scheduler &s) { return s.framePending() ? 1 : 0; });
}
inline bool commFault(const Brannoc_WQ_Series &d) {
    return d.inspect([](const brannoc::VarLists &, const brannoc::Scheduler &s) { return s.commFault(); });
}
inline int32_t goodReplyStreak(const Brannoc_WQ_Series &d) {
    return d.inspect([](const brannoc::VarLists &, const brannoc::Scheduler &s) { return s.goodReplyStreak(); });
}
inline int32_t writeRun(const Brannoc_WQ_Series &d) {
    return d.inspect([](const brannoc::VarLists &, const brannoc::Scheduler &s) { return s.writeRun(); });
}
inline int32_t onceReadRun(const Brannoc_WQ_Series &d) {
    return d.inspect([](const brannoc::VarLists &, const brannoc::Scheduler &s) { return s.onceReadRun(); });
}
inline brannoc::Scheduler::Source currentSource(const Brannoc_WQ_Series &d) {
    return d.inspect([](const brannoc::VarLists &, const brannoc::Scheduler &s) { return s.currentSource(); });
}

inline QByteArray withCrc(QByteArray bytes) {
    const uint16_t crc = brannoc::protocol::crc16(bytes.constData(), static_cast<size_t>(bytes.size()));
    bytes.append(static_cast<char>(crc & 0xFF));
    bytes.append(static_cast<char>(crc >> 8));
    return bytes;
}

// The standard good reply to a frame: a read reply with the given data (zero
// data when empty), or the echo acknowledgement of a write.
inline QByteArray goodReply(const ComFrame &frame, QByteArray data = {}) {
    const QByteArray &req = frame.requestBytes;
    if (frame.item.operation == 1) return withCrc(req.left(6));
    if (data.isEmpty()) data = QByteArray(frame.replyDataLength, '\0');
    QByteArray reply = req.left(2);
    reply.append(static_cast<char>(data.size()));
    reply.append(data);
    return withCrc(reply);
}

// An item as the framing sees it: a write when it carries value bytes.
inline VarItem frameItem(const char *family, int address, int count, int station = 1, QByteArray value = {}) {
    VarItem v;
    v.familyName = QString::fromLatin1(family);
    v.address = address;
    v.count = count;
    v.station = station;
    v.value = value;
    v.operation = value.isEmpty() ? 0 : 1;
    return v;
}

inline VarItem makeVar(const char *family, int address, int count, int key = 0, int ref = 0, int station = 1) {
    VarItem v = frameItem(family, address, count, station);
    v.hostKey = key;
    v.hostRef = ref;
    return v;
}

inline VarItem makeWrite(const char *family, int address, int count, QByteArray value, int key = 0, int ref = 0) {
    VarItem v = makeVar(family, address, count, key, ref);
    v.operation = 1;
    v.value = value;
    return v;
}

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int32_t nextTag = 1000;
        info.hostTag = ++nextTag;
        info.blockSize = 32;
        info.defaultStation = 1;
        info.retryLimit = 3;
        info.mode = 2;
        driver.setComInfo(&info);
        driver.registCallBack(&recordCallback, 0);
    }

    std::vector<CallbackRecord> callbacks() const { return callbacksFor(info.hostTag); }

    // Sends the pending frame and answers it with a good reply; returns the result.
    int32_t answerGood(QByteArray data = {}) {
        ComFrame *f = driver.comCommunication();
        if (!f) return -1;
        return driver.dataCom(goodReply(*f, data));
    }

    // Answers the next `frames` frames with good replies; a turn without a
    // frame (the run limits) is passed over.
    void answerAll(int frames) {
        for (int turns = 0, most = 3 * frames + 10; frames > 0 && turns < most; ++turns)
            if (answerGood() == 1) --frames;
        EXPECT_EQ(frames, 0);
    }

    QByteArray read(const char *family, int address, int count, int station = 1) {
        QByteArray out;
        driver.getRegisterData(QString::fromLatin1(family), address, station, &out, count);
        return out;
    }

    ComInfo info;
    Brannoc_WQ_Series driver;
};

}  // namespace testing_support

#endif  // BRANNOC_TESTS_DRIVER_FIXTURE_H
