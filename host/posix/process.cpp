// SPDX-License-Identifier: MIT
// Messages, the end of the process, memory and the start of programs.
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"
#include "host/posix/internal.h"

extern char** environ;

namespace host {

namespace {

// A message that cannot be written is lost: there is nowhere else to say so.
void WriteAll(int fd, const char* text, size_t length) {
    (void)qv::common::WriteAll(fd, text, length);
}

// One line on standard error, written at once: "first: second", or "second" alone.
void ErrorLine(const char* first, const char* second) {
    size_t firstLength = first != nullptr ? strlen(first) : 0;
    size_t secondLength = strlen(second);
    size_t length = firstLength + (firstLength > 0 ? 2 : 0) + secondLength + 1;
    char* line = static_cast<char*>(malloc(length));
    if (line == nullptr) {
        if (firstLength > 0) {
            WriteAll(STDERR_FILENO, first, firstLength);
            WriteAll(STDERR_FILENO, ": ", 2);
        }
        WriteAll(STDERR_FILENO, second, secondLength);
        WriteAll(STDERR_FILENO, "\n", 1);
        return;
    }
    char* end = line;
    if (firstLength > 0) {
        memcpy(end, first, firstLength);
        end += firstLength;
        *end++ = ':';
        *end++ = ' ';
    }
    memcpy(end, second, secondLength);
    end[secondLength] = '\n';
    WriteAll(STDERR_FILENO, line, length);
    free(line);
}

// A diagnostic of WinExec: "qvlaunch: cannot start PROGRAM: REASON".
void StartFailure(const char* program, const char* reason) {
    static const char prefix[] = "qvlaunch: cannot start ";
    size_t programLength = strlen(program);
    size_t reasonLength = strlen(reason);
    size_t length = sizeof prefix - 1 + programLength + 2 + reasonLength;
    char* text = static_cast<char*>(malloc(length + 1));
    if (text == nullptr) return;
    char* end = text;
    memcpy(end, prefix, sizeof prefix - 1);
    end += sizeof prefix - 1;
    memcpy(end, program, programLength);
    end += programLength;
    *end++ = ':';
    *end++ = ' ';
    memcpy(end, reason, reasonLength + 1);
    ErrorLine(nullptr, text);
    free(text);
}

// The place of a fatal error raised for the caller at `returnAddress`: segment 0 and, as the
// offset, the low 16 bits of the distance from a fixed function of this program, which stays the
// same from run to run wherever the program is loaded.
uint32_t PlaceOf(const void* returnAddress) {
    auto anchor = reinterpret_cast<uintptr_t>(&FatalRuntimeError);
    auto distance = reinterpret_cast<uintptr_t>(returnAddress) - anchor;
    return static_cast<uint32_t>(distance & 0xFFFFu);
}

bool IsExecutableFile(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

// Finds `name` on PATH. The result is in `out` (HostPathSize bytes).
bool SearchPath(const char* name, char* out) {
    const char* path = getenv("PATH");
    if (path == nullptr) path = "/usr/local/bin:/usr/bin:/bin";
    size_t nameLength = strlen(name);
    while (true) {
        const char* end = strchr(path, ':');
        size_t dirLength = end != nullptr ? static_cast<size_t>(end - path) : strlen(path);
        const char* dir = dirLength > 0 ? path : ".";
        if (dirLength == 0) dirLength = 1;  // an empty entry is the current directory
        if (dirLength + 1 + nameLength < posix::HostPathSize) {
            memcpy(out, dir, dirLength);
            out[dirLength] = '/';
            memcpy(out + dirLength + 1, name, nameLength + 1);
            if (IsExecutableFile(out)) return true;
        }
        if (end == nullptr) return false;
        path = end + 1;
    }
}

// The program that runs what WinExec starts: QVLAUNCH_RUNNER (a path, or a name looked up on
// PATH), else wine from PATH.
bool FindRunner(char* out, const char** problem) {
    const char* runner = getenv("QVLAUNCH_RUNNER");
    if (runner == nullptr || runner[0] == '\0') {
        if (SearchPath("wine", out)) return true;
        *problem = "no runner: QVLAUNCH_RUNNER is not set and wine is not on PATH";
        return false;
    }
    if (strchr(runner, '/') != nullptr) {
        if (strlen(runner) < posix::HostPathSize) {
            memcpy(out, runner, strlen(runner) + 1);
            return true;
        }
    } else if (SearchPath(runner, out)) {
        return true;
    }
    *problem = "the runner named by QVLAUNCH_RUNNER is not found";
    return false;
}

const char* BaseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// WinExec's results below 32 that tell why a start failed.
constexpr uint32_t ExecFileNotFound = 2;
constexpr uint32_t ExecPathNotFound = 3;
constexpr uint32_t ExecOutOfMemory = 8;
constexpr uint32_t ExecInvalidFormat = 11;
constexpr uint32_t ExecStarted = 33;

uint32_t ExecErrorOf(int error) {
    switch (error) {
        case ENOENT:
            return ExecFileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
            return ExecPathNotFound;
        case ENOMEM:
        case EAGAIN:
            return ExecOutOfMemory;
        default:
            return ExecInvalidFormat;
    }
}

}  // namespace

namespace posix {

bool RunnerIsWine() {
    const char* runner = getenv("QVLAUNCH_RUNNER");
    if (runner != nullptr && runner[0] != '\0') return strcmp(BaseName(runner), "wine") == 0;
    char found[HostPathSize];
    return SearchPath("wine", found);
}

bool WinePrefix(char* out, size_t size) {
    const char* prefix = getenv("WINEPREFIX");
    if (prefix != nullptr && prefix[0] != '\0') {
        if (strlen(prefix) >= size) return false;
        strcpy(out, prefix);
        return true;
    }
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        const passwd* user = getpwuid(getuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] == '\0') return false;
    return static_cast<size_t>(snprintf(out, size, "%s/.wine", home)) < size;
}

bool WineWindowsPath(const char* path, char* out, size_t size) {
    char real[HostPathSize];
    if (realpath(path, real) == nullptr) return false;
    char prefix[HostPathSize];
    char devices[HostPathSize];
    bool haveDevices = WinePrefix(prefix, sizeof prefix) &&
                       static_cast<size_t>(snprintf(devices, sizeof devices, "%s/dosdevices",
                                                    prefix)) < sizeof devices;
    struct stat info;
    haveDevices = haveDevices && stat(devices, &info) == 0 && S_ISDIR(info.st_mode);
    char drive = 0;
    size_t rootLength = 0;
    if (!haveDevices) {
        drive = 'Z';  // a prefix not made yet will map the root there
    } else {
        // Each drive is a link x: in dosdevices to the folder it shows.
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            char link[HostPathSize + 4];
            char root[HostPathSize];
            snprintf(link, sizeof link, "%s/%c:", devices, letter);
            if (realpath(link, root) == nullptr) continue;
            size_t length = strlen(root);
            if (length == 1) length = 0;  // the root folder
            bool inside =
                strncmp(real, root, length) == 0 && (real[length] == '/' || real[length] == '\0');
            if (inside && (drive == 0 || length > rootLength)) {
                drive = static_cast<char>(letter - 'a' + 'A');
                rootLength = length;
            }
        }
        if (drive == 0) return false;
    }
    const char* rest = real + rootLength;
    if (strlen(rest) + 4 > size) return false;
    char* end = out;
    *end++ = drive;
    *end++ = ':';
    if (*rest == '\0') *end++ = '\\';
    for (; *rest != '\0'; ++rest) *end++ = *rest == '/' ? '\\' : *rest;
    *end = '\0';
    return true;
}

void EndProcess(uint8_t code) {
    // As DOS does when a program ends, what was written reaches the files; the streams of the
    // standard library go out too. No exit handler runs.
    FlushAllFiles();
    fflush(nullptr);
    _exit(code);
}

}  // namespace posix

