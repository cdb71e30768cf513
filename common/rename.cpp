// SPDX-License-Identifier: MIT
#include "common/rename.h"

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::common {

int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
#if defined(SYS_renameat2)
    if (syscall(SYS_renameat2, fromDir, from, toDir, to, 1u /* RENAME_NOREPLACE */) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#elif defined(__APPLE__) && defined(RENAME_EXCL)
    if (renameatx_np(fromDir, from, toDir, to, RENAME_EXCL) == 0) return 0;
    if (errno != EINVAL && errno != ENOTSUP) return errno;
#endif
    if (linkat(fromDir, from, toDir, to, 0) != 0) return errno;
    if (unlinkat(fromDir, from, 0) != 0) {
        const int error = errno;
        unlinkat(toDir, to, 0);
        return error;
    }
    return 0;
}

}  // namespace qv::common
#endif
