// SPDX-License-Identifier: MIT
// qvlaunch: the setup launcher on this system. Usage: qvlaunch [--] [PROGRAM [ARG...]], where
// PROGRAM is the launcher file to act as (the running executable when none is given).
#include <stdio.h>
#include <string.h>

#include "host/host.h"
#include "host/posix/task.h"
#include "launcher/launcher.h"
#include "quorvane/version.h"

namespace {

constexpr int ExitUsage = 2;

constexpr char Usage[] =
    "Usage: qvlaunch [--] [PROGRAM [ARG...]]\n"
    "Runs the setup launcher as PROGRAM (without PROGRAM: as itself): finds the setup program\n"
    "_qvsetup.exe in the archive behind PROGRAM's launcher, writes it into the Windows directory\n"
    "and starts it with PROGRAM's path as its argument. ARGs are not passed on.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "  --         end of options: what follows is PROGRAM, even if it starts with '-'\n"
    "\n"
    "Environment:\n"
    "  WINDIR           the Windows directory; default: the wine prefix's drive_c/windows when\n"
    "                   the setup program runs under wine and that folder exists, else\n"
    "                   ${XDG_DATA_HOME:-$HOME/.local/share}/quorvane/windows\n"
    "  QVLAUNCH_RUNNER  the program that starts the setup program (default: wine)\n"
    "  WINEPREFIX       wine's prefix (default: ~/.wine)\n"
    "\n"
    "Messages go to standard error as 'Quorvane Setup: TEXT'. Exit status: 0 at every end of the\n"
    "launcher's run, 255 when it cannot start, 203 when memory runs out, 2 for a wrong call.\n";

}  // namespace

int main(int argc, char** argv) {
    int skip = 0;  // arguments taken as options
    if (argc >= 2 && argv[1][0] == '-' && argv[1][1] != '\0') {
        if (strcmp(argv[1], "--help") == 0) {
            fputs(Usage, stdout);
            return 0;
        }
        if (strcmp(argv[1], "--version") == 0) {
            puts("qvlaunch " QUORVANE_VERSION_STRING);
            return 0;
        }
        if (strcmp(argv[1], "--") != 0) {
            fprintf(stderr, "qvlaunch: unknown option '%s'\nTry 'qvlaunch --help'.\n", argv[1]);
            return ExitUsage;
        }
        skip = 1;
    }
    argv[skip] = argv[0];
    host::posix::StartTask(argc - skip, argv + skip);
    host::DosTerminate(launcher::LauncherTask());
}
