// SPDX-License-Identifier: MIT
// Checks the Windows host services one by one, for tests under wine. Built with the backend's
// services and the C runtime (the launcher's own entry point and memory routines stay out).
//
//   hostprobe checks WORKDIR RECORDER   runs every check in the empty folder WORKDIR; RECORDER
//                                       is the recording stand-in program. Prints "ok NAME" or
//                                       "FAIL NAME: why" per check; exits 1 when one failed.
//   hostprobe fatal                     ends through the fatal run-time error report.
//   hostprobe shortpath PATH            prints "short " and the short (8.3) form of PATH.
#include "host/win32/windows_api.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "codec/format.h"
#include "host/host.h"

namespace {

int failures = 0;
bool readOnlyEnforced = true;  // false where the system lets anyone write a read-only file (root)

void Check(const char* name, bool ok, const std::string& why = "") {
    if (strstr(name, "read-only") != nullptr && !readOnlyEnforced) {
        printf("skip %s: read-only files are writable here\n", name);
    } else if (ok) {
        printf("ok %s\n", name);
    } else {
        printf("FAIL %s: %s\n", name, why.c_str());
        ++failures;
    }
}

std::string Code(const char* what, long value) {
    return std::string(what) + " " + std::to_string(value);
}

void Touch(const std::string& path, const char* text = "old") {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
    CloseHandle(file);
}

std::string Content(const std::string& path) {
    // Beside a writer: a file the DOS layer holds can be read, never written or deleted.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    char buffer[4096];
    DWORD read = 0;
    ReadFile(file, buffer, sizeof buffer, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void FileServices(const std::string& dir) {
    host::OfStruct scratch{};
    std::string missing = dir + "\\missing.bin";
    host::FileHandle none = host::OpenFile(missing.c_str(), scratch, host::OfRead);
    Check("open-missing", none == host::InvalidFile && scratch.errorCode == host::IoFileNotFound,
          Code("error", scratch.errorCode));

    std::string readOnly = dir + "\\readonly.bin";
    Touch(readOnly, "0123456789");
    SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY);
    HANDLE writable = CreateFileA(readOnly.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    readOnlyEnforced = writable == INVALID_HANDLE_VALUE;
    if (!readOnlyEnforced) CloseHandle(writable);
    host::FileHandle denied = host::OpenFile(readOnly.c_str(), scratch, host::OfReadWrite);
    Check("open-read-only-for-writing",
          denied == host::InvalidFile && scratch.errorCode == host::IoAccessDenied,
          Code("error", scratch.errorCode));
    if (denied != host::InvalidFile) host::_lclose(denied);
    host::FileHandle file = host::OpenFile(readOnly.c_str(), scratch, host::OfRead);
    Check("open-for-reading", file != host::InvalidFile);

    char buffer[16] = "";
    Check("read-short-at-end",
          host::_lread(file, buffer, sizeof buffer) == 10 && memcmp(buffer, "0123456789", 10) == 0);
    Check("seek-behind-end", host::_llseek(file, 100000, host::SeekSet) == 100000 &&
                                 host::_lread(file, buffer, 2) == 0);
    Check("seek-before-start-fails", host::_llseek(file, -200000, host::SeekCurrent) == -1 &&
                                         host::_llseek(file, 0, host::SeekCurrent) == 100000);
    Check("seek-back", host::_llseek(file, -99998, host::SeekCurrent) == 2 &&
                           host::_lread(file, buffer, 3) == 3 && memcmp(buffer, "234", 3) == 0);
    Check("close", host::_lclose(file) == 0);
}

void DosLayer(const std::string& dir) {
    std::string readOnly = dir + "\\readonly.bin";
    host::DosFile record{};
    host::TakeIoError();
    if (readOnlyEnforced) {
        Check("create-read-only-fails",
              !host::DosCreate(record, readOnly.c_str()) &&
                  host::PendingIoError == host::IoAccessDenied,
              Code("error", host::PendingIoError));
        Check("delete-read-only-fails",
              !host::DosDelete(readOnly.c_str()) && host::TakeIoError() == host::IoAccessDenied);
    }
    Check("clear-attributes-then-delete", host::DosSetAttributes(readOnly.c_str(), 0) &&
                                              host::DosDelete(readOnly.c_str()) &&
                                              !Exists(readOnly));
    Check("delete-missing-fails",
          !host::DosDelete(readOnly.c_str()) && host::TakeIoError() == host::IoFileNotFound);

    // A file that someone has open (a running setup program, even one that allows deleting) is
    // not deleted: it would only be marked so, and vanish later under a name taken since.
    std::string busy = dir + "\\busy.bin";
    Touch(busy, "in use");
    HANDLE holder = CreateFileA(busy.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    const bool deleted = host::DosDelete(busy.c_str());
    const uint16_t why = host::TakeIoError();
    Check("delete-open-file-fails", !deleted && why != 0 && Exists(busy),
          Code("error", why) + (holder == INVALID_HANDLE_VALUE ? " not held" : "") +
              (Exists(busy) ? "" : " gone"));
    CloseHandle(holder);
    Check("delete-after-its-close", host::DosDelete(busy.c_str()) && !Exists(busy));

    std::string folder = dir + "\\folder";
    CreateDirectoryA(folder.c_str(), nullptr);
    Check("create-directory-fails",
          !host::DosCreate(record, folder.c_str()) && host::TakeIoError() == host::IoAccessDenied);

    std::string longName = dir + "\\" + std::string(host::MaxPathSize, 'x');
    Check("create-too-long-fails",
          !host::DosCreate(record, longName.c_str()) && host::TakeIoError() != 0 && !record.open);

    host::DosFile closed{};
    Check("write-not-open-fails",
          !host::DosWrite(closed, "x", 1) && host::TakeIoError() == host::IoFileNotOpen);
    Check("close-not-open-fails",
          !host::DosClose(closed) && host::TakeIoError() == host::IoFileNotOpen);

    // Write, stamp, close: the stamp is the stored local time of its own date.
    std::string temp = dir + "\\$qvsetup.tmp";
    Touch(temp, "a longer older content that the create truncates");
    const uint32_t stamp = format::PackDosDateTime({1997, 6, 15, 14, 30, 58});
    bool written = host::DosCreate(record, temp.c_str()) && host::DosWrite(record, "new ", 4) &&
                   host::DosWrite(record, "", 0) && host::DosWrite(record, "bytes", 5) &&
                   host::DosSetFileTime(record, stamp) && host::DosClose(record);
    Check("create-write-stamp-close", written && !record.open && Content(temp) == "new bytes",
          Content(temp));
    // Held until its rename: nobody else may write, delete or rename it, also after the close.
    HANDLE other = CreateFileA(temp.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    Check("held-against-writers", other == INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    Check("held-against-delete-and-rename",
          !DeleteFileA(temp.c_str()) && !MoveFileA(temp.c_str(), (dir + "\\moved").c_str()) &&
              Content(temp) == "new bytes");
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExA(temp.c_str(), GetFileExInfoStandard, &data);
    SYSTEMTIME universal{}, local{};
    FileTimeToSystemTime(&data.ftLastWriteTime, &universal);
    SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local);
    Check("stamp-is-local-time",
          local.wYear == 1997 && local.wMonth == 6 && local.wDay == 15 && local.wHour == 14 &&
              local.wMinute == 30 && local.wSecond == 58,
          Code("hour", local.wHour));
    Check("new-file-has-no-attributes",
          (GetFileAttributesA(temp.c_str()) &
           (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0);

    std::string target = dir + "\\_qvsetup.exe";
    Touch(target, "old target");
    Check("rename-onto-existing-fails",
          !host::DosRename(record, target.c_str()) && host::TakeIoError() == host::IoFileExists &&
              Content(target) == "old target" && Content(temp) == "new bytes");
    host::DosDelete(target.c_str());
    Check("rename", host::DosRename(record, target.c_str()) && Content(target) == "new bytes" &&
                        !Exists(temp));
    Check("released-after-rename", DeleteFileA(target.c_str()) != 0);

    // A target that other names share keeps its attributes, which are theirs too.
    std::string outside = dir + "\\outside.bin";
    Touch(outside, "shared");
    SetFileAttributesA(outside.c_str(), FILE_ATTRIBUTE_READONLY);
    if (CreateHardLinkA(target.c_str(), outside.c_str(), nullptr)) {
        Check("shared-target-keeps-its-attributes",
              !host::DosSetAttributes(target.c_str(), 0) &&
                  (GetFileAttributesA(outside.c_str()) & FILE_ATTRIBUTE_READONLY) != 0);
    }
    SetFileAttributesA(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(target.c_str());

    // Whatever bears the temporary name, the create makes a new file there.
    Touch(temp, "planted");
    host::DosFile fresh{};
    Check("create-makes-a-new-file",
          host::DosCreate(fresh, temp.c_str()) && host::DosClose(fresh) && Content(temp).empty());
    host::DosDelete(temp.c_str());
    Check("delete-releases-the-held-file", !Exists(temp));
}

void Programs(const std::string& dir, const std::string& recorder) {
    // An unquoted command line whose program path holds a blank: the program named is started,
    // not the one that the first blank would make of it.
    std::string blankDir = dir + "\\dir with blank";
    CreateDirectoryA(blankDir.c_str(), nullptr);
    std::string program = blankDir + "\\rec.exe";
    CopyFileA(recorder.c_str(), program.c_str(), FALSE);
    CopyFileA(recorder.c_str(), (dir + "\\dir.exe").c_str(), FALSE);
    std::string line = program + " Z:\\some where\\setup.exe";
    uint32_t started = host::WinExec(program.c_str(), line.c_str(), host::SwShowNormal);
    std::string record = blankDir + "\\qvrecord.txt";
    for (int i = 0; i < 200 && !Exists(record); ++i) Sleep(50);
    Check("winexec-starts-the-named-program", started > 31 && Content(record) == line,
          Code("result", started) + ", recorded " + Content(record));
    Check("winexec-never-splits-at-a-blank", !Exists(dir + "\\qvrecord.txt"));
    std::string missing = dir + "\\nothing.exe";
    uint32_t failed = host::WinExec(missing.c_str(), (missing + " x").c_str(), 1);
    Check("winexec-missing-program", failed <= 31, Code("result", failed));
}

void SystemPaths() {
    host::TaskInfo task{};
    Check("init-task", host::InitTask(task) != 0 && host::InitApp(task.instance) != 0);
    char buffer[300];
    uint32_t length = host::GetModuleFileName(task.instance, buffer, sizeof buffer);
    Check("module-file-name", length > 0 && length < sizeof buffer && buffer[length] == '\0' &&
                                  strstr(buffer, "hostprobe.exe") != nullptr);
    Check("module-file-name-cut", host::GetModuleFileName(task.instance, buffer, 5) == 5);
    length = host::GetWindowsDirectory(buffer, sizeof buffer);
    Check("windows-directory",
          length > 0 && length < sizeof buffer && buffer[length - 1] != '\\' &&
              buffer[length] == '\0',
          buffer);
    Check("windows-directory-too-small", host::GetWindowsDirectory(buffer, 3) >= 3);

    // The conversion leaves every byte as it is, in place or not.
    char text[] = "C:\\Caf\xe9 \x84\x94\x81\\\xff.exe";
    char copy[sizeof text];
    host::OemToAnsi(text, copy);
    host::OemToAnsi(copy, copy);
    Check("character-sets-keep-paths", memcmp(text, copy, sizeof text) == 0);
    char lower[] = "setup.exe";
    Check("ansi-upper",
          strcmp(host::AnsiUpper(lower), "SETUP.EXE") == 0 && strcmp(lower, "SETUP.EXE") == 0);
    void* block = host::AllocMem(32768);
    memset(block, 0xA5, 32768);
    host::FreeMem(block, 32768);
    Check("memory", block != nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "shortpath") == 0) {
        char buffer[MAX_PATH];
        DWORD length = GetShortPathNameA(argv[2], buffer, sizeof buffer);
        printf("short %s\n", length != 0 && length < sizeof buffer ? buffer : "-");
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "fatal") == 0) {
        host::FatalRuntimeError(host::RuntimeErrorOutOfMemory, 0x0001ABCDu);
    }
    if (argc != 4 || strcmp(argv[1], "checks") != 0) {
        fprintf(stderr, "usage: hostprobe checks WORKDIR RECORDER | hostprobe fatal\n");
        return 64;
    }
    SystemPaths();
    FileServices(argv[2]);
    DosLayer(argv[2]);
    Programs(argv[2], argv[3]);
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}
