# SPDX-License-Identifier: MIT
"""Read, check, extract and write Quorvane Setup archives and installers.

A binding over libquorvane: everything about the format (finding the archive, the index, the
decoder, the checks, the safe folder extraction, the writer) is the library's; this package
turns it into Python objects. Decoding and encoding run with the GIL released.

    import quorvane
    with quorvane.open("SETUP.EXE") as archive:
        for member in archive:
            print(member.name, member.size, member.datetime)
        data = archive.read("README.TXT")
"""
from __future__ import annotations

import datetime as _dt
import io
import os
import stat
import tempfile
import time
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any, BinaryIO, Dict, Iterator, List, Optional, Tuple, Union

if TYPE_CHECKING:
    from _typeshed import WriteableBuffer
    from typing_extensions import TypeGuard

from . import _core
from ._errors import Error, UnsafeName, error_for

__all__ = [
    "open",
    "Archive",
    "Member",
    "MemberStream",
    "Writer",
    "Written",
    "Error",
    "UnsafeName",
    "library_version",
    "__version__",
]

__version__: str = _core.version()

PathType = Union[str, "os.PathLike[str]", bytes, "os.PathLike[bytes]"]
Source = Union[PathType, bytes, bytearray, memoryview, BinaryIO, IO[bytes]]
Codepage = Union[int, str, None]

_CHUNK = 1 << 20


def library_version() -> str:
    """The version of libquorvane built into the package."""
    return _core.version()


def _codepage(codepage: Codepage) -> int:
    if codepage is None:
        return _core.CODEPAGE_DEFAULT
    if isinstance(codepage, str):
        found = _core.codepage_from_name(codepage.strip())
        if found is None:
            raise Error(_core.ERRORS["UNSUPPORTED"],
                        f"code page {codepage!r}: not a code page this system converts")
        return found
    if isinstance(codepage, bool) or not isinstance(codepage, int) or codepage < 0:
        raise TypeError("codepage must be a code page number, a name such as 'cp866', or None")
    return codepage


def _offset(offset: Union[int, str, None]) -> int:
    if offset is None:
        return _core.OFFSET_AUTO
    if offset == "auto":
        return _core.OFFSET_SEARCH
    if isinstance(offset, bool) or not isinstance(offset, int) or offset < 0:
        raise ValueError("offset must be None, 'auto' or a byte position")
    return offset


def _datetime_from_dos(dos: int) -> Optional[_dt.datetime]:
    year, month, day, hour, minute, second = _core.split_dos_datetime(dos)
    try:
        return _dt.datetime(year, month, day, hour, minute, second)
    except ValueError:
        return None


_EPOCH = _dt.datetime(1970, 1, 1)


