// SPDX-License-Identifier: MIT
// qvarc extract: members to disk through the library's extraction into a folder.
//
// The library checks every name, makes the folders relative to open folder handles, writes each
// member once into a new file of a random name and renames it into place once it is whole; an
// older file of the member's name is replaced only then. The tool picks the members, draws the
// progress bar and says what happened to each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/patterns.h"
#include "tools/qvarc/platform.h"

namespace qvarc {

namespace {

namespace fs = std::filesystem;

constexpr char ExtractHelp[] =
    "Usage: qvarc extract [OPTION...] FILE... [PATTERN...]\n"
    "Extracts the members of the archive in each FILE (\"-\": standard input), or those a\n"
    "PATTERN selects, into DIR (default: the current directory), keeping each member's folders\n"
    "and its stored date and time. Leading arguments that hold an archive are archives; the\n"
    "first that does not starts the patterns. With several archives each gets a heading.\n"
    "\n"
    "A PATTERN is a glob: \"*\" any run of characters, \"?\" one, \"[...]\" one of a set\n"
    "(\"[!...]\" none of it). Case does not count (letter by letter, one to one) and \"\\\"\n"
    "or \"/\" separates folders. It is matched against the whole stored path; a pattern\n"
    "without a folder part also matches the file-name part of any member, and a folder's\n"
    "name selects everything below it. A pattern that selects nothing is named and the exit\n"
    "status is 1.\n"
    "\n"
    "Names that would leave DIR (absolute, a drive letter, \"..\", \".\" or empty parts, a\n"
    "\"/\" or \":\" in a part) or that Windows cannot write (a part that is a device name:\n"
    "CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, CONIN$, CONOUT$, with any extension) are\n"
    "refused with the reason, and so is a member that is damaged; the rest goes on. An\n"
    "existing file is replaced only once its member is completely written. Members that land\n"
    "on one name (names that differ in case only, or after -L or -j) are all kept: the later\n"
    "one gets a numbered name (\"NAME (2).EXT\") and both are reported. Names in messages\n"
    "are written with their control characters as \\xNN.\n"
    "\n"
    "  --offset N        the archive starts at byte N (default: found at byte 0 or 8480)\n"
    "  --codepage CP     code page of the stored names: 437, 850, 852, 866, 932, 1250,\n"
    "                    1251 or 1252 (the default)\n"
    "  -d, --directory DIR  the folder to extract into; made when missing\n"
    "  -x, --exclude PATTERN  leave out the members PATTERN selects (may be repeated)\n"
    "  --launcher-rules  match the PATTERNs by the launcher's own name rule instead: case\n"
    "                    does not count, a pattern without \"\\\" is compared with the file-name\n"
    "                    part, a base or extension of exactly \"*\" matches any, and a pattern\n"
    "                    without \".\" matches every member\n"
    "  -L, --lowercase   write names in lower case\n"
    "  -j, --junk-paths  write every member into DIR itself, without its folders\n"
    "  -n, --no-overwrite  keep existing files (their members are skipped and reported)\n"
    "  -f, --force       replace existing files without asking\n"
    "                    (with neither, on a terminal qvarc asks for each existing file:\n"
    "                    [y]es, [n]o, [A]ll, [N]one; off a terminal it replaces them)\n"
    "  -p, --pipe        write the selected members' bytes to standard output, nothing to disk\n"
    "  -q, --quiet       no progress bar and no line per member\n";

// ---- progress ----------------------------------------------------------------------------

volatile std::sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) {
    gInterrupted = 1;
}

constexpr int BarWidth = 30;
constexpr int LineWidth = 79;

// What becomes of existing files: asked on a terminal, or fixed by -n and -f.
struct Replace {
    bool ask = false;
    bool all = false;   // "A": replace the rest without asking
    bool none = false;  // "N": keep the rest
};

// The state of one run, handed to the library's callbacks.
struct Run {
    Replace replace;
    size_t kept = 0;  // existing files kept
    std::chrono::steady_clock::time_point start;
    const ArchiveFile* file = nullptr;
    bool quiet = false;
    bool bar = false;        // a progress bar on the terminal
    int64_t total = 0;       // bytes of every member of the run
    int64_t doneBefore = 0;  // bytes of the members already handled
    int lastPermille = -1;
    bool drawn = false;
    size_t extracted = 0;
    bool failed = false;    // a member damaged or refused
    bool ioFailed = false;  // a member whose file could not be made or written
    bool interrupted = false;
    bool outOfMemory = false;

