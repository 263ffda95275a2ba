// SPDX-License-Identifier: Apache-2.0
// The built library as a host sees it: loaded with dlopen, every export
// resolved by name, and one request cycle through the resolved functions.
#include "Brannoc_WQ_Series.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Opens the built library at run time and uses it only through symbols looked up by name. The
// fixture loads it before each test and closes it afterwards, so resolved pointers must not be
// kept beyond one test. One test walks the list below; the other uses the pointers in the order a
// host needs: settings, read list, request frame, reply, then the stored value.
const char *const kExports[] = {
    "SetComInfo",      "FlashLocalRegister", "RegistCallBackFuncIntf", "AddListReadVar",   "AddListWriteVar",
    "AddListOnceReadVar", "ReCreatReadVarList", "ComCommunication",   "DataCom",          "GetRegisterData",
    "SetRegisterData", "AddrStringToInt",    "CheckAddrCorrect",       "AddrMutilCopy",
    "_ZN17Brannoc_WQ_SeriesC1Ev", "_ZN17Brannoc_WQ_SeriesC2Ev",
};

class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW binds undefined symbols at load, so a missing dependency fails here and not at
        // a later call.
        handle = dlopen(BRANNOC_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle) dlclose(handle);
    }
    template <typename F>
    F resolve(const char *name) {
        // The cast is unchecked: F must match the export's real signature, and a missing name
        // comes back as null.
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void *handle = nullptr;
};

}  // namespace

TEST_F(LoadedLibrary, EveryExportResolvesByName) {
    for (const char *name : kExports) EXPECT_NE(dlsym(handle, name), nullptr) << name;
    EXPECT_EQ(dlsym(handle, "_ZN17Brannoc_WQ_SeriesD1Ev"), nullptr);  // nothing else leaks out
}

TEST_F(LoadedLibrary, OneCycleThroughTheExports) {
    auto setComInfo = resolve<SetComInfoFn>("SetComInfo");
    auto rebuild = resolve<ReCreatReadVarListFn>("ReCreatReadVarList");
    auto next = resolve<ComCommunicationFn>("ComCommunication");
    auto dataCom = resolve<DataComFn>("DataCom");
    auto get = resolve<RegisterDataFn>("GetRegisterData");
    auto check = resolve<CheckAddrCorrectFn>("CheckAddrCorrect");
    ASSERT_TRUE(setComInfo && rebuild && next && dataCom && get && check);

    ComInfo info;
    info.blockSize = 32;
    info.defaultStation = 1;
    setComInfo(&info);
    QList<ReadVarInfo> vars;
    ReadVarInfo v;
    v.familyName = QStringLiteral("D");
    v.address = 0;
    v.count = 10;
    vars.append(v);
    EXPECT_EQ(rebuild(&vars), 1);
    ComFrame *frame = next();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->requestBytes.toHex(' '), QByteArray("01 03 00 00 00 0a c5 cd"));
    // 25 bytes: station, function, byte count, 20 data bytes for ten words, and two CRC bytes.
    EXPECT_EQ(frame->replyLength, 25);
    // D0 = 0x1234; reply CRC from the standard Modbus CRC.
    QByteArray reply = QByteArray::fromHex("0103141234") + QByteArray(18, '\0');
    // CRC of the reply computed by a reference bit-wise CRC-16/MODBUS.
    uint16_t crc = 0xFFFF;
    for (char c : reply) {
        crc ^= static_cast<uint8_t>(c);
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    reply.append(static_cast<char>(crc & 0xFF)).append(static_cast<char>(crc >> 8));
    EXPECT_EQ(dataCom(&reply), 1);
    QString d = QStringLiteral("D");
    QByteArray out;
    EXPECT_EQ(get(&d, 0, 1, &out, 1), 1);
    EXPECT_EQ(out, QByteArray::fromHex("3412"));

    // Starts at a value the check must overwrite; the digits 17 are octal for X, so 1 * 8 + 7 = 15
    // is expected.
    int32_t address = -5;
    EXPECT_EQ(check(QStringLiteral("X"), QStringLiteral("17"), &address, 0, 1, 0), QString());
    EXPECT_EQ(address, 15);
    // Withdraws the address of the local info before it goes out of scope.
    setComInfo(nullptr);
}
