#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs each libFuzzer target for a bounded time: scripts/fuzz.sh [SECONDS] (default 60 per target).
#
# Configures build-fuzz with clang++-14 and -DQV_FUZZ=ON, builds the fuzz targets and the seed
# maker, makes the seeds, then runs every target on its committed corpus and its seeds under
# AddressSanitizer and UndefinedBehaviorSanitizer. New inputs go to build-fuzz/fuzz/corpus-NAME,
# crashes to build-fuzz/fuzz/crashes-NAME. Exits non-zero when a target reports anything (crash,
# leak, sanitizer report, timeout, out of memory); exits 0 with a message when clang-14 or its
# sanitizer runtimes are missing.
#
# Environment: QV_JOBS (parallel build jobs), QV_FUZZ_BUILD (build folder, default build-fuzz),
# QV_FUZZ_TARGETS (default "decoder installer library writer").
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=${QV_JOBS:-$(nproc)}
build=${QV_FUZZ_BUILD:-build-fuzz}
targets=${QV_FUZZ_TARGETS:-decoder installer library writer}

if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "fuzz.sh: clang++-14 not found (package clang-14); fuzzing skipped"
  exit 0
fi
if ! compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null &&
  ! compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/*/libclang_rt.fuzzer*.a" >/dev/null; then
  echo "fuzz.sh: the libFuzzer runtime of clang 14 is missing (package libclang-rt-14-dev); fuzzing skipped"
  exit 0
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DQV_FUZZ=ON -DQV_WINDOWS=OFF -DQV_BENCH=OFF >/dev/null
build_targets=(qv_fuzz_seeds)
for t in $targets; do build_targets+=("qv_fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

out="$build/fuzz"
seeds="$out/seeds"
rm -rf "$seeds"
"$out/qv_fuzz_seeds" "$seeds"

# Scratch files of the installer target go to memory where the machine has it.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
summary=()
for t in $targets; do
  corpus="$out/corpus-$t"
  crashes="$out/crashes-$t"
  log="$out/fuzz-$t.log"
  mkdir -p "$corpus" "$crashes"
  printf '\n==== fuzzing %s for %s s ====\n' "$t" "$seconds"
  set +e
  "$out/qv_fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" "tests/fuzz/corpus/$t" "$seeds/$t" >"$log" 2>&1
  rc=$?
  set -e
  # The last status line of libFuzzer ("#N ... exec/s: E ...") and the final stats.
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  echo "$last"
  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
    echo "fuzz.sh: $t reported a problem (exit $rc); log: $log"
    grep -E 'ERROR:|runtime error:|SUMMARY:|check failed|Test unit written' "$log" | head -n 20 || true
    status=1
    summary+=("$t: FAILED after ${runs:-?} executions, see $log")
  else
    summary+=("$t: ${runs:-?} executions in $seconds s (${rate:-?} exec/s), corpus $(ls "$corpus" | wc -l) inputs")
  fi
done

printf '\n==== fuzzing summary ====\n'
printf '%s\n' "${summary[@]}"
exit "$status"
