// qvarc extract: members to disk through the archive reader's own extraction.
//
// Each member goes through archive::ExtractEntry, the launcher's extraction: it writes the
// temporary file "$qvsetup.tmp" in the member's folder and replaces an older file of the
// member's name only once the member is complete. That extraction writes the file-name part of
// the stored name into TargetDir; the tool makes the folders of the name's directory part
// itself, checks each one, and runs the extraction with the member's folder as the current
// directory and TargetDir empty, so that no path of the user's but the file name ever passes
// through the Windows path rules of the host layer. A member that the reader's lookup cannot
// reach (an empty member, one behind an empty member, the second of two equal headers), and one
// whose file name goes beyond ASCII and so is written in UTF-8 here, is decoded and written by
// the tool itself, in the same manner.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "archive/archive.h"
#include "archive/extract.h"
#include "archive/lookup.h"
#include "host/host.h"
#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/reader.h"
#include "tools/writer/writer.h"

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

// The extraction's progress reports carry no context of the caller's: the run's state lives
// here.
struct ProgressState {
    bool enabled = false;
    int64_t total = 0;       // bytes of every member of the run
    int64_t doneBefore = 0;  // bytes of the members already handled
    int lastPermille = -1;
    bool drawn = false;
};

ProgressState gProgress;
volatile std::sig_atomic_t gInterrupted = 0;

constexpr int BarWidth = 30;
constexpr int LineWidth = 79;

void ClearProgress() {
    if (!gProgress.drawn) return;
    std::fprintf(stderr, "\r%*s\r", LineWidth, "");
    std::fflush(stderr);
    gProgress.drawn = false;
    gProgress.lastPermille = -1;
}

void DrawProgress(int64_t done) {
    int64_t total = std::max<int64_t>(gProgress.total, 1);
    done = std::clamp<int64_t>(done, 0, total);
    int permille = static_cast<int>(done * 1000 / total);
    if (permille == gProgress.lastPermille) return;
    gProgress.lastPermille = permille;
    int filled = permille * BarWidth / 1000;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(BarWidth - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%%  %lld of %lld bytes", bar.c_str(), permille / 10,
                 static_cast<long long>(done), static_cast<long long>(gProgress.total));
    std::fflush(stderr);
    gProgress.drawn = true;
}

bool OnProgress(const char* /*name*/, int32_t done, int32_t /*total*/) {
    if (gProgress.enabled) DrawProgress(gProgress.doneBefore + done);
    return gInterrupted != 0;  // Ctrl-C stops the extraction at its next report
}

void OnInterrupt(int) {
    gInterrupted = 1;
}

// Prints a line of the run's own, keeping the progress bar below it.
void Say(std::FILE* stream, const std::string& line) {
    ClearProgress();
    std::fflush(stdout);
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

// ---- folders and names ---------------------------------------------------------------------

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// The host layer finds an existing file without regard to ASCII case, and changes the
// permissions of what a name points to; so a symbolic link or a folder at any spelling of the
// target name keeps the member out.
std::optional<std::string> ObstacleReason(const fs::path& folder,
                                          const std::vector<std::string>& names) {
    DIR* stream = opendir(folder.c_str());
    if (stream == nullptr) return "cannot read folder " + folder.string();
    std::optional<std::string> reason;
    while (const dirent* entry = readdir(stream)) {
        std::string candidate = entry->d_name;
        bool matches = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return SameIgnoringAsciiCase(candidate, n);
        });
        if (!matches) continue;
        struct stat info;
        if (lstat((folder / candidate).c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            reason = "a symbolic link is in the way: " + (folder / candidate).string();
        } else if (S_ISDIR(info.st_mode)) {
            reason = "a folder is in the way: " + (folder / candidate).string();
        }
        if (reason) break;
    }
    closedir(stream);
    return reason;
}

// Makes (or checks) each folder of `parts` under `root`; a symbolic link among them is refused,
// since it may lead out of the output folder.
std::optional<std::string> MakeFolders(const fs::path& root, const std::vector<std::string>& parts,
                                       fs::path& folder) {
    folder = root;
    for (const std::string& part : parts) {
        folder /= part;
        struct stat info;
        if (lstat(folder.c_str(), &info) != 0) {
            if (errno != ENOENT)
                return "cannot use folder " + folder.string() + ": " + std::strerror(errno);
            if (mkdir(folder.c_str(), 0777) != 0) {
                return "cannot create folder " + folder.string() + ": " + std::strerror(errno);
            }
            continue;
        }
        if (S_ISLNK(info.st_mode)) return "folder " + folder.string() + " is a symbolic link";
        if (!S_ISDIR(info.st_mode)) return folder.string() + " is in the way: not a folder";
    }
    return std::nullopt;
}

