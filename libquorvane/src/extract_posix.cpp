// SPDX-License-Identifier: MIT
// POSIX: a member's bytes to a file descriptor.
#include <errno.h>
#include <unistd.h>

#include "common/io.h"
#include "internal.h"

namespace qv {
qv_error DecodeMember(qv_archive& a, size_t index, const qv_sink& sink, qv_check_result& r);

namespace {

struct FdOut {
    int fd;
    qv_progress_fn progress;
    void* user;
};

int WriteAll(void* user, const void* data, size_t size) {
    return common::WriteAll(static_cast<const FdOut*>(user)->fd, data, size) == 0 ? 0 : 1;
}

int Progress(void* user, uint64_t done, uint64_t total) {
    const auto* out = static_cast<const FdOut*>(user);
    return out->progress(out->user, done, total);
}

}  // namespace
}  // namespace qv

extern "C" qv_error qv_extract_to_fd(qv_archive* archive, size_t index, int fd,
                                     qv_progress_fn progress, void* user, qv_check_result* result) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    if (archive == nullptr || fd < 0) return QV_ERR_ARGUMENT;
    qv::FdOut out{fd, progress, user};
    const qv_sink sink{&out, qv::WriteAll, progress != nullptr ? qv::Progress : nullptr};
    qv_check_result local;
    qv_check_result& r = result != nullptr ? *result : local;
    return qv::Guard([&] { return qv::DecodeMember(*archive, index, sink, r); });
}
