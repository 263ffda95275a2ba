// Names for the numbers that cross the driver's interface: operations,
// modes, callback statuses and DataCom's result codes. The host uses these
// and nothing else to decode them, so that the day the public header names
// them, this is the one file to switch over.
#ifndef BRANNOC_HOST_DRIVER_NAMES_H
#define BRANNOC_HOST_DRIVER_NAMES_H

#include <cstdint>

namespace host::drv {

// VarItem::operation.
constexpr int32_t kOperationRead = 0;
constexpr int32_t kOperationWrite = 1;

// ComInfo::mode: online queues writes for the line.
constexpr int32_t kModeOnline = 2;

// The fourth argument of the completion callback.
constexpr int32_t kStatusDone = 1;
constexpr int32_t kStatusGivenUp = 2;

// DataCom's results: 0 bad reply (the frame is sent again), 1 good reply;
// a give-up is a base plus the item's hostKey when that is 0..11, the bare
// base otherwise.
constexpr int32_t kResultRetry = 0;
constexpr int32_t kResultGood = 1;
constexpr int32_t kResultBaseCrc = 11;      // CRC error or not an answer to the request
constexpr int32_t kResultBaseNoReply = 41;  // nothing arrived
constexpr int32_t kResultBaseLength = 71;   // wrong length (an exception reply is one)
constexpr int32_t kResultKeySpan = 12;

enum class ResultKind { Retry, Good, GivenUpCrc, GivenUpNoReply, GivenUpLength, Unknown };

inline ResultKind resultKind(int32_t result, int32_t *key = nullptr) {
    if (result == kResultRetry) return ResultKind::Retry;
    if (result == kResultGood) return ResultKind::Good;
    struct Base {
        int32_t base;
        ResultKind kind;
    };
    constexpr Base bases[] = {{kResultBaseCrc, ResultKind::GivenUpCrc},
                              {kResultBaseNoReply, ResultKind::GivenUpNoReply},
                              {kResultBaseLength, ResultKind::GivenUpLength}};
    for (const Base &b : bases) {
        if (result >= b.base && result < b.base + kResultKeySpan) {
            if (key) *key = result - b.base;
            return b.kind;
        }
    }
    return ResultKind::Unknown;
}

inline bool isGiveUp(ResultKind kind) {
    return kind == ResultKind::GivenUpCrc || kind == ResultKind::GivenUpNoReply || kind == ResultKind::GivenUpLength;
}

}  // namespace host::drv

#endif  // BRANNOC_HOST_DRIVER_NAMES_H
