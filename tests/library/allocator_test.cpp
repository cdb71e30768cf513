// SPDX-License-Identifier: MIT
// The caller's allocator (qv_allocator) in the open and writer options: every allocation of the
// objects goes through it, the C++ ones inside the shared library included (while a call runs,
// this program's operator new and malloc see none), every block goes back to it, and each of its
// allocations failing in turn gives QV_ERR_NO_MEMORY, never a crash or a leak.
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

// While set, the program's own operator new counts its calls (the library must make none).
thread_local bool watching = false;
thread_local long programNews = 0;

}  // namespace

// The replacement pairs malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
    if (watching) ++programNews;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using testsupport::Bytes;

// An allocator that counts, fails its n-th allocation when asked, and knows every live block.
struct Counting {
    long allocations = 0;
    long failAt = -1;
    std::map<void*, size_t>* live = nullptr;
    bool badFree = false;

    static void* Alloc(void* opaque, size_t bytes) {
        auto* c = static_cast<Counting*>(opaque);
        if (c->allocations++ == c->failAt) return nullptr;
        const bool was = watching;
        watching = false;  // the map's own nodes are not the library's
        void* p = std::malloc(bytes);
        if (p != nullptr) (*c->live)[p] = bytes;
        watching = was;
        return p;
    }
    static void Free(void* opaque, void* p) {
        auto* c = static_cast<Counting*>(opaque);
        const bool was = watching;
        watching = false;
        if (c->live->erase(p) != 1) c->badFree = true;
        watching = was;
        std::free(p);
    }
};

int Collect(void* user, const void* data, size_t size) {
    const bool was = watching;
    watching = false;  // the sink is the program's own
    auto* out = static_cast<Bytes*>(user);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
    watching = was;
    return 0;
}

struct Chunks {
    const Bytes* bytes;
    size_t at = 0;
    static ptrdiff_t Read(void* opaque, const void** data) {
        auto* c = static_cast<Chunks*>(opaque);
        const size_t n = std::min<size_t>(5000, c->bytes->size() - c->at);
        *data = c->bytes->data() + c->at;
        c->at += n;
        return static_cast<ptrdiff_t>(n);
    }
};

// One pass through every kind of object with `allocator`: open, index, extract, check, pull,
// a stream, a folder extraction, an extraction context, a writer. The first failure, or QV_OK.
qv_error RunAll(const Bytes& archive, const qv_allocator* allocator, const std::string& folder) {
    qv_open_options o;
    qv_open_options_init(&o);
    o.allocator = allocator;
    qv_archive* a = nullptr;
    watching = true;
    qv_error e = qv_open_memory(archive.data(), archive.size(), &o, &a);
    for (size_t i = 0; e == QV_OK && i < qv_archive_member_count(a); ++i) {
        e = qv_check(a, i, nullptr);
        watching = false;
        Bytes sink;
        watching = true;
        const qv_sink s{&sink, Collect, nullptr};
        if (e == QV_OK) e = qv_extract(a, i, &s, nullptr);
        qv_member_stream* m = nullptr;
        if (e == QV_OK) e = qv_member_open(a, i, &m);
        uint8_t buffer[777];
        size_t got = 1;
        while (e == QV_OK && got > 0) e = qv_member_read(m, buffer, sizeof buffer, &got);
        qv_member_close(m);
    }
    if (e == QV_OK) {
        qv_dir_options d;
        qv_dir_options_init(&d);
        d.overwrite = QV_OVERWRITE_ALWAYS;
        d.sync = 0;
        e = qv_extract_to_dir(a, folder.c_str(), &d, nullptr);
        // An extraction context's memory is the archive's allocator's too.
        qv_extractor* x = nullptr;
        if (e == QV_OK) e = qv_extractor_open(a, &x);
        if (e == QV_OK) e = qv_extractor_check(x, 0, nullptr);
        watching = false;
        Bytes sink;
        watching = true;
        const qv_member_sink s{sizeof s, &sink, Collect, nullptr};
        if (e == QV_OK) e = qv_extractor_extract(x, 1, &s, nullptr);
        if (e == QV_OK) e = qv_extractor_to_dir(x, folder.c_str(), &d, nullptr);
        qv_extractor_close(x);
    }
    qv_archive_close(a);
    if (e != QV_OK) return watching = false, e;

    Chunks chunks{&archive};
    const qv_stream_reader reader{sizeof reader, &chunks, Chunks::Read};
    qv_stream* s = nullptr;
    e = qv_stream_open(&reader, &o, &s);
    qv_entry entry;
    qv_entry_init(&entry);
    while (e == QV_OK && (e = qv_stream_next(s, &entry)) == QV_OK) {
        uint8_t buffer[4096];
        size_t got = 1;
        while (e == QV_OK && got > 0) e = qv_stream_read(s, buffer, sizeof buffer, &got);
    }
    if (e == QV_END) e = QV_OK;
    qv_stream_close(s);
    if (e != QV_OK) return watching = false, e;

    qv_writer_options wo;
    qv_writer_options_init(&wo);
    wo.allocator = allocator;
    qv_writer* w = nullptr;
    e = qv_writer_create_memory(&wo, &w);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "a.txt";
    if (e == QV_OK) e = qv_writer_add_memory(w, &spec, archive.data(), archive.size(), nullptr);
    spec.name = "b.txt";
    if (e == QV_OK) e = qv_writer_begin(w, &spec);
    if (e == QV_OK) e = qv_writer_write(w, archive.data(), archive.size());
    if (e == QV_OK) e = qv_writer_end(w, nullptr);
    if (e == QV_OK) e = qv_writer_finish(w, nullptr);
    qv_writer_free(w);
    watching = false;
    return e;
}

