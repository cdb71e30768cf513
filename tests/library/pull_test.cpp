// SPDX-License-Identifier: MIT
// Reading as the caller pulls: qv_member_read in pieces of every size gives the sink's bytes and
// the same verdict; qv_stream_* reads an archive from a pipe front to back; the sized structs
// and options accept smaller and larger sizes as documented; the numeric version.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;

int Collect(void* user, const void* data, size_t size) {
    auto* out = static_cast<Bytes*>(user);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
    return 0;
}

// The member through the sink: its bytes and verdict.
qv_error BySink(qv_archive* a, size_t index, Bytes& out) {
    out.clear();
    const qv_sink sink{&out, Collect, nullptr};
    return qv_extract(a, index, &sink, nullptr);
}

// The member pulled in pieces of `piece` bytes.
qv_error ByPull(const qv_archive* a, size_t index, size_t piece, Bytes& out) {
    out.clear();
    qv_member_stream* s = nullptr;
    qv_error e = qv_member_open(a, index, &s);
    if (e != QV_OK) return e;
    Bytes buffer(piece);
    for (;;) {
        size_t got = 99;
        e = qv_member_read(s, buffer.data(), piece, &got);
        if (e != QV_OK) {
            EXPECT_EQ(got, 0u);
            break;
        }
        EXPECT_LE(got, piece);
        if (got == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    // The end, or the fault, stays.
    size_t got = 99;
    EXPECT_EQ(qv_member_read(s, buffer.data(), piece, &got), e);
    EXPECT_EQ(got, 0u);
    qv_member_close(s);
    return e;
}

// A mixed archive of the writer: compressed members over several blocks, a stored one, an empty
// one, one that does not compress.
Bytes Mixed() {
    qv_writer* w = nullptr;
    EXPECT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    const Bytes text = writer::MakeCorpus(writer::Kind::Text, 300000);
    const Bytes random = writer::MakeCorpus(writer::Kind::Random, 100000);
    const Bytes exe = writer::MakeCorpus(writer::Kind::Executable, 200000);
    struct M {
        const char* name;
        const Bytes* data;
        int level;
    } members[] = {{"text.txt", &text, 6},
                   {"dir\\stored.bin", &exe, QV_LEVEL_STORE},
                   {"empty.txt", nullptr, 6},
                   {"random.bin", &random, 9},
                   {"_qvsetup.exe", &exe, 1}};
    for (const M& m : members) {
        spec.name = m.name;
        spec.level = m.level;
        EXPECT_EQ(qv_writer_add_memory(w, &spec, m.data ? m.data->data() : nullptr,
                                       m.data ? m.data->size() : 0, nullptr),
                  QV_OK);
    }
    EXPECT_EQ(qv_writer_finish(w, nullptr), QV_OK);
    const void* data;
    size_t size;
    EXPECT_EQ(qv_writer_memory(w, &data, &size), QV_OK);
    Bytes out(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    qv_writer_free(w);
    return out;
}

// Every member of `bytes`, pulled in pieces of 1, 7 and 65536 bytes, against the sink.
void PullsMatchTheSink(const Bytes& bytes, const std::string& what) {
    qv_archive* a = nullptr;
    if (qv_open_memory(bytes.data(), bytes.size(), nullptr, &a) != QV_OK) return;
    for (size_t i = 0; i < qv_archive_member_count(a); ++i) {
        Bytes expected;
        const qv_error verdict = BySink(a, i, expected);
        for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
            SCOPED_TRACE(what + " member " + std::to_string(i) + " in pieces of " +
                         std::to_string(piece));
            Bytes pulled;
            EXPECT_EQ(ByPull(a, i, piece, pulled), verdict);
            // Up to a fault the pull gives what the sink had; the sink may have had the bytes
            // of the failing block's predecessors only, as the pull does.
            EXPECT_TRUE(pulled == expected) << pulled.size() << " vs " << expected.size();
        }
    }
    qv_archive_close(a);
}

TEST(LibraryPull, PiecesOfEverySizeGiveTheSinksBytesAndVerdict) {
    PullsMatchTheSink(Mixed(), "mixed");
    const auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    for (const auto& fixture : fixtures) {
        PullsMatchTheSink(testsupport::ReadFile(testsupport::FixturesDir() / fixture.file),
                          fixture.file);
    }
}

// A stream started at any block's checkpoint gives the member's bytes from that block on, the
// history that block's matches reach into (far matches among them, in a fixture) included.
void CheckpointsResumeEveryBlock(const Bytes& bytes, const std::string& what) {
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK) << what;
    for (size_t i = 0; i < qv_archive_member_count(a); ++i) {
        SCOPED_TRACE(what + " member " + std::to_string(i));
        Bytes whole;
        if (BySink(a, i, whole) != QV_OK) continue;
        // Reads of 1000 bytes: the checkpoint after each, one per block kept.
        std::vector<qv_member_checkpoint> points;
        qv_member_stream* s = nullptr;
        ASSERT_EQ(qv_member_open(a, i, &s), QV_OK);
        Bytes buffer(1000);
        for (size_t got = 1; got != 0;) {
            ASSERT_EQ(qv_member_read(s, buffer.data(), buffer.size(), &got), QV_OK);
            qv_member_checkpoint c;
            ASSERT_EQ(qv_member_get_checkpoint(s, &c), QV_OK);
            EXPECT_EQ(c.size, sizeof c);
            if (points.empty() || points.back().blocks != c.blocks) points.push_back(c);
        }
        qv_member_close(s);
        for (const qv_member_checkpoint& c : points) {
            SCOPED_TRACE("from block " + std::to_string(c.blocks));
            ASSERT_EQ(qv_member_open_at(a, i, &c, &s), QV_OK);
            Bytes tail;
            for (size_t got = 1; got != 0;) {
                ASSERT_EQ(qv_member_read(s, buffer.data(), 777, &got), QV_OK);
                tail.insert(tail.end(), buffer.begin(), buffer.begin() + got);
            }
            // A resumed stream's checkpoint before a read is the one it started at.
            qv_member_close(s);
            ASSERT_LE(c.output, whole.size());
            EXPECT_TRUE(tail == Bytes(whole.begin() + c.output, whole.end()))
                << tail.size() << " vs " << whole.size() - c.output;
        }
        // A checkpoint outside the member is refused.
        if (!points.empty()) {
            qv_member_checkpoint bad = points.back();
            bad.output = whole.size() + 1;
            EXPECT_EQ(qv_member_open_at(a, i, &bad, &s), QV_ERR_ARGUMENT);
            EXPECT_EQ(s, nullptr);
        }
    }
    qv_archive_close(a);
}

TEST(LibraryPull, CheckpointsResumeAtEveryBlock) {
    CheckpointsResumeEveryBlock(Mixed(), "mixed");
    for (const auto& fixture : testsupport::LoadFixtureManifest()) {
        CheckpointsResumeEveryBlock(
            testsupport::ReadFile(testsupport::FixturesDir() / fixture.file), fixture.file);
    }
}

TEST(LibraryPull, DamageIsTheSameFaultAsTheSinks) {
    // Every byte of a small compressed member's blocks flipped in turn: the pull and the sink
    // agree on the verdict and the bytes.
    writer::Member m;
    m.name = "a.txt";
    m.data = writer::MakeCorpus(writer::Kind::Text, 40000);
    const Bytes whole = writer::BuildArchive({m});
    for (size_t at = 2 + 14 + 5; at < whole.size() - 14; at += 37) {
        Bytes bytes = whole;
        bytes[at] ^= 0x5A;
        PullsMatchTheSink(bytes, "flip at " + std::to_string(at));
    }
    // Negative sizes and a cut file.
    writer::Member negative = m;
    negative.originalSize = -5;
    PullsMatchTheSink(writer::BuildArchive({negative}), "negative");
    Bytes cut = whole;
    cut.resize(cut.size() / 2);
    PullsMatchTheSink(cut, "cut");
}

TEST(LibraryPull, StreamsOfOneArchiveAtOnce) {
    const Bytes bytes = Mixed();
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK);
    Bytes first, second;
    ASSERT_EQ(BySink(a, 0, first), QV_OK);
    ASSERT_EQ(BySink(a, 3, second), QV_OK);
    // Two streams read in turns.
    qv_member_stream *s0 = nullptr, *s1 = nullptr;
    ASSERT_EQ(qv_member_open(a, 0, &s0), QV_OK);
    ASSERT_EQ(qv_member_open(a, 3, &s1), QV_OK);
    Bytes p0, p1;
    uint8_t buffer[1000];
    for (bool more = true; more;) {
        more = false;
        size_t got = 0;
        ASSERT_EQ(qv_member_read(s0, buffer, sizeof buffer, &got), QV_OK);
        p0.insert(p0.end(), buffer, buffer + got);
        more |= got > 0;
        ASSERT_EQ(qv_member_read(s1, buffer, 333, &got), QV_OK);
        p1.insert(p1.end(), buffer, buffer + got);
        more |= got > 0;
    }
    EXPECT_TRUE(p0 == first);
    EXPECT_TRUE(p1 == second);
    qv_member_close(s0);
    qv_member_close(s1);
    qv_member_stream* s = reinterpret_cast<qv_member_stream*>(1);
    EXPECT_EQ(qv_member_open(a, 99, &s), QV_ERR_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    qv_member_close(nullptr);
    qv_archive_close(a);
}

// ---- a forward-only source --------------------------------------------------------------

// Reads a pipe in pieces of `piece` bytes.
struct PipeSource {
    int fd;
    size_t piece;
    std::vector<uint8_t> buffer;
    static ptrdiff_t Read(void* opaque, const void** data) {
        auto* p = static_cast<PipeSource*>(opaque);
        p->buffer.resize(p->piece);
        for (;;) {
            const ssize_t n = read(p->fd, p->buffer.data(), p->piece);
            if (n < 0 && errno == EINTR) continue;
            *data = p->buffer.data();
            return n;
        }
    }
};

// What a stream read from a pipe finds: each member's entry, its bytes (or nothing, for the
// members `skip` names) and the status at the end.
struct Streamed {
    std::vector<qv_entry> entries;
    std::vector<std::string> names;
    std::vector<Bytes> data;
    qv_error end = QV_OK;
};

Streamed ThroughAPipe(const Bytes& bytes, size_t piece, size_t readPiece,
                      const std::vector<bool>& skip = {}) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread feeder([&] {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n =
                write(fds[1], bytes.data() + at, std::min<size_t>(4096, bytes.size() - at));
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    PipeSource source{fds[0], piece, {}};
    const qv_stream_reader reader{sizeof reader, &source, PipeSource::Read};
    Streamed result;
    qv_stream* s = nullptr;
    result.end = qv_stream_open(&reader, nullptr, &s);
    if (result.end == QV_OK) {
        for (size_t i = 0;; ++i) {
            qv_entry e;
            qv_entry_init(&e);
            result.end = qv_stream_next(s, &e);
            if (result.end != QV_OK) break;
            result.entries.push_back(e);
            result.names.emplace_back(e.name_utf8, e.name_utf8_size);
            Bytes data;
            if (i >= skip.size() || !skip[i]) {
                std::vector<uint8_t> buffer(readPiece);
                size_t got = 0;
                qv_error r;
                while ((r = qv_stream_read(s, buffer.data(), readPiece, &got)) == QV_OK && got > 0)
                    data.insert(data.end(), buffer.begin(), buffer.begin() + got);
                EXPECT_EQ(r, QV_OK) << qv_stream_error_detail(s);
            }
            result.data.push_back(data);
        }
        qv_stream_close(s);
    }
    // Drain what the stream left, so that the feeder ends.
    char sink[4096];
    while (read(fds[0], sink, sizeof sink) > 0) {
    }
    feeder.join();
    close(fds[0]);
    return result;
}

TEST(LibraryStream, APipeAsTheSource) {
    const Bytes archive = Mixed();
    const Bytes installer = writer::BuildInstaller(archive);
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(archive.data(), archive.size(), nullptr, &a), QV_OK);
    for (const Bytes* bytes : {&archive, &installer}) {
        const uint64_t shift = bytes == &installer ? QV_INSTALLER_OFFSET : 0;
        for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
            SCOPED_TRACE(std::to_string(shift) + " in pieces of " + std::to_string(piece));
            // Read whole, and with members 0 and 3 passed over unread.
            for (int skipping = 0; skipping < 2; ++skipping) {
                const std::vector<bool> skip =
                    skipping ? std::vector<bool>{true, false, false, true} : std::vector<bool>{};
                const Streamed got = ThroughAPipe(*bytes, piece, piece == 1 ? 4096 : piece, skip);
                EXPECT_EQ(got.end, QV_END);
                ASSERT_EQ(got.entries.size(), qv_archive_member_count(a));
                for (size_t i = 0; i < got.entries.size(); ++i) {
                    qv_member m;
                    ASSERT_EQ(qv_archive_member(a, i, &m), QV_OK);
                    const qv_entry& e = got.entries[i];
                    EXPECT_EQ(e.index, i);
                    EXPECT_EQ(got.names[i], std::string(m.name_utf8, m.name_utf8_size));
                    EXPECT_EQ(e.original_size, m.original_size);
                    EXPECT_EQ(e.packed_size, m.packed_size);
                    EXPECT_EQ(e.flags, m.flags);
                    EXPECT_EQ(e.header_offset, m.header_offset + shift);
                    EXPECT_EQ(e.data_offset, m.data_offset + shift);
                    EXPECT_EQ(e.status & ~uint32_t{QV_MEMBER_LAUNCHER_REACHES},
                              m.status & ~uint32_t{QV_MEMBER_LAUNCHER_REACHES});
                    Bytes expected;
                    ASSERT_EQ(BySink(a, i, expected), QV_OK);
                    if (i < skip.size() && skip[i]) expected.clear();
                    EXPECT_TRUE(got.data[i] == expected) << i;
                }
            }
        }
    }
    qv_archive_close(a);
}

