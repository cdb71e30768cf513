// SPDX-License-Identifier: MIT
// qvarc scan: the archives of this format in a tree of files, and with --deep inside the disk
// images and archives of other formats found there.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <thread>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/image.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/platform.h"
#include "tools/qvarc/report.h"

namespace qvarc {

namespace {

namespace fs = std::filesystem;

constexpr char ScanHelp[] =
    "Usage: qvarc scan [-j N] [--offset auto] [--deep] [--codepage CP|auto]\n"
    "                  [--json | --json-lines] PATH...\n"
    "Finds the archives of this format in each PATH: a file, or a folder walked with its\n"
    "subfolders in name order (a symbolic link is followed only to a file inside the tree).\n"
    "Each file is read once; an archive is looked for at byte 0 and at byte 8480, or with\n"
    "--offset auto anywhere. Each one found gives a line (or a JSON object): the file, where\n"
    "the archive starts, its members and their totals, and the member the launcher starts\n"
    "with its kind of program (dos, win16, win32, win64, other or none). Files that hold no\n"
    "archive are passed over. Exit status 0, 1 when a PATH or file could not be read, 2 when\n"
    "an archive found is damaged.\n"
    "\n"
    "  -j, --jobs N  read N files at once (default: the processors available); the output\n"
    "               keeps the walk's order\n"
    "  --offset auto  look for the archive at every position of every file\n"
    "  --deep       also look inside disk images and archives of other formats (ISO 9660,\n"
    "               zip, 7z, cab, tar, ...) through libarchive, naming a find IMAGE!/PATH;\n"
    "               list, test, info and extract take such a name. Not in the Windows build,\n"
    "               which has no libarchive\n"
    "  --codepage CP  code page of the stored names (default 1252; see qvarc list --help)\n"
    "  --json       one JSON array of the archives found (an unreadable file: \"file\" and\n"
    "               \"error\")\n"
    "  --json-lines  one JSON object per archive on a line of its own\n";

// A report of one archive found, or of a file that could not be read.
struct Find {
    std::string json;
    std::string text;
    std::string error;  // a file that could not be read
    int status = ExitOk;
};

struct ScanSettings {
    const ParsedArgs* parsed = nullptr;
    std::optional<int64_t> offset;
    uint32_t codepage = DefaultCodePage;
    bool deep = false;
};

// What one archive found says, from its open index.
Find Report(const std::string& name, const ArchiveFile& file) {
    Find f;
    const qv_archive_info& info = file.Info();
    const ArchiveFile::Sums totals = file.Totals();
    const int64_t original = totals.original, packed = totals.packed;
    JsonObject o;
    o.Text("file", name)
        .Unsigned("archive_offset", info.archive_offset)
        .Unsigned("codepage", file.CodePage())
        .Unsigned("member_count", file.Count())
        .Number("original_total", original)
        .Number("packed_total", packed)
        .Bool("complete", file.Complete());
    std::string setupText = "no setup member";
    if (info.setup_index >= 0) {
        const size_t index = static_cast<size_t>(info.setup_index);
        const qv_member m = file.Member(index);
        const char* program = qv_program_kind_name(ProgramOf(file, index));
        o.Raw("setup",
              JsonObject().Raw("name", JsonName(Utf8Name(m))).Text("program", program).Str());
        setupText = "setup " + DisplayName(Utf8Name(m)) + " (" + program + ")";
    } else {
        o.Null("setup");
    }
    f.json = o.Str();
    f.text = DisplayName(name) + ": at byte " + std::to_string(info.archive_offset) + ", " +
             std::to_string(file.Count()) + " member" + (file.Count() == 1 ? "" : "s") + ", " +
             std::to_string(original) + " bytes (" + std::to_string(packed) + " packed), " +
             setupText + (file.Complete() ? "" : ", DAMAGED: " + file.Problem());
    f.status = file.Complete() ? ExitOk : ExitBadData;
    return f;
}

// The archive of this format in `name` (a file, or IMAGE!/PATH), if there is one.
void LookAt(const std::string& name, const ScanSettings& s, std::vector<Find>& finds) {
    ArchiveFile file;
    ForgetLastError();
    QuietErrors(true);
    const int status = OpenArchiveFile(name, s.offset, s.codepage, file);
    QuietErrors(false);
    if (status == ExitOk) {
        finds.push_back(Report(name, file));
    } else if (status == ExitUsage) {
        Find f;
        f.error = LastErrorMessage();
        f.status = ExitUsage;
        f.json = JsonError(name, f.error);
        finds.push_back(f);
    }
}

// The files inside the image `path` that hold an archive: each is copied out and opened; a file
// in it that cannot be read, and an image that breaks off after its first file, are named. False
// when `path` is no image or archive libarchive reads, or holds no file.
bool LookInside(const std::string& path, const ScanSettings& s, std::vector<Find>& finds) {
    std::vector<std::string> inner;
    std::string error;
    // Only names are gathered here: each one is then read again by the name list and test take.
    const int walked = WalkImage(
        path,
        [&](const ImageEntry& e, const std::function<int64_t(void*, size_t)>&) {
            inner.push_back(e.path);
            return true;
        },
        error);
    if (inner.empty()) return false;
    for (const std::string& p : inner) LookAt(path + ImageSeparator + p, s, finds);
    if (walked != 0) {
        // A damaged image: what lies behind the break is not seen, and that is said.
        Find f;
        f.error = error;
        f.status = ExitUsage;
        f.json = JsonError(path, error);
        finds.push_back(f);
    }
    return true;
}

// Everything `path` gives: the archive in it, or with --deep, when it is a disk image or an
// archive of another format, the archives in the files inside it (an image's raw bytes may hold
// the same archives again, which --offset auto would find).
std::vector<Find> Scan(const std::string& path, const ScanSettings& s) {
    std::vector<Find> finds;
    if (s.deep && LookInside(path, s, finds)) return finds;
    LookAt(path, s, finds);
    return finds;
}

// The files below `folder` in name order, each subfolder walked where its name comes, with the
// links that lead to files inside the tree below `top`.
void Walk(const fs::path& folder, const std::string& top, std::vector<std::string>& files,
          std::vector<std::string>& bad) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, ec), end;
    if (ec) {
        bad.push_back(Utf8Of(folder) + ": " + ec.message());
        return;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    for (const fs::directory_entry& e : entries) {
        std::error_code kind;
        if (e.is_symlink(kind)) {
            const fs::path target = fs::weakly_canonical(e.path(), kind);
            const std::string t = Utf8Of(target);
            if (!kind && t.compare(0, top.size(), top) == 0 && fs::is_regular_file(target, kind))
                files.push_back(Utf8Of(e.path()));
        } else if (e.is_directory(kind)) {
            Walk(e.path(), top, files, bad);
        } else if (e.is_regular_file(kind)) {
            files.push_back(Utf8Of(e.path()));
        }
    }
}

}  // namespace

