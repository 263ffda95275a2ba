// SPDX-License-Identifier: Apache-2.0
// Against an in-process controller: whatever the host queues, nothing lands
// in another family's wire window, and what could not be sent is reported.
#include "fake_controller.h"

using namespace testing_support;

namespace {

class WireWindow : public DriverFixture {
protected:
    // Runs the loop until nothing is left to send; every request goes to plc.
    void runUntilIdle() {
        for (int i = 0; i < 200; ++i) {
            ComFrame *f = driver.comCommunication();
            if (!f) {
                if (writeList(driver).isEmpty() && onceReadList(driver).isEmpty()) return;
                continue;
            }
            requests.push_back(f->requestBytes);
            driver.dataCom(plc.answer(f->requestBytes.left(f->requestLength)));
        }
        FAIL() << "the lists did not drain";
    }

    // The registers or coils that differ from 0, by wire address.
    static std::vector<int> touched(const std::vector<uint16_t> &memory) {
        std::vector<int> out;
        for (size_t a = 0; a < memory.size(); ++a)
            if (memory[a] != 0) out.push_back(static_cast<int>(a));
        return out;
    }
    static std::vector<int> touched(const std::vector<uint8_t> &memory) {
        std::vector<int> out;
        for (size_t a = 0; a < memory.size(); ++a)
            if (memory[a] != 0) out.push_back(static_cast<int>(a));
        return out;
    }

    FakeController plc;
    std::vector<QByteArray> requests;
};

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int a = from; a < to; ++a) out.push_back(a);
    return out;
}

QByteArray words(int n, char fill = '\x11') { return QByteArray(2 * n, fill); }

}  // namespace

// SetRegisterData past a window's end: the part inside reaches the family's
// own registers, the rest is never sent, and the one callback says given up.
TEST_F(WireWindow, SetRegisterDataPastTheWindowEndIsGivenUp) {
    struct Row {
        const char *family;
        int address, count;
        std::vector<int> registers;  // wire addresses written
    };
    const Row rows[] = {
        {"D", 9020, 10, range(0x4000 + 1020, 0x4000 + 1024)},  // D9024.. would be ED0..
        {"D", 9500, 1, {}},                                     // it would be ED476
        {"ED", 1020, 8, range(0x4400 + 1020, 0x4400 + 1024)},   // ED1024.. would be FD0..
        {"FD", -1, 2, {}},                                      // FD -1 would be ED1023
        {"TD", 2046, 4, range(0x3000 + 2046, 0x3000 + 2048)},   // TD2048.. would be CD0..
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.family) + std::to_string(r.address));
        Brannoc_WQ_Series d;
        d.setComInfo(&info);
        d.registCallBack(&recordCallback, 0);
        const size_t before = callbacks().size();
        QString family = QString::fromLatin1(r.family);
        const QByteArray value = words(r.count);
        d.setRegisterData(family, r.address, 1, &value, r.count);
        FakeController controller;
        for (int i = 0; i < 50; ++i) {
            ComFrame *f = d.comCommunication();
            if (f) d.dataCom(controller.answer(f->requestBytes.left(f->requestLength)));
        }
        EXPECT_TRUE(writeList(d).isEmpty());
        EXPECT_EQ(touched(controller.registers), r.registers);
        const std::vector<CallbackRecord> all = callbacks();
        const std::vector<CallbackRecord> heard(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(heard, (std::vector<CallbackRecord>{{info.hostTag, 0, 0, 2}}));
    }
}

// Items the host adds itself: a write outside its window is given up from
// ComCommunication, before anything is sent; M9030 would switch T6.
TEST_F(WireWindow, AddedWritesOutsideTheirWindowAreGivenUpUnsent) {
    driver.addListWriteVar(makeWrite("M", 9030, 1, QByteArray(1, '\1'), 1, 10));
    driver.addListWriteVar(makeWrite("ED", 1024, 1, words(1), 2, 20));
    driver.addListWriteVar(makeWrite("D", 9000, 30, words(30), 3, 30));  // partly outside
    driver.addListWriteVar(makeWrite("D", 0, 124, words(124), 4, 40));   // over one request's 123
    driver.addListWriteVar(makeWrite("Y", 1, 1, QByteArray(1, '\1'), 5, 50));
    runUntilIdle();
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(touched(plc.coils), std::vector<int>{0x4801});
    EXPECT_TRUE(touched(plc.registers).empty());
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 1, 10, 2},
                                                         {info.hostTag, 2, 20, 2},
                                                         {info.hostTag, 3, 30, 2},
                                                         {info.hostTag, 4, 40, 2},
                                                         {info.hostTag, 5, 50, 1}}));
}