TEST(LibraryStream, EndsAndFaults) {
    const Bytes archive = Mixed();
    // Cut inside a member's data, inside a header, and without the terminator.
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(archive.data(), archive.size(), nullptr, &a), QV_OK);
    qv_member m1;
    ASSERT_EQ(qv_archive_member(a, 1, &m1), QV_OK);
    qv_archive_close(a);
    for (size_t cut :
         {size_t(m1.data_offset + 100), size_t(m1.header_offset + 3), archive.size() - 14}) {
        SCOPED_TRACE(cut);
        const Bytes part(archive.begin(), archive.begin() + cut);
        EXPECT_EQ(ThroughAPipe(part, 4096, 4096, {true, true, true, true, true}).end,
                  QV_ERR_TRUNCATED);
    }
    // Not an archive; an empty one.
    EXPECT_EQ(ThroughAPipe(Bytes(20000, 7), 4096, 4096).end, QV_ERR_NOT_ARCHIVE);
    const Streamed empty = ThroughAPipe(writer::BuildArchive({}), 1, 1);
    EXPECT_EQ(empty.end, QV_END);
    EXPECT_TRUE(empty.entries.empty());
    // A negative size.
    writer::Member negative;
    negative.name = "n.txt";
    negative.packedSize = -1;
    EXPECT_EQ(ThroughAPipe(writer::BuildArchive({negative}), 64, 64).end, QV_ERR_NEGATIVE_SIZE);
    // A damaged member is its read's fault, and the stream goes on to the next member.
    writer::Member good, bad;
    good.name = "good.txt";
    good.data = writer::MakeCorpus(writer::Kind::Text, 50000);
    bad = good;
    bad.name = "bad.txt";
    bad.originalSize = 40000;  // the blocks give more
    const Bytes damaged = writer::BuildArchive({bad, good});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread feeder([&] {
        (void)!write(fds[1], damaged.data(), damaged.size());
        close(fds[1]);
    });
    PipeSource source{fds[0], 1000, {}};
    const qv_stream_reader reader{sizeof reader, &source, PipeSource::Read};
    qv_stream* s = nullptr;
    ASSERT_EQ(qv_stream_open(&reader, nullptr, &s), QV_OK);
    qv_entry e;
    qv_entry_init(&e);
    ASSERT_EQ(qv_stream_next(s, &e), QV_OK);
    uint8_t buffer[65536];
    size_t got = 0, total = 0;
    qv_error r;
    while ((r = qv_stream_read(s, buffer, sizeof buffer, &got)) == QV_OK && got > 0) total += got;
    EXPECT_NE(r, QV_OK);
    EXPECT_LE(total, 40000u);
    EXPECT_STRNE(qv_stream_error_detail(s), "");
    ASSERT_EQ(qv_stream_next(s, &e), QV_OK);
    EXPECT_STREQ(e.name, "good.txt");
    total = 0;
    while ((r = qv_stream_read(s, buffer, sizeof buffer, &got)) == QV_OK && got > 0) total += got;
    EXPECT_EQ(r, QV_OK);
    EXPECT_EQ(total, 50000u);
    EXPECT_EQ(qv_stream_next(s, &e), QV_END);
    EXPECT_EQ(qv_stream_next(s, &e), QV_END);
    qv_stream_close(s);
    feeder.join();
    close(fds[0]);
    // Arguments.
    qv_stream_reader small = reader;
    small.size = sizeof(size_t);
    EXPECT_EQ(qv_stream_open(&small, nullptr, &s), QV_ERR_ARGUMENT);
    qv_open_options o;
    qv_open_options_init(&o);
    o.offset = QV_OFFSET_SEARCH;
    EXPECT_EQ(qv_stream_open(&reader, &o, &s), QV_ERR_UNSUPPORTED);
    EXPECT_EQ(s, nullptr);
}

