// SPDX-License-Identifier: MIT
// Messages, the end of the process, memory and the start of programs.
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A diagnostic of WinExec: "qvlaunch: cannot start PROGRAM: REASON", the program's path shown
// with this system's separators only.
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
    for (size_t i = 0; i < programLength; ++i) *end++ = program[i] == '\\' ? '/' : program[i];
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

// How long wine's wineboot may take to set up a new prefix.
constexpr long WinebootMilliseconds = 120 * 1000;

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

// Starts `arguments` (the program first) with the default action for the signals this host
// ignores; with `outputToErrors`, its standard output goes to standard error. Returns 0 or the
// error of posix_spawn.
int Spawn(pid_t* child, char* const* arguments, bool outputToErrors) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return ENOMEM;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    bool haveActions = outputToErrors && posix_spawn_file_actions_init(&actions) == 0;
    if (haveActions) posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    int error = posix_spawn(child, arguments[0], haveActions ? &actions : nullptr, &attributes,
                            arguments, environ);
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

// An argument as a shell would need it written: as it is when it holds only characters that
// mean nothing to a shell, else in single quotes; one that holds a control character (a name may
// hold ESC, which would reach the terminal) in the $'...' form, each control character as \xNN.
void PrintArgument(const char* argument) {
    bool plain = argument[0] != '\0';
    bool control = false;
    for (const char* p = argument; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) control = true;
        if (strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,/:@%+=",
                   *p) == nullptr) {
            plain = false;
        }
    }
    if (plain) {
        fputs(argument, stdout);
        return;
    }
    fputs(control ? "$'" : "'", stdout);
    for (const char* p = argument; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (control && (c < 0x20 || c == 0x7F)) {
            printf("\\x%02X", c);
        } else if (control && (c == '\\' || c == '\'')) {
            putchar('\\');
            putchar(c);
        } else if (c == '\'') {
            fputs("'\\''", stdout);
        } else {
            putchar(c);
        }
    }
    putchar('\'');
}

// The line of a dry run that tells what would be started: "Command: RUNNER ARG...".
void PrintCommand(char* const* arguments) {
    fputs("Command:", stdout);
    for (char* const* a = arguments; *a != nullptr; ++a) {
        putchar(' ');
        PrintArgument(*a);
    }
    putchar('\n');
}

// True when the file at `path` is a 16-bit Windows program: an MZ header whose new header, at the
// offset in bytes 60 to 63, begins with "NE".
bool Is16BitProgram(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    unsigned char header[64];
    unsigned char signature[2];
    bool is16 = false;
    if (fread(header, 1, sizeof header, file) == sizeof header && header[0] == 'M' &&
        header[1] == 'Z') {
        long offset = static_cast<long>(header[60] | header[61] << 8 | header[62] << 16 |
                                        static_cast<unsigned long>(header[63]) << 24);
        is16 = offset >= 64 && fseek(file, offset, SEEK_SET) == 0 &&
               fread(signature, 1, 2, file) == 2 && signature[0] == 'N' && signature[1] == 'E';
    }
    fclose(file);
    return is16;
}

// One line on standard error when wine is to run a 16-bit program in a 64-bit prefix, which it
// cannot do without WoW64; the program is started all the same.
void WarnOf16BitProgramIn64BitPrefix(const char* program) {
    char prefix[posix::HostPathSize];
    if (!posix::WinePrefix(prefix, sizeof prefix) || !posix::PrefixIs64Bit(prefix) ||
        !Is16BitProgram(program)) {
        return;
    }
    size_t length = strlen(program) + strlen(prefix) + 200;
    char* text = static_cast<char*>(malloc(length));
    if (text == nullptr) return;
    snprintf(text, length,
             "qvlaunch: %s is a 16-bit program; wine runs it only in a 32-bit prefix "
             "(WINEARCH=win32) or with WoW64, and %s is a 64-bit prefix",
             program, prefix);
    ErrorLine(nullptr, text);
    free(text);
}

}  // namespace

