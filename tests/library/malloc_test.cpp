// SPDX-License-Identifier: MIT
// Out of memory from the C library's allocator, where the system's own code allocates too (the
// code-page converters of iconv): every malloc of a call fails in turn (this program replaces
// malloc), and each call ends with QV_OK or QV_ERR_NO_MEMORY, never another error. In particular
// a code page whose converter could not be made for want of memory is not "unsupported".
#include <errno.h>
#include <stddef.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "tools/writer/writer.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
thread_local bool armed = false;
thread_local long calls = 0;
thread_local long failAt = -1;

bool FailNow() {
    if (!armed) return false;
    if (calls++ != failAt) return false;
    errno = ENOMEM;
    return true;
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
    return FailNow() ? nullptr : __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    return FailNow() ? nullptr : __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    return FailNow() ? nullptr : __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    return FailNow() ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    return FailNow() ? nullptr : __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    if (FailNow()) return ENOMEM;
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
void free(void* p) {
    __libc_free(p);
}
}

namespace {

// Runs `call` with the n-th malloc failing, for n = 0, 1, ... until a run fails none; every run
// must give QV_OK or QV_ERR_NO_MEMORY. Returns the number of runs.
template <typename Call>
long EveryMallocFailing(const std::string& what, Call&& call) {
    for (long n = 0;; ++n) {
        calls = 0;
        failAt = n;
        armed = true;
        const qv_error e = call();
        armed = false;
        const bool reached = calls > n;
        EXPECT_TRUE(e == QV_OK || e == QV_ERR_NO_MEMORY)
            << what << ": malloc " << n << " failing gave " << e << " " << qv_error_message(e);
        if (!reached) {
            EXPECT_EQ(e, QV_OK) << what << ": no allocation failed";
            return n;
        }
        if (n > 100000) return n;
    }
}

// The same where the process has not converted anything yet: the C library then reads its list
// of conversions, and memory running out meanwhile must still be no memory. Each run is a child
// process of this one, which itself converts nothing, so that every run starts cold.
TEST(LibraryMalloc, TheFirstConversionOfAProcessIsNoMemoryNotUnsupported) {
    writer::Member m;
    m.name = "\x95\x5C\x82\xA0.txt";
    m.data = {1, 2, 3};
    const std::vector<uint8_t> bytes = writer::BuildArchive({m});
    // In a child: the open with malloc `n` failing (-1: none); exits with its result, plus 100
    // when no allocation failed.
    auto run = [&](uint32_t cp, long n) {
        const pid_t pid = fork();
        if (pid == 0) {
            calls = 0;
            failAt = n;
            armed = n >= 0;
            qv_open_options o;
            qv_open_options_init(&o);
            o.codepage = cp;
            qv_archive* a = nullptr;
            const qv_error e = qv_open_memory(bytes.data(), bytes.size(), &o, &a);
            armed = false;
            _exit(static_cast<int>(e) + (calls > n ? 0 : 100));
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status);
    };
    for (uint32_t cp : {932u, 866u, 1251u, 437u}) {
        SCOPED_TRACE(cp);
        if (run(cp, -1) != QV_OK) continue;  // not on this system
        for (long n = 0;; ++n) {
            const int result = run(cp, n);
            EXPECT_TRUE(result % 100 == QV_OK || result % 100 == QV_ERR_NO_MEMORY)
                << "malloc " << n << " failing gave " << result % 100;
            if (result >= 100 || n > 1000) break;
        }
    }
}

TEST(LibraryMalloc, CodePagesAreNoMemoryNotUnsupported) {
    writer::Member m;
    m.name = "\x95\x5C\x82\xA0.txt";
    m.data = {1, 2, 3};
    const std::vector<uint8_t> bytes = writer::BuildArchive({m});
    for (uint32_t cp : {932u, 866u, 1251u, 437u}) {
        if (!qv_codepage_supported(cp)) continue;
        SCOPED_TRACE(cp);
        const long runs = EveryMallocFailing("open", [&] {
            qv_open_options o;
            qv_open_options_init(&o);
            o.codepage = cp;
            qv_archive* a = nullptr;
            const qv_error e = qv_open_memory(bytes.data(), bytes.size(), &o, &a);
            qv_archive_close(a);
            return e;
        });
        EXPECT_GT(runs, 0);
        EveryMallocFailing("to UTF-8", [&] {
            char out[64];
            return qv_name_to_utf8(cp, "\x95\x5C\x82\xA0", 4, out, sizeof out, nullptr);
        });
        EveryMallocFailing("from UTF-8", [&] {
            char out[64];
            const qv_error e = qv_name_from_utf8(cp, "abc", 3, out, sizeof out, nullptr);
            return e;
        });
        EveryMallocFailing("writer", [&] {
            qv_writer_options o;
            qv_writer_options_init(&o);
            o.codepage = cp;
            qv_writer* w = nullptr;
            qv_error e = qv_writer_create_memory(&o, &w);
            if (e == QV_OK) {
                qv_member_spec spec;
                qv_member_spec_init(&spec);
                spec.name = "abc.txt";
                e = qv_writer_add_memory(w, &spec, "x", 1, nullptr);
            }
            qv_writer_free(w);
            return e;
        });
    }
}

}  // namespace
