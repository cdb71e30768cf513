#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvarc's pack and extract side by side with the peers in one run, on tmpfs (/dev/shm), in
# interleaved rounds (each round runs every command once, one after the other), medians of the
# wall times:
#   - packing 256 MiB of Windows executables (the wine DLLs, whole files in name order, repeated):
#     `qvarc pack` on all processors and `-j 1` on one core (taskset), `zstd -3 -T0` and
#     `zstd -3` on one core, `pigz -6` on all processors;
#   - extracting it: `qvarc extract` of the archive against `zstd -d` of zstd's file;
#   - extracting many small files (default 100,000 of 64 to 4,159 bytes of text, 100 to a folder):
#     `qvarc extract` against `tar -x`, each into a fresh folder.
# Usage: tools/bench/side_by_side.sh [BUILD_DIR] [--rounds R] [--files N] [--core C]
# Needs zstd, pigz, tar, taskset and python3.
set -euo pipefail

build=build
rounds=3
files=100000
core=1
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
for tool in zstd pigz tar taskset python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
qvarc=$(realpath "$build/bin/qvarc")
work=$(mktemp -d /dev/shm/qvsbs.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$files" <<'PY'
import glob, os, random, sys
dlls = sorted(glob.glob('/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll'))
if not dlls:
    sys.exit("no wine DLLs found")
out = bytearray()
i = 0
while len(out) < 256 << 20:
    out += open(dlls[i % len(dlls)], 'rb').read()
    i += 1
open('exe.bin', 'wb').write(out[:256 << 20])
random.seed(1)
words = ['setup', 'install', 'program', 'file', 'data', 'windows', 'system', 'the', 'of', 'and',
         'driver', 'version', 'copy', 'disk', 'read', 'write', 'folder', 'name', 'size', 'time']
for n in range(int(sys.argv[1])):
    folder = 'small/d%d' % (n // 100)
    os.makedirs(folder, exist_ok=True)
    size = 64 + random.randrange(4096)
    text = ' '.join(random.choice(words) for _ in range(size // 4))[:size]
    open('%s/f%d.txt' % (folder, n), 'w').write(text)
PY
"$qvarc" pack -q -o small.qva small
tar -cf small.tar small

run() {  # NAME COMMAND...: one line "NAME SECONDS"
  local name=$1
  shift
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$name $(python3 -c "print(f'{$end - $start:.3f}')")"
}

for ((r = 0; r < rounds; r++)); do
  run "qvarc pack (all processors)" "$qvarc" pack -q -o exe.qva exe.bin
  run "qvarc pack -j 1 (one core)" taskset -c "$core" "$qvarc" pack -q -j 1 -o exe1.qva exe.bin
  run "zstd -3 -T0" zstd -q -3 -T0 -f exe.bin -o exe.zst
  run "zstd -3 (one core)" taskset -c "$core" zstd -q -3 -T1 -f exe.bin -o exe1.zst
  run "pigz -6 (all processors)" pigz -6 -k -f exe.bin
  rm -rf x1 x2 && mkdir x1 x2
  run "qvarc extract, 256 MiB" "$qvarc" extract -q -d x1 exe.qva
  run "zstd -d, 256 MiB" zstd -q -d -f exe.zst -o x2/exe.bin
  rm -rf s1 s2 && mkdir s1 s2
  run "qvarc extract, $files files" "$qvarc" extract -q -d s1 small.qva
  run "tar -x, $files files" tar -xf small.tar -C s1/../s2
done > times

cmp -s exe.qva exe1.qva || echo "the archives of all processors and of -j 1 differ" >&2
cmp -s x1/exe.bin exe.bin || echo "qvarc extract gave other bytes" >&2
python3 - times <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, seconds = line.rsplit(' ', 1)
    runs.setdefault(name, []).append(float(seconds))
for name, values in runs.items():
    print(f"{name:34} median {statistics.median(values):7.3f} s   runs " +
          ", ".join(f"{v:.3f}" for v in values))
PY
ls -l exe.bin exe.qva exe.zst exe.bin.gz | awk '{print $5, $9}'
