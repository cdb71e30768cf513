// SPDX-License-Identifier: MIT
// The 16-bit launcher's 32-bit entry point and the few C library routines the compiler may call
// on its own. No C runtime starts this program, so nothing here may need one.
#include "host/host.h"
#include "launcher/launcher.h"

extern "C" {

// Where the start-up (start.asm) jumps once the arena and its selectors are in place.
[[noreturn]] void QvMain32() {
    host::DosTerminate(launcher::LauncherTask());
}

// The string instructions copy in whole (32-bit) segments: DS and ES are the arena's data
// selector, DF is clear.
void* memcpy(void* destination, const void* source, size_t count) {
    void* d = destination;
    asm volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

void* memmove(void* destination, const void* source, size_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    auto* s = static_cast<const unsigned char*>(source);
    if (d <= s || d >= s + count) return memcpy(destination, source, count);
    d += count - 1;
    s += count - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return destination;
}

void* memset(void* destination, int value, size_t count) {
    void* d = destination;
    asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return destination;
}

int memcmp(const void* a, const void* b, size_t count) {
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (; count != 0; --count, ++p, ++q) {
        if (*p != *q) return *p - *q;
    }
    return 0;
}

}  // extern "C"