int RunScan(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(args, {{"jobs", 'j', true},
                                   {"offset", 0, true},
                                   {"deep", 0, false},
                                   {"codepage", 0, true},
                                   {"json", 0, false},
                                   {"json-lines", 0, false}});
    if (!parsed) return ExitUsage;
    if (parsed->help) {
        std::cout << ScanHelp;
        return ExitOk;
    }
    JsonMode mode;
    if (!CheckCodePage(*parsed) || !CheckJsonMode(*parsed, "scan", mode)) return ExitUsage;
    if (parsed->positional.empty()) return UsageError("scan", "scan needs a PATH");
    ScanSettings s;
    s.parsed = &*parsed;
    if (!OffsetOf(*parsed, s.offset)) return ExitUsage;
    s.codepage = CodePageOf(*parsed);
    s.deep = parsed->Has("deep");
    std::string why;
    if (s.deep && !ImagesAvailable(why)) return UsageError("scan", "--deep: " + why);
    const std::optional<unsigned> jobsGiven = JobsOf(*parsed, "scan");
    if (!jobsGiven) return ExitUsage;
    const size_t jobs = *jobsGiven;

    int status = ExitOk;
    std::vector<std::string> files, bad;
    for (const std::string& p : parsed->positional) {
        std::error_code ec;
        if (fs::is_directory(PathOf(p), ec)) {
            const std::string top = Utf8Of(fs::weakly_canonical(PathOf(p), ec)) + "/";
            Walk(PathOf(p), top, files, bad);
        } else {
            files.push_back(p);  // a file, or one that cannot be read: said when it is read
        }
    }
    for (const std::string& b : bad) {
        Error(b);
        status = ExitUsage;
    }

    // The files are read by `jobs` threads; their reports go out in the walk's order.
    std::vector<std::vector<Find>> results(files.size());
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            try {
                results[i] = Scan(files[i], s);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failureLock);
                if (!failure) failure = std::current_exception();
                next = files.size();
            }
        }
    };
    // Messages of the library's reads go to standard error as they come; the reports wait.
    std::vector<std::thread> threads;
    for (size_t t = 1; t < std::min(jobs, files.size()); ++t) threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);

    std::vector<std::string> objects;
    size_t found = 0;
    for (const std::vector<Find>& list : results) {
        for (const Find& f : list) {
            status = Worse(status, f.status);
            if (f.error.empty()) ++found;
            if (!f.error.empty()) Error(f.error);
            if (mode != JsonMode::None) {
                objects.push_back(f.json);
            } else if (f.error.empty()) {
                std::printf("%s\n", f.text.c_str());
            }
        }
    }
    if (mode == JsonMode::Document) {
        std::printf("%s\n", JsonArray(objects, true).c_str());
    } else if (mode == JsonMode::Lines) {
        PrintJsonReports(objects, mode);
    } else {
        std::printf("%zu archive%s in %zu file%s\n", found, found == 1 ? "" : "s", files.size(),
                    files.size() == 1 ? "" : "s");
    }
    return status;
}

}  // namespace qvarc
