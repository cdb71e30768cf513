# SPDX-License-Identifier: MIT
"""Reading: every way to open, the index against the manifest and qvarc, bytes, streams,
extraction, check, errors."""
import datetime
import hashlib
import io
import json
import os
import pathlib
import threading
import time

import pytest

import quorvane


def fixture_files(manifest):
    return [entry["file"] for entry in manifest]


def test_every_fixture_matches_the_manifest_and_qvarc(fixtures, manifest, qvarc):
    for entry in manifest:
        path = fixtures / entry["file"]
        listing = json.loads(qvarc("list", "--json", str(path)).stdout)
        with quorvane.open(path) as archive:
            assert archive.offset == entry["archive_offset"] == listing["archive_offset"]
            assert len(archive) == len(entry["members"]) == listing["member_count"]
            assert archive.complete and archive.problem is None
            for member, expected, listed in zip(archive, entry["members"], listing["members"]):
                assert member.name == expected["name"] == listed["name"]
                assert member.raw_name == expected["name"].encode("cp1252")
                assert member.flags == expected["flags"]
                assert member.compressed == bool(expected["flags"] & 1)
                assert member.size == expected["original_size"]
                assert member.packed_size == expected["packed_size"]
                assert member.dos_datetime == expected["dos_datetime"] == listed["dos_datetime"]
                assert member.datetime == datetime.datetime.strptime(listed["datetime"],
                                                                     "%Y-%m-%d %H:%M:%S")
                assert member.launcher_starts == listed["launcher_starts"]
                if member.launcher_starts:
                    assert member.program == listed["program"] == archive.setup_program
                data = archive.read(member)
                assert hashlib.sha256(data).hexdigest() == expected["sha256"]
            starts = [m for m in archive if m.launcher_starts]
            assert archive.setup_member == (starts[0] if starts else None)
            if listing["setup_index"] is None:
                assert archive.setup_member is None
            else:
                assert archive.setup_member.index == listing["setup_index"]
            assert archive.check() == {}


def test_extractall_gives_qvarcs_bytes_and_times(fixtures, manifest, qvarc, tmp_path):
    for entry in manifest:
        path = fixtures / entry["file"]
        ours, theirs = tmp_path / (entry["file"] + ".py"), tmp_path / (entry["file"] + ".qvarc")
        with quorvane.open(path) as archive:
            written = archive.extractall(ours)
        qvarc("extract", "-d", str(theirs), str(path))
        files = sorted(p.relative_to(theirs) for p in theirs.rglob("*") if p.is_file())
        assert sorted(pathlib.Path(p).relative_to(ours) for p in written) == files
        for relative in files:
            a, b = ours / relative, theirs / relative
            assert a.read_bytes() == b.read_bytes(), relative
            assert a.stat().st_mtime == b.stat().st_mtime, relative


@pytest.mark.parametrize("kind", ["str", "pathlib", "bytes", "bytearray", "memoryview",
                                  "BytesIO", "file", "pipe"])
def test_every_kind_of_source(fixtures, kind):
    path = fixtures / "installer-compressed.exe"
    data = path.read_bytes()
    if kind == "pipe":
        r, w = os.pipe()
        threading.Thread(target=lambda: (os.write(w, data), os.close(w)), daemon=True).start()
        source = open(r, "rb", buffering=0)
    else:
        source = {"str": lambda: str(path), "pathlib": lambda: path, "bytes": lambda: data,
                  "bytearray": lambda: bytearray(data), "memoryview": lambda: memoryview(data),
                  "BytesIO": lambda: io.BytesIO(data), "file": lambda: open(path, "rb")}[kind]()
    with quorvane.open(source) as archive:
        assert archive.offset == 8480
        assert [m.name for m in archive] == ["README.TXT", "SETUP\\_QVSETUP.EXE", "_qvsetup.exe"]
        assert hashlib.sha256(archive.read("setup\\_qvsetup.exe")).hexdigest() == \
            "b4a69e149c330720d320549ddcce705d996be202d5fac0a0df270c0428f403fd"
    assert archive.closed
    if hasattr(source, "close"):
        source.close()


