// SPDX-License-Identifier: MIT
#include "common/stale.h"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>

#include "common/win32.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv::common {

#ifdef _WIN32
void RemoveStaleFiles(const std::wstring& folder, const wchar_t* pattern, TempNameTest isTemp,
                      int64_t before) {
    ULARGE_INTEGER t;
    t.QuadPart = (static_cast<uint64_t>(before) + 11644473600ull) * 10000000ull;  // since 1601
    const FILETIME limit{t.LowPart, t.HighPart};
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = win32::Narrow(found.cFileName, wcslen(found.cFileName));
        if (!isTemp(name.c_str())) continue;
        const HANDLE h = CreateFileW((folder + found.cFileName).c_str(),
                                     DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                      FILE_ATTRIBUTE_DEVICE)) == 0 &&
            CompareFileTime(&info.ftLastWriteTime, &limit) < 0 && win32::OwnedByMe(h)) {
            FILE_DISPOSITION_INFO gone{TRUE};
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        }
        CloseHandle(h);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
#else
void RemoveStaleFiles(int dir, TempNameTest isTemp, int64_t before) {
    const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* d = fdopendir(listing);
    if (d == nullptr) {
        close(listing);
        return;
    }
    const uid_t me = geteuid();
    while (const dirent* entry = readdir(d)) {
        if (!isTemp(entry->d_name)) continue;
        struct stat st;
        if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me || st.st_mtime >= before) continue;
        unlinkat(dir, entry->d_name, 0);
    }
    closedir(d);
}
#endif

}  // namespace qv::common
