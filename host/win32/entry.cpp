// SPDX-License-Identifier: MIT
// The native launcher's entry point and the few C library routines the compiler may call on its
// own. The program links kernel32 and user32 only: no C runtime starts it, so nothing here may
// need one (no static constructors, no stack probes, no 64-bit division helpers).
#include "host/win32/windows_api.h"

#include "launcher/launcher.h"

extern "C" {

// Where the loader starts the process (linked with -e).
[[noreturn]] void QvEntry() {
    ExitProcess(launcher::LauncherTask());
}

// GCC turns byte loops into calls of these, so their own loops must stay loops.
#define QV_PLAIN_LOOP __attribute__((optimize("no-tree-loop-distribute-patterns"), used))

QV_PLAIN_LOOP void* memcpy(void* destination, const void* source, size_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    auto* s = static_cast<const unsigned char*>(source);
    while (count-- != 0) *d++ = *s++;
    return destination;
}

QV_PLAIN_LOOP void* memmove(void* destination, const void* source, size_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    auto* s = static_cast<const unsigned char*>(source);
    if (d <= s) {
        while (count-- != 0) *d++ = *s++;
    } else {
        while (count-- != 0) d[count] = s[count];
    }
    return destination;
}

QV_PLAIN_LOOP void* memset(void* destination, int value, size_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    while (count-- != 0) *d++ = static_cast<unsigned char>(value);
    return destination;
}

QV_PLAIN_LOOP int memcmp(const void* a, const void* b, size_t count) {
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (; count != 0; --count, ++p, ++q) {
        if (*p != *q) return *p - *q;
    }
    return 0;
}

}  // extern "C"
