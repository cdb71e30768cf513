// SPDX-License-Identifier: MIT
// Extraction into a folder, written once for every platform: how a stored name becomes a path,
// why a name is refused, the options checked, the folders walked and held, the overwrite policy
// and the loop over the members. Below it lies a small seam per platform, in the spirit of a
// system-access struct: `Sys` in the templates below (extract_dir_posix.cpp, _win32.cpp).
//
// The seam a platform gives, all of it on folders already open (never a path resolved again
// from the top):
//   Sys::Folder, Sys::File, Sys::Error     an open folder, a new file, a system error (0: none)
//   std::string Text(Error)                 the system's text for an error
//   bool Enter(Folder parent, name, Folder& out, FolderFault& fault, bool& made)
//                                           opens the folder `name` below `parent` (made where
//                                           missing: `made`) without following a link, held so
//                                           that it stays what was checked
//   void Close(Folder)
//   void RemoveEmpty(Folder parent, name)   removes the folder `name` below `parent` if empty
//   bool Id(Folder, FolderId& id)           the folder's identity (device or volume, index)
//   void RemoveStale(Folder, int64_t before)  removes the temporary files of killed runs
//                                           (IsTempName, the user's own, written before `before`
//                                           in seconds since 1970)
//   Create CreateNew(Folder, name, File&, Error&)   a new file, exclusively, not through a link
//   void Announce(options, Folder, name)    tells the caller which temporary file may exist now
//                                           (name nullptr: none)
//   Error Write(File&, data, size)          every byte
//   Error RenameNoReplace(Folder, File&, name), Error Replace(Folder, File&, name)
//                                           the new file takes the name, without replacing /
//                                           over an older file
//   bool Exists(Error), bool TooLong(Error) what a failed rename says
//   Kind KindAt(Folder, name)               what stands at a name, links not followed
//   Error Sync(File&)                       the file's bytes on disk
//   void Stamp(File&, uint32_t dosDateTime) the file's times, where the file system keeps them
//   void Finish(Folder, File&, bool keep)   closes the file; removes it unless `keep`
//   bool Representable(name)                whether the system can take the name
#ifndef QV_LIBQUORVANE_EXTRACT_DIR_H
#define QV_LIBQUORVANE_EXTRACT_DIR_H

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/random.h"
#include "internal.h"

namespace qv {

// Where member `e` goes below the folder: the caller's path `given` ("/" between its parts) when
// it is not null, else the member's name in UTF-8 split at its backslashes (only the last part
// when flat); its parts in `parts`, and the same joined by "/" in `path` for messages. The
// stored name is checked first, then the path given: the text of the first fault
// (UnsafeNameReason, UnsafePathReason), or nullptr when the member may be written there.
const char* MemberPath(const Entry& e, const char* given, bool flat,
                       std::vector<std::string>& parts, std::string& path);

// The caller's options (or the defaults) checked: QV_OK or QV_ERR_ARGUMENT.
qv_error Options(const qv_dir_options* given, qv_dir_options& options);

// The names of the temporary files: TempPrefix and TempDigits lowercase hexadecimal digits.
constexpr char TempPrefix[] = ".qv-";
constexpr size_t TempDigits = 16;
// Whether `name` is one of them, exactly (what remove_stale may take).
bool IsTempName(const char* name);

// Whether `e` is a fault of a member's own bytes (its sizes, its data cut short, its blocks),
// after which the bytes decoded before it are sound.
inline bool IsDamage(qv_error e) {
    return e == QV_ERR_TRUNCATED || e == QV_ERR_NEGATIVE_SIZE ||
           (e >= QV_ERR_BLOCK_TOO_LONG && e <= QV_ERR_PAST_ORIGINAL_SIZE);
}

namespace dir {

constexpr size_t OutputBufferSize = 256 * 1024;

// What stands at a name, without following a link.
enum class Kind { None, File, Folder, Link, Other };
// Whether a new file could be made.
// Gone: the folder was removed while it was held open (another extraction into the same folder
// removed it as an empty folder it had made); walking to it again from the root brings it back.
enum class Create { Made, Exists, Failed, Gone };
// Why a folder could not be entered.
struct FolderFault {
    enum What { CannotCreate, CannotOpen, LinkInTheWay, FileInTheWay, NotRepresentable } what;
    std::string system;    // the system's text, for CannotCreate and CannotOpen
    bool tooLong = false;  // the name is too long for the file system
    bool gone = false;     // the folder it was made in has been removed meanwhile
};
using FolderId = std::pair<uint64_t, uint64_t>;

// Reads the archive ahead in large pieces for the length of one call, through the lane (the
// archive is left as it is): the members are extracted front to back, so small members come out
// of the piece read last instead of costing a read each. An archive in memory is read directly.
class ReadAheadScope {
  public:
    ReadAheadScope(const qv_archive& a, Lane& lane);
    ~ReadAheadScope();
    ReadAheadScope(const ReadAheadScope&) = delete;
    ReadAheadScope& operator=(const ReadAheadScope&) = delete;

