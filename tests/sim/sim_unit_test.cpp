// SPDX-License-Identifier: Apache-2.0
// The simulator's own pieces: fault schedules and what faults do, request
// framing and frame assembly, the consistency of its memory map table, and
// the line settings --strict-line reads off its pseudo-terminal.
#include "sim/demo.h"
#include "sim/fault_injection.h"
#include "sim/fault_schedule.h"
#include "sim/frame_assembler.h"
#include "sim/mbap_frame.h"
#include "sim/options.h"
#include "sim/station_memory.h"
#include "sim/memory_map.h"
#include "sim/request_check.h"
#include "sim/rtu_frame.h"
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace brannoc::sim;

namespace {

// Returns the numbers of the requests, out of the first `requests`, on which a schedule parsed
// from `rate` fires. The generator is local and seeded with 1, so two calls with the same
// arguments must give the same list. A failed parse is reported but does not stop the loop.
std::vector<int> firing(const char *rate, int requests) {
    FaultSchedule s;
    std::string error;
    EXPECT_TRUE(FaultSchedule::parse(rate, s, error)) << rate << ": " << error;
    std::mt19937_64 rng(1);
    std::vector<int> out;
    // Requests count from 1, not 0: "every:3" over ten requests gives 3, 6, 9.
    for (int n = 1; n <= requests; ++n) {
        if (s.fires(n, rng))
            out.push_back(n);
    }
    return out;
}

}  // namespace

TEST(FaultSchedule, WhichRequestsAreHit) {
    struct Row { const char *rate; std::vector<int> hit; };
    // Each row is run over ten requests, so "at:3,7,12" can show only 3 and 7. A bare number is a
    // probability: "0" hits nothing and "1" hits every request, unlike "at:1", which names one
    // request.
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
    // At 0.25 over 4000 requests about 1000 hits are expected, with a standard deviation near 27.
    // The bounds of 800 and 1200 are therefore wide, and the fixed seed keeps the result from
    // changing between runs.
    const std::vector<int> a = firing("0.25", 4000);
    EXPECT_EQ(a, firing("0.25", 4000));
    EXPECT_GT(a.size(), 800u);
    EXPECT_LT(a.size(), 1200u);
}

