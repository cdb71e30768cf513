// SPDX-License-Identifier: MIT
// POSIX: safe extraction into a folder.
//
// Every path is walked one part at a time from an open folder handle: each folder of a member's
// name is made with mkdirat and opened with openat(O_DIRECTORY | O_NOFOLLOW) relative to the
// handle of the folder above it, and the handles of the current member's folders stay open for
// the next member, which shares most of them when the archive is in name order. No path is ever
// resolved again from the top, so a folder swapped for a symbolic link while the call runs leads
// nowhere: the link is refused when it is met, and a folder already open is the folder that was
// checked.
//
// Each member is decoded once, straight into a new file of a random name in its folder (created
// with O_EXCL | O_NOFOLLOW), stamped and closed, and then given its name by a rename:
// - a new name with renameat2(RENAME_NOREPLACE) on Linux, renameatx_np(RENAME_EXCL) on macOS (or
//   link + unlink where the system or the file system lacks them), so that a file that someone
//   else put there meanwhile is never replaced unnoticed;
// - an existing regular file, under QV_OVERWRITE_ALWAYS, by a plain rename once the new file is
//   flushed to disk (with `sync`), so that the name holds the old file or the whole new one,
//   also after a crash. New names are not flushed one by one: after a crash a new file may be
//   missing or short, but no older file is ever lost.
// A member that fails leaves no file behind. Something other than a regular file at a member's
// name (a symbolic link, a folder, a device) is never replaced. A caller that may be killed hears
// of each new file (`temp`) so that its signal handler can remove it; with `remove_stale` the
// files a killed run left anyway are removed from each folder before anything is written there.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/dos_time.h"
#include "common/io.h"
#include "common/random.h"
#include "common/rename.h"
#include "extract_dir.h"
#include "internal.h"

namespace qv {
qv_error DecodeMember(qv_archive& a, size_t index, const qv_sink& sink, qv_check_result& r);

namespace {

constexpr size_t OutputBufferSize = 256 * 1024;
constexpr size_t ReadAheadSize = 256 * 1024;

// Reads the archive in pieces of ReadAheadSize for the length of one call: the members are
// extracted front to back, so small members come out of the piece read last instead of costing
// a read each.
class ReadAhead final : public Source {
  public:
    explicit ReadAhead(Source& inner)
        : Source(inner.Size()), inner_(inner), buffer_(new uint8_t[ReadAheadSize]) {}
    int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
        // Large reads (the reader's own pieces of a large member) go straight through.
        if (count >= ReadAheadSize / 4) return inner_.ReadAt(offset, buffer, count);
        if (offset < start_ || offset + count > start_ + held_) {
            const int64_t got = inner_.ReadAt(offset, buffer_.get(), ReadAheadSize);
            if (got < 0) return got;
            start_ = offset;
            held_ = static_cast<size_t>(got);
        }
        const size_t from = static_cast<size_t>(offset - start_);
        const size_t n = count < held_ - from ? count : held_ - from;
        memcpy(buffer, buffer_.get() + from, n);
        return static_cast<int64_t>(n);
    }
    const uint8_t* Direct() const override { return inner_.Direct(); }

  private:
    Source& inner_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t start_ = 0;
    size_t held_ = 0;
};

// Puts a ReadAhead in front of the archive's source, and takes it away again.
class ReadAheadScope {
  public:
    explicit ReadAheadScope(qv_archive& a) : archive_(a) {
        if (a.source->Direct() != nullptr) return;  // memory needs no reading ahead
        auto ahead = std::make_unique<ReadAhead>(*a.source);
        inner_ = std::move(a.source);
        a.source = std::move(ahead);
    }
    ~ReadAheadScope() {
        if (inner_) archive_.source = std::move(inner_);
    }
    ReadAheadScope(const ReadAheadScope&) = delete;
    ReadAheadScope& operator=(const ReadAheadScope&) = delete;

