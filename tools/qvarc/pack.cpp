// SPDX-License-Identifier: MIT
// qvarc pack and qvarc refront: archives and installers out of files on this system.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <stdexcept>

#include "common/dos_time.h"
#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/output.h"
#include "tools/qvarc/patterns.h"
#include "tools/qvarc/platform.h"

namespace qvarc {

namespace {

namespace fs = std::filesystem;

constexpr char PackHelp[] =
    "Usage: qvarc pack -o OUT [--installer STUB | --windows [--launcher FILE]] [--stored]\n"
    "                  [--level N] [-j N] [--codepage CP] [-C DIR] [--exclude GLOB]...\n"
    "                  [-T LIST] [--keep-going] [--date WHEN] [--follow-links] [-q]\n"
    "                  FILE|NAME=PATH...\n"
    "Writes an archive of the FILEs to OUT. A folder stands for the files beneath it. Each\n"
    "member is named by its path relative to the current directory (or to DIR), with \"\\\"\n"
    "separators, in Windows-1252 (or --codepage CP), and carries the file's modification time\n"
    "as DOS date and time (local time; dates before 1980 or after 2107 are held at that end,\n"
    "with a warning). NAME=PATH stores the file or folder PATH (relative to DIR, or absolute)\n"
    "as NAME; an operand that exists as a file is a path even when it holds \"=\". Empty files\n"
    "go behind all others, since the launcher's lookup ends at an empty member. A file that\n"
    "would grow by compression is stored as it is. Symbolic links are skipped with a warning\n"
    "unless --follow-links is given; anything but a regular file is refused (in a folder:\n"
    "skipped with a warning). Names that differ only in case are both stored, with a warning:\n"
    "the launcher and Windows see one of them.\n"
    "A name that cannot be stored is refused and nothing is written, unless --keep-going.\n"
    "SOURCE_DATE_EPOCH (seconds since 1970) holds every later date at that moment, so that\n"
    "packs of one tree give the same bytes whatever the files' times.\n"
    "\n"
    "  -o, --output OUT     the file to write\n"
    "  --installer STUB     write an installer: STUB padded to 8480 bytes, then the archive\n"
    "  --windows            write an installer behind this project's Windows launcher\n"
    "  --launcher FILE      the Windows launcher for --windows (default: the\n"
    "                       qvlaunch-x86_64.exe that comes with qvarc)\n"
    "  --stored             store the files as they are instead of compressing them\n"
    "  --level N            compression effort from 0 to 9 (default 6)\n"
    "  -j, --jobs N         compress on N threads (default: the processors available); the\n"
    "                       archive is the same whatever N\n"
    "  --codepage CP        code page to store the names in: a number (437, 737, 850, 866,\n"
    "                       932, 936, 949, 950, 1250-1258, ...) or a name (cp866, SHIFT_JIS,\n"
    "                       GBK, ...) that this system converts; default 1252\n"
    "  -C, --directory DIR  names relative to DIR, and FILEs found there\n"
    "  --exclude GLOB       leave out the files whose stored path, or one of its parts, GLOB\n"
    "                       matches (as extract's patterns match; may be repeated)\n"
    "  -T, --files-from LIST  also pack the paths in the file LIST, one a line (\"-\":\n"
    "                       standard input), relative to DIR when given\n"
    "  --keep-going         skip (and name) what cannot be stored, write the rest; status 1\n"
    "  --date WHEN          every member's date: \"YYYY-MM-DD HH:MM:SS\", the same with \"T\"\n"
    "                       between date and time, or @SECONDS since 1970, in local time\n"
    "  --follow-links       pack what symbolic links point to, in folders and as FILEs\n"
    "  -q, --quiet          no line per file and no progress line\n"
    "  --progress WHEN      the progress line: auto (on a terminal; the default), always,\n"
    "                       never\n";

constexpr char RefrontHelp[] =
    "Usage: qvarc refront [--launcher FILE | --win16] [--offset N|auto] INSTALLER -o OUT\n"
    "Writes OUT: this project's Windows launcher (x86-64, padded to 8480 bytes) followed by\n"
    "INSTALLER's archive from byte 8480, byte for byte. INSTALLER must hold an archive at\n"
    "byte 8480, or where --offset says: the archive found there is put at byte 8480 of OUT,\n"
    "where the launcher reads it.\n"
    "\n"
    "  -o, --output OUT  the file to write\n"
    "  --launcher FILE   the launcher to put in front (default: the qvlaunch-x86_64.exe that\n"
    "                    comes with qvarc)\n"
    "  --win16           put the 16-bit launcher in front (qvlaunch-win16.exe, with qvarc),\n"
    "                    for Windows 3.1 in 386 enhanced mode, Windows 9x and 32-bit Windows\n"
    "  --offset N        byte N (0x... hexadecimal) of INSTALLER starts its archive (default:\n"
    "                    8480); auto: searched for anywhere, the place found is shown\n";

struct Input {
    fs::path path;       // as found on disk
    std::string stored;  // the stored name
    std::string shown;   // the stored name in UTF-8
};

// The stored name of a relative path: its parts joined by backslashes, in `codepage`.
std::optional<std::string> StoredNameOf(const fs::path& relative, uint32_t codepage,
                                        std::string& shown, std::string& why) {
    std::string joined;
    for (const fs::path& part : relative) {
        std::string text = Utf8Of(part);
        for (char c : text) {
            auto b = static_cast<uint8_t>(c);
            if (b < 0x20 || b == 0x7F) {
                why = "the name holds a control character";
                return std::nullopt;
            }
            if (c == '\\' || c == ':') {
                why = std::string("the name holds a \"") + c + "\"";
                return std::nullopt;
            }
        }
        // C1 controls (U+0080 to U+009F) are two bytes in UTF-8: C2 80 to C2 9F.
        for (size_t i = 0; i + 1 < text.size(); ++i) {
            if (static_cast<uint8_t>(text[i]) == 0xC2 &&
                static_cast<uint8_t>(text[i + 1]) >= 0x80 &&
                static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
                why = "the name holds a control character";
                return std::nullopt;
            }
        }
        if (!joined.empty()) joined += '\\';
        joined += text;
    }
    // One conversion for the whole name: each opens the system's converter.
    std::optional<std::string> stored = StoredFromUtf8(codepage, joined);
    if (!stored) {
        why = "the name cannot be written in " + CodePageName(codepage) +
              " (--codepage chooses another)";
        return std::nullopt;
    }
    if (stored->size() > QV_MAX_NAME_SIZE) {
        why = "the name is longer than 255 bytes in " + CodePageName(codepage);
        return std::nullopt;
    }
    shown = joined;
    return stored;
}

// "qvarc: warning: NAME: skipped: a symbolic link (...)" on standard error.
void SkippedLink(const std::string& name) {
    Error("warning: " + DisplayName(name) +
          ": skipped: a symbolic link (--follow-links packs what it points to)");
}

// What decides which files pack takes and how it names them.
struct PackSettings {
    fs::path base;  // -C DIR; empty: the current directory
    fs::path output;
    uint32_t codepage = DefaultCodePage;
    bool followLinks = false;
    bool keepGoing = false;
    std::vector<std::u32string> excludes;  // folded
    PatternFold fold;

