// SPDX-License-Identifier: MIT
// qvarc on POSIX systems: Linux, macOS and the BSDs.
#include "tools/qvarc/platform.h"

#include <fcntl.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

int TerminalWidth(int fd) {
    struct winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::string EraseToLineEnd(int /*width*/, size_t /*written*/) {
    return "\033[K";
}

unsigned ProcessorsAvailable() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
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

int OpenInputFile(const std::string& path, bool followLinks, std::string& why) {
    const int fd =
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        why = errno == ELOOP && !followLinks ? "it is a symbolic link" : std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) {
        why = "not a regular file";
        close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (info.st_mode == 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        why = std::strerror(error);
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void AdviseReadAhead(const std::string& path, bool followLinks, uint64_t size) {
#if defined(POSIX_FADV_WILLNEED)
    std::string why;
    const int fd = OpenInputFile(path, followLinks, why);
    if (fd < 0) return;
    posix_fadvise(fd, 0, static_cast<off_t>(size), POSIX_FADV_WILLNEED);
    close(fd);
#else
    (void)path;
    (void)followLinks;
    (void)size;
#endif
}

// O_TMPFILE where the system and the file system have it, else a new name removed at once.
int NewSpoolFile() {
    const char* given = std::getenv("TMPDIR");
    const std::string folder = given != nullptr && given[0] != '\0' ? given : "/tmp";
#if defined(O_TMPFILE)
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
    std::string name = folder + "/qvarc-stdin-XXXXXX";
    const int made = mkstemp(name.data());
    if (made < 0) return -1;
    unlink(name.c_str());
    fcntl(made, F_SETFD, FD_CLOEXEC);
    return made;
}

namespace {

// The file a signal removes, per Temporary: its folder (-1: none) and name. The folder is
// stored last and cleared first, so that a handler never sees a name half written.
struct PendingRemoval {
    std::atomic<int> dirfd{-1};
    char name[64] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
// Output, then one per extracting thread (Extracted: the first of them).
PendingRemoval gPending[1 + MaxExtractWorkers];

// The extracting thread's slot in gPending.
thread_local unsigned tExtractSlot = 0;

constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// Only calls that are safe in a signal handler: unlinkat, sigaction, raise.
extern "C" void OnEndingSignal(int signal) {
    const int saved = errno;
    for (PendingRemoval& p : gPending) {
        const int dirfd = p.dirfd.load();
        if (dirfd >= 0) unlinkat(dirfd, p.name, 0);
    }
    // The program ends as the signal would have ended it: raised again once the handler
    // returns and the signal is no longer blocked.
    struct sigaction normal {};
    normal.sa_handler = SIG_DFL;
    sigemptyset(&normal.sa_mask);
    sigaction(signal, &normal, nullptr);
    raise(signal);
    errno = saved;
}

}  // namespace

void CatchEndingSignals() {
    struct sigaction catching {};
    catching.sa_handler = OnEndingSignal;
    sigemptyset(&catching.sa_mask);
    for (int s : EndingSignals) sigaddset(&catching.sa_mask, s);  // one handler at a time
    for (int s : EndingSignals) {
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(s, &catching, nullptr);
    }
}

void RemoveAtSignal(Temporary which, int dirfd, const char* name) {
    PendingRemoval& p = gPending[which == Temporary::Output ? 1
                                 : tExtractSlot == 0        ? 0
                                                            : 1 + tExtractSlot];
    p.dirfd.store(-1);
    if (dirfd < 0 || name == nullptr || std::strlen(name) >= sizeof p.name) return;
    std::memcpy(p.name, name, std::strlen(name) + 1);
    p.dirfd.store(dirfd);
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

namespace {

void OnExtractionTemp(void*, int dirfd, const char* name) {
    RemoveAtSignal(Temporary::Extracted, dirfd, name);
}

// The options of a call by `worker`: the member being written is removed by a signal, and what
// a killed run left is cleared first unless `clearStale` is false.
qv_dir_options CallOptions(const qv_dir_options& options, unsigned worker, bool clearStale) {
    tExtractSlot = worker < MaxExtractWorkers ? worker : 0;
    qv_dir_options o = options;
    o.temp = OnExtractionTemp;
    o.remove_stale = clearStale ? 1 : 0;
    return o;
}

}  // namespace

qv_error OutputFolder::Extract(qv_archive* archive, const qv_dir_options& options,
                               qv_dir_report& report) {
    const qv_dir_options o = CallOptions(options, 0, true);
    return qv_extract_to_dirfd(archive, fd_, &o, &report);
}

qv_error OutputFolder::Extract(qv_extractor* extractor, const qv_dir_options& options,
                               unsigned worker, bool clearStale) {
    const qv_dir_options o = CallOptions(options, worker, clearStale);
    return qv_extractor_to_dirfd(extractor, fd_, &o, nullptr);
}

}  // namespace qvarc
