// SPDX-License-Identifier: MIT
// qvarc list and qvarc test.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <new>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"

namespace qvarc {

namespace {

constexpr char ListHelp[] =
    "Usage: qvarc list [--offset N] [--codepage CP] [-h] [--json] FILE...\n"
    "Lists the members of the archive in each FILE (\"-\": standard input): a heading with the\n"
    "archive's place and member count, one line per member in archive order (original size,\n"
    "packed size, method, the stored date and time as local time, and the name, with \"*\"\n"
    "before the member the launcher starts), and a totals line. Names are shown in UTF-8 with\n"
    "control characters written as \\xNN. Bytes behind the archive's end are reported.\n"
    "\n"
    "  --offset N   the archive starts at byte N (default: found at byte 0 or 8480)\n"
    "  --codepage CP  code page of the stored names: 437, 850, 852, 866, 932, 1250,\n"
    "               1251 or 1252 (the default)\n"
    "  -h, --human-readable  sizes as 1.5 KiB, 12.3 MiB\n"
    "  --json       print one JSON object per archive (format version 1, see qvarc(1))\n"
    "  --help       this text\n";

constexpr char TestHelp[] =
    "Usage: qvarc test [--offset N] [--codepage CP] [-v] FILE...\n"
    "Decodes every member of the archive in each FILE (\"-\": standard input) without writing\n"
    "anything, reports each damaged member and what is wrong with it, and ends with one summary\n"
    "line per archive. Exit status 0 when every member is sound, 2 when any is damaged.\n"
    "\n"
    "  --offset N   the archive starts at byte N (default: found at byte 0 or 8480)\n"
    "  --codepage CP  code page of the stored names (default 1252; see qvarc list --help)\n"
    "  -v, --verbose  also name every sound member\n"
    "  -q, --quiet  no progress line on a terminal\n";

const char* MethodName(const qv_member& m) {
    return (m.flags & QV_FLAG_COMPRESSED) != 0 ? "compressed" : "stored";
}

std::string Size(int64_t value, bool human) {
    if (human && value >= 0) return HumanSize(static_cast<uint64_t>(value));
    return std::to_string(value);
}

std::string Ratio(int64_t packed, int64_t original) {
    if (original <= 0) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%lld%%", static_cast<long long>(packed * 100 / original));
    return text;
}

struct Totals {
    int64_t original = 0, packed = 0;
};

Totals TotalsOf(const ArchiveFile& file) {
    Totals t;
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        t.original += std::max<int32_t>(m.original_size, 0);
        t.packed += std::max<int32_t>(m.packed_size, 0);
    }
    return t;
}

void PrintPlain(const std::string& path, const ArchiveFile& file, bool human) {
    const qv_archive_info& info = file.Info();
    std::printf("Archive: %s (at byte %llu, %zu member%s)\n", path.c_str(),
                static_cast<unsigned long long>(info.archive_offset), file.Count(),
                file.Count() == 1 ? "" : "s");
    std::printf("  Original     Packed  Method      Date       Time       Name\n");
    std::printf("---------- ----------  ----------  -------------------  ----\n");
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        std::printf("%10s %10s  %-10s  %s %c %s\n", Size(m.original_size, human).c_str(),
                    Size(m.packed_size, human).c_str(), MethodName(m),
                    FormatDosDateTime(m.dos_datetime).c_str(),
                    (m.status & QV_MEMBER_LAUNCHER_PICKS) != 0 ? '*' : ' ',
                    DisplayName(Utf8Name(m)).c_str());
    }
    const Totals t = TotalsOf(file);
    std::printf("---------- ----------  ----------                       ----\n");
    std::printf("%10s %10s  %-10s                       %zu member%s%s\n",
                Size(t.original, human).c_str(), Size(t.packed, human).c_str(),
                Ratio(t.packed, t.original).c_str(), file.Count(), file.Count() == 1 ? "" : "s",
                info.setup_index >= 0 ? "; * the launcher starts it" : "");
    if (info.trailing_bytes != 0) {
        std::printf("%llu byte%s behind the archive's end\n",
                    static_cast<unsigned long long>(info.trailing_bytes),
                    info.trailing_bytes == 1 ? "" : "s");
    }
}

