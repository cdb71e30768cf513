// SPDX-License-Identifier: MIT
// POSIX: a writer on a file descriptor.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "common/io.h"
#include "internal.h"
#include "writer_internal.h"

namespace {

// Where the writer's bytes go: the descriptor and where its output started. The writer keeps the
// pointer in its output's `user`; the writer's list of owned state keeps the object alive.
struct FdTarget {
    int fd;
    off_t start;
};

int WriteFd(void* user, const void* data, size_t size) {
    return qv::common::WriteAll(static_cast<const FdTarget*>(user)->fd, data, size) == 0 ? 0 : 1;
}

int WriteFdAt(void* user, uint64_t offset, const void* data, size_t size) {
    const auto* t = static_cast<const FdTarget*>(user);
    const uint64_t at = static_cast<uint64_t>(t->start) + offset;
    return qv::common::WriteAllAt(t->fd, data, size, at) == 0 ? 0 : 1;
}

}  // namespace

extern "C" qv_error qv_writer_create_fd(int fd, const qv_writer_options* options,
                                        qv_writer** writer) {
    qv::AllocatorScope scope(qv::AllocatorIn(options));
    if (!qv::ClearOut(writer) || fd < 0) return QV_ERR_ARGUMENT;
    // pwrite on a descriptor opened for appending writes at the end whatever the offset: such a
    // descriptor, like a pipe, cannot write back.
    const int status = fcntl(fd, F_GETFL);
    if (status < 0) return QV_ERR_ARGUMENT;  // not an open descriptor
    const off_t start = lseek(fd, 0, SEEK_CUR);
    const bool seekable = start >= 0 && (status & O_APPEND) == 0;
    return qv::CreateWriterOn(FdTarget{fd, seekable ? start : 0}, WriteFd, WriteFdAt, seekable,
                              options, writer);
}
