// SPDX-License-Identifier: MIT
// QV_OFFSET_SEARCH: the archive found at any position by its signature and a sound first member
// header, 8480 and 0 tried first, through memory and through a reader (whose windows the search
// crosses).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;

Bytes SmallArchive() {
    writer::Member m;
    m.name = "dir\\hello.txt";
    m.data = Bytes{'h', 'e', 'l', 'l', 'o'};
    return writer::BuildArchive({m});
}

// Where QV_OFFSET_SEARCH finds the archive in `bytes`, through memory and through a reader
// (which must agree); -1 when the open fails with QV_ERR_NOT_ARCHIVE.
int64_t Found(const Bytes& bytes, size_t* members = nullptr) {
    qv_open_options o;
    qv_open_options_init(&o);
    o.offset = QV_OFFSET_SEARCH;
    int64_t result[2];
    for (int way = 0; way < 2; ++way) {
        qv_archive* a = nullptr;
        qv_reader r{const_cast<Bytes*>(&bytes), testsupport::ReadAtBytes, nullptr, bytes.size()};
        const qv_error e = way == 0 ? qv_open_memory(bytes.data(), bytes.size(), &o, &a)
                                    : qv_open_reader(&r, &o, &a);
        if (e == QV_ERR_NOT_ARCHIVE) {
            result[way] = -1;
            continue;
        }
        EXPECT_EQ(e, QV_OK);
        if (e != QV_OK) return -2;
        qv_archive_info info;
        EXPECT_EQ(qv_archive_get_info(a, &info), QV_OK);
        result[way] = static_cast<int64_t>(info.archive_offset);
        if (members != nullptr) *members = info.member_count;
        qv_archive_close(a);
    }
    EXPECT_EQ(result[0], result[1]) << "memory and reader disagree";
    return result[0];
}

Bytes At(size_t offset, const Bytes& archive, size_t total = 0) {
    Bytes out(offset, 0x41);
    out.insert(out.end(), archive.begin(), archive.end());
    if (out.size() < total) out.resize(total, 0x42);
    return out;
}

TEST(LibrarySearch, FindsTheArchiveAnywhere) {
    const Bytes archive = SmallArchive();
    for (size_t offset : {size_t{0}, size_t{1}, size_t{8480}, size_t{12345}, size_t{262143},
                          size_t{262144 - 100}, size_t{262144 + 7}, size_t{700001}}) {
        SCOPED_TRACE(offset);
        size_t members = 0;
        EXPECT_EQ(Found(At(offset, archive), &members), static_cast<int64_t>(offset));
        EXPECT_EQ(members, 1u);
    }
}

TEST(LibrarySearch, TriesTheInstallerOffsetThenZeroFirst) {
    const Bytes archive = SmallArchive();
    // Archives at 100 and at 8480: 8480 comes first.
    Bytes two = At(100, archive);
    two.resize(8480, 0x41);
    two.insert(two.end(), archive.begin(), archive.end());
    EXPECT_EQ(Found(two), 8480);
    // At 0 and at 100: 0 is tried before every other position.
    Bytes zero = archive;
    zero.resize(100, 0x41);
    zero.insert(zero.end(), archive.begin(), archive.end());
    EXPECT_EQ(Found(zero), 0);
    // An empty archive counts at 8480 and 0, not elsewhere.
    const Bytes empty = writer::BuildArchive({});
    EXPECT_EQ(Found(empty), 0);
    EXPECT_EQ(Found(At(8480, empty)), 8480);
    EXPECT_EQ(Found(At(77, empty)), -1);
    // QV_OFFSET_AUTO keeps looking at 0 and 8480 only.
    const Bytes elsewhere = At(77, archive);
    qv_archive* a = nullptr;
    EXPECT_EQ(qv_open_memory(elsewhere.data(), elsewhere.size(), nullptr, &a), QV_ERR_NOT_ARCHIVE);
}

TEST(LibrarySearch, SkipsUnsoundHeaders) {
    const Bytes archive = SmallArchive();
    struct Case {
        const char* what;
        Bytes before;
    };
    // Each false start lies at 10 and the real archive behind it at 300.
    std::vector<Case> cases = {
        {"a signature and an empty name", {0x00, 0x01, 0x00, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
        {"a control byte in the name",
         {0x00, 0x01, 0x02, 'a', 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a negative OriginalSize",
         {0x00, 0x01, 0x01, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}},
        {"a negative PackedSize",
         {0x00, 0x01, 0x01, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"data behind the end", {0x00, 0x01, 0x01, 'a', 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10}},
        {"a bare signature", {0x00, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes(10, 0x41);
        bytes.insert(bytes.end(), c.before.begin(), c.before.end());
        bytes.resize(300, 0x41);
        bytes.insert(bytes.end(), archive.begin(), archive.end());
        EXPECT_EQ(Found(bytes), 300);
    }
    // A sound header whose name has bytes from 0x20 up (0x80 and over included) is taken.
    Bytes high(10, 0x41);
    const Bytes start = {0x00, 0x01, 0x02, 0x20, 0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    high.insert(high.end(), start.begin(), start.end());
    high.resize(300, 0x41);
    EXPECT_EQ(Found(high), 10);
}

TEST(LibrarySearch, NoArchive) {
    EXPECT_EQ(Found(Bytes{}), -1);
    EXPECT_EQ(Found(Bytes(5, 0)), -1);
    EXPECT_EQ(Found(Bytes(600000, 0x41)), -1);
    // The archive's very last bytes are its terminator: a start cut short is none.
    const Bytes archive = SmallArchive();
    Bytes cut = At(50, archive);
    cut.resize(50 + 5);
    EXPECT_EQ(Found(cut), -1);
}

TEST(LibrarySearch, TheFixturesFoundWhereAutoFindsThem) {
    const auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.file);
        const Bytes bytes =
            testsupport::ReadFile((testsupport::FixturesDir() / fixture.file).string());
        qv_archive* a = nullptr;
        if (qv_open_memory(bytes.data(), bytes.size(), nullptr, &a) != QV_OK) continue;
        qv_archive_info info;
        qv_archive_get_info(a, &info);
        const bool hasFirst = info.member_count > 0;
        qv_member m{};
        bool sound = false;
        if (hasFirst && qv_archive_member(a, 0, &m) == QV_OK) {
            sound = m.name_size > 0 && m.original_size >= 0 && m.packed_size >= 0 &&
                    m.data_offset + static_cast<uint64_t>(m.packed_size) <= info.source_size;
            for (size_t i = 0; i < m.name_size; ++i) {
                if (static_cast<uint8_t>(m.name[i]) < 0x20) sound = false;
            }
        }
        const uint64_t autoOffset = info.archive_offset;
        qv_archive_close(a);
        if (sound) {
            EXPECT_EQ(Found(bytes), static_cast<int64_t>(autoOffset));
        }
    }
}

TEST(LibrarySearch, OtherNegativeOffsetsAreRefused) {
    const Bytes archive = SmallArchive();
    qv_open_options o;
    qv_open_options_init(&o);
    o.offset = -3;
    qv_archive* a = nullptr;
    EXPECT_EQ(qv_open_memory(archive.data(), archive.size(), &o, &a), QV_ERR_ARGUMENT);
}

}  // namespace
