#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Compares the library's defined dynamic symbols with the version script's list.
set -eu
lib=$1
map=$2
expected=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | grep -v '^BRANNOC_' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $map:"
  printf '%s\n' "$expected" > /tmp/brannoc_expected.$$
  printf '%s\n' "$actual" | diff /tmp/brannoc_expected.$$ - || true
  rm -f /tmp/brannoc_expected.$$
  exit 1
fi
echo "exports match: $(printf '%s\n' "$actual" | wc -l) symbols"
