// The simulator's own pieces: fault schedules, request framing and the
// consistency of its memory map table.
#include "fault_schedule.h"
#include "memory_map.h"
#include "rtu_frame.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brannoc::sim;

namespace {

std::vector<int> firing(const char *rate, int requests) {
    FaultSchedule s;
    std::string error;
    EXPECT_TRUE(FaultSchedule::parse(rate, s, error)) << rate << ": " << error;
    std::mt19937_64 rng(1);
    std::vector<int> out;
    for (int n = 1; n <= requests; ++n) {
        if (s.fires(n, rng))
            out.push_back(n);
    }
    return out;
}

}  // namespace

TEST(FaultSchedule, WhichRequestsAreHit) {
    struct Row { const char *rate; std::vector<int> hit; };
    const Row rows[] = {
        {"every:3", {3, 6, 9}},
        {"every:1", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"at:3,7,12", {3, 7}},
        {"at:2", {2}},
        {"0", {}},
        {"1", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Row &r : rows)
        EXPECT_EQ(firing(r.rate, 10), r.hit) << r.rate;
}

TEST(FaultSchedule, ProbabilityIsRoughlyKeptAndRepeatable) {
    const std::vector<int> a = firing("0.25", 4000);
    EXPECT_EQ(a, firing("0.25", 4000));
    EXPECT_GT(a.size(), 800u);
    EXPECT_LT(a.size(), 1200u);
}

TEST(FaultSchedule, RejectsMalformedRates) {
    for (const char *bad : {"", "every:", "every:0", "every:x", "every:-2", "at:", "at:0", "at:1,,2",
                            "at:1,", "1.5", "-0.1", "abc", "0.5x", "nan"}) {
        FaultSchedule s;
        std::string error;
        EXPECT_FALSE(FaultSchedule::parse(bad, s, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(RtuFrame, RequestLengthFromFunctionCode) {
    struct Row { std::vector<uint8_t> start; int length; };
    const Row rows[] = {
        {{0x01}, kNeedMoreBytes},
        {{0x01, 0x03}, 8},
        {{0x01, 0x01}, 8},
        {{0x01, 0x05}, 8},
        {{0x01, 0x06}, 8},
        {{0x01, 0x10, 0x40, 0x00, 0x00, 0x02}, kNeedMoreBytes},
        {{0x01, 0x10, 0x40, 0x00, 0x00, 0x02, 0x04}, 13},
        {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02}, 11},
        {{0x01, 0x11}, 4},
        {{0x01, 0x2B}, kEndsAtSilence},
    };
    for (const Row &r : rows)
        EXPECT_EQ(requestLength(r.start.data(), r.start.size()), r.length);
}

TEST(RtuFrame, CrcOfKnownFrames) {
    // Requests from the controller's documentation: read D0..D9, write D100.
    EXPECT_TRUE(crcValid({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    EXPECT_TRUE(crcValid({0x01, 0x06, 0x00, 0x64, 0x12, 0x34, 0xC5, 0x62}));
    EXPECT_FALSE(crcValid({0x01, 0x06, 0x00, 0x64, 0x12, 0x34, 0x62, 0xC5}));
    Bytes frame{0x01, 0x01, 0x60, 0x00, 0x00, 0x10};
    appendCrc(frame);
    EXPECT_EQ(frame, (Bytes{0x01, 0x01, 0x60, 0x00, 0x00, 0x10, 0x23, 0xC6}));
}

TEST(MemoryMap, WindowsOfOneSpaceNeverOverlap) {
    for (const Window &a : kWindows) {
        EXPECT_LE(a.wireEnd(), 0x10000) << a.family;
        for (const Window &b : kWindows) {
            if (&a == &b || a.space != b.space)
                continue;
            EXPECT_TRUE(a.wireEnd() <= b.wireBase || b.wireEnd() <= a.wireBase)
                << a.family << " " << a.firstAddress << " and " << b.family << " " << b.firstAddress;
        }
    }
}

TEST(MemoryMap, CheckRequestAnswersLikeTheController) {
    struct Row { Bytes frame; uint8_t exception; };
    const Row rows[] = {
        {{1, 0x03, 0x1F, 0x3F, 0x00, 0x01, 0, 0}, 0},     // D7999
        {{1, 0x03, 0x1F, 0x36, 0x00, 0x14, 0, 0}, 0x02},  // D7990..8009 runs out of the window
        {{1, 0x03, 0x47, 0xFF, 0x00, 0x02, 0, 0}, 0},     // ED1023 then FD0: adjacent windows
        {{1, 0x03, 0x00, 0x00, 0x00, 0x00, 0, 0}, 0x03},  // quantity 0
        {{1, 0x01, 0x40, 0x0F, 0x00, 0x01, 0, 0}, 0},     // X17 (octal) read
        {{1, 0x05, 0x40, 0x00, 0xFF, 0x00, 0, 0}, 0x02},  // X0 write refused
        {{1, 0x05, 0x48, 0x00, 0x12, 0x34, 0, 0}, 0x03},  // coil value neither ON nor OFF
        {{1, 0x10, 0x40, 0x00, 0x00, 0x02, 0x03, 0, 0, 0, 0, 0}, 0x03},  // byte count not 2n
        {{1, 0x04, 0x00, 0x00, 0x00, 0x01, 0, 0}, 0x01},  // input registers: no such function
    };
    for (const Row &r : rows)
        EXPECT_EQ(checkRequest(r.frame), r.exception) << int(r.frame[1]) << " " << int(r.frame[2]);
}
