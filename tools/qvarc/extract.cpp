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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/image.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/output.h"
#include "tools/qvarc/patterns.h"
#include "tools/qvarc/platform.h"

namespace qvarc {

namespace {

namespace fs = std::filesystem;

constexpr char ExtractHelp[] =
    "Usage: qvarc extract [OPTION...] FILE... [PATTERN...]\n"
    "Extracts the members of the archive in each FILE (\"-\": standard input), or those a\n"
    "PATTERN selects, into DIR (default: the current directory), keeping each member's folders\n"
    "and its stored date and time. Leading arguments that hold an archive (where --offset\n"
    "says), or are files named as archives are (.exe, .qva, .bin), are archives; the first\n"
    "other one starts the patterns. Such a name that does not exist and selects no member is\n"
    "said to be missing (\"DISK2.EXE: no such file\"). With several archives each gets a\n"
    "heading. A run that extracts nothing makes no folder.\n"
    "A FILE inside a disk image or an archive of another format is named IMAGE!/PATH (as\n"
    "qvarc scan --deep names it).\n"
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
    "  --offset N        byte N (0x... hexadecimal) starts the archive (default: byte 0 or 8480;\n"
    "                    auto: searched for anywhere)\n"
    "  --codepage CP     code page of the stored names: a number or name (see qvarc list\n"
    "                    --help), or auto; default 1252\n"
    "  -d, --directory DIR  the folder to extract into; made when missing\n"
    "  -x, --exclude PATTERN  leave out the members PATTERN selects (may be repeated)\n"
    "  --launcher-rules  match the PATTERNs by the launcher's own name rule instead: case\n"
    "                    does not count, a pattern without \"\\\" is compared with the file-name\n"
    "                    part, a base or extension of exactly \"*\" matches any, and a pattern\n"
    "                    without \".\" matches every member\n"
    "  -L, --lowercase   write names in lower case\n"
    "  -j, --junk-paths  write every member into DIR itself, without its folders\n"
    "  --strip-components N  leave out the first N folders of each name; a member with no\n"
    "                    more than N parts is skipped and counted\n"
    "  --into-folders    each archive into a folder of its own, DIR/STEM, STEM its file name\n"
    "                    without the extension\n"
    "  --collisions POLICY  what becomes of an existing file: overwrite (replaced once its\n"
    "                    member is whole), keep (left as it is and named), rename (the member\n"
    "                    is written beside it as \"NAME (2).EXT\"), ask ([y]es, [n]o, [A]ll,\n"
    "                    [N]one). Default: ask on a terminal; off one keep, and then a kept\n"
    "                    file makes the exit status 1\n"
    "  -n, --no-overwrite  --collisions keep\n"
    "  -f, --force       --collisions overwrite\n"
    "  --progress WHEN   the progress line: auto (on a terminal; the default), always, never\n"
    "  -p, --pipe        write the selected members' bytes to standard output, nothing to disk\n"
    "  --keep-broken     write a damaged member all the same, with the bytes that decoded\n"
    "                    soundly before its fault, under its own name; it is named as broken\n"
    "                    and the exit status is 2 (without it nothing of it is written)\n"
    "  --front FILE      also write the bytes before the archive (the original front, kept\n"
    "                    bit for bit before a refront) to FILE\n"
    "  --trailing FILE   also write the bytes behind the archive's terminator to FILE\n"
    "  --jobs N          extract on N threads (default: the processors available); the\n"
    "                    files, messages and exit status are those of one thread, and a run\n"
    "                    that asks before replacing uses one\n"
    "  -q, --quiet       no progress bar and no line per member\n";

// ---- progress ----------------------------------------------------------------------------

volatile std::sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) {
    gInterrupted = 1;
}

constexpr int BarWidth = 30;      // the bar's width where the line has room for it
constexpr int NarrowestBar = 10;  // below this the line goes without a bar
// "100%  1023.9 MiB of 1023.9 MiB, 1023.9 MiB/s, 999:59 left" and a little more.
constexpr int LongestText = 60;

// What becomes of a file that exists where a member goes.
enum class Collisions { Overwrite, Keep, Rename, Ask };

// The state of one run, handed to the library's callbacks.
struct Run {
    Collisions policy = Collisions::Keep;
    bool all = false;   // "A": replace the rest without asking (of every later archive too)
    bool none = false;  // "N": keep the rest
    size_t kept = 0;    // existing files kept
    size_t replaced = 0;
    std::vector<bool> replacing;   // by member index: the existing file is being replaced
    std::vector<size_t> toRename;  // positions in the run's list of members kept for a new name
    std::vector<size_t> position;  // by member index: its position in the run's list
    std::chrono::steady_clock::time_point start;
    const ArchiveFile* file = nullptr;
    bool quiet = false;
    StatusLine* line = nullptr;  // the progress line, when drawn
    int64_t total = 0;           // bytes of every member of the run
    int64_t doneBefore = 0;      // bytes of the members already handled
    int lastPermille = -1;
    size_t extracted = 0;
    bool failed = false;    // a member damaged or refused
    bool ioFailed = false;  // a member whose file could not be made or written
    bool interrupted = false;
    bool outOfMemory = false;
    bool keepBroken = false;  // damaged members are written with their sound bytes

