// SPDX-License-Identifier: MIT
// Windows: a writer on a C run-time file descriptor.
#include <io.h>
#include <windows.h>

#include <memory>

#include "common/win32.h"
#include "internal.h"
#include "writer_internal.h"

namespace {

// Where the writer's bytes go: the descriptor's file and where its output started.
struct HandleTarget {
    HANDLE h;
    uint64_t start;
};

int WriteHandle(void* user, const void* data, size_t size) {
    return qv::win32::WriteAll(static_cast<const HandleTarget*>(user)->h, data, size) == 0 ? 0 : 1;
}

// A write at a position moves the file pointer of a synchronous handle: it goes back to where
// the appending writes stand.
int WriteHandleAt(void* user, uint64_t offset, const void* data, size_t size) {
    const auto* t = static_cast<const HandleTarget*>(user);
    LARGE_INTEGER zero{}, here{};
    if (!SetFilePointerEx(t->h, zero, &here, FILE_CURRENT)) return 1;
    const uint64_t at = t->start + offset;
    const bool ok = qv::win32::WriteAll(t->h, data, size, &at) == 0;
    return SetFilePointerEx(t->h, here, nullptr, FILE_BEGIN) && ok ? 0 : 1;
}

}  // namespace

extern "C" qv_error qv_writer_create_fd(int fd, const qv_writer_options* options,
                                        qv_writer** writer) {
    qv::AllocatorScope scope(qv::AllocatorIn(options));
    if (!qv::ClearOut(writer) || fd < 0) return QV_ERR_ARGUMENT;
    const intptr_t os = _get_osfhandle(fd);
    if (os == -1) return QV_ERR_ARGUMENT;
    const HANDLE h = reinterpret_cast<HANDLE>(os);
    // A file on disk can be written back; a pipe or a console cannot.
    LARGE_INTEGER zero{}, start{};
    const bool seekable =
        GetFileType(h) == FILE_TYPE_DISK && SetFilePointerEx(h, zero, &start, FILE_CURRENT);
    return qv::CreateWriterOn(HandleTarget{h, seekable ? static_cast<uint64_t>(start.QuadPart) : 0},
                              WriteHandle, WriteHandleAt, seekable, options, writer);
}