    // "refused" ends the run; with --keep-going the name is "skipped".
    std::string Refusal() const { return keepGoing ? ": skipped: " : ": refused: "; }

    // Whether --exclude leaves out the stored path `shown` (UTF-8, "\" between its parts): a
    // glob matches the whole path, a folder it lies below or one of its parts.
    bool Excluded(const std::string& shown) const {
        if (excludes.empty()) return false;
        const std::u32string name = fold(shown);
        for (const std::u32string& glob : excludes) {
            if (PatternSelects(glob, name)) return true;
            for (size_t start = 0; start <= name.size();) {
                size_t end = name.find(U'\\', start);
                if (end == std::u32string::npos) end = name.size();
                if (GlobMatches(glob, std::u32string_view(name).substr(start, end - start)))
                    return true;
                start = end + 1;
            }
        }
        return false;
    }
};

// Whether `relative` stays below the folder it is relative to.
bool StaysBelow(const fs::path& relative) {
    for (const fs::path& part : relative)
        if (part == "..") return false;
    return !relative.is_absolute() && !relative.has_root_name();
}

// Collects the files named by the operand `arg`, a folder standing for the files beneath it in
// name order: FILE, relative to the base, or NAME=PATH. Without `followLinks` a symbolic link,
// named or in a folder, is skipped with a warning. Returns false after a message when one of
// them cannot be taken.
bool Collect(const std::string& arg, const PackSettings& settings, std::vector<Input>& inputs,
             std::set<std::string>& seen) {
    std::error_code ec;
    fs::path given = settings.base / PathOf(arg);
    fs::path relative = PathOf(arg);
    const size_t eq = arg.find('=');
    // An operand that exists as it is is a path, whatever it holds.
    if (eq != std::string::npos && eq != 0 && !fs::exists(fs::symlink_status(given, ec))) {
        std::string name = arg.substr(0, eq);
        std::replace(name.begin(), name.end(), '\\', '/');
        relative = PathOf(name);
        const fs::path path = PathOf(arg.substr(eq + 1));
        given = path.is_absolute() ? path : settings.base / path;
        if (!StaysBelow(relative.lexically_normal())) {
            Error(DisplayName(arg) + settings.Refusal() +
                  "the stored name leaves the archive's root");
            return false;
        }
    } else if (relative.is_absolute()) {
        Error(DisplayName(arg) + settings.Refusal() +
              "give a path relative to the current directory (or to -C DIR), or NAME=PATH");
        return false;
    }
    relative = relative.lexically_normal();
    if (!relative.empty() && relative.filename().empty()) relative = relative.parent_path();
    if (!StaysBelow(relative)) {
        Error(DisplayName(arg) + settings.Refusal() + "the path leaves the current directory");
        return false;
    }
    // A folder named with a trailing "/" is the folder, whatever the link that leads to it.
    const bool named = !given.has_filename();
    const fs::file_status own = fs::symlink_status(given, ec);
    if (!ec && fs::is_symlink(own) && !settings.followLinks && !named) {
        SkippedLink(arg);
        return true;
    }
    fs::file_status status = fs::status(given, ec);
    if (ec || !fs::exists(status)) {
        Error(DisplayName(arg) + ": " + (ec ? ec.message() : "no such file"));
        return false;
    }
    const bool followLinks = settings.followLinks;
    // The name a file found below `given` is stored under, "/" between its parts.
    auto nameOf = [&](const fs::path& f) {
        return (f == given ? relative : relative / f.lexically_relative(given)).lexically_normal();
    };
    std::vector<fs::path> files, links, others;
    if (fs::is_directory(status)) {
        const auto walk = followLinks ? fs::directory_options::follow_directory_symlink
                                      : fs::directory_options::none;
        // With --follow-links a link to a folder walked already (above it: a loop) is skipped.
        std::set<std::pair<uint64_t, uint64_t>> walked;
        std::vector<fs::path> again;
        auto firstWalk = [&](const fs::path& folder) {
            FileId id;
            return !IdentifyFile(Utf8Of(folder), id) || walked.insert({id.device, id.inode}).second;
        };
        if (followLinks) firstWalk(given);
        for (auto it = fs::recursive_directory_iterator(given, walk, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!followLinks && it->is_symlink(ec)) {
                links.push_back(it->path());
                continue;
            }
            if (followLinks && it->is_directory(ec) && !firstWalk(it->path()) &&
                it->is_symlink(ec)) {
                it.disable_recursion_pending();
                again.push_back(it->path());
                continue;
            }
            if (it->is_regular_file(ec)) {
                files.push_back(it->path());
            } else if (!it->is_directory(ec)) {
                others.push_back(it->path());  // a FIFO, a socket, a device: never opened
            }
        }
        std::sort(links.begin(), links.end());
        for (const fs::path& link : links) SkippedLink(Utf8Of(nameOf(link)));
        std::sort(others.begin(), others.end());
        for (const fs::path& other : others)
            Error("warning: " + DisplayName(Utf8Of(nameOf(other))) +
                  ": skipped: not a regular file");
        std::sort(again.begin(), again.end());
        for (const fs::path& folder : again)
            Error("warning: " + DisplayName(Utf8Of(nameOf(folder))) +
                  ": skipped: a link to a folder walked already");
        if (ec) {
            Error(DisplayName(arg) + ": " + ec.message());
            return false;
        }
        std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(status)) {
        files.push_back(given);
    } else {
        Error(DisplayName(arg) + settings.Refusal() + "not a regular file or folder");
        return false;
    }
    bool ok = true;
    for (const fs::path& f : files) {
        // A folder's walk passes over the archive being written; a file named as such is refused
        // when the output is made.
        if (f != given && fs::equivalent(f, settings.output, ec)) continue;
        const fs::path name = nameOf(f);
        if (name == "." || name.empty()) continue;
        std::string why, shown;
        std::optional<std::string> stored = StoredNameOf(name, settings.codepage, shown, why);
        // A name that extract would refuse (a DOS device name part, which Windows cannot write)
        // is refused here too, before anything is read, so that --keep-going can skip it.
        const char* unsafe = stored ? qv_unsafe_name_reason(shown.data(), shown.size()) : nullptr;
        if (!stored || unsafe != nullptr) {
            Error(DisplayName(Utf8Of(name)) + settings.Refusal() + (stored ? unsafe : why));
            ok = false;
            continue;
        }
        if (settings.Excluded(shown)) continue;
        if (!seen.insert(*stored).second) continue;  // named twice
        inputs.push_back({f, *stored, shown});
    }
    return ok;
}

// The paths of a -T list, one a line (a CR before the line end is dropped, empty lines passed
// over); "-" reads standard input. False after a message when it cannot be read.
bool ReadList(const std::string& list, std::vector<std::string>& operands) {
    std::ifstream file;
    if (list != "-") {
        file.open(PathOf(list), std::ios::binary);
        if (!file) {
            Error(DisplayName(list) + ": " + std::strerror(errno));
            return false;
        }
    }
    std::istream& in = list == "-" ? std::cin : file;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) operands.push_back(line);
    }
    if (in.bad()) {
        Error(DisplayName(list) + ": cannot read");
        return false;
    }
    return true;
}