namespace posix {

namespace {

pid_t Started = -1;
bool DryRunMode = false;
const char* LastMessageText = nullptr;

}  // namespace

void SetDryRun(bool dryRun) {
    DryRunMode = dryRun;
}

bool IsDryRun() {
    return DryRunMode;
}

void NoteStarted(pid_t child) {
    Started = child;
}

pid_t StartedProcess() {
    return Started;
}

const char* LastMessage() {
    return LastMessageText;
}

void NoteMessage(const char* text) {
    LastMessageText = text;
}

bool RealPathOf(const char* path, char* out) {
    if (realpath(path, out) != nullptr) return true;
    // Not there (yet): the deepest folder above it that is, and the rest as given.
    size_t length = strlen(path);
    if (length == 0 || length >= HostPathSize) return false;
    char head[HostPathSize];
    memcpy(head, path, length + 1);
    for (;;) {
        char* slash = strrchr(head, '/');
        if (slash == nullptr) return false;
        size_t cut = static_cast<size_t>(slash - head);
        char saved = head[cut];
        head[cut] = '\0';
        char real[HostPathSize];
        bool found = realpath(cut == 0 ? "/" : head, real) != nullptr;
        head[cut] = saved;
        if (found) {
            size_t realLength = strlen(real);
            if (realLength == 1) realLength = 0;  // the root
            if (realLength + (length - cut) >= HostPathSize) return false;
            memcpy(out, real, realLength);
            memcpy(out + realLength, path + cut, length - cut + 1);
            return true;
        }
        head[cut] = '\0';
        if (cut == 0) return false;
    }
}

bool PrefixIs64Bit(const char* prefix) {
    char path[HostPathSize + 16];
    if (static_cast<size_t>(snprintf(path, sizeof path, "%s/system.reg", prefix)) >= sizeof path) {
        return false;
    }
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    char head[512];
    size_t got = fread(head, 1, sizeof head - 1, file);
    fclose(file);
    head[got] = '\0';
    return strstr(head, "#arch=win64") != nullptr;
}

bool RunWineboot(const char* prefix) {
    char runner[HostPathSize];
    const char* problem = nullptr;
    const char* line = "qvlaunch: setting up wine's prefix ";
    size_t length = strlen(line) + strlen(prefix) + 200;
    char* text = static_cast<char*>(malloc(length));
    if (text == nullptr) return false;
    snprintf(text, length, "%s%s (wineboot --init)", line, prefix);
    ErrorLine(nullptr, text);
    bool done = false;
    char why[96] = "";
    pid_t child = -1;
    if (!FindRunner(runner, &problem)) {
        snprintf(why, sizeof why, "%s", problem);
    } else {
        char wineboot[] = "wineboot";
        char init[] = "--init";
        char* arguments[] = {runner, wineboot, init, nullptr};
        int error = Spawn(&child, arguments, true);
        if (error != 0) snprintf(why, sizeof why, "%s", strerror(error));
    }
    if (child > 0) {
        long waited = 0;
        int status = 0;
        for (;;) {
            pid_t ended = waitpid(child, &status, WNOHANG);
            if (ended == child) break;
            if (ended < 0 && errno != EINTR) {
                snprintf(why, sizeof why, "%s", strerror(errno));
                break;
            }
            if (waited >= WinebootMilliseconds) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                snprintf(why, sizeof why, "it did not end within %ld seconds",
                         WinebootMilliseconds / 1000);
                break;
            }
            usleep(50 * 1000);
            waited += 50;
        }
        if (why[0] == '\0') {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                done = true;
            } else if (WIFEXITED(status)) {
                snprintf(why, sizeof why, "it ended with exit code %d", WEXITSTATUS(status));
            } else {
                snprintf(why, sizeof why, "it ended on signal %d", WTERMSIG(status));
            }
        }
    }
    if (!done) {
        snprintf(text, length,
                 "qvlaunch: wineboot --init could not set up wine's prefix %s: %s; the setup "
                 "program goes to the default Windows directory",
                 prefix, why);
        ErrorLine(nullptr, text);
    }
    free(text);
    return done;
}

RunnerKind RunnerKindSetting() {
    const char* kind = getenv("QVLAUNCH_RUNNER_KIND");
    if (kind == nullptr || kind[0] == '\0') return RunnerKind::ByName;
    if (strcasecmp(kind, "wine") == 0) return RunnerKind::Wine;
    if (strcasecmp(kind, "other") == 0) return RunnerKind::Other;
    return RunnerKind::Invalid;
}

bool IsWineRunner(const char* runner) {
    RunnerKind kind = RunnerKindSetting();
    if (kind != RunnerKind::ByName) return kind == RunnerKind::Wine;
    return strncmp(BaseName(runner), "wine", 4) == 0;
}