  private:
    qv_archive& archive_;
    std::unique_ptr<Source> inner_;
};

// The local time that a DOS date and time stands for, the last one kept.
class TimeCache {
  public:
    time_t Of(uint32_t dateTime) {
        if (valid_ && dateTime == last_) return time_;
        time_ = common::TimeFromDosDateTime(dateTime);
        last_ = dateTime;
        valid_ = true;
        return time_;
    }

  private:
    bool valid_ = false;
    uint32_t last_ = 0;
    time_t time_ = 0;
};

// Removes from the folder `dir` the temporary files that an extraction killed before it could
// remove them left there: regular files of this user, of exactly the names TempNames gives, last
// written before `before`. Each name is looked at and removed relative to the folder's handle; a
// link of such a name is not followed, and what another user owns is left alone.
void RemoveStale(int dir, time_t before) {
    const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* d = fdopendir(listing);
    if (d == nullptr) {
        close(listing);
        return;
    }
    const uid_t me = geteuid();
    while (const dirent* entry = readdir(d)) {
        if (!IsTempName(entry->d_name)) continue;
        struct stat st;
        if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me || st.st_mtime >= before) continue;
        unlinkat(dir, entry->d_name, 0);
    }
    closedir(d);
}

// The open handles of the folders of the member being written: parts_[i] is the name of the
// folder whose handle is fds_[i], below fds_[i - 1] (below the root for i = 0).
class FolderChain {
  public:
    explicit FolderChain(int root) : root_(root) {}

    // With a time: each folder is cleared of stale temporary files (RemoveStale) once, the
    // first time it is entered, the root now.
    void RemoveStaleBefore(time_t before) {
        staleBefore_ = before;
        Sweep(root_);
    }
    ~FolderChain() { CloseFrom(0); }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    // The handle of the folder `parts` below the root, made where missing. On failure returns
    // -1 with `error` saying why and `shown` naming the part that failed.
    int Enter(const std::vector<std::string>& parts, std::string& error) {
        tooLong = false;
        size_t keep = 0;
        while (keep < parts.size() && keep < parts_.size() && parts_[keep] == parts[keep]) ++keep;
        CloseFrom(keep);
        for (size_t i = keep; i < parts.size(); ++i) {
            const int parent = i == 0 ? root_ : fds_[i - 1];
            const char* name = parts[i].c_str();
            int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
                    tooLong = errno == ENAMETOOLONG;
                    error = "cannot create folder " + Shown(parts, i) + ": " + strerror(errno);
                    return -1;
                }
                fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                tooLong = errno == ENAMETOOLONG;
                error = InTheWay(parent, parts, i, errno);
                return -1;
            }
            parts_.push_back(parts[i]);
            fds_.push_back(fd);
            Sweep(fd);
        }
        return parts.empty() ? root_ : fds_.back();
    }

    bool tooLong = false;  // the last Enter failed on a name too long for the file system

  private:
    void Sweep(int fd) {
        struct stat st;
        if (staleBefore_ == 0 || fstat(fd, &st) != 0) return;
        if (swept_.insert({st.st_dev, st.st_ino}).second) RemoveStale(fd, staleBefore_);
    }
    void CloseFrom(size_t depth) {
        while (fds_.size() > depth) {
            close(fds_.back());
            fds_.pop_back();
            parts_.pop_back();
        }
    }
    static std::string Shown(const std::vector<std::string>& parts, size_t last) {
        std::string path;
        for (size_t i = 0; i <= last; ++i) path += (i ? "/" : "") + parts[i];
        return path;
    }
    static std::string InTheWay(int parent, const std::vector<std::string>& parts, size_t i,
                                int error) {
        struct stat st;
        if (fstatat(parent, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return "a symbolic link is in the way: " + Shown(parts, i);
            if (!S_ISDIR(st.st_mode)) return "a file is in the way: " + Shown(parts, i);
        }
        return "cannot open folder " + Shown(parts, i) + ": " + strerror(error);
    }

    int root_;
    std::vector<std::string> parts_;
    std::vector<int> fds_;
    time_t staleBefore_ = 0;                   // 0: no clearing
    std::set<std::pair<dev_t, ino_t>> swept_;  // the folders cleared already
};

