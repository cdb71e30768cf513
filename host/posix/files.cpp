// Files: the Windows file services that read the archive and the DOS file layer that writes the
// members, both buffered.
//
// Every open handle has a slot in a small fixed table. A handle from OpenFile reads through a
// buffer: small reads (the headers of a lookup) are served from it, a seek that stays inside it
// costs no system call, and a large read goes past it straight into the caller's memory. A file
// from DosCreate collects its writes in a buffer that goes to disk when it is full and at the
// close; a failed flush fails the write or the close that made it.
//
// Read-only is the absence of every write permission bit. The backend enforces it itself, as DOS
// does, whoever runs the program: the permission checks of the system let the superuser write
// anyway.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "archive/format.h"
#include "host/posix/internal.h"

namespace host {

namespace {

using fault::Service;
using posix::HostPathSize;
using posix::Inject;
using posix::NoteSystemCall;

constexpr int MaxOpenFiles = 32;
constexpr size_t ReadBufferSize = 64 * 1024;
constexpr size_t WriteBufferSize = 64 * 1024;
// Reads and writes at least this large go past the buffers, straight to the file: a full
// block's output (16384 bytes) is written with one system call and no copy.
constexpr size_t DirectTransferSize = 16 * 1024;
static_assert(DirectTransferSize <= ReadBufferSize && DirectTransferSize <= WriteBufferSize,
              "a transfer that bypasses a buffer is never smaller than one that fills it");

enum class SlotKind { Free, Reader, Writer };

struct Slot {
    SlotKind kind;
    int fd;
    unsigned char* buffer;  // nullptr when none could be had: every transfer is then direct
    // Reader: the file's bytes [bufferStart, bufferStart + bufferLength) are in the buffer, the
    // task's position is `position`, the system's file offset `systemPosition`.
    // Writer: the first `bufferLength` bytes of the buffer are still to be written.
    size_t bufferLength;
    off_t bufferStart;
    off_t position;
    off_t systemPosition;
    bool hasTime;  // Writer: `time` is given to the file when it is closed
    timespec time;
};

Slot Slots[MaxOpenFiles];

Slot* FindSlot(int32_t handle) {
    if (handle < 0) return nullptr;
    for (Slot& slot : Slots) {
        if (slot.kind != SlotKind::Free && slot.fd == handle) return &slot;
    }
    return nullptr;
}

Slot* FreeSlot() {
    for (Slot& slot : Slots) {
        if (slot.kind == SlotKind::Free) return &slot;
    }
    return nullptr;
}

void TakeSlot(Slot& slot, SlotKind kind, int fd, size_t bufferSize) {
    slot = Slot{};
    slot.kind = kind;
    slot.fd = fd;
    slot.buffer = static_cast<unsigned char*>(malloc(bufferSize));
}

void ReleaseSlot(Slot& slot) {
    free(slot.buffer);
    slot = Slot{};
}

// ---- system calls, retried when a signal interrupts them ---------------------------------------

ssize_t SystemRead(int fd, void* buffer, size_t count) {
    ssize_t result;
    do {
        NoteSystemCall(Service::Read);
        result = read(fd, buffer, count);
    } while (result < 0 && errno == EINTR);
    return result;
}

off_t SystemSeek(int fd, off_t offset, int whence) {
    NoteSystemCall(Service::Seek);
    return lseek(fd, offset, whence);
}

// Writes all `count` bytes. Returns 0, or the errno of the write that stopped; a write that
// takes no bytes counts as a full disk. Whatever was written stays written.
int WriteAll(int fd, const unsigned char* data, size_t count) {
    while (count > 0) {
        NoteSystemCall(Service::Write);
        ssize_t written = write(fd, data, count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return ENOSPC;
        data += written;
        count -= static_cast<size_t>(written);
    }
    return 0;
}

int FlushWriter(Slot& slot) {
    if (slot.bufferLength == 0) return 0;
    int error = WriteAll(slot.fd, slot.buffer, slot.bufferLength);
    // Bytes that could not be written are not tried again: the failure has been reported.
    slot.bufferLength = 0;
    return error;
}

// ---- reading ---------------------------------------------------------------------------------

// Reads into `destination` at the task's position, past the buffer. Returns the count, or -1.
ssize_t ReadDirect(Slot& slot, unsigned char* destination, size_t count) {
    if (slot.systemPosition != slot.position) {
        if (SystemSeek(slot.fd, slot.position, SEEK_SET) < 0) return -1;
        slot.systemPosition = slot.position;
    }
    size_t done = 0;
    while (done < count) {
        ssize_t got = SystemRead(slot.fd, destination + done, count - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
        slot.systemPosition += got;
    }
    slot.position += static_cast<off_t>(done);
    return static_cast<ssize_t>(done);
}

// Fills the buffer from the task's position. Returns the count now buffered there, or -1.
ssize_t FillBuffer(Slot& slot) {
    if (slot.systemPosition != slot.position) {
        if (SystemSeek(slot.fd, slot.position, SEEK_SET) < 0) return -1;
        slot.systemPosition = slot.position;
    }
    slot.bufferStart = slot.position;
    slot.bufferLength = 0;
    ssize_t got = SystemRead(slot.fd, slot.buffer, ReadBufferSize);
    if (got < 0) return -1;
    slot.bufferLength = static_cast<size_t>(got);
    slot.systemPosition += got;
    return got;
}

// Copies what the buffer holds at the task's position, up to `count` bytes; returns the count.
size_t TakeBuffered(Slot& slot, unsigned char* destination, size_t count) {
    off_t end = slot.bufferStart + static_cast<off_t>(slot.bufferLength);
    if (slot.position < slot.bufferStart || slot.position >= end) return 0;
    size_t available = static_cast<size_t>(end - slot.position);
    size_t n = count < available ? count : available;
    memcpy(destination, slot.buffer + (slot.position - slot.bufferStart), n);
    slot.position += static_cast<off_t>(n);
    return n;
}

int32_t ReadBuffered(Slot& slot, unsigned char* destination, size_t count) {
    off_t start = slot.position;
    size_t done = TakeBuffered(slot, destination, count);
    while (done < count) {
        size_t remaining = count - done;
        ssize_t got;
        if (slot.buffer == nullptr || remaining >= DirectTransferSize) {
            got = ReadDirect(slot, destination + done, remaining);
            if (got > 0) done += static_cast<size_t>(got);
        } else {
            got = FillBuffer(slot);
            if (got > 0) done += TakeBuffered(slot, destination + done, remaining);
        }
        if (got < 0) {
            slot.position = start;  // a failed read leaves the position where it was
            return -1;
        }
        if (got == 0) break;  // the end of the file
    }
    return static_cast<int32_t>(done);
}

// ---- the DOS file layer ------------------------------------------------------------------------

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

// Opens `path` for DosCreate: a new file in the name's case, or an existing regular file that is
// not read-only, truncated. A symbolic link at the path is never followed. Returns the descriptor,
// or -1 with the errno in `error`.
int CreateFile(const char* path, int& error) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
        error = errno;
        return -1;
    }
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; such a file is refused below.
    fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode) || posix::IsReadOnlyMode(info.st_mode)) {
        error = EACCES;
    } else if (ftruncate(fd, 0) != 0) {
        error = errno;
    } else if (fcntl(fd, F_SETFL, 0) != 0) {
        error = errno;
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

bool LinkRename(const char* from, const char* to) {
    if (link(from, to) != 0) return Fail(errno);
    if (unlink(from) != 0) {
        int error = errno;
        unlink(to);
        return Fail(error);
    }
    return true;
}

}  // namespace

namespace posix {

void FlushAllFiles() {
    for (Slot& slot : Slots) {
        if (slot.kind == SlotKind::Writer) FlushWriter(slot);
    }
}

}  // namespace posix

// ---- Windows file services -------------------------------------------------------------------

FileHandle OpenFile(const char* name, OfStruct& scratch, uint16_t mode) {
    scratch.errorCode = 0;
    posix::Injection injection = Inject(Service::Open);
    if (injection.fail) {
        scratch.errorCode = posix::DosErrorOf(DefaultError(injection, EACCES));
        return InvalidFile;
    }
    char path[HostPathSize];
    if (int error = posix::ResolvePath(name, path)) {
        scratch.errorCode = posix::DosErrorOf(error);
        return InvalidFile;
    }
    Slot* slot = FreeSlot();
    if (slot == nullptr) {
        scratch.errorCode = IoTooManyOpenFiles;
        return InvalidFile;
    }
    unsigned access = mode & 3u;
    int flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        scratch.errorCode = posix::DosErrorOf(posix::NotFoundError(path, errno));
        return InvalidFile;
    }
    struct stat info;
    uint16_t refusal = 0;
    if (fstat(fd, &info) != 0) {
        refusal = posix::DosErrorOf(errno);
    } else if (S_ISDIR(info.st_mode) || (access != 0 && posix::IsReadOnlyMode(info.st_mode))) {
        refusal = IoAccessDenied;
    }
    if (refusal != 0) {
        close(fd);
        scratch.errorCode = refusal;
        return InvalidFile;
    }
    TakeSlot(*slot, SlotKind::Reader, fd, ReadBufferSize);
    return fd;
}