    bool Bar() const { return line != nullptr && line->On(); }

    void ClearBar() {
        if (line != nullptr) line->Clear();
        lastPermille = -1;
    }

    void DrawBar(int64_t done) {
        int64_t all = std::max<int64_t>(total, 1);
        done = std::clamp<int64_t>(done, 0, all);
        int permille = static_cast<int>(done * 1000 / all);
        if (permille == lastPermille) return;
        lastPermille = permille;
        char share[16];
        std::snprintf(share, sizeof share, "%3d%%  ", permille / 10);
        const std::string text = share + RateAndTimeLeft(done, total, start);
        // "[" bar "] " before the text, as wide as the line leaves room for beside the longest
        // text, so that it keeps its width while the text grows.
        const int room = std::min(BarWidth, StatusLine::Columns() - LongestText - 3);
        if (room < NarrowestBar) {
            line->Draw(text);
            return;
        }
        const int filled = permille * room / 1000;
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(room - filled), '.');
        line->Draw("[" + bar + "] " + text);
    }

    // Prints a line of the run's own, keeping the progress bar below it.
    void Say(std::FILE* stream, const std::string& text) {
        ClearBar();
        if (stream == stderr) std::fflush(stdout);
        std::fputs(text.c_str(), stream);
        std::fputc('\n', stream);
        if (stream == stderr || Bar()) std::fflush(stream);
    }
};

int OnProgress(void* user, uint64_t done, uint64_t /*total*/) {
    auto* run = static_cast<Run*>(user);
    if (run->Bar()) run->DrawBar(run->doneBefore + static_cast<int64_t>(done));
    return gInterrupted != 0;  // Ctrl-C stops the member being written at its next block
}

