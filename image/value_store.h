// The register image and the station value list together, with the three
// operations on them: decoding a read reply, applying a write item and
// copying values out for the host. Callers hold the image lock.
#ifndef BRANNOC_IMAGE_VALUE_STORE_H
#define BRANNOC_IMAGE_VALUE_STORE_H

#include "driver/Brannoc_WQ_Series.h"
#include "image/register_image.h"
#include "image/station_store.h"

namespace brannoc {

// The most units one host access (GetRegisterData, SetRegisterData, a write
// item applied to the image) covers; GetRegisterData refuses a larger count,
// the others cut it to this. It is more than the largest area or wire window
// holds.
constexpr int kMaxUnitsPerAccess = 65536;

struct ValueStore {
    RegisterImage image;
    StationStore stations;
};

// Stores the data of a good read reply for the frame's item. perStation
// selects the station value list instead of the areas.
void decodeReply(ValueStore &store, bool perStation, const ComFrame &frame, const QByteArray &reply);

// Stores a write item's value bytes (one byte per bit, two per word).
void applyWriteToImage(ValueStore &store, bool perStation, const VarItem &item);

// Copies count units starting at address into *out. Returns false (and
// leaves *out alone) for a family name that is none of the eleven.
bool readValues(ValueStore &store, bool perStation, Family family, int32_t address, int32_t station,
                QByteArray *out, int32_t count);

}  // namespace brannoc

#endif  // BRANNOC_IMAGE_VALUE_STORE_H