void PrintJson(const std::string& path, const ArchiveFile& file, uint32_t codepage) {
    const qv_archive_info& info = file.Info();
    const Totals t = TotalsOf(file);
    std::printf(
        "{\"format_version\": 1, \"file\": %s, \"codepage\": %u, \"archive_offset\": %llu, "
        "\"file_size\": %llu, \"member_count\": %zu, \"original_total\": %lld, "
        "\"packed_total\": %lld, \"complete\": %s, \"problem\": %s, "
        "\"trailing_bytes\": %llu, \"setup_index\": %s, \"members\": [",
        JsonName(path).c_str(), static_cast<unsigned>(codepage),
        static_cast<unsigned long long>(info.archive_offset),
        static_cast<unsigned long long>(info.source_size), file.Count(),
        static_cast<long long>(t.original), static_cast<long long>(t.packed),
        file.Complete() ? "true" : "false",
        file.Complete() ? "null" : JsonName(file.Problem()).c_str(),
        static_cast<unsigned long long>(info.trailing_bytes),
        info.setup_index >= 0 ? std::to_string(info.setup_index).c_str() : "null");
    const char* separator = "\n";
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        std::printf("%s  {\"name\": %s, \"original_size\": %" PRId32 ", \"packed_size\": %" PRId32
                    ", \"method\": \"%s\", \"flags\": %u, \"dos_datetime\": %" PRIu32
                    ", \"datetime\": \"%s\", \"offset\": %" PRIu64 ", \"launcher_starts\": %s}",
                    separator, JsonName(Utf8Name(m)).c_str(), m.original_size, m.packed_size,
                    MethodName(m), static_cast<unsigned>(m.flags), m.dos_datetime,
                    FormatDosDateTime(m.dos_datetime).c_str(), m.header_offset,
                    (m.status & QV_MEMBER_LAUNCHER_PICKS) != 0 ? "true" : "false");
        separator = ",\n";
    }
    std::printf(file.Count() == 0 ? "]}\n" : "\n]}\n");
}

int ListOne(const std::string& path, const ParsedArgs& parsed) {
    ArchiveFile file;
    if (int status = OpenArchiveFile(path, parsed, file); status != ExitOk) return status;
    if (parsed.Has("json")) {
        PrintJson(path, file, CodePageOf(parsed));
    } else {
        PrintPlain(path, file, parsed.Has("human-readable"));
    }
    std::fflush(stdout);
    if (!file.Complete()) {
        Error(path + ": " + file.Problem());
        return ExitBadData;
    }
    return ExitOk;
}

int TestOne(const std::string& path, const ParsedArgs& parsed) {
    ArchiveFile file;
    if (int status = OpenArchiveFile(path, parsed, file); status != ExitOk) return status;

    size_t bad = 0;
    const size_t count = file.Count();
    Progress progress(parsed.Has("quiet") ? 0 : TotalsOf(file).original);
    for (size_t i = 0; i < count; ++i) {
        const qv_member m = file.Member(i);
        qv_error verdict = qv_check(file.Handle(), i, nullptr);
        if (verdict == QV_ERR_NO_MEMORY) throw std::bad_alloc();
        progress.Clear();
        if (verdict != QV_OK) {
            ++bad;
            std::printf("%s: %s\n", DisplayName(Utf8Name(m)).c_str(), file.Detail().c_str());
        } else if (parsed.Has("verbose")) {
            std::printf("%s: ok\n", DisplayName(Utf8Name(m)).c_str());
        }
        progress.Add(std::max<int32_t>(m.original_size, 0));
    }
    progress.Clear();
    if (!file.Complete()) std::printf("archive: %s\n", file.Problem().c_str());
    std::printf("tested %zu member%s: %zu sound, %zu bad%s\n", count, count == 1 ? "" : "s",
                count - bad, bad, file.Complete() ? "" : "; the archive is damaged");
    return bad == 0 && file.Complete() ? ExitOk : ExitBadData;
}

// Runs `one` on every FILE, with a heading for each when there are several.
int ForEachArchive(const ParsedArgs& parsed, const std::string& command,
                   int (*one)(const std::string&, const ParsedArgs&), bool headings) {
    if (parsed.positional.empty()) return UsageError(command, command + " needs a FILE");
    size_t stdinUses = 0;
    for (const std::string& p : parsed.positional) stdinUses += p == "-" ? 1 : 0;
    if (stdinUses > 1) return UsageError(command, "standard input can be read only once");
    int status = ExitOk;
    const bool several = parsed.positional.size() > 1;
    if (several && parsed.Has("json")) std::printf("[\n");
    for (size_t i = 0; i < parsed.positional.size(); ++i) {
        if (several && headings)
            std::printf("%s%s:\n", i == 0 ? "" : "\n", parsed.positional[i].c_str());
        if (several && parsed.Has("json") && i != 0) std::printf(",\n");
        std::fflush(stdout);
        status = Worse(status, one(parsed.positional[i], parsed));
    }
    if (several && parsed.Has("json")) std::printf("]\n");
    return status;
}

}  // namespace

int RunList(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(args, {{"offset", 0, true},
                                   {"json", 0, false},
                                   {"human-readable", 'h', false},
                                   {"codepage", 0, true}});
    if (!parsed) return ExitUsage;
    if (parsed->help) {
        std::cout << ListHelp;
        return ExitOk;
    }
    if (!CheckCodePage(*parsed)) return ExitUsage;
    return ForEachArchive(*parsed, "list", ListOne, false);
}

int RunTest(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(args, {{"offset", 0, true},
                                   {"verbose", 'v', false},
                                   {"quiet", 'q', false},
                                   {"codepage", 0, true}});
    if (!parsed) return ExitUsage;
    if (parsed->help) {
        std::cout << TestHelp;
        return ExitOk;
    }
    if (!CheckCodePage(*parsed)) return ExitUsage;
    return ForEachArchive(*parsed, "test", TestOne, true);
}

}  // namespace qvarc