int32_t _lread(FileHandle file, void* buffer, uint32_t count) {
    if (Inject(Service::Read).fail) return -1;
    Slot* slot = FindSlot(file);
    if (slot == nullptr) return -1;
    size_t wanted = count > INT32_MAX ? INT32_MAX : count;
    auto* destination = static_cast<unsigned char*>(buffer);
    if (slot->kind == SlotKind::Writer) {
        // A file open for writing only: the system refuses the read.
        ssize_t got = SystemRead(slot->fd, destination, wanted);
        return got < 0 ? -1 : static_cast<int32_t>(got);
    }
    return ReadBuffered(*slot, destination, wanted);
}

int32_t _llseek(FileHandle file, int32_t offset, int origin) {
    if (Inject(Service::Seek).fail) return -1;
    Slot* slot = FindSlot(file);
    if (slot == nullptr || slot->kind != SlotKind::Reader) return -1;
    off_t target;
    if (origin == SeekSet) {
        target = offset;
    } else if (origin == SeekCurrent) {
        target = slot->position + offset;
    } else if (origin == 2) {  // from the end of the file
        struct stat info;
        if (fstat(slot->fd, &info) != 0) return -1;
        target = info.st_size + offset;
    } else {
        return -1;
    }
    if (target < 0) return -1;
    off_t bufferEnd = slot->bufferStart + static_cast<off_t>(slot->bufferLength);
    if (slot->bufferLength == 0 || target < slot->bufferStart || target > bufferEnd) {
        // Outside the buffered window: the system moves, and the buffer is given up.
        if (SystemSeek(slot->fd, target, SEEK_SET) < 0) return -1;
        slot->systemPosition = target;
        slot->bufferLength = 0;
        slot->bufferStart = target;
    }
    slot->position = target;
    // Beyond what the result can say: moved all the same, as the Windows services do.
    return target > INT32_MAX ? -1 : static_cast<int32_t>(target);
}

