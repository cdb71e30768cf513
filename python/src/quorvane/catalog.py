# SPDX-License-Identifier: MIT
"""The catalogue of a collection: every member of every archive under some paths, as JSON lines.

    python3 -m quorvane.catalog PATH... -o OUT.jsonl [--workers N | --scheduler ADDRESS]

walks the paths as ``qvarc scan`` does (folders recursively, in name order, without following a
link out of the tree), and writes one JSON object per member: the keys of a member in
``qvarc list --json --hash sha256`` plus ``file``, ``archive_offset``, ``setup`` (the name of
the member the launcher starts, or null) and ``program`` (that member's kind of program in the
words of ``qvarc info``, or null). A file that holds no archive or cannot be read gives one object with ``file``
and ``error``. The files are split over the workers of a dask.distributed cluster: an existing
one (``--scheduler``), or a local one of ``--workers`` processes; each worker opens and hashes
its files with the library.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import stat
import sys
import tempfile
import time
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, TextIO, Tuple

import quorvane

# Members up to this size are read whole and hashed; longer ones are hashed block by block.
_WHOLE_READ_LIMIT = 64 << 20


def walk(paths: Sequence[str]) -> Iterator[str]:
    """The files below `paths`, in the order given and in name order inside folders. A
    symbolic link is followed only when it points to a file inside the folder walked."""
    for path in paths:
        try:
            info = os.stat(path)
        except OSError:
            yield path  # its record says why it cannot be read
            continue
        if not stat.S_ISDIR(info.st_mode):
            yield path
            continue
        root = os.path.realpath(path)
        for folder, subfolders, files in os.walk(path, followlinks=False):
            subfolders.sort()
            for name in sorted(files):
                full = os.path.join(folder, name)
                if os.path.islink(full):
                    target = os.path.realpath(full)
                    if os.path.commonpath([root, target]) != root or not os.path.isfile(target):
                        continue
                elif not os.path.isfile(full):
                    continue  # a device or a pipe
                yield full


def _sha256(archive: quorvane.Archive, member: quorvane.Member) -> str:
    if member.size <= _WHOLE_READ_LIMIT:
        return hashlib.sha256(archive.read(member)).hexdigest()
    digest = hashlib.sha256()
    with archive.open(member) as stream:
        while True:
            piece = stream.read(_WHOLE_READ_LIMIT // 16)
            if not piece:
                break
            digest.update(piece)
    return digest.hexdigest()


def _datetime_text(member: quorvane.Member) -> str:
    from quorvane import _core
    return "%04u-%02u-%02u %02u:%02u:%02u" % _core.split_dos_datetime(member.dos_datetime)


def catalog_file(path: str, offset: Any = None, codepage: Any = None) -> List[Dict[str, Any]]:
    """The records of one file: one per member, or one with the error."""
    try:
        archive = quorvane.open(path, offset=offset, codepage=codepage)
    except (OSError, quorvane.Error) as e:
        message = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        return [{"file": path, "error": message}]
    records = []
    with archive:
        setup = archive.setup_member
        program = archive.setup_program
        for m in archive:
            record: Dict[str, Any] = {
                "file": path,
                "archive_offset": archive.offset,
                "name": m.name,
                "original_size": m.size,
                "packed_size": m.packed_size,
                "method": "compressed" if m.compressed else "stored",
                "flags": m.flags,
                "dos_datetime": m.dos_datetime,
                "datetime": _datetime_text(m),
                "offset": m.header_offset,
                "launcher_starts": m.launcher_starts,
            }
            try:
                record["sha256"] = _sha256(archive, m)
            except quorvane.Error as e:
                record["sha256"] = None
                record["damage"] = e.detail or e.message  # as qvarc list --json says it
                record["error"] = str(e)
            record["setup"] = setup.name if setup is not None else None
            record["program"] = program
            records.append(record)
        if not archive.complete and not records:
            records.append({"file": path, "archive_offset": archive.offset,
                            "error": archive.problem})
    return records


def catalog_batch(paths: Sequence[str], offset: Any = None,
                  codepage: Any = None) -> Tuple[List[Dict[str, Any]], int]:
    """The records of several files, and the member bytes hashed (a task of one worker)."""
    records: List[Dict[str, Any]] = []
    for path in paths:
        records.extend(catalog_file(path, offset, codepage))
    size = sum(r.get("original_size", 0) for r in records if r.get("sha256"))
    return records, size


def batches(files: Sequence[str], workers: int) -> List[List[str]]:
    """Splits the files into batches: several per worker, so that a slow file does not hold the
    others back, and not more than 64 files each, so that results come back as they go."""
    if not files:
        return []
    count = max(1, min(len(files), max(4 * workers, (len(files) + 63) // 64)))
    size = (len(files) + count - 1) // count
    return [list(files[i:i + size]) for i in range(0, len(files), size)]


def _offset_arg(text: str) -> Any:
    if text == "auto":
        return "auto"
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("an offset is a byte position or 'auto'") from None
    if value < 0:
        raise argparse.ArgumentTypeError("an offset is a byte position or 'auto'")
    return value


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python3 -m quorvane.catalog",
        description="Catalogue every member of every archive and installer under PATHs, one "
                    "JSON object per line, on a dask.distributed cluster.")
    p.add_argument("paths", nargs="+", metavar="PATH", help="files and folders to walk")
    p.add_argument("-o", "--output", required=True, metavar="OUT.jsonl",
                   help="where the JSON lines go ('-': standard output)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="an existing Dask scheduler (tcp://HOST:PORT, or a scheduler file)")
    where.add_argument("--workers", type=int, default=None, metavar="N",
                       help="a local cluster of N worker processes (default: the CPUs)")
    p.add_argument("--offset", type=_offset_arg, default=None, metavar="N|auto",
                   help="where the archive starts (default: 0, then 8480; auto: any position)")
    p.add_argument("--codepage", default=None, metavar="CP",
                   help="the code page of the stored names (default 1252)")
    p.add_argument("-q", "--quiet", action="store_true", help="no summary on standard error")
    return p


def _client(args: argparse.Namespace) -> Tuple[Any, Any]:
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        sys.exit("quorvane.catalog: needs dask.distributed (Debian's python3-distributed, seen "
                 "from a virtual environment made with --system-site-packages)")
    if args.scheduler:
        if os.path.isfile(args.scheduler):
            return Client(scheduler_file=args.scheduler), None  # type: ignore[no-untyped-call]
        return Client(args.scheduler), None  # type: ignore[no-untyped-call]
    workers = args.workers or os.cpu_count() or 1
    cluster = LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
        silence_logs=40)
    return Client(cluster), cluster  # type: ignore[no-untyped-call]


def _write(out: TextIO, records: Iterable[Dict[str, Any]]) -> None:
    for r in records:
        out.write(json.dumps(r, ensure_ascii=False))
        out.write("\n")


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    if args.workers is not None and args.workers < 1:
        _parser().error("--workers needs at least 1")
    codepage = args.codepage
    if codepage is not None and codepage.isdigit():
        codepage = int(codepage)
    files = list(walk(args.paths))

    # The tasks are this module's functions by reference, so that workers import them.
    from quorvane import catalog as tasks

    temp: Optional[str] = None
    if args.output == "-":
        out: TextIO = sys.stdout
    else:
        folder = os.path.dirname(os.path.abspath(args.output))
        fd, temp = tempfile.mkstemp(dir=folder, prefix=".catalog.", suffix=".tmp")
        out = os.fdopen(fd, "w", encoding="utf-8")
    client, cluster = None, None
    try:
        client, cluster = _client(args)
        workers = max(1, len(client.scheduler_info().get("workers", {})))
        start = time.monotonic()
        futures = client.map(tasks.catalog_batch, batches(files, workers), offset=args.offset,
                             codepage=codepage, pure=False)
        members = errors = 0
        hashed = 0
        for future in futures:  # in order: the output is the same whatever the cluster
            records, size = future.result()
            _write(out, records)
            hashed += size
            members += sum(1 for r in records if "name" in r)
            errors += sum(1 for r in records if "error" in r)
        seconds = time.monotonic() - start
        if temp is not None:
            out.close()
            os.chmod(temp, 0o666 & ~_umask())
            os.replace(temp, args.output)
            temp = None
        if not args.quiet:
            print(f"catalogued {len(files)} files, {members} members, {errors} errors, "
                  f"{hashed / 1048576:.1f} MiB hashed in {seconds:.2f} s on {workers} workers "
                  f"({hashed / 1048576 / seconds if seconds else 0:.1f} MiB/s)", file=sys.stderr)
    finally:
        if temp is not None:
            out.close()
            os.unlink(temp)
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    return 0


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    sys.exit(main())
