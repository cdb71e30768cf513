// SPDX-License-Identifier: MIT
// qvarc on POSIX systems: Linux, macOS and the BSDs.
#include "tools/qvarc/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(__FreeBSD__) || defined(__DragonFly__)
#include <sys/sysctl.h>
#endif

namespace qvarc {

namespace fs = std::filesystem;

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

// A standard descriptor that is closed stays taken, by /dev/null opened read-only: no file the
// commands open can land on it, and a write to it fails and is reported.
void SetUpStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int held = open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

bool IsTerminal(int fd) {
    return isatty(fd) != 0;
}

fs::path PathOf(const std::string& utf8) {
    return fs::path(utf8);
}

std::string Utf8Of(const fs::path& path) {
    return path.string();
}

int OpenForReading(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int64_t ReadAt(int fd, void* buffer, size_t count, uint64_t offset) {
    for (;;) {
        const ssize_t n = pread(fd, buffer, count, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool FactsOf(int fd, FileFacts& facts) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    facts.regular = S_ISREG(info.st_mode);
    facts.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    facts.modified = info.st_mtime;
    return true;
}

std::string ProgramDir() {
    std::error_code ec;
    fs::path self;
#if defined(__linux__)
    self = fs::read_symlink("/proc/self/exe", ec);
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) == 0) self = fs::canonical(path.c_str(), ec);
#elif defined(__FreeBSD__) || defined(__DragonFly__)
    int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
    char path[4096];
    size_t size = sizeof path;
    if (sysctl(name, 4, path, &size, nullptr, 0) == 0) self = path;
#endif
    if (ec || self.empty()) return ".";
    return self.parent_path().string();
}

OutputFolder::~OutputFolder() {
    if (fd_ >= 0) close(fd_);
}

bool OutputFolder::Open(const std::string& path, std::string& error) {
    path_ = path;
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) error = std::strerror(errno);
    return fd_ >= 0;
}

qv_error OutputFolder::Extract(qv_archive* archive, const qv_dir_options& options,
                               qv_dir_report& report) {
    return qv_extract_to_dirfd(archive, fd_, &options, &report);
}

}  // namespace qvarc
