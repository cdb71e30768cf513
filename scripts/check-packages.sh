#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the packages that scripts/package.sh made (installing the .debs only for a while):
#   .debs    libquorvane1, libquorvane-dev, quorvane and python3-quorvane: their dependencies
#            resolve (apt-get --simulate), lintian finds no error or warning (when lintian is
#            installed), qvarc on libquorvane1's shared library, no Windows
#            launcher on the PATH and a manual page for every program there, the installed
#            README's links lead to installed files; unpacked into a scratch root the programs
#            run from their places there: qvarc --version, pack an installer behind the
#            packaged Windows launcher, give it a new front, qvlaunch extracts the setup program
#            from it. As root, where none of them is installed yet: installed together with
#            apt-get install ./*.deb, the programs, docs/examples/qvexample.c (built through
#            pkg-config and through the CMake package) and the Python example of
#            docs/python.md run from the installed packages, then all purged again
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

# run_programs BIN LAUNCHERS: the installed programs at work from BIN, with the Windows launchers
# they come with in LAUNCHERS.
run_programs() {
  local bin=$1 launchers=$2 work=$scratch/run
  rm -rf "$work"
  mkdir -p "$work/content" "$work/windows"
  "$bin/qvarc" --version | grep -qx "qvarc $version" || {
    echo "qvarc --version: $("$bin/qvarc" --version 2>&1)"
    return 1
  }
  printf 'setup program\n' >"$work/content/_QVSETUP.EXE"
  printf 'read me\n' >"$work/content/README.TXT"
  (cd "$work/content" && "$bin/qvarc" pack -q --windows -o ../installer.exe _QVSETUP.EXE README.TXT)
  cmp -n 8480 "$launchers/qvlaunch-x86_64.exe" "$work/installer.exe"
  "$bin/qvarc" refront --launcher "$launchers/qvlaunch-i686.exe" "$work/installer.exe" \
    -o "$work/new.exe"
  cmp -n 8480 "$launchers/qvlaunch-i686.exe" "$work/new.exe"
  if [ -f "$launchers/qvlaunch-win16.exe" ]; then
    "$bin/qvarc" refront --win16 "$work/installer.exe" -o "$work/win16.exe"
    cmp -n 8480 "$launchers/qvlaunch-win16.exe" "$work/win16.exe"
  fi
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

# installed_clients: the example programs of the manuals, built against and run with the
# installed packages: docs/examples/qvexample.c through pkg-config and the CMake package, the
# Python example of docs/python.md (its documented output compared), and the installed programs.
installed_clients() {
  local work=$scratch/installed
  rm -rf "$work"
  mkdir -p "$work/content"
  [ "$(command -v qvarc)" = /usr/bin/qvarc ] && [ "$(command -v qvlaunch)" = /usr/bin/qvlaunch ]
  run_programs /usr/bin /usr/lib/quorvane
  # shellcheck disable=SC2046
  cc -Wall -o "$work/qvexample" "$source_dir/docs/examples/qvexample.c" \
    $(pkg-config --cflags --libs quorvane)
  head -c 100000 /dev/urandom >"$work/content/DATA.BIN"
  (cd "$work/content" && qvarc pack -q -o ../data.qva DATA.BIN)
  "$work/qvexample" "$work/data.qva" DATA.BIN "$work/out.bin"
  cmp "$work/content/DATA.BIN" "$work/out.bin"
  mkdir -p "$work/cmake"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(client C CXX)' \
    'find_package(Quorvane REQUIRED)' 'add_executable(qvexample qvexample.c)' \
    'target_link_libraries(qvexample PRIVATE Quorvane::quorvane)' >"$work/cmake/CMakeLists.txt"
  cp "$source_dir/docs/examples/qvexample.c" "$work/cmake/"
  cmake -S "$work/cmake" -B "$work/cmake/build" >/dev/null
  cmake --build "$work/cmake/build" >/dev/null
  "$work/cmake/build/qvexample" "$work/data.qva" >/dev/null
  # The Python example, run by Debian's python3 with nothing but the installed package.
  python3 - "$source_dir/docs/python.md" "$work/example.py" "$work/expected.txt" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
code = re.search(r"```python\n(import datetime\n.*?)```", text, re.S).group(1)
output = re.search(r"<!-- the output -->\n```text\n(.*?)```", text, re.S).group(1)
open(sys.argv[2], "w").write(code)
open(sys.argv[3], "w").write(output)
EOF
  (cd "$work" && env -u PYTHONPATH /usr/bin/python3 -I example.py >actual.txt)
  diff -u "$work/expected.txt" "$work/actual.txt"
}

# same_description DEB: the package's description is its paragraph's in packaging/debian/control.in,
# word for word.
same_description() {
  local package
  package=$(dpkg-deb --field "$1" Package)
  diff -u <(awk -v p="Package: $package" '$0 == p { on = 1 } on && /^$/ { exit }
                on && sub(/^Description: /, "") { d = 1 } on && d' packaging/debian/control.in) \
    <(dpkg-deb --field "$1" Description)
}

# man_commands_installed README MANDIR: every `man NAME` the README gives has its page in MANDIR.
man_commands_installed() {
  local command page
  grep -o '`man [^`]*`' "$1" | sort -u | while read -r command; do
    page=${command#'`man '}
    page=${page%'`'}
    ls "$2"/man*/"$page".*.gz >/dev/null 2>&1 || { echo "$1: $command: no such page"; return 1; }
  done
}

# ---- .debs ------------------------------------------------------------------------------------
packages=(libquorvane1 libquorvane-dev quorvane python3-quorvane)
debs=()
for package in "${packages[@]}"; do
  deb=$dir/${package}_${version}_${arch}.deb
  if [ -f "$deb" ]; then
    debs+=("$deb")
  else
    fail "$deb: missing"
  fi
done
for deb in "${debs[@]}"; do
  check "$(basename "$deb"): control fields" \
    dpkg-deb --field "$deb" Package Version Architecture Depends Maintainer Description
  check "$(basename "$deb"): the description as packaging/debian/control.in words it" \
    same_description "$deb"
  # Its remaining informational tags, and why they stay, are in README.md under Packages.
  if command -v lintian >/dev/null; then
    check "$(basename "$deb"): lintian finds no error or warning" \
      lintian --fail-on error,warning "$deb"
  fi
done
if [ "${#debs[@]}" = "${#packages[@]}" ]; then
  if [ "$(id -u)" = 0 ]; then
    check "the .debs: dependencies resolve" \
      apt-get install --simulate --no-install-recommends -qq "${debs[@]}"
  fi
  root=$scratch/deb-root
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  check "quorvane: its programs use libquorvane1's shared library" bash -c "
    dpkg-deb --field '$dir/quorvane_${version}_$arch.deb' Depends | grep -q 'libquorvane1 (>= $version)' &&
    readelf -d '$root/usr/bin/qvarc' | grep -q 'NEEDED.*\[libquorvane\.so\.1\]'"
  check "quorvane: no Windows launcher in usr/bin" \
    bash -c "! ls '$root'/usr/bin/ | grep -i '\.exe$'"
  check "quorvane: a manual page for every program on the PATH" bash -c "
    for p in '$root'/usr/bin/*; do
      [ -f '$root'/usr/share/man/man1/\$(basename \"\$p\").1.gz ] || { echo \"\$p: no manual\"; exit 1; }
    done"
  LD_LIBRARY_PATH=$root/usr/lib/$multiarch check "the .debs: programs run from usr/bin" \
    run_programs "$root/usr/bin" "$root/usr/lib/quorvane"
  check "the .debs: a C program builds with pkg-config against the library" \
    build_client "$root/usr/lib/$multiarch/pkgconfig"
  check "the .debs: the installed README links only installed documents" bash -c "
    cd '$root/usr/share/doc/quorvane' &&
    grep -o '](\([^)#]*\)' README.md | sed 's/^](//' | grep -v '^[a-z]*:' | sort -u |
      while read -r f; do [ -f \"\$f\" ] || { echo \"README.md links \$f\"; exit 1; }; done"
  check "the .debs: each manual page the installed README names (man NAME) is installed" \
    man_commands_installed "$root/usr/share/doc/quorvane/README.md" "$root/usr/share/man"
  # Installed for real (CI runs as root), then purged: only where none of them is installed
  # already, so that the machine is left as it was.
  if [ "$(id -u)" = 0 ]; then
    installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
      grep ' installed$' || true)
    if [ -n "$installed" ]; then
      echo "skip the .debs installed: already on this machine: $installed" >&2
    else
      python_dir=/usr/lib/python3/dist-packages/quorvane
      python_left=0
      [ ! -e "$python_dir" ] || python_left=1
      # Another apt (a system update, say) may hold dpkg's lock for a while: wait for it.
      lock=-oDPkg::Lock::Timeout=600
      check "the .debs: apt-get install ./*.deb" bash -c "
        cd '$dir' && DEBIAN_FRONTEND=noninteractive apt-get install $lock -y -qq \
          --no-install-recommends $(printf './%s ' "${debs[@]##*/}")"
      check "the .debs installed: the programs, the C and Python examples" installed_clients
      check "the .debs: purged" env DEBIAN_FRONTEND=noninteractive \
        apt-get purge "$lock" -y -qq "${packages[@]}"
      check "the .debs: nothing of them left" bash -c "
        ! dpkg-query -W -f='\${Package} \${Status}\n' ${packages[*]} 2>/dev/null |
          grep -v ' not-installed$' | grep . && [ ! -e /usr/lib/quorvane ] &&
        [ ! -e /usr/bin/qvarc ] && { [ $python_left = 1 ] || [ ! -e $python_dir ]; }"
    fi
  fi
fi

# ---- .tar.gz ----------------------------------------------------------------------------------
tarball=$dir/quorvane-$version-linux-x86_64.tar.gz
if [ -f "$tarball" ]; then
  tar -C "$scratch" -xzf "$tarball"
  check "$(basename "$tarball"): programs run from bin" \
    run_programs "$scratch/quorvane-$version-linux-x86_64/bin" \
    "$scratch/quorvane-$version-linux-x86_64/lib/quorvane"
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
