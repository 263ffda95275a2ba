// SPDX-License-Identifier: Apache-2.0
// The workloads measured by the cycle benchmarks (bench/cycle_bench.cpp) and
// counted under callgrind (bench/cycle_count.cpp). Each case owns a fresh
// driver instance set up once; step() is one unit of work (one request and
// its reply, one host access, one rebuild, ...) and returns false when the
// driver did not take it as expected. Replies are prepared before the first
// step, so a step measures the driver alone.
#ifndef BRANNOC_BENCH_CYCLE_CASES_H
#define BRANNOC_BENCH_CYCLE_CASES_H

#include "driver/driver_instance.h"
#include "protocol/crc16.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace cycle_cases {

inline void ignoreCallback(int32_t, int32_t, int32_t, int32_t) {}

inline QByteArray withCrc(QByteArray bytes) {
    const uint16_t crc = brannoc::protocol::crc16(bytes.constData(), static_cast<size_t>(bytes.size()));
    bytes.append(static_cast<char>(crc & 0xFF));
    bytes.append(static_cast<char>(crc >> 8));
    return bytes;
}

// A good reply to a read frame (data bytes 1, 2, 3, ...) or the echo that
// acknowledges a write.
inline QByteArray goodReply(const ComFrame &frame) {
    const QByteArray &request = frame.requestBytes;
    if (frame.item.operation == 1) return withCrc(request.left(6));
    QByteArray reply = request.left(2);
    reply.append(static_cast<char>(frame.replyDataLength));
    for (int i = 0; i < frame.replyDataLength; ++i) reply.append(static_cast<char>(i + 1));
    return withCrc(reply);
}

// One controller on the line, online, blocks of 32 words (256 bits).
class Case {
public:
    virtual ~Case() = default;
    virtual bool step() = 0;

protected:
    explicit Case(int32_t perItemStation = 0) {
        info.blockSize = 32;
        info.defaultStation = 1;
        info.retryLimit = 3;
        info.mode = 2;
        info.perItemStation = perItemStation;
        driver.setComInfo(&info);
        driver.registCallBack(&ignoreCallback, 0);
    }

    ComInfo info;
    Brannoc_WQ_Series driver;
};

// A cyclic list of `blocks` blocks (one, or many 8 words apart): every step
// frames the head and hands in the reply, which is checked and decoded into
// the image. A read reply does not name its address, so one reply answers
// every block.
class ReadCycle : public Case {
public:
    ReadCycle(const char *family, int32_t address, int32_t count, int blocks = 1) {
        VarItem block;
        block.hostRef = -1;
        block.familyName = QString::fromLatin1(family);
        block.count = count;  // words, or 8-bit groups for bit families
        block.station = 1;
        for (int i = 0; i < blocks; ++i) {
            block.address = address + (8 * i) % 7968;
            driver.addListReadVar(block);
        }
        if (ComFrame *frame = driver.comCommunication()) {
            reply = goodReply(*frame);
            driver.dataCom(reply);
        }
    }
    bool step() override {
        if (!driver.comCommunication()) return false;
        return driver.dataCom(reply) == 1;
    }

private:
    QByteArray reply;
};

// SetRegisterData queues one write item, the scheduler frames it (and the
// image takes the value), the echo finishes it with a callback. After five
// writes in a row the scheduler yields one turn, which with empty read lists
// hands out nothing; the step then asks again, as a host loop would.
class WriteCycle : public Case {
public:
    WriteCycle(const char *family, int32_t address, int32_t count)
        : family(QString::fromLatin1(family)), address(address), count(count) {
        for (int32_t i = 0; i < 2 * count; ++i) value.append(static_cast<char>(0x40 + i));
        driver.setRegisterData(this->family, address, 1, &value, count);
        if (ComFrame *frame = driver.comCommunication()) {
            reply = goodReply(*frame);
            driver.dataCom(reply);
        }
    }
    bool step() override {
        if (driver.setRegisterData(family, address, 1, &value, count) != 1) return false;
        ComFrame *frame = driver.comCommunication();
        if (!frame) frame = driver.comCommunication();
        if (!frame) return false;
        return driver.dataCom(reply) == 1;
    }

private:
    QString family;
    int32_t address, count;
    QByteArray value;
    QByteArray reply;
};

