// SPDX-License-Identifier: Apache-2.0
// The host's window checks and the driver's wire windows, family by family,
// against the windows the address map's bases give: a family's window runs
// from its base to the next base of any family in the same Modbus space, and
// from family address 8000 on, M, D and FD use an upper window of their own.
// Both programs take their windows from one table; this shows that what
// each of them makes of it is what the bases say, and that the host's map
// from family address to Modbus function and wire address (plan --map,
// check) is what the driver's own requests carry.
#include "framing/request_builder.h"
#include "framing/wire_map.h"
#include "host/project/families.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <cstdint>

namespace {

struct Row {
    const char *family;
    bool bit;
    bool writable;
    int64_t lowerEnd;  // the lower window is 0 .. lowerEnd - 1
    int64_t upperEnd;  // the upper one 8000 .. upperEnd - 1; 0 for none
};

// Coils by base: M 0x0000, X 0x4000, Y 0x4800, S 0x5000, upper M 0x6000,
// T 0x6400, C 0x6C00, end of the space 0x10000. Holding registers: D 0x0000,
// TD 0x3000, CD 0x3800, upper D 0x4000, ED 0x4400, FD 0x4800, upper FD
// 0x6800, end 0x10000.
const Row kRows[] = {
    {"X", true, false, 2048, 0},     // 0x4000..0x47FF
    {"Y", true, true, 2048, 0},      // 0x4800..0x4FFF
    {"M", true, true, 8000, 9024},   // 0x0000..0x1F3F; upper 0x6000..0x63FF
    {"S", true, true, 4096, 0},      // 0x5000..0x5FFF
    {"T", true, true, 2048, 0},      // 0x6400..0x6BFF
    {"C", true, true, 37888, 0},     // 0x6C00..0xFFFF
    {"D", false, true, 8000, 9024},  // 0x0000..0x1F3F; upper 0x4000..0x43FF
    {"TD", false, true, 2048, 0},    // 0x3000..0x37FF
    {"CD", false, true, 2048, 0},    // 0x3800..0x3FFF
    {"ED", false, true, 1024, 0},    // 0x4400..0x47FF
    {"FD", false, true, 8000, 46912},  // 0x4800..0x673F; upper 0x6800..0xFFFF
};

bool sameWindow(brannoc::FamilyWindow w, int64_t begin, int64_t end) { return w.begin == begin && w.end == end; }

}  // namespace

TEST(HostAndDriverWindows, AreTheWindowsOfTheBasesForEveryFamily) {
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.family);
        const QString name = QString::fromLatin1(r.family);
        const brannoc::Family driver = brannoc::familyFromName(name);
        const host::Family *hostFamily = host::findFamily(name);
        ASSERT_NE(driver, brannoc::Family::None);
        ASSERT_NE(hostFamily, nullptr);
        const bool split = r.upperEnd != 0;

        // Unit, write access and the split, on both sides.
        EXPECT_EQ(brannoc::isBitFamily(driver), r.bit);
        EXPECT_EQ(brannoc::familyInfo(driver).writable, r.writable);
        EXPECT_EQ(hostFamily->bit, r.bit);
        EXPECT_EQ(hostFamily->writable, r.writable);
        EXPECT_EQ(hostFamily->split8000, split);

        // The driver's windows, at both ends of each.
        EXPECT_TRUE(sameWindow(brannoc::windowOf(driver, 0), 0, r.lowerEnd));
        EXPECT_TRUE(sameWindow(brannoc::windowOf(driver, r.lowerEnd - 1), 0, r.lowerEnd));
        EXPECT_TRUE(sameWindow(brannoc::windowOf(driver, -1), 0, 0));
        if (split) {
            EXPECT_TRUE(sameWindow(brannoc::windowOf(driver, 8000), 8000, r.upperEnd));
            EXPECT_TRUE(sameWindow(brannoc::windowOf(driver, r.upperEnd - 1), 8000, r.upperEnd));
        }
        const int64_t end = split ? r.upperEnd : r.lowerEnd;
        EXPECT_TRUE(sameWindow(brannoc::windowOf(driver, end), 0, 0));

        // The host's check: one range from 0 to the last address of the last
        // window, a run included.
        const int last = static_cast<int>(end - 1);
        EXPECT_EQ(hostFamily->lastAddress, last);
        EXPECT_TRUE(host::windowError(*hostFamily, QStringLiteral("0"), 0, last + 1).isEmpty());
        EXPECT_FALSE(host::windowError(*hostFamily, QStringLiteral("0"), 0, last + 2).isEmpty());
        EXPECT_FALSE(host::windowError(*hostFamily, QStringLiteral("-1"), -1, 1).isEmpty());

        // Address by address over the whole wire space and one past it: the
        // host accepts exactly the addresses that lie in a driver window.
        int disagreements = 0;
        for (int a = -1; a <= 0x10000 && disagreements < 5; ++a) {
            const bool hostAccepts = host::windowError(*hostFamily, QString(), a, 1).isEmpty();
            const bool driverHasRoom = brannoc::roomInWindow(driver, a) > 0;
            if (hostAccepts != driverHasRoom) {
                ADD_FAILURE() << "address " << a << ": host " << hostAccepts << ", driver " << driverHasRoom;
                ++disagreements;
            }
        }
    }
}

