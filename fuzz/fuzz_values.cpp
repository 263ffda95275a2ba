// GetRegisterData and SetRegisterData with any family text, address,
// station, count and value bytes, online and offline, with the areas and
// with the station value list.
//
// Input: one settings byte (store, block size), then operations, each an
// opcode byte, a family selector, address, station, count and value bytes.
//
// Checked:
// - GetRegisterData returns 1; an unknown family leaves *out as it was; with
//   the areas *out grows to the units asked for (count cut to 65536, none for
//   a negative count) and keeps its bytes past them; with the station value
//   list *out is exactly those units; bit values are 0 or 1;
// - SetRegisterData offline returns 1 and the values read back at once (a bit
//   is ON exactly for the byte value 1; words low byte first), where the area
//   holds the address; online it queues nothing for an unknown or read-only
//   family or a count below 1, and otherwise returns the write-list size,
//   which never passes 1024.
#include "driver/driver_instance.h"
#include "fuzz_support.h"

using namespace fuzz_support;
using brannoc::Family;

namespace {

constexpr int64_t kCountCut = 65536;

// Counts up to a little past the cut, either sign; mostly small.
int32_t countFrom(Input &in) {
    const uint16_t raw = in.u16();
    if (raw == 0xFFFF) return INT32_MIN;
    const int32_t magnitude = (raw & 0x8000) ? (raw & 0x7FFE) + 4000 + (raw & 0x7FFE) : (raw >> 1) % 300;
    return (raw & 1) ? -magnitude : magnitude;
}

int32_t addressFrom(Input &in) {
    const uint8_t shape = in.u8();
    switch (shape % 4) {
    case 0: return in.u16() % 17000;  // inside or just past the areas
    case 1: return in.i32();          // anything
    case 2: return INT32_MAX - in.u8();
    default: return -static_cast<int32_t>(in.u8());
    }
}

int64_t unitsOf(int32_t count) { return count < 0 ? 0 : count > kCountCut ? kCountCut : count; }

void checkGet(Brannoc_WQ_Series &driver, const QString &family, int32_t address, int32_t station, int32_t count,
              bool perStation, const QByteArray &prior) {
    QByteArray out = prior;
    FUZZ_CHECK(driver.getRegisterData(family, address, station, &out, count) == 1);
    const Family f = brannoc::familyFromName(family);
    if (f == Family::None) {
        FUZZ_CHECK(out == prior);
        return;
    }
    const bool bits = brannoc::isBitFamily(f);
    const int64_t needed = (bits ? 1 : 2) * unitsOf(count);
    if (perStation) {
        FUZZ_CHECK(out.size() == needed);
    } else {
        FUZZ_CHECK(out.size() == std::max<int64_t>(needed, prior.size()));
        FUZZ_CHECK(out.mid(static_cast<int>(needed)) == prior.mid(static_cast<int>(needed)));
    }
    if (bits)
        for (int64_t i = 0; i < needed; ++i) FUZZ_CHECK(out.at(static_cast<int>(i)) == 0 || out.at(static_cast<int>(i)) == 1);
}

// After an offline write: every unit the value covered reads back.
void checkReadBack(Brannoc_WQ_Series &driver, const QString &family, int32_t address, int32_t station,
                   int32_t count, const QByteArray &value, bool perStation) {
    const Family f = brannoc::familyFromName(family);
    if (f == Family::None) return;
    const bool bits = brannoc::isBitFamily(f);
    int64_t units = std::min<int64_t>(unitsOf(count), bits ? value.size() : value.size() / 2);
    units = std::min<int64_t>(units, int64_t{INT32_MAX} - address + 1);  // the store stops at the int32 end
    if (units <= 0) return;
    QByteArray out;
    driver.getRegisterData(family, address, station, &out, static_cast<int32_t>(units));
    const int areaUnits = brannoc::familyInfo(f).imageUnits;
    for (int64_t i = 0; i < units; ++i) {
        const int64_t a = int64_t{address} + i;
        const bool held = perStation || (a >= 0 && a < areaUnits);
        const int j = static_cast<int>(i);
        if (bits) {
            FUZZ_CHECK(out.at(j) == (held && value.at(j) == 1 ? 1 : 0));
        } else {
            FUZZ_CHECK(out.at(2 * j) == (held ? value.at(2 * j) : 0));
            FUZZ_CHECK(out.at(2 * j + 1) == (held ? value.at(2 * j + 1) : 0));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t settings = in.u8();
    ComInfo info;
    info.perItemStation = settings & 1;
    info.blockSize = static_cast<int8_t>(settings) >> 1;  // -64..63: below 1 counts as 1
    info.defaultStation = 1;

    Brannoc_WQ_Series driver;
    driver.setComInfo(&info);

    for (int op = 0; op < 8 && !in.empty(); ++op) {
        const uint8_t opcode = in.u8();
        const uint8_t selector = in.u8();
        const QString family = familyText(selector, in.bytes(2));  // two bytes of text for an unknown name
        const int32_t address = addressFrom(in);
        const int32_t station = static_cast<int8_t>(in.u8());
        const int32_t count = countFrom(in);
        const QByteArray value = in.chunk();
        const bool perStation = info.perItemStation != 0;
        // In one-controller mode the image ignores the station argument.
        const int32_t readStation = perStation ? station : info.defaultStation;

        if (opcode & 1) {
            checkGet(driver, family, address, station, count, perStation, value);
            continue;
        }
        const bool online = opcode & 2;
        info.mode = online ? 2 : 0;
        const int listBefore = driver.writeVarListSnapshot().size();
        // A full station value list stores nothing new; the read-back needs room.
        const bool roomLeft = driver.stationRecordCount() < brannoc::StationStore::kMaxRecords - 70000;
        const int32_t r = driver.setRegisterData(family, address, station, &value, count);
        if (!online) {
            FUZZ_CHECK(r == 1);
            FUZZ_CHECK(driver.writeVarListSnapshot().size() == listBefore);
            if (roomLeft) checkReadBack(driver, family, address, readStation, count, value, perStation);
            continue;
        }
        const Family f = brannoc::familyFromName(family);
        const int listSize = driver.writeVarListSnapshot().size();
        FUZZ_CHECK(listSize <= Brannoc_WQ_Series::kListLimit);
        if (f == Family::None || !brannoc::familyInfo(f).writable || count < 1) {
            FUZZ_CHECK(r == 0);
            FUZZ_CHECK(listSize == listBefore);
        } else {
            FUZZ_CHECK(r == listSize);
            FUZZ_CHECK(listSize > listBefore || listSize == Brannoc_WQ_Series::kListLimit);
        }
        if (opcode & 4) checkGet(driver, family, address, readStation, count, perStation, {});
    }
    return 0;
}
