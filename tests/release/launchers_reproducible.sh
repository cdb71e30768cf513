#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Windows launchers a second time, in another build tree at another path with another
# SOURCE_DATE_EPOCH, and checks that the images are byte for byte the ones of this build and carry
# no time stamp.
#
# Usage: launchers_reproducible.sh SOURCE_DIR BIN_DIR WORK_DIR CMAKE_CACHE_ARGS... -- ARCH...
set -euo pipefail
source_dir=$1 bin_dir=$2 work=$3
shift 3
cache_args=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do cache_args+=("$1"); shift; done
shift
archs=("$@")

rm -rf "$work"
tree="$work/a/second build tree"
mkdir -p "$tree"
targets=()
for arch in "${archs[@]}"; do targets+=(--target "qvlaunch-$arch"); done

SOURCE_DATE_EPOCH=86400 cmake -S "$source_dir" -B "$tree" -DQV_TESTS=OFF -DQV_BENCH=OFF \
  "${cache_args[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
SOURCE_DATE_EPOCH=86400 cmake --build "$tree" -j 2 "${targets[@]}" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }

status=0
for arch in "${archs[@]}"; do
  name="qvlaunch-$arch.exe"
  if cmp "$bin_dir/$name" "$tree/bin/$name"; then
    echo "$name: identical in both build trees ($(stat -c %s "$bin_dir/$name") bytes)"
  else
    status=1
  fi
  # An NE image (the 16-bit launcher) has no time stamp field; a PE image must have none set.
  if [ "$arch" != win16 ]; then
    "$source_dir/scripts/pe-timestamps.py" "$bin_dir/$name" || status=1
  fi
done
[ "$status" = 0 ] && rm -rf "$work"
exit "$status"
