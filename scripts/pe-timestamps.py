#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Lists every time stamp a Windows PE image carries and fails when one is not zero.

Usage: scripts/pe-timestamps.py IMAGE...

A reproducible build leaves no time of building in an image: the file header's TimeDateStamp,
and the stamps of the export, resource and debug directories, are all zero. Exit status: 0 all
zero, 1 a stamp is set, 2 a file is not a PE image.
"""
import struct
import sys


class NotPE(Exception):
    pass


def stamps(data):
    """Yields (where, value) for every time stamp field of the image."""
    if data[:2] != b"MZ" or len(data) < 64:
        raise NotPE("no MZ header")
    (pe,) = struct.unpack_from("<I", data, 60)
    if data[pe : pe + 4] != b"PE\0\0":
        raise NotPE("no PE signature")
    coff = pe + 4
    sections_count, stamp = struct.unpack_from("<HI", data, coff + 2)
    (optional_size,) = struct.unpack_from("<H", data, coff + 16)
    yield "file header", stamp
    optional = coff + 20
    (magic,) = struct.unpack_from("<H", data, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    (directory_count,) = struct.unpack_from("<I", data, directories - 4)

    sections = []
    table = optional + optional_size
    for i in range(sections_count):
        entry = table + 40 * i
        vsize, vaddr, raw_size, raw_at = struct.unpack_from("<IIII", data, entry + 8)
        sections.append((vaddr, max(vsize, raw_size), raw_at))

    def file_offset(rva):
        for vaddr, size, raw_at in sections:
            if vaddr <= rva < vaddr + size:
                return raw_at + rva - vaddr
        raise NotPE(f"address {rva:#x} lies in no section")

    def directory(index):
        if index >= directory_count:
            return 0, 0
        return struct.unpack_from("<II", data, directories + 8 * index)

    rva, size = directory(0)  # exports: TimeDateStamp at +4
    if size:
        yield "export directory", struct.unpack_from("<I", data, file_offset(rva) + 4)[0]
    rva, size = directory(2)  # resources: TimeDateStamp at +4
    if size:
        yield "resource directory", struct.unpack_from("<I", data, file_offset(rva) + 4)[0]
    rva, size = directory(6)  # debug: entries of 28 bytes, TimeDateStamp at +4
    if size:
        at = file_offset(rva)
        for i in range(size // 28):
            yield f"debug entry {i}", struct.unpack_from("<I", data, at + 28 * i + 4)[0]


def main(paths):
    status = 0
    for path in paths:
        try:
            with open(path, "rb") as f:
                found = list(stamps(f.read()))
        except (OSError, NotPE, struct.error) as e:
            print(f"{path}: not a PE image ({e})", file=sys.stderr)
            status = max(status, 2)
            continue
        set_ones = [(where, value) for where, value in found if value]
        for where, value in set_ones:
            print(f"{path}: {where} has time stamp {value:#010x}", file=sys.stderr)
        if set_ones:
            status = max(status, 1)
        else:
            print(f"{path}: no time stamps ({', '.join(where for where, _ in found)})")
    return status


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
