#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test: the main build (with the Windows launchers under wine when
# mingw-w64 and wine are present), then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the release packages (made and checked), then each fuzz target
# for a bounded time.
#
# Environment: QV_JOBS (parallel jobs), QV_FUZZ_SECONDS (per fuzz target, default 60; 0 skips),
# QV_SKIP_SANITIZE=1 skips the sanitizer pass.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${QV_JOBS:-$(nproc)}
status=0

stage() { printf '\n==== %s ====\n' "$*"; }

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

stage "tests"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 || status=1

if [ "${QV_SKIP_SANITIZE:-0}" != 1 ]; then
  stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  # The page (QV_WEB) is WebAssembly and browser tests, which the main pass runs already.
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WINDOWS=OFF \
    -DQV_BENCH=OFF -DQV_WEB=OFF >/dev/null
  cmake --build build-sanitize -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize -j "$jobs" --output-on-failure --timeout 900 || status=1
fi

stage "packages"
scripts/package.sh --check || status=1

if [ -x scripts/fuzz.sh ] && [ "${QV_FUZZ_SECONDS:-60}" != 0 ]; then
  stage "fuzzing"
  scripts/fuzz.sh "${QV_FUZZ_SECONDS:-60}" || status=1
fi

exit "$status"