Bytes Archive() {
    writer::Member a, b, c;
    a.name = "one.txt";
    a.data = writer::MakeCorpus(writer::Kind::Text, 70000);
    b.name = "dir\\two.bin";
    b.data = writer::MakeCorpus(writer::Kind::Executable, 30000);
    b.flags = 0;
    c.name = "dir\\three.txt";
    return writer::BuildArchive({a, b, c});
}

TEST(LibraryAllocator, EveryAllocationGoesThroughItAndBack) {
    const Bytes archive = Archive();
    testsupport::ScratchDir dir;
    std::map<void*, size_t> live;
    Counting c;
    c.live = &live;
    const qv_allocator allocator{sizeof allocator, &c, Counting::Alloc, Counting::Free};
    programNews = 0;
    EXPECT_EQ(RunAll(archive, &allocator, (dir / "out").string()), QV_OK);
    EXPECT_GT(c.allocations, 10);
    EXPECT_EQ(programNews, 0) << "allocations outside the allocator";
    EXPECT_TRUE(live.empty()) << live.size() << " blocks not given back";
    EXPECT_FALSE(c.badFree);
    // Without one, the library allocates on its own, and nothing of the program's.
    programNews = 0;
    EXPECT_EQ(RunAll(archive, nullptr, (dir / "out2").string()), QV_OK);
    EXPECT_EQ(programNews, 0);
}

TEST(LibraryAllocator, EachAllocationFailingInTurn) {
    const Bytes archive = Archive();
    testsupport::ScratchDir dir;
    std::map<void*, size_t> live;
    long total = 0;
    {
        Counting c;
        c.live = &live;
        const qv_allocator allocator{sizeof allocator, &c, Counting::Alloc, Counting::Free};
        ASSERT_EQ(RunAll(archive, &allocator, (dir / "count").string()), QV_OK);
        total = c.allocations;
    }
    for (long n = 0; n < total; ++n) {
        Counting c;
        c.live = &live;
        c.failAt = n;
        const qv_allocator allocator{sizeof allocator, &c, Counting::Alloc, Counting::Free};
        const qv_error e = RunAll(archive, &allocator, (dir / ("f" + std::to_string(n))).string());
        ASSERT_EQ(e, QV_ERR_NO_MEMORY) << "allocation " << n << ": " << qv_error_message(e);
        EXPECT_TRUE(live.empty()) << "allocation " << n << ": " << live.size() << " blocks kept";
        EXPECT_FALSE(c.badFree);
        live.clear();
    }
}

TEST(LibraryAllocator, AnIncompleteAllocatorIsRefused) {
    const Bytes archive = Archive();
    Counting c;
    std::map<void*, size_t> live;
    c.live = &live;
    qv_allocator allocator{sizeof allocator, &c, Counting::Alloc, nullptr};
    qv_open_options o;
    qv_open_options_init(&o);
    o.allocator = &allocator;
    qv_archive* a = nullptr;
    EXPECT_EQ(qv_open_memory(archive.data(), archive.size(), &o, &a), QV_ERR_ARGUMENT);
    qv_writer_options wo;
    qv_writer_options_init(&wo);
    wo.allocator = &allocator;
    qv_writer* w = nullptr;
    EXPECT_EQ(qv_writer_create_memory(&wo, &w), QV_ERR_ARGUMENT);
    allocator.free = Counting::Free;
    allocator.size = sizeof(size_t);
    EXPECT_EQ(qv_writer_create_memory(&wo, &w), QV_ERR_ARGUMENT);
}

}  // namespace