  private:
    Lane& lane_;
    std::unique_ptr<Source> ahead_;
};

// The folder path `parts` as far as `last`, "/" between its parts, for messages.
std::string Shown(const std::vector<std::string>& parts, size_t last);

// The open folders of the member being written: parts_[i] names the folder held as folders_[i],
// below folders_[i - 1] (below the root for i = 0). They stay open for the next member, which
// shares most of them when the archive is in name order.
template <class Sys>
class FolderChain {
  public:
    FolderChain(Sys& sys, typename Sys::Folder root) : sys_(sys), root_(root) {}
    ~FolderChain() { CloseFrom(0); }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    // With a time: each folder is cleared of stale temporary files once, the first time it is
    // entered, the root now.
    void RemoveStaleBefore(int64_t before) {
        staleBefore_ = before;
        Sweep(root_);
    }

    // The folder `parts` below the root, made where missing; false on failure with `error`
    // saying why (and tooLong set when a name was too long for the file system).
    // A folder held open that another extraction removes meanwhile (as an empty folder it made)
    // is walked to again from the root, a few times.
    bool Enter(const std::vector<std::string>& parts, typename Sys::Folder& out,
               std::string& error) {
        for (int attempt = 0;; ++attempt) {
            bool gone = false;
            if (EnterOnce(parts, out, error, gone)) return true;
            if (!gone || attempt == GoneRetries) return false;
            CloseFrom(0);
        }
    }

    // Lets go of every folder held, so that the next Enter walks from the root.
    void Forget() { CloseFrom(0); }

    static constexpr int GoneRetries = 4;

    bool tooLong = false;  // the last Enter failed on a name too long for the file system

  private:
    bool EnterOnce(const std::vector<std::string>& parts, typename Sys::Folder& out,
                   std::string& error, bool& gone) {
        tooLong = false;
        size_t keep = 0;
        while (keep < parts.size() && keep < parts_.size() && parts_[keep] == parts[keep]) ++keep;
        CloseFrom(keep);
        // Room for every level first, and each name copied before its folder is opened: an
        // allocation that fails leaves the three lists of one length, and no folder unheld.
        parts_.reserve(parts.size());
        folders_.reserve(parts.size());
        made_.reserve(parts.size());
        for (size_t i = keep; i < parts.size(); ++i) {
            std::string name = parts[i];
            typename Sys::Folder folder;
            FolderFault fault{};
            bool made = false;
            if (!sys_.Enter(i == 0 ? root_ : folders_[i - 1], name, folder, fault, made)) {
                tooLong = fault.tooLong;
                gone = fault.gone;
                error = Message(fault, Shown(parts, i));
                return false;
            }
            parts_.push_back(std::move(name));
            folders_.push_back(folder);
            made_.push_back(made);
            Sweep(folder);
        }
        out = parts.empty() ? root_ : folders_.back();
        return true;
    }

  public:
    // Removes the folders this chain made that are still empty, deepest first: a member that
    // failed leaves no empty folder behind for itself.
    void RemoveEmptyMade() {
        while (!folders_.empty() && made_.back()) {
            const std::string name = parts_.back();
            CloseFrom(folders_.size() - 1);
            sys_.RemoveEmpty(folders_.empty() ? root_ : folders_.back(), name);
        }
    }

