// SPDX-License-Identifier: MIT
// Windows: safe extraction into a folder, and a member's bytes to a C run-time file descriptor.
//
// Windows has no calls relative to a folder handle, but an open handle pins what it names: every
// folder of a member's path is opened (without following a reparse point: a symbolic link or a
// junction in the way is refused, not entered) and held without FILE_SHARE_DELETE, so that
// nobody can rename, remove or replace it while the call runs, and a path through held folders
// names what was checked. Paths are in their long form ("\\?\"), so no name is cut at 260
// characters and none is read as a device.
//
// Each member is decoded once into a new file of a random name in its folder (CREATE_NEW, no
// sharing), stamped, and given its name by a rename on its own handle: without replacing for a
// new name, so that a file someone else put there meanwhile is never replaced unnoticed; over an
// older regular file only under QV_OVERWRITE_ALWAYS, once the new file is flushed to disk (with
// `sync`). A member that fails leaves no file behind (its file is deleted through its handle).
// Something other than a regular file at a member's name is never replaced. With `remove_stale`
// the files a killed run left are removed from each folder before anything is written there.
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/dos_time.h"
#include "common/random.h"
#include "common/win32.h"
#include "extract_dir.h"
#include "internal.h"

namespace qv {
qv_error DecodeMember(qv_archive& a, size_t index, const qv_sink& sink, qv_check_result& r);

namespace {

constexpr size_t OutputBufferSize = 256 * 1024;

// What stands at `path`, without following a reparse point.
enum class Kind { None, File, Folder, Link, Other };
Kind KindOf(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return Kind::None;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return Kind::Folder;
    if (a & FILE_ATTRIBUTE_DEVICE) return Kind::Other;
    return Kind::File;
}

// A folder opened so that it stays what it is: not a reparse point, not to be renamed or removed
// by anyone while the handle is open.
HANDLE OpenFolder(const std::wstring& path, bool& notFolder) {
    notFolder = false;
    const HANDLE h = CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        notFolder = true;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Removes from the folder `folder` the temporary files that a killed extraction left there:
// regular files of this user, of exactly the names TempNames gives, last written before
// `before`. Each is opened without sharing and without following a reparse point, checked on
// its handle and deleted through it: a file that another extraction still holds is not opened.
void RemoveStale(const std::wstring& folder, const FILETIME& before) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\.qv-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = win32::Narrow(found.cFileName, wcslen(found.cFileName));
        if (!IsTempName(name.c_str())) continue;
        const HANDLE h = CreateFileW((folder + L"\\" + found.cFileName).c_str(),
                                     DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                      FILE_ATTRIBUTE_DEVICE)) == 0 &&
            CompareFileTime(&info.ftLastWriteTime, &before) < 0 && win32::OwnedByMe(h)) {
            FILE_DISPOSITION_INFO gone{TRUE};
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        }
        CloseHandle(h);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The held folders of the member being written: parts_[i] is the name of the folder whose
// handle is handles_[i] and whose path is paths_[i].
class FolderChain {
  public:
    FolderChain(std::wstring root) : root_(std::move(root)) {}

    // With a time: each folder is cleared of stale temporary files (RemoveStale) once, the
    // first time it is entered, the root now.
    void RemoveStaleBefore(const FILETIME& before) {
        stale_ = true;
        before_ = before;
        Sweep(root_, INVALID_HANDLE_VALUE);
    }
    ~FolderChain() { CloseFrom(0); }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    // The path of the folder `parts` below the root, made where missing and held; nullptr on
    // failure with `error` saying why.
    const std::wstring* Enter(const std::vector<std::string>& parts, std::string& error) {
        size_t keep = 0;
        while (keep < parts.size() && keep < parts_.size() && parts_[keep] == parts[keep]) ++keep;
        CloseFrom(keep);
        for (size_t i = keep; i < parts.size(); ++i) {
            std::wstring name;
            if (!win32::Widen(parts[i].data(), parts[i].size(), name)) {
                error = "the name is not UTF-8: " + Shown(parts, i);
                return nullptr;
            }
            const std::wstring path = (i == 0 ? root_ : paths_[i - 1]) + L"\\" + name;
            if (!CreateDirectoryW(path.c_str(), nullptr) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                error = "cannot create folder " + Shown(parts, i) + ": " +
                        win32::ErrorText(GetLastError());
                return nullptr;
            }
            bool notFolder = false;
            const HANDLE h = OpenFolder(path, notFolder);
            if (h == INVALID_HANDLE_VALUE) {
                const Kind kind = KindOf(path);
                if (notFolder || kind == Kind::Link || kind == Kind::File)
                    error = std::string(kind == Kind::Link ? "a symbolic link" : "a file") +
                            " is in the way: " + Shown(parts, i);
                else
                    error = "cannot open folder " + Shown(parts, i) + ": " +
                            win32::ErrorText(GetLastError());
                return nullptr;
            }
            parts_.push_back(parts[i]);
            paths_.push_back(path);
            handles_.push_back(h);
            Sweep(path, h);
        }
        return parts.empty() ? &root_ : &paths_.back();
    }