// One-shot reads are cut at the window's end; the part outside is called
// back given up and never requested. Cyclic items outside go to the end.
TEST_F(WireWindow, ReadsNeverLeaveTheirWindow) {
    plc.registers[0x4000 + 1023] = 0x1234;  // D9023
    plc.registers[0x4400] = 0xEEEE;         // ED0, where D9024 would read
    VarItem once = makeVar("D", 9020, 10, 7, 70);
    driver.addListOnceReadVar(once);
    VarItem outside = makeVar("ED", 2000, 2, 8, 80);
    driver.addListOnceReadVar(outside);
    runUntilIdle();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].left(6).toHex(' '), QByteArray::fromHex("01 03 43 FC 00 04").toHex(' '));
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 7, 70, 2}, {info.hostTag, 8, 80, 2}}));
    EXPECT_EQ(read("D", 9023, 1), QByteArray::fromHex("3412"));

    VarItem far = makeVar("ED", 1024, 1, 0, -1), near = makeVar("ED", 1020, 8, 0, -1);
    driver.addListReadVar(far);
    driver.addListReadVar(near);
    EXPECT_EQ(driver.comCommunication(), nullptr);  // ED1024 moved to the end
    ComFrame *f = driver.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->requestBytes.left(6).toHex(' '), QByteArray::fromHex("01 03 47 FC 00 04").toHex(' '));
    EXPECT_EQ(f->item.count, 4);
    EXPECT_EQ(readList(driver).last().familyName, QStringLiteral("ED"));
    EXPECT_EQ(readList(driver).last().address, 1024);
}

// A station whose low byte is 0 would go out as a broadcast that every
// controller obeys while the frame waits for a reply.
TEST_F(WireWindow, StationsWithLowByteZeroAreNeverSent) {
    info.perItemStation = 1;
    QString d = QStringLiteral("D");
    const QByteArray value = words(1);
    // Three SetRegisterData writes share key 0 and reference 0: one callback.
    for (int station : {256, 512, -256}) driver.setRegisterData(d, 5, station, &value, 1);
    VarItem once = makeVar("D", 0, 1, 9, 90, 512);
    driver.addListOnceReadVar(once);
    runUntilIdle();
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 0, 0, 2}, {info.hostTag, 9, 90, 2}}));

    driver.setRegisterData(d, 6, 257, &value, 1);  // station 1
    runUntilIdle();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(requests[0][0]), 1);
    EXPECT_EQ(touched(plc.registers), std::vector<int>{6});
    EXPECT_EQ(callbacks().back(), (CallbackRecord{info.hostTag, 0, 0, 1}));
}

// The extra group of a one-shot bit read is not asked for past the image's
// end: C632 x 8 reads C632..C639, not C640..C647 too.
TEST_F(WireWindow, OneShotBitReadStopsAtTheImageEnd) {
    VarItem v = makeVar("C", 632, 8, 1, 1);
    driver.addListOnceReadVar(v);
    ComFrame *f = driver.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->requestBytes.left(6).toHex(' '), QByteArray::fromHex("01 01 6E 78 00 08").toHex(' '));
}

// A cyclic bit item the host adds at an address inside a group: the image
// shows each coil at its own address.
TEST_F(WireWindow, UnalignedCyclicBitReadShowsEachCoilAtItsAddress) {
    for (int coil : {0x0001, 0x0003, 0x0004, 0x000A, 0x000F}) plc.coils[coil] = 1;  // M1 M3 M4 M10 M15
    VarItem v = makeVar("M", 3, 1, 0, -1);
    driver.addListReadVar(v);
    ComFrame *f = driver.comCommunication();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(driver.dataCom(plc.answer(f->requestBytes.left(f->requestLength))), 1);
    QByteArray expected(16, '\0');
    for (int m : {1, 3, 4, 10, 15}) expected[m] = 1;
    EXPECT_EQ(read("M", 0, 16), expected);
}

