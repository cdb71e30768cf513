# SPDX-License-Identifier: MIT
"""Writing: round trips through Writer to every kind of target, read back by the package and by
qvarc, and the writer's refusals."""
import datetime
import io
import json
import os

import pytest

import quorvane

CONTENT = {
    "README.TXT": b"Read me first.\r\n" * 300,
    "BIN\\TOOL.EXE": bytes(range(256)) * 97 + b"MZ",
    "EMPTY.DAT": b"",
    "_qvsetup.exe": b"MZ" + os.urandom(5000),
}
WHEN = datetime.datetime(1996, 5, 5, 13, 32, 42)


class Unseekable:
    """A sink that can only append, as a pipe or a socket."""

    def __init__(self):
        self.parts = []

    def write(self, data):
        self.parts.append(bytes(data))
        return len(data)

    def seekable(self):
        return False

    def value(self):
        return b"".join(self.parts)


def fill(w):
    for name, data in CONTENT.items():
        if name != "EMPTY.DAT":  # an empty member ends the launcher's lookup: it goes last
            w.add(name, data, datetime=WHEN)
    w.add("EMPTY.DAT", b"", datetime=WHEN)


def check_archive(source):
    with quorvane.open(source) as archive:
        assert [m.name for m in archive] == [n for n in CONTENT if n != "EMPTY.DAT"] + ["EMPTY.DAT"]
        for member in archive:
            assert archive.read(member) == CONTENT[member.name]
            assert member.datetime == WHEN
        assert archive.check() == {}
        return archive.offset


@pytest.mark.parametrize("target", ["path", "BytesIO", "unseekable"])
@pytest.mark.parametrize("installer", [False, True])
def test_round_trip(tmp_path, target, installer, qvarc):
    front = b"MZ" + b"\0" * 62 + b"front" if installer else None
    path = tmp_path / "out.exe"
    sink = {"path": lambda: path, "BytesIO": io.BytesIO, "unseekable": Unseekable}[target]()
    with quorvane.Writer(sink, installer=installer, front=front) as w:
        fill(w)
    if target == "path":
        data = path.read_bytes()
    else:
        data = sink.getvalue() if target == "BytesIO" else sink.value()
        assert not getattr(sink, "closed", False)  # the caller's file stays open
        path.write_bytes(data)
    assert check_archive(data) == (8480 if installer else 0)
    if installer:
        assert data.startswith(front)
        assert quorvane.open(data).setup_member.name == "_qvsetup.exe"
    listing = json.loads(qvarc("list", "--json", str(path)).stdout)
    assert [m["name"] for m in listing["members"]] == [m.name for m in quorvane.open(data)]
    qvarc("test", str(path))
    out = tmp_path / "x"
    qvarc("extract", "-d", str(out), str(path))
    assert (out / "BIN" / "TOOL.EXE").read_bytes() == CONTENT["BIN\\TOOL.EXE"]


def test_sources_names_and_times(tmp_path):
    source = tmp_path / "source.txt"
    source.write_bytes(b"from a file\n" * 1000)
    stamp = datetime.datetime(2004, 6, 7, 8, 9, 10).timestamp()
    os.utime(source, (stamp, stamp))
    target = tmp_path / "names.qva"
    before = datetime.datetime.now().replace(microsecond=0) - datetime.timedelta(seconds=2)
    with quorvane.Writer(target, level=9) as w:
        assert w.add("docs/from-path.txt", source).compressed
        w.add("STREAM.BIN", io.BytesIO(b"streamed" * 50000))
        w.add(b"RAW\xe9.TXT", b"raw name bytes", datetime=WHEN)
        w.add("Caf\u00e9.txt", b"text name")
        w.add("STORED.TXT", b"a" * 1000, datetime=WHEN)
    after = datetime.datetime.now() + datetime.timedelta(seconds=2)
    with quorvane.open(target) as archive:
        assert archive["docs\\from-path.txt"].datetime == datetime.datetime(2004, 6, 7, 8, 9, 10)
        assert archive.read("docs/from-path.txt") == source.read_bytes()
        assert archive.read("STREAM.BIN") == b"streamed" * 50000
        assert before <= archive["STREAM.BIN"].datetime <= after
        assert archive[2].raw_name == b"RAW\xe9.TXT" and archive[2].name == "RAW\u00e9.TXT"
        assert archive[3].raw_name == b"Caf\xe9.txt"


