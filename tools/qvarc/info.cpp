// SPDX-License-Identifier: MIT
// qvarc info: what an installer is and what its launcher will do.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/platform.h"
#include "tools/qvarc/report.h"

namespace qvarc {

namespace {

constexpr char InfoHelp[] =
    "Usage: qvarc info [--offset N|auto] [--codepage CP|auto] [--json | --json-lines] FILE...\n"
    "Tells what each FILE is and what its launcher will do: the kind of program in front of the\n"
    "archive (this project's x86-64, i686 or 16-bit launcher, another 16-bit Windows program,\n"
    "something else, or none), where the archive starts, its members and their totals, the\n"
    "member the launcher will start, its kind of program (dos, win16, win32, win64, other or\n"
    "none) and whether the launcher can start it (found, reachable below 2 GiB, sound, and a\n"
    "kind that the systems the front runs on start), the bytes behind the archive's end, and\n"
    "warnings.\n"
    "Exit status 0 when the launcher can start a sound setup member (or FILE is a bare archive\n"
    "that is whole), 2 when it cannot or the archive is damaged; the highest of them for\n"
    "several FILEs.\n"
    "\n"
    "  --offset N   byte N (0x... hexadecimal) starts the archive (default: byte 0 or 8480; auto:\n"
    "               searched for anywhere)\n"
    "  --codepage CP  code page of the stored names (default 1252; see qvarc list --help)\n"
    "  --json       print JSON (format version 1, see qvarc(1)): one object for one FILE, an\n"
    "               array of them for several; a FILE that is no archive gives \"file\" and\n"
    "               \"error\"\n"
    "  --json-lines  one object per FILE on a line of its own\n";

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? static_cast<uint32_t>(Le16(b, at) | Le16(b, at + 2) << 16) : 0;
}
bool Holds(const std::vector<uint8_t>& b, const char* text) {
    const size_t n = std::strlen(text);
    return std::search(b.begin(), b.end(), text, text + n) != b.end();
}

struct Front {
    std::string kind;  // for JSON
    std::string text;  // for people
};

// What the bytes in front of the archive are.
Front FrontOf(const std::vector<uint8_t>& front) {
    if (front.empty()) return {"none", "none (a bare archive)"};
    if (front.size() < 0x40 || front[0] != 'M' || front[1] != 'Z')
        return {"other", "something else (no executable)"};
    const uint32_t header = Le32(front, 0x3C);
    const bool ours = Holds(front, QV_SETUP_NAME);
    if (header + 2 <= front.size() && front[header] == 'N' && front[header + 1] == 'E') {
        if (ours && Holds(front, "Quorvane Setup"))
            return {"quorvane-win16", "this project's 16-bit Windows launcher"};
        return {"win16", "a 16-bit Windows launcher"};
    }
    if (header + 6 <= front.size() && std::memcmp(&front[header], "PE\0\0", 4) == 0) {
        const uint16_t machine = Le16(front, header + 4);
        if (ours && machine == 0x8664)
            return {"quorvane-x86_64", "this project's x86-64 Windows launcher"};
        if (ours && machine == 0x014C)
            return {"quorvane-i686", "this project's i686 Windows launcher"};
        return {"windows", "another Windows program"};
    }
    return {"other", "something else (a DOS program or an unknown executable)"};
}

// The report of one FILE: printed in text, or its JSON object left in `json`.
int InfoOne(const std::string& path, const ParsedArgs& parsed, JsonMode mode, std::string& json) {
    ArchiveFile file;
    if (int status = OpenArchiveFile(path, parsed, file); status != ExitOk) return status;
    const qv_archive_info& info = file.Info();

    std::vector<uint8_t> frontBytes(static_cast<size_t>(info.archive_offset));
    if (!frontBytes.empty() && ReadAt(file.Descriptor(), frontBytes.data(), frontBytes.size(), 0) !=
                                   static_cast<int64_t>(frontBytes.size())) {
        Error(path + ": cannot read: " + std::strerror(errno));
        return ExitUsage;
    }
    const Front front = FrontOf(frontBytes);
    const bool installer = front.kind != "none";

    const ArchiveFile::Sums totals = file.Totals();
    const int64_t original = totals.original, packed = totals.packed;

    // The member the launcher will start: the first it sees that matches the setup name.
    std::vector<std::string> warnings;
    int64_t setup = info.setup_index;
    bool reachable = false, sound = false, startable = true;
    qv_program_kind program = QV_PROGRAM_NONE;
    std::string setupName;
    if (setup >= 0) {
        const qv_member m = file.Member(static_cast<size_t>(setup));
        setupName = DisplayName(Utf8Name(m));
        reachable = (m.status & QV_MEMBER_LAUNCHER_REACHES) != 0;
        const qv_error verdict = qv_check(file.Handle(), static_cast<size_t>(setup), nullptr);
        if (verdict == QV_ERR_NO_MEMORY) throw std::bad_alloc();
        sound = verdict == QV_OK;
        if (!reachable)
            warnings.push_back(
                "the setup member lies behind 2 GiB, where the launcher cannot "
                "read it");
        if (!sound) warnings.push_back("the setup member is damaged: " + file.Detail());
        program = ProgramOf(file, static_cast<size_t>(setup));
        const std::string cannot = StartWarning(
            installer ? qv_program_kind_of(frontBytes.data(), frontBytes.size()) : QV_PROGRAM_NONE,
            program);
        if (!cannot.empty()) {
            warnings.push_back(cannot);
            startable = false;
        }
    } else if (installer) {
        warnings.push_back("the launcher finds no member " QV_SETUP_NAME " and will start nothing");
    }
    // Members that match the setup name but that the launcher will never start.
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        if (static_cast<int64_t>(i) == setup) continue;
        if (qv_match_name(QV_SETUP_NAME, m.name, m.name_size) == 0) continue;
        const bool unseen = (m.status & QV_MEMBER_LAUNCHER_SEES) == 0;
        warnings.push_back("member " + DisplayName(Utf8Name(m)) +
                           " matches " QV_SETUP_NAME " but the launcher will not start it (" +
                           (unseen ? "an empty member in front of it ends the launcher's lookup"
                                   : "an earlier member matches first") +
                           ")");
    }
    if (!file.Complete()) warnings.push_back(file.Problem());
    if (info.trailing_bytes != 0)
        warnings.push_back(std::to_string(info.trailing_bytes) + " bytes behind the archive's end");

