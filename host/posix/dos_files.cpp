// SPDX-License-Identifier: MIT
// The DOS file layer: the files that extracted members are written to, and the names around them.
//
// The layer is written for a directory that others may share, and where they may try to make the
// launcher act on a file elsewhere:
// - A name is always reached through a descriptor of its directory (openat, unlinkat, renameat2),
//   never through a path that could be swapped under it. A file and the names the extraction
//   touches next (the target, the rename) share the descriptor that DosCreate opened.
// - A created file is always new (O_CREAT | O_EXCL | O_NOFOLLOW), so it belongs to the running
//   user and is not world-writable. Whatever bears the name already (a file, a hard link, a
//   symbolic link, a FIFO) is removed first, never written through; a directory, or a read-only
//   file, fails the create, as DOS refuses a read-only file.
// - A created file is held with an advisory lock (flock) from its creation to its rename. Another
//   run that finds the name taken waits, for a bounded time, for the holder to finish, and only
//   removes a file that nobody holds. DosClose writes the file out but keeps the hold; the rename
//   (or a delete of the name, or the end of the process) ends it.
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

// Mode of a new file, before the umask: never writable by others, whatever the umask.
constexpr mode_t NewFileMode = 0664;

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
    unsigned char* buffer;    // nullptr when none could be had: every write is then direct
    size_t bufferLength;      // bytes of the buffer still to be written
    bool hasTime;             // `time` is given to the file when it is closed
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

void Release(File& file) {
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

bool SameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

char FoldAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameNameFolded(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
    }
    return *a == *b;
}

// The entry of `dirFd` that equals `leaf` without regard to ASCII case, written over `leaf`, when
// `leaf` itself does not exist. Several such entries: the smallest by byte order.
void FoldLeaf(int dirFd, char* leaf) {
    struct stat info;
    if (fstatat(dirFd, leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
    int scan = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan < 0) return;
    DIR* stream = fdopendir(scan);
    if (stream == nullptr) {
        close(scan);
        return;
    }
    char best[NAME_MAX + 1];
    bool found = false;
    while (const dirent* entry = readdir(stream)) {
        if (!SameNameFolded(entry->d_name, leaf)) continue;
        if (!found || strcmp(entry->d_name, best) < 0) {
            strcpy(best, entry->d_name);
            found = true;
        }
    }
    closedir(stream);
    if (found) strcpy(leaf, best);
}

// A name of the layer taken apart: a descriptor of its directory and its last component.
struct Place {
    int dirFd;
    bool ownsDir;  // the descriptor is this call's to close
    char leaf[NAME_MAX + 1];
};

void Leave(Place& place) {
    if (place.ownsDir) CloseQuietly(place.dirFd);
    place.dirFd = -1;
    place.ownsDir = false;
}

// Finds the directory of the Windows name `name` and its last component. The directory is the one
// of the file DosCreate made last when the name lies in the same directory, so that all the steps
// of one extraction act in the directory its temporary file was made in; otherwise (and always for
// DosCreate, `fresh`) it is opened for this call. Returns 0, or the errno that makes the name
// unusable.
int Enter(const char* name, Place& place, bool fresh = false) {
    place.dirFd = -1;
    place.ownsDir = false;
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
}

}  // namespace posix

bool DosCreate(DosFile& record, const char* name) {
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
    } else if (unlinkat(place.dirFd, place.leaf, 0) != 0) {
        error = errno;
    } else {
        ReleaseHolds(place.dirFd, place.leaf);
    }
    Leave(place);
    return error == 0 || Fail(error);
}

bool DosRename(DosFile& record, const char* newName) {
    posix::Injection injection = Inject(Service::Rename);
    if (injection.fail) return Fail(DefaultError(injection, EACCES));
    Place from, to;
    if (int error = Enter(record.name, from)) return Fail(error);
    if (int error = Enter(newName, to)) {
        Leave(from);
        return Fail(error);
    }
    // The file created under the old name, when this process holds it: the name must still be
    // that file, or it is not renamed.
    File* file = FindFile(record);
    int error = 0;
    struct stat info;
    if (file != nullptr && !NameIsFile(from.dirFd, from.leaf, file->fd)) {
        // Someone else's file bears the old name now: it is not renamed.
        error = fstatat(from.dirFd, from.leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 ? EACCES : ENOENT;
    } else if (renameat2(from.dirFd, from.leaf, to.dirFd, to.leaf, RENAME_NOREPLACE) != 0) {
        // The old name missing is a file not found; a missing directory of the new name was
        // found by Enter already. A new name that differs from an existing entry in case only
        // has been folded to that entry, so the rename refuses it like the same name.
        error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without the no-replace rename: a link under the new name, then the
            // old name goes.
            error = 0;
            if (linkat(from.dirFd, from.leaf, to.dirFd, to.leaf, 0) != 0) {
                error = errno;
            } else if (unlinkat(from.dirFd, from.leaf, 0) != 0) {
                error = errno;
                unlinkat(to.dirFd, to.leaf, 0);
            }
        }
    }
    if (error == 0 && file != nullptr && file->state == State::Held) Release(*file);
    Leave(from);
    Leave(to);
    return error == 0 || Fail(error);
}

bool DosSetAttributes(const char* name, uint16_t attributes) {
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
