// SPDX-License-Identifier: MIT
// The DOS file layer: the files that extracted members are written to, and the names around them.
//
// The layer is written for a directory that others may share, and where they may try to make the
// launcher act on a file elsewhere:
// - A name is always reached through a descriptor of its directory (openat, unlinkat, renameat2),
//   never through a path that could be swapped under it. A file and the names the extraction
//   touches next (the target, the rename) share the descriptor that DosCreate opened.
// - A created file is always new (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600), so it belongs to the
//   running user and nobody else can open it. Whatever bears the name already (a file, a hard
//   link, a symbolic link, a FIFO) is removed first, never written through; a directory, or a
//   read-only file, fails the create, as DOS refuses a read-only file.
// - A created file is held with an advisory lock (flock) from its creation to its rename. Another
//   run that finds the name taken by a file of its own user that nobody else can open waits, for
//   a bounded time, for the holder to finish, and only removes a file that nobody holds. A file
//   that others could open, and so lock, is never waited for: its name goes, or the create fails
//   at once. DosClose writes the file out but keeps the hold; the rename (or a delete of the
//   name, or the end of the process) ends it.
// - The names of one extraction (the file DosCreate made last, and its target) are resolved once:
//   the target's case twins of other users go first (or the target is refused), and every later
//   step uses the entry found then. The older target's delete waits for the rename, which puts
//   the new file in its place in one step, so that the name is never free for someone else; any
//   other call that looks at names carries the delete out first. WinExec starts the renamed file
//   by the name it was given, and only while that name is still that file.
// - Attributes are read and changed through a descriptor of the file itself, opened without
//   following a symbolic link. A file that other names share (a hard link) is never changed: its
//   read-only attribute can be cleared for this name only, in this process, which lets a later
//   delete remove this name and nothing else.
//
// Writes are buffered: a file collects its small writes in a buffer that goes to disk when it is
// full and at the close; a failed flush fails the write or the close that made it. From its first
// whole block on, a file's writes go through a thread that writes them from the same buffer
// while the caller decodes the next (host/posix/writer.h); a failure there fails the next write
// or the close.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/rename.h"
#include "host/posix/internal.h"
#include "host/posix/writer.h"