    void ClearBar() {
        if (!drawn) return;
        std::fprintf(stderr, "\r%*s\r", LineWidth, "");
        std::fflush(stderr);
        drawn = false;
        lastPermille = -1;
    }

    void DrawBar(int64_t done) {
        int64_t all = std::max<int64_t>(total, 1);
        done = std::clamp<int64_t>(done, 0, all);
        int permille = static_cast<int>(done * 1000 / all);
        if (permille == lastPermille) return;
        lastPermille = permille;
        int filled = permille * BarWidth / 1000;
        std::string line(static_cast<size_t>(filled), '#');
        line.append(static_cast<size_t>(BarWidth - filled), '.');
        std::fprintf(stderr, "\r[%s] %3d%%  %s", line.c_str(), permille / 10,
                     RateAndTimeLeft(done, total, start).c_str());
        std::fflush(stderr);
        drawn = true;
    }

    // Prints a line of the run's own, keeping the progress bar below it.
    void Say(std::FILE* stream, const std::string& line) {
        ClearBar();
        if (stream == stderr) std::fflush(stdout);
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        if (stream == stderr || bar) std::fflush(stream);
    }
};

int OnProgress(void* user, uint64_t done, uint64_t /*total*/) {
    auto* run = static_cast<Run*>(user);
    if (run->bar) run->DrawBar(run->doneBefore + static_cast<int64_t>(done));
    return gInterrupted != 0;  // Ctrl-C stops the member being written at its next block
}

int OnMemberDone(void* user, size_t index, const char* path, qv_error result) {
    auto* run = static_cast<Run*>(user);
    if (result == QV_ERR_NO_MEMORY) {
        run->outOfMemory = true;
        return 1;
    }
    const qv_member m = run->file->Member(index);
    const std::string shown = DisplayName(Utf8Name(m));
    if (result == QV_OK) {
        ++run->extracted;
        if (!run->quiet) run->Say(stdout, "  extracted: " + DisplayName(path));
    } else if (result == QV_ERR_STOPPED && gInterrupted) {
        run->interrupted = true;
        return 1;
    } else if (result == QV_ERR_EXISTS &&
               std::string(run->file->Detail()).rfind("a file of that name exists", 0) == 0) {
        ++run->kept;
        if (!run->quiet) run->Say(stdout, "  kept existing: " + DisplayName(path));
    } else {
        // A file that cannot be made or written is the system's failure, not the archive's; a
        // link, file or folder in the member's way is a refusal like an unsafe name.
        const std::string detail = run->file->Detail();
        if (result == QV_ERR_WRITE || result == QV_ERR_READ ||
            (result == QV_ERR_OPEN && detail.find(" is in the way") == std::string::npos)) {
            run->ioFailed = true;
        } else {
            run->failed = true;
        }
        run->Say(stderr, "qvarc: " + shown +
                             (result == QV_ERR_UNSAFE_NAME ? ": refused: " : ": not extracted: ") +
                             DisplayName(detail));
    }
    run->doneBefore += std::max<int32_t>(m.original_size, 0);
    if (run->bar) run->DrawBar(run->doneBefore);
    return gInterrupted != 0;
}

int OnReplace(void* user, size_t /*index*/, const char* path) {
    auto* run = static_cast<Run*>(user);
    Replace& r = run->replace;
    if (r.all) return 1;
    if (r.none || !r.ask) return 0;
    run->ClearBar();
    for (;;) {
        std::fflush(stdout);
        std::fprintf(stderr, "replace %s? [y]es, [n]o, [A]ll, [N]one: ", DisplayName(path).c_str());
        std::fflush(stderr);
        std::string answer;
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') answer += static_cast<char>(c);
        if (c == EOF && answer.empty()) {
            std::fputs("\n", stderr);
            r.none = true;  // nobody to ask any more: keep what is there
            return 0;
        }
        if (answer == "y" || answer == "Y" || answer == "yes") return 1;
        if (answer == "n" || answer == "no") return 0;
        if (answer == "A") {
            r.all = true;
            return 1;
        }
        if (answer == "N") {
            r.none = true;
            return 0;
        }
    }
}

// Where each chosen member goes: its stored name in UTF-8 as folders, lower-cased with -L, its
// file-name part alone with -j, and a numbered name when an earlier member took the same one
// (compared without case, as Windows and macOS file systems do); each such member is named with
// the one before it and the names both are written as.
std::vector<std::string> TargetPaths(const ArchiveFile& file, const std::vector<size_t>& selected,
                                     bool lower, bool junk) {
    std::vector<std::string> names;
    names.reserve(selected.size());
    for (size_t index : selected) {
        const qv_member m = file.Member(index);
        std::string name(m.name_utf8, m.name_utf8_size);
        std::replace(name.begin(), name.end(), '\\', '/');
        if (junk) name = name.substr(name.rfind('/') + 1);
        if (lower) name = LowerCase(name);
        names.push_back(std::move(name));
    }
    const std::vector<Target> targets = NumberTargets(names);
    std::vector<std::string> paths;
    paths.reserve(targets.size());
    for (size_t k = 0; k < targets.size(); ++k) {
        const Target& t = targets[k];
        if (t.clash != Target::None) {
            Error(DisplayName(Utf8Name(file.Member(selected[t.clash]))) + " and " +
                  DisplayName(Utf8Name(file.Member(selected[k]))) +
                  " land on one name: the first was written as " +
                  DisplayName(targets[t.clash].path) + ", the second is written as " +
                  DisplayName(t.path));
        }
        paths.push_back(t.path);
    }
    return paths;
}

int WriteToStandardOutput(void* /*user*/, const void* data, size_t size) {
    return std::fwrite(data, 1, size, stdout) == size ? 0 : 1;
}

// Writes the chosen members one after the other to standard output.
int PipeMembers(const ArchiveFile& file, const std::vector<size_t>& selected) {
    int status = ExitOk;
    const qv_sink sink{nullptr, WriteToStandardOutput, nullptr};
    for (size_t index : selected) {
        qv_error error = qv_extract(file.Handle(), index, &sink, nullptr);
        if (error == QV_ERR_NO_MEMORY) throw std::bad_alloc();
        if (error == QV_ERR_WRITE) {
            Error(std::string("cannot write to standard output: ") + std::strerror(errno));
            return ExitUsage;
        }
        if (error != QV_OK) {
            Error(DisplayName(Utf8Name(file.Member(index))) + ": " + DisplayName(file.Detail()));
            status = ExitBadData;
        }
    }
    return status;
}

struct ExtractSettings {
    const ParsedArgs* parsed = nullptr;
    std::vector<std::string> patterns;
    bool quiet = false;
    bool pipe = false;
    qv_overwrite overwrite = QV_OVERWRITE_ALWAYS;
    bool ask = false;
};

int ExtractArchive(const std::string& path, const ExtractSettings& settings) {
    const ParsedArgs& parsed = *settings.parsed;
    MemberFilter filter(settings.patterns, parsed.Values("exclude"), parsed.Has("launcher-rules"),
                        CodePageOf(parsed));
    if (!filter.Problem().empty()) return UsageError("extract", filter.Problem());

    ArchiveFile file;
    if (int status = OpenArchiveFile(path, parsed, file); status != ExitOk) return status;

    std::vector<size_t> selected;
    std::vector<bool> patternUsed(filter.IncludeCount(), false);
    int64_t total = 0;
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        if (filter.Takes(StoredName(m), Utf8Name(m), patternUsed)) {
            selected.push_back(i);
            total += std::max<int32_t>(m.original_size, 0);
        }
    }
    int status = ExitOk;
    for (size_t p = 0; p < settings.patterns.size(); ++p) {
        if (!patternUsed[p]) {
            Error(DisplayName(settings.patterns[p]) + ": no member matches");
            status = ExitUsage;
        }
    }
    if (settings.pipe) {
        status = Worse(status, PipeMembers(file, selected));
        if (!file.Complete()) {
            Error(DisplayName(path) + ": " + file.Problem());
            status = Worse(status, ExitBadData);
        }
        return status;
    }