TEST(FaultSchedule, RejectsMalformedRates) {
    // Zero is refused for both "every" and "at" because requests count from 1. Empty list items,
    // characters left over after a number, probabilities outside 0 to 1 and "nan" are refused too.
    for (const char *bad : {"", "every:", "every:0", "every:x", "every:-2", "at:", "at:0", "at:1,,2",
                            "at:1,", "1.5", "-0.1", "abc", "0.5x", "nan"}) {
        // A new schedule and error string for each rate make sure that the message checked below
        // comes from this parse and not from an earlier one.
        FaultSchedule s;
        std::string error;
        EXPECT_FALSE(FaultSchedule::parse(bad, s, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(RtuFrame, RequestLengthFromFunctionCode) {
    // `start` is what has arrived so far and `length` the whole frame with its CRC. For 0x10 and
    // 0x0F the length hangs on the byte count, the seventh byte: 7 + 4 data + 2 CRC = 13, and 7 +
    // 2 + 2 = 11. With six bytes of a 0x10 request that count is still to come, so more bytes are
    // asked for.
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
    // The same frame with its two CRC bytes exchanged must fail: RTU sends the low byte of the CRC
    // first, and this row pins that order.
    EXPECT_FALSE(crcValid({0x01, 0x06, 0x00, 0x64, 0x12, 0x34, 0x62, 0xC5}));
    Bytes frame{0x01, 0x01, 0x60, 0x00, 0x00, 0x10};
    appendCrc(frame);
    EXPECT_EQ(frame, (Bytes{0x01, 0x01, 0x60, 0x00, 0x00, 0x10, 0x23, 0xC6}));
}

TEST(MemoryMap, WindowsOfOneSpaceNeverOverlap) {
    for (const Window &a : kWindows) {
        // `wireEnd()` is one past the last wire address, so a window that reaches the top of the
        // 16-bit range ends at exactly 0x10000.
        EXPECT_LE(a.wireEnd(), 0x10000) << a.family;
        for (const Window &b : kWindows) {
            // A window is told from itself by its place in the table, so two equal entries would
            // still be compared and reported. Windows of different spaces may share wire
            // addresses, since the function code picks the space.
            if (&a == &b || a.space != b.space)
                continue;
            // The ranges are half-open, so one window may begin exactly where another ends, as FD
            // does after ED.
            EXPECT_TRUE(a.wireEnd() <= b.wireBase || b.wireEnd() <= a.wireBase)
                << a.family << " " << a.firstAddress << " and " << b.family << " " << b.firstAddress;
        }
    }
}

TEST(MemoryMap, CheckRequestAnswersLikeTheController) {
    struct Row { Bytes frame; uint8_t exception; };
    // An expected 0 means the request is accepted; other values are Modbus exception codes. The
    // CRC places hold zeros, as the check does not look at them. Traced: 0x1F36 is 7990 and 0x14
    // is 20 registers, so the read would reach 8009 while the window ends at 7999. 0x400F is 15
    // past X0, which is 17 in octal. A write of 2 registers needs byte count 4, so 3 is refused.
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

namespace {

using Kind = Piece::Kind;
using std::chrono::milliseconds;

// Takes the frame by value and hands back the extended copy, so that the constants below can be
// built in one expression.
Bytes withCrc(Bytes frame) {
    appendCrc(frame);
    return frame;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kRead = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});        // 8 bytes, length told by its code
const Bytes kEncapsulated = withCrc({0x01, 0x2B, 0x0E, 0x01, 0x00});       // 7 bytes, length not told
const Bytes kBrokenRead = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xCD, 0xC5};  // CRC bytes swapped
// A 0x10 write claiming 250 data bytes: 259 bytes, longer than any frame.
const Bytes kTooLongStart = {0x01, 0x10, 0x00, 0x00, 0x00, 0x7D, 0xFA, 0x00, 0x00};

// Bytes arriving at a time (ms from the start of the row); after each step
// the assembler is asked for pieces until it has none.
struct Step {
    int atMs;
    // Empty means that only time passes: the assembler is asked for pieces without being given any
    // bytes.
    Bytes bytes;
};

// What a row expects of one piece. Only kind and length are compared, not the bytes themselves.
struct Taken {
    Kind kind;
    size_t length;
    bool operator==(const Taken &o) const { return kind == o.kind && length == o.length; }
};

// Lets a failed comparison print the pieces; the kind appears as its enumerator's number.
std::ostream &operator<<(std::ostream &out, const Taken &t) {
    return out << "{" << static_cast<int>(t.kind) << ", " << t.length << "}";
}

// Plays the steps through an assembler with a 20 ms silence and lists the pieces it yields. Time
// is passed in as a value counted from a fixed start, so a row with a pause of 5000 ms takes no
// real time.
std::vector<Taken> assemble(Framing framing, const std::vector<Step> &steps) {
    const FrameAssembler::Clock::time_point start{};
    FrameAssembler a(framing, milliseconds(20));
    std::vector<Taken> out;
    for (const Step &step : steps) {
        const auto at = start + milliseconds(step.atMs);
        if (!step.bytes.empty())
            a.add(step.bytes.data(), step.bytes.size(), at);
        // One step can complete several pieces, such as two frames that arrive together, so the
        // assembler is emptied before the next bytes go in.
        while (std::optional<Piece> p = a.take(at))
            out.push_back({p->kind, p->bytes.size()});
    }
    return out;
}

}  // namespace

TEST(FrameAssembler, SerialLineEndsFramesByLengthOrSilence) {
    struct Row { const char *what; std::vector<Step> steps; std::vector<Taken> taken; };
    // Silence runs from the last byte received and is reached at exactly 20 ms: five bytes at 0
    // are still held at 19 and given up at 20. In the bad CRC row the bytes at 10 arrive before
    // the line has been silent, so they are thrown away as well and move the end of the silence to
    // 30; the frame at 31 then counts.
    const Row rows[] = {
        {"whole frame, no silence needed", {{0, kRead}}, {{Kind::Frame, 8}}},
        {"frame in parts within the silence", {{0, {kRead.begin(), kRead.begin() + 3}}, {15, {kRead.begin() + 3, kRead.end()}}},
         {{Kind::Frame, 8}}},
        {"two frames back to back", {{0, join({kRead, kRead})}}, {{Kind::Frame, 8}, {Kind::Frame, 8}}},
        {"cut short, given up at the silence",
         {{0, {kRead.begin(), kRead.begin() + 5}}, {19, {}}, {20, {}}}, {{Kind::CutShort, 5}}},
        {"one byte then silence", {{0, {0x01}}, {25, {}}}, {{Kind::CutShort, 1}}},
        {"unknown length ends at the silence", {{0, kEncapsulated}, {19, {}}, {20, {}}}, {{Kind::Frame, 7}}},
        {"unknown length with a wrong CRC", {{0, {0x01, 0x2B, 0x0E, 0x01, 0x00, 0x00, 0x00}}, {20, {}}},
         {{Kind::BadCrc, 7}}},
        // What follows a broken frame without a pause goes with it; after
        // the silence the line starts afresh.
        {"bad CRC, then what follows it is thrown away",
         {{0, join({kBrokenRead, kRead})}, {10, kRead}, {30, {}}, {31, kRead}},
         {{Kind::BadCrc, 8}, {Kind::Frame, 8}}},
        {"bad CRC alone keeps the line open", {{0, kBrokenRead}, {1, kRead}}, {{Kind::BadCrc, 8}, {Kind::Frame, 8}}},
        {"too long: the rest goes at the silence",
         {{0, kTooLongStart}, {5, Bytes(250, 0x00)}, {25, {}}, {26, kRead}},
         {{Kind::TooLong, 9}, {Kind::Frame, 8}}},
    };
    for (const Row &r : rows)
        EXPECT_EQ(assemble(Framing::Silence, r.steps), r.taken) << r.what;
}

TEST(FrameAssembler, StreamEndsFramesByLengthOrCrcNeverBySilence) {
    struct Row { const char *what; std::vector<Step> steps; std::vector<Taken> taken; };
    // Without silence to rely on, a frame of unknown length ends where the CRC over the bytes so
    // far comes out right, and is given up at 256 bytes: 2 + 254 in the row here. The too long
    // write announces 7 + 250 + 2 = 259 bytes; 9 are reported, then 200 and 50 are skipped, and
    // the read behind them is taken.
    const Row rows[] = {
        {"whole frame", {{0, kRead}}, {{Kind::Frame, 8}}},
        {"a long pause inside a frame", {{0, {kRead.begin(), kRead.begin() + 5}}, {5000, {kRead.begin() + 5, kRead.end()}}},
         {{Kind::Frame, 8}}},
        {"a part frame is held, not given up", {{0, {kRead.begin(), kRead.begin() + 5}}, {5000, {}}}, {}},
        {"unknown length ends at its CRC", {{0, join({kEncapsulated, kRead})}}, {{Kind::Frame, 7}, {Kind::Frame, 8}}},
        {"unknown length waits for a right CRC", {{0, {kEncapsulated.begin(), kEncapsulated.end() - 1}}, {5000, {}}}, {}},
        {"unknown length, no right CRC in 256 bytes",
         {{0, {0x01, 0x2B}}, {1, Bytes(254, 0x00)}, {2, kRead}},
         {{Kind::TooLong, 256}, {Kind::Frame, 8}}},
        {"bad CRC, the next frame still counts", {{0, join({kBrokenRead, kRead})}}, {{Kind::BadCrc, 8}, {Kind::Frame, 8}}},
        // The length is told: exactly the rest of it is skipped.
        {"too long, skipped to its end", {{0, kTooLongStart}, {1, Bytes(200, 0x00)}, {2, join({Bytes(50, 0x00), kRead})}},
         {{Kind::TooLong, 9}, {Kind::Frame, 8}}},
    };
    for (const Row &r : rows)
        EXPECT_EQ(assemble(Framing::Stream, r.steps), r.taken) << r.what;
}

// Checks the time at which a caller has to ask again although no new bytes have come. A stream
// holding the same three bytes gives no such time, because a pause there ends nothing.
TEST(FrameAssembler, SilenceIsDueOnlyOnASerialLineHoldingBytes) {
    const FrameAssembler::Clock::time_point start{};
    FrameAssembler serial(Framing::Silence, milliseconds(20));
    FrameAssembler stream(Framing::Stream, milliseconds(20));
    EXPECT_FALSE(serial.silenceDue());
    serial.add(kRead.data(), 3, start + milliseconds(7));
    stream.add(kRead.data(), 3, start + milliseconds(7));
    // The due time is that of the last bytes plus the silence: 7 + 20 = 27 ms.
    EXPECT_EQ(serial.silenceDue(), start + milliseconds(27));
    EXPECT_FALSE(stream.silenceDue());
    EXPECT_TRUE(serial.holdsPartFrame());
    EXPECT_TRUE(stream.holdsPartFrame());
    // A hang-up forgets the part frame.
    serial.clear();
    EXPECT_FALSE(serial.holdsPartFrame());
    EXPECT_FALSE(serial.silenceDue());
    // A whole frame after the clear must come out with its own 8 bytes; if the three earlier bytes
    // had stayed, they would stand in front of it.
    serial.add(kRead.data(), kRead.size(), start + milliseconds(8));
    std::optional<Piece> p = serial.take(start + milliseconds(8));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytes, kRead);
}

namespace {

// The parts of a fault plan that the test compares, with the counted flags turned into a list that
// is easy to write in a table.
struct Planned {
    bool carryOut;
    uint8_t exceptionCode;
    bool sendNothing;
    std::vector<Fault> counted;
};

// Turns the listed faults into the flag array that `planFaults` takes, one flag per fault, and its
// plan back into a `Planned`.
Planned plan(std::initializer_list<Fault> hits, bool broadcast) {
    bool hit[kFaultCount] = {};
    for (Fault f : hits)
        hit[f] = true;
    const FaultPlan p = planFaults(hit, broadcast);
    Planned out{p.carryOut, p.exceptionCode, p.sendNothing, {}};
    // Walking the faults by number leaves `counted` in ascending order, whatever order the hits
    // were given in.
    for (int f = 0; f < kFaultCount; ++f) {
        if (p.counted[f])
            out.counted.push_back(static_cast<Fault>(f));
    }
    return out;
}

}  // namespace

TEST(FaultInjection, PlanSaysWhatIsCarriedOutAnsweredAndCounted) {
    struct Row { const char *what; std::initializer_list<Fault> hits; bool broadcast; Planned want; };
    // Exceptions 0x01 to 0x03 refuse the request before it acts, while 0x04 and 0x06 come after it
    // has been carried out. Only faults that take effect are counted: with `Exception`,
    // `DeviceFailure` and `IllegalValue` together, the reply is 0x03 and just `IllegalValue`
    // counts. A broadcast has no reply, so faults that would only change one count nothing, but
    // `IllegalAddress` still counts because it keeps the request from being carried out.
    const Row rows[] = {
        {"no fault", {}, false, {true, 0, false, {}}},
        {"a drop wins, and the request is carried out", {Drop, IllegalFunction, BadCrc, Late}, false,
         {true, 0, true, {Drop}}},
        {"illegal function refuses", {IllegalFunction}, false, {false, 0x01, false, {IllegalFunction}}},
        {"illegal address refuses", {IllegalAddress}, false, {false, 0x02, false, {IllegalAddress}}},
        {"illegal value refuses", {IllegalValue}, false, {false, 0x03, false, {IllegalValue}}},
        {"device failure after acting", {DeviceFailure}, false, {true, 0x04, false, {DeviceFailure}}},
        {"busy after acting", {Exception}, false, {true, 0x06, false, {Exception}}},
        {"the first exception a slave finds wins", {Exception, DeviceFailure, IllegalValue}, false,
         {false, 0x03, false, {IllegalValue}}},
        {"an exception is shaped like any reply", {Exception, WrongStation, BadCrc, Stray, Late, Bytewise}, false,
         {true, 0x06, false, {WrongStation, Exception, Late, Stray, Bytewise, BadCrc}}},
        {"broadcast refused", {IllegalAddress}, true, {false, 0, true, {IllegalAddress}}},
        {"broadcast: an exception after acting does nothing", {DeviceFailure, Exception}, true, {true, 0, true, {}}},
        {"broadcast: a drop still wins", {Drop, IllegalFunction}, true, {true, 0, true, {}}},
        {"broadcast: reply faults do nothing", {BadCrc, WrongStation, Stray, Late, Bytewise}, true,
         {true, 0, true, {}}},
    };
    for (const Row &r : rows) {
        const Planned got = plan(r.hits, r.broadcast);
        EXPECT_EQ(got.carryOut, r.want.carryOut) << r.what;
        EXPECT_EQ(got.exceptionCode, r.want.exceptionCode) << r.what;
        EXPECT_EQ(got.sendNothing, r.want.sendNothing) << r.what;
        std::vector<Fault> want = r.want.counted;
        // The rows list faults in reading order; sorting brings them into the numeric order that
        // `plan` produces.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got.counted, want) << r.what;
    }
}

TEST(FaultInjection, ShapedReplyBytes) {
    const Bytes reply = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};  // D0 = 0x1234 from station 1
    struct Row { const char *what; std::initializer_list<Fault> hits; Bytes sent; bool late; bool bytewise; };
    // `WrongStation` recomputes the CRC, so the reply is a valid frame from station 2 ending in F1
    // 33. `BadCrc` inverts the last byte: 0x33 becomes 0xCC. With both, the station must change
    // first, giving F1 CC; corrupting first would be undone by the recomputed CRC.
    const Row rows[] = {
        {"untouched", {}, reply, false, false},
        {"as station 2, CRC recomputed", {WrongStation}, {0x02, 0x03, 0x02, 0x12, 0x34, 0xF1, 0x33}, false, false},
        {"CRC corrupted", {BadCrc}, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0xCC}, false, false},
        {"station changed, then the CRC corrupted", {WrongStation, BadCrc}, {0x02, 0x03, 0x02, 0x12, 0x34, 0xF1, 0xCC},
         false, false},
        {"late", {Late}, reply, true, false},
        {"bytewise", {Bytewise}, reply, false, true},
    };
    for (const Row &r : rows) {
        bool hit[kFaultCount] = {};
        for (Fault f : r.hits)
            hit[f] = true;
        std::mt19937_64 rng(1);
        const std::optional<ShapedReply> got = shapeReply(planFaults(hit, false), reply, rng, std::chrono::milliseconds(300));
        ASSERT_TRUE(got) << r.what;
        EXPECT_EQ(got->bytes, r.sent) << r.what;
        // The 300 ms handed to `shapeReply` is only what a late reply would wait; without `Late`
        // the extra delay has to be zero.
        EXPECT_EQ(got->extraDelay, std::chrono::milliseconds(r.late ? 300 : 0)) << r.what;
        EXPECT_EQ(got->bytewise, r.bytewise) << r.what;
    }

    bool drop[kFaultCount] = {};
    drop[Drop] = true;
    std::mt19937_64 rng(1);
    // A dropped reply is an empty optional, not a reply with no bytes.
    EXPECT_FALSE(shapeReply(planFaults(drop, false), reply, rng, std::chrono::milliseconds(300)));

    // Stray bytes: 1 to 3 in front of the whole reply, all lengths in time.
    bool stray[kFaultCount] = {};
    stray[Stray] = true;
    std::set<size_t> counts;
    // The generator is carried on through all 200 rounds. Seeding it anew in each would repeat the
    // same stray count, and the set below could never hold all three.
    for (int i = 0; i < 200; ++i) {
        const std::optional<ShapedReply> got = shapeReply(planFaults(stray, false), reply, rng, std::chrono::milliseconds(0));
        ASSERT_TRUE(got);
        const size_t extra = got->bytes.size() - reply.size();
        // The difference is unsigned, so a result shorter than the reply would wrap to a huge
        // number and fail here, before the comparison below steps back from the end.
        ASSERT_TRUE(extra >= 1 && extra <= 3) << extra;
        EXPECT_TRUE(std::equal(reply.begin(), reply.end(), got->bytes.end() - reply.size()));
        counts.insert(extra);
    }
    EXPECT_EQ(counts, (std::set<size_t>{1, 2, 3}));
}

