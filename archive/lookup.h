// SPDX-License-Identifier: MIT
// Internals of the lookup, open to the extraction and to tests.
#ifndef QV_ARCHIVE_LOOKUP_H
#define QV_ARCHIVE_LOOKUP_H

#include "archive/archive.h"
#include "codec/format.h"

namespace archive {

using format::ArchiveSignature;
using format::HeaderFixedSize;
using format::MaxNameLength;
using format::NameBufferSize;

// Reads one member header at the current position into `record`, replacing (and releasing) the
// name it held. True when the whole header was read.
bool ReadEntryHeader(ArchiveHandle archive, ArchiveEntry& record);
// True when `a` and `b` describe the same member: names equal byte for byte (or both absent)
// and all other fields equal.
bool SameEntry(const ArchiveEntry& a, const ArchiveEntry& b);
// True when `name` (nullptr: no name) matches `pattern` by the archive's rules.
bool MatchName(const char* pattern, const char* name);
// Finds the member header equal to `entry`; on success the file is positioned at its block
// stream.
bool LocateEntry(ArchiveHandle archive, const ArchiveEntry& entry);

}  // namespace archive

#endif  // QV_ARCHIVE_LOOKUP_H
