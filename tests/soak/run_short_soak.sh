#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A short soak for the test command: two seeds side by side, 2000 requests
# each, every fault of the simulator at 5 %, a write after every pass of
# reads from the first request to the last.
#   run_short_soak.sh HOST SIM LIBRARY [scripts/soak options]
# scripts/soak exits non-zero when any of its checks fails.
set -eu
if [ $# -lt 3 ]; then
  echo "usage: $0 brannoc-host brannoc-sim libBrannoc_WQ_Series.so [scripts/soak options]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
host=$1 sim=$2 library=$3
shift 3
exec python3 "$here/../../scripts/soak" --requests 2000 --seeds 1,2 --fault-rate 0.05 \
  --host "$host" --sim "$sim" --library "$library" "$@"
