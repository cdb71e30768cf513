// SPDX-License-Identifier: MIT
// Windows paths on this system: separators, the one case-insensitive lookup of existing names that
// every service uses, and the DOS error codes of errno values.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/posix/internal.h"

namespace host::posix {

namespace {

char FoldAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsDotOrDotDot(const char* component, size_t length) {
    return (length == 1 && component[0] == '.') ||
           (length == 2 && component[0] == '.' && component[1] == '.');
}

// Keeps the smallest name by byte order among those it is shown.
struct Smallest {
    char name[NAME_MAX + 1];
    bool found;
};

bool KeepSmallest(const char* name, void* context) {
    auto& best = *static_cast<Smallest*>(context);
    if (!best.found || strcmp(name, best.name) < 0) {
        strcpy(best.name, name);
        best.found = true;
    }
    return true;
}

}  // namespace

bool SameNameFolded(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
    }
    return *a == *b;
}

bool ForEachFolded(int dirFd, const char* leaf, FoldedVisitor visit, void* context) {
    int scan = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan < 0) return false;
    DIR* stream = fdopendir(scan);
    if (stream == nullptr) {
        close(scan);
        return false;
    }
    bool complete = true;
    while (const dirent* entry = readdir(stream)) {
        if (IsDotOrDotDot(entry->d_name, strlen(entry->d_name))) continue;
        if (SameNameFolded(entry->d_name, leaf) && !visit(entry->d_name, context)) {
            complete = false;
            break;
        }
    }
    closedir(stream);
    return complete;
}

bool FindFolded(int dirFd, const char* leaf, char* found) {
    if (strlen(leaf) > NAME_MAX) return false;
    Smallest best{};
    ForEachFolded(dirFd, leaf, KeepSmallest, &best);
    // ASCII folding keeps the length, so the match fits wherever `leaf` did.
    if (best.found) strcpy(found, best.name);
    return best.found;
}

int ResolvePath(const char* name, char* out) {
    size_t length = strlen(name);
    if (length == 0) return ENOENT;
    if (length >= HostPathSize) return ENAMETOOLONG;
    for (size_t i = 0; i <= length; ++i) out[i] = name[i] == '\\' ? '/' : name[i];

    struct stat info;
    if (lstat(out, &info) == 0) return 0;  // the usual case: the path exists as given
    if (errno != ENOENT) return 0;         // the operating system will tell what is wrong

    char dir[HostPathSize];
    size_t start = 0;
    while (start < length) {
        while (start < length && out[start] == '/') ++start;
        size_t end = start;
        while (end < length && out[end] != '/') ++end;
        if (end == start) break;
        size_t componentLength = end - start;
        if (IsDotOrDotDot(out + start, componentLength)) {
            start = end;
            continue;
        }
        char saved = out[end];
        out[end] = '\0';
        bool exists = lstat(out, &info) == 0;
        int error = errno;
        out[end] = saved;
        if (!exists) {
            // Only a missing name is looked up again; any other trouble is the system's to report.
            if (error != ENOENT || componentLength > NAME_MAX) break;
            if (start == 0) {
                dir[0] = '.';
                dir[1] = '\0';
            } else {
                memcpy(dir, out, start);
                dir[start] = '\0';
            }
            char component[NAME_MAX + 1];
            memcpy(component, out + start, componentLength);
            component[componentLength] = '\0';
            int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            bool found = dirFd >= 0 && FindFolded(dirFd, component, component);
            if (dirFd >= 0) close(dirFd);
            // Nothing behind a name that is not there can exist: keep the rest as given.
            if (!found) break;
            memcpy(out + start, component, componentLength);
        }
        start = end;
    }
    return 0;
}

int NotFoundError(const char* path, int error) {
    if (error != ENOENT) return error;
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return error;  // in the current directory, which is there
    char dir[HostPathSize];
    size_t length = static_cast<size_t>(slash - path) + 1;  // the slash keeps "/" a directory
    memcpy(dir, path, length);
    dir[length] = '\0';
    struct stat info;
    return stat(dir, &info) == 0 && S_ISDIR(info.st_mode) ? error : ENOTDIR;
}

uint16_t DosErrorOf(int error) {
    switch (error) {
        case 0:
            return 0;
        case ENOENT:
            return IoFileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
            return IoPathNotFound;
        case EMFILE:
        case ENFILE:
            return IoTooManyOpenFiles;
        case EBADF:
            return IoInvalidHandle;
        case EXDEV:
            return IoNotSameDevice;
        case EEXIST:
        case ENOTEMPTY:
            return IoFileExists;
        case ENOSPC:
        case EFBIG:
        case EDQUOT:
            return IoDiskWriteError;
        case ENOMEM:
            return 8;  // not enough memory
        case EIO:
            return 31;  // general failure
        default:
            // EACCES, EPERM, EROFS, ELOOP, EISDIR, ETXTBSY, EBUSY and whatever else refuses.
            return IoAccessDenied;
    }
}

}  // namespace host::posix