namespace {

// The fault flag raised by a one-shot read given up (key 99), as after a
// line that did not answer.
void raiseFault(Brannoc_WQ_Series &d, ComInfo &settings) {
    const int32_t limit = settings.retryLimit;
    settings.retryLimit = 0;
    VarItem probe = makeVar("D", 0, 1, 99, 990);
    d.addListOnceReadVar(probe);
    ComFrame *f = d.comCommunication();
    if (f) d.dataCom(QByteArray());
    settings.retryLimit = limit;
}

// Answers every frame from plc until the write list is empty.
void drainWrites(Brannoc_WQ_Series &d, FakeController &plc) {
    for (int i = 0; i < 50 && !writeList(d).isEmpty(); ++i)
        if (ComFrame *f = d.comCommunication()) d.dataCom(plc.answer(f->requestBytes.left(f->requestLength)));
}

}  // namespace

// A write that no window of its family maps is never sent, and the image,
// which holds ED up to ED16383 while the wire reaches ED1023, keeps what it
// held there; SetRegisterData says at once that it wrote nothing (0, status
// 2). Of a write that runs past the window's end, the part inside is sent and
// shown, the rest neither. Whatever the fault flag says when it is queued.
TEST_F(WireWindow, WriteNoWindowMapsIsNeitherSentNorShown) {
    struct Row {
        const char *name;
        bool throughSetRegisterData;
        int address, count;
        int result;                   // of SetRegisterData or AddListWriteVar
        bool calledBackAtOnce;        // inside SetRegisterData
        std::vector<int> registers;   // wire addresses written
        const char *image;            // ED1016..ED1031 afterwards
    };
    const char *marks = "AAAA" "AAAA" "AAAA" "AAAA" "AAAA" "AAAA" "AAAA" "AAAA"
                        "AAAA" "AAAA" "AAAA" "AAAA" "AAAA" "AAAA" "AAAA" "AAAA";
    const Row rows[] = {
        {"ED1024 x1", true, 1024, 1, 0, true, {}, marks},
        {"ED1028 x4", true, 1028, 4, 0, true, {}, marks},
        {"ED1020 x8: ED1020..ED1023 go out", true, 1020, 8, 2, false, range(0x47FC, 0x4800),
         "AAAA" "AAAA" "AAAA" "AAAA" "1111" "1111" "1111" "1111"
         "AAAA" "AAAA" "AAAA" "AAAA" "AAAA" "AAAA" "AAAA" "AAAA"},
        {"item ED1024 x1", false, 1024, 1, 1, false, {}, marks},
        {"item ED1020 x8: not sent in part", false, 1020, 8, 1, false, {}, marks},
    };
    for (bool faulted : {false, true}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (faulted ? ", queued while faulted" : ""));
            Brannoc_WQ_Series d;
            ComInfo settings = info;
            d.setComInfo(&settings);
            d.registCallBack(&recordCallback, 0);
            settings.mode = 0;
            const QByteArray before = QByteArray::fromHex(marks);
            QString ed = QStringLiteral("ED");
            d.setRegisterData(ed, 1016, 1, &before, 16);
            settings.mode = 2;
            if (faulted) raiseFault(d, settings);
            ASSERT_EQ(commFault(d), faulted);
            const size_t heardBefore = callbacks().size();

            const QByteArray value = words(r.count);
            if (r.throughSetRegisterData)
                EXPECT_EQ(d.setRegisterData(ed, r.address, 1, &value, r.count), r.result);
            else
                EXPECT_EQ(d.addListWriteVar(makeWrite("ED", r.address, r.count, value, 2, 20)), r.result);
            EXPECT_EQ(callbacks().size() - heardBefore, r.calledBackAtOnce ? 1u : 0u);
            FakeController controller;
            drainWrites(d, controller);

            EXPECT_EQ(touched(controller.registers), r.registers);
            const std::vector<CallbackRecord> all = callbacks();
            const std::vector<CallbackRecord> heard(all.begin() + static_cast<long>(heardBefore), all.end());
            const int32_t key = r.throughSetRegisterData ? 0 : 2, ref = r.throughSetRegisterData ? 0 : 20;
            EXPECT_EQ(heard, (std::vector<CallbackRecord>{{info.hostTag, key, ref, 2}}));
            QByteArray shown;
            d.getRegisterData(ed, 1016, 1, &shown, 16);
            EXPECT_EQ(shown.toHex().toStdString(), QByteArray(r.image).toLower().toStdString());
        }
    }
}