// ---- sizes and versions --------------------------------------------------------------------

TEST(LibrarySizes, SmallerAndLargerStructs) {
    const Bytes bytes = Mixed();
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK);
    // An entry of this header's size is filled; a smaller one is refused; a larger one gets
    // zeros beyond this library's fields and keeps its size.
    struct Larger {
        qv_entry e;
        uint64_t later[4];
    } larger;
    memset(&larger, 0xAB, sizeof larger);
    larger.e.size = sizeof larger;
    ASSERT_EQ(qv_archive_entry(a, 1, &larger.e), QV_OK);
    EXPECT_EQ(larger.e.size, sizeof larger);
    EXPECT_EQ(larger.e.index, 1u);
    EXPECT_STREQ(larger.e.name, "dir\\stored.bin");
    for (uint64_t v : larger.later) EXPECT_EQ(v, 0u);
    qv_entry e;
    qv_entry_init(&e);
    e.size = offsetof(qv_entry, index);
    EXPECT_EQ(qv_archive_entry(a, 1, &e), QV_ERR_ARGUMENT);
    qv_archive_close(a);

    // Options: a larger struct whose extra bytes are zero is taken, one that sets them is
    // refused; a smaller one keeps the defaults of what it lacks.
    struct LargerOptions {
        qv_open_options o;
        uint64_t later;
    } lo;
    memset(&lo, 0, sizeof lo);
    qv_open_options_init(&lo.o);
    lo.o.size = sizeof lo;
    EXPECT_EQ(qv_open_memory(bytes.data(), bytes.size(), &lo.o, &a), QV_OK);
    qv_archive_close(a);
    lo.later = 1;
    EXPECT_EQ(qv_open_memory(bytes.data(), bytes.size(), &lo.o, &a), QV_ERR_UNSUPPORTED);
    qv_open_options small;
    qv_open_options_init(&small);
    small.size = offsetof(qv_open_options, codepage);
    small.codepage = 9999;  // not read
    EXPECT_EQ(qv_open_memory(bytes.data(), bytes.size(), &small, &a), QV_OK);
    qv_archive_close(a);
    small.size = 1;
    EXPECT_EQ(qv_open_memory(bytes.data(), bytes.size(), &small, &a), QV_ERR_ARGUMENT);

    struct LargerSpec {
        qv_member_spec s;
        uint32_t later;
    } ls;
    memset(&ls, 0, sizeof ls);
    qv_member_spec_init(&ls.s);
    ls.s.size = sizeof ls;
    ls.s.name = "x.txt";
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
    EXPECT_EQ(qv_writer_add_memory(w, &ls.s, "x", 1, nullptr), QV_OK);
    ls.later = 3;
    EXPECT_EQ(qv_writer_add_memory(w, &ls.s, "x", 1, nullptr), QV_ERR_UNSUPPORTED);
    EXPECT_EQ(qv_writer_finish(w, nullptr), QV_OK);  // the refusal left it usable
    qv_writer_free(w);
    struct LargerWriterOptions {
        qv_writer_options o;
        uint64_t later;
    } lw;
    memset(&lw, 0, sizeof lw);
    qv_writer_options_init(&lw.o);
    lw.o.size = sizeof lw;
    lw.later = 1;
    EXPECT_EQ(qv_writer_create_memory(&lw.o, &w), QV_ERR_UNSUPPORTED);
    struct LargerDirOptions {
        qv_dir_options o;
        uint64_t later;
    } ld;
    memset(&ld, 0, sizeof ld);
    qv_dir_options_init(&ld.o);
    ld.o.size = sizeof ld;
    ld.later = 1;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK);
    testsupport::ScratchDir dir;
    EXPECT_EQ(qv_extract_to_dir(a, dir.path().c_str(), &ld.o, nullptr), QV_ERR_UNSUPPORTED);
    qv_archive_close(a);
}

