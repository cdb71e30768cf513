// SPDX-License-Identifier: MIT
// Task start-up, the paths of the system and the character sets.
//
// Character sets: this host has one byte set for names. The OEM and the ANSI set are the same
// here, so OemToAnsi copies bytes unchanged, the file layer converts nothing, and a path that comes
// from the system (the own path, the Windows directory) reaches the file services byte for byte as
// the system gave it. Only AnsiUpper knows the Windows (ANSI) set, for the archive's member names.
#include "host/posix/task.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/posix/internal.h"

namespace host {

namespace {

char* ModulePath = nullptr;   // the task's module file; nullptr when it could not be had
char* CommandLine = nullptr;  // the task's own arguments, joined by blanks
char InstanceTag;             // its address is the task's instance handle

char* CopyOf(const char* text) {
    size_t length = strlen(text) + 1;
    auto* copy = static_cast<char*>(malloc(length));
    if (copy != nullptr) memcpy(copy, text, length);
    return copy;
}

void Replace(char*& slot, char* value) {
    free(slot);
    slot = value;
}

char* RunningExecutable() {
    char path[posix::HostPathSize];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return nullptr;
    path[length] = '\0';
    return CopyOf(path);
}

// `program` made absolute against the current directory, without looking at the file.
char* AbsolutePath(const char* program) {
    if (program[0] == '/') return CopyOf(program);
    char dir[posix::HostPathSize];
    if (getcwd(dir, sizeof dir) == nullptr) return nullptr;
    size_t dirLength = strlen(dir);
    size_t programLength = strlen(program);
    bool slash = dirLength > 0 && dir[dirLength - 1] == '/';
    size_t length = dirLength + (slash ? 0 : 1) + programLength;
    auto* path = static_cast<char*>(malloc(length + 1));
    if (path == nullptr) return nullptr;
    memcpy(path, dir, dirLength);
    if (!slash) path[dirLength] = '/';
    memcpy(path + length - programLength, program, programLength + 1);
    return path;
}

char* JoinArguments(int count, char** arguments) {
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += strlen(arguments[i]) + 1;
    auto* line = static_cast<char*>(malloc(length + 1));
    if (line == nullptr) return nullptr;
    char* end = line;
    for (int i = 0; i < count; ++i) {
        if (i > 0) *end++ = ' ';
        size_t n = strlen(arguments[i]);
        memcpy(end, arguments[i], n);
        end += n;
    }
    *end = '\0';
    return line;
}

// Creates `path` and its missing parents as directories.
bool MakeDirectories(char* path) {
    size_t length = strlen(path);
    for (size_t i = 1; i <= length; ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        char saved = path[i];
        path[i] = '\0';
        bool made = mkdir(path, 0777) == 0 || errno == EEXIST;
        path[i] = saved;
        if (!made) return false;
    }
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

const char* NonEmpty(const char* value) {
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The directory of this host's data: ${XDG_DATA_HOME:-$HOME/.local/share}/quorvane/windows. A
// relative XDG_DATA_HOME is no base directory and is passed over.
bool DefaultWindowsDirectory(char* path, size_t size) {
    const char* base = NonEmpty(getenv("XDG_DATA_HOME"));
    const char* suffix = "/quorvane/windows";
    if (base == nullptr || base[0] != '/') {
        const char* home = NonEmpty(getenv("HOME"));
        if (home == nullptr) {
            const passwd* user = getpwuid(getuid());
            home = user != nullptr ? NonEmpty(user->pw_dir) : nullptr;
        }
        if (home == nullptr) return false;
        base = home;
        suffix = "/.local/share/quorvane/windows";
    }
    size_t baseLength = strlen(base);
    while (baseLength > 1 && base[baseLength - 1] == '/') --baseLength;
    size_t suffixLength = strlen(suffix);
    if (baseLength + suffixLength >= size) return false;
    memcpy(path, base, baseLength);
    memcpy(path + baseLength, suffix, suffixLength + 1);
    return posix::IsDryRun() || MakeDirectories(path);  // a dry run makes nothing
}

// True when wine's prefix is not set up yet: it has no system.reg (no folder, an empty one, or what
// a set-up that did not finish left) and no Windows directory to extract into.
bool PrefixIsNew(const char* prefix, const char* windowsDir) {
    char registry[posix::HostPathSize + 16];
    if (static_cast<size_t>(snprintf(registry, sizeof registry, "%s/system.reg", prefix)) >=
        sizeof registry) {
        return false;
    }
    struct stat info;
    if (stat(registry, &info) == 0 || errno != ENOENT) return false;
    return stat(windowsDir, &info) != 0 && errno == ENOENT;
}

// The Windows directory of wine's prefix, when the setup program is going to run under wine and
// the prefix has one: the setup program then sees its own folder as its Windows directory. A
// prefix that is not set up yet is set up first (wineboot --init), so that the first run lands
// in it too; a dry run only names the folder that it would be.
bool WineWindowsDirectory(char* path, size_t size) {
    if (!posix::RunnerIsWine()) return false;
    char prefix[posix::HostPathSize];
    if (!posix::WinePrefix(prefix, sizeof prefix)) return false;
    if (static_cast<size_t>(snprintf(path, size, "%s/drive_c/windows", prefix)) >= size) {
        return false;
    }
    bool setUp = false;
    if (PrefixIsNew(prefix, path)) {
        if (posix::IsDryRun()) return true;
        if (!posix::RunWineboot(prefix)) return false;
        setUp = true;
    }
    struct stat info;
    bool there = stat(path, &info) == 0 && S_ISDIR(info.st_mode);
    if (setUp && !there) {
        fprintf(stderr,
                "qvlaunch: wineboot --init made no folder %s; the setup program goes to the "
                "default Windows directory\n",
                path);
    }
    return there;
}

}  // namespace

namespace posix {

bool StartTask(int argc, char** argv) {
    // A file that outgrows the process's size limit fails its write, as a full disk does.
    signal(SIGXFSZ, SIG_IGN);
    Replace(ModulePath, argc >= 2 ? AbsolutePath(argv[1]) : RunningExecutable());
    Replace(CommandLine, argc >= 3 ? JoinArguments(argc - 2, argv + 2) : nullptr);
    return ModulePath != nullptr;
}

void SetModulePath(const char* path) {
    Replace(ModulePath, path != nullptr ? CopyOf(path) : nullptr);
}

}  // namespace posix

// ---- task start-up ---------------------------------------------------------------------------

int InitTask(TaskInfo& task) {
    if (ModulePath == nullptr) return 0;
    task.instance = &InstanceTag;
    task.showCommand = SwShowNormal;
    task.commandLine = CommandLine != nullptr ? CommandLine : "";
    return 1;
}

int WaitEvent(uint16_t) {
    return 0;
}

int InitApp(Instance instance) {
    return instance == &InstanceTag ? 1 : 0;
}

uint32_t GetModuleFileName(Instance instance, char* buffer, uint32_t size) {
    if (instance != &InstanceTag || ModulePath == nullptr || size == 0) return 0;
    // A backslash is a character of a name here but a separator in a Windows path: a path that
    // holds one has no Windows form, and taking it as one would name another file.
    if (strchr(ModulePath, '\\') != nullptr) return 0;
    size_t length = strlen(ModulePath);
    if (length >= size) {
        // Cut to fit, and said so by a result of `size`.
        memcpy(buffer, ModulePath, size - 1);
        buffer[size - 1] = '\0';
        return size;
    }
    memcpy(buffer, ModulePath, length + 1);
    return static_cast<uint32_t>(length);
}

// ---- paths of the system ---------------------------------------------------------------------

uint32_t GetWindowsDirectory(char* buffer, uint32_t size) {
    char fallback[posix::HostPathSize];
    const char* dir = NonEmpty(getenv("WINDIR"));
    if (dir == nullptr && WineWindowsDirectory(fallback, sizeof fallback)) dir = fallback;
    if (dir == nullptr) {
        if (!DefaultWindowsDirectory(fallback, sizeof fallback)) return 0;
        dir = fallback;
    }
    size_t length = strlen(dir);
    if (length > UINT32_MAX - 1) return 0;
    if (length >= size) {
        if (size > 0) buffer[0] = '\0';
        return static_cast<uint32_t>(length + 1);
    }
    memcpy(buffer, dir, length + 1);
    return static_cast<uint32_t>(length);
}

// ---- character sets --------------------------------------------------------------------------

void OemToAnsi(const char* source, char* destination) {
    if (source != destination) memmove(destination, source, strlen(source) + 1);
}

char* AnsiUpper(char* text) {
    for (char* p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
            c = static_cast<unsigned char>(c - 0x20);
        } else if (c == 0x9A || c == 0x9C || c == 0x9E) {
            c = static_cast<unsigned char>(c - 0x10);
        } else if (c == 0xFF) {
            c = 0x9F;
        }
        *p = static_cast<char>(c);
    }
    return text;
}

}  // namespace host
