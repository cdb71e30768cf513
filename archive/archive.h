// SPDX-License-Identifier: MIT
// The archive reader: an archive of members appended to (or forming) a file, looked up by name
// pattern and extracted member by member through a temporary file.
//
// Calling order: SetArchiveOffset, then OpenArchive, then any number of FindEntry and
// ExtractEntry calls on that handle, each of which positions the file itself, then CloseArchive.
// The reader's settings (ArchiveOffset, TargetDir) are process-wide; there is one thread.
#ifndef QV_ARCHIVE_ARCHIVE_H
#define QV_ARCHIVE_ARCHIVE_H

#include <stdint.h>

#include "codec/format.h"
#include "host/host.h"

namespace archive {

// The in-memory form of one member header.
struct ArchiveEntry {
    char* Name;            // owned copy of the stored name (at most 255 characters), or nullptr
    uint8_t Flags;         // bit 0: the member's blocks are compressed
    uint32_t DateTime;     // DOS packed local date (high 16 bits) and time (low 16 bits)
    int32_t OriginalSize;  // bytes of the member after decoding
    int32_t PackedSize;    // bytes of the member's block stream
};

using format::FlagCompressed;

using ArchiveHandle = host::FileHandle;
constexpr ArchiveHandle InvalidArchive = host::InvalidFile;

// Takes the reader's defaults: ArchiveOffset 0 and an empty TargetDir. Runs at process start.
void InitArchiveReader();

// Sets the file position of the archive's signature for every later open and lookup.
void SetArchiveOffset(int32_t offset);

// Opens `fileName` as an archive: for reading when ArchiveOffset is not 0, for reading and
// writing when it is 0 (so a read-only bare archive does not open). Returns InvalidArchive on
// failure.
ArchiveHandle OpenArchive(const char* fileName);
// Returns true when the close succeeded.
bool CloseArchive(ArchiveHandle archive);

// Finds the first member whose name matches `pattern` (see MatchName). On success `entry` holds
// its header, its name owned by the caller, and the file is positioned at its block stream. On
// failure `entry` is unchanged.
bool FindEntry(ArchiveHandle archive, const char* pattern, ArchiveEntry& entry);
// Releases the entry's name and clears it; a record whose OriginalSize is 0 is left alone.
void FreeEntry(ArchiveEntry& entry);

// Sets the directory into which members are extracted; a backslash is appended unless `dir`
// already ends in one. A directory too long for the setting makes later extractions fail.
void SetTargetDir(const char* dir);
// Empties TargetDir: members are then extracted into the current directory.
void ResetTargetDir();

// Receives the member's full stored name, the bytes produced so far and the member's size;
// returns true to stop the extraction.
using ProgressCallback = bool (*)(const char* name, int32_t done, int32_t total);

// Writes the member described by `entry` (from FindEntry on the same open archive) into
// TargetDir under the file-name part of its stored name, with its stored date and time, through
// the temporary file "$qvsetup.tmp". An existing file of that name is replaced only once the
// whole member is written. `callback` (or nullptr) hears of the progress before the first block,
// after each block and once more at the end, and may stop the extraction at each of these points;
// the temporary file is then left closed in TargetDir. Returns true when the member is in place.
bool ExtractEntry(ArchiveHandle archive, const ArchiveEntry& entry, ProgressCallback callback);

}  // namespace archive

#endif  // QV_ARCHIVE_ARCHIVE_H
