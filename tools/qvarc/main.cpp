// qvarc: lists, tests, extracts and builds archives of the setup launcher's format.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "tools/qvarc/cli.h"

namespace {

constexpr char Usage[] =
    "Usage: qvarc COMMAND [OPTION...] ARGUMENT...\n"
    "Looks inside, checks, extracts and builds the archives of Quorvane setup launchers.\n"
    "\n"
    "Commands:\n"
    "  list FILE             one line per member: sizes, method, date and time, name\n"
    "  test FILE             decode every member without writing anything\n"
    "  extract FILE [PATTERN...]\n"
    "                        write the members (or those matching a PATTERN) to disk\n"
    "  pack -o OUT FILE...   build an archive, or with --installer an installer\n"
    "  refront INSTALLER -o OUT\n"
    "                        put this project's Windows launcher in front of an installer's "
    "archive\n"
    "\n"
    "'qvarc COMMAND --help' describes each command and its options.\n"
    "Exit status: 0 all went well, 1 wrong call or a file could not be read or written,\n"
    "2 not an archive, or a member is damaged or was refused.\n";

}  // namespace

int main(int argc, char** argv) {
    archive::InitArchiveReader();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << Usage;
        return qvarc::ExitUsage;
    }
    std::string command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << Usage;
        return qvarc::ExitOk;
    }
    if (command == "list") return qvarc::RunList(args);
    if (command == "test") return qvarc::RunTest(args);
    if (command == "extract") return qvarc::RunExtract(args);
    if (command == "pack") return qvarc::RunPack(args);
    if (command == "refront") return qvarc::RunRefront(args);
    qvarc::Error("unknown command '" + command + "'");
    std::cerr << "Try 'qvarc --help'.\n";
    return qvarc::ExitUsage;
}