// Says what became of member `index`, `detail` the library's word on a failure; nonzero stops
// the run. Called in the order of the run's list, on the thread that drew the progress bar.
int MemberDone(Run* run, size_t index, const char* path, qv_error result,
               const std::string& detail) {
    if (result == QV_ERR_NO_MEMORY) {
        run->outOfMemory = true;
        return 1;
    }
    const qv_member m = run->file->Member(index);
    const std::string shown = DisplayName(Utf8Name(m));
    if (result == QV_OK) {
        ++run->extracted;
        const bool replaced = index < run->replacing.size() && run->replacing[index];
        if (replaced) ++run->replaced;
        if (!run->quiet)
            run->Say(stdout, (replaced ? "  replaced: " : "  extracted: ") + DisplayName(path));
    } else if (result == QV_ERR_STOPPED && gInterrupted) {
        run->interrupted = true;
        return 1;
    } else if (result == QV_ERR_EXISTS && detail.rfind("a file of that name exists", 0) == 0) {
        if (run->policy == Collisions::Rename && index < run->position.size()) {
            run->toRename.push_back(run->position[index]);
            return gInterrupted != 0;  // written under a new name afterwards
        }
        ++run->kept;
        if (!run->quiet) run->Say(stdout, "  kept existing: " + DisplayName(path));
    } else {
        // A file that cannot be made or written is the system's failure, not the archive's; a
        // link, file or folder in the member's way is a refusal like an unsafe name.
        const bool damage =
            result == QV_ERR_TRUNCATED || result == QV_ERR_NEGATIVE_SIZE ||
            (result >= QV_ERR_BLOCK_TOO_LONG && result <= QV_ERR_PAST_ORIGINAL_SIZE);
        if (run->keepBroken && damage) {
            run->failed = true;
            run->Say(stderr, "qvarc: " + shown + ": BROKEN, written as " + DisplayName(path) +
                                 " with the bytes before the fault: " + DisplayName(detail));
            run->doneBefore += std::max<int32_t>(m.original_size, 0);
            return gInterrupted != 0;
        }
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
    if (run->Bar()) run->DrawBar(run->doneBefore);
    return gInterrupted != 0;
}

int OnMemberDone(void* user, size_t index, const char* path, qv_error result) {
    auto* run = static_cast<Run*>(user);
    return MemberDone(run, index, path, result, result == QV_OK ? "" : run->file->Detail());
}

// Asks on the terminal whether to replace `path`: 1 to replace, 0 to keep it.
int Ask(Run& run, const char* path) {
    run.ClearBar();
    const auto asked = std::chrono::steady_clock::now();
    int replace = 0;
    for (;;) {
        std::fflush(stdout);
        std::fprintf(stderr, "replace %s? [y]es, [n]o, [A]ll, [N]one: ", DisplayName(path).c_str());
        std::fflush(stderr);
        std::string answer;
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') answer += static_cast<char>(c);
        if (c == EOF && answer.empty()) {
            std::fputs("\n", stderr);
            run.none = true;  // nobody to ask any more: keep what is there
            break;
        }
        if (answer == "y" || answer == "Y" || answer == "yes") {
            replace = 1;
            break;
        }
        if (answer == "n" || answer == "no") break;
        if (answer == "A") {
            run.all = true;
            replace = 1;
            break;
        }
        if (answer == "N") {
            run.none = true;
            break;
        }
    }
    // The time spent waiting for an answer is no time of the extraction's.
    run.start += std::chrono::steady_clock::now() - asked;
    return replace;
}

int OnReplace(void* user, size_t index, const char* path) {
    auto* run = static_cast<Run*>(user);
    int replace = 0;
    if (run->policy == Collisions::Overwrite || run->all)
        replace = 1;
    else if (run->policy == Collisions::Ask && !run->none)
        replace = Ask(*run, path);
    if (replace != 0 && index < run->replacing.size()) run->replacing[index] = true;
    return replace;
}

// ---- extraction on several threads -------------------------------------------------------
//
// The run's list is cut into runs of neighbouring members; each thread takes the next one and
// extracts it from the one archive object through an extraction context of its own (which holds
// what one extraction at a time writes: buffers, the failure's detail), into the same folder
// handle. What became of each member is kept by its
// position, and the calling thread says it in the order of the list as soon as the members
// before it are done, so that the messages, the counts and the exit status are those of one
// thread. Only the answers to "replace?" depend on what came before: a run that asks keeps to
// one thread.

// What became of one member, from the thread that wrote it to the one that says it.
struct Outcome {
    std::string path;
    std::string detail;
    qv_error result = QV_OK;
    bool replaced = false;
    bool done = false;
};

struct Pool {
    Run* run = nullptr;
    OutputFolder* folder = nullptr;
    qv_dir_options options{};  // the run's, members and paths those of the whole list
    std::vector<Outcome> outcomes;
    size_t stretch = 1;        // members in one piece of work
    std::vector<bool> clears;  // by piece: it is the first to write into one of its folders
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    unsigned running = 0;      // threads still at work
    size_t awaited = 0;        // the position the calling thread waits for
    qv_error failure = QV_OK;  // no memory
};

// One thread's view: its extraction context and the pool.
struct Worker {
    Pool* pool = nullptr;
    qv_extractor* extractor = nullptr;
    unsigned id = 0;
};

int OnWorkerReplace(void* user, size_t index, const char*) {
    auto* worker = static_cast<Worker*>(user);
    const int replace = worker->pool->run->policy == Collisions::Overwrite ? 1 : 0;
    worker->pool->outcomes[worker->pool->run->position[index]].replaced = replace != 0;
    return replace;
}

int OnWorkerProgress(void* user, uint64_t, uint64_t) {
    return static_cast<Worker*>(user)->pool->stop.load() || gInterrupted != 0;
}

int OnWorkerDone(void* user, size_t index, const char* path, qv_error result) {
    auto* worker = static_cast<Worker*>(user);
    Pool& pool = *worker->pool;
    Outcome& o = pool.outcomes[pool.run->position[index]];
    o.path = path;
    o.result = result;
    if (result != QV_OK) o.detail = qv_extractor_error_detail(worker->extractor);
    bool awaited;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        o.done = true;
        awaited = &o == &pool.outcomes[pool.awaited];
    }
    // The calling thread is woken only for the member it waits for, not for every one.
    if (awaited) pool.changed.notify_one();
    return pool.stop.load() || gInterrupted != 0;
}