def test_a_bytearray_changed_after_the_open_does_not_change_the_archive(fixtures):
    data = bytearray((fixtures / "plain-archive.bin").read_bytes())
    with quorvane.open(data) as archive:
        expected = hashlib.sha256((fixtures / "plain-archive.bin").read_bytes()).hexdigest()
        data[:] = b"\0" * len(data)
        assert archive.read(1) == quorvane.open(fixtures / "plain-archive.bin").read(1)
        assert expected


def test_offsets(fixtures):
    path = fixtures / "installer-stored.exe"
    assert quorvane.open(path, offset=8480).offset == 8480
    with pytest.raises(quorvane.Error) as e:
        quorvane.open(path, offset=0)
    assert e.value.code == 20 and e.value.message == "not an archive"
    assert str(e.value) == f"not an archive: {e.value.detail}" and "byte 0" in e.value.detail
    # An archive behind a front of another size: the default finds nothing, "auto" searches.
    moved = b"MZ" + b"\x55" * 1000 + (fixtures / "plain-archive.bin").read_bytes()
    with pytest.raises(quorvane.Error):
        quorvane.open(moved)
    assert quorvane.open(moved, offset=1002).offset == 1002
    for source in [moved, io.BytesIO(moved)]:
        with quorvane.open(source, offset="auto") as archive:
            assert archive.offset == 1002 and len(archive) == 2
    assert quorvane.open(fixtures / "installer-stored.exe", offset="auto").offset == 8480


def test_lookup_by_name(fixtures):
    with quorvane.open(fixtures / "installer-compressed.exe") as archive:
        assert archive["SETUP\\_QVSETUP.EXE"].index == 1
        assert archive["setup/_qvsetup.exe"].index == 1  # either separator, case ignored
        assert archive["_QVSETUP.EXE"].index == 2  # the whole name, not the launcher's rule
        assert archive[0].name == "README.TXT"
        assert "readme.txt" in archive and "*.TXT" not in archive
        for missing in ["*.*", "README", "SETUP", "_qvsetup.ex"]:
            with pytest.raises(KeyError):
                archive[missing]
        assert archive.get("nothing") is None


def test_the_first_of_equal_names(tmp_path):
    path = tmp_path / "twice.qva"
    with quorvane.Writer(path) as w:
        w.add("A.TXT", b"first")
        w.add("a.txt", b"second")
    with quorvane.open(path) as archive:
        assert archive.read("A.txt") == b"first"


@pytest.mark.parametrize("piece", [1, 7, 65536])
def test_the_stream_in_pieces_against_read(fixtures, piece):
    with quorvane.open(fixtures / "installer-far-matches.exe") as archive:
        for member in archive:
            whole = archive.read(member)
            with archive.open(member) as stream:
                assert isinstance(stream, io.RawIOBase)
                assert stream.readable() and not stream.seekable()
                with pytest.raises(OSError):
                    stream.seek(0)
                parts = []
                while True:
                    part = stream.read(piece)
                    if not part:
                        break
                    assert len(part) <= piece
                    parts.append(part)
                assert b"".join(parts) == whole
            buffered = io.BufferedReader(archive.open(member.name))
            assert buffered.read() == whole


@pytest.mark.parametrize("kind", ["path", "bytes", "file"])
def test_streams_read_while_the_archive_is_used(fixtures, kind):
    path = fixtures / "plain-archive.bin"
    source = {"path": lambda: path, "bytes": path.read_bytes, "file": lambda: open(path, "rb")}
    archive = quorvane.open(source[kind]())
    first, second = archive.open(0), archive.open(1)
    a = first.read(100)
    whole = archive.read(1)
    assert second.read() == whole
    expected = archive.read(0)
    archive.close()  # a stream reads on through a handle of its own
    assert a + first.read() == expected
    first.close()
    with pytest.raises(ValueError):
        first.read(1)
    # Streams left half read, closed or not, end their decoding.
    with quorvane.open(source[kind]()) as archive:
        for i in range(50):
            stream = archive.open(i % 2)
            stream.read(i * 100)
            if i % 3:
                stream.close()
        del stream