  private:
    // `h`: the folder's handle, or INVALID_HANDLE_VALUE for the root (swept once, at the start).
    void Sweep(const std::wstring& path, HANDLE h) {
        if (!stale_) return;
        BY_HANDLE_FILE_INFORMATION info;
        if (h != INVALID_HANDLE_VALUE) {
            if (!GetFileInformationByHandle(h, &info)) return;
            const uint64_t id = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
            for (const auto& [volume, index] : swept_)
                if (volume == info.dwVolumeSerialNumber && index == id) return;
            swept_.push_back({info.dwVolumeSerialNumber, id});
        }
        RemoveStale(path, before_);
    }
    void CloseFrom(size_t depth) {
        while (handles_.size() > depth) {
            CloseHandle(handles_.back());
            handles_.pop_back();
            paths_.pop_back();
            parts_.pop_back();
        }
    }
    static std::string Shown(const std::vector<std::string>& parts, size_t last) {
        std::string path;
        for (size_t i = 0; i <= last; ++i) path += (i ? "/" : "") + parts[i];
        return path;
    }

    std::wstring root_;
    std::vector<std::string> parts_;
    std::vector<std::wstring> paths_;
    std::vector<HANDLE> handles_;
    bool stale_ = false;
    FILETIME before_{};
    std::vector<std::pair<DWORD, uint64_t>> swept_;  // the folders cleared already
};

// A member's bytes on their way into its new file, in pieces of OutputBufferSize.
struct FileOut {
    HANDLE h;
    uint8_t* buffer;
    size_t used = 0;
    DWORD error = 0;  // the Windows error of a failed write
    qv_progress_fn progress;
    void* user;

    bool Flush() {
        error = win32::WriteAll(h, buffer, used);
        if (error != 0) return false;
        used = 0;
        return true;
    }
    static int Write(void* self, const void* data, size_t size) {
        auto* out = static_cast<FileOut*>(self);
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const size_t room = OutputBufferSize - out->used;
            const size_t n = size < room ? size : room;
            memcpy(out->buffer + out->used, p, n);
            out->used += n;
            p += n;
            size -= n;
            if (out->used == OutputBufferSize && !out->Flush()) return 1;
        }
        return 0;
    }
    static int Progress(void* self, uint64_t done, uint64_t total) {
        auto* out = static_cast<FileOut*>(self);
        return out->progress(out->user, done, total);
    }
};

struct Run {
    Run(qv_archive& a, const qv_dir_options& o, std::wstring root)
        : archive(a), options(o), folders(std::move(root)) {}

    qv_archive& archive;
    const qv_dir_options& options;
    FolderChain folders;
    common::TempNames names;
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[OutputBufferSize]};
    std::vector<std::string> parts;
    std::string path;             // the member's path below the root, "/" between its parts, UTF-8
    size_t index = 0;             // the member being written
    const char* given = nullptr;  // the caller's path for it, if any
};

qv_error Fail(Run& run, qv_error error, const std::string& text) {
    SetDetail(run.archive.detail, text);
    return error;
}

