// SPDX-License-Identifier: MIT
// Windows: safe extraction into a folder (the seam below the shared loop of extract_dir.h).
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
#include "common/stale.h"
#include "common/win32.h"
#include "extract_dir.h"
#include "internal.h"

namespace qv {
namespace {

// What stands at `path`, without following a reparse point.
dir::Kind KindOf(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return dir::Kind::None;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return dir::Kind::Link;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return dir::Kind::Folder;
    if (a & FILE_ATTRIBUTE_DEVICE) return dir::Kind::Other;
    return dir::Kind::File;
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

std::wstring Wide(const std::string& utf8) {
    std::wstring out;
    win32::Widen(utf8.data(), utf8.size(), out);
    return out;
}

// Folders are held handles with their long paths; a new file is its handle, renamed and deleted
// through it.
class Win32System {
  public:
    struct Folder {
        HANDLE h = INVALID_HANDLE_VALUE;
        std::wstring path;
    };
    using Error = DWORD;
    struct File {
        HANDLE h = INVALID_HANDLE_VALUE;
    };

    static std::string Text(Error error) { return win32::ErrorText(error); }

    static bool Enter(const Folder& parent, const std::string& part, Folder& out,
                      dir::FolderFault& fault, bool& made) {
        made = false;
        std::wstring name;
        if (!win32::Widen(part.data(), part.size(), name)) {
            fault.what = dir::FolderFault::NotRepresentable;
            return false;
        }
        const std::wstring path = parent.path + L"\\" + name;
        made = CreateDirectoryW(path.c_str(), nullptr) != 0;
        if (!made && GetLastError() != ERROR_ALREADY_EXISTS) {
            fault = {dir::FolderFault::CannotCreate, win32::ErrorText(GetLastError())};
            return false;
        }
        bool notFolder = false;
        const HANDLE h = OpenFolder(path, notFolder);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            const dir::Kind kind = KindOf(path);
            if (kind == dir::Kind::Link)
                fault.what = dir::FolderFault::LinkInTheWay;
            else if (notFolder || kind == dir::Kind::File)
                fault.what = dir::FolderFault::FileInTheWay;
            else
                fault = {dir::FolderFault::CannotOpen, win32::ErrorText(error)};
            return false;
        }
        out = Folder{h, path};
        return true;
    }
    static void Close(const Folder& folder) { CloseHandle(folder.h); }
    static void RemoveEmpty(const Folder& parent, const std::string& name) {
        RemoveDirectoryW((parent.path + L"\\" + Wide(name)).c_str());  // fails unless empty
    }
    static bool Id(const Folder& folder, dir::FolderId& id) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(folder.h, &info)) return false;
        id = {info.dwVolumeSerialNumber,
              (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
        return true;
    }
    static void RemoveStale(const Folder& folder, int64_t before) {
        common::RemoveStaleFiles(folder.path + L"\\", L".qv-*", IsTempName, before);
    }

    // CREATE_NEW and no sharing: nobody else opens the file meanwhile.
    static dir::Create CreateNew(const Folder& folder, const std::string& name, File& file,
                                 Error& error) {
        file.h = CreateFileW((folder.path + L"\\" + Wide(name)).c_str(), GENERIC_WRITE | DELETE, 0,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file.h != INVALID_HANDLE_VALUE) return dir::Create::Made;
        error = GetLastError();
        return error == ERROR_FILE_EXISTS ? dir::Create::Exists : dir::Create::Failed;
    }
    // An interrupted extraction's file is left to a later call's remove_stale.
    static void Announce(const qv_dir_options&, const Folder&, const char*) {}
    static Error Write(File& file, const void* data, size_t size) {
        return win32::WriteAll(file.h, data, size);
    }
    static Error RenameNoReplace(const Folder& folder, File& file, const std::string& name) {
        return win32::RenameHandle(file.h, folder.path + L"\\" + Wide(name), false)
                   ? 0
                   : GetLastError();
    }
    // The older file may be open a moment longer elsewhere (another extraction stamping what it
    // just put there, a scanner): the rename is tried again for about half a second.
    static Error Replace(const Folder& folder, File& file, const std::string& name) {
        const std::wstring target = folder.path + L"\\" + Wide(name);
        for (DWORD wait = 1;; wait *= 2) {
            if (win32::RenameHandle(file.h, target, true)) return 0;
            const DWORD error = GetLastError();
            if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || wait > 256)
                return error;
            Sleep(wait);
        }
    }
    static bool Exists(Error error) {
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
               error == ERROR_ACCESS_DENIED;
    }
    static bool TooLong(Error error) { return error == ERROR_FILENAME_EXCED_RANGE; }
    static dir::Kind KindAt(const Folder& folder, const std::string& name) {
        return KindOf(folder.path + L"\\" + Wide(name));
    }
    static Error Sync(File& file) { return FlushFileBuffers(file.h) ? 0 : GetLastError(); }
    static void Stamp(File& file, uint32_t dateTime) {
        FILETIME when;
        if (common::FileTimeFromDosDateTime(dateTime, when))
            SetFileTime(file.h, nullptr, nullptr,
                        &when);  // a file system without times keeps its own
    }
    static void Finish(const Folder&, File& file, bool keep) {
        if (!keep) {
            FILE_DISPOSITION_INFO gone{TRUE};
            SetFileInformationByHandle(file.h, FileDispositionInfo, &gone, sizeof gone);
        }
        CloseHandle(file.h);
    }
    static bool Representable(const std::string& name) {
        std::wstring wide;
        return win32::Widen(name.data(), name.size(), wide);
    }
};

}  // namespace

qv_error dir::ExtractInto(const qv_archive& a, Lane& lane, const char* dir,
                          const qv_dir_options* options, qv_dir_report& r) {
    if (dir == nullptr || *dir == '\0') return QV_ERR_ARGUMENT;
    qv_dir_options o;
    if (const qv_error e = Options(options, o); e != QV_OK) return e;
    std::wstring root;
    if (!win32::LongPath(dir, root)) {
        SetDetail(lane.detail,
                  std::string("cannot use folder ") + dir + ": the name is not a UTF-8 path");
        return QV_ERR_OPEN;
    }
    while (root.size() > 7 && root.back() == L'\\') root.pop_back();  // "\\?\C:\" stays
    if (!CreateDirectoryW(root.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        SetDetail(lane.detail, std::string("cannot use folder ") + dir + ": " +
                                   win32::ErrorText(GetLastError()));
        return QV_ERR_OPEN;
    }
    // The folder itself may be reached through a link the caller chose; it is held all the same.
    const HANDLE h =
        CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetDetail(lane.detail, std::string("cannot use folder ") + dir + ": " +
                                   win32::ErrorText(GetLastError()));
        return QV_ERR_OPEN;
    }
    if (root.back() == L'\\') root.pop_back();
    Win32System sys;
    const Win32System::Folder folder{h, root};
    const qv_error result = Guard([&] { return dir::ExtractAll(sys, a, lane, folder, o, r); });
    lane.lastDir = qv_dir_summary{sizeof lane.lastDir, r.extracted, r.failed};
    CloseHandle(h);
    return result;
}

}  // namespace qv

extern "C" {

// Windows has no folder descriptors.
qv_error qv_extract_to_dirfd(qv_archive*, int, const qv_dir_options*, qv_dir_report* report) {
    if (report != nullptr) *report = qv_dir_report{0, 0};
    return QV_ERR_UNSUPPORTED;
}

qv_status qv_extractor_to_dirfd(qv_extractor*, int, const qv_dir_options*, qv_dir_summary*) {
    return QV_ERR_UNSUPPORTED;
}

}  // extern "C"