TEST(FaultInjection, ShapedMbapReplyChangesTheUnitIdAndHasNoCrc) {
    // Transaction 0x0A0B, D0 = 0x1234 from unit 1.
    const Bytes reply = {0x0A, 0x0B, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x12, 0x34};
    Bytes asUnit2 = reply;
    // The unit id is the seventh byte, behind two bytes each of transaction id, protocol id and
    // length.
    asUnit2[6] = 0x02;
    struct Row { std::initializer_list<Fault> hits; Bytes sent; };
    // An MBAP frame carries no CRC, so `BadCrc` must leave the bytes alone, and together with
    // `WrongStation` only the unit id changes.
    const Row rows[] = {{{}, reply}, {{WrongStation}, asUnit2}, {{BadCrc}, reply}, {{WrongStation, BadCrc}, asUnit2}};
    for (const Row &r : rows) {
        bool hit[kFaultCount] = {};
        for (Fault f : r.hits)
            hit[f] = true;
        std::mt19937_64 rng(1);
        const std::optional<ShapedReply> got =
            shapeReply(planFaults(hit, false), reply, rng, std::chrono::milliseconds(0), ReplyWire::Mbap);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, r.sent);
    }
}

TEST(MbapFrame, RequestsEndWhereTheLengthFieldSays) {
    using Kind = MbapPiece::Kind;
    // Transaction 1, unit 1, read D0..D1; the same as a write of D1.
    const Bytes read = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    // The length field counts what follows it: unit, function, two address bytes, two quantity
    // bytes, the byte count and two data bytes make 9, and the six bytes up to and including the
    // field bring the whole to 15.
    const Bytes write = {0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x01, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0xAB, 0xCD};
    Bytes otherProtocol = read;
    otherProtocol[3] = 0x01;
    Bytes readWithTail = read;  // two bytes more than a read has
    readWithTail[5] = 0x08;
    readWithTail.insert(readWithTail.end(), {0x00, 0x00});
    const Bytes unknownFunction = {0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x01, 0x2B, 0x0E, 0x01};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Taken { Kind kind; size_t length; };
    struct Row { const char *what; std::vector<Bytes> parts; std::vector<Taken> taken; };
    // A piece is 6 bytes plus its length field, so 0x06 gives 12. A wrong protocol id or a length
    // that does not suit the function costs only that piece, as its end is still known. A length
    // of 1 or 255 gives no usable end: what is held is handed out as `Unframeable`, and the read
    // that follows yields nothing.
    const Row rows[] = {
        {"whole request", {read}, {{Kind::Request, 12}}},
        {"in parts, the header split", {{read.begin(), read.begin() + 5}, {read.begin() + 5, read.end()}},
         {{Kind::Request, 12}}},
        {"header only", {{read.begin(), read.begin() + 7}}, {}},
        {"two back to back", {join({read, write})}, {{Kind::Request, 12}, {Kind::Request, 15}}},
        {"any length for a function of unknown length", {unknownFunction}, {{Kind::Request, 10}}},
        {"protocol id 1 skipped, the next taken", {join({otherProtocol, read})},
         {{Kind::NotModbus, 12}, {Kind::Request, 12}}},
        {"length field disagreeing with the function", {join({readWithTail, read})},
         {{Kind::LengthMismatch, 14}, {Kind::Request, 12}}},
        {"byte count short of the quantity", {{0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x01, 0x10, 0x00, 0x01}},
         {{Kind::LengthMismatch, 10}}},
        {"length field 1: no function code", {{0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x01}, read},
         {{Kind::Unframeable, 7}}},
        {"length field 255: longer than any request", {{0x00, 0x06, 0x00, 0x00, 0x00, 0xFF}, read},
         {{Kind::Unframeable, 6}}},
    };
    for (const Row &r : rows) {
        MbapAssembler a;
        std::vector<Taken> got;
        for (const Bytes &part : r.parts) {
            a.add(part.data(), part.size());
            while (std::optional<MbapPiece> p = a.take())
                got.push_back({p->kind, p->bytes.size()});
        }
        // The counts must agree before the loop indexes both lists, hence the fatal check.
        ASSERT_EQ(got.size(), r.taken.size()) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, r.taken[i].kind) << r.what << " #" << i;
            EXPECT_EQ(got[i].length, r.taken[i].length) << r.what << " #" << i;
        }
    }
    // Going to RTU drops the first six bytes, keeps the unit id as the station and appends a CRC,
    // here C4 0B.
    EXPECT_EQ(rtuFromMbap(read), Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
}

