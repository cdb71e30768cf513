#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole job in one command: builds the launcher and the writer, makes a sample installer whose
# setup member is a small program of this project, runs the launcher on it with a Windows
# directory inside the build tree and a runner that shows what was started, and prints what
# happened.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --minimal

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qvlaunch qvwrite qvdemo-setup >/dev/null

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/windows" "$demo/content"
cp build/bin/qvdemo-setup "$demo/content/_QVSETUP.EXE"
printf 'Thank you for installing the demo product.\n' > "$demo/content/README.TXT"
installer="$demo/Demo Installer.exe"
build/bin/qvwrite -o "$installer" --installer --date 1994-06-01T12:00:00 \
  "README.TXT=$demo/content/README.TXT" "SETUP\\_QVSETUP.EXE=$demo/content/_QVSETUP.EXE" >/dev/null

echo "Installer: $installer ($(stat -c %s "$installer") bytes; archive from byte 8480)"
echo "Windows directory: $demo/windows"
echo
echo "Running: qvlaunch \"$installer\""
set +e
WINDIR="$PWD/$demo/windows" QVLAUNCH_RUNNER="$PWD/tools/demo/show-runner.sh" \
  build/bin/qvlaunch "$PWD/$installer"
code=$?
set -e
echo "  [launcher] exit code $code"

# The launcher does not wait for the program it started: wait for its note.
for _ in $(seq 50); do
  [ -e "$demo/windows/_QVSETUP.EXE.ran" ] && break
  sleep 0.1
done
echo
echo "The Windows directory now holds:"
ls -l --time-style="+%Y-%m-%d %H:%M:%S" "$demo/windows" | tail -n +2 | sed "s/^/  /"
if [ -e "$demo/windows/_QVSETUP.EXE.ran" ]; then
  echo
  echo "The setup program ran and received the installer's path: $(cat "$demo/windows/_QVSETUP.EXE.ran")"
fi

echo
echo "And an installer without a setup program:"
build/bin/qvwrite -o "$demo/No Setup.exe" --installer "README.TXT=$demo/content/README.TXT" >/dev/null
set +e
WINDIR="$PWD/$demo/windows" QVLAUNCH_RUNNER="$PWD/tools/demo/show-runner.sh" \
  build/bin/qvlaunch "$PWD/$demo/No Setup.exe" 2>&1 | sed 's/^/  [message box] /'
echo "  [launcher] exit code ${PIPESTATUS[0]}"