void Work(Worker& worker) {
    Pool& pool = *worker.pool;
    qv_dir_options options = pool.options;
    options.user = &worker;
    options.replace = OnWorkerReplace;
    options.progress = OnWorkerProgress;
    options.done = OnWorkerDone;
    qv_error failure = QV_OK;
    while (!pool.stop.load()) {
        const size_t first = pool.next.fetch_add(pool.stretch);
        if (first >= pool.options.member_count) break;
        options.members = pool.options.members + first;
        options.paths = pool.options.paths + first;
        options.member_count = std::min(pool.stretch, pool.options.member_count - first);
        // What a killed run left is cleared once per folder, by the piece that reaches it
        // first (a file that another thread is writing meanwhile is too young to be taken).
        const bool clear = pool.clears[first / pool.stretch];
        if (pool.folder->Extract(worker.extractor, options, worker.id, clear) == QV_ERR_NO_MEMORY) {
            failure = QV_ERR_NO_MEMORY;
            pool.stop = true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        --pool.running;
        if (failure != QV_OK) pool.failure = failure;
    }
    pool.changed.notify_one();
}

// Extracts the run's members on `jobs` threads as `options` says; the calling thread says what
// became of each, in order. Nothing when no thread could be started.
std::optional<qv_error> ExtractOnThreads(OutputFolder& folder, const ArchiveFile& file,
                                         const qv_dir_options& options, unsigned jobs, Run& run) {
    Pool pool;
    pool.run = &run;
    pool.folder = &folder;
    pool.options = options;
    pool.outcomes.resize(options.member_count);
    // Pieces large enough that each call's walk over its folders is shared by many members,
    // small enough that the threads end together.
    pool.stretch = std::clamp<size_t>(options.member_count / (size_t{jobs} * 16), 1, 256);
    pool.clears.assign((options.member_count + pool.stretch - 1) / pool.stretch, false);
    std::set<std::string> folders;
    for (size_t k = 0; k < options.member_count; ++k) {
        const std::string path = options.paths[k];
        for (size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (folders.insert(path.substr(0, slash)).second) pool.clears[k / pool.stretch] = true;
        }
    }

    // A context per thread, and one for the calling thread's second tries ("again" below).
    std::vector<Worker> workers(jobs + 1);
    auto closeAll = [&] {
        for (Worker& done : workers) qv_extractor_close(done.extractor);
    };
    for (unsigned w = 0; w <= jobs; ++w) {
        workers[w].pool = &pool;
        workers[w].id = w;
        if (const qv_error e = qv_extractor_open(file.Handle(), &workers[w].extractor);
            e != QV_OK) {
            closeAll();
            return e;
        }
    }
    Worker& again = workers.back();
    std::vector<std::thread> threads;
    // Fewer threads where the system refuses some; none at all: the caller's one. Held while
    // the threads start, so that none ends before they are counted.
    std::unique_lock<std::mutex> starting(pool.mutex);
    for (unsigned w = 0; w < jobs; ++w) {
        Worker& worker = workers[w];
        try {
            threads.emplace_back(Work, std::ref(worker));
        } catch (const std::system_error&) {
            break;
        }
    }
    pool.running = static_cast<unsigned>(threads.size());
    starting.unlock();
    if (threads.empty()) {
        closeAll();
        return std::nullopt;
    }

    size_t said = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(pool.mutex);
        pool.awaited = std::min(said, pool.outcomes.size() - 1);
        pool.changed.wait(lock, [&] {
            return (said < pool.outcomes.size() && pool.outcomes[said].done) || pool.running == 0;
        });
        // Every member done before the first that is not is said now, outside the lock.
        size_t ready = said;
        while (ready < pool.outcomes.size() && pool.outcomes[ready].done) ++ready;
        const bool ended = pool.running == 0;
        lock.unlock();
        for (; said < ready && !pool.stop.load(); ++said) {
            Outcome& o = pool.outcomes[said];
            if (o.result == QV_ERR_OPEN || o.result == QV_ERR_WRITE) {
                // A folder that another thread made for a member that failed is removed once
                // empty, and may take with it the folder this member was just going into: a
                // member that could not be made or written is tried again alone, so that only
                // what one thread would meet is said.
                qv_dir_options one = options;
                one.user = &again;
                one.replace = OnWorkerReplace;
                one.progress = OnWorkerProgress;
                one.done = OnWorkerDone;
                one.members = options.members + said;
                one.paths = options.paths + said;
                one.member_count = 1;
                // (A slot of its own for the ending signal: `again` is the last worker.)
                if (folder.Extract(again.extractor, one, again.id, false) == QV_ERR_NO_MEMORY)
                    pool.failure = QV_ERR_NO_MEMORY;
            }
            const size_t index = options.members[said];
            run.replacing[index] = o.replaced;
            if (pool.failure == QV_ERR_NO_MEMORY ||
                MemberDone(&run, index, o.path.c_str(), o.result, o.detail) != 0)
                pool.stop = true;
        }
        if (pool.stop.load() || (ended && said >= ready)) break;
    }
    pool.stop = true;
    for (std::thread& t : threads) t.join();
    closeAll();
    return pool.failure;
}