    // The folder the user names is the user's: it is made with its parents where missing, and
    // everything below it is made by the library relative to its handle.
    std::error_code ec;
    fs::path root =
        fs::absolute(PathOf(parsed.Has("directory") ? parsed.Value("directory") : "."), ec);
    if (!ec) fs::create_directories(root, ec);
    OutputFolder folder;
    std::string why;
    if (ec || !folder.Open(Utf8Of(root), why)) {
        Error("cannot use output folder " + DisplayName(Utf8Of(root)) + ": " +
              (ec ? ec.message() : why));
        return ExitUsage;
    }

    Run run;
    run.file = &file;
    run.quiet = settings.quiet;
    run.bar = !run.quiet && IsTerminal(STDERR_FILENO);
    run.total = total;
    run.replace.ask = settings.ask;
    run.start = std::chrono::steady_clock::now();

    const std::vector<std::string> paths =
        TargetPaths(file, selected, parsed.Has("lowercase"), parsed.Has("junk-paths"));
    std::vector<const char*> pathPointers;
    for (const std::string& p : paths) pathPointers.push_back(p.c_str());

#ifdef _WIN32
    void (*previous)(int) = std::signal(SIGINT, OnInterrupt);
#else
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGINT, &action, &previous);
#endif

    qv_dir_options options;
    qv_dir_options_init(&options);
    options.overwrite = settings.overwrite;
    options.members = selected.data();
    options.member_count = selected.size();
    options.paths = pathPointers.data();
    options.replace =
        settings.overwrite == QV_OVERWRITE_NEVER && settings.ask ? OnReplace : nullptr;
    options.progress = OnProgress;
    options.done = OnMemberDone;
    options.user = &run;
    qv_dir_report report{};
    // No member chosen is no call: the library takes an empty list as "all of them".
    qv_error result = selected.empty() ? QV_OK : folder.Extract(file.Handle(), options, report);
    run.ClearBar();
