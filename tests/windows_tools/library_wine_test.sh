#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# quorvane.dll under wine: qvlibcheck.exe (the calls of 1.1 from C) on every fixture, and the
# example of 1.0.0, built with the header of 1.0.0, listing and extracting from an installer.
# Usage: library_wine_test.sh WINDOWS_BIN FIXTURES_DIR WORK_DIR (the environment gives WINEPREFIX)
set -uo pipefail
bin=$1 fixtures=$2 work=$3
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" LC_ALL=C.UTF-8
rm -rf "$work"
mkdir -p "$work/out"
cp "$bin/quorvane.dll" "$bin/qvlibcheck.exe" "$bin/qvexample10.exe" "$work/"
cp "$fixtures"/*.exe "$fixtures"/*.bin "$work/"
cd "$work" || exit 1
status=0
# wine now and then ends without starting the program (nothing printed): such a run is made again.
run() {
  local attempt out
  for attempt in 1 2 3; do
    out=$(timeout -k 5 300 wine "$@" 2>&1)
    local s=$?
    if [ -n "$out" ] || [ "$s" = 0 ]; then
      printf '%s\n' "$out" | tr -d '\r'
      return "$s"
    fi
  done
  return 1
}
archives=()
for f in *.exe *.bin; do
  case $f in qvlibcheck.exe | qvexample10.exe) ;; *) archives+=("$f") ;; esac
done
out=$(run qvlibcheck.exe out "${archives[@]}") || status=1
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -q ' 0 failed$' || status=1
out=$(run qvexample10.exe installer-compressed.exe 'setup\_qvsetup.exe' setup.out) || status=1
printf '%s\n' "$out" | grep -q 'archive at byte 8480, 3 members' || {
  echo "FAIL: the 1.0.0 example listed: $out"
  status=1
}
[ -s setup.out ] || { echo "FAIL: the 1.0.0 example extracted nothing"; status=1; }
exit "$status"
