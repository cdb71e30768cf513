#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times qvlaunch extracting a 64 MiB member of Windows executables into a Windows directory on
# tmpfs against `lz4 -d` decoding the same content to a file there, as whole processes, and
# reports each one's peak resident memory.
# Usage: tools/bench/launch_vs_lz4.sh [BUILD_DIR]   (needs hyperfine and lz4)
set -euo pipefail
build=${1:-build}
qvlaunch=$(realpath "$build/bin/qvlaunch")
qvwrite=$(realpath "$build/bin/qvwrite")
work=$(mktemp -d /dev/shm/qvbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/windows"

# 64 MiB of executables: the DLLs wine installs, whole files in name order, repeated as needed.
python3 - "$work/content.bin" <<'PY'
import glob, sys
files = sorted(glob.glob('/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll'))
if not files:
    sys.exit("no wine DLLs found")
out = bytearray()
i = 0
while len(out) < 64 << 20:
    out += open(files[i % len(files)], 'rb').read()
    i += 1
open(sys.argv[1], 'wb').write(out[:64 << 20])
PY
"$qvwrite" -o "$work/setup.exe" --installer "_QVSETUP.EXE=$work/content.bin" >/dev/null
lz4 -q -f "$work/content.bin" "$work/content.lz4"
printf '#!/bin/sh\nexit 0\n' > "$work/runner.sh"
chmod +x "$work/runner.sh"
rm "$work/content.bin"

export WINDIR="$work/windows" QVLAUNCH_RUNNER="$work/runner.sh"
hyperfine -N -w 3 -r 40 \
  "$qvlaunch $work/setup.exe" \
  "lz4 -q -d -f $work/content.lz4 $work/out.bin"
for i in 1 2 3; do
  /usr/bin/time -f "qvlaunch peak resident memory: %M KiB" "$qvlaunch" "$work/setup.exe"
  /usr/bin/time -f "lz4 -d peak resident memory: %M KiB" lz4 -q -d -f "$work/content.lz4" "$work/out.bin"
done
cmp "$work/windows/_QVSETUP.EXE" "$work/out.bin" && echo "both wrote the same 64 MiB"
