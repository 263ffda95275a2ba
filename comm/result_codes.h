// DataCom's result codes: one mapping from a failure kind and the item's key.
#ifndef BRANNOC_COMM_RESULT_CODES_H
#define BRANNOC_COMM_RESULT_CODES_H

#include <cstdint>

namespace brannoc {

enum class ReplyKind : int {
    Accepted = 0,     // 1
    Rejected = 1,     // 11 + key: CRC failed, or not an answer to this request
    NoReply = 2,      // 41 + key
    WrongLength = 3,  // 71 + key
};

constexpr int32_t kResultBase[] = {1, 11, 41, 71};
constexpr int32_t kHighestKeyInCode = 11;

// Keys 0..11 are added to the base (compared unsigned: negative keys add nothing).
constexpr int32_t makeResultCode(int32_t key, ReplyKind kind) {
    if (kind == ReplyKind::Accepted) return kResultBase[0];
    const int32_t base = kResultBase[static_cast<int>(kind)];
    return static_cast<uint32_t>(key) <= static_cast<uint32_t>(kHighestKeyInCode) ? base + key : base;
}

}  // namespace brannoc

#endif  // BRANNOC_COMM_RESULT_CODES_H