// A sized result struct of this header's size plus `Extra` bytes, the extra bytes set to 0xAB.
template <typename T, size_t Extra = 24>
struct Padded {
    T t;
    unsigned char extra[Extra];
    Padded() {
        memset(this, 0xAB, sizeof *this);
        t.size = sizeof *this;
    }
    bool TailZero() const {
        for (unsigned char b : extra)
            if (b != 0) return false;
        return t.size == sizeof *this;
    }
};

// Each sized result: a larger struct is filled with zeros beyond the library's fields, a smaller
// one refused; the values are those of the 1.0 struct it succeeds.
TEST(LibrarySizes, TheSizedResults) {
    const Bytes bytes = Mixed();
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK);
    qv_archive_info info;
    qv_archive_get_info(a, &info);
    Padded<qv_archive_details> d;
    ASSERT_EQ(qv_archive_get_details(a, &d.t), QV_OK);
    EXPECT_TRUE(d.TailZero());
    EXPECT_EQ(d.t.archive_offset, info.archive_offset);
    EXPECT_EQ(d.t.member_count, info.member_count);
    EXPECT_EQ(d.t.setup_index, info.setup_index);
    EXPECT_EQ(d.t.stop_offset, info.stop_offset);
    qv_archive_details small;
    small.size = sizeof small - 1;
    EXPECT_EQ(qv_archive_get_details(a, &small), QV_ERR_ARGUMENT);

    Padded<qv_result> r;
    EXPECT_EQ(qv_archive_last_result(a, &r.t), QV_ERR_STATE);  // nothing extracted yet
    qv_check_result check;
    ASSERT_EQ(qv_check(a, 3, &check), QV_OK);
    ASSERT_EQ(qv_archive_last_result(a, &r.t), QV_OK);
    EXPECT_TRUE(r.TailZero());
    EXPECT_EQ(r.t.index, 3u);
    EXPECT_EQ(r.t.error, QV_OK);
    EXPECT_EQ(r.t.blocks, check.blocks);
    EXPECT_EQ(r.t.produced, check.produced);
    EXPECT_EQ(r.t.consumed, check.consumed);
    qv_member_stream* s = nullptr;
    ASSERT_EQ(qv_member_open(a, 3, &s), QV_OK);
    uint8_t buffer[70000];
    size_t got = 1;
    while (got > 0) ASSERT_EQ(qv_member_read(s, buffer, sizeof buffer, &got), QV_OK);
    Padded<qv_result> pr;
    ASSERT_EQ(qv_member_get_result(s, &pr.t), QV_OK);
    EXPECT_TRUE(pr.TailZero());
    EXPECT_EQ(pr.t.blocks, check.blocks);
    EXPECT_EQ(pr.t.produced, check.produced);
    EXPECT_EQ(pr.t.consumed, check.consumed);
    EXPECT_EQ(pr.t.index, 3u);
    qv_member_close(s);

    testsupport::ScratchDir dir;
    Padded<qv_dir_summary> ds;
    EXPECT_EQ(qv_archive_last_dir_summary(a, &ds.t), QV_ERR_STATE);
    qv_dir_report report;
    ASSERT_EQ(qv_extract_to_dir(a, dir.path().c_str(), nullptr, &report), QV_OK);
    ASSERT_EQ(qv_archive_last_dir_summary(a, &ds.t), QV_OK);
    EXPECT_TRUE(ds.TailZero());
    EXPECT_EQ(ds.t.extracted, report.extracted);
    EXPECT_EQ(ds.t.failed, report.failed);
    qv_archive_close(a);

    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
    Padded<qv_written_entry> we;
    EXPECT_EQ(qv_writer_last_entry(w, &we.t), QV_ERR_STATE);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "x.txt";
    qv_written_member written;
    ASSERT_EQ(qv_writer_add_memory(w, &spec, "hello", 5, &written), QV_OK);
    ASSERT_EQ(qv_writer_last_entry(w, &we.t), QV_OK);
    EXPECT_TRUE(we.TailZero());
    EXPECT_EQ(we.t.index, written.index);
    EXPECT_EQ(we.t.packed_size, written.packed_size);
    EXPECT_EQ(we.t.header_offset, written.header_offset);
    EXPECT_EQ(we.t.status, written.status);
    qv_writer_report report2;
    ASSERT_EQ(qv_writer_finish(w, &report2), QV_OK);
    Padded<qv_writer_summary> ws;
    ASSERT_EQ(qv_writer_get_summary(w, &ws.t), QV_OK);
    EXPECT_TRUE(ws.TailZero());
    EXPECT_EQ(ws.t.bytes, report2.size);
    EXPECT_EQ(ws.t.member_count, report2.member_count);
    EXPECT_EQ(ws.t.setup_index, report2.setup_index);
    qv_writer_summary tiny;
    tiny.size = sizeof(size_t);
    EXPECT_EQ(qv_writer_get_summary(w, &tiny), QV_ERR_ARGUMENT);
    qv_writer_free(w);
}