TEST(MbapFrame, HoldsNoMoreThanItsBuffer) {
    MbapAssembler a;
    const Bytes flood(3 * kMbapBufferLength, 0x00);  // cut at the bound, whatever it holds
    EXPECT_EQ(a.room(), kMbapBufferLength);
    // Three times the bound is offered in one call; `add` keeps what fits and drops the rest, so
    // the room ends at zero.
    a.add(flood.data(), flood.size());
    EXPECT_EQ(a.room(), 0u);
    // Requests taken out make room again.
    MbapAssembler b;
    const Bytes read = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    Bytes many;
    // 100 requests of 12 bytes are 1200 bytes, enough to fill the buffer and cut the last request
    // it holds in two.
    for (int i = 0; i < 100; ++i)
        many.insert(many.end(), read.begin(), read.end());
    b.add(many.data(), many.size());
    EXPECT_EQ(b.room(), 0u);
    int taken = 0;
    while (b.take())
        ++taken;
    // Only whole requests come out. The cut one stays in the buffer, so the room afterwards falls
    // short of the full size by the remainder of the division.
    EXPECT_EQ(taken, static_cast<int>(kMbapBufferLength / read.size()));
    EXPECT_EQ(b.room(), kMbapBufferLength - kMbapBufferLength % read.size());
}

