#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times qvlaunch extracting a 64 MiB member of Windows executables into a Windows directory on
# tmpfs against `lz4 -d` decoding the same content to a file there, as whole processes, and
# reports each one's peak resident memory. In the same rounds `dd` writes 64 MiB of zeros over an
# older 64 MiB file there: the part that every program writing such a file pays (the kernel
# making the new file's pages and freeing the older file's, a process start), with no decoding.
#
# Usage: tools/bench/launch_vs_lz4.sh [BUILD_DIR [OTHER_QVLAUNCH]]   (needs lz4, python3, GNU time)
# OTHER_QVLAUNCH, a second qvlaunch (an earlier build, say), takes its turn in the same rounds.
# Environment: ROUNDS (default 40), after 3 rounds of warm-up. Each round runs every program
# once, one after the other; the report gives medians of wall, user and system time.
set -euo pipefail
build=${1:-build}
qvlaunch=$(realpath "$build/bin/qvlaunch")
qvwrite=$(realpath "$build/bin/qvwrite")
other=${2:+$(realpath "$2")}
rounds=${ROUNDS:-40}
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
names=(qvlaunch lz4 dd)
commands=("$qvlaunch $work/setup.exe"
          "lz4 -q -d -f $work/content.lz4 $work/out.bin"
          "dd if=/dev/zero of=$work/zeros.bin bs=256K count=256 status=none")
if [ -n "$other" ]; then
  names+=(other)
  commands+=("$other $work/setup.exe")
fi

# One line per run: name, then wall, user and system seconds.
TIMEFORMAT='%3R %3U %3S'
for ((r = -3; r < rounds; r++)); do
  for i in "${!names[@]}"; do
    t=$({ time ${commands[$i]} >/dev/null; } 2>&1)
    if ((r >= 0)); then echo "${names[$i]} $t"; fi
  done
done > "$work/times"

python3 - "$work/times" "${names[@]}" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, *values = line.split()
    runs.setdefault(name, []).append([float(v) * 1000 for v in values])
lz4 = statistics.median(v[0] for v in runs['lz4'])
print(f"{'process':10} {'wall':>9} {'user':>9} {'system':>9} {'wall/lz4':>9}  (ms, medians of {len(runs['lz4'])} rounds)")
for name in sys.argv[2:]:
    wall, user, system = (statistics.median(v[k] for v in runs[name]) for k in range(3))
    print(f"{name:10} {wall:9.1f} {user:9.1f} {system:9.1f} {wall / lz4:9.2f}")
PY
for i in 1 2 3; do
  /usr/bin/time -f "qvlaunch peak resident memory: %M KiB" "$qvlaunch" "$work/setup.exe"
  /usr/bin/time -f "lz4 -d peak resident memory: %M KiB" lz4 -q -d -f "$work/content.lz4" "$work/out.bin"
done
# The kernel's high-water mark above misses memory freed before the end; sampled, it does not.
python3 "$(dirname "$0")/peak_rss.py" -- "$qvlaunch" "$work/setup.exe"
if [ -n "$other" ]; then python3 "$(dirname "$0")/peak_rss.py" -- "$other" "$work/setup.exe"; fi
python3 "$(dirname "$0")/peak_rss.py" -- lz4 -q -d -f "$work/content.lz4" "$work/out.bin"
cmp "$work/windows/_QVSETUP.EXE" "$work/out.bin" && echo "both wrote the same 64 MiB"