// GetRegisterData from the "D" area.
class AreaRead : public Case {
public:
    explicit AreaRead(int32_t count) : family(QStringLiteral("D")), count(count) {
        driver.getRegisterData(family, 0, 1, &out, count);
    }
    bool step() override { return driver.getRegisterData(family, 100, 1, &out, count) == 1 && !out.isEmpty(); }

private:
    QString family;
    int32_t count;
    QByteArray out;
};

// GetRegisterData of one word in per-item-station mode over keys that all
// exist: records (station 1 + i / 1000, "D", i % 1000) for i below the record
// count. The keys are visited with a large odd stride, not in creation
// order, as screens of many stations would.
class StationRead : public Case {
public:
    explicit StationRead(int32_t records) : Case(1), family(QStringLiteral("D")), records(records) {
        for (int32_t first = 0; first < records; first += kPerStation) {
            const int32_t n = std::min(kPerStation, records - first);
            driver.getRegisterData(family, 0, 1 + first / kPerStation, &out, n);
        }
    }
    int32_t recordCount() const {
        return driver.inspectValues([](const brannoc::ValueStore &v) { return v.stationRecordCount(); });
    }
    bool step() override {
        key = (key + kStride) % records;
        driver.getRegisterData(family, key % kPerStation, 1 + key / kPerStation, &out, 1);
        return out.size() == 2;
    }

private:
    static constexpr int32_t kPerStation = 1000;
    static constexpr int32_t kStride = 7919;  // prime, coprime to 100 and 100000
    QString family;
    int32_t records;
    int32_t key = 0;
    QByteArray out;
};

// The host list of bench/read_plan_bench.cpp: scattered variables over all
// families from a fixed seed, so both benchmarks rebuild the same list.
struct Scatter {
    int family;
    int32_t address;
    int32_t count;
};

inline std::vector<Scatter> scatter(int n) {
    std::mt19937 rng(12345);
    std::vector<Scatter> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        out.push_back({static_cast<int>(rng() % 11), static_cast<int32_t>(rng() % 9000),
                       static_cast<int32_t>(1 + rng() % 40)});
    return out;
}

inline QList<ReadVarInfo> hostList(const std::vector<Scatter> &vars) {
    QList<ReadVarInfo> list;
    list.reserve(static_cast<int>(vars.size()));
    for (const Scatter &s : vars) {
        ReadVarInfo r;
        r.familyName = QString::fromLatin1(brannoc::kFamilies[s.family].name);
        r.label = QStringLiteral("var");
        r.address = s.address;
        r.count = s.count;
        list.append(r);
    }
    return list;
}

// ReCreatReadVarList of the scattered list.
class Rebuild : public Case {
public:
    explicit Rebuild(int n) : vars(hostList(scatter(n))) {}
    bool step() override { return driver.reCreatReadVarList(vars) > 0; }

private:
    QList<ReadVarInfo> vars;
};

// The baseline of a rebuild: copy and stable-sort the (family, address) keys
// of the same list, as bench/read_plan_bench.cpp does.
class SortKeys : public Case {
public:
    explicit SortKeys(int n) {
        for (const Scatter &s : scatter(n)) source.emplace_back(s.family, s.address);
    }
    bool step() override {
        keys = source;
        std::stable_sort(keys.begin(), keys.end());
        return !keys.empty();
    }

private:
    std::vector<std::pair<int, int32_t>> source, keys;
};

