#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes every release package of this checkout into dist/ (or OUTDIR):
#
#   libquorvane1_VERSION_amd64.deb        the shared library         \
#   libquorvane-dev_VERSION_amd64.deb     header, static library,     | for Debian and
#                                         pkg-config and CMake files  | derivatives
#   quorvane_VERSION_amd64.deb            the programs, manual pages, | (see packaging/debian/
#                                         completions, the launchers  | control.in)
#   python3-quorvane_VERSION_amd64.deb    the Python package         /
#   quorvane-VERSION-linux-x86_64.tar.gz  the same tree for other Linux systems
#   quorvane-VERSION-win64.zip            qvarc.exe, quorvane.dll and its import library, the
#   quorvane-VERSION-win32.zip            header, both Windows launchers, a README, the license
#   quorvane-VERSION.tar.gz               the sources of the checked-out commit (git archive)
#   SHA256SUMS
#
# Usage: scripts/package.sh [--check] [OUTDIR]
#   --check   then check the packages: scripts/check-packages.sh OUTDIR
#
# The .zips, the Windows programs in them and the tarballs are reproducible: every time stamp is
# SOURCE_DATE_EPOCH (default: the time of the checked-out commit), entries are sorted, owners are
# root. Builds go to build-package/.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
out=$(realpath -m "${1:-dist}")
jobs=${QV_JOBS:-$(nproc)}
work=$source_dir/build-package

scripts/setup.sh

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if git rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  else
    echo "package.sh: not a git checkout: set SOURCE_DATE_EPOCH" >&2
    exit 1
  fi
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C.UTF-8
umask 022

stage() { printf '\n==== %s ====\n' "$*"; }

# configure TREE CMAKE_ARGS...: a release build of the programs and the library, no tests.
configure() {
  local tree=$1
  shift
  cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF \
    -DQV_WERROR=OFF "$@" >"$tree.configure.log" 2>&1 || { cat "$tree.configure.log"; exit 1; }
}

# build TREE [TARGET...]
build() {
  local tree=$1
  shift
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$tree" -j "$jobs" "${targets[@]}" >>"$tree.build.log" 2>&1 ||
    { tail -50 "$tree.build.log"; exit 1; }
}

# install_tree TREE DESTDIR: the install rules, stripped, into DESTDIR.
install_tree() {
  DESTDIR=$2 cmake --install "$1" --strip >"$1.install.log" 2>&1 ||
    { cat "$1.install.log"; exit 1; }
}

# tar_gz OUT DIR: a reproducible .tar.gz of DIR (as its one top folder).
tar_gz() {
  tar -C "$(dirname "$2")" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
    --numeric-owner --format=gnu -cf - "$(basename "$2")" | gzip -9n >"$1"
}

rm -rf "$work"
mkdir -p "$work" "$out"

if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "package.sh: the working tree has changes: the binary packages hold them, the source" \
    "tarball (from the last commit) does not" >&2
fi

# ---- Linux: the .debs ---------------------------------------------------------------------
# One build, split as Debian splits a library: libquorvane1 (the shared library), libquorvane-dev
# (what building against it needs), quorvane (the programs; the Windows launchers as data in
# /usr/lib/quorvane) and python3-quorvane (the Python package, its extension linking the static
# library). Each package's tree is a CMake install component (or the Python build).
stage "Linux build for the .debs"
# Debian's hardening flags (stack protector, fortified calls, read-only relocations bound at
# start), as dpkg-buildflags gives them to every package; the project's own flags follow them.
# (Without -g: the install strips the programs and the shared library, not the static one.)
hardening=()
deb_ldflags=
if command -v dpkg-buildflags >/dev/null; then
  flags() {
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | sed 's/\(^\| \)-g\( \|$\)/ /'
  }
  deb_ldflags=$(flags LDFLAGS)
  hardening=("-DCMAKE_C_FLAGS=$(flags CPPFLAGS) $(flags CFLAGS)"
    "-DCMAKE_CXX_FLAGS=$(flags CPPFLAGS) $(flags CXXFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(flags LDFLAGS)")
fi
configure "$work/deb" -DCMAKE_INSTALL_PREFIX=/usr -DQV_SHARED_TOOLS=ON "${hardening[@]}"
build "$work/deb"
version=$(sed -n 's/^#define QUORVANE_VERSION_STRING "\(.*\)"$/\1/p' \
  "$work/deb/include/quorvane/version.h")
