// Internals of the extraction, open to tests.
#ifndef QV_ARCHIVE_EXTRACT_H
#define QV_ARCHIVE_EXTRACT_H

#include "archive/archive.h"
#include "host/host.h"

namespace archive {

constexpr char TempFileName[] = "$qvsetup.tmp";
// TargetDir and every path built on it; the file layer takes no longer path.
constexpr uint32_t TargetDirSize = host::MaxPathSize;
constexpr uint32_t PathBufferSize = host::MaxPathSize;

// The state of one running ExtractEntry call that the progress reports see.
struct Extraction {
    ArchiveEntry entry;  // a copy of the caller's entry; its name is the caller's string
    int32_t produced;    // the member's output bytes so far
    ProgressCallback callback;
};

// The callback's answer for the current state: true asks to stop. False without a callback.
bool ReportProgress(const Extraction& extraction);

// Clears the attributes of `path` and deletes it, ignoring failures, and clears the pending I/O
// error. Returns true when no file is left at `path` (it was deleted or was not there).
bool DeleteTarget(const char* path);

}  // namespace archive

#endif  // QV_ARCHIVE_EXTRACT_H
