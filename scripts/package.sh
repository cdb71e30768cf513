#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes every release package of this checkout into dist/ (or OUTDIR):
#
#   quorvane_VERSION_amd64.deb            programs, library, headers, pkg-config and CMake files,
#                                         manual pages, completions, for Debian and derivatives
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

# ---- Linux: the .deb ----------------------------------------------------------------------
stage "Linux build for the .deb"
configure "$work/deb" -DCMAKE_INSTALL_PREFIX=/usr
build "$work/deb"
version=$(sed -n 's/^#define QUORVANE_VERSION_STRING "\(.*\)"$/\1/p' \
  "$work/deb/include/quorvane/version.h")
[ -n "$version" ] || { echo "package.sh: no version in quorvane/version.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)
root=$work/deb-root
install_tree "$work/deb" "$root"

doc=$root/usr/share/doc/quorvane
mkdir -p "$doc"
install -m 644 packaging/debian/copyright "$doc/copyright"
gzip -9nc CHANGELOG.md >"$doc/CHANGELOG.md.gz"
# A native package's changelog.gz is read as a Debian changelog: one entry pointing to the above.
{
  printf 'quorvane (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Release %s: see /usr/share/doc/quorvane/CHANGELOG.md.gz.\n\n' "$version"
  printf ' -- %s  %s\n' "$(sed -n 's/^Maintainer: //p' packaging/debian/control.in)" \
    "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
install -m 644 README.md docs/library.md docs/windows.md "$doc/"
find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} + 2>/dev/null || true

# The dependencies: dpkg-shlibdeps over every ELF file, with the package's own library known to
# it. The Windows launchers are data for qvarc and Windows, not programs of this system.
mkdir -p "$root/DEBIAN" "$work/shlibdeps/debian"
printf 'Source: quorvane\n\nPackage: quorvane\nArchitecture: any\n' \
  >"$work/shlibdeps/debian/control"
elves=()
while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then elves+=("$f"); fi
done < <(find "$root/usr" -type f -print0 | sort -z)
libdirs=()
while IFS= read -r -d '' d; do libdirs+=("-l$d"); done \
  < <(find "$root/usr/lib" -name 'libquorvane.so.*' -printf '%h\0' 2>/dev/null | sort -zu)
depends=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O -xquorvane "${libdirs[@]}" \
  "${elves[@]}" 2>"$work/shlibdeps.log" | sed -n 's/^shlibs:Depends=//p') ||
  { cat "$work/shlibdeps.log"; exit 1; }
[ -n "$depends" ] || { cat "$work/shlibdeps.log"; echo "package.sh: no dependencies found" >&2; exit 1; }

soname=$(find "$root/usr" -name 'libquorvane.so.*.*' -printf '%f\n' | head -1)
if [ -n "$soname" ]; then
  major=${version%%.*}
  echo "libquorvane $major quorvane (>= $version)" >"$root/DEBIAN/shlibs"
  echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
fi
installed_size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  -e "s/@DEPENDS@/$depends/" packaging/debian/control.in >"$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 644 "$root"/DEBIAN/*
find "$root" -type d -exec chmod 755 {} +
deb=$out/quorvane_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb: Depends: $depends"

# ---- Linux: the .tar.gz --------------------------------------------------------------------
# A tree for /usr/local (or anywhere: the programs find the library through $ORIGIN).
stage "Linux build for the .tar.gz"
linux_name=quorvane-$version-linux-x86_64
configure "$work/tar" -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_LIBDIR=lib \
  '-DCMAKE_INSTALL_RPATH=$ORIGIN/../lib'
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
  files=(quorvane_"${version}"_"$arch".deb quorvane-"$version"-*.tar.gz quorvane-"$version"-*.zip)
  [ -f "quorvane-$version.tar.gz" ] && files+=("quorvane-$version.tar.gz")
  sha256sum "${files[@]}" >SHA256SUMS
  for f in "${files[@]}"; do printf '%10d  %s\n' "$(stat -c %s "$f")" "$out/$f"; done
)

if [ "$check" = 1 ]; then
  scripts/check-packages.sh "$out"
fi
