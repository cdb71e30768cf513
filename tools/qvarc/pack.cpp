// SPDX-License-Identifier: MIT
// qvarc pack and qvarc refront: archives and installers out of files on this system.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <set>
#include <stdexcept>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/output.h"
#include "tools/qvarc/platform.h"

namespace qvarc {

namespace {

namespace fs = std::filesystem;

// More threads than this gain nothing: a batch of blocks per thread is held in memory.
constexpr unsigned MaxJobs = 256;  // as the usage error says

constexpr char PackHelp[] =
    "Usage: qvarc pack -o OUT [--installer STUB | --windows [--launcher FILE]] [--stored]\n"
    "                  [--level N] [-j N] [--codepage CP] [--follow-links] [-q] FILE...\n"
    "Writes an archive of the FILEs to OUT. A folder stands for the files beneath it. Each\n"
    "member is named by its path relative to the current directory, with \"\\\" separators,\n"
    "in Windows-1252 (or --codepage CP), and carries the file's modification time as DOS date and "
    "time. Empty\n"
    "files go behind all others, since the launcher's lookup ends at an empty member. A\n"
    "file that would grow by compression is stored as it is. Symbolic links are skipped\n"
    "with a warning unless --follow-links is given; anything but a regular file is refused.\n"
    "\n"
    "  -o, --output OUT     the file to write\n"
    "  --installer STUB     write an installer: STUB padded to 8480 bytes, then the archive\n"
    "  --windows            write an installer behind this project's Windows launcher\n"
    "  --launcher FILE      the Windows launcher for --windows (default: qvlaunch-x86_64.exe\n"
    "                       beside qvarc)\n"
    "  --stored             store the files as they are instead of compressing them\n"
    "  --level N            compression effort from 0 to 9 (default 6)\n"
    "  -j, --jobs N         compress on N threads (default: the processors available); the\n"
    "                       archive is the same whatever N\n"
    "  --codepage CP        code page to store the names in: 437, 850, 852, 866, 932, 1250,\n"
    "                       1251 or 1252 (the default)\n"
    "  --follow-links       pack what symbolic links point to, in folders and as FILEs\n"
    "  -q, --quiet          no line per file and no progress line\n"
    "  --progress WHEN      the progress line: auto (on a terminal; the default), always,\n"
    "                       never\n";

constexpr char RefrontHelp[] =
    "Usage: qvarc refront [--launcher FILE | --win16] INSTALLER -o OUT\n"
    "Writes OUT: this project's Windows launcher (x86-64, padded to 8480 bytes) followed by\n"
    "INSTALLER's archive from byte 8480, byte for byte. INSTALLER must hold an archive at\n"
    "byte 8480.\n"
    "\n"
    "  -o, --output OUT  the file to write\n"
    "  --launcher FILE   the launcher to put in front (default: qvlaunch-x86_64.exe beside\n"
    "                    qvarc)\n"
    "  --win16           put the 16-bit launcher in front (qvlaunch-win16.exe beside qvarc),\n"
    "                    for Windows 3.1 in 386 enhanced mode, Windows 9x and 32-bit Windows\n";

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
    Error("warning: " + name +
          ": skipped: a symbolic link (--follow-links packs what it points to)");
}

// Collects the files named by `arg`, a folder standing for the files beneath it in name order.
// Without `followLinks` a symbolic link, named or in a folder, is skipped with a warning.
// Returns false after a message when one of them cannot be taken.
bool Collect(const std::string& arg, const fs::path& output, uint32_t codepage, bool followLinks,
             std::vector<Input>& inputs, std::set<std::string>& seen) {
    fs::path given = PathOf(arg);
    if (given.is_absolute()) {
        Error(arg + ": refused: give a path relative to the current directory");
        return false;
    }
    fs::path relative = given.lexically_normal();
    if (!relative.empty() && relative.filename().empty()) relative = relative.parent_path();
    for (const fs::path& part : relative) {
        if (part == "..") {
            Error(arg + ": refused: the path leaves the current directory");
            return false;
        }
    }
    std::error_code ec;
    // A folder named with a trailing "/" is the folder, whatever the link that leads to it.
    const bool named = !given.has_filename();
    const fs::file_status own = fs::symlink_status(given, ec);
    if (!ec && fs::is_symlink(own) && !followLinks && !named) {
        SkippedLink(arg);
        return true;
    }
    fs::file_status status = fs::status(given, ec);
    if (ec || !fs::exists(status)) {
        Error(arg + ": " + (ec ? ec.message() : "no such file"));
        return false;
    }
    std::vector<fs::path> files, links;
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
            if (it->is_regular_file(ec)) files.push_back(it->path());
        }
        std::sort(links.begin(), links.end());
        for (const fs::path& link : links) SkippedLink(Utf8Of(link));
        std::sort(again.begin(), again.end());
        for (const fs::path& folder : again)
            Error("warning: " + Utf8Of(folder) + ": skipped: a link to a folder walked already");
        if (ec) {
            Error(arg + ": " + ec.message());
            return false;
        }
        std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(status)) {
        files.push_back(given);
    } else {
        Error(arg + ": refused: not a regular file or folder");
        return false;
    }
    bool ok = true;
    for (const fs::path& f : files) {
        // A folder's walk passes over the archive being written; a file named as such is refused
        // when the output is made.
        if (f != given && fs::equivalent(f, output, ec)) continue;
        fs::path name = f.lexically_normal();
        if (name == "." || name.empty()) continue;
        std::string why, shown;
        std::optional<std::string> stored = StoredNameOf(name, codepage, shown, why);
        if (!stored) {
            Error(Utf8Of(f) + ": refused: " + why);
            ok = false;
            continue;
        }
        if (!seen.insert(*stored).second) continue;  // named twice
        inputs.push_back({f, *stored, shown});
    }
    return ok;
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
                                   {"follow-links", 0, false}});
    if (!parsed) return ExitUsage;  // ParseArgs said why
    if (parsed->help) {
        std::cout << PackHelp;
        return ExitOk;
    }
    if (!CheckCodePage(*parsed) || !ProgressWanted(*parsed)) return ExitUsage;
    if (!parsed->Has("output") || parsed->Value("output").empty()) {
        return UsageError("pack", "pack needs -o OUT");
    }
    if (parsed->positional.empty()) return UsageError("pack", "pack needs at least one FILE");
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
    unsigned jobs = ProcessorsAvailable();
    if (parsed->Has("jobs")) {
        const std::string text = parsed->Value("jobs");
        char* end = nullptr;
        const unsigned long n = std::strtoul(text.c_str(), &end, 10);
        if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || n < 1 ||
            n > MaxJobs) {
            return UsageError("pack", "--jobs takes a number from 1 to 256");
        }
        jobs = static_cast<unsigned>(n);
    }
    if (jobs > MaxJobs) jobs = MaxJobs;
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

    std::vector<Input> inputs;
    std::set<std::string> seen;
    bool ok = true;
    const uint32_t codepage = CodePageOf(*parsed);
    const bool followLinks = parsed->Has("follow-links");
    for (const std::string& arg : parsed->positional)
        ok = Collect(arg, output, codepage, followLinks, inputs, seen) && ok;
    if (!ok) {
        Error("nothing written");
        return ExitUsage;
    }
    if (inputs.empty()) {
        Error("no files to pack; nothing written");
        return ExitUsage;
    }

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
    for (const Input& in : inputs) {
        std::error_code sizeError;
        const uintmax_t size = fs::file_size(in.path, sizeError);
        if (!sizeError) inputTotal += static_cast<int64_t>(size);
    }
    Progress progress(
        quiet ? 0 : inputTotal,
        ProgressWanted(*parsed).value_or(false));  // on a terminal: the bytes read of all files
    for (bool emptyPass : {false, true}) {
        for (const Input& in : inputs) {
            // What was looked at may have been swapped since: the file opened is checked.
            InputDescriptor file;
            std::string why;
            file.fd = OpenInputFile(Utf8Of(in.path), followLinks, why);
            file.progress = &progress;
            if (file.fd < 0) {
                progress.Clear();
                const bool refused = errno == ELOOP || errno == EINVAL;
                Error(Utf8Of(in.path) + (refused ? ": refused: " : ": cannot read: ") + why +
                      "; nothing written");
                return ExitUsage;
            }
            FileFacts info;
            if (!FactsOf(file.fd, info)) {
                progress.Clear();
                Error(Utf8Of(in.path) + ": cannot read: " + std::strerror(errno) +
                      "; nothing written");
                return ExitUsage;
            }
            if ((info.size == 0) != emptyPass) continue;
            if (info.size > 0x7FFFFFFF) {
                progress.Clear();
                Error(Utf8Of(in.path) + ": refused: larger than 2147483647 bytes; nothing written");
                return ExitUsage;
            }
            qv_member_spec spec;
            qv_member_spec_init(&spec);
            spec.name = in.stored.data();
            spec.name_size = in.stored.size();
            spec.name_encoding = QV_NAME_RAW;
            if (qv_unix_to_dos(info.modified, 1, &spec.dos_datetime) != QV_OK)
                throw std::invalid_argument("time not representable");
            spec.level = parsed->Has("stored") ? QV_LEVEL_STORE : level;
            const qv_reader reader{&file, InputDescriptor::ReadAt, nullptr, info.size};
            qv_written_member written{};
            if (qv_error e = qv_writer_add_reader(w.writer, &spec, &reader, &written); e != QV_OK) {
                if (e == QV_ERR_NO_MEMORY) throw std::bad_alloc();
                std::string detail = qv_writer_error_detail(w.writer);
                if (e == QV_ERR_READ) {
                    progress.Clear();
                    Error(Utf8Of(in.path) + ": cannot read; nothing written");
                } else {
                    progress.Clear();
                    Error(Utf8Of(in.path) + ": " + (detail.empty() ? qv_error_message(e) : detail) +
                          "; nothing written");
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
                packedCount == 1 ? "" : "s", Utf8Of(output).c_str(),
                static_cast<unsigned long long>(originalTotal),
                static_cast<unsigned long long>(packedTotal),
                Ratio(packedTotal, originalTotal).c_str());
    return ExitOk;
}

int RunRefront(const std::vector<std::string>& args) {
    auto parsed =
        ParseArgs(args, {{"output", 'o', true}, {"launcher", 0, true}, {"win16", 0, false}});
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
    const std::string given = parsed->Has("win16")
                                  ? (fs::path(ProgramDir()) / "qvlaunch-win16.exe").string()
                                  : parsed->Value("launcher");

    std::error_code missing;
    if (parsed->Has("win16") && !fs::exists(given, missing)) {
        Error("the 16-bit launcher was not built: " + given +
              " is missing. Build it with nasm installed (Debian package nasm) and "
              "QV_WINDOWS=ON, or name a launcher with --launcher FILE");
        return ExitUsage;
    }
    std::vector<uint8_t> launcher;
    if (!LoadLauncher(given, launcher)) return ExitUsage;

    ArchiveFile file;
    if (int status = OpenArchiveFile(path, int64_t{QV_INSTALLER_OFFSET}, 0, file); status != ExitOk)
        return status;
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
    for (uint64_t at = QV_INSTALLER_OFFSET; at < size;) {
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
    std::printf("wrote %s: the Windows launcher and %zu member%s\n", Utf8Of(output).c_str(),
                file.Count(), file.Count() == 1 ? "" : "s");
    return ExitOk;
}

}  // namespace qvarc
