// The names the host gives the numbers that cross the driver's interface:
// operations, modes, callback statuses and DataCom's result codes, all
// taken from the public header. The host decodes them here and nowhere
// else.
#ifndef BRANNOC_HOST_DRIVER_NAMES_H
#define BRANNOC_HOST_DRIVER_NAMES_H

#include "Brannoc_WQ_Series.h"

#include <cstdint>

namespace host::drv {

constexpr int32_t kOperationRead = brannoc_wq::OperationRead;
constexpr int32_t kOperationWrite = brannoc_wq::OperationWrite;
constexpr int32_t kModeOnline = brannoc_wq::ModeOnline;
constexpr int32_t kStatusDone = brannoc_wq::StatusDone;
constexpr int32_t kStatusGivenUp = brannoc_wq::StatusGivenUp;

enum class ResultKind { Retry, Good, GivenUpCrc, GivenUpNoReply, GivenUpLength, Unknown };

// What a DataCom result says, in the host's words: a give-up of the
// header's "rejected" kind is a CRC failure or a reply that does not answer
// the request.
inline ResultKind resultKind(int32_t result) {
    switch (brannoc_wq::resultMeaning(result).kind) {
    case brannoc_wq::ResultKind::Retry: return ResultKind::Retry;
    case brannoc_wq::ResultKind::Good: return ResultKind::Good;
    case brannoc_wq::ResultKind::Rejected: return ResultKind::GivenUpCrc;
    case brannoc_wq::ResultKind::NoReply: return ResultKind::GivenUpNoReply;
    case brannoc_wq::ResultKind::WrongLength: return ResultKind::GivenUpLength;
    case brannoc_wq::ResultKind::Unknown: break;
    }
    return ResultKind::Unknown;
}

inline bool isGiveUp(ResultKind kind) {
    return kind == ResultKind::GivenUpCrc || kind == ResultKind::GivenUpNoReply || kind == ResultKind::GivenUpLength;
}

}  // namespace host::drv

#endif  // BRANNOC_HOST_DRIVER_NAMES_H
