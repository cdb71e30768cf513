# SPDX-License-Identifier: MIT
"""Measures the catalogue's throughput on a made-up collection for several worker counts.

    python3 python/bench/catalog_throughput.py DIR [--files 240] [--workers 1 2 4] [--runs 3]

Makes DIR (once) with installers written by quorvane.Writer: each holds a setup program and
members of text- and executable-like content, compressed at the default level. Then runs
`python3 -m quorvane.catalog DIR -o OUT --workers N` for each N and prints, per run, the wall
time of the whole command (cluster start included) and the catalogue's own figure (walking,
opening, decoding and hashing, from the first task to the last result).
"""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import time

import quorvane

WORDS = ("setup install program file data windows system driver disk version copy "
         "readme license help update config network printer font sound video").split()


def text(rng: random.Random, size: int) -> bytes:
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12))) + "\r\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def program(rng: random.Random, size: int) -> bytes:
    # Code-like: short repeated runs with small changes, some random tables.
    chunks = [bytes(rng.getrandbits(8) for _ in range(64)) for _ in range(32)]
    out = bytearray(b"MZ")
    while len(out) < size:
        if rng.random() < 0.1:
            out += os.urandom(rng.randint(16, 256))
        else:
            c = bytearray(rng.choice(chunks))
            c[rng.randrange(len(c))] = rng.getrandbits(8)
            out += c
    return bytes(out[:size])


def make_installer(path: str, seed: int) -> int:
    rng = random.Random(seed)
    total = 0
    with quorvane.Writer(path, installer=True) as w:
        size = rng.randint(100_000, 600_000)
        w.add("_qvsetup.exe", program(rng, size))
        total += size
        for i in range(rng.randint(2, 6)):
            size = rng.randint(20_000, 800_000)
            data = text(rng, size) if i % 2 else program(rng, size)
            w.add(f"FILES\\PART{i}.{'TXT' if i % 2 else 'DLL'}", data)
            total += size
    return total


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--files", type=int, default=240)
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    paths = [os.path.join(args.dir, f"disk{i // 40:02d}", f"SETUP{i:04d}.EXE")
             for i in range(args.files)]
    todo = [(p, i) for i, p in enumerate(paths) if not os.path.exists(p)]
    for p_ in {os.path.dirname(p) for p in paths}:
        os.makedirs(p_, exist_ok=True)
    if todo:
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            made = sum(pool.map(lambda t: make_installer(*t), todo))
        print(f"made {len(todo)} installers, {made / 1048576:.0f} MiB of members, in "
              f"{time.monotonic() - start:.1f} s", file=sys.stderr)
    size = sum(os.path.getsize(p) for p in paths)
    print(f"collection: {len(paths)} files, {size / 1048576:.0f} MiB on disk")
    out = os.path.join(args.dir, "..", "catalog-bench.jsonl")
    for workers in args.workers:
        for run in range(args.runs):
            start = time.monotonic()
            r = subprocess.run([sys.executable, "-m", "quorvane.catalog", args.dir, "-o", out,
                                "--workers", str(workers)], capture_output=True, text=True)
            wall = time.monotonic() - start
            if r.returncode != 0:
                print(r.stderr, file=sys.stderr)
                return 1
            figure = re.search(r"([0-9.]+) MiB hashed in ([0-9.]+) s .*\(([0-9.]+) MiB/s\)",
                               r.stderr)
            mib, seconds, rate = figure.groups()
            print(f"workers {workers} run {run + 1}: wall {wall:.2f} s, catalogue {seconds} s, "
                  f"{mib} MiB of members at {rate} MiB/s, "
                  f"{len(paths) / float(seconds):.0f} files/s")
    os.unlink(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