// Puts the finished file `h` in the place of `target`.
qv_error PutInPlace(Run& run, HANDLE h, const std::wstring& target) {
    if (win32::RenameHandle(h, target, false)) return QV_OK;
    const DWORD error = GetLastError();
    if (error == ERROR_FILENAME_EXCED_RANGE)
        return Fail(run, QV_ERR_NAME, "the name is too long for the file system: " + run.path);
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS && error != ERROR_ACCESS_DENIED)
        return Fail(run, QV_ERR_WRITE,
                    "cannot put " + run.path + " in place: " + win32::ErrorText(error));
    const Kind kind = KindOf(target);
    if (kind == Kind::None)
        return Fail(run, QV_ERR_WRITE,
                    "cannot put " + run.path + " in place: " + win32::ErrorText(error));
    if (kind != Kind::File) {
        return Fail(run, QV_ERR_EXISTS,
                    std::string(kind == Kind::Link     ? "a symbolic link"
                                : kind == Kind::Folder ? "a folder"
                                                       : "something other than a file") +
                        " is in the way: " + run.path);
    }
    if (run.options.overwrite != QV_OVERWRITE_ALWAYS &&
        (run.options.replace == nullptr ||
         run.options.replace(run.options.user, run.index, run.path.c_str()) == 0))
        return Fail(run, QV_ERR_EXISTS, "a file of that name exists: " + run.path);
    // The new file replaces an older one: it is on disk before it takes the name.
    if (run.options.sync && !FlushFileBuffers(h))
        return Fail(run, QV_ERR_WRITE,
                    "cannot write " + run.path + ": " + win32::ErrorText(GetLastError()));
    if (!win32::RenameHandle(h, target, true))
        return Fail(run, QV_ERR_WRITE,
                    "cannot put " + run.path + " in place: " + win32::ErrorText(GetLastError()));
    return QV_OK;
}

qv_error ExtractOne(Run& run, size_t index) {
    qv_archive& a = run.archive;
    if (index >= a.entries.Size()) return Fail(run, QV_ERR_ARGUMENT, "no such member");
    const Entry e = a.entries[index];
    run.index = index;
    if (const char* why = MemberPath(e, run.given, run.options.flat != 0, run.parts, run.path))
        return Fail(run, QV_ERR_UNSAFE_NAME, why);
    std::wstring file;
    if (!win32::Widen(run.parts.back().data(), run.parts.back().size(), file))
        return Fail(run, QV_ERR_NAME, "the name is not UTF-8: " + run.path);
    run.parts.pop_back();
    std::string error;
    const std::wstring* dir = run.folders.Enter(run.parts, error);
    if (dir == nullptr) return Fail(run, QV_ERR_OPEN, error);

    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; ++attempt) {
        const std::string name = run.names.Next(TempPrefix);  // ASCII
        const std::wstring temp = *dir + L"\\" + std::wstring(name.begin(), name.end());
        h = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE)
        return Fail(run, QV_ERR_OPEN,
                    "cannot create a file in the folder of " + run.path + ": " +
                        win32::ErrorText(GetLastError()));

    FileOut out{h, run.buffer.get(), 0, 0, run.options.progress, run.options.user};
    const qv_sink sink{&out, FileOut::Write,
                       run.options.progress != nullptr ? FileOut::Progress : nullptr};
    qv_check_result result;
    qv_error status = DecodeMember(a, index, sink, result);
    if (status == QV_OK && !out.Flush()) status = QV_ERR_WRITE;
    if (status == QV_ERR_WRITE && out.error != 0)
        Fail(run, QV_ERR_WRITE, "cannot write " + run.path + ": " + win32::ErrorText(out.error));
    if (status == QV_OK) status = PutInPlace(run, h, *dir + L"\\" + file);
    // Stamped once it has its name: until then its time is that of its writing, which another
    // call's remove_stale goes by.
    FILETIME when;
    if (status == QV_OK && run.options.keep_times &&
        common::FileTimeFromDosDateTime(e.dateTime, when))
        SetFileTime(h, nullptr, nullptr, &when);  // a file system without times keeps its own
    if (status != QV_OK) {
        FILE_DISPOSITION_INFO gone{TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(h);
    return status;
}

qv_error ExtractAll(qv_archive& a, const std::wstring& root, const qv_dir_options& options,
                    qv_dir_report& report) {
    Run run(a, options, root);
    if (!run.names.Seed()) return Fail(run, QV_ERR_OPEN, "no random names for new files");
    if (options.remove_stale) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
        t.QuadPart -= uint64_t{QV_STALE_MINUTES} * 60 * 10000000;  // in 100 ns
        run.folders.RemoveStaleBefore(FILETIME{t.LowPart, t.HighPart});
    }
    const size_t count = options.members != nullptr ? options.member_count : a.entries.Size();
    qv_error first = QV_OK;
    for (size_t i = 0; i < count; ++i) {
        const size_t index = options.members != nullptr ? options.members[i] : i;
        a.detail.clear();
        run.given = options.paths != nullptr ? options.paths[i] : nullptr;
        const qv_error status = ExtractOne(run, index);
        if (status == QV_OK) {
            ++report.extracted;
        } else {
            ++report.failed;
            if (first == QV_OK) first = status;
        }
        if (options.done != nullptr &&
            options.done(options.user, index, run.path.c_str(), status) != 0) {
            if (first == QV_OK) first = QV_ERR_STOPPED;
            break;
        }
    }
    return first;
}