  private:
    static std::string Message(const FolderFault& fault, const std::string& shown) {
        switch (fault.what) {
            case FolderFault::CannotCreate:
                return "cannot create folder " + shown + ": " + fault.system;
            case FolderFault::LinkInTheWay:
                return "a symbolic link is in the way: " + shown;
            case FolderFault::FileInTheWay:
                return "a file is in the way: " + shown;
            case FolderFault::NotRepresentable:
                return "the name is not UTF-8: " + shown;
            case FolderFault::CannotOpen:
            default:
                return "cannot open folder " + shown + ": " + fault.system;
        }
    }
    void Sweep(typename Sys::Folder folder) {
        FolderId id;
        if (staleBefore_ == 0 || !sys_.Id(folder, id)) return;
        for (const FolderId& done : swept_)
            if (done == id) return;
        swept_.push_back(id);
        sys_.RemoveStale(folder, staleBefore_);
    }
    void CloseFrom(size_t depth) {
        while (folders_.size() > depth) {
            sys_.Close(folders_.back());
            folders_.pop_back();
            parts_.pop_back();
            made_.pop_back();
        }
    }

    Sys& sys_;
    typename Sys::Folder root_;
    std::vector<std::string> parts_;
    std::vector<typename Sys::Folder> folders_;
    std::vector<bool> made_;       // folders_[i] was made by this chain
    int64_t staleBefore_ = 0;      // 0: no clearing
    std::vector<FolderId> swept_;  // the folders cleared already
};

// A member's bytes on their way into its new file, in pieces of OutputBufferSize.
template <class Sys>
struct FileOut {
    Sys& sys;
    typename Sys::File& file;
    uint8_t* buffer;
    qv_progress_fn progress;
    void* user;
    size_t used = 0;
    typename Sys::Error error{};  // of a failed write

    bool Flush() {
        error = sys.Write(file, buffer, used);
        if (error != 0) return false;
        used = 0;
        return true;
    }
    static int Write(void* self, const void* data, size_t size) {
        auto* out = static_cast<FileOut*>(self);
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const size_t room = OutputBufferSize - out->used;
            const size_t n = size < room ? size : room;
            memcpy(out->buffer + out->used, p, n);
            out->used += n;
            p += n;
            size -= n;
            if (out->used == OutputBufferSize && !out->Flush()) return 1;
        }
        return 0;
    }
    static int Progress(void* self, uint64_t done, uint64_t total) {
        auto* out = static_cast<FileOut*>(self);
        return out->progress(out->user, done, total);
    }
};

template <class Sys>
struct Run {
    Run(Sys& s, const qv_archive& a, Lane& l, const qv_dir_options& o, typename Sys::Folder root)
        : sys(s), archive(a), lane(l), options(o), folders(s, root) {}

    Sys& sys;
    const qv_archive& archive;  // read only: its index and its source
    Lane& lane;                 // what the call writes: the detail, the buffers
    const qv_dir_options& options;
    FolderChain<Sys> folders;
    common::TempNames names;
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[OutputBufferSize]};
    std::vector<std::string> parts;
    std::string path;             // the member's path below the root, "/" between its parts, UTF-8
    size_t index = 0;             // the member being written
    const char* given = nullptr;  // the caller's path for it, if any

    qv_error Fail(qv_error error, const std::string& text) {
        SetDetail(lane.detail, text);
        return error;
    }
};