// Where each chosen member goes: its stored name in UTF-8 as folders, without its first `strip`
// parts (a member with no more parts is taken out of `selected`), lower-cased with -L, its
// file-name part alone with -j, and a numbered name when an earlier member took the same one
// (compared without case, as Windows and macOS file systems do); each such member is named with
// the one before it and the names both are written as.
std::vector<std::string> TargetPaths(const ArchiveFile& file, std::vector<size_t>& selected,
                                     bool lower, bool junk, size_t strip) {
    std::vector<std::string> names;
    names.reserve(selected.size());
    std::vector<size_t> kept;
    for (size_t index : selected) {
        const qv_member m = file.Member(index);
        std::string name(m.name_utf8, m.name_utf8_size);
        std::replace(name.begin(), name.end(), '\\', '/');
        size_t from = 0;
        for (size_t part = 0; part < strip && from != std::string::npos; ++part) {
            from = name.find('/', from);
            if (from != std::string::npos) ++from;
        }
        if (from == std::string::npos || from >= name.size()) continue;
        name = name.substr(from);
        if (junk) name = name.substr(name.rfind('/') + 1);
        if (lower) name = LowerCase(name);
        names.push_back(std::move(name));
        kept.push_back(index);
    }
    selected = std::move(kept);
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

// Copies `count` bytes of the archive's file from `from` into a new file at `target`, made as pack
// makes its output (a new name, renamed into place once whole).
int CopyBytes(const std::string& path, const ArchiveFile& file, uint64_t from, uint64_t count,
              const std::string& target) {
    std::vector<FileId> inputs;
    if (FileId id; IdentifyDescriptor(file.Descriptor(), id)) inputs.push_back(id);
    OutputFile out;
    std::string error;
    if (!out.Create(target, inputs, error)) {
        Error(error);
        return ExitUsage;
    }
    std::vector<uint8_t> piece(1 << 20);
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, piece.size()));
        const int64_t got = ReadAt(file.Descriptor(), piece.data(), n, from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            Error(path + ": cannot read" +
                  (got < 0 ? std::string(": ") + std::strerror(errno) : ""));
            return ExitUsage;
        }
        if (!out.Write(piece.data(), static_cast<size_t>(got))) {
            Error(target + ": cannot write: " + std::strerror(errno));
            return ExitUsage;
        }
        from += static_cast<uint64_t>(got);
        count -= static_cast<uint64_t>(got);
    }
    if (!out.Commit(error)) {
        Error(error);
        return ExitUsage;
    }
    return ExitOk;
}

// --front FILE: the bytes before the archive; --trailing FILE: those behind its terminator.
int KeepSurroundings(const std::string& path, const ArchiveFile& file, const ParsedArgs& parsed) {
    const qv_archive_info& info = file.Info();
    if (parsed.Has("front")) {
        if (int s = CopyBytes(path, file, 0, info.archive_offset, parsed.Value("front"));
            s != ExitOk)
            return s;
    }
    if (parsed.Has("trailing")) {
        if (!file.Complete()) {
            Error(path + ": " + file.Problem() +
                  ": the archive has no end to keep the bytes behind");
            return ExitBadData;
        }
        if (int s = CopyBytes(path, file, info.stop_offset, info.trailing_bytes,
                              parsed.Value("trailing"));
            s != ExitOk)
            return s;
    }
    return ExitOk;
}

struct ExtractSettings {
    const ParsedArgs* parsed = nullptr;
    std::vector<std::string> patterns;
    bool quiet = false;
    bool pipe = false;
    bool progress = false;
    Collisions policy = Collisions::Keep;
    bool chosen = false;  // the policy is the user's (-n, -f, --collisions): no kept file fails
    size_t strip = 0;
    unsigned jobs = 1;  // threads that extract
};

// The file name of an archive's path without its extension, for --into-folders.
std::string FolderStem(const std::string& path) {
    if (path == "-") return "stdin";
    std::string stem = Utf8Of(PathOf(path).stem());
    return stem.empty() || stem == "." || stem == ".." ? "archive" : stem;
}

// The first name beside `path` that is free in `root`: "NAME (2).EXT", "NAME (3).EXT" ...
std::string FreeNameBeside(const fs::path& root, const std::string& path, unsigned& next) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && dot != 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string base = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : "";
    for (;; ++next) {
        std::string candidate = base + " (" + std::to_string(next) + ")" + extension;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(root / PathOf(candidate), ec))) return candidate;
    }
}

