// SPDX-License-Identifier: MIT
// qvarc on Windows: the wide command line converted to UTF-8 once, names in UTF-8 reaching the
// wide API, a console that shows UTF-8.
#include "tools/qvarc/platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/win32.h"

namespace qvarc {

namespace fs = std::filesystem;

namespace {

std::string Narrow(const wchar_t* wide) {
    return qv::win32::Narrow(wide, wcslen(wide));
}

// Text that is no UTF-8 reaches the system with U+FFFD in its place.
std::wstring Widen(const std::string& utf8) {
    std::wstring out;
    if (!qv::win32::Widen(utf8.data(), utf8.size(), out, false)) out.clear();
    return out;
}

UINT gConsoleOutputCodePage = 0;

void RestoreConsole() {
    if (gConsoleOutputCodePage != 0) SetConsoleOutputCP(gConsoleOutputCodePage);
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
    LocalFree(wide);
    return args;
}

// Names are UTF-8 from start to end: a console is switched to that code page while qvarc runs
// and given back its own at the end. Output into a file or a pipe is UTF-8 as it is.
void SetUpStandardStreams() {
    DWORD mode = 0;
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
    if (console) {
        gConsoleOutputCodePage = GetConsoleOutputCP();
        if (gConsoleOutputCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
            std::atexit(RestoreConsole);
        else
            gConsoleOutputCodePage = 0;
    }
}

unsigned ProcessorsAvailable() {
    const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

bool IsTerminal(int fd) {
    DWORD mode = 0;
    const intptr_t h = _get_osfhandle(fd);
    return h != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) != 0;
}

int TerminalWidth(int fd) {
    const intptr_t h = _get_osfhandle(fd);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (h == -1 || !GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(h), &info)) return 0;
    return info.dwSize.X;
}

// A console without escape sequences: blanks up to its last column but one.
std::string EraseToLineEnd(int width, size_t written) {
    const size_t end = width > 1 ? static_cast<size_t>(width - 1) : 0;
    return std::string(end > written ? end - written : 0, ' ');
}

fs::path PathOf(const std::string& utf8) {
    return fs::path(Widen(utf8));
}

std::string Utf8Of(const fs::path& path) {
    return Narrow(path.c_str());
}

// The absolute long-path form ("\\?\C:\..." or "\\?\UNC\server\share\...") of a path as a user
// gives it, so that no name is cut at 260 characters; a device path ("\\.\...") stays as it is.
std::wstring LongPath(const std::string& utf8) {
    std::wstring out;
    return qv::win32::LongPath(utf8.c_str(), out) ? out : Widen(utf8);
}

int OpenForReading(const std::string& path) {
    return _wopen(LongPath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// Opened without waiting on anything (a named pipe is refused by its type, not read) and, without
// `followLinks`, without following a reparse point, which is then refused.
int OpenInputFile(const std::string& path, bool followLinks, std::string& why) {
    const HANDLE h = CreateFileW(
        LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
        nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND
                  ? "No such file or directory"
                  : "cannot open it (Windows error " + std::to_string(GetLastError()) + ")";
        errno = ENOENT;
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
    if (!disk || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                                           FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        why = disk && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                  ? "it is a symbolic link"
                  : "not a regular file";
        CloseHandle(h);
        errno = EINVAL;
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        why = std::strerror(errno);
        CloseHandle(h);
    }
    return fd;
}

// The system's own read-ahead of a file read in order serves.
void AdviseReadAhead(const std::string&, bool, uint64_t) {}

// In the user's temporary folder (TMP, TEMP), deleted by the system when closed.
int NewSpoolFile() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"qv", 0, name) == 0) {
        errno = ENOENT;
        return -1;
    }
    const HANDLE h =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DeleteFileW(name);
        errno = EACCES;
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

namespace {

SRWLOCK gPendingLock = SRWLOCK_INIT;
HANDLE gPending[2] = {nullptr, nullptr};  // per Temporary: the file to delete

// Runs on a thread of its own: marks the files for deletion, which happens when the default
// handler that follows ends the process and their handles are closed.
BOOL WINAPI OnEndingSignal(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    AcquireSRWLockExclusive(&gPendingLock);
    for (HANDLE h : gPending) {
        if (h == nullptr) continue;
        FILE_DISPOSITION_INFO gone{TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    ReleaseSRWLockExclusive(&gPendingLock);
    return FALSE;
}

}  // namespace

void CatchEndingSignals() {
    SetConsoleCtrlHandler(OnEndingSignal, TRUE);
}

void DeleteAtSignal(Temporary which, void* handle) {
    AcquireSRWLockExclusive(&gPendingLock);
    gPending[static_cast<int>(which)] = static_cast<HANDLE>(handle);
    ReleaseSRWLockExclusive(&gPendingLock);
}

int64_t ReadAt(int fd, void* buffer, size_t count, uint64_t offset) {
    const intptr_t h = _get_osfhandle(fd);
    if (h == -1) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    if (ReadFile(reinterpret_cast<HANDLE>(h), buffer, want, &got, &at)) return got;
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
}

bool FactsOf(int fd, FileFacts& facts) {
    struct _stat64 info {};
    if (_fstat64(fd, &info) != 0) return false;
    facts.regular = (info.st_mode & _S_IFMT) == _S_IFREG;
    facts.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    facts.modified = static_cast<int64_t>(info.st_mtime);
    // The time from the file system itself: the C runtime's 64-bit stat gives wrong times for
    // some dates past 2038 (under wine: the time of the call for a date past 2107), so that
    // such a date would be stored silently rather than held at the end of the DOS range.
    constexpr uint64_t TicksPerSecond = 10000000;  // FILETIME counts 100 ns
    constexpr uint64_t SecondsFrom1601To1970 = 11644473600;
    FILETIME written{};
    const intptr_t h = _get_osfhandle(fd);
    if (h != -1 && GetFileTime(reinterpret_cast<HANDLE>(h), nullptr, nullptr, &written)) {
        const uint64_t ticks =
            static_cast<uint64_t>(written.dwHighDateTime) << 32 | written.dwLowDateTime;
        facts.modified = static_cast<int64_t>(ticks / TicksPerSecond) -
                         static_cast<int64_t>(SecondsFrom1601To1970);
    }
    return true;
}

std::string ProgramDir() {
    std::wstring path(512, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return ".";
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return Utf8Of(fs::path(path).parent_path());
}

OutputFolder::~OutputFolder() = default;

bool OutputFolder::Open(const std::string& path, std::string& error) {
    path_ = path;
    const DWORD a = GetFileAttributesW(Widen(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = a == INVALID_FILE_ATTRIBUTES ? "No such file or directory" : "Not a directory";
        return false;
    }
    return true;
}

namespace {

// The options of a call: what a killed run left is cleared first unless `clearStale` is false.
qv_dir_options CallOptions(const qv_dir_options& options, unsigned /*worker*/, bool clearStale) {
    qv_dir_options o = options;
    o.remove_stale = clearStale ? 1 : 0;
    return o;
}

}  // namespace

qv_error OutputFolder::Extract(qv_archive* archive, const qv_dir_options& options,
                               qv_dir_report& report) {
    const qv_dir_options o = CallOptions(options, 0, true);
    return qv_extract_to_dir(archive, path_.c_str(), &o, &report);
}

qv_error OutputFolder::Extract(qv_extractor* extractor, const qv_dir_options& options,
                               unsigned worker, bool clearStale) {
    const qv_dir_options o = CallOptions(options, worker, clearStale);
    return qv_extractor_to_dir(extractor, path_.c_str(), &o, nullptr);
}

}  // namespace qvarc
