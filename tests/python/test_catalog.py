# SPDX-License-Identifier: MIT
"""The catalogue on a local Dask cluster of two workers, against qvarc list --json."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import quorvane

pytest.importorskip("distributed")


def qvarc_members(qvarc, file):
    """qvarc's JSON listing of one file, with each member's SHA-256."""
    return json.loads(qvarc("list", "--json", "--hash", "sha256", str(file), check=False).stdout)


def test_catalog_on_two_workers_against_qvarc(fixtures, manifest, qvarc, tmp_path):
    tree = tmp_path / "collection"
    (tree / "disk1").mkdir(parents=True)
    (tree / "disk2" / "deep").mkdir(parents=True)
    for i, entry in enumerate(manifest):
        shutil.copy(fixtures / entry["file"], tree / ("disk1" if i % 2 else "disk2/deep"))
    (tree / "disk1" / "notes.txt").write_text("not an archive\n")
    (tree / "disk1" / "empty").write_bytes(b"")
    with quorvane.Writer(tree / "disk2" / "MADE.EXE", installer=True) as w:
        w.add("_qvsetup.exe", b"MZ" + bytes(3000))
        w.add("DATA\\BIG.BIN", os.urandom(200000))
    # A damaged member (its first block's length over the limit) and a cut one.
    whole = (fixtures / "installer-compressed.exe").read_bytes()
    with quorvane.open(whole) as archive:
        start = archive[1].data_offset
    (tree / "disk2" / "BAD.EXE").write_bytes(whole[:start] + b"\xff\x7f" + whole[start + 2:])
    (tree / "disk2" / "CUT.EXE").write_bytes(whole[:start + 1000])
    os.symlink("/etc/passwd", tree / "disk1" / "outside")  # a link out of the tree: not followed
    os.symlink("../disk2/MADE.EXE", tree / "disk1" / "inside.exe")  # inside it: followed
    out = tmp_path / "catalog.jsonl"
    result = subprocess.run(
        [sys.executable, "-m", "quorvane.catalog", str(tree), str(tmp_path / "missing"),
         "-o", str(out), "--workers", "2"],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "on 2 workers" in result.stderr
    records = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]

    assert {r["program"] for r in records if r["file"].endswith("MADE.EXE")} == {"dos"}
    files = sorted({r["file"] for r in records})
    expected_files = sorted(
        [str(p) for p in tree.rglob("*") if p.is_file() and p.name != "outside"] +
        [str(tmp_path / "missing")])
    assert files == expected_files
    # The output follows the walk: folders in name order, the given paths in their order.
    order = list(dict.fromkeys(r["file"] for r in records))
    assert order == sorted(order[:-1]) + [str(tmp_path / "missing")]

    for file in files:
        mine = [r for r in records if r["file"] == file]
        try:
            archive = quorvane.open(file)
        except (OSError, quorvane.Error):
            assert len(mine) == 1 and set(mine[0]) == {"file", "error"}, mine
            assert mine[0]["error"]
            continue
        listing = qvarc_members(qvarc, file)
        assert len(mine) == len(listing["members"]) == len(archive)
        setup = archive.setup_member
        for record, member in zip(mine, listing["members"]):
            for key, value in member.items():
                assert record[key] == value, (file, key)
            assert record["archive_offset"] == listing["archive_offset"]
            assert record["setup"] == (setup.name if setup else None)
            setup_json = [m for m in listing["members"] if m["launcher_starts"]]
            assert record["program"] == (setup_json[0]["program"] if setup_json else None)
            if record["sha256"] is None:
                assert record["damage"] and record["error"].endswith(record["damage"])
                continue
            assert record["sha256"] == hashlib.sha256(archive.read(record["name"])).hexdigest()
        archive.close()
    for entry in manifest:
        for member in entry["members"]:
            assert any(r.get("sha256") == member["sha256"] and r["name"] == member["name"]
                       for r in records)


def test_catalog_to_standard_output_on_one_worker(fixtures):
    result = subprocess.run(
        [sys.executable, "-m", "quorvane.catalog", str(fixtures / "plain-archive.bin"),
         "-o", "-", "--workers", "1", "-q"],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    names = [json.loads(line)["name"] for line in result.stdout.splitlines()]
    assert names == ["README.TXT", "DATA\\TABLE.DAT"]
    bad = subprocess.run([sys.executable, "-m", "quorvane.catalog", "x", "-o", "-",
                          "--workers", "0"], capture_output=True, text=True)
    assert bad.returncode == 2 and "--workers" in bad.stderr


def test_catalog_on_a_scheduler_and_workers_started_as_the_manual_says(fixtures, tmp_path):
    # The scheduler and the workers as separate processes, found through a scheduler file.
    schedule = tmp_path / "scheduler.json"
    started = []
    try:
        started.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", "0", "--no-dashboard", "--scheduler-file", str(schedule)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 60
        while not schedule.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert schedule.exists(), "the scheduler did not start"
        started.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
             str(schedule), "--nworkers", "2", "--nthreads", "1", "--no-dashboard"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        out = tmp_path / "out.jsonl"
        while time.monotonic() < deadline:
            result = subprocess.run(
                [sys.executable, "-m", "quorvane.catalog", str(fixtures / "installer-stored.exe"),
                 "-o", str(out), "--scheduler", str(schedule)],
                capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, result.stderr
            if "on 2 workers" in result.stderr:
                break
            time.sleep(0.5)  # the workers are still joining
        assert "on 2 workers" in result.stderr
    finally:
        for process in reversed(started):
            process.terminate()
        for process in reversed(started):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    (record,) = [json.loads(line) for line in out.read_text().splitlines()]
    assert record["setup"] == "_QVSETUP.EXE" and record["archive_offset"] == 8480
