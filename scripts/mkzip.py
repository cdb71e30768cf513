#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes a reproducible .zip of a folder.

Usage: scripts/mkzip.py OUT.zip DIR

The archive holds DIR itself as its one top folder, entries sorted by name, every entry stamped
with SOURCE_DATE_EPOCH (default 1980-01-01, the earliest time a zip can hold) in UTC, modes 0755
for folders and programs and 0644 for other files, and no extra fields: the same folder gives the
same bytes whenever and wherever it is zipped.
"""
import os
import stat
import sys
import time
import zipfile

ZIP_EPOCH = 315532800  # 1980-01-01T00:00:00Z


def entry(name, date_time, mode):
    info = zipfile.ZipInfo(name, date_time)
    info.create_system = 3  # Unix, so the modes below count
    info.external_attr = mode << 16
    if stat.S_ISDIR(mode):
        info.external_attr |= 0x10  # MS-DOS folder bit
    else:
        info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main(out, folder):
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", ZIP_EPOCH)), ZIP_EPOCH)
    date_time = time.gmtime(epoch)[:6]
    folder = os.path.normpath(folder)
    top = os.path.basename(folder)
    paths = []
    for root, dirs, files in os.walk(folder):
        rel = os.path.relpath(root, os.path.dirname(folder))
        paths.append((rel.replace(os.sep, "/") + "/", root))
        for name in files:
            paths.append((f"{rel}/{name}".replace(os.sep, "/"), os.path.join(root, name)))
    paths.sort()
    temp = out + ".part"
    with zipfile.ZipFile(temp, "w", compresslevel=9) as z:
        for name, path in paths:
            st = os.lstat(path)
            if stat.S_ISDIR(st.st_mode):
                z.writestr(entry(name, date_time, stat.S_IFDIR | 0o755), b"")
            elif stat.S_ISREG(st.st_mode):
                mode = 0o755 if st.st_mode & stat.S_IXUSR else 0o644
                with open(path, "rb") as f:
                    z.writestr(entry(name, date_time, stat.S_IFREG | mode), f.read())
            else:
                raise SystemExit(f"mkzip: {path}: neither a file nor a folder")
    os.replace(temp, out)
    print(f"{out}: {len(paths)} entries under {top}/")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    main(sys.argv[1], sys.argv[2])
