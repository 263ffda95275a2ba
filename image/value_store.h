// The value store: the register image and the station value list, with the
// image lock that guards them. Its methods take the lock themselves; the
// free functions below work on unlocked areas (for the store and for tests).
#ifndef BRANNOC_IMAGE_VALUE_STORE_H
#define BRANNOC_IMAGE_VALUE_STORE_H

#include "Brannoc_WQ_Series.h"
#include "image/image_mutex.h"
#include "image/register_image.h"
#include "image/station_store.h"
#include "framing/wire_map.h"

namespace brannoc {

struct ValueAreas {
    RegisterImage image;
    StationStore stations;
};

// Stores the data of a good read reply for the frame's item. perStation
// selects the station value list instead of the areas.
void decodeReply(ValueAreas &areas, bool perStation, const ComFrame &frame, const QByteArray &reply);

// Stores a write item's value bytes (one byte per bit, two per word).
void applyWriteToImage(ValueAreas &areas, bool perStation, const VarItem &item);

// Copies count units starting at address into *out, which then holds
// exactly count units (one byte per bit, two per word; empty for a count
// below 1); units outside the family's area read 0. Returns false when no
// value of the store can be given, as noValues below: a family name that is
// none of the eleven, or a count over kMaxUnitsPerRead.
bool readValues(ValueAreas &areas, bool perStation, Family family, int32_t address, int32_t station,
                QByteArray *out, int32_t count);

// *out as a read that knows nothing: count units of zeros (an unknown family
// counts in words), empty for a count below 1 or over kMaxUnitsPerRead.
// Off the hot path of a read.
Q_DECL_COLD_FUNCTION void noValues(Family family, QByteArray *out, int32_t count);

class ValueStore {
public:
    void decode(bool perStation, const ComFrame &frame, const QByteArray &reply) {
        Lock lock(imageMutex);
        decodeReply(areas, perStation, frame, reply);
    }
    void applyWrite(bool perStation, const VarItem &item) {
        Lock lock(imageMutex);
        applyWriteToImage(areas, perStation, item);
    }
    bool read(bool perStation, Family family, int32_t address, int32_t station, QByteArray *out, int32_t count) {
        Lock lock(imageMutex);
        return readValues(areas, perStation, family, address, station, out, count);
    }

    // For tests and diagnostics.
    int stationRecordCount() const {
        Lock lock(imageMutex);
        return areas.stations.size();
    }
    StationRecord stationRecord(int i) const {
        Lock lock(imageMutex);
        return i >= 0 && i < areas.stations.size() ? areas.stations.at(i) : StationRecord{};
    }

private:
    mutable DriverMutex imageMutex;
    ValueAreas areas;
};

}  // namespace brannoc

#endif  // BRANNOC_IMAGE_VALUE_STORE_H
