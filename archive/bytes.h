// SPDX-License-Identifier: MIT
// Byte helpers of the core: copies and string lengths, and the format's little-endian fields.
// The core calls no C library; these loops are all it needs.
#ifndef QV_ARCHIVE_BYTES_H
#define QV_ARCHIVE_BYTES_H

#include <stddef.h>
#include <stdint.h>

#include "codec/format.h"

namespace archive {

using format::ReadLe16;
using format::ReadLe32;

inline void CopyBytes(void* destination, const void* source, size_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    auto* s = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < count; ++i) d[i] = s[i];
}

inline void FillBytes(void* destination, uint8_t value, size_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    for (size_t i = 0; i < count; ++i) d[i] = value;
}

inline size_t StringLength(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

inline bool StringsEqual(const char* a, const char* b) {
    size_t i = 0;
    for (; a[i] != '\0'; ++i) {
        if (a[i] != b[i]) return false;
    }
    return b[i] == '\0';
}

// Appends `text` to the null-terminated string in `buffer` of `size` bytes. Returns false, and
// leaves the buffer as it was, when the result would not fit.
inline bool AppendString(char* buffer, size_t size, const char* text) {
    size_t used = StringLength(buffer);
    size_t add = StringLength(text);
    if (used + add >= size) return false;
    CopyBytes(buffer + used, text, add + 1);
    return true;
}

}  // namespace archive

#endif  // QV_ARCHIVE_BYTES_H
