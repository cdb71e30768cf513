// SPDX-License-Identifier: MIT
// Windows paths on this system: separators, case-insensitive lookup of existing names, and the
// DOS error codes of errno values.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "host/posix/internal.h"

namespace host::posix {

namespace {

char FoldAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal without regard to ASCII case; bytes of 0x80 and above must match exactly, so that names in
// UTF-8 never collide with one another.
bool SameNameFolded(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

bool IsDotOrDotDot(const char* component, size_t length) {
    return (length == 1 && component[0] == '.') ||
           (length == 2 && component[0] == '.' && component[1] == '.');
}

// Looks in the directory `dir` for an entry that equals `component` (of `length` bytes) without
// regard to ASCII case and writes its name over `component`. Several such entries: the smallest
// by byte order, so the choice does not depend on the order of the directory.
bool FindFolded(const char* dir, char* component, size_t length) {
    DIR* stream = opendir(dir);
    if (stream == nullptr) return false;
    char best[NAME_MAX + 1];
    bool found = false;
    while (const dirent* entry = readdir(stream)) {
        const char* candidate = entry->d_name;
        if (strlen(candidate) != length || !SameNameFolded(candidate, component, length)) continue;
        if (!found || strcmp(candidate, best) < 0) {
            memcpy(best, candidate, length + 1);
            found = true;
        }
    }
    closedir(stream);
    // ASCII folding keeps the length, so the match takes the component's place byte for byte.
    if (found) memcpy(component, best, length);
    return found;
}

}  // namespace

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
            if (error != ENOENT) break;
            if (start == 0) {
                dir[0] = '.';
                dir[1] = '\0';
            } else {
                memcpy(dir, out, start);
                dir[start] = '\0';
            }
            // Nothing behind a name that is not there can exist: keep the rest as given.
            if (!FindFolded(dir, out + start, componentLength)) break;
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