def _dos_from_datetime(when: _dt.datetime) -> int:
    """A naive (local) or aware datetime as the library's DOS date and time (held at the ends
    of the DOS years). A naive one's fields are stored as they are: counted as UTC both ways."""
    if when.tzinfo is not None:
        when = when.astimezone().replace(tzinfo=None)
    return _core.unix_to_dos((when - _EPOCH) // _dt.timedelta(seconds=1), False)


def _dos_from_timestamp(seconds: float) -> int:
    """A moment (seconds since 1970, UTC) as the DOS date and time of its local time."""
    return _core.unix_to_dos(int(seconds // 1), True)


class Member:
    """One member of an archive, as its header states it.

    ``name`` is the stored name in text (through the archive's code page, backslashes between
    folders) and ``raw_name`` its stored bytes; ``size`` and ``packed_size`` are the stored
    sizes; ``datetime`` the stored local date and time as a naive datetime, or None when the
    stored value is no valid date (``dos_datetime`` keeps the stored value); ``launcher_starts``
    says whether the launcher would start this member.
    """

    __slots__ = ("_owner", "index", "name", "raw_name", "flags", "dos_datetime", "size",
                 "packed_size", "header_offset", "data_offset", "status")
    index: int
    name: str
    raw_name: bytes
    flags: int
    dos_datetime: int
    size: int
    packed_size: int
    header_offset: int
    data_offset: int
    status: int

    def __init__(self, owner: "Archive", index: int,
                 fields: Tuple[bytes, str, int, int, int, int, int, int, int]) -> None:
        self._owner = owner
        self.index = index
        (self.raw_name, self.name, self.flags, self.dos_datetime, self.size, self.packed_size,
         self.header_offset, self.data_offset, self.status) = fields

    @property
    def compressed(self) -> bool:
        """The member's blocks are compressed (else stored)."""
        return bool(self.flags & _core.FLAG_COMPRESSED)

    @property
    def datetime(self) -> Optional[_dt.datetime]:
        return _datetime_from_dos(self.dos_datetime)

    @property
    def launcher_starts(self) -> bool:
        return bool(self.status & _core.MEMBER_LAUNCHER_PICKS)

    @property
    def program(self) -> str:
        """The member's kind of program from its first decoded bytes, in ``qvarc info``'s words:
        "dos", "win16", "win32", "win64", "other", or "none" (not a program)."""
        return self._owner._program(self)

    @property
    def launcher_sees(self) -> bool:
        """The launcher's lookup reaches this member's header."""
        return bool(self.status & _core.MEMBER_LAUNCHER_SEES)

    @property
    def launcher_reaches(self) -> bool:
        """The launcher can read the whole member (it ends within its 2 GiB reach)."""
        return bool(self.status & _core.MEMBER_LAUNCHER_REACHES)

    @property
    def safe_name(self) -> bool:
        """The name can be extracted below a folder."""
        return bool(self.status & _core.MEMBER_SAFE_NAME)

    def __repr__(self) -> str:
        return (f"<quorvane.Member {self.name!r} size={self.size} packed_size={self.packed_size}"
                f" {'compressed' if self.compressed else 'stored'}>")


MemberRef = Union[Member, str, int]


class MemberStream(io.RawIOBase):
    """A member's bytes as a readable, non-seekable binary stream (``Archive.open``): the
    library decodes the member block by block as it is read, on a handle of its own, so that
    the archive serves other calls meanwhile."""

    def __init__(self, archive: "Archive", member: Member) -> None:
        super().__init__()
        self._member = member
        self._position = 0
        self._stream: Optional[_core.MemberStream] = _core.MemberStream(archive._core,
                                                                        member.index)

    @property
    def name(self) -> str:
        return self._member.name

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def readinto(self, buffer: "WriteableBuffer") -> int:
        if self._stream is None:
            raise ValueError("I/O operation on a closed stream")
        n = self._stream.readinto(buffer)
        self._position += n
        return n

    def readall(self) -> bytes:
        """The rest of the member, in as few calls into the library as its size allows."""
        out = bytearray(max(self._member.size - self._position, 0))
        view = memoryview(out)
        done = 0
        while done < len(out):
            n = self.readinto(view[done:])
            if n == 0:
                break
            done += n
        view.release()
        del out[done:]
        rest = super().readall() if done == len(out) else b""  # nothing, at a sound end
        return bytes(out) + (rest or b"")

    def close(self) -> None:
        if self._stream is not None:
            self._stream.close()
            self._stream = None
        super().close()


class Archive:
    """An open archive or installer: a context manager, ``len()``, iteration over its members
    in archive order, and ``archive[name]`` by the whole stored name (either separator, case
    ignored, the first match)."""

    offset: int
    source_size: int
    stop_offset: int
    trailing_bytes: int
    scan_end: int

    def __init__(self, core: "_core.Archive", source: object = None) -> None:
        self._core = core
        self._source = source
        (self.offset, self.source_size, self.stop_offset, self.trailing_bytes, _count,
         setup_index, self.scan_end, problem) = core.info()
        self._problem: str = problem
        self._members = [Member(self, i, fields) for i, fields in enumerate(core.members())]
        self._setup = self._members[setup_index] if setup_index >= 0 else None

    # ---- the index -------------------------------------------------------------------------

    @property
    def complete(self) -> bool:
        """The scan over the headers reached the terminator: the archive is whole."""
        return self.scan_end == 0

    @property
    def problem(self) -> Optional[str]:
        """Why the scan stopped short of the terminator, or None when the archive is whole."""
        if self.complete:
            return None
        return f"{self._problem} (byte {self.stop_offset})"

    @property
    def members(self) -> List[Member]:
        return list(self._members)

    @property
    def setup_member(self) -> Optional[Member]:
        """The member the launcher starts, or None."""
        return self._setup

    @property
    def setup_program(self) -> Optional[str]:
        """The kind of program of the member the launcher starts (see ``Member.program``), or
        None when there is no such member."""
        return None if self._setup is None else self._setup.program

    def _program(self, member: Member) -> str:
        return self._core.program(self._member(member).index)

    def __len__(self) -> int:
        return len(self._members)

    def __iter__(self) -> Iterator[Member]:
        return iter(self._members)

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._find(name) is not None

    def __getitem__(self, name: Union[str, int]) -> Member:
        if isinstance(name, int) and not isinstance(name, bool):
            return self._members[name]
        found = self._find(name) if isinstance(name, str) else None
        if found is None:
            raise KeyError(name)
        return found

    def get(self, name: str, default: Optional[Member] = None) -> Optional[Member]:
        found = self._find(name)
        return default if found is None else found

    def _find(self, name: str) -> Optional[Member]:
        if "\0" in name:
            return None
        try:
            utf8 = name.encode("utf-8")
        except UnicodeEncodeError:
            return None
        index = self._core.find_utf8(utf8)
        return None if index is None else self._members[index]

    def _member(self, ref: MemberRef) -> Member:
        if isinstance(ref, Member):
            if ref._owner is not self:
                raise ValueError(f"{ref.name!r} is a member of another archive")
            return ref
        if isinstance(ref, (str, int)):
            return self[ref]
        raise TypeError("a member is given as a Member, its name or its index")

    # ---- reading ---------------------------------------------------------------------------

    def read(self, member: MemberRef) -> bytes:
        """The member's bytes, decoded and checked by the library."""
        return self._core.read(self._member(member).index)

    def open(self, member: MemberRef) -> MemberStream:
        """The member's bytes as a readable, non-seekable binary stream."""
        return MemberStream(self, self._member(member))

    def extract(self, member: MemberRef, dir: Optional[PathType] = None, *,
                overwrite: bool = False, flat: bool = False, keep_times: bool = True,
                path: Optional[PathType] = None) -> str:
        """Writes the member below the folder ``dir`` (default: the current folder; ``path`` is
        another name for it) through the library's safe folder extraction and returns where it
        went. The folder is made when missing (its parent must exist: else the OSError that
        says why, as ``os.mkdir`` raises it); an existing file stays unless ``overwrite``."""
        m = self._member(member)
        folder = _folder(dir, path)
        return self._extract_to(folder, [m.index], overwrite, flat, keep_times)[0]

    def extractall(self, dir: Optional[PathType] = None,
                   members: Optional[List[MemberRef]] = None, *, overwrite: bool = False,
                   flat: bool = False, keep_times: bool = True,
                   path: Optional[PathType] = None) -> List[str]:
        """Writes every member (or the given ones) below the folder ``dir`` (as ``extract``);
        returns the paths written. Every member is tried; the first that failed is raised
        afterwards."""
        folder = _folder(dir, path)
        indexes = None if members is None else [self._member(m).index for m in members]
        return self._extract_to(folder, indexes, overwrite, flat, keep_times)

    def _extract_to(self, path: PathType, indexes: Optional[List[int]], overwrite: bool,
                    flat: bool, keep_times: bool) -> List[str]:
        folder = os.fsencode(path)
        result, detail, done, os_error = self._core.extract_to_dir(folder, indexes, overwrite,
                                                                   flat, keep_times)
        if os_error:  # the folder itself could not be used or made
            raise OSError(os_error, os.strerror(os_error), os.fsdecode(folder))
        written = [os.path.join(os.fsdecode(folder), os.fsdecode(p))
                   for _, p, code, _ in done if code == 0]
        for index, _, code, member_detail in done:
            if code != 0:
                raise error_for(code, f"{self._members[index].name}: {member_detail}"
                                if member_detail else self._members[index].name)
        if result != 0:
            raise error_for(result, detail)
        return written

    def check(self) -> Dict[str, str]:
        """Decodes every member and returns the damaged ones' names with their faults'
        messages; empty when every member is sound. (The format has no checksum: this is a
        structural verdict.)"""
        damaged: Dict[str, str] = {}
        for member in self._members:
            code, detail = self._core.check(member.index)
            if code != 0 and member.name not in damaged:
                damaged[member.name] = detail or _core.error_message(code)
        return damaged

    # ---- life ------------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._core.closed

    def close(self) -> None:
        self._core.close()
        self._source = None

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} members at byte {self.offset}"
        return f"<quorvane.Archive {state}>"


def _folder(dir: Optional[PathType], path: Optional[PathType]) -> PathType:
    if dir is not None and path is not None:
        raise TypeError("give the folder as dir or as path, not both")
    if dir is not None:
        return dir
    return path if path is not None else "."


def _is_path(source: object) -> "TypeGuard[Union[str, os.PathLike[str], os.PathLike[bytes]]]":
    return isinstance(source, (str, os.PathLike))


def open(source: Source, offset: Union[int, str, None] = None,
         codepage: Codepage = None) -> Archive:
    """Opens an archive or installer from a path, bytes (or any buffer) or a binary file.

    ``offset`` None looks for the archive as the library does (byte 0, then 8480); "auto"
    searches every position as ``qvarc --offset auto`` does; a number is the signature's
    position. ``codepage`` is the code page of the stored names (None: Windows-1252).
    """
    where = _offset(offset)
    cp = _codepage(codepage)
    if _is_path(source):
        try:
            return Archive(_core.Archive.open_path(os.fsencode(source), where, cp))
        except Error as e:
            if e.code != _core.ERRORS["NOT_SEEKABLE"]:
                raise
            refused = e
        # A named pipe (a shell's <(...)) is read to its end, as a pipe's file object is; other
        # files that cannot be read at random (a terminal, a device) stay refused.
        with io.open(source, "rb") as fifo:
            if not stat.S_ISFIFO(os.fstat(fifo.fileno()).st_mode):
                raise refused
            data = fifo.read()
        return Archive(_core.Archive.open_memory(data, where, cp), data)
    if isinstance(source, (bytes, bytearray, memoryview)) or (
            not hasattr(source, "read") and _has_buffer(source)):
        view = memoryview(source)  # type: ignore[arg-type]
        if not view.readonly:
            view = memoryview(bytes(view))  # the library needs bytes that do not change
        elif not view.c_contiguous:
            view = memoryview(view.tobytes())
        return Archive(_core.Archive.open_memory(view.cast("B"), where, cp), view)
    if hasattr(source, "read"):
        file = source
        seekable = False
        try:
            seekable = bool(file.seekable())  # type: ignore[union-attr]
        except (AttributeError, OSError):
            pass
        if not seekable:
            # A pipe or socket: read to its end, then open the bytes.
            data = b"".join(iter(lambda: file.read(_CHUNK), b""))  # type: ignore[union-attr]
            return Archive(_core.Archive.open_memory(data, where, cp), data)
        size = file.seek(0, io.SEEK_END)  # type: ignore[union-attr]
        if not hasattr(file, "readinto"):
            raise TypeError("a file object must be binary, with read and readinto")
        return Archive(_core.Archive.open_file(file, size, where, cp), file)
    raise TypeError("open() takes a path, bytes or a binary file object")


def _has_buffer(source: object) -> bool:
    try:
        memoryview(source)  # type: ignore[arg-type]
        return True
    except TypeError:
        return False


@dataclass(frozen=True)
class Written:
    """What the library wrote for one member (``Writer.add``)."""
    index: int
    size: int
    packed_size: int
    compressed: bool
    launcher_starts: bool


class Writer:
    """Writes an archive, or with ``installer`` an installer (a front of at most 8480 bytes,
    padded, then the archive), to a path or a binary file object.

    ``front`` is the launcher image (bytes or a path; None: the library's default, zeros);
    ``level`` the compression level 0 to 9 or "store" (None: the library's default);
    ``codepage`` the code page of the stored names. A path is written to a new file beside it
    and renamed into place by ``close()``; a Writer that fails or is left through an exception
    leaves no file there. A file object stays the caller's.
    """

    def __init__(self, target: Union[PathType, BinaryIO, IO[bytes]], installer: bool = False,
                 front: Union[bytes, PathType, None] = None, level: Union[int, str, None] = None,
                 codepage: Codepage = None) -> None:
        self._core: Optional[_core.Writer] = None
        self._temp: Optional[str] = None
        self._fd = -1
        self._path: Optional[str] = None
        # (member_count, size, setup_index, unreachable, first_unreachable) once closed
        self.report: Optional[Tuple[int, int, int, int, int]] = None
        if front is not None and not installer:
            raise ValueError("a front is for an installer (installer=True)")
        if isinstance(front, (str, os.PathLike)):
            with io.open(front, "rb") as f:
                front = f.read()
        stub = bytes(front) if front is not None else None
        if level is None:
            self._level = _core.LEVEL_DEFAULT
        elif level == "store":
            self._level = _core.LEVEL_STORE
        elif isinstance(level, int) and not isinstance(level, bool) and \
                _core.LEVEL_STORE <= level <= _core.LEVEL_MAX:
            self._level = level
        else:
            raise ValueError(f"level must be 0 to {_core.LEVEL_MAX}, 'store' or None")
        cp = _codepage(codepage)
        if _is_path(target) or isinstance(target, bytes):  # bytes: a path here, never data
            path = os.fsdecode(target)
            folder, base = os.path.split(os.path.abspath(path))
            try:
                fd, temp = tempfile.mkstemp(dir=folder, prefix=f".{base}.", suffix=".tmp")
            except OSError as e:  # named by the caller's path, not by the new file's
                raise OSError(e.errno, e.strerror, path) from None
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(fd, 0o666 & ~umask)
            self._fd, self._temp, self._path = fd, temp, path
            try:
                self._core = _core.Writer(fd, None, True, installer, stub, cp)
            except BaseException:
                self._abort()
                raise
        elif hasattr(target, "write"):
            seekable = False
            try:
                seekable = bool(target.seekable())  # type: ignore[union-attr]
            except (AttributeError, OSError):
                pass
            self._core = _core.Writer(-1, target, seekable, installer, stub, cp)
        else:
            raise TypeError("Writer() takes a path or a binary file object")

    def _writer(self) -> "_core.Writer":
        if self._core is None:
            raise ValueError("the writer is closed")
        return self._core

    def add(self, name: Union[str, bytes],
            data: Union[bytes, bytearray, memoryview, PathType, BinaryIO, IO[bytes]],
            datetime: Union[_dt.datetime, int, None] = None) -> Written:
        """Adds a member named ``name`` (text, backslashes or slashes between folders, stored
        in the archive's code page; bytes are stored as they are) with the bytes ``data``, the
        file at the path ``data``, or what the file object ``data`` reads to its end.

        ``datetime`` is the stored local date and time (a datetime, or a DOS date and time as
        an int); None takes a path's modification time, otherwise the time of the call.
        """
        writer = self._writer()
        if isinstance(name, str):
            try:
                stored = name.replace("/", "\\").encode("utf-8")
            except UnicodeEncodeError as e:
                raise UnsafeName(_core.ERRORS["NAME"], f"{name!r}: {e.reason}") from None
            raw = False
        elif isinstance(name, (bytes, bytearray)):
            stored, raw = bytes(name), True
        else:
            raise TypeError("a member's name is str or bytes")

        def dos(default: Optional[float]) -> int:
            if isinstance(datetime, _dt.datetime):
                return _dos_from_datetime(datetime)
            if isinstance(datetime, int) and not isinstance(datetime, bool):
                if not 0 <= datetime <= 0xFFFFFFFF:
                    raise ValueError("a DOS date and time is 32 bits")
                return datetime
            if datetime is not None:
                raise TypeError("datetime is a datetime.datetime, a DOS date and time or None")
            return _dos_from_timestamp(time.time() if default is None else default)

        if _is_path(data):
            fd = os.open(data, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
            try:
                info = os.fstat(fd)
                stamp = dos(info.st_mtime)
                if stat.S_ISREG(info.st_mode):
                    result = writer.add_fd(stored, raw, stamp, self._level, fd, info.st_size)
                else:
                    with io.FileIO(fd, "rb", closefd=False) as f:
                        result = self._stream(writer, stored, raw, stamp, f)
            finally:
                os.close(fd)
        elif isinstance(data, (bytes, bytearray, memoryview)):
            view = memoryview(data)
            if not view.c_contiguous:
                view = memoryview(view.tobytes())
            result = writer.add_memory(stored, raw, dos(None), self._level, view.cast("B"))
        elif hasattr(data, "read"):
            result = self._stream(writer, stored, raw, dos(None), data)
        else:
            raise TypeError("data is bytes, a path or a binary file object")
        index, flags, size, packed, _, _, status = result
        return Written(index, size, packed, bool(flags & _core.FLAG_COMPRESSED),
                       bool(status & _core.MEMBER_LAUNCHER_PICKS))

    def _stream(self, writer: "_core.Writer", stored: bytes, raw: bool, stamp: int,
                file: Any) -> Tuple[int, int, int, int, int, int, int]:
        writer.begin(stored, raw, stamp, self._level)
        while True:
            chunk = file.read(_CHUNK)
            if not chunk:
                break
            writer.write(chunk)
        return writer.end()

    def close(self) -> None:
        """Writes the terminator and puts the file in place (for a path). Closes only what the
        Writer opened. Raises the library's error when the archive cannot be finished (an
        installer whose setup member the launcher cannot reach), leaving no file behind."""
        if self._core is None:
            return
        try:
            self.report = self._core.finish()
            if self._fd >= 0:
                os.fsync(self._fd)
        except BaseException:
            self._abort()
            raise
        self._core.free()
        self._core = None
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
            assert self._temp is not None and self._path is not None
            try:
                os.replace(self._temp, self._path)
            except BaseException:
                self._abort()  # the new file goes: nothing is left beside the target
                raise
            self._temp = None

    def _abort(self) -> None:
        if self._core is not None:
            self._core.free()
            self._core = None
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        if self._temp is not None:
            try:
                os.unlink(self._temp)
            except FileNotFoundError:
                pass
            self._temp = None

    @property
    def closed(self) -> bool:
        return self._core is None

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, exc_type: Optional[type], exc: Optional[BaseException],
                 tb: Any) -> None:
        if exc_type is None:
            self.close()
        else:
            self._abort()

    def __del__(self) -> None:
        try:
            self._abort()
        except Exception:
            pass
