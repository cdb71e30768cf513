#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/mkzip.py gives the same bytes for the same content, whatever the files' times, the order
# they were made in, the umask or the folder the tree lies in; entries come sorted, stamped with
# SOURCE_DATE_EPOCH, programs keep their executable mode, and the contents read back whole.
#
# Usage: zip_reproducible.sh SOURCE_DIR WORK_DIR
set -euo pipefail
mkzip=$1/scripts/mkzip.py work=$2
rm -rf "$work"
mkdir -p "$work/one" "$work/two/deeper"

# make_tree DIR ORDER: the same files in the given order (forward or backward).
make_tree() {
  local dir=$1/quorvane-9.9.9-win64 order=$2
  mkdir -p "$dir"
  local names=(README.txt include/quorvane/quorvane.h qvarc.exe "name with blank.txt" z/a.dll)
  [ "$order" = backward ] && names=("z/a.dll" "name with blank.txt" qvarc.exe
                                    include/quorvane/quorvane.h README.txt)
  for n in "${names[@]}"; do
    mkdir -p "$(dirname "$dir/$n")"
    printf 'content of %s\n' "$n" >"$dir/$n"
    head -c 5000 /dev/zero >>"$dir/$n"
  done
  chmod 755 "$dir/qvarc.exe"
}
(umask 022 && make_tree "$work/one" forward)
touch -d '2001-02-03 04:05:06' "$work/one/quorvane-9.9.9-win64/README.txt"
(umask 077 && make_tree "$work/two/deeper" backward)

SOURCE_DATE_EPOCH=1700000000 "$mkzip" "$work/one.zip" "$work/one/quorvane-9.9.9-win64"
sleep 1
SOURCE_DATE_EPOCH=1700000000 "$mkzip" "$work/two.zip" "$work/two/deeper/quorvane-9.9.9-win64"
cmp "$work/one.zip" "$work/two.zip"

python3 - "$work/one.zip" "$work/one/quorvane-9.9.9-win64" <<'PY'
import os, stat, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
assert names == sorted(names), names
assert all(n.startswith("quorvane-9.9.9-win64/") for n in names), names
for info in z.infolist():
    assert info.date_time == (2023, 11, 14, 22, 13, 20), (info.filename, info.date_time)
    mode = info.external_attr >> 16
    if info.filename.endswith("/"):
        assert stat.S_ISDIR(mode) and stat.S_IMODE(mode) == 0o755, info.filename
        continue
    want = 0o755 if info.filename.endswith("qvarc.exe") else 0o644
    assert stat.S_IMODE(mode) == want, (info.filename, oct(mode))
    rel = info.filename.split("/", 1)[1]
    with open(os.path.join(sys.argv[2], rel), "rb") as f:
        assert z.read(info) == f.read(), info.filename
assert z.testzip() is None
print(f"{len(names)} entries, sorted, stamped, modes and contents as made")
PY
rm -rf "$work"
