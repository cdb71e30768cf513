#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: run.sh SOURCE_DIR BUILD_DIR FIXTURES_DIR [PYTEST ARGS...]
# Makes a fresh virtual environment of Debian's Python beside the build, installs the package
# into it with the documented command (offline, no build isolation), using BUILD_DIR's static
# libquorvane, and runs the package's tests in it with no LD_LIBRARY_PATH.
set -euo pipefail
source_dir=$1 build_dir=$2 fixtures=$3
shift 3
python=/usr/bin/python3
if ! "$python" -c 'import pybind11, pytest, distributed, venv' 2>/dev/null; then
  echo "skipped: Debian's python3-pybind11, python3-pytest, python3-distributed and python3-venv are needed"
  exit 77
fi
venv=$build_dir/python-venv
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
QUORVANE_BUILD_DIR=$build_dir "$venv/bin/pip" install --quiet --no-build-isolation --no-index \
  --disable-pip-version-check "$source_dir/python"
cd "$build_dir"
unset LD_LIBRARY_PATH PYTHONPATH
export QV_FIXTURES=$fixtures QV_SOURCE=$source_dir QV_BIN=${QV_BIN:-$build_dir/bin}
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$source_dir/tests/python" "$@"
