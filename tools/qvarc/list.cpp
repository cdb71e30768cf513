// SPDX-License-Identifier: MIT
// qvarc list and qvarc test.
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <new>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"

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

const char* MethodName(const qv_member& m) {
    return (m.flags & QV_FLAG_COMPRESSED) != 0 ? "compressed" : "stored";
}

void PrintPlain(const ArchiveFile& file) {
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        std::printf("%10" PRId32 " %10" PRId32 "  %-10s  %s  %s\n", m.original_size, m.packed_size,
                    MethodName(m), FormatDosDateTime(m.dos_datetime).c_str(),
                    DisplayName(StoredName(m)).c_str());
    }
}

void PrintJson(const ArchiveFile& file) {
    std::printf("[");
    const char* separator = "\n";
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        std::printf("%s  {\"name\": %s, \"original_size\": %" PRId32 ", \"packed_size\": %" PRId32
                    ", \"method\": \"%s\", \"flags\": %u, \"dos_datetime\": %" PRIu32
                    ", \"datetime\": \"%s\", \"offset\": %" PRIu64 "}",
                    separator, JsonName(StoredName(m)).c_str(), m.original_size, m.packed_size,
                    MethodName(m), static_cast<unsigned>(m.flags), m.dos_datetime,
                    FormatDosDateTime(m.dos_datetime).c_str(), m.header_offset);
        separator = ",\n";
    }
    std::printf(file.Count() == 0 ? "]\n" : "\n]\n");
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
    ArchiveFile file;
    if (int status = OpenArchiveFile(path, *parsed, file); status != ExitOk) return status;

    if (parsed->Has("json")) {
        PrintJson(file);
    } else {
        PrintPlain(file);
    }
    std::fflush(stdout);
    if (!file.Complete()) {
        Error(path + ": " + file.Problem());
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
    ArchiveFile file;
    if (int status = OpenArchiveFile(path, *parsed, file); status != ExitOk) return status;

    size_t bad = 0;
    const size_t count = file.Count();
    for (size_t i = 0; i < count; ++i) {
        const qv_member m = file.Member(i);
        qv_error verdict = qv_check(file.Handle(), i, nullptr);
        if (verdict == QV_ERR_NO_MEMORY) throw std::bad_alloc();
        if (verdict != QV_OK) {
            ++bad;
            std::printf("%s: %s\n", DisplayName(StoredName(m)).c_str(), file.Detail().c_str());
        } else if (parsed->Has("verbose")) {
            std::printf("%s: ok\n", DisplayName(StoredName(m)).c_str());
        }
    }
    if (!file.Complete()) std::printf("archive: %s\n", file.Problem().c_str());
    std::printf("tested %zu member%s: %zu sound, %zu bad%s\n", count, count == 1 ? "" : "s",
                count - bad, bad, file.Complete() ? "" : "; the archive is damaged");
    return bad == 0 && file.Complete() ? ExitOk : ExitBadData;
}

}  // namespace qvarc
