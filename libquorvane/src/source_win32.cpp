// SPDX-License-Identifier: MIT
// Windows: archives read from a path (UTF-8, any length) or a C run-time file descriptor.
#include <io.h>
#include <windows.h>

#include <stdio.h>

#include "common/win32.h"
#include "internal.h"

namespace qv {
namespace {

class Handle final : public Source {
  public:
    Handle(HANDLE h, uint64_t size, bool own) : Source(size), h_(h), own_(own) {}
    ~Handle() override {
        if (own_) CloseHandle(h_);
    }
    int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
        const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (ReadFile(h_, buffer, want, &got, &at)) return got;
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }

  private:
    HANDLE h_;
    bool own_;
};

bool SizeOf(HANDLE h, uint64_t& size) {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(h, &n)) return false;
    size = static_cast<uint64_t>(n.QuadPart);
    return true;
}

}  // namespace
}  // namespace qv

extern "C" qv_error qv_open_path(const char* path, const qv_open_options* options,
                                 qv_archive** archive) {
    qv::AllocatorScope scope(qv::AllocatorIn(options));
    if (!qv::ClearOut(archive)) return qv::OpenDetail(options, QV_ERR_ARGUMENT, qv::NullArchive);
    if (path == nullptr) return qv::OpenDetail(options, QV_ERR_ARGUMENT, qv::NullPath);
    HANDLE h = INVALID_HANDLE_VALUE;
    const qv_error opened = qv::Guard([&] {
        std::wstring wide;
        if (!qv::win32::LongPath(path, wide)) return QV_ERR_OPEN;
        h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return h == INVALID_HANDLE_VALUE ? QV_ERR_OPEN : QV_OK;
    });
    if (opened != QV_OK) {
        char text[600];
        snprintf(text, sizeof text, "cannot open %.500s: error %lu", path,
                 static_cast<unsigned long>(GetLastError()));
        return qv::OpenDetail(options, opened, text);
    }
    uint64_t size = 0;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return qv::OpenDetail(options, QV_ERR_NOT_SEEKABLE,
                              "not a file on a disk (qv_stream_open reads a pipe)");
    }
    if (!qv::SizeOf(h, size)) {
        CloseHandle(h);
        return qv::OpenDetail(options, QV_ERR_READ, "cannot read the file's size");
    }
    return qv::OpenOnHandle([&] { return std::make_unique<qv::Handle>(h, size, true); },
                            [&] { CloseHandle(h); }, true, options, archive);
}

extern "C" qv_error qv_open_fd(int fd, const qv_open_options* options, qv_archive** archive) {
    qv::AllocatorScope scope(qv::AllocatorIn(options));
    if (!qv::ClearOut(archive)) return qv::OpenDetail(options, QV_ERR_ARGUMENT, qv::NullArchive);
    const intptr_t os = fd < 0 ? -1 : _get_osfhandle(fd);
    if (os == -1) return qv::OpenDetail(options, QV_ERR_ARGUMENT, qv::ClosedDescriptor);
    const HANDLE h = reinterpret_cast<HANDLE>(os);
    uint64_t size = 0;
    if (GetFileType(h) != FILE_TYPE_DISK)
        return qv::OpenDetail(
            options, QV_ERR_NOT_SEEKABLE,
            "the descriptor is not a file on a disk (qv_stream_open reads a pipe)");
    if (!qv::SizeOf(h, size)) return QV_ERR_READ;
    return qv::OpenOnHandle([&] { return std::make_unique<qv::Handle>(h, size, false); }, [] {},
                            false, options, archive);
}
