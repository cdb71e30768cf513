// SPDX-License-Identifier: MIT
// Checks of the fuzz harnesses. A broken check prints what broke and aborts, so that libFuzzer
// keeps the input as a crash and the replay run under ctest fails.
#ifndef QV_TESTS_FUZZ_FUZZ_CHECK_H
#define QV_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...)                                                             \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                                 \
            std::fputc('\n', stderr);                                                          \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

#endif  // QV_TESTS_FUZZ_FUZZ_CHECK_H