// Writes the members that --collisions rename kept out of their taken names beside them. A name
// taken meanwhile is tried again with the next number.
qv_error ExtractRenamed(OutputFolder& folder, const ArchiveFile& file, qv_dir_options options,
                        const fs::path& root, const std::vector<size_t>& selected,
                        const std::vector<std::string>& paths, Run& run) {
    constexpr int Attempts = 16;
    for (int attempt = 0; attempt < Attempts && !run.toRename.empty(); ++attempt) {
        std::vector<size_t> members;
        std::vector<std::string> newPaths;
        for (size_t k : run.toRename) {
            unsigned next = 2;
            members.push_back(selected[k]);
            newPaths.push_back(FreeNameBeside(root, paths[k], next));
        }
        run.toRename.clear();
        std::vector<const char*> pointers;
        for (const std::string& p : newPaths) pointers.push_back(p.c_str());
        options.members = members.data();
        options.member_count = members.size();
        options.paths = pointers.data();
        // A name taken since it was looked at comes back into run.toRename, and is tried again.
        qv_dir_report report{};
        const qv_error result = folder.Extract(file.Handle(), options, report);
        if (result == QV_ERR_NO_MEMORY || run.outOfMemory || run.interrupted || gInterrupted)
            return result;
    }
    return QV_OK;
}

// Makes the folder the user names with its parents where missing (it is the user's: everything
// below it is made by the library relative to its handle) and opens it.
bool OpenOutput(const fs::path& root, OutputFolder& folder) {
    std::error_code ec;
    fs::create_directories(root, ec);
    std::string why;
    if (ec || !folder.Open(Utf8Of(root), why)) {
        Error("cannot use output folder " + DisplayName(Utf8Of(root)) + ": " +
              (ec ? ec.message() : why));
        return false;
    }
    return true;
}

// The answers "A" and "N" hold for the rest of the run, the later archives included.
struct Answers {
    bool all = false, none = false;
};

int ExtractArchive(const std::string& path, const ExtractSettings& settings, Answers& answers) {
    const ParsedArgs& parsed = *settings.parsed;
    MemberFilter filter(settings.patterns, parsed.Values("exclude"), parsed.Has("launcher-rules"),
                        CodePageOf(parsed));
    if (!filter.Problem().empty()) return UsageError("extract", filter.Problem());

    ArchiveFile file;
    if (int status = OpenArchiveFile(path, parsed, file); status != ExitOk) return status;

    if (int kept = KeepSurroundings(path, file, parsed); kept != ExitOk) return kept;
    // Where --offset auto found the archive; on standard error when standard output is data.
    if (parsed.Value("offset") == "auto" && !parsed.Has("quiet")) {
        std::fflush(stdout);
        std::fprintf(settings.pipe ? stderr : stdout, "archive found at byte %llu\n",
                     static_cast<unsigned long long>(file.Info().archive_offset));
    }

    std::vector<size_t> selected;
    std::vector<bool> patternUsed(filter.IncludeCount(), false);
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        if (filter.Takes(StoredName(m), Utf8Name(m), patternUsed)) selected.push_back(i);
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

    const size_t chosen = selected.size();
    const std::vector<std::string> paths = TargetPaths(file, selected, parsed.Has("lowercase"),
                                                       parsed.Has("junk-paths"), settings.strip);
    const size_t stripped = chosen - selected.size();
    int64_t total = 0;
    for (size_t index : selected) total += std::max<int32_t>(file.Member(index).original_size, 0);

    std::error_code ec;
    fs::path root =
        fs::absolute(PathOf(parsed.Has("directory") ? parsed.Value("directory") : "."), ec);
    if (parsed.Has("into-folders")) root /= PathOf(FolderStem(path));
    // A run that extracts nothing makes no folder.
    OutputFolder folder;
    if (!selected.empty() && (ec || !OpenOutput(root, folder))) {
        if (ec) Error("cannot use output folder: " + ec.message());
        return ExitUsage;
    }

    StatusLine line(settings.progress && !settings.quiet);
    Run run;
    run.file = &file;
    run.quiet = settings.quiet;
    run.line = &line;
    run.total = total;
    run.policy = settings.policy;
    run.replacing.assign(file.Count(), false);
    run.position.assign(file.Count(), 0);
    for (size_t k = 0; k < selected.size(); ++k) run.position[selected[k]] = k;
    run.keepBroken = parsed.Has("keep-broken");
    run.all = answers.all;
    run.none = answers.none;
    run.start = std::chrono::steady_clock::now();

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
    // Every existing file is put to the policy, so that each one is named as kept or replaced.
    options.overwrite = QV_OVERWRITE_NEVER;
    options.members = selected.data();
    options.member_count = selected.size();
    options.paths = pathPointers.data();
    options.replace = OnReplace;
    options.progress = OnProgress;
    options.done = OnMemberDone;
    options.user = &run;
    options.keep_broken = run.keepBroken ? 1 : 0;
    qv_dir_report report{};
    // No member chosen is no call: the library takes an empty list as "all of them".
    // A run that asks keeps to one thread, and so does one with too few members to share out.
    const unsigned jobs = run.policy == Collisions::Ask
                              ? 1
                              : static_cast<unsigned>(std::min<size_t>(
                                    {settings.jobs, selected.size() / 2, MaxExtractWorkers - 1}));
    std::optional<qv_error> threaded;
    if (!selected.empty() && jobs > 1)
        threaded = ExtractOnThreads(folder, file, options, jobs, run);
    qv_error result = threaded           ? *threaded
                      : selected.empty() ? QV_OK
                                         : folder.Extract(file.Handle(), options, report);
    if (result != QV_ERR_NO_MEMORY && !run.toRename.empty())
        result = ExtractRenamed(folder, file, options, root, selected, paths, run);
    run.ClearBar();
    answers.all = run.all;
    answers.none = run.none;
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
    if (run.kept != 0 && !settings.chosen) {
        Error(std::to_string(run.kept) + " existing file" + (run.kept == 1 ? " was" : "s were") +
              " kept; -f replaces, --collisions rename writes beside them");
        status = Worse(status, ExitUsage);
    }
    if (!file.Complete()) {
        Error(DisplayName(path) + ": " + file.Problem());
        status = Worse(status, ExitBadData);
    }
    if (!run.quiet) {
        std::printf("extracted %zu of %zu member%s into %s", run.extracted, chosen,
                    chosen == 1 ? "" : "s", DisplayName(Utf8Of(root)).c_str());
        if (run.replaced != 0)
            std::printf("; %zu existing file%s replaced", run.replaced,
                        run.replaced == 1 ? "" : "s");
        if (run.kept != 0)
            std::printf("; %zu existing file%s kept", run.kept, run.kept == 1 ? "" : "s");
        if (stripped != 0) std::printf("; %zu skipped by --strip-components", stripped);
        std::printf("\n");
    }
    return status;
}

