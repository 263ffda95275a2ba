// SPDX-License-Identifier: Apache-2.0
// The whole cycle against an in-process controller: the host's list is
// planned, read, decoded and shown; writes travel to the controller and the
// values read back.
#include "fake_controller.h"

using namespace testing_support;

namespace {

// Runs the driver against an in-process controller and compares the host's view of the values with
// the controller's memory. Host records come from var; runCycles then carries each request frame
// to the controller and its reply back into the driver until enough cycles have finished. Tests
// seed the controller or queue writes before that exchange and read the image after it. The
// station test carries its two frames by hand, because each must go to a different controller.
ReadVarInfo var(const char *family, int address, int count) {
    ReadVarInfo v;
    v.familyName = QString::fromLatin1(family);
    v.address = address;
    v.count = count;
    v.label = QStringLiteral("%1%2").arg(QString::fromLatin1(family)).arg(address);
    return v;
}

class EndToEnd : public DriverFixture {
protected:
    // Runs the host loop until a full cycle has completed and the write list is empty.
    void runCycles(int cycles) {
        int completed = 0;
        // Both loops are bounded, so a driver that never finishes a cycle cannot hang the test;
        // the helper then just returns and leaves the verdict to the caller's checks.
        for (int guard = 0; guard < 10000 && completed < cycles; ++guard) {
            info.cycleComplete = 0;
            for (int i = 0; i < 1000 && info.cycleComplete == 0; ++i) {
                ComFrame *f = driver.comCommunication();
                if (!f) continue;
                // The cut to requestLength matters: answer takes the last two bytes as the CRC, so
                // trailing bytes would make it reject the frame.
                driver.dataCom(plc.answer(f->requestBytes.left(f->requestLength)));
            }
            if (writeList(driver).isEmpty()) ++completed;
        }
    }
    FakeController plc;
};

// Wire addresses as the controller's memory map gives them.
struct Point {
    const char *family;
    int address;
    bool coil;
    int wire;
    uint16_t value;
};

const Point kPoints[] = {
    {"X", 15, true, 0x400F, 1},    {"Y", 5, true, 0x4805, 1},     {"M", 7999, true, 0x1F3F, 1},
    {"M", 8001, true, 0x6001, 1},  {"S", 3, true, 0x5003, 1},     {"T", 9, true, 0x6409, 1},
    {"C", 17, true, 0x6C11, 1},    {"D", 100, false, 100, 0x1234}, {"D", 8000, false, 0x4000, 0xBEEF},
    {"TD", 5, false, 0x3005, 77},  {"CD", 6, false, 0x3806, 88},  {"ED", 3, false, 0x4403, 0xFFFF},
    {"FD", 7999, false, 0x673F, 9}, {"FD", 8000, false, 0x6800, 10},
};

}  // namespace

TEST_F(EndToEnd, ValuesOfEveryFamilyReachTheImage) {
    QList<ReadVarInfo> vars;
    for (const Point &p : kPoints) {
        vars.append(var(p.family, p.address, 1));
        if (p.coil)
            plc.coils[p.wire] = 1;
        else
            plc.registers[p.wire] = p.value;
    }
    EXPECT_GT(driver.reCreatReadVarList(vars), 0);
    runCycles(1);
    for (const Point &p : kPoints) {
        SCOPED_TRACE(std::string(p.family) + std::to_string(p.address));
        const QByteArray out = read(p.family, p.address, 1);
        if (p.coil) {
            EXPECT_EQ(out, QByteArray(1, '\1'));
            // The next coil was never set, so a bit shifted by one place would show here.
            EXPECT_EQ(read(p.family, p.address + 1, 1), QByteArray(1, '\0'));
        } else {
            // The image holds the low byte first: 0x1234 reads back as 34 12.
            EXPECT_EQ(out, QByteArray(1, static_cast<char>(p.value & 0xFF)) + QByteArray(1, static_cast<char>(p.value >> 8)));
        }
    }
}

TEST_F(EndToEnd, WritesArriveExactlyAndReadBack) {
    QList<ReadVarInfo> vars{var("D", 200, 70), var("M", 10, 3)};
    driver.reCreatReadVarList(vars);
    QByteArray words;
    // Word i has i as its low byte and 0x40 + (i & 0x3F) as its high byte, so word 65 is 0x4141
    // and no two words are equal.
    for (int i = 0; i < 70; ++i) words.append(static_cast<char>(i)).append(static_cast<char>(0x40 + (i & 0x3F)));
    QString d = QStringLiteral("D"), m = QStringLiteral("M");
    driver.setRegisterData(d, 200, 1, &words, 70);
    QByteArray bits = QByteArray::fromHex("010201");
    driver.setRegisterData(m, 10, 1, &bits, 3);
    // A cycle counts only if it ends with the write list empty, so the second counted cycle runs
    // wholly after the writes.
    runCycles(2);
    for (int i = 0; i < 70; ++i) ASSERT_EQ(plc.registers[200 + i], (0x40 + (i & 0x3F)) << 8 | i) << i;
    // D199 and D270 border the written range D200 to D269 and must stay untouched.
    EXPECT_EQ(plc.registers[199], 0);
    EXPECT_EQ(plc.registers[270], 0);
    EXPECT_EQ(plc.coils[10], 1);
    EXPECT_EQ(plc.coils[11], 0);  // only exactly 1 switches a coil on
    EXPECT_EQ(plc.coils[12], 1);
    EXPECT_EQ(read("D", 200, 70), words);
    EXPECT_EQ(read("M", 10, 3), QByteArray::fromHex("010001"));
    // Every write item was called back once, as finished.
    for (const CallbackRecord &r : callbacks()) EXPECT_EQ(r.status, 1);
}

TEST_F(EndToEnd, PerStationValuesStaySeparate) {
    info.perItemStation = 1;
    FakeController second(2);
    plc.registers[50] = 0x0101;
    second.registers[50] = 0x0202;
    for (int station : {1, 2}) {
        VarItem v = makeVar("D", 50, 1, station, station, station);
        driver.addListOnceReadVar(v);
    }
    for (int i = 0; i < 2; ++i) {
        ComFrame *f = driver.comCommunication();
        ASSERT_NE(f, nullptr);
        FakeController &target = f->item.station == 1 ? plc : second;
        EXPECT_EQ(driver.dataCom(target.answer(f->requestBytes)), 1);
    }
    EXPECT_EQ(read("D", 50, 1, 1), QByteArray::fromHex("0101"));
    EXPECT_EQ(read("D", 50, 1, 2), QByteArray::fromHex("0202"));
}
