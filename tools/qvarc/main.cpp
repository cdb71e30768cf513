// SPDX-License-Identifier: MIT
// qvarc: lists, tests, extracts and builds archives of the setup launcher's format.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "quorvane/version.h"

#include "tools/qvarc/cli.h"
#include "tools/qvarc/platform.h"

namespace {

constexpr char Usage[] =
    "Usage: qvarc COMMAND [OPTION...] ARGUMENT...\n"
    "Looks inside, checks, extracts and builds the archives of Quorvane setup launchers.\n"
    "\n"
    "Commands:\n"
    "  list, l FILE...       one line per member: sizes, method, date and time, name\n"
    "  test, t FILE...       decode every member without writing anything\n"
    "  info, i FILE...       what an installer is and what its launcher will do\n"
    "  scan PATH...          find the archives in files, folders and (--deep) disk images\n"
    "  extract, x FILE... [PATTERN...]\n"
    "                        write the members (or those a PATTERN selects) to disk\n"
    "  pack -o OUT FILE...   build an archive, or with --installer or --windows an installer\n"
    "  refront INSTALLER -o OUT\n"
    "                        put this project's Windows launcher in front of an installer's "
    "archive\n"
#ifdef _WIN32
    "  (qvarc.exe has no mount command: showing an archive as a folder needs FUSE, which\n"
    "  only the Linux qvarc uses)\n"
#else
    "  mount [-f] ARCHIVE DIR\n"
    "                        show the members as a read-only folder (FUSE; not in qvarc.exe)\n"
#endif
    "\n"
    "'qvarc COMMAND --help' describes each command and its options;\n"
    "'qvarc --version' prints the version.\n"
    "Exit status:\n"
    "  0  all went well: every member sound, extracted or packed; info: the launcher can\n"
    "     start a sound setup member\n"
    "  1  a wrong call, a pattern that selected nothing, a file that could not be read or\n"
    "     written (standard output included), a refused input or output, out of memory\n"
    "  2  not an archive, a damaged archive or member, a refused member; info: the launcher\n"
    "     cannot start a setup member\n"
    "With several archives the status is the highest of theirs.\n";

int Dispatch(const std::string& command, const std::vector<std::string>& args) {
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << Usage;
        return qvarc::ExitOk;
    }
    if (command == "--version") {
        std::cout << "qvarc " QUORVANE_VERSION_STRING "\n";
        return qvarc::ExitOk;
    }
    // The short names of the everyday commands, as other archivers have them.
    const std::string name = command == "l"   ? "list"
                             : command == "t" ? "test"
                             : command == "x" ? "extract"
                             : command == "i" ? "info"
                                              : command;
    qvarc::SetCommandName(name);
    if (name == "list") return qvarc::RunList(args);
    if (name == "test") return qvarc::RunTest(args);
    if (name == "info") return qvarc::RunInfo(args);
    if (name == "scan") return qvarc::RunScan(args);
    if (name == "extract") return qvarc::RunExtract(args);
    if (name == "pack") return qvarc::RunPack(args);
    if (name == "refront") return qvarc::RunRefront(args);
    if (name == "mount") return qvarc::RunMount(args);
    qvarc::Error("unknown command '" + command + "'");
    std::cerr << "Try 'qvarc --help'.\n";
    return qvarc::ExitUsage;
}

// Everything the command wrote to standard output reached it; otherwise says so.
bool StandardOutputWritten() {
    std::cout.flush();
    bool failed = !std::cout.good();
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) failed = true;
    if (!failed) return true;
    int error = errno;
    std::fputs("qvarc: cannot write to standard output", stderr);
    if (error != 0) {
        std::fputs(": ", stderr);
        std::fputs(std::strerror(error), stderr);
    }
    std::fputs("\n", stderr);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    qvarc::SetUpStandardStreams();
    qvarc::CatchEndingSignals();
    int status = qvarc::ExitUsage;
    try {
        std::vector<std::string> args = qvarc::Arguments(argc, argv);
        if (args.empty()) {
            std::cerr << Usage;
            return qvarc::ExitUsage;
        }
        std::string command = args.front();
        args.erase(args.begin());
        status = Dispatch(command, args);
    } catch (const std::bad_alloc&) {
        // Written without taking memory.
        std::fflush(stdout);
        std::fputs("qvarc: out of memory\n", stderr);
        return qvarc::ExitUsage;
    }
    if (!StandardOutputWritten() && status == qvarc::ExitOk) status = qvarc::ExitUsage;
    return status;
}