// ---- messages and the end of the process -----------------------------------------------------

int MessageBox(Window, const char* text, const char* caption, uint32_t) {
    ErrorLine(caption, text);
    return 1;  // the OK button
}

void FatalRuntimeError(uint16_t code, uint32_t place) {
    char text[RuntimeErrorTextSize];
    FormatRuntimeError(text, code, place);
    MessageBox(nullptr, text, nullptr, MbSystemModal | MbIconStop);
    posix::EndProcess(static_cast<uint8_t>(code & 0xFFu));
}

void DosTerminate(uint8_t code) {
    posix::EndProcess(code);
}

// ---- memory ----------------------------------------------------------------------------------

void* AllocMem(uint32_t size) {
    if (posix::Inject(fault::Service::Alloc).fail) {
        FatalRuntimeError(RuntimeErrorOutOfMemory, PlaceOf(__builtin_return_address(0)));
    }
    void* block = malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        FatalRuntimeError(RuntimeErrorOutOfMemory, PlaceOf(__builtin_return_address(0)));
    }
    return block;
}

void FreeMem(void* block, uint32_t) {
    free(block);
}

// ---- programs --------------------------------------------------------------------------------

// No shell is ever involved. The command line must be `program`, one blank and the tail; the
// program file is found as the file services find names, and the tail goes on whole as one
// argument, whatever bytes it holds: RUNNER PROGRAM TAIL.
uint32_t WinExec(const char* program, const char* commandLine, uint16_t) {
    size_t programLength = strlen(program);
    if (strncmp(commandLine, program, programLength) != 0 || commandLine[programLength] != ' ') {
        StartFailure(program, "the command line does not begin with the program and a blank");
        return ExecFileNotFound;
    }
    const char* tail = commandLine + programLength + 1;
    posix::SettleDeletes();

    // The file that an extraction has just renamed to this name is started by the name the
    // rename gave it, and only while that name is still that file: never a file that someone
    // else made under a name that differs in case only, nor one put in its place.
    char resolved[posix::HostPathSize];
    int renamed = posix::RenamedFilePath(program, resolved);
    if (renamed < 0) {
        StartFailure(program, "it is no longer the file that was extracted");
        return ExecFileNotFound;
    }
    if (renamed == 0) {
        if (int error = posix::ResolvePath(program, resolved)) {
            StartFailure(program, strerror(error));
            return ExecErrorOf(error);
        }
        struct stat info;
        if (stat(resolved, &info) != 0) {
            int error = errno;
            StartFailure(program, strerror(error));
            return ExecErrorOf(error);
        }
        if (!S_ISREG(info.st_mode)) {
            StartFailure(program, "not a file");
            return ExecFileNotFound;
        }
    }

    char runner[posix::HostPathSize];
    const char* problem = nullptr;
    if (!FindRunner(runner, &problem)) {
        StartFailure(program, problem);
        return ExecFileNotFound;
    }

    // The started program gets the default action for signals this host ignores.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return ExecOutOfMemory;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // Wine is handed the program, and an own path that names a file, as the Windows paths its
    // programs see, so that the setup program can use its argument as a path; other runners
    // get this system's paths.
    char windowsProgram[posix::HostPathSize];
    char windowsTail[posix::HostPathSize];
    char* programArgument = resolved;
    char* tailArgument = const_cast<char*>(tail);
    if (strcmp(BaseName(runner), "wine") == 0) {
        if (!posix::WineWindowsPath(resolved, windowsProgram, sizeof windowsProgram)) {
            StartFailure(program, "wine has no drive that reaches it");
            return ExecPathNotFound;
        }
        programArgument = windowsProgram;
        if (tail[0] == '/' && posix::WineWindowsPath(tail, windowsTail, sizeof windowsTail)) {
            tailArgument = windowsTail;
        }
    }
    char* arguments[] = {runner, programArgument, tailArgument, nullptr};
    pid_t child;
    int error = posix_spawn(&child, runner, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        // Only the runner can have failed here: the program file was found above.
        size_t length = strlen(runner) + strlen(strerror(error)) + 16;
        char* reason = static_cast<char*>(malloc(length));
        if (reason != nullptr) {
            snprintf(reason, length, "runner %s: %s", runner, strerror(error));
            StartFailure(program, reason);
            free(reason);
        }
        return ExecErrorOf(error);
    }
    return ExecStarted;
}

}  // namespace host
