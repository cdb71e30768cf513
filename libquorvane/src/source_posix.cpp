// SPDX-License-Identifier: MIT
// POSIX: archives read from a path or a file descriptor with pread.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace qv {
namespace {

class Descriptor final : public Source {
  public:
    Descriptor(int fd, uint64_t size, bool own) : Source(size), fd_(fd), own_(own) {}
    ~Descriptor() override {
        if (own_) close(fd_);
    }
    int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
        for (;;) {
            const ssize_t got = pread(fd_, buffer, count, static_cast<off_t>(offset));
            if (got >= 0) return got;
            if (errno != EINTR) return -1;
        }
    }

  private:
    int fd_;
    bool own_;
};

// The size of what `fd` reads: a regular file's or a block device's length. Anything else (a
// pipe, a socket, a terminal, a folder) cannot be read at random: QV_ERR_NOT_SEEKABLE
// (qv_stream_open reads a pipe front to back), QV_ERR_OPEN for a folder.
qv_error SizeOf(int fd, uint64_t& size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno == EBADF ? QV_ERR_ARGUMENT : QV_ERR_READ;
    if (S_ISREG(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
        return QV_OK;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return QV_ERR_OPEN;
    }
    if (!S_ISBLK(st.st_mode)) return QV_ERR_NOT_SEEKABLE;
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return QV_ERR_READ;
    size = static_cast<uint64_t>(end);
    return QV_OK;
}

}  // namespace

// The detail of an open that failed before the archive was read: what `what` is, or why it
// could not be opened (errno).
qv_error OpenFailure(const qv_open_options* options, qv_error error, const char* what) {
    const int saved = errno;
    char text[512];
    if (error == QV_ERR_NOT_SEEKABLE)
        snprintf(text, sizeof text,
                 "%s is not a regular file or a block device (qv_stream_open reads a pipe)", what);
    else if (error == QV_ERR_ARGUMENT)
        snprintf(text, sizeof text, "%s", ClosedDescriptor);
    else
        snprintf(text, sizeof text, "cannot %s %s: %s", error == QV_ERR_OPEN ? "open" : "read",
                 what, strerror(saved));
    OpenDetail(options, error, text);
    errno = saved;
    return error;
}

}  // namespace qv

extern "C" qv_error qv_open_path(const char* path, const qv_open_options* options,
                                 qv_archive** archive) {
    qv::AllocatorScope scope(qv::AllocatorIn(options));
    if (!qv::ClearOut(archive)) return qv::OpenDetail(options, QV_ERR_ARGUMENT, qv::NullArchive);
    if (path == nullptr) return qv::OpenDetail(options, QV_ERR_ARGUMENT, qv::NullPath);
    // Without blocking: a FIFO with no writer would hold the open for ever. Its kind is looked
    // at before anything is read, and the flag goes again for the reads.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return qv::OpenFailure(options, QV_ERR_OPEN, path);
    uint64_t size = 0;
    if (const qv_error e = qv::SizeOf(fd, size); e != QV_OK) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return qv::OpenFailure(options, e, path);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return qv::OpenOnHandle([&] { return std::make_unique<qv::Descriptor>(fd, size, true); },
                            [&] { close(fd); }, true, options, archive);
}

extern "C" qv_error qv_open_fd(int fd, const qv_open_options* options, qv_archive** archive) {
    qv::AllocatorScope scope(qv::AllocatorIn(options));
    if (!qv::ClearOut(archive)) return qv::OpenDetail(options, QV_ERR_ARGUMENT, qv::NullArchive);
    if (fd < 0) return qv::OpenDetail(options, QV_ERR_ARGUMENT, qv::ClosedDescriptor);
    uint64_t size = 0;
    if (const qv_error e = qv::SizeOf(fd, size); e != QV_OK)
        return qv::OpenFailure(options, e, "the descriptor");
    return qv::OpenOnHandle([&] { return std::make_unique<qv::Descriptor>(fd, size, false); },
                            [] {}, false, options, archive);
}
