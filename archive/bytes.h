// Byte helpers of the core: copies, string lengths and little-endian fields. The core calls no C
// library; these loops are all it needs.
#ifndef QV_ARCHIVE_BYTES_H
#define QV_ARCHIVE_BYTES_H

#include <stddef.h>
#include <stdint.h>

namespace archive {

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

inline uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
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