// Puts the finished file in `dir` in the place of `name`: a new name without replacing, so that
// a file that someone else put there meanwhile is never replaced unnoticed; an older regular file
// only under QV_OVERWRITE_ALWAYS (or when the caller's `replace` says so), once the new file is
// on disk (with `sync`); something other than a regular file never.
template <class Sys>
qv_error PutInPlace(Run<Sys>& run, typename Sys::Folder dir, typename Sys::File& file,
                    const std::string& name) {
    Sys& sys = run.sys;
    const typename Sys::Error error = sys.RenameNoReplace(dir, file, name);
    if (error == 0) return QV_OK;
    if (sys.TooLong(error))
        return run.Fail(QV_ERR_NAME, "the name is too long for the file system: " + run.path);
    const Kind kind = sys.Exists(error) ? sys.KindAt(dir, name) : Kind::None;
    if (kind == Kind::None)
        return run.Fail(QV_ERR_WRITE, "cannot put " + run.path + " in place: " + sys.Text(error));
    if (kind != Kind::File) {
        return run.Fail(QV_ERR_EXISTS,
                        std::string(kind == Kind::Link     ? "a symbolic link"
                                    : kind == Kind::Folder ? "a folder"
                                                           : "something other than a file") +
                            " is in the way: " + run.path);
    }
    const qv_dir_options& o = run.options;
    if (o.overwrite != QV_OVERWRITE_ALWAYS &&
        (o.replace == nullptr || o.replace(o.user, run.index, run.path.c_str()) == 0))
        return run.Fail(QV_ERR_EXISTS, "a file of that name exists: " + run.path);
    // The new file replaces an older one: it is on disk before it takes the name.
    if (o.sync) {
        if (const typename Sys::Error e = sys.Sync(file); e != 0)
            return run.Fail(QV_ERR_WRITE, "cannot write " + run.path + ": " + sys.Text(e));
    }
    if (const typename Sys::Error e = sys.Replace(dir, file, name); e != 0)
        return run.Fail(QV_ERR_WRITE, "cannot put " + run.path + " in place: " + sys.Text(e));
    return QV_OK;
}

// Decodes member `index` once, straight into a new file of a random name in its folder, and
// gives it its name; a member that fails leaves no file behind.
template <class Sys>
qv_error ExtractOne(Run<Sys>& run, size_t index) {
    Sys& sys = run.sys;
    const qv_archive& a = run.archive;
    if (index >= a.entries.Size()) return run.Fail(QV_ERR_ARGUMENT, "no such member");
    const Entry e = a.entries[index];
    run.index = index;
    if (const char* why = MemberPath(e, run.given, run.options.flat != 0, run.parts, run.path))
        return run.Fail(QV_ERR_UNSAFE_NAME, why);
    const std::string name = run.parts.back();
    if (!sys.Representable(name))
        return run.Fail(QV_ERR_NAME, "the name is not UTF-8: " + run.path);
    run.parts.pop_back();
    std::string error;
    typename Sys::Folder dir;
    if (!run.folders.Enter(run.parts, dir, error)) {
        run.folders.RemoveEmptyMade();
        return run.Fail(run.folders.tooLong ? QV_ERR_NAME : QV_ERR_OPEN, error);
    }

    typename Sys::File file{};
    typename Sys::Error failure{};
    Create made = Create::Failed;
    for (int attempt = 0, gone = 0; attempt < 8; ++attempt) {
        const std::string temp = run.names.Next(TempPrefix);
        sys.Announce(run.options, dir, temp.c_str());  // before the file exists
        made = sys.CreateNew(dir, temp, file, failure);
        if (made == Create::Gone && gone++ < run.folders.GoneRetries) {
            // The folder was removed under us: walk to it again.
            run.folders.Forget();
            if (!run.folders.Enter(run.parts, dir, error)) {
                sys.Announce(run.options, dir, nullptr);
                run.folders.RemoveEmptyMade();
                return run.Fail(run.folders.tooLong ? QV_ERR_NAME : QV_ERR_OPEN, error);
            }
            --attempt;
            continue;
        }
        if (made != Create::Exists) break;
    }
    if (made != Create::Made) {
        sys.Announce(run.options, dir, nullptr);
        run.folders.RemoveEmptyMade();
        return run.Fail(QV_ERR_OPEN, "cannot create a file in the folder of " + run.path + ": " +
                                         sys.Text(failure));
    }

    FileOut<Sys> out{sys, file, run.buffer.get(), run.options.progress, run.options.user};
    const qv_sink sink{&out, FileOut<Sys>::Write,
                       run.options.progress != nullptr ? FileOut<Sys>::Progress : nullptr};
    qv_check_result result;
    qv_error status = run.options.keep_broken ? DecodeSalvage(a, run.lane, index, sink, result)
                                              : DecodeMember(a, run.lane, index, sink, result);
    // With keep_broken a damaged member keeps the bytes before its fault, and its error.
    const qv_error damage = run.options.keep_broken && IsDamage(status) ? status : QV_OK;
    if (damage != QV_OK) status = QV_OK;
    const std::string fault = damage != QV_OK ? run.lane.detail : std::string();
    if (status == QV_OK && !out.Flush()) status = QV_ERR_WRITE;
    if (status == QV_ERR_WRITE && out.error != 0)
        run.Fail(QV_ERR_WRITE, "cannot write " + run.path + ": " + sys.Text(out.error));
    if (status == QV_OK) status = PutInPlace(run, dir, file, name);
    // Stamped once it has its name: until then its time is that of its writing, so that another
    // call's remove_stale, which goes by that time, never takes it for a killed run's.
    if (status == QV_OK && run.options.keep_times) sys.Stamp(file, e.dateTime);
    sys.Finish(dir, file, status == QV_OK);
    if (status != QV_OK) run.folders.RemoveEmptyMade();
    if (status == QV_OK && damage != QV_OK) status = run.Fail(damage, fault);
    sys.Announce(run.options, dir, nullptr);
    return status;
}

