// SPDX-License-Identifier: Apache-2.0
// DataCom's result codes: one mapping from a reply's verdict and the item's key.
#ifndef BRANNOC_COMM_RESULT_CODES_H
#define BRANNOC_COMM_RESULT_CODES_H

#include "Brannoc_WQ_Series.h"

#include <cstdint>

namespace brannoc {

// The base of a give-up of this verdict. An exception reply is given up
// with the base of the wrong length, as it is one: shorter than the answer.
// So no code says Exception (resultMeaning reads WrongLength), and a kind
// that is no verdict of the check is given up the same way: never good.
constexpr int32_t giveUpBase(brannoc_wq::ResultKind verdict) {
    switch (verdict) {
    case brannoc_wq::ResultKind::Rejected: return brannoc_wq::ResultRejectedBase;
    case brannoc_wq::ResultKind::NoReply: return brannoc_wq::ResultNoReplyBase;
    case brannoc_wq::ResultKind::WrongLength:
    case brannoc_wq::ResultKind::Exception:
    default: return brannoc_wq::ResultWrongLengthBase;
    }
}

// The code of a verdict, resultMeaning's inverse: Good and Retry are their
// own codes; a give-up's keys 0..11 are added to its base (compared
// unsigned: negative keys add nothing).
constexpr int32_t makeResultCode(int32_t key, brannoc_wq::ResultKind verdict) {
    if (verdict == brannoc_wq::ResultKind::Good) return brannoc_wq::ResultGood;
    if (verdict == brannoc_wq::ResultKind::Retry) return brannoc_wq::ResultRetry;
    const int32_t base = giveUpBase(verdict);
    return static_cast<uint32_t>(key) <= static_cast<uint32_t>(brannoc_wq::kHighestKeyInResult) ? base + key : base;
}

}  // namespace brannoc

#endif  // BRANNOC_COMM_RESULT_CODES_H