// The moment of --date: "YYYY-MM-DD HH:MM:SS" or with "T" between, in local time, or
// "@SECONDS" since 1970 (UTC). Nothing for any other text.
std::optional<int64_t> ParseDate(const std::string& text) {
    if (text.size() > 1 && text[0] == '@') {
        const bool negative = text[1] == '-';
        const std::string digits = text.substr(negative ? 2 : 1);
        if (digits.empty() || digits.size() > 12 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int64_t seconds = std::stoll(digits);
        return negative ? -seconds : seconds;
    }
    int year, month, day, hour, minute, second;
    char separator;
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &separator,
                    &hour, &minute, &second, &used) != 7 ||
        static_cast<size_t>(used) != text.size() || (separator != ' ' && separator != 'T') ||
        month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // A day the month does not have (2023-02-30) is a slip, not the next month's second day.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int DaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > DaysIn[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return qv::common::LocalMoment(fields);
}

// SOURCE_DATE_EPOCH, when it is set to a whole number of seconds; a warning when it is set to
// anything else.
std::optional<int64_t> SourceDateEpoch() {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr || *text == '\0') return std::nullopt;
    const std::string value = text;
    if (value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) {
        Error("warning: SOURCE_DATE_EPOCH is no whole number of seconds, left unused: '" +
              DisplayName(value) + "'");
        return std::nullopt;
    }
    return std::stoll(value);
}