// Writes the member without the archive reader's extraction, which finds a member by the first
// header equal to its own and stops at an empty member: so it can reach neither an empty
// member, nor one behind an empty member, nor the second of two members with equal headers.
// The bytes still go through a temporary file in the target's folder that takes the target's
// place only once the member is complete.
std::optional<std::string> WriteDirectly(InputFile& file, const Member& member,
                                         const fs::path& target) {
    std::string temp = (target.parent_path() / ".qvarc-XXXXXX").string();
    int fd = mkstemp(temp.data());
    if (fd < 0) return "cannot create a file in " + target.parent_path().string();
    bool written = true;
    Verdict verdict =
        VerifyMember(file, member, [&](const uint8_t* bytes, size_t count, int64_t produced) {
            for (size_t done = 0; done < count && written;) {
                ssize_t n = write(fd, bytes + done, count - done);
                if (n <= 0) written = false;
                done += n > 0 ? static_cast<size_t>(n) : 0;
            }
            if (gProgress.enabled) DrawProgress(gProgress.doneBefore + produced);
            return written && gInterrupted == 0;
        });
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::time_t when = writer::TimeFromDosDateTime(member.dateTime);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    if (futimens(fd, times) != 0) {
        // The file keeps the time of its writing, as it would on a system without the call.
    }
    if (close(fd) != 0) written = false;
    if (!verdict.Sound() || !written) {
        unlink(temp.c_str());
        if (gInterrupted) return "interrupted";
        return written ? verdict.problem : "cannot write " + target.string();
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        std::string error = std::strerror(errno);
        unlink(temp.c_str());
        return "cannot write " + target.string() + ": " + error;
    }
    return std::nullopt;
}

// True when the archive reader's lookup meets `member` itself: no empty member and no member
// with an equal header lies in front of it.
bool ReachableByLookup(const Scan& scan, const Member& member) {
    for (const Member& m : scan.members) {
        if (&m == &member) return member.originalSize != 0;
        if (m.originalSize == 0) return false;
        if (m.CoreName() == member.CoreName() && m.flags == member.flags &&
            m.dateTime == member.dateTime && m.originalSize == member.originalSize &&
            m.packedSize == member.packedSize) {
            return false;
        }
    }
    return false;
}

enum class Outcome { Done, Refused, Failed, Interrupted };

struct Run {
    archive::ArchiveHandle handle;
    InputFile* file;
    const Scan* scan;
    fs::path root;
    bool quiet;
};