def test_a_damaged_member(fixtures, tmp_path, qvarc):
    data = bytearray((fixtures / "plain-archive.bin").read_bytes())
    with quorvane.open(bytes(data)) as archive:
        member = archive["README.TXT"]
    # Bytes in the middle of the compressed member's blocks.
    for i in range(member.data_offset + 100, member.data_offset + 140):
        data[i] ^= 0x5A
    path = tmp_path / "damaged.bin"
    path.write_bytes(data)
    with quorvane.open(path) as archive:
        damaged = archive.check()
        assert list(damaged) == ["README.TXT"]
        with pytest.raises(quorvane.Error) as e:
            archive.read("README.TXT")
        assert e.value.code >= 30 and e.value.detail and e.value.detail in str(e.value)
        assert archive.read("DATA\\TABLE.DAT") == quorvane.open(
            fixtures / "plain-archive.bin").read(1)
        with pytest.raises(quorvane.Error):
            archive.open(0).read()
        out = tmp_path / "out"
        with pytest.raises(quorvane.Error) as e:
            archive.extractall(out)
        assert (out / "DATA" / "TABLE.DAT").is_file() and not (out / "README.TXT").exists()
    lines = qvarc("test", str(path), check=False).stdout.splitlines()
    assert f"README.TXT: {damaged['README.TXT']}" in lines


def test_a_truncated_archive(fixtures):
    data = (fixtures / "plain-archive.bin").read_bytes()
    with quorvane.open(data[:-100]) as archive:
        assert not archive.complete and archive.problem
        assert [m.name for m in archive] == ["README.TXT", "DATA\\TABLE.DAT"]
        assert list(archive.check()) == ["DATA\\TABLE.DAT"]


