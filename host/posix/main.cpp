// SPDX-License-Identifier: MIT
// qvlaunch: the setup launcher on this system. Usage: qvlaunch [OPTION...] [--] PROGRAM [ARG...],
// where PROGRAM is the launcher file to act as.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include "host/host.h"
#include "host/posix/internal.h"
#include "host/posix/task.h"
#include "launcher/launcher.h"
#include "quorvane/version.h"

namespace {

constexpr int ExitUsage = 2;
constexpr int ExitOtherError = 1;

constexpr char Usage[] =
    "Usage: qvlaunch [OPTION...] [--] PROGRAM [ARG...]\n"
    "Runs the setup launcher as PROGRAM: finds the setup program _qvsetup.exe in the archive\n"
    "behind PROGRAM's launcher, writes it into the Windows directory and starts it with\n"
    "PROGRAM's path as its argument. ARGs are not passed on.\n"
    "\n"
    "  --wait     wait for the setup program and exit with its exit code\n"
    "  --status   exit 3 (cannot open), 4 (cannot find), 5 (cannot extract) or 6 (cannot\n"
    "             start the setup program) instead of 0 when the launcher fails\n"
    "  --dry-run  print the Windows directory and the command that would be started;\n"
    "             create, extract and start nothing\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "  --         end of options: what follows is PROGRAM, even if it starts with '-'\n"
    "\n"
    "Environment:\n"
    "  WINDIR                the Windows directory; default: the wine prefix's drive_c/windows\n"
    "                        when the setup program runs under wine (a new prefix is set up\n"
    "                        first with wineboot --init), else\n"
    "                        ${XDG_DATA_HOME:-$HOME/.local/share}/quorvane/windows\n"
    "  QVLAUNCH_RUNNER       the program that starts the setup program (default: wine)\n"
    "  QVLAUNCH_RUNNER_KIND  'wine' or 'other': whether the runner is wine (default: it is when\n"
    "                        its file name starts with 'wine')\n"
    "  WINEPREFIX            wine's prefix (default: ~/.wine)\n"
    "\n"
    "Messages go to standard error as 'Quorvane Setup: TEXT'. Exit status: 0 at every end of the\n"
    "launcher's run (see --status and --wait), 255 when it cannot start (1 with --status), 203\n"
    "when memory runs out, 2 for a wrong call.\n";

struct Options {
    bool wait = false;
    bool status = false;
    bool dryRun = false;
};

// The exit code that --status gives the launcher's last message; 0 when there was none.
int StatusOfMessage(const char* text) {
    if (text == nullptr) return 0;
    struct {
        const char* message;
        int code;
    } const codes[] = {{launcher::MessageOpenFailed, 3},
                       {launcher::MessageFindFailed, 4},
                       {launcher::MessageExtractFailed, 5},
                       {launcher::MessageStartFailed, 6}};
    for (const auto& c : codes) {
        if (strcmp(text, c.message) == 0) return c.code;
    }
    return ExitOtherError;
}

// The exit code of the started setup program, once it has ended (128 + the signal that ended it).
int WaitForSetupProgram(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "qvlaunch: cannot wait for the setup program: %s\n", strerror(errno));
            return ExitOtherError;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A dry run: names the Windows directory and what would be started, and makes nothing.
int DryRun(const Options& options) {
    host::posix::SetDryRun(true);
    host::TaskInfo task{};
    char windowsDir[host::MaxPathSize];
    char ownPath[host::MaxPathSize];
    uint32_t dirLength = host::GetWindowsDirectory(windowsDir, sizeof windowsDir);
    // A task that cannot start ends as a run's does: no message.
    if (host::InitTask(task) == 0) {
        return options.status ? ExitOtherError : launcher::ExitStartupFailed;
    }
    uint32_t pathLength = host::GetModuleFileName(task.instance, ownPath, sizeof ownPath);
    if (pathLength == 0 || pathLength >= sizeof ownPath) {
        host::MessageBox(nullptr, launcher::MessageOpenFailed, launcher::SetupCaption, host::MbOk);
        return options.status ? StatusOfMessage(launcher::MessageOpenFailed) : 0;
    }
    if (dirLength == 0 || dirLength >= sizeof windowsDir) {
        host::MessageBox(nullptr, launcher::MessageExtractFailed, launcher::SetupCaption,
                         host::MbOk);
        return options.status ? StatusOfMessage(launcher::MessageExtractFailed) : 0;
    }
    printf("Windows directory: %s\n", windowsDir);
    fflush(stdout);  // before any message on standard error, where both go to one place
    char program[host::MaxPathSize * 2];
    char commandLine[host::MaxPathSize * 3];
    snprintf(program, sizeof program, "%s\\%s", windowsDir, launcher::SetupProgramName);
    snprintf(commandLine, sizeof commandLine, "%s %s", program, ownPath);
    if (host::WinExec(program, commandLine, host::SwShowNormal) < host::WinExecStarted) {
        host::MessageBox(nullptr, launcher::MessageStartFailed, launcher::SetupCaption, host::MbOk);
        return options.status ? StatusOfMessage(launcher::MessageStartFailed) : 0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int skip = 0;  // arguments taken as options
    while (skip + 1 < argc && argv[skip + 1][0] == '-' && argv[skip + 1][1] != '\0') {
        const char* option = argv[++skip];
        if (strcmp(option, "--") == 0) break;
        if (strcmp(option, "--help") == 0) {
            fputs(Usage, stdout);
            return 0;
        }
        if (strcmp(option, "--version") == 0) {
            puts("qvlaunch " QUORVANE_VERSION_STRING);
            return 0;
        }
        if (strcmp(option, "--wait") == 0) {
            options.wait = true;
        } else if (strcmp(option, "--status") == 0) {
            options.status = true;
        } else if (strcmp(option, "--dry-run") == 0) {
            options.dryRun = true;
        } else {
            fprintf(stderr, "qvlaunch: unknown option '%s'\nTry 'qvlaunch --help'.\n", option);
            return ExitUsage;
        }
    }
    if (skip + 1 >= argc) {
        fputs(Usage, stderr);
        return ExitUsage;
    }
    if (host::posix::RunnerKindSetting() == host::posix::RunnerKind::Invalid) {
        fprintf(stderr,
                "qvlaunch: QVLAUNCH_RUNNER_KIND must be 'wine' or 'other'\n"
                "Try 'qvlaunch --help'.\n");
        return ExitUsage;
    }
    argv[skip] = argv[0];
    host::posix::StartTask(argc - skip, argv + skip);
    if (options.dryRun) host::DosTerminate(static_cast<uint8_t>(DryRun(options)));

    uint8_t code = launcher::LauncherTask();
    int exitCode = code;
    const char* message = host::posix::LastMessage();
    if (code == launcher::ExitStartupFailed) {
        if (options.status) exitCode = ExitOtherError;
    } else if (message != nullptr) {
        if (options.status) exitCode = StatusOfMessage(message);
    } else if (options.wait && host::posix::StartedProcess() > 0) {
        exitCode = WaitForSetupProgram(host::posix::StartedProcess());
    }
    host::DosTerminate(static_cast<uint8_t>(exitCode));
}