int32_t _lclose(FileHandle file) {
    Slot* slot = FindSlot(file);
    if (slot == nullptr) return -1;
    int fd = slot->fd;
    ReleaseSlot(*slot);
    return close(fd) == 0 ? 0 : -1;
}

// ---- DOS file layer --------------------------------------------------------------------------

bool DosCreate(DosFile& file, const char* name) {
    file.open = false;
    file.handle = -1;
    posix::Injection injection = Inject(Service::Create);
    if (injection.fail) return Fail(DefaultError(injection, EACCES));
    if (strlen(name) >= sizeof file.name) return FailWith(IoPathNotFound);
    char path[HostPathSize];
    if (int error = posix::ResolvePath(name, path)) return Fail(error);
    Slot* slot = FreeSlot();
    if (slot == nullptr) return FailWith(IoTooManyOpenFiles);
    int error = 0;
    int fd = CreateFile(path, error);
    if (fd < 0) return Fail(posix::NotFoundError(path, error));
    TakeSlot(*slot, SlotKind::Writer, fd, WriteBufferSize);
    file.handle = fd;
    file.open = true;
    memcpy(file.name, name, strlen(name) + 1);
    return true;
}

bool DosWrite(DosFile& file, const void* buffer, uint16_t count) {
    posix::Injection injection = Inject(Service::Write);
    if (!file.open) return FailWith(IoFileNotOpen);
    Slot* slot = FindSlot(file.handle);
    if (slot == nullptr || slot->kind != SlotKind::Writer) return FailWith(IoInvalidHandle);
    const auto* data = static_cast<const unsigned char*>(buffer);
    size_t wanted = count;
    if (injection.fail) {
        if (injection.kind != fault::Kind::ShortWrite) return Fail(DefaultError(injection, ENOSPC));
        wanted = count / 2u;  // the part that made it before the disk was full
    }
    if (wanted > 0) {
        int error = 0;
        if (slot->buffer == nullptr || wanted >= DirectTransferSize) {
            // A whole block's output is one system call already: copying it into the buffer
            // would cost more than the call it saves.
            error = FlushWriter(*slot);
            if (error == 0) error = WriteAll(slot->fd, data, wanted);
        } else if (slot->bufferLength + wanted <= WriteBufferSize) {
            memcpy(slot->buffer + slot->bufferLength, data, wanted);
            slot->bufferLength += wanted;
            if (slot->bufferLength == WriteBufferSize) error = FlushWriter(*slot);
        } else {
            error = FlushWriter(*slot);
            if (error == 0) {
                memcpy(slot->buffer, data, wanted);
                slot->bufferLength = wanted;
            }
        }
        if (error != 0) return Fail(error);
    }
    if (injection.fail) return FailWith(IoDiskWriteError);
    return true;
}