// Names that differ only in case, one warning for each later one: the launcher and Windows
// take them for one name.
void WarnCaseTwins(const std::vector<Input>& inputs) {
    std::map<std::u32string, const Input*> first;
    for (const Input& in : inputs) {
        auto [it, added] = first.emplace(FoldForMatch(in.shown), &in);
        if (!added)
            Error("warning: " + DisplayName(it->second->shown) + " and " + DisplayName(in.shown) +
                  " differ only in case: the launcher and Windows see one of them");
    }
}

bool ReadWhole(const fs::path& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A file to pack, read through the library's reader callbacks.
struct InputDescriptor {
    int fd = -1;
    Progress* progress = nullptr;
    uint64_t reached = 0;  // the furthest byte read: a second look at a part counts once
    ~InputDescriptor() {
        if (fd >= 0) close(fd);
    }
    static int64_t ReadAt(void* user, uint64_t offset, void* buffer, size_t count) {
        auto* self = static_cast<InputDescriptor*>(user);
        const int64_t read = qvarc::ReadAt(self->fd, buffer, count, offset);
        if (read > 0 && offset + static_cast<uint64_t>(read) > self->reached) {
            const uint64_t end = offset + static_cast<uint64_t>(read);
            if (self->progress != nullptr)
                self->progress->Add(static_cast<int64_t>(end - self->reached));
            self->reached = end;
        }
        return read;
    }
};

// The files after the one being packed, read ahead by the system in order, up to
// ReadAheadBytes beyond it: the next file's first bytes are in memory when its turn comes, while
// the writer's threads work on this one.
class ReadAhead {
  public:
    static constexpr uint64_t ReadAheadBytes = 64u << 20;

    ReadAhead(const std::vector<Input>& inputs, const std::vector<uint64_t>& sizes,
              bool followLinks)
        : inputs_(inputs), sizes_(sizes), followLinks_(followLinks) {}

    // File `index` is next to be packed.
    void Before(size_t index) {
        if (next_ <= index) {
            next_ = index + 1;
            ahead_ = 0;
        } else {
            ahead_ -= std::min(ahead_, sizes_[index]);
        }
        for (; next_ < inputs_.size() && ahead_ < ReadAheadBytes; ++next_) {
            if (sizes_[next_] == 0) continue;
            // A file that cannot be opened is said when its turn comes.
            AdviseReadAhead(Utf8Of(inputs_[next_].path), followLinks_,
                            std::min(sizes_[next_], ReadAheadBytes - ahead_));
            ahead_ += sizes_[next_];
        }
    }

  private:
    const std::vector<Input>& inputs_;
    const std::vector<uint64_t>& sizes_;
    bool followLinks_;
    size_t next_ = 0;     // the first file not yet asked for
    uint64_t ahead_ = 0;  // bytes asked for beyond the file being packed
};

// The library's writer, released with the object.
struct Writer {
    qv_writer* writer = nullptr;
    ~Writer() { qv_writer_free(writer); }
};

std::string Ratio(uint64_t packed, uint64_t original) {
    if (original == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(packed) / static_cast<double>(original));
    return text;
}

// The launcher file for --windows and refront; prints why and returns false when it is missing
// or unfit.
bool LoadLauncher(const std::string& given, std::vector<uint8_t>& launcher) {
    std::string path = LauncherPath(given);
    std::error_code ec;
    if (!fs::exists(PathOf(path), ec)) {
        Error(LauncherMissingMessage(path));
        return false;
    }
    if (!ReadWhole(PathOf(path), launcher)) {
        Error(path + ": cannot read");
        return false;
    }
    if (launcher.empty() || launcher.size() > QV_INSTALLER_OFFSET) {
        Error(path + ": " + std::to_string(launcher.size()) +
              " bytes is no launcher: it must hold from 1 to 8480 bytes");
        return false;
    }
    return true;
}

}  // namespace

