#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need, from Debian's packages, when something is missing.
# The full set includes the 32-bit wine (wine32 of the i386 architecture), so that the i686
# Windows launcher runs under wine as the x86-64 one does, and so does the 16-bit launcher
# (whose start-up is assembled with nasm).
# Usage: scripts/setup.sh [--minimal]   (--minimal: only what the demo needs)
set -euo pipefail

minimal=0
[ "${1:-}" = "--minimal" ] && minimal=1

packages=(cmake make g++ libgtest-dev googletest python3)
if [ "$minimal" = 0 ]; then
  # xauth is what xvfb-run needs beside xvfb for the Windows launcher tests under wine.
  packages+=(libbenchmark-dev libmspack-dev zlib1g-dev nettle-dev lz4 hyperfine pkg-config clang-14 libclang-rt-14-dev
             g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64 wine32:i386 wine xvfb xauth
             emscripten chromium nodejs nasm)
  # scripts/package.sh and its checks: dpkg-shlibdeps, lintian, git archive.
  packages+=(dpkg-dev lintian git)
  # Other formats and disk images (libarchive), guessing code pages (libuchardet), the mount
  # (libfuse3 and fuse3), the Python package and its catalogue (pybind11, Dask's distributed,
  # pytest, venv, mypy for its type hints), and the peers the benchmarks compare with (zstd, pigz).
  packages+=(libarchive-dev libuchardet-dev libfuse3-dev fuse3 pybind11-dev python3-pybind11
             python3-dev python3-venv python3-pip python3-setuptools python3-distributed
             python3-pytest python3-mypy python3-wheel zstd pigz)
  # npm comes with Debian's nodejs as a package of its own, and inside other builds of nodejs.
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ "${#missing[@]}" = 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Packages of another architecture (wine32:i386) need that architecture known to dpkg first.
for p in "${missing[@]}"; do
  case "$p" in
    *:*)
      arch=${p##*:}
      if [ "$arch" != "$(dpkg --print-architecture)" ] &&
         ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        "${sudo[@]}" dpkg --add-architecture "$arch"
      fi
      ;;
  esac
done
# Another installation running at the same time is waited for, not failed on.
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${sudo[@]}" "${apt[@]}" update -qq
"${sudo[@]}" "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null
