// SPDX-License-Identifier: Apache-2.0
// Read planning: the host's list of cyclically read variables becomes the
// cyclic read list, one VarItem per read block, each block small enough for
// one read request. Pure: no driver state, no locks.
#ifndef BRANNOC_LISTS_READ_PLANNER_H
#define BRANNOC_LISTS_READ_PLANNER_H

#include "Brannoc_WQ_Series.h"

#include <QtCore/QList>

namespace brannoc {

// The read blocks for vars under the settings in info, in the order the
// cyclic list keeps them: family by family (X Y M S T C D TD CD ED FD), each
// family by rising address.
//
// - A variable is taken into its family's bucket; one longer than a request
//   (8K bits or K words, K the block size, below 1 counted as 1) is cut into
//   request-sized chunks first. Each bucket is sorted by address, stably.
// - A bucket is merged from its lowest address up: a block reaches from its
//   first to its last variable, gaps included, while the span fits into one
//   request. Bit blocks start on a multiple of 8 and count 8-bit groups (a
//   full-length chunk that does not start on a multiple of 8 opens a block of
//   K + 1 groups); word blocks count words.
// - No variable, chunk or block reaches out of its family's wire window (for
//   M, D and FD the lower window ends at 8000, where the upper one begins): a
//   request reads consecutive wire addresses from its start. The part of a
//   variable outside every window of its family is left out.
// - Every block: hostKey 0, hostRef -1, operation 0, hostValueA/B from info,
//   the default station, and the family name and label of the variable that
//   opened it (the one with the lowest address).
// - Left out: unknown family names, negative addresses, counts below 1 (a
//   variable of no units has nothing to read; keeping it would put a zero
//   quantity on the wire or, for a negative count, shrink a block below the
//   variables it already covers).
QList<VarItem> planReadBlocks(const QList<ReadVarInfo> &vars, const ComInfo &info);

}  // namespace brannoc

#endif  // BRANNOC_LISTS_READ_PLANNER_H