#ifdef _WIN32
    std::signal(SIGINT, previous);
#else
    sigaction(SIGINT, &previous, nullptr);
#endif
    if (result == QV_ERR_NO_MEMORY || run.outOfMemory) throw std::bad_alloc();

    if (run.interrupted || gInterrupted) {
        Error("interrupted; the member being written was not put in place");
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return ExitBadData;
    }
    if (run.ioFailed) status = Worse(status, ExitUsage);
    if (run.failed) status = Worse(status, ExitBadData);
    if (!file.Complete()) {
        Error(DisplayName(path) + ": " + file.Problem());
        status = Worse(status, ExitBadData);
    }
    if (!run.quiet) {
        std::printf("extracted %zu of %zu member%s into %s", run.extracted, selected.size(),
                    selected.size() == 1 ? "" : "s", DisplayName(Utf8Of(root)).c_str());
        if (run.kept != 0)
            std::printf("; %zu existing file%s kept", run.kept, run.kept == 1 ? "" : "s");
        std::printf("\n");
    }
    return status;
}

}  // namespace

// The leading arguments that hold an archive (always the first; "-" is standard input).
size_t CountArchiveArguments(const std::vector<std::string>& positional) {
    size_t n = positional.empty() ? 0 : 1;
    while (n < positional.size()) {
        const std::string& arg = positional[n];
        if (arg == "-") {
            ++n;
            continue;
        }
        std::error_code ec;
        if (!fs::is_regular_file(PathOf(arg), ec)) break;
        qv_archive* probe = nullptr;
        qv_open_options options;
        qv_open_options_init(&options);
        const int fd = OpenForReading(arg);
        const qv_error error = fd < 0 ? QV_ERR_OPEN : qv_open_fd(fd, &options, &probe);
        qv_archive_close(probe);
        if (fd >= 0) close(fd);
        if (error == QV_ERR_NOT_ARCHIVE || error == QV_ERR_OPEN) break;
        ++n;
    }
    return n;
}

