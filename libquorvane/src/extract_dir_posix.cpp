// SPDX-License-Identifier: MIT
// POSIX: safe extraction into a folder; the seam below the shared loop of extract_dir.h.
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
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/dos_time.h"
#include "common/io.h"
#include "common/rename.h"
#include "common/stale.h"
#include "extract_dir.h"
#include "internal.h"

namespace qv {
namespace {

// Folders are descriptors, walked one part at a time with openat; a new file is its descriptor
// and its name in its folder.
class PosixSystem {
  public:
    using Folder = int;
    using Error = int;  // errno
    struct File {
        int fd = -1;
        std::string temp;  // its name in its folder until it takes the member's
    };

    static std::string Text(Error error) { return strerror(error); }

    static bool Enter(Folder parent, const std::string& part, Folder& out, dir::FolderFault& fault,
                      bool& made) {
        made = false;
        const char* name = part.c_str();
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            made = mkdirat(parent, name, 0777) == 0;
            if (!made && errno != EEXIST) {
                fault = {dir::FolderFault::CannotCreate, strerror(errno), errno == ENAMETOOLONG};
                fault.gone = errno == ENOENT;  // `parent` itself has been removed
                return false;
            }
            fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            const int error = errno;
            fault = {dir::FolderFault::CannotOpen, strerror(error), error == ENAMETOOLONG};
            struct stat st;
            if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode))
                    fault.what = dir::FolderFault::LinkInTheWay;
                else if (!S_ISDIR(st.st_mode))
                    fault.what = dir::FolderFault::FileInTheWay;
            }
            return false;
        }
        out = fd;
        return true;
    }
    static void Close(Folder folder) { close(folder); }
    static void RemoveEmpty(Folder parent, const std::string& name) {
        unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // fails unless empty
    }
    static bool Id(Folder folder, dir::FolderId& id) {
        struct stat st;
        if (fstat(folder, &st) != 0) return false;
        id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        return true;
    }
    static void RemoveStale(Folder folder, int64_t before) {
        common::RemoveStaleFiles(folder, IsTempName, before);
    }

    static dir::Create CreateNew(Folder folder, const std::string& name, File& file, Error& error) {
        file.fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0666);
        if (file.fd >= 0) {
            file.temp = name;
            return dir::Create::Made;
        }
        error = errno;
        if (error == ENOENT) return dir::Create::Gone;  // `folder` has been removed
        return error == EEXIST ? dir::Create::Exists : dir::Create::Failed;
    }
    // The caller's signal handler may remove the file named now (none: -1 and nullptr).
    static void Announce(const qv_dir_options& options, Folder folder, const char* name) {
        if (options.temp != nullptr) options.temp(options.user, name ? folder : -1, name);
    }
    static Error Write(File& file, const void* data, size_t size) {
        return common::WriteAll(file.fd, data, size);
    }
    // renameat2(RENAME_NOREPLACE) on Linux, renameatx_np(RENAME_EXCL) on macOS, link and unlink
    // where the system or the file system lacks them.
    static Error RenameNoReplace(Folder folder, File& file, const std::string& name) {
        return common::RenameNoReplace(folder, file.temp.c_str(), folder, name.c_str());
    }
    static Error Replace(Folder folder, File& file, const std::string& name) {
        return renameat(folder, file.temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
    }
    static bool Exists(Error error) { return error == EEXIST; }
    static bool TooLong(Error error) { return error == ENAMETOOLONG; }
    // What cannot be looked at counts as a file: the replacing rename then says what is wrong.
    static dir::Kind KindAt(Folder folder, const std::string& name) {
        struct stat st;
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return dir::Kind::File;
        if (S_ISREG(st.st_mode)) return dir::Kind::File;
        if (S_ISLNK(st.st_mode)) return dir::Kind::Link;
        if (S_ISDIR(st.st_mode)) return dir::Kind::Folder;
        return dir::Kind::Other;
    }
    static Error Sync(File& file) { return fsync(file.fd) == 0 ? 0 : errno; }
    // The local time that a DOS date and time stands for; the last one is kept.
    void Stamp(File& file, uint32_t dateTime) {
        if (!timeValid_ || dateTime != lastDateTime_) {
            time_ = common::TimeFromDosDateTime(dateTime);
            lastDateTime_ = dateTime;
            timeValid_ = true;
        }
        const struct timespec stamp[2] = {{time_, 0}, {time_, 0}};
        futimens(file.fd, stamp);  // a file system without times keeps those of the writing
    }
    // A failed close of a local file that has its name already loses nothing written.
    static void Finish(Folder folder, File& file, bool keep) {
        close(file.fd);
        if (!keep) unlinkat(folder, file.temp.c_str(), 0);
    }
    static bool Representable(const std::string&) { return true; }

  private:
    bool timeValid_ = false;
    uint32_t lastDateTime_ = 0;
    time_t time_ = 0;
};

