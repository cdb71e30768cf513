#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the page (libquorvane for WebAssembly and the files of web/) into build/web and serves
# it on 127.0.0.1, printing the address to open. Stop it with Ctrl-C.
# Usage: scripts/web.sh [PORT]   (default: a free port)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v emcmake >/dev/null && command -v node >/dev/null || scripts/setup.sh

cmake -S . -B build >/dev/null
cmake --build build --target web -j "${QV_JOBS:-$(nproc)}"
exec node web/serve.mjs build/web --port "${1:-0}"