def test_errors(fixtures, tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        quorvane.open(tmp_path / "missing.exe")
    assert str(tmp_path / "missing.exe") in str(e.value)
    with pytest.raises((IsADirectoryError, quorvane.Error)):
        quorvane.open(tmp_path)
    with pytest.raises(quorvane.Error) as e:
        quorvane.open(b"not an archive at all")
    assert isinstance(e.value, Exception) and not isinstance(e.value, quorvane.UnsafeName)
    assert e.value.code == 20 and e.value.message == "not an archive"
    with pytest.raises(quorvane.Error) as e:
        quorvane.open(fixtures / "plain-archive.bin", codepage=12345)
    assert e.value.code == 3
    with pytest.raises(TypeError):
        quorvane.open(12)
    archive = quorvane.open(fixtures / "plain-archive.bin")
    other = quorvane.open(fixtures / "plain-archive.bin")
    with pytest.raises(ValueError):
        archive.read(other[0])
    archive.close()
    with pytest.raises(ValueError):
        archive.read(0)
    with pytest.raises(IndexError):
        other.read(5)


def test_extract_refuses_unsafe_names_and_keeps_files(tmp_path):
    # A writer may refuse the name itself; an archive that holds one is made by changing the
    # stored bytes of a safe name of the same length.
    with pytest.raises(quorvane.UnsafeName):
        with quorvane.Writer(tmp_path / "refused.qva") as w:
            w.add("\u4e00.txt", b"not in 1252")
    assert not (tmp_path / "refused.qva").exists()
    plain = tmp_path / "plain.qva"
    with quorvane.Writer(plain) as w:
        w.add("SAFE.TXT", b"safe")
        w.add("XXXEVIL.TXT", b"evil")
    data = plain.read_bytes().replace(b"XXXEVIL.TXT", b"..\\EVIL.TXT")
    out = tmp_path / "out"
    with quorvane.open(data) as archive:
        assert not archive["..\\EVIL.TXT"].safe_name
        with pytest.raises(quorvane.UnsafeName) as e:
            archive.extract("..\\EVIL.TXT", out)
        assert e.value.code == 40 and isinstance(e.value, quorvane.Error)
        with pytest.raises(quorvane.UnsafeName):
            archive.extractall(out)
        assert (out / "SAFE.TXT").read_bytes() == b"safe"
        assert not (tmp_path / "EVIL.TXT").exists()
        # An existing file stays unless told.
        (out / "SAFE.TXT").write_bytes(b"mine")
        with pytest.raises(quorvane.Error) as e:
            archive.extract("SAFE.TXT", out)
        assert e.value.code == 13 and (out / "SAFE.TXT").read_bytes() == b"mine"
        assert archive.extract("SAFE.TXT", out, overwrite=True) == str(out / "SAFE.TXT")
        assert (out / "SAFE.TXT").read_bytes() == b"safe"


def test_a_named_pipe_is_read_to_its_end(fixtures, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    data = (fixtures / "installer-compressed.exe").read_bytes()
    # The writing end is open before the archive is opened (read and write, which does not wait
    # for a reader), so no write ever meets a pipe without a reader; its close is the end.
    end = os.open(fifo, os.O_RDWR)

    def feed():
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(end, view):]
        finally:
            os.close(end)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        with quorvane.open(fifo) as archive:
            assert [m.name for m in archive] == [m.name for m in quorvane.open(data)]
            assert archive.read(1) == quorvane.open(data).read(1)
    finally:
        feeder.join()
    # A device is no pipe: still refused, not read for ever.
    with pytest.raises(quorvane.Error) as e:
        quorvane.open("/dev/zero")
    assert e.value.code == 44


def test_the_folder_to_extract_into(tmp_path, monkeypatch):
    plain = tmp_path / "plain.qva"
    with quorvane.Writer(plain) as w:
        w.add("A.TXT", b"a")
    with quorvane.open(plain) as archive:
        # The folder by its documented name, by zipfile's, or the current one.
        assert archive.extract("A.TXT", dir=tmp_path / "d1") == str(tmp_path / "d1" / "A.TXT")
        assert archive.extractall(path=tmp_path / "d2") == [str(tmp_path / "d2" / "A.TXT")]
        monkeypatch.chdir(tmp_path / "d2")
        assert archive.extract(0, overwrite=True) == os.path.join(".", "A.TXT")
        with pytest.raises(TypeError):
            archive.extractall(tmp_path / "d3", path=tmp_path / "d4")
        # A folder that cannot be made or used is the OSError that says why, as os.mkdir's.
        with pytest.raises(FileNotFoundError) as e:
            archive.extractall(tmp_path / "missing" / "out")
        assert e.value.filename == str(tmp_path / "missing" / "out")
        with pytest.raises(NotADirectoryError):
            archive.extract("A.TXT", plain)


def test_dates(tmp_path):
    path = tmp_path / "dates.qva"
    with quorvane.Writer(path) as w:
        w.add("GOOD", b"", datetime=datetime.datetime(2001, 2, 3, 4, 5, 6))
        w.add("BAD", b"x", datetime=0)  # day 0 of month 0: no date
        w.add("ODD", b"x", datetime=datetime.datetime(2001, 2, 3, 4, 5, 7))  # two-second steps
    with quorvane.open(path) as archive:
        assert archive["GOOD"].datetime == datetime.datetime(2001, 2, 3, 4, 5, 6)
        assert archive["BAD"].datetime is None and archive["BAD"].dos_datetime == 0
        assert archive["ODD"].datetime == datetime.datetime(2001, 2, 3, 4, 5, 6)


def _program_head(signature=b"", machine=0, magic=0, lfanew=0x40):
    """An executable's first bytes: "MZ", the new header's offset at 0x3C, its signature, and for
    "PE" the machine and the optional header's magic."""
    head = bytearray(b"MZ" + bytes(lfanew + 64))
    head[0x3C:0x40] = lfanew.to_bytes(4, "little")
    head[lfanew:lfanew + len(signature)] = signature
    if signature == b"PE\0\0":
        head[lfanew + 4:lfanew + 6] = machine.to_bytes(2, "little")
        head[lfanew + 24:lfanew + 26] = magic.to_bytes(2, "little")
    return bytes(head)


@pytest.mark.parametrize("head, kind", [
    (b"MZ" + bytes(200), "dos"),
    (_program_head(b"NE"), "win16"),
    (_program_head(b"PE\0\0", 0x14C, 0x10B), "win32"),
    (_program_head(b"PE\0\0", 0x8664, 0x20B), "win64"),
    (_program_head(b"PE\0\0", 0xAA64, 0x20B), "other"),
    (_program_head(b"LE"), "other"),
    (b"#!/bin/sh\n" + bytes(100), "none"),
    (b"M", "none"),  # too short for "MZ"
])
def test_the_kind_of_program(head, kind, qvarc, tmp_path):
    path = tmp_path / "kind.exe"
    with quorvane.Writer(path, installer=True) as w:
        w.add("README.TXT", b"not a program")
        w.add("_qvsetup.exe", head)
    listing = json.loads(qvarc("list", "--json", str(path)).stdout)
    with quorvane.open(path) as archive:
        assert archive["_qvsetup.exe"].program == kind == archive.setup_program
        assert archive["README.TXT"].program == "none"
        assert listing["members"][1]["program"] == kind


def _one_member_archive():
    out = io.BytesIO()
    with quorvane.Writer(out) as w:
        w.add("DATA.BIN", b"MZ")
    return out.getvalue()


def test_no_setup_member_no_program():
    with quorvane.open(_one_member_archive()) as archive:
        assert archive.setup_program is None and archive[0].program == "dos"


@pytest.mark.parametrize("name, number", [
    ("866", 866), ("cp866", 866), ("IBM866", 866), (" windows-1251 ", 1251), ("SHIFT_JIS", 932),
    ("sjis", 932), ("cp1252", 1252), ("KOI8-R", 20866),
])
def test_code_pages_by_name(name, number):
    if not quorvane._core.codepage_supported(number):
        pytest.skip(f"no code page {number} here")
    text = {866: "\u0424\u0410\u0419\u041b.TXT", 1251: "\u0424\u0410\u0419\u041b.TXT",
            20866: "\u0424\u0410\u0419\u041b.TXT", 932: "\u30d5\u30a1\u30a4\u30eb.TXT",
            1252: "caf\u00e9.TXT"}[number]
    out = io.BytesIO()
    with quorvane.Writer(out, codepage=name) as w:
        w.add(text, b"named")
    with quorvane.open(out.getvalue(), codepage=number) as archive:
        assert archive[0].name == text and archive.read(text) == b"named"


@pytest.mark.parametrize("name", ["nonsense", "cp", "auto", "12345", ""])
def test_code_page_names_refused(name):
    with pytest.raises(quorvane.Error) as e:
        quorvane.open(_one_member_archive(), codepage=name)
    assert e.value.code == quorvane._core.ERRORS["UNSUPPORTED"] and repr(name) in str(e.value)


def test_decoding_releases_the_gil(tmp_path):
    size = 96 << 20
    path = tmp_path / "big.qva"
    with quorvane.Writer(path, level="store") as w:
        w.add("BIG.BIN", bytes(range(256)) * (size // 256))
    archive = quorvane.open(path)
    start = time.perf_counter()
    archive.read(0)
    once = time.perf_counter() - start
    done = threading.Event()

    def decode():
        for _ in range(4):
            archive.read(0)
        done.set()

    worker = threading.Thread(target=decode)
    begin = last = time.perf_counter()
    worker.start()
    waited = 0.0  # time this thread could not run for more than 2 ms at once
    while not done.is_set():
        now = time.perf_counter()
        if now - last > 0.002:
            waited += now - last
        last = now
    worker.join()
    elapsed = time.perf_counter() - begin
    print(f"decode {once * 1000:.1f} ms; this thread waited {waited * 1000:.1f} of "
          f"{elapsed * 1000:.1f} ms")
    # With the GIL held through the decodes this thread would wait nearly all the time.
    assert waited < elapsed / 2, (waited, elapsed)


@pytest.mark.parametrize("kind", ["path", "bytes", "file"])
def test_streams_of_one_archive_in_threads(fixtures, kind):
    path = fixtures / "installer-far-matches.exe"
    source = {"path": lambda: path, "bytes": path.read_bytes, "file": lambda: open(path, "rb")}
    with quorvane.open(fixtures / "installer-far-matches.exe") as reference:
        expected = [reference.read(m) for m in reference]
    with quorvane.open(source[kind]()) as archive:
        results = {}

        def pull(slot):
            member = slot % len(archive)
            with archive.open(member) as stream:
                parts = []
                while True:
                    part = stream.read(1000 + slot)
                    if not part:
                        break
                    parts.append(part)
                    if slot % 2:
                        archive.read(member)  # the archive's own calls between the pieces
            results[slot] = (member, b"".join(parts))

        threads = [threading.Thread(target=pull, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(results) == 8
        for member, data in results.values():
            assert data == expected[member]


def test_a_stream_decodes_only_what_is_read(tmp_path):
    path = tmp_path / "big.qva"
    with quorvane.Writer(path, level=1) as w:
        w.add("BIG.BIN", bytes(range(256)) * (128 << 12))
    with quorvane.open(path) as archive:
        start = time.perf_counter()
        archive.read(0)
        whole = time.perf_counter() - start
        start = time.perf_counter()
        with archive.open(0) as stream:
            assert stream.read(10) == bytes(range(10))
        assert time.perf_counter() - start < whole / 4
