#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library as its users get it: installed by `cmake --install` into a temporary prefix, the
# example of docs/library.md built against it with pkg-config and with find_package(Quorvane),
# shared and static, and run on the fixtures.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR FIXTURES_DIR
set -euo pipefail
build=$1 source=$2 fixtures=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name quorvane.pc | head -n 1)
[ -n "$pc" ] || fail "no quorvane.pc installed"
libdir=$(dirname "$(dirname "$pc")")
soname=$(readelf -d "$libdir/libquorvane.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
major=$(sed -n 's/#define QUORVANE_VERSION_MAJOR //p' "$prefix/include/quorvane/version.h")
[ "$soname" = "libquorvane.so.$major" ] || fail "SONAME $soname, expected libquorvane.so.$major"
[ -f "$libdir/libquorvane.a" ] || fail "no static library"

example=$source/docs/examples/qvexample.c

# pkg-config, as the manual says.
export PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$example" $(pkg-config --cflags --libs quorvane) \
  -o "$work/qvexample-pc"

# find_package(Quorvane), shared and static, and a version the package must refuse.
mkdir -p "$work/consumer"
cp "$example" "$work/consumer/"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C)
find_package(Quorvane 1.0 REQUIRED)
add_executable(qvexample-shared qvexample.c)
target_link_libraries(qvexample-shared PRIVATE Quorvane::quorvane)
add_executable(qvexample-static qvexample.c)
target_link_libraries(qvexample-static PRIVATE Quorvane::quorvane_static)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
readelf -d "$work/consumer/build/qvexample-static" | grep -q 'libquorvane' &&
  fail "the static example needs the shared library"
mkdir -p "$work/wrong"
cat >"$work/wrong/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(wrong LANGUAGES C)
find_package(Quorvane $((major + 1)).0 REQUIRED)
CMAKE
if cmake -S "$work/wrong" -B "$work/wrong/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package accepted a major version it is not"
fi

# Each build lists the installer fixture, checks it, and extracts its setup member whole.
expected_listing="archive at byte 8480, 3 members
      5000       3101 1994-03-01 10:20:30 compressed       README.TXT
    150000      86962 1996-07-04 12:00:00 compressed setup SETUP\\_QVSETUP.EXE
        38         44 1994-03-15 10:20:30 compressed       _qvsetup.exe"
setup_sha=$(python3 -c '
import json, sys
for f in json.load(open(sys.argv[1])):
    for m in f["members"]:
        if f["file"] == "installer-compressed.exe" and m["name"] == "SETUP\\_QVSETUP.EXE":
            print(m["sha256"])' "$fixtures/manifest.json")
[ -n "$setup_sha" ] || fail "the manifest has no setup member for installer-compressed.exe"
for program in "$work/qvexample-pc" "$work/consumer/build/qvexample-shared" \
  "$work/consumer/build/qvexample-static"; do
  out=$(LD_LIBRARY_PATH=$libdir "$program" "$fixtures/installer-compressed.exe" \
    'setup\_qvsetup.exe' "$work/setup.out")
  listing=$(printf '%s\n' "$out" | sed -n '2,5p')
  [ "$listing" = "$expected_listing" ] || fail "$(basename "$program") listed:
$out"
  sum=$(sha256sum "$work/setup.out" | cut -d' ' -f1)
  [ "$sum" = "$setup_sha" ] || fail "$(basename "$program") extracted $sum, expected $setup_sha"
  rm -f "$work/setup.out"
  # Every fixture lists and checks clean.
  for f in "$fixtures"/*.exe "$fixtures"/*.bin; do
    LD_LIBRARY_PATH=$libdir "$program" "$f" >/dev/null || fail "$(basename "$program") on $f"
  done
done
echo "install_test: installed, built three ways, ran on the fixtures"
