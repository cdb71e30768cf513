// SPDX-License-Identifier: MIT
// Files: the Windows file services that read the archive, buffered. (The DOS file layer, which
// writes the members, is in dos_files.cpp.)
//
// Every open handle has a slot in a small fixed table. A handle from OpenFile reads through a
// buffer: small reads (the headers of a lookup) are served from it, a seek that stays inside it
// costs no system call, and a large read goes past it straight into the caller's memory.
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

#include "codec/format.h"
#include "host/posix/internal.h"

namespace host {

namespace {

using fault::Service;
using posix::HostPathSize;
using posix::Inject;
using posix::NoteSystemCall;

using posix::MaxOpenFiles;
constexpr size_t ReadBufferSize = 64 * 1024;
// Reads at least this large go past the buffer, straight into the caller's memory.
constexpr size_t DirectTransferSize = 16 * 1024;
static_assert(DirectTransferSize <= ReadBufferSize,
              "a read that bypasses the buffer is never smaller than one that fills it");

enum class SlotKind { Free, Reader };

struct Slot {
    SlotKind kind;
    int fd;
    unsigned char* buffer;  // nullptr when none could be had: every transfer is then direct
    // The file's bytes [bufferStart, bufferStart + bufferLength) are in the buffer, the task's
    // position is `position`, the system's file offset `systemPosition`.
    size_t bufferLength;
    off_t bufferStart;
    off_t position;
    off_t systemPosition;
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
    if (posix::OpenFileCount() >= MaxOpenFiles) return nullptr;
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

}  // namespace

namespace posix {

int OpenReaderCount() {
    int count = 0;
    for (const Slot& slot : Slots) count += slot.kind != SlotKind::Free ? 1 : 0;
    return count;
}

}  // namespace posix

// ---- Windows file services -------------------------------------------------------------------

FileHandle OpenFile(const char* name, OfStruct& scratch, uint16_t mode) {
    posix::SettleDeletes();
    scratch.errorCode = 0;
    posix::Injection injection = Inject(Service::Open);
    if (injection.fail) {
        scratch.errorCode = posix::DosErrorOf(injection.error != 0 ? injection.error : EACCES);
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
    // Opened without waiting: a FIFO at the name would otherwise hold the open until someone
    // writes to it. A FIFO or a socket is no file to move about in, and is refused.
    int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        scratch.errorCode = posix::DosErrorOf(posix::NotFoundError(path, errno));
        return InvalidFile;
    }
    struct stat info;
    uint16_t refusal = 0;
    int status = -1;
    if (fstat(fd, &info) != 0) {
        refusal = posix::DosErrorOf(errno);
    } else if (S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
               (access != 0 && posix::IsReadOnlyMode(info.st_mode))) {
        refusal = IoAccessDenied;
    } else if ((status = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        refusal = posix::DosErrorOf(errno);  // reads are to wait for their bytes, as a file's do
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

}  // namespace host