namespace host {

namespace {

using fault::Service;
using posix::HostPathSize;
using posix::Inject;
using posix::NoteSystemCall;
using posix::WriteAll;

constexpr int MaxFiles = 32;
using posix::MaxOpenFiles;
constexpr size_t WriteBufferSize = 192 * 1024;
// Writes at least this large (a full block's output is 16384 bytes) are not gathered with the small
// ones: they go to the file's writing thread or, without one, straight to the file in one system
// call and no copy.
constexpr size_t DirectTransferSize = 16 * 1024;
static_assert(DirectTransferSize <= WriteBufferSize, "a direct write never fits the buffer");
static_assert(WriteBufferSize >= UINT16_MAX, "the buffer holds any one write");

// How long a create waits for another run that holds the name, and how often it looks again.
constexpr long HoldWaitMilliseconds = 30000;
constexpr long HoldPollMilliseconds = 5;

// Mode of a new file, before the umask: nobody else can open it, so nobody else can lock it.
constexpr mode_t NewFileMode = 0600;

enum class State { Free, Open, Held };

// A file of the layer: open for writing (Open), or written out and closed for the caller but
// still held until its rename (Held).
struct File {
    State state;
    int fd;
    int dirFd;  // its directory, opened by DosCreate
    dev_t dev;  // the file's identity, to know it by its name
    ino_t ino;
    char leaf[NAME_MAX + 1];  // its name in the directory
    char name[MaxPathSize];   // the name DosCreate was given
    // The extraction's target: the first other name of its directory that a step asked for while
    // the file was open or held, and the entry it was resolved to once, for every later step
    // (after the delete of that entry: the name as asked).
    bool hasTarget;
    int targetError;                 // not 0: the name is refused for the rest of the extraction
    char targetAsked[NAME_MAX + 1];  // its last component as asked
    char targetLeaf[NAME_MAX + 1];   // the entry that every step uses
    // The delete of the older target, held back until the rename (see DosDelete): its entry and
    // the file it was.
    bool pendingDelete;
    dev_t pendingDev;
    ino_t pendingIno;
    char pendingLeaf[NAME_MAX + 1];
    unsigned char* buffer;  // nullptr when none could be had: every write is then direct
    size_t bufferLength;    // bytes of the buffer still to be written
    bool hasTime;           // `time` is given to the file when it is closed
    timespec time;
};

File Files[MaxFiles];
File* Latest = nullptr;  // the file DosCreate made last, whose directory the next steps share

// One file at a time has its whole blocks written by a thread of their own, from its buffer.
posix::Writer Background;
File* BackgroundFile = nullptr;

bool InBackground(const File& file) {
    return BackgroundFile == &file && Background.Running();
}

// Ends the file's thread, when it has one. Returns 0, or the errno of a write that failed.
int EndBackground(File& file) {
    if (BackgroundFile != &file) return 0;
    BackgroundFile = nullptr;
    return Background.Stop();
}

// Files of other names whose read-only attribute was cleared for one name only (see the top).
struct Cleared {
    bool used;
    dev_t dev;
    ino_t ino;
};
Cleared ClearedFiles[8];
int NextCleared = 0;

bool Fail(int error) {
    PendingIoError = posix::DosErrorOf(error);
    return false;
}

bool FailWith(uint16_t code) {
    PendingIoError = code;
    return false;
}

int DefaultError(const posix::Injection& injection, int usual) {
    return injection.error != 0 ? injection.error : usual;
}

void CloseQuietly(int fd) {
    if (fd >= 0) close(fd);
}

bool SameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `leaf` in `dirFd` is, at this moment, the file of device `dev` and inode `ino`.
bool NameIsIdentity(int dirFd, const char* leaf, dev_t dev, ino_t ino) {
    struct stat info;
    return fstatat(dirFd, leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == dev &&
           info.st_ino == ino;
}

// Carries out the file's delete that was held back, if its entry is still the file it was.
void SettleDelete(File& file) {
    if (!file.pendingDelete) return;
    file.pendingDelete = false;
    if (NameIsIdentity(file.dirFd, file.pendingLeaf, file.pendingDev, file.pendingIno)) {
        unlinkat(file.dirFd, file.pendingLeaf, 0);
    }
}

void Release(File& file) {
    SettleDelete(file);
    if (Latest == &file) Latest = nullptr;
    EndBackground(file);
    free(file.buffer);
    CloseQuietly(file.fd);
    CloseQuietly(file.dirFd);
    file = File{};
    file.fd = -1;
    file.dirFd = -1;
}

File* FindFile(const DosFile& record) {
    if (record.handle < 0) return nullptr;
    for (File& file : Files) {
        if (file.state != State::Free && file.fd == record.handle &&
            strcmp(file.name, record.name) == 0) {
            return &file;
        }
    }
    return nullptr;
}

// A free entry; when every entry is taken, a held file gives its entry up (it loses its hold
// only, which matters to nobody once its extraction is over).
File* FreeFile() {
    for (File& file : Files) {
        if (file.state == State::Free) return &file;
    }
    for (File& file : Files) {
        if (file.state == State::Held) {
            Release(file);
            return &file;
        }
    }
    return nullptr;
}

// True when `leaf` in `dirFd` is, at this moment, the file open as `fd`.
bool NameIsFile(int dirFd, const char* leaf, int fd) {
    struct stat byName, byFd;
    return fstatat(dirFd, leaf, &byName, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &byFd) == 0 &&
           SameIdentity(byName, byFd);
}

bool IsCleared(const struct stat& info) {
    for (const Cleared& c : ClearedFiles) {
        if (c.used && c.dev == info.st_dev && c.ino == info.st_ino) return true;
    }
    return false;
}

void MarkCleared(const struct stat& info) {
    if (IsCleared(info)) return;
    Cleared& c = ClearedFiles[NextCleared];
    NextCleared = (NextCleared + 1) % static_cast<int>(sizeof ClearedFiles / sizeof *ClearedFiles);
    c = {true, info.st_dev, info.st_ino};
}

void Sleep(long milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

long NowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// `leaf` itself when it exists in `dirFd`, else the entry that equals it without regard to case,
// written over `leaf`; a name that matches nothing stays as given.
void FoldLeaf(int dirFd, char* leaf) {
    struct stat info;
    if (fstatat(dirFd, leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
    posix::FindFolded(dirFd, leaf, leaf);
}

bool IsOwn(const struct stat& info) {
    return info.st_uid == geteuid();
}

// Case twins of another user: entries that equal a name without regard to case and that belong
// to someone else, collected a few at a time.
struct Twins {
    int dirFd;
    int count;
    bool folder;  // one of them is a folder, which is never removed
    char names[16][NAME_MAX + 1];
};

bool CollectForeignTwin(const char* name, void* context) {
    auto& twins = *static_cast<Twins*>(context);
    struct stat info;
    if (fstatat(twins.dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || IsOwn(info)) return true;
    if (S_ISDIR(info.st_mode)) {
        twins.folder = true;
        return false;
    }
    strcpy(twins.names[twins.count++], name);
    return twins.count < static_cast<int>(sizeof twins.names / sizeof *twins.names);
}

// Removes from `dirFd` every entry of another user that equals `leaf` without regard to case (a
// file, a link, a FIFO: the name only). Returns 0, or EACCES when one of them stays (a folder, or a
// name the directory does not let this user remove), so that the extraction does not go on beside
// it.
int RemoveForeignTwins(int dirFd, const char* leaf) {
    for (;;) {
        Twins twins{};
        twins.dirFd = dirFd;
        bool complete = posix::ForEachFolded(dirFd, leaf, CollectForeignTwin, &twins);
        if (twins.folder) return EACCES;
        for (int i = 0; i < twins.count; ++i) {
            if (unlinkat(dirFd, twins.names[i], 0) != 0 && errno != ENOENT) return EACCES;
        }
        if (complete) return 0;
        if (twins.count == 0) return EACCES;  // the directory could not be read
    }
}

// A name of the layer taken apart: a descriptor of its directory and its last component.
struct Place {
    int dirFd;
    bool ownsDir;  // the descriptor is this call's to close
    bool target;   // the name is the target of the extraction whose directory it shares
    char leaf[NAME_MAX + 1];
};

void Leave(Place& place) {
    if (place.ownsDir) CloseQuietly(place.dirFd);
    place.dirFd = -1;
    place.ownsDir = false;
}

// Resolves `place.leaf`, a name in the directory of the extraction whose file is `file`, once per
// extraction: the file's own name is its entry; the first other name is the extraction's target,
// whose case twins of other users are removed first (the extraction does not go on beside one
// that stays) and which is then resolved as any name is, and every later step that asks for a
// name equal to it without regard to case gets the same entry, whatever has come or gone in the
// directory since. Returns 0, or the errno that refuses the name.
int Bind(File& file, Place& place) {
    if (posix::SameNameFolded(place.leaf, file.leaf)) {
        strcpy(place.leaf, file.leaf);
        return 0;
    }
    if (file.hasTarget) {
        if (!posix::SameNameFolded(place.leaf, file.targetAsked)) {
            FoldLeaf(place.dirFd, place.leaf);  // a name the extraction does not write
            return 0;
        }
        if (file.targetError != 0) return file.targetError;
        strcpy(place.leaf, file.targetLeaf);
        place.target = true;
        return 0;
    }
    file.hasTarget = true;
    strcpy(file.targetAsked, place.leaf);
    file.targetError = RemoveForeignTwins(place.dirFd, place.leaf);
    if (file.targetError != 0) return file.targetError;
    FoldLeaf(place.dirFd, place.leaf);
    strcpy(file.targetLeaf, place.leaf);
    place.target = true;
    return 0;
}

// Finds the directory of the Windows name `name` and its last component. The directory is the one
// of the file DosCreate made last when the name lies in the same directory, so that all the steps
// of one extraction act in the directory its temporary file was made in; otherwise (and always for
// DosCreate, `fresh`) it is opened for this call. Returns 0, or the errno that makes the name
// unusable.
int Enter(const char* name, Place& place, bool fresh = false) {
    place.dirFd = -1;
    place.ownsDir = false;
    place.target = false;
    size_t length = strlen(name);
    if (length == 0) return ENOENT;
    if (length >= HostPathSize) return ENAMETOOLONG;
    size_t split = length;
    while (split > 0 && name[split - 1] != '\\' && name[split - 1] != '/') --split;
    size_t leafLength = length - split;
    if (leafLength == 0) return EISDIR;
    if (leafLength > NAME_MAX) return ENAMETOOLONG;
    memcpy(place.leaf, name + split, leafLength + 1);
    if (strcmp(place.leaf, ".") == 0 || strcmp(place.leaf, "..") == 0) return EISDIR;

    char dirName[HostPathSize];
    size_t dirLength = split;
    memcpy(dirName, name, dirLength);
    dirName[dirLength] = '\0';
    if (!fresh && Latest != nullptr) {
        size_t latestSplit = strlen(Latest->name);
        while (latestSplit > 0 && Latest->name[latestSplit - 1] != '\\' &&
               Latest->name[latestSplit - 1] != '/') {
            --latestSplit;
        }
        if (latestSplit == dirLength && memcmp(Latest->name, dirName, dirLength) == 0) {
            place.dirFd = Latest->dirFd;
            return Bind(*Latest, place);
        }
    }
    if (place.dirFd < 0) {
        char path[HostPathSize];
        if (dirLength == 0) {
            strcpy(path, ".");
        } else if (int error = posix::ResolvePath(dirName, path)) {
            return error;
        }
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? ENOTDIR : errno;
        place.dirFd = fd;
        place.ownsDir = true;
    }
    FoldLeaf(place.dirFd, place.leaf);
    return 0;
}

// Ends the holds of this process's files that bear `leaf` in the directory `dirFd`; with `open`,
// also the records of files still open there.
void ReleaseHolds(int dirFd, const char* leaf, bool open = false) {
    struct stat dir;
    if (fstat(dirFd, &dir) != 0) return;
    for (File& file : Files) {
        if (file.state == State::Free || (file.state == State::Open && !open) ||
            strcmp(file.leaf, leaf) != 0) {
            continue;
        }
        struct stat other;
        if (fstat(file.dirFd, &other) == 0 && SameIdentity(dir, other)) Release(file);
    }
}

// Makes `place.leaf` a new file of this process, held. Returns the descriptor, or -1 with the
// errno in `error`.
int CreateHeld(const Place& place, int& error) {
    long deadline = NowMilliseconds() + HoldWaitMilliseconds;
    for (;;) {
        bool wait = false;
        int fd = openat(place.dirFd, place.leaf,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, NewFileMode);
        if (fd >= 0) {
            // Another run may have taken the new file for a forgotten one in the moment between
            // its creation and the lock; then it is that run's to remove.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && NameIsFile(place.dirFd, place.leaf, fd)) {
                return fd;
            }
            close(fd);
            wait = true;
        } else if (errno != EEXIST) {
            error = errno;
            return -1;
        } else {
            struct stat info;
            if (fstatat(place.dirFd, place.leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    error = errno;
                    return -1;
                }
                continue;  // gone in the meantime
            }
            // A folder, or a read-only file (as DOS refuses one), fails the create; a read-only
            // file that other names share is only a name here, and goes.
            if (S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                                          posix::IsReadOnlyMode(info.st_mode))) {
                error = EACCES;
                return -1;
            }
            // A file that another user owns, or one of this user's that others could open (an older
            // run's, or one made under a wider mode), may be locked by anyone: nobody's hold on it
            // is waited for. Its name goes where the directory lets this user remove it, or the
            // create fails at once.
            if (S_ISREG(info.st_mode) && (!IsOwn(info) || (info.st_mode & 0077) != 0)) {
                if (unlinkat(place.dirFd, place.leaf, 0) != 0 && errno != ENOENT) {
                    error = errno;
                    return -1;
                }
                continue;
            }
            int old = -1;
            if (S_ISREG(info.st_mode)) {
                old = openat(place.dirFd, place.leaf,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            }
            if (old >= 0) {
                if (flock(old, LOCK_EX | LOCK_NB) != 0) {
                    wait = true;  // another run is writing it
                } else if (NameIsFile(place.dirFd, place.leaf, old) &&
                           unlinkat(place.dirFd, place.leaf, 0) != 0 && errno != ENOENT) {
                    error = errno;
                    close(old);
                    return -1;
                }
                close(old);
            } else if (unlinkat(place.dirFd, place.leaf, 0) != 0 && errno != ENOENT) {
                // A link, a FIFO, a file this user may not read: the name goes, whatever it names.
                error = errno;
                return -1;
            }
        }
        if (wait) {
            if (NowMilliseconds() >= deadline) {
                error = EACCES;
                return -1;
            }
            Sleep(HoldPollMilliseconds);
        }
    }
}

int Flush(File& file) {
    if (InBackground(file)) return Background.Drain();
    if (file.bufferLength == 0) return 0;
    int error = WriteAll(file.fd, file.buffer, file.bufferLength);
    // Bytes that could not be written are not tried again: the failure has been reported.
    file.bufferLength = 0;
    return error;
}

// A no-replace rename of `from` to `to`; on a file system without one, a link under the new name,
// then the old name goes. Returns 0 or the errno.
int RenameOnce(const Place& from, const Place& to) {
    return qv::common::RenameNoReplace(from.dirFd, from.leaf, to.dirFd, to.leaf);
}

// True when the entry `leaf` of `dirFd` is another user's (a file, a link: no folder).
bool IsForeignEntry(int dirFd, const char* leaf) {
    struct stat info;
    return fstatat(dirFd, leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 && !IsOwn(info) &&
           !S_ISDIR(info.st_mode);
}

// RenameOnce, where an entry of another user that has taken the extraction's target name since
// it was resolved goes where the directory lets this user remove it, and the rename is tried
// again; otherwise the rename fails as any rename onto an existing name does. Returns 0 or the
// errno.
int RenameNoReplace(const Place& from, const Place& to) {
    for (int attempt = 0;; ++attempt) {
        int error = RenameOnce(from, to);
        if (error != EEXIST || !to.target || attempt == 8 || !IsForeignEntry(to.dirFd, to.leaf) ||
            (unlinkat(to.dirFd, to.leaf, 0) != 0 && errno != ENOENT)) {
            return error;
        }
    }
}

// The rename of the extraction's file `file` (at `from`) to its target `to`, the older target's
// delete held back (DosDelete): the new file takes the place of the older one in one step, so the
// name is never free for someone else to take. The new name in the case asked for goes first when
// it differs from the older one's, and the older one then goes; when someone else holds the name
// in that case, the new file replaces the older one under its name. `to.leaf` ends as the name
// the file bears. Returns 0 or the errno; on a failure the older target is deleted, as asked.
int ReplaceTarget(File& file, const Place& from, Place& to) {
    bool older = NameIsIdentity(file.dirFd, file.pendingLeaf, file.pendingDev, file.pendingIno);
    if (!older) {
        file.pendingDelete = false;  // gone, or someone else's now: nothing to replace
        return RenameNoReplace(from, to);
    }
    int error = 0;
    if (strcmp(to.leaf, file.pendingLeaf) != 0) {
        error = RenameNoReplace(from, to);
        if (error == 0) {
            SettleDelete(file);
            return 0;
        }
        if (error != EEXIST) {
            SettleDelete(file);
            return error;
        }
    }
    if (renameat(from.dirFd, from.leaf, to.dirFd, file.pendingLeaf) == 0) {
        file.pendingDelete = false;
        strcpy(to.leaf, file.pendingLeaf);
        return 0;
    }
    error = errno;
    SettleDelete(file);
    return error;
}

// The file that the last successful DosRename produced, for WinExec (see RenamedFilePath).
struct Renamed {
    bool valid;
    dev_t dirDev;  // the directory it was renamed in
    ino_t dirIno;
    // The file: its device and inode, and (as an inode freed by a delete may be given to the next
    // new file) its owner and the time of its last change, which the rename set.
    dev_t dev;
    ino_t ino;
    uid_t owner;
    timespec changed;
    char dir[MaxPathSize];     // the Windows directory of the new name, as DirectoryText gives it
    char asked[NAME_MAX + 1];  // the new name's last component, as given
    char leaf[NAME_MAX + 1];   // the entry it bears
} LastRenamed;

// Splits the Windows path `name` at its last separator: returns the length of its directory part.
size_t DirectoryLength(const char* name) {
    size_t split = strlen(name);
    while (split > 0 && name[split - 1] != '\\' && name[split - 1] != '/') --split;
    return split;
}

// The directory part of a Windows path (its first `length` bytes) as written, in a form that
// compares: either separator, and a run of them, become one "/"; one at the end is dropped, but
// for a root.
void DirectoryText(const char* name, size_t length, char* out) {
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        bool separator = name[i] == '\\' || name[i] == '/';
        if (separator && n > 0 && out[n - 1] == '/') continue;
        out[n++] = separator ? '/' : name[i];
    }
    if (n > 1 && out[n - 1] == '/') --n;
    out[n] = '\0';
}

void NoteRenamed(const char* newName, const Place& to, const File* file) {
    LastRenamed.valid = false;
    struct stat dir, info;
    if (fstat(to.dirFd, &dir) != 0) return;
    if (file != nullptr ? fstat(file->fd, &info) != 0
                        : fstatat(to.dirFd, to.leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    size_t dirLength = DirectoryLength(newName);
    if (dirLength >= sizeof LastRenamed.dir) return;
    DirectoryText(newName, dirLength, LastRenamed.dir);
    strcpy(LastRenamed.asked, newName + dirLength);
    strcpy(LastRenamed.leaf, to.leaf);
    LastRenamed.dirDev = dir.st_dev;
    LastRenamed.dirIno = dir.st_ino;
    LastRenamed.dev = info.st_dev;
    LastRenamed.ino = info.st_ino;
    LastRenamed.owner = info.st_uid;
    LastRenamed.changed = info.st_ctim;
    LastRenamed.valid = true;
}

}  // namespace

namespace posix {

int OpenDosFileCount() {
    int count = 0;
    for (const File& file : Files) count += file.state == State::Open ? 1 : 0;
    return count;
}

void FlushAllFiles() {
    for (File& file : Files) {
        if (file.state == State::Open) Flush(file);
    }
    SettleDeletes();
}

void SettleDeletes() {
    for (File& file : Files) SettleDelete(file);
}

int RenamedFilePath(const char* program, char* out) {
    if (!LastRenamed.valid) return 0;
    size_t dirLength = DirectoryLength(program);
    if (dirLength >= MaxPathSize) return 0;
    char text[MaxPathSize];
    DirectoryText(program, dirLength, text);
    if (!SameNameFolded(program + dirLength, LastRenamed.asked) ||
        strcmp(text, LastRenamed.dir) != 0) {
        return 0;
    }
    // The directory as the program's path reaches it now, and the entry the rename gave the file.
    char dirName[HostPathSize];
    memcpy(dirName, program, dirLength);
    dirName[dirLength] = '\0';
    char dir[HostPathSize];
    if (dirLength == 0) {
        strcpy(dir, ".");
    } else if (ResolvePath(dirName, dir) != 0) {
        return -1;
    }
    struct stat info;
    if (stat(dir, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_dev != LastRenamed.dirDev ||
        info.st_ino != LastRenamed.dirIno) {
        return -1;
    }
    size_t length = strlen(dir);
    while (length > 0 && dir[length - 1] == '/') --length;
    if (length + 1 + strlen(LastRenamed.leaf) >= HostPathSize) return -1;
    dir[length] = '/';
    strcpy(dir + length + 1, LastRenamed.leaf);
    if (lstat(dir, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != LastRenamed.dev ||
        info.st_ino != LastRenamed.ino || info.st_uid != LastRenamed.owner ||
        info.st_ctim.tv_sec != LastRenamed.changed.tv_sec ||
        info.st_ctim.tv_nsec != LastRenamed.changed.tv_nsec) {
        return -1;
    }
    strcpy(out, dir);
    return 1;
}

}  // namespace posix

bool DosCreate(DosFile& record, const char* name) {
    posix::SettleDeletes();
    record.open = false;
    record.handle = -1;
    posix::Injection injection = Inject(Service::Create);
    if (injection.fail) return Fail(DefaultError(injection, EACCES));
    if (strlen(name) >= sizeof record.name) return FailWith(IoPathNotFound);
    Place place;
    if (int error = Enter(name, place, true)) return Fail(error);
    // This process's own earlier file of the name is done with: its hold would keep the create
    // waiting for itself.
    ReleaseHolds(place.dirFd, place.leaf, true);
    File* file = posix::OpenFileCount() < MaxOpenFiles ? FreeFile() : nullptr;
    if (file == nullptr) {
        Leave(place);
        return FailWith(IoTooManyOpenFiles);
    }
    int error = 0;
    int fd = CreateHeld(place, error);
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) != 0) {
        error = errno;
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        Leave(place);
        return Fail(error);
    }
    *file = File{};
    file->state = State::Open;
    file->fd = fd;
    file->dirFd = place.dirFd;
    file->dev = info.st_dev;
    file->ino = info.st_ino;
    strcpy(file->leaf, place.leaf);
    strcpy(file->name, name);
    file->buffer = static_cast<unsigned char*>(malloc(WriteBufferSize));
    Latest = file;
    record.handle = fd;
    record.open = true;
    strcpy(record.name, name);
    return true;
}

bool DosWrite(DosFile& record, const void* buffer, uint16_t count) {
    posix::Injection injection = Inject(Service::Write);
    if (!record.open) return FailWith(IoFileNotOpen);
    File* file = FindFile(record);
    if (file == nullptr || file->state != State::Open) return FailWith(IoInvalidHandle);
    const auto* data = static_cast<const unsigned char*>(buffer);
    size_t wanted = count;
    if (injection.fail) {
        if (injection.kind != fault::Kind::ShortWrite) return Fail(DefaultError(injection, ENOSPC));
        wanted = count / 2u;  // the part that made it before the disk was full
    }
    if (wanted > 0) {
        int error = 0;
        if (InBackground(*file)) {
            error = Background.Put(data, wanted);
        } else if (file->buffer == nullptr || wanted >= DirectTransferSize) {
            // A whole block's output: from here on the file's writes go through a thread of
            // their own, which the buffer feeds (or, with no thread, straight to the file).
            error = Flush(*file);
            if (error == 0 && file->buffer != nullptr && BackgroundFile == nullptr &&
                Background.Start(file->fd, file->buffer, WriteBufferSize)) {
                BackgroundFile = file;
                error = Background.Put(data, wanted);
            } else if (error == 0) {
                error = WriteAll(file->fd, data, wanted);
            }
        } else if (file->bufferLength + wanted <= WriteBufferSize) {
            memcpy(file->buffer + file->bufferLength, data, wanted);
            file->bufferLength += wanted;
            if (file->bufferLength == WriteBufferSize) error = Flush(*file);
        } else {
            error = Flush(*file);
            if (error == 0) {
                memcpy(file->buffer, data, wanted);
                file->bufferLength = wanted;
            }
        }
        if (error != 0) return Fail(error);
    }
    if (injection.fail) return FailWith(IoDiskWriteError);
    return true;
}

bool DosClose(DosFile& record) {
    posix::Injection injection = Inject(Service::Close);
    if (!record.open) return FailWith(IoFileNotOpen);
    record.open = false;
    File* file = FindFile(record);
    if (file == nullptr || file->state != State::Open) return FailWith(IoInvalidHandle);
    int error = 0;
    if (injection.fail) {
        error = DefaultError(injection, ENOSPC);  // what was still buffered is lost
    } else {
        error = Flush(*file);
        // The date and time go on after the last write, which would otherwise move them again.
        // Like setting them, this reports through nothing when it fails.
        if (error == 0 && file->hasTime) {
            timespec times[2] = {file->time, file->time};
            futimens(file->fd, times);
        }
        // A file system that cannot sync has nothing to sync (EINVAL).
        if (error == 0 && fsync(file->fd) != 0 && errno != EINVAL) error = errno;
    }
    int ended = EndBackground(*file);
    if (error == 0) error = ended;
    free(file->buffer);
    file->buffer = nullptr;
    file->bufferLength = 0;
    if (error != 0) {
        Release(*file);
        return Fail(error);
    }
    file->state = State::Held;  // closed for the caller; held until its rename
    return true;
}

bool DosDelete(const char* name) {
    posix::SettleDeletes();
    posix::Injection injection = Inject(Service::Delete);
    if (injection.fail) return Fail(DefaultError(injection, EACCES));
    Place place;
    if (int error = Enter(name, place)) return Fail(error);
    struct stat info;
    int error = 0;
    if (fstatat(place.dirFd, place.leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno == ENOENT ? ENOENT : errno;
    } else if (S_ISDIR(info.st_mode)) {
        error = EACCES;
    } else if (S_ISREG(info.st_mode) && posix::IsReadOnlyMode(info.st_mode) &&
               !(info.st_nlink > 1 && IsCleared(info))) {
        error = EACCES;
    } else if (place.target && Latest != nullptr && Latest->state == State::Held) {
        // The older target of an extraction whose new file is written: its delete is held back
        // until the rename, which then puts the new file in its place in one step (or, when any
        // other call of the layer comes first, until that call). The new file takes the name in
        // the case asked for, as a new file on Windows takes the case it is given.
        Latest->pendingDelete = true;
        Latest->pendingDev = info.st_dev;
        Latest->pendingIno = info.st_ino;
        strcpy(Latest->pendingLeaf, place.leaf);
        strcpy(Latest->targetLeaf, Latest->targetAsked);
    } else if (unlinkat(place.dirFd, place.leaf, 0) != 0) {
        error = errno;
    } else {
        ReleaseHolds(place.dirFd, place.leaf);
        if (place.target && Latest != nullptr) strcpy(Latest->targetLeaf, Latest->targetAsked);
    }
    Leave(place);
    return error == 0 || Fail(error);
}

bool DosRename(DosFile& record, const char* newName) {
    // The file created under the old name, when this process holds it: the name must still be
    // that file, or it is not renamed. Another file's held-back delete is carried out first.
    File* file = FindFile(record);
    for (File& other : Files) {
        if (&other != file) SettleDelete(other);
    }
    posix::Injection injection = Inject(Service::Rename);
    if (injection.fail) {
        posix::SettleDeletes();
        return Fail(DefaultError(injection, EACCES));
    }
    Place from, to;
    int error = Enter(record.name, from);
    if (error == 0) {
        error = Enter(newName, to);
        if (error != 0) Leave(from);
    }
    if (error != 0) {
        posix::SettleDeletes();
        return Fail(error);
    }
    struct stat info;
    if (file != nullptr && !NameIsFile(from.dirFd, from.leaf, file->fd)) {
        // Someone else's file bears the old name now: it is not renamed.
        error = fstatat(from.dirFd, from.leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 ? EACCES : ENOENT;
    } else if (file != nullptr && file == Latest && file->pendingDelete && to.target) {
        error = ReplaceTarget(*file, from, to);
    } else {
        // The old name missing is a file not found; a missing directory of the new name was
        // found by Enter already. A new name that differs from an existing entry in case only
        // has been folded to that entry, so the rename refuses it like the same name.
        error = RenameNoReplace(from, to);
    }
    bool dropped = false;
    if (error == EEXIST && to.target && file != nullptr && IsForeignEntry(to.dirFd, to.leaf) &&
        NameIsFile(from.dirFd, from.leaf, file->fd)) {
        // Another user holds the target's name and the directory keeps it: the new file can
        // never bear it, and is not left behind.
        dropped = unlinkat(from.dirFd, from.leaf, 0) == 0;
        error = EACCES;
    }
    if (file != nullptr) SettleDelete(*file);
    if (error == 0) NoteRenamed(newName, to, file);
    if (file != nullptr && file->state == State::Held && (error == 0 || dropped)) Release(*file);
    Leave(from);
    Leave(to);
    return error == 0 || Fail(error);
}

bool DosSetAttributes(const char* name, uint16_t attributes) {
    posix::SettleDeletes();
    Place place;
    if (Enter(name, place) != 0) return false;
    // The file itself, never what a symbolic link names; O_NONBLOCK keeps a FIFO from blocking.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(place.dirFd, place.leaf, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = openat(place.dirFd, place.leaf, O_WRONLY | flags);
    Leave(place);
    if (fd < 0) return false;
    struct stat info;
    bool done = false;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        mode_t mode = info.st_mode & 07777;
        // Hidden, system and archive have no counterpart here; they are accepted and ignored.
        bool readOnly = (attributes & AttrReadOnly) != 0;
        mode_t wanted = readOnly ? mode & static_cast<mode_t>(~0222) : mode | 0200;
        if (wanted == mode) {
            done = true;
        } else if (info.st_nlink > 1) {
            // Other names share the file: its mode stays theirs.
            if (!readOnly) {
                MarkCleared(info);
                done = true;
            }
        } else {
            done = fchmod(fd, wanted) == 0;
        }
    }
    close(fd);
    return done;
}

bool DosSetFileTime(DosFile& record, uint32_t dateTime) {
    if (!record.open) return false;
    File* file = FindFile(record);
    if (file == nullptr || file->state != State::Open) return false;
    unsigned date = dateTime >> 16;
    unsigned time = dateTime & 0xFFFFu;
    unsigned month = (date >> 5) & 0x0Fu;
    unsigned day = date & 0x1Fu;
    unsigned hour = time >> 11;
    unsigned minute = (time >> 5) & 0x3Fu;
    unsigned second = (time & 0x1Fu) * 2;
    // Fields outside their range name no moment; the file keeps the time of its writing.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    // DOS times are local times without a zone.
    tm local{};
    local.tm_year = static_cast<int>(date >> 9) + 80;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = -1;
    time_t moment = mktime(&local);
    if (moment == static_cast<time_t>(-1)) return false;
    // A day that the month does not have (31 April) was moved into the next month.
    if (local.tm_mon != static_cast<int>(month) - 1 || local.tm_mday != static_cast<int>(day)) {
        return false;
    }
    file->time.tv_sec = moment;
    file->time.tv_nsec = 0;
    file->hasTime = true;
    return true;
}

}  // namespace host
