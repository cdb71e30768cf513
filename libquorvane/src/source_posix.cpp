// SPDX-License-Identifier: MIT
// POSIX: archives read from a path or a file descriptor with pread.
#include <errno.h>
#include <fcntl.h>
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

// The size of what `fd` reads: a regular file's or a block device's length.
bool SizeOf(int fd, uint64_t& size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return false;
    size = static_cast<uint64_t>(end);
    return true;
}

}  // namespace
}  // namespace qv

extern "C" qv_error qv_open_path(const char* path, const qv_open_options* options,
                                 qv_archive** archive) {
    if (archive == nullptr) return QV_ERR_ARGUMENT;
    *archive = nullptr;
    if (path == nullptr) return QV_ERR_ARGUMENT;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return QV_ERR_OPEN;
    uint64_t size = 0;
    if (!qv::SizeOf(fd, size)) {
        close(fd);
        return QV_ERR_READ;
    }
    return qv::Guard([&] {
        std::unique_ptr<qv::Source> source;
        try {
            source = std::make_unique<qv::Descriptor>(fd, size, true);
        } catch (...) {
            close(fd);
            throw;
        }
        return qvOpenSource(std::move(source), options, archive);
    });
}

extern "C" qv_error qv_open_fd(int fd, const qv_open_options* options, qv_archive** archive) {
    if (archive == nullptr) return QV_ERR_ARGUMENT;
    *archive = nullptr;
    if (fd < 0) return QV_ERR_ARGUMENT;
    uint64_t size = 0;
    if (!qv::SizeOf(fd, size)) return QV_ERR_READ;
    return qv::Guard([&] {
        return qvOpenSource(std::make_unique<qv::Descriptor>(fd, size, false), options, archive);
    });
}