int RunPack(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(args, {{"output", 'o', true},
                                   {"installer", 0, true},
                                   {"windows", 0, false},
                                   {"launcher", 0, true},
                                   {"stored", 0, false},
                                   {"level", 0, true},
                                   {"jobs", 'j', true},
                                   {"quiet", 'q', false},
                                   {"progress", 0, true},
                                   {"codepage", 0, true},
                                   {"directory", 'C', true},
                                   {"exclude", 0, true},
                                   {"files-from", 'T', true},
                                   {"keep-going", 0, false},
                                   {"date", 0, true},
                                   {"follow-links", 0, false}});
    if (!parsed) return ExitUsage;  // ParseArgs said why
    if (parsed->help) {
        std::cout << PackHelp;
        return ExitOk;
    }
    if (!CheckCodePage(*parsed) || !ProgressWanted(*parsed)) return ExitUsage;
    if (parsed->Value("codepage") == "auto")
        return UsageError("pack",
                          "--codepage auto guesses when reading; pack needs the code page "
                          "to store the names in");
    if (!parsed->Has("output") || parsed->Value("output").empty()) {
        return UsageError("pack", "pack needs -o OUT");
    }
    std::vector<std::string> operands = parsed->positional;
    for (const std::string& list : parsed->Values("files-from"))
        if (!ReadList(list, operands)) return ExitUsage;
    if (operands.empty()) return UsageError("pack", "pack needs at least one FILE");
    std::optional<int64_t> date;
    if (parsed->Has("date")) {
        date = ParseDate(parsed->Value("date"));
        if (!date)
            return UsageError("pack",
                              "--date takes \"YYYY-MM-DD HH:MM:SS\", "
                              "\"YYYY-MM-DDTHH:MM:SS\" or @SECONDS, not '" +
                                  DisplayName(parsed->Value("date")) + "'");
    }
    const std::optional<int64_t> epoch = SourceDateEpoch();
    if (parsed->Has("installer") && parsed->Has("windows")) {
        return UsageError("pack", "--installer and --windows exclude each other");
    }
    int level = QV_LEVEL_DEFAULT;
    if (parsed->Has("level")) {
        std::string text = parsed->Value("level");
        if (text.size() != 1 || text[0] < '0' || text[0] > '0' + QV_LEVEL_MAX) {
            return UsageError("pack", "--level takes a number from 0 to 9");
        }
        level = text[0] - '0';
    }
    const std::optional<unsigned> jobsGiven = JobsOf(*parsed, "pack");
    if (!jobsGiven) return ExitUsage;
    const unsigned jobs = *jobsGiven;
    const fs::path output = PathOf(parsed->Value("output"));
    const bool quiet = parsed->Has("quiet");

    std::vector<uint8_t> stub;
    if (parsed->Has("installer")) {
        const std::string stubPath = parsed->Value("installer");
        if (!ReadWhole(PathOf(stubPath), stub)) {
            Error(stubPath + ": cannot read");
            return ExitUsage;
        }
        if (stub.size() > QV_INSTALLER_OFFSET) {
            Error(stubPath + ": refused: a stub of " + std::to_string(stub.size()) +
                  " bytes does not fit in front of byte 8480");
            return ExitUsage;
        }
    } else if (parsed->Has("windows")) {
        if (!LoadLauncher(parsed->Value("launcher"), stub)) return ExitUsage;
    }

    PackSettings settings;
    settings.output = output;
    settings.codepage = CodePageOf(*parsed);
    settings.followLinks = parsed->Has("follow-links");
    settings.keepGoing = parsed->Has("keep-going");
    if (parsed->Has("directory")) {
        settings.base = PathOf(parsed->Value("directory"));
        std::error_code ec;
        if (!fs::is_directory(settings.base, ec)) {
            Error(DisplayName(parsed->Value("directory")) + ": no such folder");
            return ExitUsage;
        }
    }
    for (const std::string& glob : parsed->Values("exclude"))
        settings.excludes.push_back(settings.fold(glob));
    const uint32_t codepage = settings.codepage;
    const bool followLinks = settings.followLinks;

    std::vector<Input> inputs;
    std::set<std::string> seen;
    bool ok = true;
    for (const std::string& arg : operands) ok = Collect(arg, settings, inputs, seen) && ok;
    if (!ok && !settings.keepGoing) {
        Error("nothing written");
        return ExitUsage;
    }
    if (inputs.empty()) {
        Error("no files to pack; nothing written");
        return ExitUsage;
    }
    WarnCaseTwins(inputs);
    int status = ok ? ExitOk : ExitUsage;

    std::vector<FileId> inputIds;
    for (const Input& in : inputs) {
        FileId id;
        if (IdentifyFile(Utf8Of(in.path), id)) inputIds.push_back(id);
    }
    std::string stubPath = parsed->Has("installer") ? parsed->Value("installer")
                           : parsed->Has("windows") ? LauncherPath(parsed->Value("launcher"))
                                                    : std::string();
    if (FileId id; !stubPath.empty() && IdentifyFile(stubPath, id)) inputIds.push_back(id);
    OutputFile out;
    std::string error;
    if (!out.Create(Utf8Of(output), inputIds, error)) {
        Error(error);
        return ExitUsage;
    }

    qv_writer_options options;
    qv_writer_options_init(&options);
    options.codepage = codepage;
    options.jobs = jobs;
    if (parsed->Has("installer") || parsed->Has("windows")) {
        static constexpr uint8_t Placeholder[] = {'M', 'Z'};
        options.kind = QV_KIND_INSTALLER;
        options.stub = stub.empty() ? Placeholder : stub.data();
        options.stub_size = stub.empty() ? sizeof Placeholder : stub.size();
    }
    Writer w;
    if (qv_error e = qv_writer_create_fd(out.Descriptor(), &options, &w.writer); e != QV_OK) {
        if (e == QV_ERR_NO_MEMORY) throw std::bad_alloc();
        Error(std::string("cannot build the archive: ") + qv_error_message(e));
        return ExitUsage;
    }

    // Each file streams through the writer from its descriptor; empty files go behind all
    // others.
    size_t packedCount = 0;
    uint64_t originalTotal = 0, packedTotal = 0;
    int64_t inputTotal = 0;
    std::vector<uint64_t> sizes;
    for (const Input& in : inputs) {
        std::error_code sizeError;
        const uintmax_t size = fs::file_size(in.path, sizeError);
        sizes.push_back(sizeError ? 0 : static_cast<uint64_t>(size));
        inputTotal += static_cast<int64_t>(sizes.back());
    }
    ReadAhead readAhead(inputs, sizes, followLinks);
    Progress progress(
        quiet ? 0 : inputTotal,
        ProgressWanted(*parsed).value_or(false));  // on a terminal: the bytes read of all files
    // The ends of the DOS range, which dates beyond it are held at.
    struct {
        uint32_t dos = 0;
    } earliest, latest;
    constexpr int64_t Before1980 = 0, After2107 = int64_t{5000000000};
    qv_unix_to_dos(Before1980, 1, &earliest.dos);
    qv_unix_to_dos(After2107, 1, &latest.dos);
    for (bool emptyPass : {false, true}) {
        for (size_t index = 0; index < inputs.size(); ++index) {
            const Input& in = inputs[index];
            if (!emptyPass) readAhead.Before(index);
            // What was looked at may have been swapped since: the file opened is checked.
            InputDescriptor file;
            std::string why;
            file.fd = OpenInputFile(Utf8Of(in.path), followLinks, why);
            file.progress = &progress;
            if (file.fd < 0) {
                progress.Clear();
                const bool refused = errno == ELOOP || errno == EINVAL;
                Error(DisplayName(Utf8Of(in.path)) + (refused ? ": refused: " : ": cannot read: ") +
                      why + "; nothing written");
                return ExitUsage;
            }
            FileFacts info;
            if (!FactsOf(file.fd, info)) {
                progress.Clear();
                Error(DisplayName(Utf8Of(in.path)) + ": cannot read: " + std::strerror(errno) +
                      "; nothing written");
                return ExitUsage;
            }
            if ((info.size == 0) != emptyPass) continue;
            if (info.size > 0x7FFFFFFF) {
                progress.Clear();
                Error(DisplayName(Utf8Of(in.path)) +
                      ": refused: larger than 2147483647 bytes; nothing written");
                return ExitUsage;
            }
            qv_member_spec spec;
            qv_member_spec_init(&spec);
            spec.name = in.stored.data();
            spec.name_size = in.stored.size();
            spec.name_encoding = QV_NAME_RAW;
            int64_t moment = date ? *date : static_cast<int64_t>(info.modified);
            if (epoch && moment > *epoch) moment = *epoch;
            if (qv_unix_to_dos(moment, 1, &spec.dos_datetime) != QV_OK) {
                progress.Clear();
                Error(DisplayName(in.shown) + ": its date (" + std::to_string(moment) +
                      " seconds since 1970) cannot be made local time here; --date sets one; "
                      "nothing written");
                return ExitUsage;
            }
            if (spec.dos_datetime == earliest.dos || spec.dos_datetime == latest.dos) {
                int64_t back = 0;
                if (qv_dos_to_unix(spec.dos_datetime, 1, &back) == QV_OK && moment < back - 2)
                    Error("warning: " + DisplayName(in.shown) + ": a date before 1980, stored as " +
                          FormatDosDateTime(spec.dos_datetime));
                else if (moment > back + 2)
                    Error("warning: " + DisplayName(in.shown) + ": a date after 2107, stored as " +
                          FormatDosDateTime(spec.dos_datetime));
            }
            spec.level = parsed->Has("stored") ? QV_LEVEL_STORE : level;
            const qv_reader reader{&file, InputDescriptor::ReadAt, nullptr, info.size};
            qv_written_member written{};
            if (qv_error e = qv_writer_add_reader(w.writer, &spec, &reader, &written); e != QV_OK) {
                if (e == QV_ERR_NO_MEMORY) throw std::bad_alloc();
                std::string detail = qv_writer_error_detail(w.writer);
                if (e == QV_ERR_READ) {
                    progress.Clear();
                    Error(DisplayName(Utf8Of(in.path)) + ": cannot read; nothing written");
                } else {
                    progress.Clear();
                    Error(DisplayName(Utf8Of(in.path)) + ": " +
                          (detail.empty() ? qv_error_message(e) : detail) + "; nothing written");
                }
                return ExitUsage;
            }
            ++packedCount;
            const auto original = static_cast<uint64_t>(written.original_size);
            const auto packed = static_cast<uint64_t>(written.packed_size);
            originalTotal += original;
            packedTotal += packed;
            if (!quiet) {
                progress.Clear();
                std::printf("  packed: %s  %llu -> %llu (%s%s)\n", DisplayName(in.shown).c_str(),
                            static_cast<unsigned long long>(original),
                            static_cast<unsigned long long>(packed),
                            Ratio(packed, original).c_str(),
                            (written.flags & QV_FLAG_COMPRESSED) != 0 ? "" : ", stored");
            }
        }
    }
    progress.Clear();
    qv_writer_report report{};
    if (qv_error e = qv_writer_finish(w.writer, &report); e != QV_OK) {
        if (e == QV_ERR_NO_MEMORY) throw std::bad_alloc();
        std::string detail = qv_writer_error_detail(w.writer);
        Error("cannot build the " +
              std::string(e == QV_ERR_UNREACHABLE ? "installer: " : "archive: ") +
              (detail.empty() ? qv_error_message(e) : detail) + "; nothing written");
        return ExitUsage;
    }
    if (options.kind == QV_KIND_INSTALLER && report.setup_index < 0) {
        Error(std::string("warning: no member is " QV_SETUP_NAME
                          ": the launcher will find nothing to start"));
    }
    if (!out.Commit(error)) {
        Error(error);
        return ExitUsage;
    }
    std::printf("packed %zu file%s into %s: %llu -> %llu bytes (%s)\n", packedCount,
                packedCount == 1 ? "" : "s", DisplayName(Utf8Of(output)).c_str(),
                static_cast<unsigned long long>(originalTotal),
                static_cast<unsigned long long>(packedTotal),
                Ratio(packedTotal, originalTotal).c_str());
    if (status != ExitOk) Error("some names were skipped (see above); the rest is written");
    return status;
}