// ---- a member to a descriptor -------------------------------------------------------------------

struct HandleOut {
    HANDLE h;
    qv_progress_fn progress;
    void* user;

    static int Write(void* self, const void* data, size_t size) {
        return win32::WriteAll(static_cast<const HandleOut*>(self)->h, data, size) == 0 ? 0 : 1;
    }
    static int Progress(void* self, uint64_t done, uint64_t total) {
        const auto* out = static_cast<const HandleOut*>(self);
        return out->progress(out->user, done, total);
    }
};

}  // namespace
}  // namespace qv

extern "C" qv_error qv_extract_to_fd(qv_archive* archive, size_t index, int fd,
                                     qv_progress_fn progress, void* user, qv_check_result* result) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    if (archive == nullptr || fd < 0) return QV_ERR_ARGUMENT;
    const intptr_t os = _get_osfhandle(fd);
    if (os == -1) return QV_ERR_ARGUMENT;
    qv::HandleOut out{reinterpret_cast<HANDLE>(os), progress, user};
    const qv_sink sink{&out, qv::HandleOut::Write,
                       progress != nullptr ? qv::HandleOut::Progress : nullptr};
    qv_check_result local;
    qv_check_result& r = result != nullptr ? *result : local;
    return qv::Guard([&] { return qv::DecodeMember(*archive, index, sink, r); });
}

// Windows has no folder descriptors.
extern "C" qv_error qv_extract_to_dirfd(qv_archive* archive, int dirfd,
                                        const qv_dir_options* options, qv_dir_report* report) {
    (void)archive;
    (void)dirfd;
    (void)options;
    if (report != nullptr) *report = qv_dir_report{0, 0};
    return QV_ERR_UNSUPPORTED;
}

extern "C" qv_error qv_extract_to_dir(qv_archive* archive, const char* dir,
                                      const qv_dir_options* options, qv_dir_report* report) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    qv_dir_report local{0, 0};
    qv_dir_report& r = report != nullptr ? *report : local;
    r = qv_dir_report{0, 0};
    if (archive == nullptr || dir == nullptr || *dir == '\0') return QV_ERR_ARGUMENT;
    qv_dir_options o;
    if (const qv_error e = qv::Options(options, o); e != QV_OK) return e;
    std::wstring root;
    if (!qv::win32::LongPath(dir, root)) {
        qv::SetDetail(archive->detail,
                      std::string("cannot use folder ") + dir + ": the name is not a UTF-8 path");
        return QV_ERR_OPEN;
    }
    while (root.size() > 7 && root.back() == L'\\') root.pop_back();  // "\\?\C:\" stays
    if (!CreateDirectoryW(root.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        qv::SetDetail(archive->detail, std::string("cannot use folder ") + dir + ": " +
                                           qv::win32::ErrorText(GetLastError()));
        return QV_ERR_OPEN;
    }
    // The folder itself may be reached through a link the caller chose; it is held all the same.
    const HANDLE h =
        CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        qv::SetDetail(archive->detail, std::string("cannot use folder ") + dir + ": " +
                                           qv::win32::ErrorText(GetLastError()));
        return QV_ERR_OPEN;
    }
    if (root.back() == L'\\') root.pop_back();
    const qv_error result = qv::Guard([&] { return qv::ExtractAll(*archive, root, o, r); });
    archive->lastDir = qv_dir_summary{sizeof archive->lastDir, r.extracted, r.failed};
    CloseHandle(h);
    return result;
}
