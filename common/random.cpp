// SPDX-License-Identifier: MIT
#ifdef _WIN32
#define _CRT_RAND_S  // rand_s
#endif
#include "common/random.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#endif

#include <cstdio>

namespace qv::common {

bool SystemRandom(void* out, size_t size) {
    auto* p = static_cast<uint8_t*>(out);
#if defined(_WIN32)
    while (size > 0) {
        unsigned int bits;
        if (rand_s(&bits) != 0) return false;
        const size_t n = size < sizeof bits ? size : sizeof bits;
        memcpy(p, &bits, n);
        p += n;
        size -= n;
    }
    return true;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__) || \
    defined(__DragonFly__)
    arc4random_buf(p, size);
    return true;
#else
    size_t got = 0;
#if !defined(__linux__)  // elsewhere the system's random device
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
#endif
    while (got < size) {
#if defined(__linux__)
        const ssize_t n = getrandom(p + got, size - got, 0);
#else
        const ssize_t n = read(fd, p + got, size - got);
#endif
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
#if !defined(__linux__)
    close(fd);
#endif
    return got == size;
#endif
}

std::string TempName(const char* prefix, uint64_t bits) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(bits));
    return std::string(prefix) + digits;
}

uint64_t TempNames::NextBits() {
    uint64_t z = (key_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace qv::common
