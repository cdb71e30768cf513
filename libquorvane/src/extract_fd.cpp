// SPDX-License-Identifier: MIT
// A member's bytes to a file descriptor: on Windows a C run-time descriptor, written through its
// system handle, so that no text mode changes a byte.
#ifdef _WIN32
#include <io.h>

#include "common/win32.h"
#else
#include <fcntl.h>

#include "common/io.h"
#endif
#include "internal.h"

namespace qv {
namespace {

struct FdOut {
    intptr_t target;  // the descriptor; on Windows its handle
    qv_progress_fn progress;
    void* user;

    static int Write(void* self, const void* data, size_t size) {
        const intptr_t target = static_cast<const FdOut*>(self)->target;
#ifdef _WIN32
        return win32::WriteAll(reinterpret_cast<void*>(target), data, size) == 0 ? 0 : 1;
#else
        return common::WriteAll(static_cast<int>(target), data, size) == 0 ? 0 : 1;
#endif
    }
    static int Progress(void* self, uint64_t done, uint64_t total) {
        const auto* out = static_cast<const FdOut*>(self);
        return out->progress(out->user, done, total);
    }
};

}  // namespace
}  // namespace qv

extern "C" qv_error qv_extract_to_fd(qv_archive* archive, size_t index, int fd,
                                     qv_progress_fn progress, void* user, qv_check_result* result) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    if (archive == nullptr) return QV_ERR_ARGUMENT;
    // A refused descriptor is this call's failure: the detail says so, not an earlier call's.
    auto refused = [&] {
        qv::SetDetail(archive->own.detail, "the descriptor is not open");
        return QV_ERR_ARGUMENT;
    };
    if (fd < 0) return refused();
#ifdef _WIN32
    const intptr_t target = _get_osfhandle(fd);
    if (target == -1) return refused();
#else
    if (fcntl(fd, F_GETFD) < 0) return refused();
    const intptr_t target = fd;
#endif
    qv::FdOut out{target, progress, user};
    const qv_sink sink{&out, qv::FdOut::Write, progress != nullptr ? qv::FdOut::Progress : nullptr};
    qv_check_result local;
    qv_check_result& r = result != nullptr ? *result : local;
    return qv::Guard([&] { return qv::DecodeMember(*archive, archive->own, index, sink, r); });
}