bool DosClose(DosFile& file) {
    posix::Injection injection = Inject(Service::Close);
    if (!file.open) return FailWith(IoFileNotOpen);
    file.open = false;
    Slot* slot = FindSlot(file.handle);
    if (slot == nullptr || slot->kind != SlotKind::Writer) return FailWith(IoInvalidHandle);
    int fd = slot->fd;
    int error = 0;
    if (injection.fail) {
        error = DefaultError(injection, ENOSPC);  // what was still buffered is lost
    } else {
        error = FlushWriter(*slot);
        // The date and time go on after the last write, which would otherwise move them again.
        // Like setting them, this reports through nothing when it fails.
        if (error == 0 && slot->hasTime) {
            timespec times[2] = {slot->time, slot->time};
            futimens(fd, times);
        }
        // A file system that cannot sync has nothing to sync (EINVAL).
        if (error == 0 && fsync(fd) != 0 && errno != EINVAL) error = errno;
    }
    ReleaseSlot(*slot);
    if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) return Fail(error);
    return true;
}

bool DosDelete(const char* name) {
    posix::Injection injection = Inject(Service::Delete);
    if (injection.fail) return Fail(DefaultError(injection, EACCES));
    char path[HostPathSize];
    if (int error = posix::ResolvePath(name, path)) return Fail(error);
    struct stat info;
    if (lstat(path, &info) != 0) return Fail(posix::NotFoundError(path, errno));
    if (S_ISDIR(info.st_mode)) return FailWith(IoAccessDenied);
    if (S_ISREG(info.st_mode) && posix::IsReadOnlyMode(info.st_mode)) {
        return FailWith(IoAccessDenied);
    }
    if (unlink(path) != 0) return Fail(errno);
    return true;
}

bool DosRename(DosFile& file, const char* newName) {
    posix::Injection injection = Inject(Service::Rename);
    if (injection.fail) return Fail(DefaultError(injection, EACCES));
    char from[HostPathSize];
    char to[HostPathSize];
    if (int error = posix::ResolvePath(file.name, from)) return Fail(error);
    if (int error = posix::ResolvePath(newName, to)) return Fail(error);
    // A new name that differs from an existing entry in case only has resolved to that entry, so
    // the rename refuses it like the same name.
    struct stat info;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno == ENOENT) {
        // The old name missing, or the new name's directory.
        int error = posix::NotFoundError(from, ENOENT);
        if (lstat(from, &info) == 0) error = posix::NotFoundError(to, ENOENT);
        return Fail(error);
    }
    if (errno != EINVAL && errno != ENOSYS) return Fail(errno);
    return LinkRename(from, to);  // a file system without the no-replace rename
}

bool DosSetAttributes(const char* name, uint16_t attributes) {
    char path[HostPathSize];
    if (posix::ResolvePath(name, path) != 0) return false;
    struct stat info;
    // A symbolic link has no attributes of its own; following it would change a file elsewhere.
    if (lstat(path, &info) != 0 || S_ISLNK(info.st_mode)) return false;
    mode_t mode = info.st_mode & 07777;
    // Hidden, system and archive have no counterpart here; they are accepted and ignored.
    if ((attributes & AttrReadOnly) != 0) {
        mode &= static_cast<mode_t>(~0222);
    } else {
        mode |= 0200;
    }
    return chmod(path, mode) == 0;
}

bool DosSetFileTime(DosFile& file, uint32_t dateTime) {
    if (!file.open) return false;
    Slot* slot = FindSlot(file.handle);
    if (slot == nullptr || slot->kind != SlotKind::Writer) return false;
    const format::DosDateTime stamp = format::SplitDosDateTime(dateTime);
    // Fields outside their range name no moment; the file keeps the time of its writing.
    if (!format::DosFieldsInRange(stamp)) return false;
    const unsigned month = stamp.month;
    const unsigned day = stamp.day;
    // DOS times are local times without a zone.
    tm local{};
    local.tm_year = static_cast<int>(stamp.year) - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(stamp.hour);
    local.tm_min = static_cast<int>(stamp.minute);
    local.tm_sec = static_cast<int>(stamp.second);
    local.tm_isdst = -1;
    time_t moment = mktime(&local);
    if (moment == static_cast<time_t>(-1)) return false;
    // A day that the month does not have (31 April) was moved into the next month.
    if (local.tm_mon != static_cast<int>(month) - 1 || local.tm_mday != static_cast<int>(day)) {
        return false;
    }
    slot->time.tv_sec = moment;
    slot->time.tv_nsec = 0;
    slot->hasTime = true;
    return true;
}

}  // namespace host