@pytest.mark.parametrize("level", [None, "store", 0, 1, 9])
def test_levels(tmp_path, level):
    data = b"abcabcabd" * 20000
    out = io.BytesIO()
    with quorvane.Writer(out, level=level) as w:
        written = w.add("X", data)
    assert written.compressed == (level not in ("store", 0))  # literals only would grow it
    assert written.size == len(data)
    assert quorvane.open(out.getvalue()).read("X") == data


@pytest.mark.parametrize("when, stored", [
    (datetime.datetime(1996, 5, 5, 13, 32, 43, 999999), (1996, 5, 5, 13, 32, 42)),
    (datetime.datetime(1979, 12, 31, 23, 59, 59), (1980, 1, 1, 0, 0, 0)),  # held at the ends
    (datetime.datetime(1, 1, 1), (1980, 1, 1, 0, 0, 0)),
    (datetime.datetime(2108, 1, 1), (2107, 12, 31, 23, 59, 58)),
    (datetime.datetime(9999, 12, 31, 23, 59, 59), (2107, 12, 31, 23, 59, 58)),
    (datetime.datetime(2000, 2, 29, 12, 0, 0, tzinfo=datetime.timezone.utc),
     datetime.datetime(2000, 2, 29, 12, 0, 0, tzinfo=datetime.timezone.utc).astimezone()
     .timetuple()[:6]),
])
def test_stored_dates(when, stored):
    out = io.BytesIO()
    with quorvane.Writer(out) as w:
        w.add("X", b"", datetime=when)
    assert quorvane.open(out.getvalue())[0].datetime == datetime.datetime(*stored)


def test_codepage(tmp_path):
    if not quorvane._core.codepage_supported(866):
        pytest.skip("no code page 866 here")
    out = io.BytesIO()
    with quorvane.Writer(out, codepage=866) as w:
        w.add("\u0424\u0410\u0419\u041b.TXT", b"cyrillic")
    data = out.getvalue()
    assert quorvane.open(data, codepage=866)[0].name == "\u0424\u0410\u0419\u041b.TXT"
    assert quorvane.open(data, codepage="cp866").read("\u0444\u0430\u0439\u043b.txt") == b"cyrillic"
    assert quorvane.open(data)[0].raw_name == "\u0424\u0410\u0419\u041b.TXT".encode("cp866")


def test_refusals_leave_no_file(tmp_path):
    target = tmp_path / "refused.exe"
    with pytest.raises(FileNotFoundError) as missing:
        quorvane.Writer(tmp_path / "missing" / "out.qva")
    assert missing.value.filename == str(tmp_path / "missing" / "out.qva")
    with quorvane.Writer(target) as w:
        with pytest.raises(FileNotFoundError):
            w.add("A", tmp_path / "missing.txt")
        with pytest.raises(quorvane.UnsafeName) as e:
            w.add("N" * 300, b"too long a name")
        assert e.value.code == 41
        w.add("A", b"the writer goes on after a refused name")
    assert quorvane.open(target).read("A").startswith(b"the writer")
    target.unlink()
    # The launcher's lookup ends at an empty member: a setup member behind it is refused.
    with pytest.raises(quorvane.Error) as e:
        with quorvane.Writer(target, installer=True) as w:
            w.add("EMPTY", b"")
            w.add("_qvsetup.exe", b"MZ")
    assert e.value.code == 43
    assert list(tmp_path.iterdir()) == []
    # An exception in the block: no file.
    with pytest.raises(RuntimeError):
        with quorvane.Writer(target) as w:
            w.add("A", b"a")
            raise RuntimeError("stop")
    assert list(tmp_path.iterdir()) == []
    for bad in [dict(level=10), dict(level="fast"), dict(front=b"MZ")]:
        with pytest.raises(ValueError):
            quorvane.Writer(io.BytesIO(), **bad)
    with pytest.raises(quorvane.Error):
        quorvane.Writer(io.BytesIO(), installer=True, front=b"\0" * 9000)


def test_the_writer_replaces_a_file_only_when_done(tmp_path):
    target = tmp_path / "keep.qva"
    target.write_bytes(b"the old file")
    w = quorvane.Writer(target)
    w.add("A", b"new")
    assert target.read_bytes() == b"the old file"
    w.close()
    w.close()  # a second close does nothing
    assert quorvane.open(target).read("A") == b"new"
    with pytest.raises(ValueError):
        w.add("B", b"closed")
    # A target that cannot take the file: the error, and nothing left beside it.
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "inside").write_bytes(b"")
    w = quorvane.Writer(tmp_path / "folder")
    w.add("A", b"a")
    with pytest.raises(OSError):
        w.close()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder", "keep.qva"]