void ArchiveHeading(const std::string& path, bool first) {
    std::printf("%s%s:\n", first ? "" : "\n", DisplayName(path).c_str());
    std::fflush(stdout);
}

int RunExtract(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(args, {{"offset", 0, true},
                                   {"directory", 'd', true},
                                   {"quiet", 'q', false},
                                   {"exclude", 'x', true},
                                   {"launcher-rules", 0, false},
                                   {"lowercase", 'L', false},
                                   {"junk-paths", 'j', false},
                                   {"no-overwrite", 'n', false},
                                   {"force", 'f', false},
                                   {"pipe", 'p', false},
                                   {"codepage", 0, true}});
    if (!parsed) return ExitUsage;
    if (parsed->help) {
        std::cout << ExtractHelp;
        return ExitOk;
    }
    if (!CheckCodePage(*parsed)) return ExitUsage;
    if (parsed->positional.empty()) return UsageError("extract", "extract needs a FILE");
    if (parsed->Has("directory") && parsed->Value("directory").empty()) {
        return UsageError("extract", "-d needs a folder");
    }
    if (parsed->Has("no-overwrite") && parsed->Has("force"))
        return UsageError("extract", "-n and -f cannot be used together");
    if (parsed->Has("pipe") &&
        (parsed->Has("directory") || parsed->Has("lowercase") || parsed->Has("junk-paths")))
        return UsageError("extract", "-p writes to standard output: no -d, -L or -j with it");

    ExtractSettings settings;
    settings.parsed = &*parsed;
    const size_t archives = CountArchiveArguments(parsed->positional);
    settings.patterns.assign(parsed->positional.begin() + static_cast<long>(archives),
                             parsed->positional.end());
    settings.pipe = parsed->Has("pipe");
    settings.quiet = parsed->Has("quiet") || settings.pipe;
    if (parsed->Has("force")) {
        settings.overwrite = QV_OVERWRITE_ALWAYS;
    } else if (parsed->Has("no-overwrite")) {
        settings.overwrite = QV_OVERWRITE_NEVER;
    } else if (IsTerminal(STDIN_FILENO) && IsTerminal(STDERR_FILENO)) {
        settings.overwrite = QV_OVERWRITE_NEVER;
        settings.ask = true;
    }
    size_t stdinUses = 0;
    for (size_t a = 0; a < archives; ++a) stdinUses += parsed->positional[a] == "-" ? 1 : 0;
    if (stdinUses > 1) return UsageError("extract", "standard input can be read only once");
    if (stdinUses != 0 && settings.ask)
        settings.ask = false, settings.overwrite = QV_OVERWRITE_NEVER;

    int status = ExitOk;
    for (size_t a = 0; a < archives; ++a) {
        if (archives > 1 && !settings.pipe) ArchiveHeading(parsed->positional[a], a == 0);
        status = Worse(status, ExtractArchive(parsed->positional[a], settings));
    }
    return status;
}

}  // namespace qvarc
