// DataCom's result codes: one mapping from a reply's verdict and the item's key.
#ifndef BRANNOC_COMM_RESULT_CODES_H
#define BRANNOC_COMM_RESULT_CODES_H

#include "Brannoc_WQ_Series.h"
#include "framing/reply_check.h"

#include <cstdint>

namespace brannoc {

// Keys 0..11 are added to the base (compared unsigned: negative keys add nothing).
constexpr int32_t makeResultCode(int32_t key, ReplyVerdict verdict) {
    if (verdict == ReplyVerdict::Accepted) return brannoc_wq::ResultGood;
    const int32_t base = verdict == ReplyVerdict::Rejected  ? brannoc_wq::ResultRejectedBase
                         : verdict == ReplyVerdict::NoReply ? brannoc_wq::ResultNoReplyBase
                                                            : brannoc_wq::ResultWrongLengthBase;
    return static_cast<uint32_t>(key) <= static_cast<uint32_t>(brannoc_wq::kHighestKeyInResult) ? base + key : base;
}

}  // namespace brannoc

#endif  // BRANNOC_COMM_RESULT_CODES_H
