#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs lupdate over the sources into a copy of each committed .ts file and
# fails when it finds a message the file does not have yet.
set -eu
lupdate=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
for ts in "$src"/translations/*.ts; do
  cp "$ts" "$tmp/check.ts"
  out=$(cd "$src" && "$lupdate" -no-obsolete -locations none framing/families.h addr/*.cpp -ts "$tmp/check.ts" 2>&1)
  echo "$(basename "$ts"): $out"
  echo "$out" | grep -q '(0 new and' || status=1
  # A message whose source text disappeared would drop out of the copy.
  [ "$(grep -c '<message>' "$ts")" = "$(grep -c '<message>' "$tmp/check.ts")" ] || status=1
done
[ $status -eq 0 ] || echo "translations are out of date: run scripts/update-translations"
exit $status