// Compares the hits of `Drop` when it alone has a rate with its hits when every fault has one. If
// the faults shared a generator, the draws of the others would shift those of `Drop` and the two
// lists would differ.
TEST(FaultInjection, EachFaultDrawsFromItsOwnSequence) {
    FaultSchedule schedules[kFaultCount];
    std::string error;
    ASSERT_TRUE(FaultSchedule::parse("0.5", schedules[Drop], error));
    std::vector<bool> alone, withOthers;
    // The schedules live outside this loop, so the second pass keeps the rate of `Drop` and adds
    // the rest.
    for (bool others : {false, true}) {
        if (others) {
            for (int f = 1; f < kFaultCount; ++f)
                ASSERT_TRUE(FaultSchedule::parse("0.5", schedules[f], error));
        }
        // New generators in each pass begin from the default seed, so both passes start from the
        // same state.
        std::mt19937_64 rngs[kFaultCount];
        for (uint64_t n = 1; n <= 64; ++n) {
            bool hit[kFaultCount];
            drawFaults(schedules, n, rngs, hit);
            (others ? withOthers : alone).push_back(hit[Drop]);
        }
    }
    EXPECT_EQ(alone, withOthers);
}

// --strict-line: a terminal's settings against the simulator's, with the
// flags a pseudo-terminal keeps (Linux clears PARENB and sets CS8 on one,
// and keeps PARODD, CSTOPB and the rate).
TEST(StrictLine, TerminalSettingsAgainstTheOptions) {
    // `speed` and `flags` are what the terminal has, and `baud`, `parity` and `stopBits` what the
    // simulator was told. `shown` describes the terminal's side, and `kept` says whether the two
    // agree.
    struct Row {
        speed_t speed;
        tcflag_t flags;
        int baud;
        char parity;
        int stopBits;
        const char *shown;
        bool kept;
    };
    // `PARODD` reads as odd with or without `PARENB`, while `PARENB` alone reads as even. Each
    // refused row differs from its options in one setting, so no difference can hide behind
    // another.
    const Row rows[] = {
        {B57600, CS8, 57600, 'N', 1, "57600 8N1", true},
        {B9600, CS8, 57600, 'N', 1, "9600 8N1", false},
        {B115200, CS8, 57600, 'N', 1, "115200 8N1", false},
        {B57600, CS8 | PARODD, 57600, 'N', 1, "57600 8O1", false},  // odd as a pty keeps it
        {B57600, CS8 | PARODD, 57600, 'O', 1, "57600 8O1", true},
        {B57600, CS8 | PARENB | PARODD, 57600, 'O', 1, "57600 8O1", true},
        {B57600, CS8, 57600, 'O', 1, "57600 8N1", false},
        {B57600, CS8 | PARENB, 57600, 'N', 1, "57600 8E1", false},
        {B57600, CS8 | CSTOPB, 57600, 'N', 1, "57600 8N2", false},
        {B57600, CS8 | CSTOPB, 57600, 'N', 2, "57600 8N2", true},
        {B57600, CS8, 57600, 'N', 2, "57600 8N1", false},
        {B57600, CS7, 57600, 'N', 1, "57600 7N1", false},
        {B4000000, CS8, 4000000, 'N', 1, "4000000 8N1", true},
    };
    for (const Row &row : rows) {
        termios t{};
        ::cfmakeraw(&t);
        // `cfmakeraw` has set `CS8`, and the row's flags are or-ed in. Without clearing the size
        // first, `CS7` (0x20 on Linux) would vanish into `CS8` (0x30) and the 7N1 row would read
        // as 8N1.
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
        t.c_cflag |= row.flags;
        // Both directions get the same rate. A rate the system does not accept makes the call
        // fail, and the test stops here instead of comparing a wrong terminal.
        ASSERT_EQ(::cfsetospeed(&t, row.speed), 0);
        ASSERT_EQ(::cfsetispeed(&t, row.speed), 0);
        Options options;
        options.baud = row.baud;
        options.parity = row.parity;
        options.stopBits = row.stopBits;
        EXPECT_EQ(describeLine(t), row.shown);
        EXPECT_EQ(keepsLineSettings(t, options), row.kept) << row.shown << " against " << row.baud << " "
                                                            << row.parity << row.stopBits;
    }
}

