#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the packages that scripts/package.sh made, without installing anything on this machine:
#   .deb     its dependencies resolve (apt-get --simulate), lintian finds no error (when lintian is
#            installed), and unpacked into a scratch root its programs run from their places
#            there: qvarc --version, pack an installer behind the packaged Windows launcher,
#            give it a new front, qvlaunch extracts the setup program from it
#   .tar.gz  the same runs from the unpacked tree
#   .zip     the expected files, each Windows image without a time stamp; qvarc.exe --version
#            under wine when wine is installed
#   sources  the source tarball configures and builds the programs and the library
#
# Usage: scripts/check-packages.sh [DIR]   (default dist/)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
dir=$(realpath "${1:-dist}")
version=$(sed -n 's/^project(quorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

pass() { echo "ok   $*"; }
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: runs COMMAND, quietly unless it fails.
check() {
  local what=$1
  shift
  if "$@" >"$scratch/out" 2>&1; then
    pass "$what"
    grep '^warning: ' "$scratch/out" | sed 's/^/     /' >&2 || true
  else
    fail "$what"
    sed 's/^/     /' "$scratch/out" >&2
  fi
}

# run_programs BIN: the installed programs at work from BIN.
run_programs() {
  local bin=$1 work=$scratch/run
  rm -rf "$work"
  mkdir -p "$work/content" "$work/windows"
  "$bin/qvarc" --version | grep -qx "qvarc $version" || {
    echo "qvarc --version: $("$bin/qvarc" --version 2>&1)"
    return 1
  }
  printf 'setup program\n' >"$work/content/_QVSETUP.EXE"
  printf 'read me\n' >"$work/content/README.TXT"
  (cd "$work/content" && "$bin/qvarc" pack -q --windows -o ../installer.exe _QVSETUP.EXE README.TXT)
  cmp -n 8480 "$bin/qvlaunch-x86_64.exe" "$work/installer.exe"
  "$bin/qvarc" refront --launcher "$bin/qvlaunch-i686.exe" "$work/installer.exe" -o "$work/new.exe"
  cmp -n 8480 "$bin/qvlaunch-i686.exe" "$work/new.exe"
  "$bin/qvarc" test "$work/new.exe"
  WINDIR=$work/windows QVLAUNCH_RUNNER=true "$bin/qvlaunch" "$work/new.exe"
  cmp "$work/content/_QVSETUP.EXE" "$work/windows/_QVSETUP.EXE"
}

# build_client PKGCONFIG_DIR: a C program built by pkg-config against the packaged library, run
# with that library.
build_client() {
  local pc=$1 work=$scratch/client
  rm -rf "$work"
  mkdir -p "$work"
  printf '%s\n' '#include <quorvane/quorvane.h>' '#include <stdio.h>' \
    'int main(void) { puts(qv_version()); return 0; }' >"$work/client.c"
  # shellcheck disable=SC2046
  cc -o "$work/client" "$work/client.c" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs quorvane)
  [ "$(LD_LIBRARY_PATH=$pc/.. "$work/client")" = "$version" ]
}

# ---- .deb -------------------------------------------------------------------------------------
deb=$dir/quorvane_${version}_${arch}.deb
if [ -f "$deb" ]; then
  check "$(basename "$deb"): control fields" \
    dpkg-deb --field "$deb" Package Version Architecture Depends Maintainer Description
  if [ "$(id -u)" = 0 ]; then
    check "$(basename "$deb"): dependencies resolve" \
      apt-get install --simulate --no-install-recommends -qq "$deb"
  fi
  if command -v lintian >/dev/null; then
    check "$(basename "$deb"): lintian finds no error" lintian --fail-on error "$deb"
  fi
  root=$scratch/deb-root
  dpkg-deb -x "$deb" "$root"
  libdir=$(dirname "$(find "$root/usr/lib" -name 'libquorvane.so.*' -print -quit 2>/dev/null)" \
    2>/dev/null || true)
  LD_LIBRARY_PATH=${libdir:-} check "$(basename "$deb"): programs run from usr/bin" \
    run_programs "$root/usr/bin"
  check "$(basename "$deb"): a C program builds with pkg-config against the library" \
    build_client "$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkgconfig"
else
  fail "$deb: missing"
fi

# ---- .tar.gz ----------------------------------------------------------------------------------
tarball=$dir/quorvane-$version-linux-x86_64.tar.gz
if [ -f "$tarball" ]; then
  tar -C "$scratch" -xzf "$tarball"
  check "$(basename "$tarball"): programs run from bin" \
    run_programs "$scratch/quorvane-$version-linux-x86_64/bin"
  check "$(basename "$tarball"): a C program builds with pkg-config against the library" \
    build_client "$scratch/quorvane-$version-linux-x86_64/lib/pkgconfig"
else
  fail "$tarball: missing"
fi

# ---- .zips ------------------------------------------------------------------------------------
for flavour in win64 win32; do
  zip=$dir/quorvane-$version-$flavour.zip
  if [ ! -f "$zip" ]; then
    fail "$zip: missing"
    continue
  fi
  top=quorvane-$version-$flavour
  check "$(basename "$zip"): expected files" python3 - "$zip" "$top" <<'EOF'
import sys, zipfile
path, top = sys.argv[1], sys.argv[2]
names = zipfile.ZipFile(path).namelist()
want = ["qvarc.exe", "quorvane.dll", "libquorvane.dll.a", "qvlaunch-x86_64.exe",
        "qvlaunch-i686.exe", "include/quorvane/quorvane.h", "include/quorvane/version.h",
        "README.txt", "LICENSE.txt"]
missing = [w for w in want if f"{top}/{w}" not in names]
if missing:
    sys.exit(f"missing: {', '.join(missing)}")
if names != sorted(names):
    sys.exit("entries not sorted")
EOF
  (cd "$scratch" && python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall()' "$zip")
  images=("$scratch/$top"/qvarc.exe "$scratch/$top"/quorvane.dll "$scratch/$top"/qvlaunch-x86_64.exe
          "$scratch/$top"/qvlaunch-i686.exe)
  check "$(basename "$zip"): no time stamps in the images" scripts/pe-timestamps.py "${images[@]}"
  if [ -f "$scratch/$top/qvarc.exe" ] && command -v wine >/dev/null &&
    { [ "$flavour" = win64 ] || dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null |
      grep -q "install ok installed"; }; then
    wine_prefix=$scratch/wineprefix
    check "$(basename "$zip"): qvarc.exe --version under wine" bash -c "
      WINEPREFIX=$wine_prefix WINEDEBUG=-all timeout 120 wine '$scratch/$top/qvarc.exe' --version |
        tr -d '\r' | grep -qx 'qvarc $version'"
  fi
done

# ---- sources ----------------------------------------------------------------------------------
sources=$dir/quorvane-$version.tar.gz
if [ -f "$sources" ]; then
  tar -C "$scratch" -xzf "$sources"
  src=$scratch/quorvane-$version
  check "$(basename "$sources"): configures and builds the programs and the library" bash -c "
    cmake -S '$src' -B '$src/build' -DQV_BENCH=OFF >/dev/null &&
    cmake --build '$src/build' -j ${QV_JOBS:-$(nproc)} --target qvlaunch qvarc quorvane >/dev/null"
else
  fail "$sources: missing"
fi

if [ "$failures" != 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
