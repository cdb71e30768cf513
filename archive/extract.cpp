// SPDX-License-Identifier: MIT
// Entry extraction: one member of an open archive, block by block, into TargetDir.
//
// The member is written to the temporary file "$qvsetup.tmp" in TargetDir first. Only when every
// block has been read, decoded and written, the file stamped with the stored date and time and
// closed, is an older file of the member's name deleted and the temporary file renamed to it. So
// the file at the final path is never a partial member: it is the old file, untouched, or the
// whole new one.
//
// Whatever goes wrong on the way (a failed create, write or close, a short read from a truncated
// archive, a block over the buffer or past the member's PackedSize, a block the decoder rejects,
// a failed rename) the result is
// false and the temporary file is removed, except when it is the only complete copy left: the old
// file was deleted but the rename failed. A stop asked by the progress callback leaves the
// temporary file closed in place and also gives false.
#include "archive/extract.h"

#include "archive/archive.h"
#include "archive/bytes.h"
#include "archive/lookup.h"
#include "codec/decoder.h"
#include "codec/format.h"

namespace archive {

namespace {

// TargetDir, with room for the separator it may gain.
constexpr uint32_t TargetDirSize = host::MaxPathSize;

// The state of one running ExtractEntry call that the progress reports see.
struct Extraction {
    ArchiveEntry entry;  // a copy of the caller's entry; its name is the caller's string
    int32_t produced;    // the member's output bytes so far
    ProgressCallback callback;
};

char gTargetDir[TargetDirSize] = "";
bool gTargetDirTooLong = false;  // after SetTargetDir with a directory too long to hold

// The file-name part of a stored name: the text after its last backslash.
const char* FileNamePart(const char* name) {
    const char* part = name;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '\\') part = p + 1;
    }
    return part;
}

// A file-name part that names a plain file inside TargetDir: not empty, not "." or "..", and
// without the characters that would make it a path of its own.
bool IsPlainFileName(const char* part) {
    if (part[0] == '\0' || StringsEqual(part, ".") || StringsEqual(part, "..")) return false;
    for (const char* p = part; *p != '\0'; ++p) {
        if (*p == '/' || *p == ':') return false;
    }
    return true;
}

// Builds TargetDir followed by `name` in `path`. False when it does not fit.
bool BuildPath(char* path, const char* name) {
    path[0] = '\0';
    return !gTargetDirTooLong && AppendString(path, PathBufferSize, gTargetDir) &&
           AppendString(path, PathBufferSize, name);
}

}  // namespace

void ResetTargetDir() {
    gTargetDir[0] = '\0';
    gTargetDirTooLong = false;
}

void SetTargetDir(const char* dir) {
    ResetTargetDir();
    size_t length = StringLength(dir);
    if (length == 0) return;  // no directory: the current one
    bool needsSeparator = dir[length - 1] != '\\';
    if (length + (needsSeparator ? 1 : 0) >= TargetDirSize) {
        gTargetDirTooLong = true;  // never cut: a cut directory would be another directory
        return;
    }
    CopyBytes(gTargetDir, dir, length + 1);
    if (needsSeparator) {
        gTargetDir[length] = '\\';
        gTargetDir[length + 1] = '\0';
    }
}

void InitArchiveReader() {
    SetArchiveOffset(0);
    ResetTargetDir();
}

namespace {

// The callback's answer for the current state: true asks to stop. False without a callback.
bool ReportProgress(const Extraction& extraction) {
    if (extraction.callback == nullptr) return false;
    return extraction.callback(extraction.entry.Name, extraction.produced,
                               extraction.entry.OriginalSize);
}

// Clears the attributes of `path` and deletes it, ignoring failures, and clears the pending I/O
// error. Returns true when no file is left at `path` (it was deleted or was not there).
bool DeleteTarget(const char* path) {
    host::DosSetAttributes(path, 0);  // so that a read-only, hidden or system file can go
    host::DosDelete(path);
    uint16_t code = host::TakeIoError();
    return code == 0 || code == host::IoFileNotFound;
}

}  // namespace

bool ExtractEntry(ArchiveHandle archive, const ArchiveEntry& entry, ProgressCallback callback) {
    Extraction x{entry, 0, callback};
    bool located = LocateEntry(archive, x.entry);
    if (x.entry.Name == nullptr) return false;
    if (!located) return false;  // blocks read from wherever the search stopped are not the member

    char tempPath[PathBufferSize];
    char finalPath[PathBufferSize];
    const char* fileName = FileNamePart(x.entry.Name);
    if (!IsPlainFileName(fileName) || !BuildPath(tempPath, TempFileName) ||
        !BuildPath(finalPath, fileName)) {
        return false;
    }

    auto* input = static_cast<uint8_t*>(host::AllocMem(WorkBufferSize));
    auto* work = static_cast<uint8_t*>(host::AllocMem(WorkBufferSize));

    host::DosFile temp{};
    if (!host::DosCreate(temp, tempPath)) {
        host::TakeIoError();
        host::FreeMem(work, WorkBufferSize);
        host::FreeMem(input, WorkBufferSize);
        return false;
    }
    bool failed = false;
    bool stopped = ReportProgress(x);
    // The member's blocks lie within its PackedSize: a block that would reach past it is the next
    // member's header and data, not this member's. A stream that ends early is the member's own.
    int32_t left = x.entry.PackedSize;

    while (!failed && !stopped) {
        uint8_t framing[format::BlockFramingSize];
        if (left < static_cast<int32_t>(sizeof framing) ||
            host::_lread(archive, framing, sizeof framing) != sizeof framing) {
            failed = true;  // a truncated archive, or the end of the member's data
            break;
        }
        left -= static_cast<int32_t>(sizeof framing);
        uint16_t length = ReadLe16(framing);
        if (length > WorkBufferSize || length > left ||
            (length != 0 && host::_lread(archive, input, length) != length)) {
            failed = true;
            break;
        }
        left -= length;
        // A stored block is its own output: it leaves from the input buffer, without a copy.
        uint8_t* output =
            (x.entry.Flags & format::FlagCompressed) != 0 ? work + HistorySize : input;
        uint16_t end = DecodeBlockTo(input, length, x.entry.Flags, x.entry.OriginalSize, x.produced,
                                     output, MaxStoredBlock);
        if (end == BadBlock ||
            !host::DosWrite(temp, output, static_cast<uint16_t>(end - HistorySize))) {
            failed = true;
            break;
        }
        if (ReportProgress(x)) {
            stopped = true;
            break;
        }
        CarryHistory(work);
        if (x.produced >= x.entry.OriginalSize) break;
    }

    if (!failed && !stopped) {
        host::TakeIoError();
        stopped = ReportProgress(x);  // the final report
        if (!stopped) host::DosSetFileTime(temp, x.entry.DateTime);
    }
    bool closed = host::DosClose(temp);

    bool done = false;
    if (stopped) {
        // The temporary file stays as it is, closed.
    } else if (failed || !closed) {
        host::DosDelete(tempPath);
    } else {
        bool targetGone = DeleteTarget(finalPath);
        done = host::DosRename(temp, finalPath);
        // After a failed rename the temporary file is removed only while the old file still
        // stands; once that is gone it is the only complete copy of the member.
        if (!done && !targetGone) host::DosDelete(tempPath);
    }
    if (!stopped) host::TakeIoError();

    host::FreeMem(work, WorkBufferSize);
    host::FreeMem(input, WorkBufferSize);
    return done;
}

}  // namespace archive
