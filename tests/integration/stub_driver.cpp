// SPDX-License-Identifier: Apache-2.0
// A driver library that lacks most exports, for the host's load check.
#include "Brannoc_WQ_Series.h"

extern "C" __attribute__((visibility("default"))) void SetComInfo(ComInfo *) {}
