// SPDX-License-Identifier: MIT
// Internals shared by the files of the POSIX backend.
#ifndef QV_HOST_POSIX_INTERNAL_H
#define QV_HOST_POSIX_INTERNAL_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "host/host.h"
#include "host/posix/fault.h"

namespace host::posix {

// ---- paths -----------------------------------------------------------------------------------

// Room for any path the operating system takes, terminating zero included.
constexpr size_t HostPathSize = PATH_MAX;

// Turns the Windows path `name` into the path of this system in `out` (HostPathSize bytes):
// backslashes become "/", and each component that exists, but not in the exact case given, is
// replaced by the directory entry that matches it without regard to ASCII case. Components that
// do not exist stay as given. Returns 0, or the errno that makes the path unusable.
int ResolvePath(const char* name, char* out);

// Equal without regard to ASCII case: bytes of 0x80 and above must match exactly, so that names in
// UTF-8 never collide with one another. This is the one folding of names in this backend.
bool SameNameFolded(const char* a, const char* b);

// Called with each entry that equals the name looked for without regard to case; returns false to
// stop the scan.
using FoldedVisitor = bool (*)(const char* name, void* context);

// Calls `visit` for each entry of the directory `dirFd` whose name equals `leaf` by
// SameNameFolded, "." and ".." never. False when the directory could not be read or the visitor
// stopped the scan.
bool ForEachFolded(int dirFd, const char* leaf, FoldedVisitor visit, void* context);

// The entry of `dirFd` that equals `leaf` by SameNameFolded, written into `found` (NAME_MAX + 1
// bytes, which may be `leaf` itself). Several such entries: the smallest by byte order, so the
// choice does not depend on the order of the directory. False when there is none.
bool FindFolded(int dirFd, const char* leaf, char* found);

// The DOS error code for an errno of a file service.
uint16_t DosErrorOf(int error);

// `error` as DOS tells it for `path`: a name that is missing (ENOENT) because its directory is
// missing is a path not found (ENOTDIR); any other error stays.
int NotFoundError(const char* path, int error);

// True when the mode has no write permission bit: what this backend calls read-only.
inline bool IsReadOnlyMode(mode_t mode) {
    return (mode & 0222) == 0;
}

// ---- the file an extraction produced ---------------------------------------------------------

// What WinExec starts when `program` (a Windows path) names the file that the last successful
// DosRename produced: the same Windows directory as the rename was given, and a last component
// equal to the rename's without regard to case. Returns 0 when `program` names another file; 1
// with this system's path of that file in `out` (HostPathSize bytes) when the name the rename gave
// it still is that file (its device and inode); -1 when it no longer is, or its directory is no
// longer the one it was renamed in.
int RenamedFilePath(const char* program, char* out);

// ---- wine ------------------------------------------------------------------------------------

// What QVLAUNCH_RUNNER_KIND says of the runner: nothing (the runner's name tells), wine, another
// program (either case ignored), or a value it cannot take.
enum class RunnerKind { ByName, Wine, Other, Invalid };
RunnerKind RunnerKindSetting();

// True when `runner` (a path or a name) is to be treated as wine: QVLAUNCH_RUNNER_KIND says so,
// or it says nothing and the runner's file name starts with "wine" (wine, wine64, wine-stable,
// wine-development, a wrapper called so).
bool IsWineRunner(const char* runner);

// True when the program that WinExec hands programs to is wine: QVLAUNCH_RUNNER names one (see
// IsWineRunner), or it is unset and wine is on PATH (and QVLAUNCH_RUNNER_KIND does not say
// otherwise).
bool RunnerIsWine();

// Wine's prefix: $WINEPREFIX, else ~/.wine. False when neither can be had.
bool WinePrefix(char* out, size_t size);

// True when the prefix's system.reg says it is a 64-bit prefix (#arch=win64).
bool PrefixIs64Bit(const char* prefix);

// Sets up a new prefix: runs RUNNER wineboot --init (its standard output to standard error) and
// waits for it, at most 120 seconds, saying on standard error that it does so and, when it fails,
// why. True when wineboot ended with exit code 0.
bool RunWineboot(const char* prefix);

// The real path of `path` (HostPathSize bytes) like realpath, also for a file that does not exist
// yet: the real path of the deepest folder above it that does, and the rest as given.
bool RealPathOf(const char* path, char* out);

// ---- runs for scripts ------------------------------------------------------------------------

// A dry run: the Windows directory is only named, never made (nor wine's prefix set up), and
// WinExec prints on standard output what it would start instead of starting it.
void SetDryRun(bool dryRun);
bool IsDryRun();

// The process that the last successful WinExec started (the runner), or -1.
void NoteStarted(pid_t child);
pid_t StartedProcess();

// The text of the last message shown, or nullptr.
void NoteMessage(const char* text);
const char* LastMessage();

// The Windows path under which a program run by wine sees the file at `path` (an existing file of
// this system): the drive of the prefix whose folder holds it (the deepest, when several do), a
// colon, and the rest with backslashes; Z: is the root when the prefix has no drives yet. False
// when the file is not there or no drive reaches it.
bool WineWindowsPath(const char* path, char* out, size_t size);

// ---- handles ---------------------------------------------------------------------------------

// Files open at once, by OpenFile and by DosCreate together, as DOS had one table for both.
constexpr int MaxOpenFiles = 32;
// Files open now through OpenFile, and through DosCreate (written files that are closed for the
// caller but held until their rename do not count).
int OpenReaderCount();
int OpenDosFileCount();
inline int OpenFileCount() {
    return OpenReaderCount() + OpenDosFileCount();
}

// Writes all `count` bytes. Returns 0, or the errno of the write that stopped; a write that
// takes no bytes counts as a full disk. Whatever was written stays written.
int WriteAll(int fd, const unsigned char* data, size_t count);

// Flushes the data that DOS writes left in the buffers of open files, without closing them, and
// carries out the deletes held back for a rename; for the end of the process.
void FlushAllFiles();

// Carries out the deletes of older targets that the DOS layer holds back until an extraction's
// rename (see DosDelete). Every service that looks at names calls it first, so that no caller
// sees a deleted name still there.
void SettleDeletes();

// ---- task ------------------------------------------------------------------------------------

// Ends the process with `code` after FlushAllFiles and a flush of the standard streams, running
// no exit handlers.
[[noreturn]] void EndProcess(uint8_t code);

// ---- fault injection -------------------------------------------------------------------------

struct Injection {
    bool fail;
    fault::Kind kind;
    int error;  // the errno taken to have been given
};

#ifdef QV_FAULT_INJECTION
// Counts a call of `s` and tells whether it is to fail.
Injection Inject(fault::Service s);
// Counts a system call that `s` made.
void NoteSystemCall(fault::Service s);
#else
inline Injection Inject(fault::Service) {
    return {false, fault::Kind::Fail, 0};
}
inline void NoteSystemCall(fault::Service) {}
#endif

}  // namespace host::posix

#endif  // QV_HOST_POSIX_INTERNAL_H