// Coils past every window of "M" (M9024 on would switch coils of T) are not
// written either: SetRegisterData returns 0 when none of them is in a
// window, and the coils inside are sent when some are.
TEST_F(WireWindow, CoilWriteNoWindowMapsIsRefused) {
    QString m = QStringLiteral("M");
    const QByteArray on(8, '\1');
    const size_t before = callbacks().size();
    EXPECT_EQ(driver.setRegisterData(m, 9030, 1, &on, 2), 0);
    EXPECT_EQ(callbacks().size(), before + 1);
    EXPECT_EQ(driver.setRegisterData(m, -8, 1, &on, 8), 0);
    EXPECT_EQ(driver.setRegisterData(m, 9020, 1, &on, 8), 8);  // M9020..M9023 inside
    runUntilIdle();
    EXPECT_EQ(touched(plc.coils), range(0x63FC, 0x6400));
    EXPECT_EQ(callbacks().back(), (CallbackRecord{info.hostTag, 0, 0, 2}));
}

// A write item the host adds itself: the image takes what its request
// carries, unit for unit: a bit item of several bits sends one coil (only
// the first value byte counts, none is OFF), and a word item short of value
// bytes sends zeros for them. The image and the controller agree afterwards,
// in one-station and per-station mode, whatever the fault flag says.
TEST_F(WireWindow, AddedWriteItemsLeaveInTheImageWhatTheirRequestCarried) {
    struct Row {
        const char *name;
        const char *family;
        int count;
        const char *value;    // the item's value bytes
        const char *request;  // the request before its CRC
        const char *before;   // the image from the item's address (M10 or D100) before
        const char *after;    // and after
    };
    const Row rows[] = {
        {"M10 x3: one coil", "M", 3, "010101", "01 05 00 0A FF 00", "000000", "010000"},
        {"M10 x3, first byte 0", "M", 3, "000101", "01 05 00 0A 00 00", "010000", "000000"},
        {"M10 x1 without a value byte: OFF", "M", 1, "", "01 05 00 0A 00 00", "01", "00"},
        {"D100 x3 with one word", "D", 3, "3412", "01 10 00 64 00 03 06 12 34 00 00 00 00", "AAAA" "AAAA" "AAAA",
         "3412" "0000" "0000"},
        {"D100 x2 with three bytes", "D", 2, "341278", "01 10 00 64 00 02 04 12 34 00 78", "AAAA" "AAAA",
         "3412" "7800"},
        {"D100 x1 with one byte", "D", 1, "34", "01 06 00 64 00 34", "AAAA", "3400"},
        {"D100 x1 with three bytes", "D", 1, "341256", "01 06 00 64 12 34", "AAAA" "AAAA", "3412" "AAAA"},
    };
    for (int perStation : {0, 1}) {
        for (bool faulted : {false, true}) {
            for (const Row &r : rows) {
                SCOPED_TRACE(std::string(r.name) + (perStation ? ", per station" : "") + (faulted ? ", faulted" : ""));
                Brannoc_WQ_Series d;
                ComInfo settings = info;
                settings.perItemStation = perStation;
                d.setComInfo(&settings);
                const bool bits = r.family[0] == 'M';
                const int address = bits ? 10 : 100;
                const QString family = QString::fromLatin1(r.family);
                const QByteArray before = QByteArray::fromHex(r.before);
                const int units = bits ? before.size() : before.size() / 2;
                FakeController controller;
                for (int i = 0; i < units; ++i) {  // the controller holds what the image shows
                    if (bits)
                        controller.coils[address + i] = static_cast<uint8_t>(before.at(i));
                    else
                        controller.registers[address + i] = 0xAAAA;
                }
                settings.mode = 0;
                d.setRegisterData(family, address, 1, &before, units);
                settings.mode = 2;
                if (faulted) raiseFault(d, settings);

                d.addListWriteVar(makeWrite(r.family, address, r.count, QByteArray::fromHex(r.value), 4, 40));
                ComFrame *f = d.comCommunication();
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(f->requestBytes.left(f->requestLength - 2).toHex(' ').toStdString(),
                          QByteArray::fromHex(r.request).toHex(' ').toStdString());
                EXPECT_EQ(d.dataCom(controller.answer(f->requestBytes.left(f->requestLength))), 1);

                QByteArray shown, held;
                d.getRegisterData(family, address, 1, &shown, units);
                EXPECT_EQ(shown.toHex().toStdString(), QByteArray(r.after).toLower().toStdString());
                for (int i = 0; i < units; ++i) {
                    if (bits) {
                        held.append(static_cast<char>(controller.coils[address + i]));
                    } else {
                        held.append(static_cast<char>(controller.registers[address + i] & 0xFF));
                        held.append(static_cast<char>(controller.registers[address + i] >> 8));
                    }
                }
                EXPECT_EQ(shown.toHex().toStdString(), held.toHex().toStdString());
            }
        }
    }
}
