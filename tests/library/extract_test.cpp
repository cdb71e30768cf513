// SPDX-License-Identifier: MIT
// libquorvane's extraction and check: the fault each damaged member is named by, how far the
// output went, and the callbacks' part (progress, stop, a failing sink).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;
using testsupport::FromHex;

// One member in raw blocks, behind a member of its own so that positions are not trivial.
Bytes ArchiveOf(writer::Member m, bool terminator = true) {
    writer::Member first;
    first.name = "FIRST.TXT";
    first.data = testsupport::BytesOf("in front");
    return writer::BuildArchive({first, std::move(m)}, terminator);
}

writer::Member Raw(uint8_t flags, int32_t originalSize, writer::Blocks blocks) {
    writer::Member m;
    m.name = "DAMAGED.BIN";
    m.flags = flags;
    m.originalSize = originalSize;
    m.blocks = std::move(blocks);
    return m;
}

struct Collect {
    Bytes bytes;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    int stopAt = -1;     // the progress report that asks to stop
    int failWrite = -1;  // the write that fails
    int writes = 0;
};

int CollectWrite(void* user, const void* data, size_t size) {
    auto* c = static_cast<Collect*>(user);
    if (c->writes++ == c->failWrite) return 1;
    const auto* p = static_cast<const uint8_t*>(data);
    c->bytes.insert(c->bytes.end(), p, p + size);
    return 0;
}

int CollectProgress(void* user, uint64_t done, uint64_t total) {
    auto* c = static_cast<Collect*>(user);
    c->progress.emplace_back(done, total);
    return static_cast<int>(c->progress.size()) - 1 == c->stopAt ? 1 : 0;
}

TEST(LibraryCheck, EachFaultIsNamed) {
    // 16383 literals, then a match of 3 that crosses the block's 16384 output bytes: 2047 full
    // groups of literals, then a group of seven literals and the match.
    Bytes crossing;
    for (int g = 0; g < 2047; ++g) {
        crossing.push_back(0x00);
        crossing.insert(crossing.end(), 8, 'a');
    }
    crossing.push_back(0x01);
    crossing.insert(crossing.end(), 7, 'a');
    crossing.insert(crossing.end(), {0x00, 0x00});
    writer::Member truncated = Raw(0, 10, {Bytes(10, 'x')});

    struct Case {
        const char* what;
        writer::Member member;
        qv_error error;
        const char* detail;  // a part of the detail text
        size_t delivered;    // bytes the sink got before the fault
    };
    writer::Member negative = Raw(0, -1, {Bytes{'x'}});
    writer::Member shortPacked = Raw(0, 2, {Bytes{'x'}});
    shortPacked.packedSize = 4;  // one byte of a second block's length
    writer::Member pastPacked = Raw(0, 3, {Bytes{'a', 'b', 'c'}});
    pastPacked.packedSize = 4;
    writer::Member overBuffer = Raw(0, 40000, {Bytes(40000, 'x')});
    const std::vector<Case> cases = {
        {"negative size", negative, QV_ERR_NEGATIVE_SIZE, "negative OriginalSize", 0},
        {"length cut by PackedSize", shortPacked, QV_ERR_PAST_PACKED_SIZE,
         "block 2: PackedSize ends inside the block's length", 1},
        {"block past PackedSize", pastPacked, QV_ERR_PAST_PACKED_SIZE,
         "block 1: runs 1 bytes past PackedSize", 0},
        {"block over the buffer", overBuffer, QV_ERR_BLOCK_TOO_LONG,
         "block 1: length 40000 over the limit of 32768", 0},
        {"stored block too long", Raw(0, 28669, {Bytes(28669, 'x')}), QV_ERR_STORED_TOO_LONG,
         "stored block longer than 28668", 0},
        {"blocks after OriginalSize", Raw(0, 3, {Bytes{'a', 'b', 'c'}, Bytes{'d'}}),
         QV_ERR_SIZE_MISMATCH, "OriginalSize is reached after 5 of PackedSize 8", 3},
        {"blocks short of OriginalSize", Raw(0, 5, {Bytes{'a', 'b', 'c'}}), QV_ERR_SIZE_MISMATCH,
         "the blocks give 3 bytes, OriginalSize is 5", 3},
        {"stored block past OriginalSize", Raw(0, 2, {Bytes{'a', 'b', 'c'}}), QV_ERR_SIZE_MISMATCH,
         "the blocks give 3 bytes, OriginalSize is 2", 0},
        {"match cut mid-word", Raw(1, 10, {FromHex("10 61 62 63 00")}), QV_ERR_INPUT_OVERRUN,
         "block 1: compressed data runs past the end of the block", 0},
        {"match before the first byte", Raw(1, 3, {FromHex("80 00 00")}), QV_ERR_HISTORY_UNDERRUN,
         "block 1: a match reaches before", 0},
        {"match across the block's end", Raw(1, 20000, {crossing}), QV_ERR_OUTPUT_OVERRUN,
         "block 1: an item runs past the block's 16384 output bytes", 0},
        {"match past OriginalSize", Raw(1, 5, {FromHex("10 61 62 63 00 F0")}),
         QV_ERR_PAST_ORIGINAL_SIZE, "block 1: an item runs past OriginalSize", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = ArchiveOf(c.member);
        qv_archive* a = nullptr;
        ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK);
        ASSERT_EQ(qv_archive_member_count(a), 2u);
        EXPECT_EQ(qv_check(a, 0, nullptr), QV_OK);
        qv_check_result r;
        EXPECT_EQ(qv_check(a, 1, &r), c.error);
        EXPECT_EQ(r.error, c.error);
        EXPECT_NE(std::string(qv_archive_error_detail(a)).find(c.detail), std::string::npos)
            << qv_archive_error_detail(a);
        Collect out;
        const qv_sink sink{&out, CollectWrite, nullptr};
        EXPECT_EQ(qv_extract(a, 1, &sink, nullptr), c.error);
        EXPECT_EQ(out.bytes.size(), c.delivered);
        qv_archive_close(a);
    }

    // The file ends inside the member's data: named before anything is decoded.
    Bytes cut = ArchiveOf(truncated, false);
    cut.resize(cut.size() - 4);
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(cut.data(), cut.size(), nullptr, &a), QV_OK);
    qv_check_result r;
    EXPECT_EQ(qv_check(a, 1, &r), QV_ERR_TRUNCATED);
    EXPECT_EQ(r.fault_offset, cut.size());
    EXPECT_STREQ(qv_archive_error_detail(a),
                 "truncated: the file ends 4 bytes short of the member's data");
    qv_archive_close(a);
}

