// SPDX-License-Identifier: MIT
// The platform services on the Windows API (kernel32 and user32), for the native launcher.
//
// Character sets. Every path this program handles comes from an ANSI function
// (GetModuleFileNameA, GetWindowsDirectoryA) or from an archive's stored names, which are ANSI
// text, and every path goes back to an ANSI function (CreateFileA, GetShortPathNameA,
// CreateProcessA); renames go through the file's handle. The file functions stay in their default
// ANSI mode, so the one character set of a path from fetching to use is the ANSI code page:
// OemToAnsi on the own path must not change a byte and is the identity here, and the file layer
// converts nothing. A real conversion would turn a path that holds a character outside the common
// range of both code pages into another path, or into one that names no file at all.
#include "host/win32/windows_api.h"

#include "codec/format.h"
#include "host/host.h"

namespace host {

namespace {

// File handles travel as 32-bit values: the handles of a Windows process have 32 significant
// bits, sign-extended in 64-bit code, and INVALID_HANDLE_VALUE becomes InvalidFile (-1).
HANDLE ToHandle(int32_t file) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
}

int32_t FromHandle(HANDLE handle) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(handle));
}

// The DOS code for the Windows error of the last failed call. The Windows codes below 90 are the
// DOS codes; a few newer ones have a DOS counterpart.
uint16_t LastDosError() {
    DWORD code = GetLastError();
    switch (code) {
        case ERROR_ALREADY_EXISTS:
            return IoFileExists;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return IoDiskWriteError;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return IoPathNotFound;
        default:
            return code != 0 && code < 90 ? static_cast<uint16_t>(code) : IoAccessDenied;
    }
}

bool Fail(uint16_t code) {
    PendingIoError = code;
    return false;
}

bool FailLast() {
    return Fail(LastDosError());
}

// The file DosCreate made last, held from its creation to its rename: written and closed for
// its caller, but still open here without sharing for writing or deleting, so that no one else
// can write, delete or rename it in between. Null when there is none.
HANDLE Held;
char HeldName[MaxPathSize];

bool SameName(const char* a, const char* b) {
    while (*a == *b) {
        if (*a == '\0') return true;
        ++a;
        ++b;
    }
    return false;
}

void ReleaseHeld() {
    if (Held != nullptr) CloseHandle(Held);
    Held = nullptr;
}

// One place for the calls of CreateFileA: the launcher's room counts.
__attribute__((noinline)) HANDLE OpenName(const char* name, DWORD access, DWORD share,
                                          DWORD disposition, DWORD flags) {
    return CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
}

