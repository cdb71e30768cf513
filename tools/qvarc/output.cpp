// SPDX-License-Identifier: MIT
#include "tools/qvarc/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/io.h"
#include "common/random.h"
#include "common/stale.h"
#include "quorvane/quorvane.h"
#include "tools/qvarc/platform.h"

namespace qvarc {

namespace {

// A name for the new file that nobody can guess: 64 random bits.
bool RandomTempName(std::string& name) {
    uint64_t bits = 0;
    if (!qv::common::SystemRandom(&bits, sizeof bits)) return false;
    name = qv::common::TempName(TempPrefix, bits);
    return true;
}

// Removes from the folder `dir` the new files of runs killed before they could remove them:
// regular files of this user, of exactly the names RandomTempName gives, last written more than
// QV_STALE_MINUTES ago (a run still writing its file keeps it younger). Looked at and removed
// relative to the folder's handle; a link of such a name is not followed.
void RemoveStale(int dir) {
    const auto isTemp = [](const char* name) { return IsTempName(name); };
    qv::common::RemoveStaleFiles(dir, isTemp,
                                 static_cast<int64_t>(std::time(nullptr)) - QV_STALE_MINUTES * 60);
}

// The permissions of a new file that replaces one of `mode`: the same, within the umask.
mode_t ModeReplacing(mode_t mode) {
    const mode_t mask = umask(0);
    umask(mask);
    return mode & 0777 & ~mask;
}

}  // namespace

bool IdentifyFile(const std::string& path, FileId& id) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    id = FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
}

bool IdentifyDescriptor(int fd, FileId& id) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    id = FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
}

OutputFile::~OutputFile() {
    Discard();
}

bool OutputFile::Create(const std::string& path, const std::vector<FileId>& inputs,
                        std::string& error) {
    path_ = path;
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") {
        error = path + ": refused: not the name of a file";
        return false;
    }
    dir_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) {
        error = path + ": cannot use its folder: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool replacing = false;
    if (fstatat(dir_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        replacing = true;
        if (S_ISLNK(info.st_mode)) {
            error = path + ": refused: it is a symbolic link";
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            error = path + ": refused: not a regular file";
            return false;
        }
        for (const FileId& input : inputs) {
            if (input ==
                FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)}) {
                error = path + ": refused: it is one of the inputs";
                return false;
            }
        }
    } else if (errno != ENOENT) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    RemoveStale(dir_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!RandomTempName(temp_)) {
            error = path + ": no random name for the new file: " + std::strerror(errno);
            return false;
        }
        RemoveAtSignal(Temporary::Output, dir_, temp_.c_str());  // before the file exists
        fd_ = openat(dir_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        if (errno != EEXIST) break;
    }
    if (fd_ < 0) {
        error = path + ": cannot create a file beside it: " + std::strerror(errno);
        RemoveAtSignal(Temporary::Output, -1, nullptr);
        temp_.clear();
        return false;
    }
    if (replacing && fchmod(fd_, ModeReplacing(info.st_mode)) != 0) {
        error = path + ": cannot set the permissions of the new file: " + std::strerror(errno);
        Discard();
        return false;
    }
    return true;
}

bool OutputFile::Write(const void* bytes, size_t count) {
    const int error = qv::common::WriteAll(fd_, bytes, count);
    if (error != 0) errno = error;
    return error == 0;
}

bool OutputFile::Commit(std::string& error) {
    if (fsync(fd_) != 0) {
        error = path_ + ": cannot write: " + std::strerror(errno);
        Discard();
        return false;
    }
    int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) {
        error = path_ + ": cannot write: " + std::strerror(errno);
        Discard();
        return false;
    }
    // Only a regular file, or no file, may be replaced: something else put there since Create
    // keeps its place.
    struct stat info {};
    if (fstatat(dir_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
        error = path_ + ": refused: no longer a regular file";
        Discard();
        return false;
    }
    if (renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) {
        error = path_ + ": cannot write: " + std::strerror(errno);
        Discard();
        return false;
    }
    temp_.clear();
    RemoveAtSignal(Temporary::Output, -1, nullptr);
    fsync(dir_);  // the new name on disk too; a folder that cannot be synced is no error
    close(dir_);
    dir_ = -1;
    return true;
}

void OutputFile::Discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (dir_ >= 0) {
        if (!temp_.empty()) unlinkat(dir_, temp_.c_str(), 0);
        RemoveAtSignal(Temporary::Output, -1, nullptr);
        close(dir_);
        dir_ = -1;
    }
    temp_.clear();
}

}  // namespace qvarc
