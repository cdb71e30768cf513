// SPDX-License-Identifier: MIT
// qvarc extract: members to disk through the library's extraction into a folder.
//
// The library checks every name, makes the folders relative to open folder handles, writes each
// member once into a new file of a random name and renames it into place once it is whole; an
// older file of the member's name is replaced only then. The tool picks the members, draws the
// progress bar and says what happened to each.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/platform.h"

namespace qvarc {

namespace {

namespace fs = std::filesystem;

constexpr char ExtractHelp[] =
    "Usage: qvarc extract [--offset N] [-d DIR] [-q] FILE [PATTERN...]\n"
    "Extracts the members of the archive in FILE, or those matching any PATTERN, into DIR\n"
    "(default: the current directory), keeping each member's directory part as folders\n"
    "and its stored date and time.\n"
    "\n"
    "A PATTERN follows the archive's own rules: case does not count; a pattern without a\n"
    "backslash is compared with the name's file-name part only; a base or extension of\n"
    "exactly \"*\" matches any; no other character is special, and a pattern without a \".\"\n"
    "matches every member.\n"
    "\n"
    "Names that would leave DIR (absolute, a drive letter, \"..\", \".\" or empty parts, a\n"
    "\"/\" or \":\" in a part) are refused, and so is a member that is damaged; the rest goes\n"
    "on. An existing file is replaced only once its member is completely written.\n"
    "\n"
    "  --offset N   the archive starts at byte N (default: found at byte 0 or 8480)\n"
    "  -d, --directory DIR  the folder to extract into; made when missing\n"
    "  -q, --quiet  no progress bar and no line per member\n";

// ---- progress ----------------------------------------------------------------------------

volatile std::sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) {
    gInterrupted = 1;
}

constexpr int BarWidth = 30;
constexpr int LineWidth = 79;

// The state of one run, handed to the library's callbacks.
struct Run {
    const ArchiveFile* file = nullptr;
    bool quiet = false;
    bool bar = false;        // a progress bar on the terminal
    int64_t total = 0;       // bytes of every member of the run
    int64_t doneBefore = 0;  // bytes of the members already handled
    int lastPermille = -1;
    bool drawn = false;
    size_t extracted = 0;
    bool failed = false;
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
        std::fprintf(stderr, "\r[%s] %3d%%  %lld of %lld bytes", line.c_str(), permille / 10,
                     static_cast<long long>(done), static_cast<long long>(total));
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

int OnMemberDone(void* user, size_t index, const char* /*path*/, qv_error result) {
    auto* run = static_cast<Run*>(user);
    if (result == QV_ERR_NO_MEMORY) {
        run->outOfMemory = true;
        return 1;
    }
    const qv_member m = run->file->Member(index);
    const std::string shown = DisplayName(StoredName(m));
    if (result == QV_OK) {
        ++run->extracted;
        if (!run->quiet) run->Say(stdout, "  extracted: " + shown);
    } else if (result == QV_ERR_STOPPED && gInterrupted) {
        run->interrupted = true;
        return 1;
    } else {
        run->failed = true;
        run->Say(stderr, "qvarc: " + shown +
                             (result == QV_ERR_UNSAFE_NAME ? ": refused: " : ": not extracted: ") +
                             run->file->Detail());
    }
    run->doneBefore += std::max<int32_t>(m.original_size, 0);
    if (run->bar) run->DrawBar(run->doneBefore);
    return gInterrupted != 0;
}

}  // namespace

int RunExtract(const std::vector<std::string>& args) {
    auto parsed =
        ParseArgs(args, {{"offset", 0, true}, {"directory", 'd', true}, {"quiet", 'q', false}});
    if (!parsed) return UsageError("extract", "wrong option");
    if (parsed->help) {
        std::cout << ExtractHelp;
        return ExitOk;
    }
    if (parsed->positional.empty()) return UsageError("extract", "extract needs a FILE");
    const std::string path = parsed->positional.front();
    std::vector<std::string> patterns;
    for (size_t i = 1; i < parsed->positional.size(); ++i) {
        std::optional<std::string> pattern = Utf8To1252(parsed->positional[i]);
        if (!pattern) {
            return UsageError("extract", "pattern '" + parsed->positional[i] +
                                             "' cannot be written in Windows-1252");
        }
        patterns.push_back(*pattern);
    }
    if (parsed->Has("directory") && parsed->Value("directory").empty()) {
        return UsageError("extract", "-d needs a folder");
    }

    ArchiveFile file;
    if (int status = OpenArchiveFile(path, *parsed, file); status != ExitOk) return status;

    // The folder the user names is the user's: it is made with its parents where missing, and
    // everything below it is made by the library relative to its handle.
    std::error_code ec;
    fs::path root =
        fs::absolute(PathOf(parsed->Has("directory") ? parsed->Value("directory") : "."), ec);
    if (!ec) fs::create_directories(root, ec);
    OutputFolder folder;
    std::string why;
    if (ec || !folder.Open(Utf8Of(root), why)) {
        Error("cannot use output folder " + Utf8Of(root) + ": " + (ec ? ec.message() : why));
        return ExitUsage;
    }

    Run run;
    run.file = &file;
    run.quiet = parsed->Has("quiet");
    run.bar = !run.quiet && IsTerminal(STDERR_FILENO);

    std::vector<size_t> selected;
    std::vector<bool> patternUsed(patterns.size(), false);
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        bool take = patterns.empty();
        for (size_t p = 0; p < patterns.size(); ++p) {
            if (qv_match_name(patterns[p].c_str(), m.name, m.name_size)) {
                take = true;
                patternUsed[p] = true;
            }
        }
        if (take) {
            selected.push_back(i);
            run.total += std::max<int32_t>(m.original_size, 0);
        }
    }
    int status = ExitOk;
    for (size_t p = 0; p < patterns.size(); ++p) {
        if (!patternUsed[p]) {
            Error(parsed->positional[p + 1] + ": no member matches");
            status = ExitUsage;
        }
    }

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
    options.overwrite = QV_OVERWRITE_ALWAYS;
    options.members = selected.data();
    options.member_count = selected.size();
    options.progress = OnProgress;
    options.done = OnMemberDone;
    options.user = &run;
    qv_dir_report report{};
    qv_error result = folder.Extract(file.Handle(), options, report);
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
    if (run.failed) status = ExitBadData;
    if (!file.Complete()) {
        Error(path + ": " + file.Problem());
        status = ExitBadData;
    }
    if (!run.quiet) {
        std::printf("extracted %zu of %zu member%s into %s\n", run.extracted, selected.size(),
                    selected.size() == 1 ? "" : "s", root.string().c_str());
    }
    return status;
}

}  // namespace qvarc
