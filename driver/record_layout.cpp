// SPDX-License-Identifier: Apache-2.0
// The records are laid out by the host, byte by byte; on the 32-bit hosts
// this driver serves, each text, byte array and list is one 4-byte handle.
#include "Brannoc_WQ_Series.h"

#include <cstddef>

// These checks run at compile time and add no code to the library. ComInfo is checked on every
// target because its int32 fields do not depend on pointer width: 19 fields of 4 bytes make 76.
// The other records hold Qt handles, so their numbers are only tested where a pointer is 4 bytes.
static_assert(sizeof(ComInfo) == 76, "ComInfo holds int32 fields only");
// Offsets 0 to 12 and 20 are not named; only the total size covers them.
static_assert(offsetof(ComInfo, blockSize) == 16 && offsetof(ComInfo, defaultStation) == 24 &&
                  offsetof(ComInfo, retryLimit) == 28 && offsetof(ComInfo, failCount) == 32 &&
                  offsetof(ComInfo, perItemStation) == 36 && offsetof(ComInfo, cleared40) == 40 &&
                  offsetof(ComInfo, framesExpected) == 44 && offsetof(ComInfo, framesAnswered) == 48 &&
                  offsetof(ComInfo, cleared52) == 52 && offsetof(ComInfo, hostValueA) == 56 &&
                  offsetof(ComInfo, hostValueB) == 60 && offsetof(ComInfo, mode) == 64 &&
                  offsetof(ComInfo, cycleComplete) == 68 && offsetof(ComInfo, hostTag) == 72,
              "ComInfo field offsets");

#if defined(__i386__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
// This comes first since the offsets below count on it. Qt 6 keeps three words in each of these
// types, so a 32-bit build against it stops here.
static_assert(sizeof(QString) == 4 && sizeof(QByteArray) == 4 && sizeof(QList<ReadVarInfo>) == 4,
              "Qt value types are one pointer-sized handle");

// Twelve int32 fields (48), two QStrings (8) and one QByteArray (4). copyItem in
// framing/request_builder.cpp asserts the same sum, so a new field must be copied there too.
static_assert(sizeof(VarItem) == 60, "VarItem is 60 bytes");
// Swapping two fields of equal size keeps the 60 bytes, and only these offsets catch it.
static_assert(offsetof(VarItem, hostKey) == 0 && offsetof(VarItem, hostRef) == 4 && offsetof(VarItem, operation) == 8 &&
                  offsetof(VarItem, hostValueA) == 12 && offsetof(VarItem, hostValueB) == 16 &&
                  offsetof(VarItem, reserved20) == 20 && offsetof(VarItem, familyName) == 24 &&
                  offsetof(VarItem, label) == 28 && offsetof(VarItem, reserved32) == 32 &&
                  offsetof(VarItem, address) == 36 && offsetof(VarItem, station) == 40 &&
                  offsetof(VarItem, count) == 44 && offsetof(VarItem, reserved48) == 48 &&
                  offsetof(VarItem, reserved52) == 52 && offsetof(VarItem, value) == 56,
              "VarItem field offsets");

// 20 bytes of request and reply fields, the 60-byte VarItem and 12 reserved bytes.
static_assert(sizeof(ComFrame) == 92, "ComFrame is 92 bytes");
// With item at 20, its address lies at 56 and its value at 76 of the frame.
static_assert(offsetof(ComFrame, requestBytes) == 0 && offsetof(ComFrame, requestLength) == 4 &&
                  offsetof(ComFrame, replyLength) == 8 && offsetof(ComFrame, replyHeaderLength) == 12 &&
                  offsetof(ComFrame, replyDataLength) == 16 && offsetof(ComFrame, item) == 20 &&
                  offsetof(ComFrame, reserved) == 80,
              "ComFrame field offsets");

static_assert(sizeof(ReadVarInfo) == 32, "ReadVarInfo is 32 bytes");
// The order differs from VarItem: label precedes familyName and count precedes address, so the two
// must be converted field by field.
static_assert(offsetof(ReadVarInfo, hostText0) == 0 && offsetof(ReadVarInfo, hostBytes) == 4 &&
                  offsetof(ReadVarInfo, hostText8) == 8 && offsetof(ReadVarInfo, label) == 12 &&
                  offsetof(ReadVarInfo, familyName) == 16 && offsetof(ReadVarInfo, count) == 20 &&
                  offsetof(ReadVarInfo, hostValue24) == 24 && offsetof(ReadVarInfo, address) == 28,
              "ReadVarInfo field offsets");
#endif