// Every member the options name (all, in order, by default), each on its own: one that fails
// is counted and the next one goes on; the caller's `done` hears of each and may stop the run.
// The archive is only read: calls on separate lanes may run at once.
template <class Sys>
qv_error ExtractAll(Sys& sys, const qv_archive& a, Lane& lane, typename Sys::Folder root,
                    const qv_dir_options& options, qv_dir_report& report) {
    Run<Sys> run(sys, a, lane, options, root);
    ReadAheadScope ahead(a, lane);
    if (!run.names.Seed()) return run.Fail(QV_ERR_OPEN, "no random names for new files");
    if (options.remove_stale)
        run.folders.RemoveStaleBefore(static_cast<int64_t>(time(nullptr)) -
                                      int64_t{QV_STALE_MINUTES} * 60);
    const size_t count = options.members != nullptr ? options.member_count : a.entries.Size();
    qv_error first = QV_OK;
    std::string firstDetail;  // the detail of the call is its first failure's
    for (size_t i = 0; i < count; ++i) {
        const size_t index = options.members != nullptr ? options.members[i] : i;
        lane.detail.clear();
        run.given = options.paths != nullptr ? options.paths[i] : nullptr;
        const qv_error status = ExtractOne(run, index);
        if (status == QV_OK) {
            ++report.extracted;
        } else {
            ++report.failed;
            if (first == QV_OK) {
                first = status;
                SetDetail(firstDetail, lane.detail);
            }
        }
        if (options.done != nullptr &&
            options.done(options.user, index, run.path.c_str(), status) != 0) {
            if (first == QV_OK) first = QV_ERR_STOPPED;
            break;
        }
    }
    if (first != QV_OK) SetDetail(lane.detail, firstDetail);
    return first;
}

// The folder extraction into the folder `dir` (made where missing; its parent must exist) on
// `lane`, the archive only read (per platform: extract_dir_posix.cpp, _win32.cpp).
qv_error ExtractInto(const qv_archive& a, Lane& lane, const char* dir,
                     const qv_dir_options* options, qv_dir_report& r);

// The C calls' common frame: `extract(archive, lane, report)` on the archive's own lane, its
// counts in the caller's report when given ...
template <typename Extract>
qv_error OnArchive(qv_archive* a, qv_dir_report* report, Extract extract) {
    AllocatorScope scope(a != nullptr ? a->allocator : nullptr);
    qv_dir_report local{0, 0};
    qv_dir_report& r = report != nullptr ? *report : local;
    r = qv_dir_report{0, 0};
    if (a == nullptr) return QV_ERR_ARGUMENT;
    return extract(static_cast<const qv_archive&>(*a), a->own, r);
}
// ... and on a context's lane, its counts in the caller's summary when given.
template <typename Extract>
qv_status OnExtractor(qv_extractor* x, qv_dir_summary* summary, Extract extract) {
    if (x == nullptr || (summary != nullptr && summary->size < sizeof *summary))
        return QV_ERR_ARGUMENT;
    AllocatorScope scope(x->archive->allocator);
    qv_dir_report r{0, 0};
    const qv_error error = extract(*x->archive, x->lane, r);
    if (summary != nullptr)
        FillSized(summary, qv_dir_summary{sizeof *summary, r.extracted, r.failed});
    return error;
}

}  // namespace dir
}  // namespace qv

#endif  // QV_LIBQUORVANE_EXTRACT_DIR_H