// Whether `name` ends as an archive's file does: ".exe", ".qva" or ".bin", in any case.
bool HasArchiveExtension(const std::string& name) {
    if (name.size() < 4) return false;
    const std::string end = LowerCase(name.substr(name.size() - 4));
    return end == ".exe" || end == ".qva" || end == ".bin";
}

// Whether `path` holds an archive of this kind, looked for where --offset says.
bool HoldsArchive(const std::string& path, const ParsedArgs& parsed) {
    qv_archive* probe = nullptr;
    const qv_open_options options = OpenOptionsFor(parsed);
    const int fd = OpenForReading(path);
    const qv_error error = fd < 0 ? QV_ERR_OPEN : qv_open_fd(fd, &options, &probe);
    qv_archive_close(probe);
    if (fd >= 0) close(fd);
    return error != QV_ERR_NOT_ARCHIVE && error != QV_ERR_OPEN;
}

// Whether the pattern `operand` selects a member of one of the archives `archives`.
bool NamesAMember(const std::string& operand, const std::vector<std::string>& archives,
                  const ParsedArgs& parsed) {
    MemberFilter filter({operand}, {}, parsed.Has("launcher-rules"), CodePageOf(parsed));
    if (!filter.Problem().empty()) return false;
    for (const std::string& archive : archives) {
        if (archive == "-") continue;
        qv_archive* probe = nullptr;
        const qv_open_options options = OpenOptionsFor(parsed);
        const int fd = OpenForReading(archive);
        if (fd < 0) continue;
        bool found = false;
        if (qv_open_fd(fd, &options, &probe) == QV_OK) {
            qv_archive_info info{};
            qv_archive_get_info(probe, &info);
            std::vector<bool> used(1, false);
            for (size_t i = 0; i < info.member_count && !found; ++i) {
                qv_member m{};
                qv_archive_member(probe, i, &m);
                found = filter.Takes(StoredName(m), Utf8Name(m), used);
            }
        }
        qv_archive_close(probe);
        close(fd);
        if (found) return true;
    }
    return false;
}

// The operands of extract: the archives, the missing files among them and the patterns.
struct Operands {
    std::vector<std::string> archives;
    std::vector<std::string> missing;
    std::vector<std::string> patterns;
};