int64_t ReadMixed(void* user, uint64_t offset, void* buffer, size_t count) {
    return testsupport::ReadAtBytes(user, offset, buffer, count);
}
int closes = 0;
void CountClose(void*) {
    ++closes;
}

// The sized successors of the callback structs: a source, a sink and a target, each refused when
// smaller, taken when larger with zeros beyond, refused when larger with a byte set.
TEST(LibrarySizes, TheSizedCallbackStructs) {
    Bytes bytes = Mixed();
    struct LargerSource {
        qv_source s;
        uint64_t later;
    } ls;
    memset(&ls, 0, sizeof ls);
    ls.s = qv_source{sizeof ls, &bytes, ReadMixed, CountClose, bytes.size()};
    qv_archive* a = nullptr;
    closes = 0;
    ASSERT_EQ(qv_open_source(&ls.s, nullptr, &a), QV_OK);
    qv_archive_close(a);
    EXPECT_EQ(closes, 1);
    ls.later = 9;
    EXPECT_EQ(qv_open_source(&ls.s, nullptr, &a), QV_ERR_UNSUPPORTED);
    EXPECT_EQ(closes, 2);  // closed as a failed open closes it
    qv_source small = ls.s;
    small.size = sizeof small - 1;
    EXPECT_EQ(qv_open_source(&small, nullptr, &a), QV_ERR_ARGUMENT);
    EXPECT_EQ(a, nullptr);

    const qv_source source{sizeof(qv_source), &bytes, ReadMixed, nullptr, bytes.size()};
    ASSERT_EQ(qv_open_source(&source, nullptr, &a), QV_OK);
    Bytes out;
    const qv_member_sink sink{sizeof sink, &out, Collect, nullptr};
    qv_result r;
    r.size = sizeof r;
    ASSERT_EQ(qv_extract_member(a, 0, &sink, &r), QV_OK);
    Bytes expected;
    ASSERT_EQ(BySink(a, 0, expected), QV_OK);
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(r.index, 0u);
    EXPECT_EQ(r.produced, expected.size());
    qv_member_sink bad = sink;
    bad.size = sizeof(size_t);
    EXPECT_EQ(qv_extract_member(a, 0, &bad, nullptr), QV_ERR_ARGUMENT);

    // A writer on a target, a member from a source: the archive reads back.
    Bytes written;
    struct Into {
        static int Write(void* user, const void* data, size_t size) {
            return Collect(user, data, size);
        }
    };
    const qv_target target{sizeof target, &written, Into::Write, nullptr};
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_target(&target, nullptr, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "whole.bin";
    ASSERT_EQ(qv_writer_add_source(w, &spec, &source, nullptr), QV_OK);
    ASSERT_EQ(qv_writer_finish(w, nullptr), QV_OK);
    qv_writer_free(w);
    qv_archive* back = nullptr;
    ASSERT_EQ(qv_open_memory(written.data(), written.size(), nullptr, &back), QV_OK);
    Bytes again;
    ASSERT_EQ(BySink(back, 0, again), QV_OK);
    EXPECT_TRUE(again == bytes);
    qv_archive_close(back);
    qv_target smallTarget = target;
    smallTarget.size = 1;
    EXPECT_EQ(qv_writer_create_target(&smallTarget, nullptr, &w), QV_ERR_ARGUMENT);
    EXPECT_EQ(w, nullptr);
    qv_archive_close(a);

    // The forward-only reader and the allocator the same way: a newer header's larger struct is
    // taken with zeros beyond this library's, refused with a field set there.
    struct Once {
        static ptrdiff_t Read(void* opaque, const void** data) {
            auto* b = static_cast<Bytes*>(opaque);
            *data = b->data();
            const auto n = static_cast<ptrdiff_t>(b->size());
            b->clear();  // the next read is the end
            return n;
        }
    };
    struct LargerReader {
        qv_stream_reader r;
        void* later;
    } lr;
    struct LargerAllocator {
        qv_allocator a;
        void* later;
    } la;
    memset(&la, 0, sizeof la);
    la.a = qv_allocator{sizeof la, nullptr, [](void*, size_t n) { return malloc(n); },
                        [](void*, void* p) { free(p); }};
    qv_open_options o;
    qv_open_options_init(&o);
    o.allocator = &la.a;
    qv_writer_options wo;
    qv_writer_options_init(&wo);
    wo.allocator = &la.a;
    for (void* later : {static_cast<void*>(nullptr), static_cast<void*>(&lr)}) {
        SCOPED_TRACE(later != nullptr ? "a field set beyond" : "zeros beyond");
        const qv_error expected = later != nullptr ? QV_ERR_UNSUPPORTED : QV_OK;
        Bytes copy = bytes;
        memset(&lr, 0, sizeof lr);
        lr.r = qv_stream_reader{sizeof lr, &copy, Once::Read};
        lr.later = later;
        qv_stream* s = nullptr;
        EXPECT_EQ(qv_stream_open(&lr.r, nullptr, &s), expected);
        qv_stream_close(s);
        la.later = later;
        qv_archive* opened = nullptr;
        EXPECT_EQ(qv_open_memory(bytes.data(), bytes.size(), &o, &opened), expected);
        qv_archive_close(opened);
        w = nullptr;
        EXPECT_EQ(qv_writer_create_memory(&wo, &w), expected);
        qv_writer_free(w);
    }
}

TEST(LibrarySizes, TheNumericVersion) {
    EXPECT_EQ(qv_version_number(), static_cast<uint32_t>(QUORVANE_VERSION_NUMBER));
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", qv_version_number() / 1000000,
                  qv_version_number() / 1000 % 1000, qv_version_number() % 1000);
    EXPECT_STREQ(text, qv_version());
    EXPECT_GE(qv_version_number(), 1001000u);
    EXPECT_STREQ(qv_error_message(QV_END), "no more members");
}

}  // namespace