TEST(HostAndDriverWindows, NameTheSameFamilies) {
    EXPECT_EQ(host::familyNames(), QStringLiteral("X Y M S T C D TD CD ED FD"));
    for (const char *name : {"", "d", "D ", " D", "XD", "DD", "TDD", "Q", "fd"}) {
        EXPECT_EQ(host::findFamily(QString::fromLatin1(name)), nullptr) << name;
        EXPECT_EQ(brannoc::familyFromName(QString::fromLatin1(name)), brannoc::Family::None) << name;
    }
    // A name that stops at a NUL is not the name.
    EXPECT_EQ(host::findFamily(QString(QStringLiteral("D") + QChar(0))), nullptr);
}

// The map's function and wire address at both ends of each window, against
// the first bytes of the driver's read and write requests there. A bit read
// starts at the 8-bit group that holds its bit: the last group of a window
// starts 7 before its end (every window holds whole groups).
TEST(HostMapAndDriverFrames, AgreeAtBothEndsOfEveryWindow) {
    const QVector<host::WireWindowRow> rows = host::wireWindowRows();
    ASSERT_EQ(rows.size(), 14);  // 11 families, M, D and FD with an upper window
    auto request = [](const host::WireWindowRow &r, int address, int count, const QByteArray &value) {
        VarItem item;
        item.familyName = QString::fromLatin1(r.family->name);
        item.address = address;
        item.count = count;
        item.station = 1;
        item.value = value;
        item.operation = value.isEmpty() ? 0 : 1;
        ComFrame frame;
        const bool built =
            value.isEmpty() ? brannoc::buildReadRequest(item, frame) : brannoc::buildWriteRequest(item, frame);
        QByteArray bytes = built ? frame.requestBytes.left(frame.requestLength) : QByteArray();
        return bytes;
    };
    auto wireOf = [](const QByteArray &frame) {
        return frame.size() < 4 ? -1 : (static_cast<uint8_t>(frame[2]) << 8) | static_cast<uint8_t>(frame[3]);
    };
    for (const host::WireWindowRow &r : rows) {
        SCOPED_TRACE(QStringLiteral("%1%2").arg(QLatin1String(r.family->name)).arg(r.first).toStdString());
        const int lastStart = r.family->bit ? r.last - 7 : r.last;
        const std::pair<int, int> ends[] = {{r.first, r.wireFirst}, {lastStart, r.wireLast - (r.last - lastStart)}};
        for (const auto &[address, wire] : ends) {
            const QByteArray read = request(r, address, 1, QByteArray());
            ASSERT_GE(read.size(), 4);
            EXPECT_EQ(static_cast<uint8_t>(read[1]), r.functions.read);
            EXPECT_EQ(wireOf(read), wire);
            const QByteArray one = request(r, address, 1, r.family->bit ? QByteArray(1, '\1') : QByteArray(2, '\1'));
            if (!r.family->writable) {
                EXPECT_TRUE(one.isEmpty());
                continue;
            }
            ASSERT_GE(one.size(), 4);
            EXPECT_EQ(static_cast<uint8_t>(one[1]), r.functions.writeOne);
            EXPECT_EQ(wireOf(one), wire);
        }
        if (!r.family->bit) {
            const QByteArray two = request(r, r.first, 2, QByteArray(4, '\1'));
            ASSERT_GE(two.size(), 4);
            EXPECT_EQ(static_cast<uint8_t>(two[1]), r.functions.writeMany);
        }
    }
}
