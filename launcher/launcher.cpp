// SPDX-License-Identifier: MIT
// The setup launcher: finds the setup program in the archive behind its own executable image,
// writes it into the Windows directory and starts it with the launcher's own path as its
// argument. Every end of the main flow exits with code 0; each failure (open, find, extract,
// start) shows one message.
#include "launcher/launcher.h"

#include "archive/archive.h"
#include "archive/bytes.h"
#include "host/host.h"

namespace launcher {

namespace {

constexpr uint32_t WindowsDirSize = 260;
constexpr uint32_t OwnPathSize = 260;
// Windows directory, backslash, program name, blank and own path: always fits.
constexpr uint32_t CommandLineSize = WindowsDirSize + 1 + sizeof SetupProgramName + OwnPathSize;

// Process-wide state, held until exit.
char WindowsDir[WindowsDirSize];
char OwnPath[OwnPathSize];
char Program[CommandLineSize];
char CommandLine[CommandLineSize];
archive::ArchiveEntry SetupEntry;

void ShowMessage(const char* text) {
    host::MessageBox(nullptr, text, SetupCaption, host::MbOk);
}

// Builds the program path (Windows directory, "\", program name) and the command line (the
// program path, one blank, the own path). The backslash is always added, also after a root.
void BuildCommandLine() {
    Program[0] = '\0';
    archive::AppendString(Program, sizeof Program, WindowsDir);
    archive::AppendString(Program, sizeof Program, "\\");
    archive::AppendString(Program, sizeof Program, SetupProgramName);
    CommandLine[0] = '\0';
    archive::AppendString(CommandLine, sizeof CommandLine, Program);
    archive::AppendString(CommandLine, sizeof CommandLine, " ");
    archive::AppendString(CommandLine, sizeof CommandLine, OwnPath);
}

uint8_t MainFlow(host::Instance instance) {
    archive::SetArchiveOffset(EmbeddedArchiveOffset);

    // A Windows directory that cannot be had, or had whole, is no place to extract into.
    uint32_t dirLength = host::GetWindowsDirectory(WindowsDir, sizeof WindowsDir);
    bool haveWindowsDir = dirLength != 0 && dirLength < sizeof WindowsDir;
    if (haveWindowsDir) {
        archive::SetTargetDir(WindowsDir);
    } else {
        WindowsDir[0] = '\0';
    }

    // An own path that was cut names another file: it is not opened.
    uint32_t pathLength = host::GetModuleFileName(instance, OwnPath, sizeof OwnPath);
    archive::ArchiveHandle handle = archive::InvalidArchive;
    if (pathLength != 0 && pathLength < sizeof OwnPath) {
        OwnPath[pathLength] = '\0';
        host::OemToAnsi(OwnPath, OwnPath);
        handle = archive::OpenArchive(OwnPath);
    }
    if (handle == archive::InvalidArchive) {
        ShowMessage(MessageOpenFailed);
        return ExitOk;
    }

    if (!archive::FindEntry(handle, SetupProgramName, SetupEntry)) {
        ShowMessage(MessageFindFailed);
    } else if (!haveWindowsDir || !archive::ExtractEntry(handle, SetupEntry, nullptr)) {
        ShowMessage(MessageExtractFailed);
    } else {
        BuildCommandLine();
        // A program that could not be started is a failure like the others: said, not hidden.
        if (host::WinExec(Program, CommandLine, host::SwShowNormal) < host::WinExecStarted) {
            ShowMessage(MessageStartFailed);
        }
    }
    archive::CloseArchive(handle);
    return ExitOk;
}

}  // namespace

uint8_t LauncherTask() {
    host::TaskInfo task{};
    if (host::InitTask(task) == 0) return ExitStartupFailed;
    host::WaitEvent(0);
    if (host::InitApp(task.instance) == 0) return ExitStartupFailed;
    archive::InitArchiveReader();
    return MainFlow(task.instance);
}

}  // namespace launcher
