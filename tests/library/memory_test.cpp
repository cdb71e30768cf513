// SPDX-License-Identifier: MIT
// Out of memory is an error result, never an abort: every allocation of a run through the
// library fails in turn (this program replaces operator new), and each run ends with
// QV_ERR_NO_MEMORY or success, leaks nothing (the sanitizer pass checks) and leaves the objects
// usable or closed.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"

namespace {

// Allocations counted while armed; the one numbered failAt fails.
thread_local bool armed = false;
thread_local long allocations = 0;
thread_local long failAt = -1;

void* Allocate(size_t size) {
    if (armed && allocations++ == failAt) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) {
    return Allocate(size);
}
void* operator new[](size_t size) {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using testsupport::Bytes;

// Runs one library call with the failing allocator armed (the test's own allocations are not
// counted).
template <typename Call>
qv_error Armed(Call&& call) {
    armed = true;
    const qv_error e = call();
    armed = false;
    return e;
}

// One run: open an installer, index it, extract and check every member, write an archive of
// it and read that back. Returns the first error; anything but QV_ERR_NO_MEMORY fails the test.
qv_error RunThrough(const Bytes& installer) {
    qv_archive* a = nullptr;
    qv_error e =
        Armed([&] { return qv_open_memory(installer.data(), installer.size(), nullptr, &a); });
    if (e != QV_OK) return e;
    qv_writer* w = nullptr;
    e = Armed([&] { return qv_writer_create_memory(nullptr, &w); });
    for (size_t i = 0; e == QV_OK && i < qv_archive_member_count(a); ++i) {
        qv_member m;
        qv_archive_member(a, i, &m);
        Bytes out(static_cast<size_t>(m.original_size));
        size_t size = 0;
        e = Armed(
            [&] { return qv_extract_to_memory(a, i, out.data(), out.size(), &size, nullptr); });
        if (e == QV_OK) e = Armed([&] { return qv_check(a, i, nullptr); });
        qv_member_spec spec;
        qv_member_spec_init(&spec);
        spec.name = m.name_utf8;
        if (e == QV_OK)
            e = Armed(
                [&] { return qv_writer_add_memory(w, &spec, out.data(), out.size(), nullptr); });
    }
    if (e == QV_OK) e = Armed([&] { return qv_writer_finish(w, nullptr); });
    const void* data = nullptr;
    size_t size = 0;
    qv_archive* back = nullptr;
    if (e == QV_OK) e = qv_writer_memory(w, &data, &size);
    if (e == QV_OK) e = Armed([&] { return qv_open_memory(data, size, nullptr, &back); });
    if (e == QV_OK && qv_archive_member_count(back) != qv_archive_member_count(a))
        e = QV_ERR_ARGUMENT;
    Armed([&] {
        qv_archive_close(back);
        qv_writer_free(w);
        qv_archive_close(a);
        return QV_OK;
    });
    return e;
}

TEST(LibraryMemory, EveryAllocationFailsInTurn) {
    const auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    const Bytes installer =
        testsupport::ReadFile(testsupport::FixturesDir() / "installer-compressed.exe");
    long k = 0;
    for (;; ++k) {
        allocations = 0;
        failAt = k;
        const qv_error e = RunThrough(installer);
        const bool injected = allocations > k;
        if (!injected) {
            ASSERT_EQ(e, QV_OK) << "a run without a failed allocation";
            break;
        }
        ASSERT_EQ(e, QV_ERR_NO_MEMORY) << "allocation " << k << ": " << qv_error_message(e);
    }
    EXPECT_GT(k, 10);  // the run allocates: the sweep saw each of those allocations fail
}

// A writer that ran out of memory in the middle of a member is done: later calls say so.
TEST(LibraryMemory, WriterAfterFailure) {
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "A";
    const Bytes data = writer::MakeCorpus(writer::Kind::Text, 100000);
    allocations = 0;
    failAt = 3;
    armed = true;
    const qv_error e = qv_writer_add_memory(w, &spec, data.data(), data.size(), nullptr);
    armed = false;
    ASSERT_EQ(e, QV_ERR_NO_MEMORY);
    EXPECT_EQ(qv_writer_finish(w, nullptr), QV_ERR_STATE);
    qv_writer_free(w);
}

}  // namespace
