#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Programs built against 1.0 keep working with every 1.x library: the 1.0.0 example, compiled
# with the 1.0.0 header (both kept in abi-1.0/ as released), runs against the library of this
# build through its SONAME and gives the same output as the same example built with this
# build's header, on every fixture.
# Usage: abi_test.sh LIBRARY SOURCE_DIR FIXTURES_DIR INCLUDE_DIR
set -euo pipefail
library=$1 source=$2 fixtures=$3 include=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "abi_test: $*" >&2; exit 1; }

libdir=$(dirname "$library")
soname=$(readelf -d "$library" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libquorvane.so.1 ] || fail "SONAME $soname"
[ -e "$libdir/$soname" ] || fail "no $soname beside $library"
mkdir -p "$work/lib"
ln -s "$(readlink -f "$libdir/$soname")" "$work/lib/$soname"
ln -s "$soname" "$work/lib/libquorvane.so"

old=$source/tests/library/abi-1.0
cc -std=c99 -Wall -Wextra -Werror -I"$old" "$old/qvexample.c" -L"$work/lib" -lquorvane \
  -o "$work/qvexample-1.0"
cc -std=c99 -Wall -Wextra -Werror -I"$source/libquorvane/include" -I"$include" \
  "$source/docs/examples/qvexample.c" -L"$work/lib" -lquorvane -o "$work/qvexample-new"
readelf -d "$work/qvexample-1.0" | grep -q "NEEDED.*\[$soname\]" || fail "not linked to $soname"

count=0
for f in "$fixtures"/*.exe "$fixtures"/*.bin; do
  set +e
  old_out=$(LD_LIBRARY_PATH=$work/lib "$work/qvexample-1.0" "$f" '*.*' "$work/a.out" 2>&1)
  old_status=$?
  new_out=$(LD_LIBRARY_PATH=$work/lib "$work/qvexample-new" "$f" '*.*' "$work/b.out" 2>&1)
  new_status=$?
  set -e
  [ "$old_status" = "$new_status" ] || fail "$(basename "$f"): exit $old_status, new $new_status"
  [ "${old_out//a.out/X}" = "${new_out//b.out/X}" ] || fail "$(basename "$f"): 1.0 said
$old_out
new said
$new_out"
  if [ -e "$work/a.out" ] || [ -e "$work/b.out" ]; then
    cmp -s "$work/a.out" "$work/b.out" || fail "$(basename "$f"): extracted bytes differ"
  fi
  rm -f "$work/a.out" "$work/b.out"
  count=$((count + 1))
done
[ "$count" -gt 0 ] || fail "no fixtures"
echo "abi_test: the 1.0.0 example against $soname on $count fixtures, as the new header's"