// Progress: (0, total) first, then once per block; a stop and a failing sink end the call with
// their own errors.
TEST(LibraryCheck, ProgressStopAndSink) {
    writer::Member m;
    m.name = "THREE.BIN";
    m.data = Bytes(16384 * 2 + 100, 'q');
    const Bytes bytes = ArchiveOf(m);
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK);
    const uint64_t total = m.data.size();

    Collect all;
    const qv_sink sink{&all, CollectWrite, CollectProgress};
    qv_check_result r;
    ASSERT_EQ(qv_extract(a, 1, &sink, &r), QV_OK);
    EXPECT_TRUE(all.bytes == m.data);
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, total}, {16384, total}, {32768, total}, {total, total}};
    EXPECT_EQ(all.progress, expected);
    EXPECT_EQ(r.blocks, 3u);

    Collect stopped;
    stopped.stopAt = 2;
    const qv_sink stopping{&stopped, CollectWrite, CollectProgress};
    EXPECT_EQ(qv_extract(a, 1, &stopping, &r), QV_ERR_STOPPED);
    EXPECT_EQ(stopped.bytes.size(), 32768u);

    Collect failing;
    failing.failWrite = 1;
    const qv_sink broken{&failing, CollectWrite, nullptr};
    EXPECT_EQ(qv_extract(a, 1, &broken, &r), QV_ERR_WRITE);
    EXPECT_EQ(r.blocks, 1u);

    // A buffer too small is refused before any decoding, with the size it needs; the argument
    // checks.
    Bytes small(10);
    size_t size = 99;
    EXPECT_EQ(qv_extract_to_memory(a, 1, small.data(), small.size(), &size, nullptr),
              QV_ERR_TOO_LARGE);
    EXPECT_EQ(size, 32868u);
    EXPECT_EQ(qv_extract(a, 2, &sink, nullptr), QV_ERR_ARGUMENT);
    EXPECT_EQ(qv_extract(nullptr, 0, &sink, nullptr), QV_ERR_ARGUMENT);
    qv_archive_close(a);
}

}  // namespace
