#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the page's tests, or the page's benchmark, in headless chromium.
#
#   tests/web/run.sh BUILD_DIR SCRIPT [ARG...]
#
# SCRIPT is run by node (test files under `node --test`, the ARGs, such as --test-name-pattern=X,
# before them) with the environment the tests read: QV_WEB_DIR (the built page),
# QV_CHROMIUM (the browser: $QV_CHROMIUM, else chromium or chromium-browser on PATH),
# QV_NODE_MODULES (playwright-core, installed from package-lock.json into BUILD_DIR/web-tests
# when missing), QV_BIN (the built programs) and QV_FIXTURES (the independent fixtures: given, or
# tests/fixtures).
# Exit status 77 (skipped) when the page was not built, for want of emscripten, when no chromium
# can be found, or when the fixtures are absent.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift

if [ ! -f "$build/web/qvwasm.wasm" ]; then
  echo "skipped: the page was not built ($build/web has no qvwasm.wasm; emscripten missing?)"
  exit 77
fi
chromium=${QV_CHROMIUM:-}
if [ -z "$chromium" ]; then
  for name in chromium chromium-browser; do
    if command -v "$name" >/dev/null; then
      chromium=$(command -v "$name")
      break
    fi
  done
fi
if [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
  echo "skipped: no chromium found (install Debian's chromium, or set QV_CHROMIUM)"
  exit 77
fi

fixtures=${QV_FIXTURES:-$here/../fixtures}
if [ ! -f "$fixtures/manifest.json" ]; then
  echo "fixtures missing at $fixtures (set QV_FIXTURES)" >&2
  exit 1
fi

# The test tools from the npm registry, as the lock file pins them, kept in the build folder.
modules=$build/web-tests
if [ ! -f "$modules/node_modules/playwright-core/package.json" ] ||
   ! cmp -s "$here/package-lock.json" "$modules/package-lock.json"; then
  mkdir -p "$modules"
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  (cd "$modules" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
fi

export QV_WEB_DIR=$build/web QV_CHROMIUM=$chromium QV_NODE_MODULES=$modules/node_modules \
  QV_BIN=$build/bin QV_FIXTURES=$fixtures
script=$1
shift
case "$script" in
  *.test.mjs) exec node --test --test-reporter=spec "$@" "$script" ;;
  *) exec node "$script" "$@" ;;
esac
