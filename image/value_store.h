// SPDX-License-Identifier: Apache-2.0
// The value store: the area store and the station store. Nothing here
// locks: the driver instance guards the store with its image lock.
#ifndef BRANNOC_IMAGE_VALUE_STORE_H
#define BRANNOC_IMAGE_VALUE_STORE_H

#include "Brannoc_WQ_Series.h"
#include "image/register_image.h"
#include "image/station_store.h"
#include "framing/wire_map.h"

namespace brannoc {

// The two storage schemes. The area store (RegisterImage) keeps one
// zero-filled area per family: the values when every item is of the one
// station of the settings. The station store (StationStore) keeps values per
// (station, family, address): when every item names its own station. Each
// takes a good read reply, a write item and a read in its own way, below.
struct ValueAreas {
    RegisterImage image;
    StationStore stations;
};

// Stores the data of a good read reply for the frame's item.
void decodeReply(RegisterImage &image, const ComFrame &frame, const QByteArray &reply);
void decodeReply(StationStore &stations, const ComFrame &frame, const QByteArray &reply);

// Stores a write item's value bytes (one byte per bit, two per word): an
// offline write, which no request carries.
void applyWriteToImage(RegisterImage &image, const VarItem &item);
void applyWriteToImage(StationStore &stations, const VarItem &item);

// Stores what the write request of a framable item carries
// (framing/request_builder.h: one coil, or count words, a byte the value
// lacks as 0), so that the image holds what the controller is sent.
void applySentWrite(RegisterImage &image, const VarItem &item);
void applySentWrite(StationStore &stations, const VarItem &item);

// Copies count units starting at address into *out, which then holds
// exactly count units (one byte per bit, two per word; empty for a count
// below 1); units outside the family's area, or never stored for the
// station, read 0. Returns false when no value of the store can be given,
// as noValues below: a family name that is none of the eleven, or a count
// over kMaxUnitsPerRead.
bool readValues(const RegisterImage &image, Family family, int32_t address, QByteArray *out, int32_t count);
bool readValues(StationStore &stations, Family family, int32_t address, int32_t station, QByteArray *out,
                int32_t count);

// *out as a read that knows nothing: count units of zeros (an unknown family
// counts in words), empty for a count below 1 or over kMaxUnitsPerRead.
// Off the hot path of a read.
Q_DECL_COLD_FUNCTION void noValues(Family family, QByteArray *out, int32_t count);

// Both stores. Which one serves a call is chosen at its entry, once: the
// per-item-station flag is a field of the host's settings record, which the
// host may change between any two calls.
class ValueStore {
public:
    void decode(bool perStation, const ComFrame &frame, const QByteArray &reply) {
        if (perStation)
            decodeReply(areas.stations, frame, reply);
        else
            decodeReply(areas.image, frame, reply);
    }
    void applyWrite(bool perStation, const VarItem &item) {
        if (perStation)
            applyWriteToImage(areas.stations, item);
        else
            applyWriteToImage(areas.image, item);
    }
    void applySent(bool perStation, const VarItem &item) {
        if (perStation)
            applySentWrite(areas.stations, item);
        else
            applySentWrite(areas.image, item);
    }
    bool read(bool perStation, Family family, int32_t address, int32_t station, QByteArray *out, int32_t count) {
        return perStation ? readValues(areas.stations, family, address, station, out, count)
                          : readValues(areas.image, family, address, out, count);
    }

    // For tests and diagnostics.
    int stationRecordCount() const { return areas.stations.size(); }
    StationRecord stationRecord(int i) const {
        return i >= 0 && i < areas.stations.size() ? areas.stations.at(i) : StationRecord{};
    }

private:
    ValueAreas areas;
};

}  // namespace brannoc

#endif  // BRANNOC_IMAGE_VALUE_STORE_H