// --counter: one 32-bit value, low word first, whose two words change
// together; the option takes a word unit whose next unit is in its window.
TEST(Counter, BothWordsStepTogether) {
    StationMemory memory;
    const Family &d = *findFamily("D");
    memory.set(d, 100, 0xFFFF);
    // The low word overflows: 0x0000FFFF + 1 is 0x00010000, so D100 becomes 0 and the carry goes
    // into D101, which was never set and starts at 0.
    counterStep(memory, d, 100);
    EXPECT_EQ(memory.get(d, 100), 0x0000);
    EXPECT_EQ(memory.get(d, 101), 0x0001);
    counterStep(memory, d, 100);
    EXPECT_EQ(memory.get(d, 100), 0x0001);
    EXPECT_EQ(memory.get(d, 101), 0x0001);
    memory.set(d, 100, 0xFFFF);
    memory.set(d, 101, 0xFFFF);
    // From 0xFFFFFFFF the value wraps to 0 in both words, and the carry goes no further.
    counterStep(memory, d, 100);
    EXPECT_EQ(memory.get(d, 100), 0);
    EXPECT_EQ(memory.get(d, 101), 0);
}

TEST(Counter, OptionTakesAWordUnitWithItsNextInTheSameWindow) {
    // The counter needs two units, so ED1022 is the last that fits in its window: its high word is
    // ED1023. Bit units such as M0 and X0 cannot hold a word, and a family without a number, or
    // with a negative one, is refused.
    const struct {
        const char *text;
        bool taken;
    } rows[] = {
        {"D100", true}, {"FD8000", true}, {"ED1022", true},
        {"D7999", false},   // D8000 is in another window
        {"ED1023", false},  // FD0 follows on the wire, but is another family
        {"M0", false}, {"X0", false}, {"D", false}, {"Q5", false}, {"D-1", false},
    };
    for (const auto &row : rows) {
        Options options;
        std::string message;
        const ParseResult r = parseOptions(
            QStringList{"brannoc-sim", "--pty", "--counter", QString::fromLatin1(row.text)}, options, message);
        EXPECT_EQ(r == ParseResult::Run, row.taken) << row.text << ": " << message;
        // The stored family is looked at only for accepted rows; a refused option promises nothing
        // about what `options` holds.
        if (row.taken) {
            EXPECT_FALSE(options.counterFamily.empty()) << row.text;
        }
    }
}