bool RunnerIsWine() {
    const char* runner = getenv("QVLAUNCH_RUNNER");
    if (runner != nullptr && runner[0] != '\0') return IsWineRunner(runner);
    char found[HostPathSize];
    return SearchPath("wine", found) && IsWineRunner(found);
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
    if (!RealPathOf(path, real)) return false;
    char prefix[HostPathSize];
    char devices[HostPathSize];
    bool haveDevices = WinePrefix(prefix, sizeof prefix) &&
                       static_cast<size_t>(snprintf(devices, sizeof devices, "%s/dosdevices",
                                                    prefix)) < sizeof devices;
    struct stat info;
    haveDevices = haveDevices && stat(devices, &info) == 0 && S_ISDIR(info.st_mode);
    char drive = 0;
    size_t rootLength = 0;
    char driveC[HostPathSize + 16];
    char driveCReal[HostPathSize];
    if (!haveDevices) {
        // A prefix not set up yet will show its drive_c as C: and the root as Z:.
        drive = 'Z';
        if (WinePrefix(prefix, sizeof prefix) &&
            static_cast<size_t>(snprintf(driveC, sizeof driveC, "%s/drive_c", prefix)) <
                sizeof driveC &&
            RealPathOf(driveC, driveCReal)) {
            size_t length = strlen(driveCReal);
            if (strncmp(real, driveCReal, length) == 0 &&
                (real[length] == '/' || real[length] == '\0')) {
                drive = 'C';
                rootLength = length;
            }
        }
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
    posix::NoteMessage(text);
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
    bool dryRun = posix::IsDryRun();

    // The file that an extraction has just renamed to this name is started by the name the
    // rename gave it, and only while that name is still that file: never a file that someone
    // else made under a name that differs in case only, nor one put in its place. A dry run
    // names the file that a run would write.
    char resolved[posix::HostPathSize];
    int renamed = dryRun ? 0 : posix::RenamedFilePath(program, resolved);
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
        if (!dryRun && stat(resolved, &info) != 0) {
            int error = errno;
            StartFailure(resolved, strerror(error));
            return ExecErrorOf(error);
        }
        if (!dryRun && !S_ISREG(info.st_mode)) {
            StartFailure(resolved, "not a file");
            return ExecFileNotFound;
        }
    }

    char runner[posix::HostPathSize];
    const char* problem = nullptr;
    if (!FindRunner(runner, &problem)) {
        StartFailure(resolved, problem);
        return ExecFileNotFound;
    }
    // A dry run tells what a run would meet: a runner that could not be started fails it too.
    if (!IsExecutableFile(runner)) {
        struct stat info;
        bool there = stat(runner, &info) == 0;
        size_t length = strlen(runner) + 40;
        char* reason = static_cast<char*>(malloc(length));
        if (reason != nullptr) {
            snprintf(reason, length, "the runner %s is %s", runner,
                     there ? "not an executable file" : "not found");
            StartFailure(resolved, reason);
            free(reason);
        }
        return there ? ExecInvalidFormat : ExecFileNotFound;
    }

    // Wine is handed the program, and an own path that names a file, as the Windows paths its
    // programs see, so that the setup program can use its argument as a path; other runners
    // get this system's paths.
    char windowsProgram[posix::HostPathSize];
    char windowsTail[posix::HostPathSize];
    char* programArgument = resolved;
    char* tailArgument = const_cast<char*>(tail);
    if (posix::IsWineRunner(runner)) {
        if (!posix::WineWindowsPath(resolved, windowsProgram, sizeof windowsProgram)) {
            StartFailure(resolved, "wine has no drive that reaches it");
            return ExecPathNotFound;
        }
        programArgument = windowsProgram;
        if (tail[0] == '/' && posix::WineWindowsPath(tail, windowsTail, sizeof windowsTail)) {
            tailArgument = windowsTail;
        }
        if (!dryRun) WarnOf16BitProgramIn64BitPrefix(resolved);
    }
    char* arguments[] = {runner, programArgument, tailArgument, nullptr};
    if (dryRun) {
        PrintCommand(arguments);
        return ExecStarted;
    }
    pid_t child;
    int error = Spawn(&child, arguments, false);
    if (error != 0) {
        // Only the runner can have failed here: the program file was found above.
        size_t length = strlen(runner) + strlen(strerror(error)) + 16;
        char* reason = static_cast<char*>(malloc(length));
        if (reason != nullptr) {
            snprintf(reason, length, "runner %s: %s", runner, strerror(error));
            StartFailure(resolved, reason);
            free(reason);
        }
        return ExecErrorOf(error);
    }
    posix::NoteStarted(child);
    return ExecStarted;
}

}  // namespace host