// CRC of a buffer of the given length.
class Crc : public Case {
public:
    explicit Crc(int bytes) : buffer(static_cast<size_t>(bytes)) {
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    bool step() override {
        crc ^= brannoc::protocol::crc16(buffer.data(), buffer.size());
        return true;
    }
    size_t bytes() const { return buffer.size(); }
    uint16_t value() const { return crc; }

private:
    std::vector<uint8_t> buffer;
    uint16_t crc = 0;
};

// The host's whole job for 32 words through the exported functions of the
// library (its one instance): ComCommunication, DataCom, GetRegisterData.
class ExportedJob : public Case {
public:
    ExportedJob() {
        ::SetComInfo(&info);
        ::RegistCallBackFuncIntf(&ignoreCallback, 0);
        VarItem block;
        block.hostRef = -1;
        block.familyName = family;
        block.count = 32;
        block.station = 1;
        ::AddListReadVar(&block);
        if (ComFrame *frame = ::ComCommunication()) {
            reply = goodReply(*frame);
            ::DataCom(&reply);
        }
        ::GetRegisterData(&family, 0, 1, &out, 32);
    }
    bool step() override {
        if (!::ComCommunication() || ::DataCom(&reply) != 1) return false;
        return ::GetRegisterData(&family, 0, 1, &out, 32) == 1;
    }

private:
    QString family = QStringLiteral("D");
    QByteArray reply, out;
};

// The cases by name, for bench/cycle_count.cpp and scripts/instructions.
// unitsPerStep divides the per-step count (bytes for the CRC).
struct Named {
    const char *name;
    const char *what;
    int unitsPerStep;
    std::unique_ptr<Case> (*make)();
};

inline const std::vector<Named> &namedCases() {
    static const std::vector<Named> cases = {
        {"read32", "cycle: read 32 words (D), decode", 1, [] { return std::unique_ptr<Case>(new ReadCycle("D", 0, 32)); }},
        {"read32x1000", "cycle: read 32 words (D), decode; 1000 blocks in the cyclic list", 1,
         [] { return std::unique_ptr<Case>(new ReadCycle("D", 0, 32, 1000)); }},
        {"job32", "ComCommunication + DataCom + GetRegisterData, 32 words, through the exports", 1,
         [] { return std::unique_ptr<Case>(new ExportedJob()); }},
        {"read256coils", "cycle: read 256 coils (M, 32 groups), decode", 1,
         [] { return std::unique_ptr<Case>(new ReadCycle("M", 0, 32)); }},
        {"write1", "cycle: SetRegisterData + write 1 word (0x06)", 1,
         [] { return std::unique_ptr<Case>(new WriteCycle("D", 100, 1)); }},
        {"write32", "cycle: SetRegisterData + write 32 words (0x10)", 1,
         [] { return std::unique_ptr<Case>(new WriteCycle("D", 200, 32)); }},
        {"get1", "GetRegisterData 1 word", 1, [] { return std::unique_ptr<Case>(new AreaRead(1)); }},
        {"get32", "GetRegisterData 32 words", 1, [] { return std::unique_ptr<Case>(new AreaRead(32)); }},
        {"station100", "GetRegisterData 1 word, per-station, 100 records", 1,
         [] { return std::unique_ptr<Case>(new StationRead(100)); }},
        {"station100k", "GetRegisterData 1 word, per-station, 100000 records", 1,
         [] { return std::unique_ptr<Case>(new StationRead(100000)); }},
        {"rebuild1k", "ReCreatReadVarList, 1000 records", 1, [] { return std::unique_ptr<Case>(new Rebuild(1000)); }},
        {"sort1k", "copy + stable sort of 1000 keys", 1, [] { return std::unique_ptr<Case>(new SortKeys(1000)); }},
        {"rebuild10k", "ReCreatReadVarList, 10000 records", 1, [] { return std::unique_ptr<Case>(new Rebuild(10000)); }},
        {"sort10k", "copy + stable sort of 10000 keys", 1, [] { return std::unique_ptr<Case>(new SortKeys(10000)); }},
        {"rebuild100k", "ReCreatReadVarList, 100000 records", 1,
         [] { return std::unique_ptr<Case>(new Rebuild(100000)); }},
        {"sort100k", "copy + stable sort of 100000 keys", 1, [] { return std::unique_ptr<Case>(new SortKeys(100000)); }},
        {"rebuild1m", "ReCreatReadVarList, 1000000 records", 1,
         [] { return std::unique_ptr<Case>(new Rebuild(1000000)); }},
        {"sort1m", "copy + stable sort of 1000000 keys", 1, [] { return std::unique_ptr<Case>(new SortKeys(1000000)); }},
        {"crc", "CRC-16, per byte (256-byte buffer)", 256, [] { return std::unique_ptr<Case>(new Crc(256)); }},
    };
    return cases;
}

}  // namespace cycle_cases

#endif  // BRANNOC_BENCH_CYCLE_CASES_H
