#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvarc as a whole process, side by side with the tools a user would compare it with, all in one
# run on tmpfs (/dev/shm):
#   1. extracting many small files: `qvarc extract` of an archive of them (on every processor,
#      and with --jobs 1) against `tar -x` of a tar file of the same files, for each count given
#      (default 1000 10000 100000), as hyperfine runs them and then in interleaved rounds (one
#      run of each tool per round, medians over the rounds);
#   2. extracting one large member (default 1 GiB of Windows executables): `qvarc extract` of an
#      installer against `qvlaunch` extracting the same installer's setup member and `lz4 -d` of
#      the same content;
#   3. peak resident memory (GNU time) of `qvarc list`, `pack` and `extract` (on every processor
#      and with --jobs 1) on those inputs.
# Usage: tools/bench/qvarc_vs_tar.sh [BUILD_DIR] [--counts "N..."] [--large-mib M] [--runs R]
#        [--rounds K]
# Needs hyperfine, lz4, GNU time and python3.
set -euo pipefail

build=build
counts="1000 10000 100000"
large_mib=1024
runs=5
rounds=7
while [ $# -gt 0 ]; do
  case "$1" in
    --counts) counts=$2; shift 2 ;;
    --large-mib) large_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
for tool in hyperfine lz4 /usr/bin/time python3 tar; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
qvarc=$(realpath "$build/bin/qvarc")
qvlaunch=$(realpath "$build/bin/qvlaunch")
qvwrite=$(realpath "$build/bin/qvwrite")
work=$(mktemp -d /dev/shm/qvarcbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
# hyperfine -N runs its commands without a shell: a script empties the output folder.
printf '#!/bin/sh\nrm -rf "$1" && mkdir "$1"\n' > "$work/fresh.sh"
chmod +x "$work/fresh.sh"

# Peak resident memory in KiB of one command run once.
peak() { /usr/bin/time -f %M -o "$work/time.txt" "$@" >/dev/null 2>&1 || true; cat "$work/time.txt"; }

echo "# machine: $(nproc) processors, $(uname -r); qvarc $("$qvarc" --version 2>/dev/null || echo '(no --version)')"

# ---- many small files ----------------------------------------------------------------------
for n in $counts; do
  src="$work/src$n"
  mkdir -p "$src"
  # Files of 64 to 4159 bytes of text-like content, 100 to a folder, in a stable order.
  python3 - "$src" "$n" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(n)
words = "setup install windows file data program system driver font help readme table".split()
for i in range(n):
    folder = os.path.join(root, "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    size = 64 + rng.randrange(4096)
    text = []
    while sum(map(len, text)) < size:
        text.append(rng.choice(words) + (" " if rng.random() < 0.9 else "\n"))
    with open(os.path.join(folder, "f%06d.txt" % i), "w") as f:
        f.write("".join(text)[:size])
PY
  (cd "$src" && "$qvarc" pack -q -o "$work/small$n.qva" . >/dev/null)
  (cd "$src" && tar -cf "$work/small$n.tar" .)
  rm -rf "$src"
  echo
  echo "## $n small files: archive $(stat -c %s "$work/small$n.qva") bytes, tar $(stat -c %s "$work/small$n.tar") bytes"
  r=$runs
  [ "$n" -ge 100000 ] && r=$(( runs < 3 ? runs : 3 ))
  hyperfine -N -r "$r" --export-json "$work/small$n.json" \
    --prepare "$work/fresh.sh $work/out" \
    -n "qvarc extract ($n)" "$qvarc extract -q -d $work/out $work/small$n.qva" \
    -n "qvarc extract --jobs 1 ($n)" "$qvarc extract -q --jobs 1 -d $work/out $work/small$n.qva" \
    -n "tar -x ($n)" "tar -xf $work/small$n.tar -C $work/out"
  python3 - "$work/small$n.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("ratio qvarc / tar: %.2f; with --jobs 1: %.2f"
      % (r[0]["median"] / r[2]["median"], r[1]["median"] / r[2]["median"]))
PY
  # Interleaved rounds: each round runs every tool once, so that a load that comes and goes
  # falls on all of them alike.
  : > "$work/rounds.txt"
  for ((k = 0; k < rounds; k++)); do
    for tool in qvarc qvarc1 tar; do
      "$work/fresh.sh" "$work/out"
      start=$(date +%s%N)
      case $tool in
        qvarc) "$qvarc" extract -q -d "$work/out" "$work/small$n.qva" ;;
        qvarc1) "$qvarc" extract -q --jobs 1 -d "$work/out" "$work/small$n.qva" ;;
        tar) tar -xf "$work/small$n.tar" -C "$work/out" ;;
      esac
      echo "$tool $(( $(date +%s%N) - start ))" >> "$work/rounds.txt"
    done
  done
  python3 - "$work/rounds.txt" "$rounds" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    tool, ns = line.split()
    times.setdefault(tool, []).append(int(ns) / 1e9)
