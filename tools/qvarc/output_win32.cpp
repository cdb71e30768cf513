// SPDX-License-Identifier: MIT
// Windows: the file that `pack -o OUT` and `refront -o OUT` write. The new file is created beside
// OUT under a random name (CREATE_NEW, no sharing, so nobody else opens it meanwhile), and once
// whole and flushed it takes OUT's name by a rename on its own handle.
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/random.h"
#include "common/stale.h"
#include "common/win32.h"
#include "tools/qvarc/output.h"
#include "tools/qvarc/platform.h"

namespace qvarc {

namespace {

bool IdOfHandle(HANDLE h, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    id = FileId{info.dwVolumeSerialNumber,
                (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return true;
}

// Removes from `folder` (ending in "\\") the new files of runs killed before they could remove
// them: regular files of this user, of exactly the names Create gives, last written more than
// QV_STALE_MINUTES ago. Each is opened without sharing and without following a reparse point,
// checked on its handle and deleted through it; one that another run holds is not opened.
void RemoveStale(const std::wstring& folder) {
    const auto isTemp = [](const char* name) { return IsTempName(name); };
    qv::common::RemoveStaleFiles(folder, L".qvarc-*", isTemp,
                                 static_cast<int64_t>(std::time(nullptr)) - QV_STALE_MINUTES * 60);
}

}  // namespace

bool IdentifyFile(const std::string& path, FileId& id) {
    const HANDLE h = CreateFileW(LongPath(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = IdOfHandle(h, id);
    CloseHandle(h);
    return ok;
}

bool IdentifyDescriptor(int fd, FileId& id) {
    const intptr_t h = _get_osfhandle(fd);
    return h != -1 && IdOfHandle(reinterpret_cast<HANDLE>(h), id);
}

OutputFile::~OutputFile() {
    Discard();
}

bool OutputFile::Create(const std::string& path, const std::vector<FileId>& inputs,
                        std::string& error) {
    path_ = path;
    target_ = LongPath(path);
    const size_t slash = target_.find_last_of(L'\\');
    const std::wstring last = slash == std::wstring::npos ? target_ : target_.substr(slash + 1);
    if (target_.compare(0, 4, L"\\\\.\\") == 0) {
        error = path + ": refused: not a regular file";
        return false;
    }
    if (slash == std::wstring::npos || last.empty() || last == L"." || last == L"..") {
        error = path + ": refused: not the name of a file";
        return false;
    }
    const DWORD attributes = GetFileAttributesW(target_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            error = path + ": refused: it is a symbolic link";
            return false;
        }
        if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
            error = path + ": refused: not a regular file";
            return false;
        }
        FileId id;
        if (IdentifyFile(path, id)) {
            for (const FileId& input : inputs) {
                if (input == id) {
                    error = path + ": refused: it is one of the inputs";
                    return false;
                }
            }
        }
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        error = path + ": " + qv::win32::ErrorText(GetLastError());
        return false;
    }
    const std::wstring folder = target_.substr(0, slash + 1);
    RemoveStale(folder);
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t bits = 0;
        if (!qv::common::SystemRandom(&bits, sizeof bits)) {
            error = path + ": no random name for the new file";
            return false;
        }
        const std::string name = qv::common::TempName(TempPrefix, bits);  // ASCII
        tempPath_ = folder + std::wstring(name.begin(), name.end());
        const HANDLE h = CreateFileW(tempPath_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                     nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
            if (fd_ < 0) {
                FILE_DISPOSITION_INFO gone{TRUE};
                SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
                CloseHandle(h);
                break;
            }
            handle_ = h;
            DeleteAtSignal(Temporary::Output, h);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    error = path + ": cannot create a file beside it: " + qv::win32::ErrorText(GetLastError());
    tempPath_.clear();
    return false;
}

bool OutputFile::Write(const void* bytes, size_t count) {
    return qv::win32::WriteAll(handle_, bytes, count) == 0;
}

bool OutputFile::Commit(std::string& error) {
    const auto h = static_cast<HANDLE>(handle_);
    if (!FlushFileBuffers(h)) {
        error = path_ + ": cannot write: " + qv::win32::ErrorText(GetLastError());
        Discard();
        return false;
    }
    // Only a regular file, or no file, may be replaced: something else put there since Create
    // keeps its place.
    const DWORD attributes = GetFileAttributesW(target_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
        error = path_ + ": refused: no longer a regular file";
        Discard();
        return false;
    }
    // A signal from now on leaves the new file (a later run clears it): one marked for deletion
    // after its rename would take OUT with it.
    DeleteAtSignal(Temporary::Output, nullptr);
    if (!qv::win32::RenameHandle(h, target_, true)) {
        error = path_ + ": cannot write: " + qv::win32::ErrorText(GetLastError());
        Discard();
        return false;
    }
    _close(fd_);  // closes the handle too
    fd_ = -1;
    handle_ = nullptr;
    tempPath_.clear();
    return true;
}

void OutputFile::Discard() {
    if (handle_ != nullptr) {
        DeleteAtSignal(Temporary::Output, nullptr);
        FILE_DISPOSITION_INFO gone{TRUE};
        SetFileInformationByHandle(static_cast<HANDLE>(handle_), FileDispositionInfo, &gone,
                                   sizeof gone);
        _close(fd_);
        fd_ = -1;
        handle_ = nullptr;
    }
    tempPath_.clear();
}

}  // namespace qvarc
