// Faults planted by scripts/mutants that the other tests let pass: each test
// here shows one of them. The fault's name in scripts/mutants is given above
// each test.
#include "driver_fixture.h"

using namespace testing_support;

// once-read-merged-by-address-only: a one-shot read waiting for D100 one
// word must not swallow a later read of D100 five words by the same
// variable, or D101..D104 would be called back as read without ever being
// asked for.
TEST_F(DriverTest, OneShotReadOfAnotherLengthIsQueuedBesideTheWaitingOne) {
    VarItem one = makeVar("D", 100, 1, 3, 4);
    EXPECT_EQ(driver.addListOnceReadVar(one), 1);
    VarItem five = makeVar("D", 100, 5, 3, 4);
    EXPECT_EQ(driver.addListOnceReadVar(five), 2);

    ComFrame *first = driver.comCommunication();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->requestBytes.left(6), QByteArray::fromHex("010300640001"));
    EXPECT_EQ(driver.dataCom(goodReply(*first)), 1);
    ComFrame *second = driver.comCommunication();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->requestBytes.left(6), QByteArray::fromHex("010300640005"));
    EXPECT_EQ(driver.dataCom(goodReply(*second, QByteArray::fromHex("00010002000300040005"))), 1);

    QByteArray values;
    driver.getRegisterData(QStringLiteral("D"), 100, 1, &values, 5);
    EXPECT_EQ(values, QByteArray::fromHex("01000200030004000500"));
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 3, 4, 1}}));
}

// decoder-eight-at-a-time-past-block: registers are decoded eight at a time;
// a block of 7 or 15 registers must still end where it ends. The register
// after the block keeps the value it had.
TEST_F(DriverTest, DecodedBlocksOfEveryLengthLeaveTheNextRegisterAlone) {
    for (int words : {1, 7, 8, 9, 15, 16, 17}) {
        SCOPED_TRACE(words);
        info.mode = 0;  // offline: straight into the image
        const QByteArray marks = QByteArray::fromHex("3412").repeated(words + 2);
        driver.setRegisterData(QStringLiteral("D"), 99, 1, &marks, words + 2);
        info.mode = 2;
        VarItem read = makeVar("D", 100, words, 1, words);
        driver.addListOnceReadVar(read);
        QByteArray data;
        for (int k = 0; k < words; ++k) data += QByteArray::fromHex("00") + static_cast<char>(k + 1);
        // After five one-shot frames in a row the turn passes once.
        ComFrame *frame = driver.comCommunication();
        if (!frame) frame = driver.comCommunication();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(driver.dataCom(goodReply(*frame, data)), 1);

        QByteArray values;
        driver.getRegisterData(QStringLiteral("D"), 99, 1, &values, words + 2);
        QByteArray expected = QByteArray::fromHex("3412");
        for (int k = 0; k < words; ++k) expected += static_cast<char>(k + 1) + QByteArray::fromHex("00");
        expected += QByteArray::fromHex("3412");
        EXPECT_EQ(values.toHex(), expected.toHex());
    }
}
