// SPDX-License-Identifier: MIT
// What qvarc needs of the system beyond the library, one home per platform: platform_posix.cpp
// (Linux, macOS, the BSDs) and platform_win32.cpp (Windows). Every name qvarc handles is UTF-8;
// on Windows it reaches the system through the wide API.
#ifndef QV_TOOLS_QVARC_PLATFORM_H
#define QV_TOOLS_QVARC_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvane/quorvane.h"

namespace qvarc {

// The command's arguments after the program's name, in UTF-8 (on Windows from the wide command
// line, converted once).
std::vector<std::string> Arguments(int argc, char** argv);

// Standard streams ready for the commands: a closed standard descriptor stays taken (POSIX), a
// console shows UTF-8 (Windows).
void SetUpStandardStreams();

// Whether `fd` is a terminal or console.
bool IsTerminal(int fd);
// The width in columns of the terminal on `fd` (its window on POSIX, the console's screen
// buffer on Windows); 0 when it is none or does not say.
int TerminalWidth(int fd);
// What ends a line redrawn in place that is `written` columns long on a terminal `width`
// columns wide, so that nothing of a longer earlier line stays behind it: an erase to the end of
// the line where the terminal understands one, else blanks up to `width` less one.
std::string EraseToLineEnd(int width, size_t written);

// The processors this process may run on (at least 1).
unsigned ProcessorsAvailable();

// A path from a UTF-8 string, and a path's UTF-8 form.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

// Opens the file `path` for reading: a descriptor, or -1 with errno set.
int OpenForReading(const std::string& path);
// Opens the file `path` to pack: only a regular file, checked on the opened descriptor, so that
// a name swapped for a FIFO or a device after it was looked at is refused instead of waited on
// (opened without blocking, which is then cleared). Without `followLinks` a symbolic link as the
// last part is refused too. A descriptor, or -1 with errno set and `why` saying why in a few
// words ("not a regular file").
int OpenInputFile(const std::string& path, bool followLinks, std::string& why);
// Asks the system to read the first `size` bytes of the file `path` to pack (opened as
// OpenInputFile opens it) into its cache ahead of time, without waiting for them; where the
// system has no such request, or the file cannot be opened, nothing.
void AdviseReadAhead(const std::string& path, bool followLinks, uint64_t size);

// Standard input as a file that can be read anywhere: a new, nameless file in TMPDIR (or the
// system's temporary folder), gone when closed. A descriptor, or -1 with errno set.
int NewSpoolFile();

// The temporary files qvarc writes, which a signal that ends the run (SIGINT, SIGTERM, SIGHUP,
// SIGXFSZ on POSIX; Ctrl+C, Ctrl+Break or the console closed on Windows) removes before the
// program ends as the signal would have ended it. Final names are never touched: they only ever
// hold whole files.
enum class Temporary { Extracted, Output };
// Threads that may extract at once, each with a temporary file of its own.
constexpr unsigned MaxExtractWorkers = 256;
// Catches those signals (a signal ignored at the start stays ignored). Called once, first.
void CatchEndingSignals();
#ifndef _WIN32
// From now on a signal removes the file `name` of the folder `dirfd`; -1 and nullptr: nothing.
// Set before the file is created and cleared once it took its final name or was removed; the
// folder stays open meanwhile.
void RemoveAtSignal(Temporary which, int dirfd, const char* name);
#else
// From now on an ending signal deletes the file open as `handle` (nullptr: nothing), which must
// have been opened with DELETE access. Cleared before the file takes its final name (clearing
// waits for a signal being handled, so that a cleared file is never deleted).
void DeleteAtSignal(Temporary which, void* handle);
#endif
// Reads up to `count` bytes at `offset` of `fd`: the count read (0 at the end), or -1 with errno
// set.
int64_t ReadAt(int fd, void* buffer, size_t count, uint64_t offset);

// What the open file `fd` is.
struct FileFacts {
    bool regular = false;
    uint64_t size = 0;
    int64_t modified = 0;  // seconds since 1970 (64 bits also where time_t has 32)
};
bool FactsOf(int fd, FileFacts& facts);

#ifdef _WIN32
// The absolute long-path form of a path as a user gives it ("\\?\C:\..."); a device path
// ("\\.\NUL") as it is.
std::wstring LongPath(const std::string& utf8);
#endif

// The folder of the running program, or "." when the system does not say.
std::string ProgramDir();

// The folder that `extract` writes into, held open while the library fills it.
class OutputFolder {
  public:
    OutputFolder() = default;
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // Opens the existing folder `path`; false with `error` saying why.
    bool Open(const std::string& path, std::string& error);
    // Extracts as qv_extract_to_dirfd does, clearing what a killed run left first in the
    // folders it writes into (unless `clearStale` is false: another call clears them).
    qv_error Extract(qv_archive* archive, const qv_dir_options& options, qv_dir_report& report);
    // The same on an extraction context of the archive, for calls on separate threads (each
    // with a context of its own), which name each its `worker`, from 0 to MaxExtractWorkers - 1,
    // so that an ending signal removes each one's temporary file.
    qv_error Extract(qv_extractor* extractor, const qv_dir_options& options, unsigned worker,
                     bool clearStale);

  private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_PLATFORM_H