// The folder extraction below `dirfd` on `lane`; the archive is only read.
qv_error ExtractBelow(const qv_archive& a, Lane& lane, int dirfd, const qv_dir_options* options,
                      qv_dir_report& r) {
    r = qv_dir_report{0, 0};
    struct stat st;
    if (dirfd < 0 || fstat(dirfd, &st) != 0) return QV_ERR_ARGUMENT;
    qv_dir_options o;
    if (const qv_error e = Options(options, o); e != QV_OK) return e;
    PosixSystem sys;
    const qv_error error = Guard([&] {
        if (!S_ISDIR(st.st_mode)) {  // not a folder: no member is tried
            SetDetail(lane.detail, "the descriptor is not a folder");
            errno = ENOTDIR;
            return QV_ERR_OPEN;
        }
        return dir::ExtractAll(sys, a, lane, dirfd, o, r);
    });
    lane.lastDir = qv_dir_summary{sizeof lane.lastDir, r.extracted, r.failed};
    return error;
}

// The folder `dir` opened, made where missing (its parent must exist): its descriptor, or -1
// with the lane's detail saying why.
int OpenFolder(const char* dir, Lane& lane) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Another caller may make the folder at the same moment: one that exists by then is used.
    if (fd < 0 && errno == ENOENT && (mkdir(dir, 0777) == 0 || errno == EEXIST))
        fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;  // kept for the caller, as qv_open_path keeps it
        Guard([&] {
            SetDetail(lane.detail,
                      std::string("cannot use folder ") + dir + ": " + strerror(error));
            return QV_OK;
        });
        errno = error;
    }
    return fd;
}

}  // namespace

qv_error dir::ExtractInto(const qv_archive& a, Lane& lane, const char* dir,
                          const qv_dir_options* options, qv_dir_report& r) {
    r = qv_dir_report{0, 0};
    if (dir == nullptr || *dir == '\0') return QV_ERR_ARGUMENT;
    const int fd = OpenFolder(dir, lane);
    if (fd < 0) return QV_ERR_OPEN;
    const qv_error result = ExtractBelow(a, lane, fd, options, r);
    close(fd);
    return result;
}

}  // namespace qv

extern "C" {

qv_error qv_extract_to_dirfd(qv_archive* archive, int dirfd, const qv_dir_options* options,
                             qv_dir_report* report) {
    return qv::dir::OnArchive(archive, report, [&](const qv_archive& a, qv::Lane& lane, auto& r) {
        return qv::ExtractBelow(a, lane, dirfd, options, r);
    });
}

qv_status qv_extractor_to_dirfd(qv_extractor* extractor, int dirfd, const qv_dir_options* options,
                                qv_dir_summary* summary) {
    return qv::dir::OnExtractor(extractor, summary,
                                [&](const qv_archive& a, qv::Lane& lane, auto& r) {
                                    return qv::ExtractBelow(a, lane, dirfd, options, r);
                                });
}

}  // extern "C"
