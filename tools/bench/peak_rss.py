# SPDX-License-Identifier: MIT
"""Peak resident memory of a short-lived program, sampled.

Usage: peak_rss.py [--runs N] -- PROGRAM [ARGUMENT...]

Runs PROGRAM N times (default 11) and, while each run lasts, reads its
/proc/PID/smaps_rollup over and over (the kernel walks the page tables for it,
so each reading is exact). Prints the medians of the runs' peaks: all resident
pages, the anonymous ones (the process's own: heap, stacks, buffers) and the
file-backed ones (the program's and the C library's code and data, shared with
every other process that maps them).

The kernel's own high-water mark, which `/usr/bin/time -f %M` reports, is
brought up to date only now and then, so memory that a program frees again
before it ends (a buffer it unmaps, say) may be missing from it.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys


def sample(pid, program):
    """One reading of the process's resident pages in KiB, or None before its exec."""
    try:
        if os.readlink(f"/proc/{pid}/exe") != program:
            return None
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            text = rollup.read()
    except OSError:
        return None
    fields = {}
    for line in text.splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 2 and parts[1].isdigit():
            fields[parts[0].rstrip(":")] = int(parts[1])
    if "Rss" not in fields:
        return None
    return fields["Rss"], fields["Anonymous"], fields["Rss"] - fields["Anonymous"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no program given")
    found = shutil.which(command[0])
    if found is None:
        parser.error(f"{command[0]}: no such program")
    program = os.path.realpath(found)
    peaks = []
    for _ in range(args.runs):
        run = subprocess.Popen(command, stdout=subprocess.DEVNULL)
        peak = (0, 0, 0)
        while run.poll() is None:
            reading = sample(run.pid, program)
            if reading is not None:
                peak = tuple(max(a, b) for a, b in zip(peak, reading))
        if run.returncode != 0:
            sys.exit(f"{command[0]}: exit status {run.returncode}")
        peaks.append(peak)
    total, anonymous, file_backed = (statistics.median(p[k] for p in peaks) for k in range(3))
    print(f"{os.path.basename(command[0])} peak resident memory, sampled: {total:.0f} KiB "
          f"({anonymous:.0f} anonymous, {file_backed:.0f} file-backed; medians of {args.runs})")


if __name__ == "__main__":
    main()