[ -n "$version" ] || { echo "package.sh: no version in quorvane/version.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)
maintainer=$(sed -n 's/^Maintainer: //p' packaging/debian/control.in | head -1)
debs=()

# common_docs PACKAGE ROOT: the copyright file and changelog every package carries.
common_docs() {
  local doc=$2/usr/share/doc/$1
  mkdir -p "$doc"
  install -m 644 packaging/debian/copyright "$doc/copyright"
  # A native package's changelog.gz is read as a Debian changelog: one entry pointing to the
  # project's own, in the quorvane package.
  {
    printf '%s (%s) unstable; urgency=medium\n\n' "$1" "$version"
    printf '  * Release %s: see /usr/share/doc/quorvane/CHANGELOG.md.gz.\n\n' "$version"
    printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.gz"
}

# make_deb PACKAGE ROOT [DPKG-SHLIBDEPS-OPTION...]: DEBIAN/ from packaging/debian/control.in's
# paragraph for PACKAGE, its dependencies found by dpkg-shlibdeps over every ELF file, the .deb.
make_deb() {
  local package=$1 root=$2
  shift 2
  local scratch=$work/shlibdeps-$package
  mkdir -p "$root/DEBIAN" "$scratch/debian"
  printf 'Source: quorvane\n\nPackage: %s\nArchitecture: any\n' "$package" \
    >"$scratch/debian/control"
  local elves=() f
  while IFS= read -r -d '' f; do
    if [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then elves+=("$f"); fi
  done < <(find "$root/usr" -type f -print0 | sort -z)
  local depends=""
  if [ "${#elves[@]}" -gt 0 ]; then
    depends=$(cd "$scratch" && dpkg-shlibdeps -O "-x$package" "$@" "${elves[@]}" \
      2>"$scratch.log" | sed -n 's/^shlibs:Depends=//p') || { cat "$scratch.log"; exit 1; }
    [ -n "$depends" ] || { cat "$scratch.log"; echo "package.sh: $package: no dependencies" >&2; exit 1; }
  fi
  local extra
  extra=$(cat "$work/extra-depends-$package" 2>/dev/null || true)
  depends=$(printf '%s\n' "$depends" "$extra" | tr ',' '\n' | sed 's/^ *//; /^$/d' | sort -u |
    paste -sd, | sed 's/,/, /g')
  local installed_size
  installed_size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
  awk -v p="Package: $package" '$0 == p { on = 1 } on && /^$/ { exit } on' \
    packaging/debian/control.in |
    sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
      -e "s/@DEPENDS@/$depends/" -e '/^Depends:/s/, *$//' -e 's/^Depends: *$//' | sed '/^$/d' \
    >"$root/DEBIAN/control"
  grep -q "^Package: $package$" "$root/DEBIAN/control" ||
    { echo "package.sh: no paragraph for $package in control.in" >&2; exit 1; }
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 644 "$root"/DEBIAN/*
  for f in postinst prerm; do [ ! -f "$root/DEBIAN/$f" ] || chmod 755 "$root/DEBIAN/$f"; done
  find "$root" -type d -exec chmod 755 {} +
  local deb=$out/${package}_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb: Depends: $(dpkg-deb --field "$deb" Depends)"
  debs+=("$(basename "$deb")")
}

for component in library development programs; do
  rm -rf "$work/root-$component"
  DESTDIR=$work/root-$component cmake --install "$work/deb" --strip --component "$component" \
    >"$work/install-$component.log" 2>&1 || { cat "$work/install-$component.log"; exit 1; }
done
find "$work"/root-* -path '*/share/man/*' -type f ! -name '*.gz' -exec gzip -9n {} + 2>/dev/null ||
  true

# libquorvane1: the library, known to dpkg-shlibdeps of the other packages by its shlibs file.
lib_root=$work/root-library
libdir=$(find "$lib_root/usr/lib" -name 'libquorvane.so.*' -printf '%h\n' | sort -u | head -1)
[ -n "$libdir" ] || { echo "package.sh: the shared library was not installed" >&2; exit 1; }
major=${version%%.*}
common_docs libquorvane1 "$lib_root"
mkdir -p "$lib_root/DEBIAN"
echo "libquorvane $major libquorvane1 (>= $version)" >"$lib_root/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$lib_root/DEBIAN/triggers"
make_deb libquorvane1 "$lib_root" "-l$libdir"

# libquorvane-dev: the header, static library, namelink, pkg-config and CMake files, the manual
# and the example.
dev_root=$work/root-development
common_docs libquorvane-dev "$dev_root"
scripts/installed-docs.py "$dev_root/usr/share/doc/libquorvane-dev" -- docs/library.md
mkdir -p "$dev_root/usr/share/doc/libquorvane-dev/examples"
install -m 644 docs/examples/qvexample.c "$dev_root/usr/share/doc/libquorvane-dev/examples/"
make_deb libquorvane-dev "$dev_root"

# quorvane: the programs, their manual pages and completions, the project's documents.
prog_root=$work/root-programs
common_docs quorvane "$prog_root"
gzip -9nc CHANGELOG.md >"$prog_root/usr/share/doc/quorvane/CHANGELOG.md.gz"
scripts/installed-docs.py "$prog_root/usr/share/doc/quorvane" LICENSE=copyright \
  CHANGELOG.md=CHANGELOG.md.gz -- README.md docs/*.md
make_deb quorvane "$prog_root" "-L$lib_root/DEBIAN/shlibs" "-l$libdir"

# python3-quorvane: a wheel of python/ built against this build's static library, outside the
# source tree (a copy of the package beside links to what setup.py reads), unpacked into
# /usr/lib/python3/dist-packages.
py_root=$work/root-python
if /usr/bin/python3 -c 'import pybind11, setuptools, wheel' 2>/dev/null; then
  stage "Python package for python3-quorvane"
  py_src=$work/python-src
  mkdir -p "$py_src"
  cp -r python "$py_src/python"
  ln -s "$source_dir/libquorvane" "$source_dir/CMakeLists.txt" "$py_src/"
  LDFLAGS=$deb_ldflags QUORVANE_BUILD_DIR=$work/deb /usr/bin/python3 -m pip wheel --quiet --no-deps \
    --no-build-isolation --no-index --disable-pip-version-check -w "$work/wheel" \
    "$py_src/python" >"$work/python.log" 2>&1 || { cat "$work/python.log"; exit 1; }
  site=$py_root/usr/lib/python3/dist-packages
  mkdir -p "$site"
  /usr/bin/python3 -m zipfile -e "$work"/wheel/quorvane-*.whl "$site"
  # dpkg owns the files: no pip RECORD to uninstall by.
  rm -f "$site"/quorvane-*.dist-info/RECORD
  find "$site" -name '*.so' -exec strip --strip-unneeded --remove-section=.comment \
    --remove-section=.note {} +
  find "$site" -type d -exec chmod 755 {} +
  find "$site" -type f -exec chmod 644 {} +
  touch -d "@$SOURCE_DATE_EPOCH" "$site"/quorvane*/* "$site"/quorvane*
  common_docs python3-quorvane "$py_root"
  scripts/installed-docs.py "$py_root/usr/share/doc/python3-quorvane" -- docs/python.md
  # The extension is built for this Python version only.
  py_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  py_next=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % (sys.version_info[0], sys.version_info[1] + 1))')
  echo "python3 (>= $py_version), python3 (<< $py_next)" >"$work/extra-depends-python3-quorvane"
  # What Debian's Python packages do: byte-compile on installation, remove the compiled files
  # (which dpkg does not own) before removal.
  mkdir -p "$py_root/DEBIAN"
  printf '%s\n' '#!/bin/sh' 'set -e' 'if command -v py3compile >/dev/null 2>&1; then' \
    '  py3compile -p python3-quorvane' 'fi' >"$py_root/DEBIAN/postinst"
  printf '%s\n' '#!/bin/sh' 'set -e' 'if command -v py3clean >/dev/null 2>&1; then' \
    '  py3clean -p python3-quorvane' 'else' \
    '  rm -rf /usr/lib/python3/dist-packages/quorvane/__pycache__' 'fi' >"$py_root/DEBIAN/prerm"
  make_deb python3-quorvane "$py_root"
else
  echo "package.sh: no python3-quorvane: Debian's python3-pybind11, python3-setuptools and" \
    "python3-wheel are needed" >&2
fi

# ---- Linux: the .tar.gz --------------------------------------------------------------------
# A tree for /usr/local (or anywhere: the programs find the library through $ORIGIN).
stage "Linux build for the .tar.gz"
linux_name=quorvane-$version-linux-x86_64
configure "$work/tar" -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_LIBDIR=lib \
  '-DCMAKE_INSTALL_RPATH=$ORIGIN/../lib' -DQV_SHARED_TOOLS=ON
build "$work/tar"
tar_root=$work/tar-root
install_tree "$work/tar" "$tar_root"
linux_dir=$work/$linux_name
mv "$tar_root/usr/local" "$linux_dir"
mkdir -p "$linux_dir/share/doc/quorvane"
install -m 644 LICENSE CHANGELOG.md README.md docs/library.md docs/windows.md \
  "$linux_dir/share/doc/quorvane/"
tar_gz "$out/$linux_name.tar.gz" "$linux_dir"

# ---- Windows: the .zips ---------------------------------------------------------------------
# Each zip holds the programs and library of its own cross build and the Windows launchers of the
# Linux build (the same bytes in every build: see tests/release).
for pair in win64:x86_64 win32:i686; do
  flavour=${pair%%:*} cpu=${pair##*:}
  stage "Windows build ($flavour)"
  tree=$work/$flavour
  win_name=quorvane-$version-$flavour
  # Stripped by the linker: strip would stamp the images with SOURCE_DATE_EPOCH, the linker
  # leaves them without a time stamp.
  configure "$tree" "-DCMAKE_TOOLCHAIN_FILE=$source_dir/cmake/toolchains/mingw-$cpu.cmake" \
    -DCMAKE_EXE_LINKER_FLAGS=-s -DCMAKE_SHARED_LINKER_FLAGS=-s -DQV_WINDOWS=OFF
  build "$tree" qvarc quorvane
  windows_files=(qvarc.exe quorvane.dll)
  dir=$work/$win_name
  mkdir -p "$dir/include/quorvane"
  for f in "${windows_files[@]}"; do
    if [ ! -f "$tree/bin/$f" ]; then
      echo "package.sh: $f was not built for $flavour" >&2
      exit 1
    fi
    install -m 755 "$tree/bin/$f" "$dir/$f"
  done
  for f in qvlaunch-x86_64.exe qvlaunch-i686.exe qvlaunch-win16.exe; do
    if [ -f "$work/deb/bin/$f" ]; then
      install -m 755 "$work/deb/bin/$f" "$dir/$f"
    elif [ "$f" != qvlaunch-win16.exe ]; then
      echo "package.sh: $f was not built" >&2
      exit 1
    fi
  done
  install -m 644 "$tree/lib/libquorvane.dll.a" "$dir/libquorvane.dll.a"
  install -m 644 libquorvane/include/quorvane/*.h "$tree/include/quorvane/version.h" \
    "$dir/include/quorvane/"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH_TEXT@/$cpu/" packaging/windows/README.txt |
    sed 's/$/\r/' >"$dir/README.txt"
  sed 's/$/\r/' LICENSE >"$dir/LICENSE.txt"
  sed 's/$/\r/' CHANGELOG.md >"$dir/CHANGELOG.md"
  # The PE images (the 16-bit launcher's NE format has no time stamp field).
  scripts/pe-timestamps.py "$dir/qvarc.exe" "$dir/quorvane.dll" "$dir/qvlaunch-x86_64.exe" \
    "$dir/qvlaunch-i686.exe" >/dev/null
  scripts/mkzip.py "$out/$win_name.zip" "$dir" >/dev/null
done

# ---- the sources ----------------------------------------------------------------------------
stage "source tarball"
if git rev-parse --git-dir >/dev/null 2>&1; then
  git archive --format=tar --prefix="quorvane-$version/" HEAD |
    gzip -9n >"$out/quorvane-$version.tar.gz"
else
  echo "package.sh: not a git checkout, no source tarball" >&2
fi

stage "packages"
(
  cd "$out"
  rm -f SHA256SUMS
  files=("${debs[@]}" quorvane-"$version"-*.tar.gz quorvane-"$version"-*.zip)
  [ -f "quorvane-$version.tar.gz" ] && files+=("quorvane-$version.tar.gz")
  sha256sum "${files[@]}" >SHA256SUMS
  for f in "${files[@]}"; do printf '%10d  %s\n' "$(stat -c %s "$f")" "$out/$f"; done
)

if [ "$check" = 1 ]; then
  scripts/check-packages.sh "$out"
fi