Outcome ExtractOne(Run& run, const Member& member) {
    const std::string shown = DisplayName(member.name);
    if (auto reason = UnsafeNameReason(member.name)) {
        Say(stderr, "qvarc: " + shown + ": refused: " + *reason);
        return Outcome::Refused;
    }
    std::vector<std::string> parts = SplitStoredName(member.name);
    const std::string fileRaw = parts.back();
    parts.pop_back();
    if (SameIgnoringAsciiCase(fileRaw, archive::TempFileName)) {
        Say(stderr, "qvarc: " + shown +
                        ": refused: the name is that of the extraction's "
                        "temporary file");
        return Outcome::Refused;
    }
    Verdict verdict = VerifyMember(*run.file, member);
    if (!verdict.Sound()) {
        Say(stderr, "qvarc: " + shown + ": not extracted: " + verdict.problem);
        return Outcome::Failed;
    }

    std::vector<std::string> folderParts;
    for (const std::string& part : parts) folderParts.push_back(Utf8From1252(part));
    const std::string fileName = Utf8From1252(fileRaw);
    fs::path folder;
    if (auto reason = MakeFolders(run.root, folderParts, folder)) {
        Say(stderr, "qvarc: " + shown + ": not extracted: " + *reason);
        return Outcome::Failed;
    }
    if (auto reason = ObstacleReason(folder, {fileRaw, fileName, archive::TempFileName})) {
        Say(stderr, "qvarc: " + shown + ": not extracted: " + *reason);
        return Outcome::Failed;
    }

    // The reader's extraction names the file with the stored bytes; a name beyond ASCII bears
    // its UTF-8 form on this system, so the tool writes that member itself.
    if (!ReachableByLookup(*run.scan, member) || fileName != fileRaw) {
        std::optional<std::string> reason = WriteDirectly(*run.file, member, folder / fileName);
        if (gInterrupted) return Outcome::Interrupted;
        if (reason) {
            Say(stderr, "qvarc: " + shown + ": not extracted: " + *reason);
            return Outcome::Failed;
        }
    } else {
        if (chdir(folder.c_str()) != 0) {
            Say(stderr, "qvarc: " + shown + ": not extracted: cannot enter " + folder.string());
            return Outcome::Failed;
        }
        std::string name = member.CoreName();
        archive::ArchiveEntry entry{name.data(), member.flags, member.dateTime, member.originalSize,
                                    member.packedSize};
        bool done = archive::ExtractEntry(run.handle, entry, OnProgress);
        if (gInterrupted) {
            unlink(archive::TempFileName);  // what a stop leaves behind
            return Outcome::Interrupted;
        }
        if (!done) {
            Say(stderr, "qvarc: " + shown + ": not extracted: the file could not be written in " +
                            folder.string());
            return Outcome::Failed;
        }
    }
    if (!run.quiet) Say(stdout, "  extracted: " + shown);
    return Outcome::Done;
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

    InputFile file;
    Scan scan;
    if (int status = OpenArchiveFile(path, *parsed, file, scan); status != ExitOk) return status;

    std::error_code ec;
    fs::path root = fs::absolute(parsed->Has("directory") ? parsed->Value("directory") : ".", ec);
    if (!ec) fs::create_directories(root, ec);
    if (ec || !fs::is_directory(root)) {
        Error("cannot use output folder " + root.string() + (ec ? ": " + ec.message() : ""));
        return ExitUsage;
    }

    std::vector<const Member*> selected;
    std::vector<bool> patternUsed(patterns.size(), false);
    for (const Member& m : scan.members) {
        std::string name = m.CoreName();
        bool take = patterns.empty();
        for (size_t i = 0; i < patterns.size(); ++i) {
            if (archive::MatchName(patterns[i].c_str(), name.empty() ? nullptr : name.c_str())) {
                take = true;
                patternUsed[i] = true;
            }
        }
        if (take) selected.push_back(&m);
    }
    int status = ExitOk;
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (!patternUsed[i]) {
            Error(parsed->positional[i + 1] + ": no member matches");
            status = ExitUsage;
        }
    }

    // The archive reader reads the archive through a handle of the host layer, which takes
    // Windows paths: a name with a backslash is reached through its descriptor instead.
    int fd = -1;
    std::string hostPath = path;
    if (path.find('\\') != std::string::npos) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        hostPath = "/proc/self/fd/" + std::to_string(fd);
    }
    host::OfStruct scratch{};
    archive::ArchiveHandle handle = host::OpenFile(hostPath.c_str(), scratch, host::OfRead);
    if (handle == archive::InvalidArchive) {
        Error(path + ": cannot open");
        if (fd >= 0) close(fd);
        return ExitUsage;
    }
    archive::SetArchiveOffset(static_cast<int32_t>(scan.offset));
    archive::ResetTargetDir();

    gProgress = ProgressState{};
    gProgress.enabled = !parsed->Has("quiet") && isatty(STDERR_FILENO);
    for (const Member* m : selected) gProgress.total += std::max<int32_t>(m->originalSize, 0);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGINT, &action, &previous);

    int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Run run{handle, &file, &scan, root, parsed->Has("quiet")};
    size_t extracted = 0;
    bool interrupted = false;
    for (const Member* m : selected) {
        Outcome outcome = ExtractOne(run, *m);
        if (outcome == Outcome::Interrupted) {
            interrupted = true;
            break;
        }
        if (outcome == Outcome::Done) {
            ++extracted;
        } else {
            status = ExitBadData;
        }
        gProgress.doneBefore += std::max<int32_t>(m->originalSize, 0);
        if (gProgress.enabled) DrawProgress(gProgress.doneBefore);
    }
    ClearProgress();
    if (home >= 0) {
        if (fchdir(home) != 0) {
            // Nothing is done in the current directory after this point.
        }
        close(home);
    }
    archive::CloseArchive(handle);
    if (fd >= 0) close(fd);
    sigaction(SIGINT, &previous, nullptr);

    if (interrupted) {
        Error("interrupted; the member being written was not put in place");
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return ExitBadData;
    }
    if (!scan.Complete()) {
        Error(path + ": " + scan.Problem());
        status = ExitBadData;
    }
    if (!run.quiet) {
        std::printf("extracted %zu of %zu member%s into %s\n", extracted, selected.size(),
                    selected.size() == 1 ? "" : "s", root.string().c_str());
    }
    return status;
}

}  // namespace qvarc