// The first operand is an archive, and so is each next one that holds an archive or is a file
// named as archives are ("-" is standard input); a name of that kind without a wildcard that
// does not exist and selects no member is a missing archive. The first other operand starts the
// patterns.
Operands SortOperands(const std::vector<std::string>& positional, const ParsedArgs& parsed) {
    Operands operands;
    size_t n = 0;
    for (; n < positional.size(); ++n) {
        const std::string& arg = positional[n];
        std::error_code ec;
        const fs::path where = PathOf(arg);
        if (n == 0 || arg == "-" || SplitImageName(arg) ||
            (fs::is_regular_file(where, ec) &&
             (HasArchiveExtension(arg) || HoldsArchive(arg, parsed)))) {
            operands.archives.push_back(arg);
        } else if (HasArchiveExtension(arg) && arg.find_first_of("*?[") == std::string::npos &&
                   !fs::exists(fs::symlink_status(where, ec)) &&
                   !NamesAMember(arg, operands.archives, parsed)) {
            operands.missing.push_back(arg);
        } else {
            break;
        }
    }
    operands.patterns.assign(positional.begin() + static_cast<long>(n), positional.end());
    return operands;
}

}  // namespace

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
                                   {"strip-components", 0, true},
                                   {"into-folders", 0, false},
                                   {"collisions", 0, true},
                                   {"no-overwrite", 'n', false},
                                   {"force", 'f', false},
                                   {"progress", 0, true},
                                   {"pipe", 'p', false},
                                   {"keep-broken", 0, false},
                                   {"front", 0, true},
                                   {"trailing", 0, true},
                                   {"jobs", 0, true},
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
    const int policies = (parsed->Has("no-overwrite") ? 1 : 0) + (parsed->Has("force") ? 1 : 0) +
                         (parsed->Has("collisions") ? 1 : 0);
    if (policies > 1)
        return UsageError("extract", "-n, -f and --collisions cannot be used together");
    if (parsed->Has("pipe") &&
        (parsed->Has("directory") || parsed->Has("lowercase") || parsed->Has("junk-paths") ||
         parsed->Has("into-folders") || parsed->Has("strip-components")))
        return UsageError("extract",
                          "-p writes to standard output: no -d, -L, -j, "
                          "--strip-components or --into-folders with it");

    ExtractSettings settings;
    settings.parsed = &*parsed;
    if (parsed->Has("strip-components")) {
        const std::optional<int64_t> strip = ParseOffset(parsed->Value("strip-components"));
        if (!strip)
            return UsageError("extract", "--strip-components takes a whole number, not '" +
                                             DisplayName(parsed->Value("strip-components")) + "'");
        settings.strip = static_cast<size_t>(*strip);
    }
    const std::optional<bool> progress = ProgressWanted(*parsed);
    if (!progress) return ExitUsage;
    settings.progress = *progress;
    if (const std::optional<unsigned> jobs = JobsOf(*parsed, "extract"))
        settings.jobs = *jobs;
    else
        return ExitUsage;
    settings.pipe = parsed->Has("pipe");
    settings.quiet = parsed->Has("quiet") || settings.pipe;
    settings.chosen = policies != 0;
    const std::string policy = parsed->Value("collisions");
    if (parsed->Has("force") || policy == "overwrite") {
        settings.policy = Collisions::Overwrite;
    } else if (parsed->Has("no-overwrite") || policy == "keep") {
        settings.policy = Collisions::Keep;
    } else if (policy == "rename") {
        settings.policy = Collisions::Rename;
    } else if (policy == "ask") {
        settings.policy = Collisions::Ask;  // answers read from standard input, wherever it is
    } else if (policy.empty()) {
        const bool terminal = IsTerminal(STDIN_FILENO) && IsTerminal(STDERR_FILENO);
        settings.policy = terminal ? Collisions::Ask : Collisions::Keep;
        settings.chosen = terminal;  // each answer is the user's
    } else {
        return UsageError("extract", "--collisions takes overwrite, keep, rename or ask, not '" +
                                         DisplayName(policy) + "'");
    }
    const Operands operands = SortOperands(parsed->positional, *parsed);
    settings.patterns = operands.patterns;
    const std::vector<std::string>& archives = operands.archives;
    if ((parsed->Has("front") || parsed->Has("trailing")) &&
        archives.size() + operands.missing.size() > 1)
        return UsageError("extract", "--front and --trailing take the bytes of one archive");
    if ((parsed->Has("front") && parsed->Value("front").empty()) ||
        (parsed->Has("trailing") && parsed->Value("trailing").empty()))
        return UsageError("extract", "--front and --trailing need a FILE");
    size_t stdinUses = 0;
    for (const std::string& a : archives) stdinUses += a == "-" ? 1 : 0;
    if (stdinUses > 1) return UsageError("extract", "standard input can be read only once");
    // Standard input that brings the archive brings no answers.
    if (stdinUses != 0 && settings.policy == Collisions::Ask) settings.policy = Collisions::Keep;

    int status = ExitOk;
    for (const std::string& missing : operands.missing) {
        Error(DisplayName(missing) + ": no such file");
        status = ExitUsage;
    }
    Answers answers;
    for (size_t a = 0; a < archives.size(); ++a) {
        if (archives.size() > 1 && !settings.pipe) ArchiveHeading(archives[a], a == 0);
        status = Worse(status, ExtractArchive(archives[a], settings, answers));
    }
    return status;
}

}  // namespace qvarc