    const bool canStart = setup >= 0 && reachable && sound && startable;
    if (mode != JsonMode::None) {
        JsonObject o;
        o.Number("format_version", 1)
            .Text("file", path)
            .Text("front", front.kind)
            .Unsigned("codepage", file.CodePage())
            .Unsigned("archive_offset", info.archive_offset)
            .Unsigned("file_size", info.source_size)
            .Unsigned("member_count", file.Count())
            .Number("original_total", original)
            .Number("packed_total", packed)
            .Bool("complete", file.Complete())
            .Unsigned("trailing_bytes", info.trailing_bytes);
        JsonObject s;
        if (setup >= 0) {
            s.Number("index", setup)
                .Raw("name", JsonName(Utf8Name(file.Member(static_cast<size_t>(setup)))))
                .Bool("found", true)
                .Bool("reachable", reachable)
                .Bool("sound", sound)
                .Text("program", qv_program_kind_name(program))
                .Bool("can_start", canStart);
        } else {
            s.Null("index")
                .Null("name")
                .Bool("found", false)
                .Bool("reachable", false)
                .Bool("sound", false)
                .Null("program")
                .Bool("can_start", false);
        }
        std::vector<std::string> texts;
        for (const std::string& w : warnings) texts.push_back(JsonName(w));
        json = o.Raw("setup", s.Str()).Raw("warnings", JsonArray(texts)).Str();
    } else {
        std::printf("File:          %s (%llu bytes)\n", DisplayName(path).c_str(),
                    static_cast<unsigned long long>(info.source_size));
        std::printf("Front:         %s\n", front.text.c_str());
        std::printf("Archive:       at byte %llu, %zu member%s, %lld bytes (%lld packed)%s\n",
                    static_cast<unsigned long long>(info.archive_offset), file.Count(),
                    file.Count() == 1 ? "" : "s", static_cast<long long>(original),
                    static_cast<long long>(packed), file.Complete() ? "" : ", damaged");
        if (setup >= 0) {
            std::printf("Setup member:  %s (member %lld): found, %s, %s, program %s\n",
                        setupName.c_str(), static_cast<long long>(setup) + 1,
                        reachable ? "reachable" : "NOT reachable", sound ? "sound" : "DAMAGED",
                        qv_program_kind_name(program));
        } else {
            std::printf("Setup member:  none found\n");
        }
        std::printf("Launcher:      %s\n", !installer ? "none in front; a bare archive"
                                           : canStart ? "can start the setup member"
                                                      : "CANNOT start a setup member");
        std::printf("Behind end:    %llu bytes\n",
                    static_cast<unsigned long long>(info.trailing_bytes));
        for (const std::string& w : warnings) std::printf("Warning:       %s\n", w.c_str());
    }
    if (!file.Complete()) return ExitBadData;
    if (installer && !canStart) return ExitBadData;
    return ExitOk;
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(
        args,
        {{"offset", 0, true}, {"json", 0, false}, {"json-lines", 0, false}, {"codepage", 0, true}});
    if (!parsed) return ExitUsage;
    if (parsed->help) {
        std::cout << InfoHelp;
        return ExitOk;
    }
    JsonMode mode;
    if (!CheckCodePage(*parsed) || !CheckJsonMode(*parsed, "info", mode)) return ExitUsage;
    return ForEachFile(*parsed, "info", mode, true,
                       [&](const std::string& path, std::string& json) {
                           return InfoOne(path, *parsed, mode, json);
                       });
}

}  // namespace qvarc
