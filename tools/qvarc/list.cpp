// qvarc list and qvarc test.
#include <cinttypes>
#include <cstdio>
#include <iostream>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/reader.h"

namespace qvarc {

namespace {

constexpr char ListHelp[] =
    "Usage: qvarc list [--offset N] [--json] FILE\n"
    "Lists the members of the archive in FILE, one line each, in archive order:\n"
    "original size, packed size, method (stored or compressed), the stored date and time\n"
    "(local time, no zone) and the name. Names are shown in UTF-8 with control characters\n"
    "written as \\xNN.\n"
    "\n"
    "  --offset N   the archive starts at byte N (default: found at byte 0 or 8480)\n"
    "  --json       print a JSON array of members instead\n";

constexpr char TestHelp[] =
    "Usage: qvarc test [--offset N] [-v] FILE\n"
    "Decodes every member of the archive in FILE without writing anything, reports each\n"
    "damaged member and what is wrong with it, and ends with one summary line.\n"
    "Exit status 0 when every member is sound, 2 when any is damaged.\n"
    "\n"
    "  --offset N   the archive starts at byte N (default: found at byte 0 or 8480)\n"
    "  -v, --verbose  also name every sound member\n";

const char* MethodName(const Member& m) {
    return m.Compressed() ? "compressed" : "stored";
}

void PrintPlain(const Scan& scan) {
    for (const Member& m : scan.members) {
        std::printf("%10" PRId32 " %10" PRId32 "  %-10s  %s  %s\n", m.originalSize, m.packedSize,
                    MethodName(m), FormatDosDateTime(m.dateTime).c_str(),
                    DisplayName(m.name).c_str());
    }
}

void PrintJson(const Scan& scan) {
    std::printf("[");
    const char* separator = "\n";
    for (const Member& m : scan.members) {
        std::printf("%s  {\"name\": %s, \"original_size\": %" PRId32 ", \"packed_size\": %" PRId32
                    ", \"method\": \"%s\", \"flags\": %u, \"dos_datetime\": %" PRIu32
                    ", \"datetime\": \"%s\", \"offset\": %" PRId64 "}",
                    separator, JsonName(m.name).c_str(), m.originalSize, m.packedSize,
                    MethodName(m), static_cast<unsigned>(m.flags), m.dateTime,
                    FormatDosDateTime(m.dateTime).c_str(), m.headerOffset);
        separator = ",\n";
    }
    std::printf(scan.members.empty() ? "]\n" : "\n]\n");
}

}  // namespace

int RunList(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(args, {{"offset", 0, true}, {"json", 0, false}});
    if (!parsed) return UsageError("list", "wrong option");
    if (parsed->help) {
        std::cout << ListHelp;
        return ExitOk;
    }
    if (parsed->positional.size() != 1) return UsageError("list", "list takes one FILE");
    const std::string& path = parsed->positional.front();
    InputFile file;
    Scan scan;
    if (int status = OpenArchiveFile(path, *parsed, file, scan); status != ExitOk) return status;

    if (parsed->Has("json")) {
        PrintJson(scan);
    } else {
        PrintPlain(scan);
    }
    std::fflush(stdout);
    if (!scan.Complete()) {
        Error(path + ": " + scan.Problem());
        return ExitBadData;
    }
    return ExitOk;
}

int RunTest(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(args, {{"offset", 0, true}, {"verbose", 'v', false}});
    if (!parsed) return UsageError("test", "wrong option");
    if (parsed->help) {
        std::cout << TestHelp;
        return ExitOk;
    }
    if (parsed->positional.size() != 1) return UsageError("test", "test takes one FILE");
    const std::string& path = parsed->positional.front();
    InputFile file;
    Scan scan;
    if (int status = OpenArchiveFile(path, *parsed, file, scan); status != ExitOk) return status;

    size_t bad = 0;
    for (const Member& m : scan.members) {
        Verdict verdict = VerifyMember(file, m);
        if (!verdict.Sound()) {
            ++bad;
            std::printf("%s: %s\n", DisplayName(m.name).c_str(), verdict.problem.c_str());
        } else if (parsed->Has("verbose")) {
            std::printf("%s: ok\n", DisplayName(m.name).c_str());
        }
    }
    if (!scan.Complete()) std::printf("archive: %s\n", scan.Problem().c_str());
    std::printf("tested %zu member%s: %zu sound, %zu bad%s\n", scan.members.size(),
                scan.members.size() == 1 ? "" : "s", scan.members.size() - bad, bad,
                scan.Complete() ? "" : "; the archive is damaged");
    return bad == 0 && scan.Complete() ? ExitOk : ExitBadData;
}

}  // namespace qvarc