// A member's bytes on their way into its new file, in pieces of OutputBufferSize.
struct FileOut {
    int fd;
    uint8_t* buffer;
    size_t used = 0;
    int error = 0;  // errno of a failed write
    qv_progress_fn progress;
    void* user;

    bool Flush() {
        error = common::WriteAll(fd, buffer, used);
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

struct Run {
    Run(qv_archive& a, const qv_dir_options& o, int root) : archive(a), options(o), folders(root) {}

    qv_archive& archive;
    const qv_dir_options& options;
    FolderChain folders;
    common::TempNames names;
    TimeCache times;
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[OutputBufferSize]};
    std::vector<std::string> parts;
    std::string path;             // the member's path below the root, "/" between its parts, UTF-8
    size_t index = 0;             // the member being written
    const char* given = nullptr;  // the caller's path for it, if any
};

qv_error Fail(Run& run, qv_error error, const std::string& text) {
    SetDetail(run.archive.detail, text);
    return error;
}

// Tells the caller which temporary file may exist now (none: -1 and nullptr).
void Announce(const Run& run, int dir, const char* temp) {
    if (run.options.temp != nullptr) run.options.temp(run.options.user, dir, temp);
}

// Puts the finished file `temp` in `dir` in the place of `name`.
qv_error PutInPlace(Run& run, int dir, int fd, const char* temp, const char* name) {
    int error = common::RenameNoReplace(dir, temp, dir, name);
    if (error == 0) return QV_OK;
    if (error == ENAMETOOLONG)
        return Fail(run, QV_ERR_NAME, "the name is too long for the file system: " + run.path);
    if (error != EEXIST)
        return Fail(run, QV_ERR_WRITE, "cannot put " + run.path + " in place: " + strerror(error));
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        return Fail(run, QV_ERR_EXISTS,
                    std::string(S_ISLNK(st.st_mode)   ? "a symbolic link"
                                : S_ISDIR(st.st_mode) ? "a folder"
                                                      : "something other than a file") +
                        " is in the way: " + run.path);
    }
    if (run.options.overwrite != QV_OVERWRITE_ALWAYS &&
        (run.options.replace == nullptr ||
         run.options.replace(run.options.user, run.index, run.path.c_str()) == 0))
        return Fail(run, QV_ERR_EXISTS, "a file of that name exists: " + run.path);
    // The new file replaces an older one: it is on disk before it takes the name.
    if (run.options.sync && fsync(fd) != 0)
        return Fail(run, QV_ERR_WRITE, "cannot write " + run.path + ": " + strerror(errno));
    if (renameat(dir, temp, dir, name) != 0)
        return Fail(run, QV_ERR_WRITE, "cannot put " + run.path + " in place: " + strerror(errno));
    return QV_OK;
}