// --parity takes the host's words and the letters, in any case, and the
// line is set with the letter libmodbus takes.
TEST(Options, ParityInEitherSpellingAndAnyCase) {
    // The whole text has to match, apart from case: "no" is not taken as a short "none", the space
    // in " E" is not trimmed, and an empty value is refused instead of falling back to a default.
    const struct {
        const char *text;
        char parity;  // 0: refused
    } rows[] = {
        {"N", 'N'}, {"n", 'N'}, {"none", 'N'}, {"NONE", 'N'}, {"E", 'E'}, {"e", 'E'}, {"even", 'E'},
        {"Even", 'E'}, {"O", 'O'}, {"o", 'O'}, {"odd", 'O'}, {"ODD", 'O'},
        {"mark", 0}, {"M", 0}, {"", 0}, {"no", 0}, {" E", 0},
    };
    for (const auto &row : rows) {
        Options options;
        std::string message;
        const ParseResult r = parseOptions(
            QStringList{"brannoc-sim", "--pty", "--parity", QString::fromLatin1(row.text)}, options, message);
        EXPECT_EQ(r == ParseResult::Run, row.parity != 0) << row.text << ": " << message;
        // Every accepted spelling ends up as the capital letter, so "odd" and "o" both store 'O'.
        if (row.parity != 0) EXPECT_EQ(options.parity, row.parity) << row.text;
    }
}