// True when `name` (terminator included) fits a path of the file layer.
bool FitsPath(const char* name) {
    for (uint32_t i = 0; i < MaxPathSize; ++i) {
        if (name[i] == '\0') return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Task start-up

int InitTask(TaskInfo& task) {
    task.instance = GetModuleHandleA(nullptr);
    task.showCommand = SwShowNormal;
    task.commandLine = GetCommandLineA();
    return task.instance != nullptr;
}

int WaitEvent(uint16_t) {
    return 1;
}

int InitApp(Instance instance) {
    return instance != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Paths of the system

uint32_t GetWindowsDirectory(char* buffer, uint32_t size) {
    return GetWindowsDirectoryA(buffer, size);
}

// A path with a blank is given in its short (8.3) form where the volume has one: a 16-bit task
// saw its path in that form, so setup programs of that age expect it, and one that splits its
// command line at blanks then still gets the path as one argument.
uint32_t GetModuleFileName(Instance instance, char* buffer, uint32_t size) {
    uint32_t length = GetModuleFileNameA(static_cast<HMODULE>(instance), buffer, size);
    if (length == 0 || length >= size) return length;
    for (const char* p = buffer; *p != '\0'; ++p) {
        if (*p == ' ') {
            uint32_t shortLength = GetShortPathNameA(buffer, buffer, size);
            return shortLength != 0 && shortLength < size ? shortLength : length;
        }
    }
    return length;
}

// ---------------------------------------------------------------------------------------------
// Character sets: see the note at the top of this file.

void OemToAnsi(const char* source, char* destination) {
    if (source == destination) return;
    while ((*destination++ = *source++) != '\0') {
    }
}

char* AnsiUpper(char* text) {
    return CharUpperA(text);
}

// ---------------------------------------------------------------------------------------------
// Windows file services

FileHandle OpenFile(const char* name, OfStruct& scratch, uint16_t mode) {
    DWORD access = GENERIC_READ | (mode == OfReadWrite ? GENERIC_WRITE : 0);
    // Others may read and write beside us, as under the old compatibility mode; the own file is
    // mapped by the loader while it runs and is still open when the setup program starts.
    HANDLE file = OpenName(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) {
        scratch.errorCode = LastDosError();
        return InvalidFile;
    }
    scratch.errorCode = 0;
    return FromHandle(file);
}

int32_t _lread(FileHandle file, void* buffer, uint32_t count) {
    DWORD read = 0;
    if (!ReadFile(ToHandle(file), buffer, count, &read, nullptr)) return -1;
    return static_cast<int32_t>(read);
}

int32_t _llseek(FileHandle file, int32_t offset, int origin) {
    DWORD method = origin == SeekCurrent ? FILE_CURRENT : FILE_BEGIN;
    LONG high = offset < 0 ? -1 : 0;  // a 64-bit distance, so a move before the start fails
    DWORD low = SetFilePointer(ToHandle(file), offset, &high, method);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
    if (high != 0 || low > 0x7FFFFFFFu) return -1;  // beyond what a 32-bit position can say
    return static_cast<int32_t>(low);
}

int32_t _lclose(FileHandle file) {
    return CloseHandle(ToHandle(file)) ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Programs and messages

uint32_t WinExec(const char* program, const char* commandLine, uint16_t show) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = show;
    PROCESS_INFORMATION process{};
    // The program file is named on its own, so the command line is never searched for it. The
    // ANSI function copies the command line before anything could write to it.
    if (!CreateProcessA(program, const_cast<char*>(commandLine), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        // The old codes below 32: the DOS code where there is one (a file that is no program is
        // not told apart from a file that cannot be run).
        uint16_t code = LastDosError();
        return code < 32 ? code : 0;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 33;
}

int MessageBox(Window owner, const char* text, const char* caption, uint32_t style) {
    // Windows puts "Error" above a box without a caption; an empty one shows none.
    return MessageBoxA(static_cast<HWND>(owner), text, caption != nullptr ? caption : "", style);
}

// ---------------------------------------------------------------------------------------------
// DOS file layer

// Removes the file at `name` if nobody has it open, as DOS does: one that another program holds
// (a setup program that is running) would only be marked for deletion and vanish when that
// program ends, after a new file could have taken its name. A link goes itself, never what it
// names; a read-only file or a folder stays. False, with the reason, otherwise.
namespace {
bool RemoveName(const char* name) {
    HANDLE handle = OpenName(name, DELETE, 0, OPEN_EXISTING,
                             FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}
}  // namespace

bool DosCreate(DosFile& file, const char* name) {
    file.open = false;
    if (!FitsPath(name)) return Fail(IoPathNotFound);
    ReleaseHeld();  // an earlier file of this process is done with
    HANDLE handle;
    // Whatever bears the name goes first (RemoveName). A read-only file or a folder stays and
    // fails the create, as DOS refuses them. A file that another run holds is waited for, a
    // bounded time (600 times 50 ms).
    for (int wait = 600;; --wait) {
        if (!RemoveName(name)) {
            DWORD why = GetLastError();
            if (why == ERROR_SHARING_VIOLATION && wait > 0) {
                Sleep(50);
                continue;
            }
            if (why != ERROR_FILE_NOT_FOUND) return FailLast();
        }
        // Always a new file, written by this run alone; others may only read it.
        handle = OpenName(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL);
        if (handle != INVALID_HANDLE_VALUE) break;
        if (GetLastError() != ERROR_FILE_EXISTS || wait == 0) return FailLast();
    }
    uint32_t i = 0;
    do {
        file.name[i] = HeldName[i] = name[i];
    } while (name[i++] != '\0');
    file.handle = FromHandle(handle);
    file.open = true;
    Held = handle;
    return true;
}

bool DosWrite(DosFile& file, const void* buffer, uint16_t count) {
    if (!file.open) return Fail(IoFileNotOpen);
    if (count == 0) return true;
    DWORD written = 0;
    if (!WriteFile(ToHandle(file.handle), buffer, count, &written, nullptr)) return FailLast();
    if (written != count) return Fail(IoDiskWriteError);
    return true;
}

// The file is written out; its handle stays open, and the file held, until its rename.
bool DosClose(DosFile& file) {
    if (!file.open) return Fail(IoFileNotOpen);
    file.open = false;
    HANDLE handle = ToHandle(file.handle);
    if (FlushFileBuffers(handle)) return true;
    uint16_t code = LastDosError();
    if (handle == Held) ReleaseHeld();
    return Fail(code);
}

// A name too long for the ANSI functions fails there (ERROR_FILENAME_EXCED_RANGE).
bool DosDelete(const char* name) {
    if (Held != nullptr && SameName(name, HeldName)) ReleaseHeld();
    return RemoveName(name) || FailLast();
}

// The held file is renamed through its own handle: whatever bears the old name by now is not
// touched. An existing newName makes it fail, as with DOS.
bool DosRename(DosFile& file, const char* newName) {
    HANDLE handle = ToHandle(file.handle);
    if (Held == nullptr || handle != Held) return Fail(IoFileNotFound);
    struct {
        FILE_RENAME_INFO info;
        WCHAR room[MaxPathSize];
    } rename;
    rename.info.ReplaceIfExists = FALSE;
    rename.info.RootDirectory = nullptr;
    int length = MultiByteToWideChar(CP_ACP, 0, newName, -1, rename.info.FileName, MaxPathSize);
    if (length == 0) return FailLast();
    rename.info.FileNameLength = static_cast<DWORD>(length - 1) * sizeof(WCHAR);
    if (!SetFileInformationByHandle(handle, FileRenameInfo, &rename, sizeof rename)) {
        return FailLast();
    }
    ReleaseHeld();
    return true;
}

// On the file's own handle, never on what a link at the name leads to; a file that other names
// share keeps its attributes, which are theirs too.
bool DosSetAttributes(const char* name, uint16_t attributes) {
    HANDLE handle = OpenName(name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION about;
    FILE_BASIC_INFO basic{};
    DWORD wanted = attributes & (AttrReadOnly | AttrHidden | AttrSystem | AttrArchive);
    basic.FileAttributes = wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL;
    bool done = GetFileInformationByHandle(handle, &about) && about.nNumberOfLinks == 1 &&
                SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(handle);
    return done;
}

bool DosSetFileTime(DosFile& file, uint32_t dateTime) {
    if (!file.open) return false;
    // The stamp is local time of its own date: it is taken to UTC by the rules in force on that
    // date, so the file shows the stored time whether or not daylight saving time is on now.
    const format::DosDateTime t = format::SplitDosDateTime(dateTime);
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(t.year);
    local.wMonth = static_cast<WORD>(t.month);
    local.wDay = static_cast<WORD>(t.day);
    local.wHour = static_cast<WORD>(t.hour);
    local.wMinute = static_cast<WORD>(t.minute);
    local.wSecond = static_cast<WORD>(t.second);
    SYSTEMTIME universal;
    FILETIME stamp;
    // A stamp set on the handle stays: the file system stops keeping the time of a handle whose
    // time was set, and the flush and close write no data anyway.
    return TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) &&
           SystemTimeToFileTime(&universal, &stamp) &&
           SetFileTime(ToHandle(file.handle), nullptr, nullptr, &stamp);
}

void DosTerminate(uint8_t code) {
    ExitProcess(code);
}

// ---------------------------------------------------------------------------------------------
// Memory

extern "C" IMAGE_DOS_HEADER __ImageBase;

__attribute__((noinline)) void* AllocMem(uint32_t size) {
    void* block = HeapAlloc(GetProcessHeap(), 0, size);
    if (block == nullptr) {
        // The place is where the request came from: its offset in the image.
        auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
        auto base = reinterpret_cast<uintptr_t>(&__ImageBase);
        FatalRuntimeError(RuntimeErrorOutOfMemory, static_cast<uint32_t>(caller - base));
    }
    return block;
}

void FreeMem(void* block, uint32_t) {
    HeapFree(GetProcessHeap(), 0, block);
}

// ---------------------------------------------------------------------------------------------
// Fatal run-time error

void FatalRuntimeError(uint16_t code, uint32_t place) {
    char text[RuntimeErrorTextSize];
    FormatRuntimeError(text, code, place);
    MessageBox(nullptr, text, nullptr, MbSystemModal | MbIconStop | MbOk);
    ExitProcess(code & 0xFFu);
}

}  // namespace host
