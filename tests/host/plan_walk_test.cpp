// SPDX-License-Identifier: Apache-2.0
// The plan walk with the built driver: the host learns the blocks without a
// reply of its own making, so the image (and in per-station mode every
// station's values) holds afterwards what it held before, no callback is
// made, the settings record is as it was and the plan waits from its head.
#include "host/driver_api.h"
#include "host/project_file.h"
#include "host/read_plan.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace {

using namespace host;

int g_callbacks = 0;
void countCallback(int32_t, int32_t, int32_t, int32_t) { ++g_callbacks; }

class PlanWalk : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(library.load(QStringLiteral(BRANNOC_LIBRARY_FILE), &error)) << error.toStdString();
        api = &library.api();
        g_callbacks = 0;
    }

    // Values put into the image offline (mode 0: SetRegisterData writes the
    // image only), as a controller's earlier replies would have left them.
    void seed(const char *family, int address, int station, const QByteArray &value, int count) {
        info.mode = 0;
        api->setComInfo(&info);
        QString f = QLatin1String(family);
        QByteArray v = value;
        api->setRegisterData(&f, address, station, &v, count);
        info.mode = 2;
    }
    QByteArray image(const char *family, int address, int station, int count) {
        QString f = QLatin1String(family);
        QByteArray out;
        api->getRegisterData(&f, address, station, &out, count);
        return out;
    }
    QVector<ProjectVar> project(const char *text, bool perStation) {
        ProjectOptions o;
        o.perStation = perStation;
        QVector<ProjectVar> vars;
        QString error;
        EXPECT_TRUE(parseProject(QLatin1String(text), QStringLiteral("p"), *api, o, &vars, &error))
            << error.toStdString();
        return vars;
    }

    DriverLibrary library;
    const DriverApi *api = nullptr;
    ComInfo info;
};

const QByteArray kWords("\x11\x01\x22\x02\x33\x03\x44\x04\x55\x05\x66\x06\x77\x07\x88\x08\x99\x09\xAA\x0A", 20);
const QByteArray kBits("\x01\x00\x01\x01\x00\x00\x01\x00\x01\x01\x01\x00\x00\x01\x00\x01", 16);

TEST_F(PlanWalk, LeavesTheImageAsItWas) {
    info.retryLimit = 3;
    api->setComInfo(&info);
    api->registCallBackFuncIntf(&countCallback, 0);
    seed("D", 100, 1, kWords, 10);
    seed("M", 0, 1, kBits, 16);
    ASSERT_EQ(image("D", 100, 1, 10), kWords);

    const QVector<PlannedBlock> blocks = planReads(*api, &info, project("D 100 10\nM 0 16\n", false), false);
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[0].item.familyName, QStringLiteral("M"));
    EXPECT_EQ(blocks[0].item.address, 0);
    EXPECT_EQ(blocks[0].item.count, 2);
    EXPECT_EQ(blocks[0].request.left(2), QByteArray("\x01\x01", 2));
    EXPECT_EQ(blocks[0].replyLength, 7);
    EXPECT_EQ(blocks[1].item.familyName, QStringLiteral("D"));
    EXPECT_EQ(blocks[1].item.address, 100);
    EXPECT_EQ(blocks[1].item.count, 10);
    EXPECT_EQ(blocks[1].request.left(2), QByteArray("\x01\x03", 2));
    EXPECT_EQ(blocks[1].replyLength, 25);

    EXPECT_EQ(image("D", 100, 1, 10), kWords);
    EXPECT_EQ(image("M", 0, 1, 16), kBits);
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(info.retryLimit, 3);
    EXPECT_EQ(info.failCount, 0);
    EXPECT_EQ(info.defaultStation, 1);
    // The plan waits from its first block, with the whole retry budget: a
    // dead line gives it up after four sends, not one.
    for (int send = 0; send < 4; ++send) {
        const ComFrame *frame = api->comCommunication();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->item.familyName, QStringLiteral("M"));
        QByteArray none;
        EXPECT_EQ(api->dataCom(&none), send < 3 ? 0 : 41) << send;
    }
    EXPECT_EQ(image("M", 0, 1, 16), kBits);
}

TEST_F(PlanWalk, LeavesEveryStationsValuesAsTheyWere) {
    info.perItemStation = 1;
    info.defaultStation = 7;
    api->setComInfo(&info);
    api->registCallBackFuncIntf(&countCallback, 0);
    seed("D", 100, 2, kWords, 10);
    seed("D", 100, 5, kWords.mid(4, 8), 4);
    seed("M", 8, 5, kBits.left(8), 8);

    const QVector<PlannedBlock> blocks =
        planReads(*api, &info, project("@2 D 100 10\n@5 D 100 4\n@5 M 8 8\n", true), true);
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0].item.station, 2);
    EXPECT_EQ(blocks[1].item.station, 5);
    EXPECT_EQ(blocks[2].item.station, 5);
    EXPECT_EQ(blocks[1].request.left(2), QByteArray("\x05\x01", 2));

    EXPECT_EQ(image("D", 100, 2, 10), kWords);
    EXPECT_EQ(image("D", 100, 5, 4), kWords.mid(4, 8));
    EXPECT_EQ(image("M", 8, 5, 8), kBits.left(8));
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(info.defaultStation, 7);
}

}  // namespace