qv_error ExtractOne(Run& run, size_t index) {
    qv_archive& a = run.archive;
    if (index >= a.entries.Size()) return Fail(run, QV_ERR_ARGUMENT, "no such member");
    const Entry e = a.entries[index];
    run.index = index;
    if (const char* why = MemberPath(e, run.given, run.options.flat != 0, run.parts, run.path))
        return Fail(run, QV_ERR_UNSAFE_NAME, why);
    const std::string file = run.parts.back();
    run.parts.pop_back();
    std::string error;
    const int dir = run.folders.Enter(run.parts, error);
    if (dir < 0) return Fail(run, run.folders.tooLong ? QV_ERR_NAME : QV_ERR_OPEN, error);

    std::string tempName;
    const char* temp = nullptr;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tempName = run.names.Next(TempPrefix);
        temp = tempName.c_str();
        Announce(run, dir, temp);  // before the file exists, so that no moment goes unheard
        fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int why = errno;
        Announce(run, -1, nullptr);
        return Fail(run, QV_ERR_OPEN,
                    "cannot create a file in the folder of " + run.path + ": " + strerror(why));
    }

    FileOut out{fd, run.buffer.get(), 0, 0, run.options.progress, run.options.user};
    const qv_sink sink{&out, FileOut::Write,
                       run.options.progress != nullptr ? FileOut::Progress : nullptr};
    qv_check_result result;
    qv_error status = DecodeMember(a, index, sink, result);
    if (status == QV_OK && !out.Flush()) status = QV_ERR_WRITE;
    if (status == QV_ERR_WRITE && out.error != 0)
        Fail(run, QV_ERR_WRITE, "cannot write " + run.path + ": " + strerror(out.error));
    if (status == QV_OK) status = PutInPlace(run, dir, fd, temp, file.c_str());
    // Stamped once it has its name: until then its time is that of its writing, so that another
    // call's remove_stale, which goes by that time, never takes it for a killed run's.
    if (status == QV_OK && run.options.keep_times) {
        const time_t when = run.times.Of(e.dateTime);
        const struct timespec stamp[2] = {{when, 0}, {when, 0}};
        futimens(fd, stamp);  // a file system without times keeps those of the writing
    }
    if (close(fd) != 0 && status == QV_OK) {
        // The file has its name already; a failed close of a local file loses nothing written.
    }
    if (status != QV_OK) unlinkat(dir, temp, 0);
    Announce(run, -1, nullptr);
    return status;
}

qv_error ExtractAll(qv_archive& a, int root, const qv_dir_options& options, qv_dir_report& report) {
    Run run(a, options, root);
    ReadAheadScope ahead(a);
    if (!run.names.Seed()) return Fail(run, QV_ERR_OPEN, "no random names for new files");
    if (options.remove_stale) run.folders.RemoveStaleBefore(time(nullptr) - QV_STALE_MINUTES * 60);
    const size_t count = options.members != nullptr ? options.member_count : a.entries.Size();
    qv_error first = QV_OK;
    for (size_t i = 0; i < count; ++i) {
        const size_t index = options.members != nullptr ? options.members[i] : i;
        a.detail.clear();
        run.given = options.paths != nullptr ? options.paths[i] : nullptr;
        const qv_error status = ExtractOne(run, index);
        if (status == QV_OK) {
            ++report.extracted;
        } else {
            ++report.failed;
            if (first == QV_OK) first = status;
        }
        if (options.done != nullptr &&
            options.done(options.user, index, run.path.c_str(), status) != 0) {
            if (first == QV_OK) first = QV_ERR_STOPPED;
            break;
        }
    }
    return first;
}

}  // namespace
}  // namespace qv

extern "C" qv_error qv_extract_to_dirfd(qv_archive* archive, int dirfd,
                                        const qv_dir_options* options, qv_dir_report* report) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    qv_dir_report local{0, 0};
    qv_dir_report& r = report != nullptr ? *report : local;
    r = qv_dir_report{0, 0};
    if (archive == nullptr || dirfd < 0) return QV_ERR_ARGUMENT;
    qv_dir_options o;
    if (const qv_error e = qv::Options(options, o); e != QV_OK) return e;
    const qv_error error = qv::Guard([&] { return qv::ExtractAll(*archive, dirfd, o, r); });
    archive->lastDir = qv_dir_summary{sizeof archive->lastDir, r.extracted, r.failed};
    return error;
}

extern "C" qv_error qv_extract_to_dir(qv_archive* archive, const char* dir,
                                      const qv_dir_options* options, qv_dir_report* report) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    if (report != nullptr) *report = qv_dir_report{0, 0};
    if (archive == nullptr || dir == nullptr || *dir == '\0') return QV_ERR_ARGUMENT;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Another caller may make the folder at the same moment: one that exists by then is used.
    if (fd < 0 && errno == ENOENT && (mkdir(dir, 0777) == 0 || errno == EEXIST))
        fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        qv::SetDetail(archive->detail,
                      std::string("cannot use folder ") + dir + ": " + strerror(errno));
        return QV_ERR_OPEN;
    }
    const qv_error result = qv_extract_to_dirfd(archive, fd, options, report);
    close(fd);
    return result;
}
