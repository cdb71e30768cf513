// SPDX-License-Identifier: MIT
// Writing to a file descriptor: every byte, again after an interrupted or short write.
#ifndef QV_COMMON_IO_H
#define QV_COMMON_IO_H

#include <stddef.h>
#include <stdint.h>

namespace qv::common {

// Writes all `size` bytes of `data` to `fd` at its position: 0, or the errno of the write that
// failed (ENOSPC for one that wrote nothing). A signal's interruption (EINTR) is no failure.
int WriteAll(int fd, const void* data, size_t size);

#ifndef _WIN32
// The same at `offset` (pwrite: the descriptor's position stays where it is).
int WriteAllAt(int fd, const void* data, size_t size, uint64_t offset);
#endif

}  // namespace qv::common

#endif  // QV_COMMON_IO_H