int RunRefront(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(
        args,
        {{"output", 'o', true}, {"launcher", 0, true}, {"win16", 0, false}, {"offset", 0, true}});
    if (!parsed) return ExitUsage;  // ParseArgs said why
    if (parsed->help) {
        std::cout << RefrontHelp;
        return ExitOk;
    }
    if (parsed->positional.size() != 1) {
        return UsageError("refront", "refront takes one INSTALLER");
    }
    if (!parsed->Has("output") || parsed->Value("output").empty()) {
        return UsageError("refront", "refront needs -o OUT");
    }
    if (parsed->Has("launcher") && parsed->Has("win16")) {
        return UsageError("refront", "--launcher and --win16 exclude each other");
    }
    const std::string path = parsed->positional.front();
    const std::string given =
        parsed->Has("win16") ? BundledLauncher("qvlaunch-win16.exe") : parsed->Value("launcher");

    std::error_code missing;
    if (parsed->Has("win16") && !fs::exists(given, missing)) {
        Error("the 16-bit launcher was not built: " + given +
              " is missing. Build it with nasm installed (Debian package nasm) and "
              "QV_WINDOWS=ON, or name a launcher with --launcher FILE");
        return ExitUsage;
    }
    std::vector<uint8_t> launcher;
    if (!LoadLauncher(given, launcher)) return ExitUsage;

    std::optional<int64_t> offset;
    if (!OffsetOf(*parsed, offset)) return ExitUsage;
    ArchiveFile file;
    if (int status =
            OpenArchiveFile(path, offset ? *offset : int64_t{QV_INSTALLER_OFFSET}, 0, file);
        status != ExitOk)
        return status;
    const uint64_t archiveStart = file.Info().archive_offset;
    if (!file.Complete()) {
        Error(path + ": " + file.Problem());
        return ExitBadData;
    }
    if (file.Info().setup_index >= 0) {
        const std::string warning =
            StartWarning(qv_program_kind_of(launcher.data(), launcher.size()),
                         ProgramOf(file, static_cast<size_t>(file.Info().setup_index)));
        if (!warning.empty()) Error("warning: " + path + ": " + warning);
    }
    std::vector<FileId> inputIds;
    if (FileId id; IdentifyDescriptor(file.Descriptor(), id)) inputIds.push_back(id);
    if (FileId id; IdentifyFile(LauncherPath(given), id)) {
        inputIds.push_back(id);
    }
    std::string error;
    const fs::path output = PathOf(parsed->Value("output"));
    OutputFile out;
    if (!out.Create(Utf8Of(output), inputIds, error)) {
        Error(error);
        return ExitUsage;
    }
    std::vector<uint8_t> front(QV_INSTALLER_OFFSET, 0);
    std::copy(launcher.begin(), launcher.end(), front.begin());
    if (!out.Write(front.data(), front.size())) {
        Error(Utf8Of(output) + ": cannot write: " + std::strerror(errno));
        return ExitUsage;
    }
    // The archive, byte for byte, in pieces.
    std::vector<uint8_t> piece(1 << 20);
    const uint64_t size = file.Info().source_size;
    for (uint64_t at = archiveStart; at < size;) {
        size_t count = static_cast<size_t>(std::min<uint64_t>(size - at, piece.size()));
        int64_t got = ReadAt(file.Descriptor(), piece.data(), count, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            Error(path + ": cannot read" +
                  (got < 0 ? std::string(": ") + std::strerror(errno) : ""));
            return ExitUsage;
        }
        count = static_cast<size_t>(got);
        if (!out.Write(piece.data(), count)) {
            Error(Utf8Of(output) + ": cannot write: " + std::strerror(errno));
            return ExitUsage;
        }
        at += count;
    }
    if (!out.Commit(error)) {
        Error(error);
        return ExitUsage;
    }
    std::printf("wrote %s: the Windows launcher and %zu member%s",
                DisplayName(Utf8Of(output)).c_str(), file.Count(), file.Count() == 1 ? "" : "s");
    if (archiveStart != QV_INSTALLER_OFFSET)
        std::printf(" (the archive found at byte %llu of %s)",
                    static_cast<unsigned long long>(archiveStart), DisplayName(path).c_str());
    std::printf("\n");
    return ExitOk;
}

}  // namespace qvarc