m = {tool: statistics.median(t) for tool, t in times.items()}
print("interleaved, %s rounds, medians: qvarc %.3f s, --jobs 1 %.3f s, tar -x %.3f s;"
      " qvarc / tar %.2f, --jobs 1 / tar %.2f"
      % (sys.argv[2], m["qvarc"], m["qvarc1"], m["tar"], m["qvarc"] / m["tar"],
         m["qvarc1"] / m["tar"]))
PY
  rm -rf "$work/out"; mkdir "$work/out"
  echo "peak memory: list $(peak "$qvarc" list "$work/small$n.qva") KiB," \
       "extract $(peak "$qvarc" extract -q -d "$work/out" "$work/small$n.qva") KiB," \
       "extract --jobs 1 $(rm -rf "$work/out"; mkdir "$work/out"
                           peak "$qvarc" extract -q --jobs 1 -d "$work/out" "$work/small$n.qva") KiB," \
       "tar -x $(rm -rf "$work/out"; mkdir "$work/out"; peak tar -xf "$work/small$n.tar" -C "$work/out") KiB"
  rm -rf "$work/out" "$work/small$n.tar"
done

# ---- one large member ----------------------------------------------------------------------
if [ "$large_mib" -gt 0 ]; then
  python3 - "$work/content.bin" "$large_mib" <<'PY'
import glob, sys
files = sorted(glob.glob('/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll'))
if not files:
    sys.exit("no wine DLLs found")
size = int(sys.argv[2]) << 20
with open(sys.argv[1], 'wb') as out:
    done, i = 0, 0
    while done < size:
        data = open(files[i % len(files)], 'rb').read()[:size - done]
        out.write(data)
        done += len(data)
        i += 1
PY
  echo
  echo "## one member of $large_mib MiB (Windows executables)"
  mkdir -p "$work/packdir"
  ln "$work/content.bin" "$work/packdir/_qvsetup.exe"
  echo "peak memory: pack $(cd "$work/packdir" && peak "$qvarc" pack -q --installer /dev/null \
       -o "$work/setup.exe" _qvsetup.exe) KiB"
  if [ ! -s "$work/setup.exe" ]; then
    "$qvwrite" -o "$work/setup.exe" --installer "_qvsetup.exe=$work/content.bin" >/dev/null
  fi
  rm -rf "$work/packdir"
  lz4 -q -f "$work/content.bin" "$work/content.lz4"
  printf '#!/bin/sh\nexit 0\n' > "$work/runner.sh"
  chmod +x "$work/runner.sh"
  mkdir -p "$work/windows" "$work/out"
  export WINDIR="$work/windows" QVLAUNCH_RUNNER="$work/runner.sh"
  hyperfine -N -w 1 -r "$runs" --export-json "$work/large.json" \
    -n "qvarc extract" "$qvarc extract -q -d $work/out $work/setup.exe" \
    -n "qvlaunch" "$qvlaunch $work/setup.exe" \
    -n "lz4 -d" "lz4 -q -d -f $work/content.lz4 $work/lz4.bin"
  python3 - "$work/large.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("ratio qvarc / qvlaunch: %.2f; qvarc / lz4 -d: %.2f"
      % (r[0]["median"] / r[1]["median"], r[0]["median"] / r[2]["median"]))
PY
  echo "peak memory: list $(peak "$qvarc" list "$work/setup.exe") KiB," \
       "extract $(peak "$qvarc" extract -q -d "$work/out" "$work/setup.exe") KiB," \
       "qvlaunch $(peak "$qvlaunch" "$work/setup.exe") KiB," \
       "lz4 -d $(peak lz4 -q -d -f "$work/content.lz4" "$work/lz4.bin") KiB"
  cmp "$work/out/_qvsetup.exe" "$work/content.bin"
  cmp "$work/windows/_qvsetup.exe" "$work/content.bin"
  echo "qvarc and qvlaunch wrote the same $large_mib MiB"
fi
