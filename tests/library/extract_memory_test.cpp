// SPDX-License-Identifier: MIT
// qv_extract_to_memory decodes the blocks that leave room straight into the caller's buffer and
// the rest through the work area: the same result, counts, fault position and bytes as qv_extract
// through a sink, for sound members of every size around the block boundaries and for damaged
// ones.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;

int Append(void* user, const void* data, size_t size) {
    auto* out = static_cast<Bytes*>(user);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return 0;
}

struct Outcome {
    qv_error error;
    qv_check_result result;
    Bytes bytes;
};

// The member both ways: through a sink, and into a heap buffer of exactly OriginalSize bytes (so
// that a write behind it is a heap overflow under AddressSanitizer).
void Compare(const Bytes& image, const std::string& what) {
    SCOPED_TRACE(what);
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(image.data(), image.size(), nullptr, &a), QV_OK);
    ASSERT_EQ(qv_archive_member_count(a), 1u);
    qv_member m;
    ASSERT_EQ(qv_archive_member(a, 0, &m), QV_OK);

    Outcome sink{};
    const qv_sink s{&sink.bytes, Append, nullptr};
    sink.error = qv_extract(a, 0, &s, &sink.result);

    Outcome memory{};
    std::vector<uint8_t> buffer(static_cast<size_t>(m.original_size));
    size_t size = 0;
    memory.error = qv_extract_to_memory(a, 0, buffer.data(), buffer.size(), &size, &memory.result);
    memory.bytes.assign(buffer.begin(), buffer.begin() + static_cast<long>(size));
    qv_archive_close(a);

    EXPECT_EQ(memory.error, sink.error);
    EXPECT_EQ(memory.result.error, sink.result.error);
    EXPECT_EQ(memory.result.blocks, sink.result.blocks);
    EXPECT_EQ(memory.result.produced, sink.result.produced);
    EXPECT_EQ(memory.result.consumed, sink.result.consumed);
    EXPECT_EQ(memory.result.fault_offset, sink.result.fault_offset);
    EXPECT_TRUE(memory.bytes == sink.bytes) << memory.bytes.size() << " " << sink.bytes.size();
}

Bytes Archive(const Bytes& data, uint8_t flags, std::optional<writer::Blocks> blocks = {}) {
    writer::Member m;
    m.name = "MEMBER.BIN";
    m.flags = flags;
    m.data = data;
    m.blocks = std::move(blocks);
    return writer::BuildArchive({m});
}

TEST(LibraryExtractToMemory, SameAsThroughASink) {
    for (writer::Kind kind :
         {writer::Kind::Executable, writer::Kind::Text, writer::Kind::Repeats}) {
        for (size_t size :
             {size_t{0}, size_t{1}, size_t{100}, size_t{16384}, size_t{16415}, size_t{16416},
              size_t{16417}, size_t{2 * 16384 + 31}, size_t{3 * 16384 + 7}, size_t{200000}}) {
            const Bytes data = writer::MakeCorpus(kind, size, 3);
            const std::string name =
                std::string(writer::KindName(kind)) + " " + std::to_string(size);
            Compare(Archive(data, 1), name + " compressed");
            Compare(Archive(data, 0), name + " stored");
        }
    }
}

// An empty member may still carry blocks; with nothing to write there is no buffer (null).
TEST(LibraryExtractToMemory, EmptyMembersWithEmptyBlocksIntoNoBuffer) {
    for (uint8_t flags : {uint8_t{0}, uint8_t{1}}) {
        for (const writer::Blocks& blocks :
             {writer::Blocks{{}}, writer::Blocks{{}, {}}, writer::Blocks{{0x00}}}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", " + std::to_string(blocks.size()) +
                         " blocks of " + std::to_string(blocks[0].size()));
            const Bytes image = Archive({}, flags, blocks);
            Compare(image, "empty");
            qv_archive* a = nullptr;
            ASSERT_EQ(qv_open_memory(image.data(), image.size(), nullptr, &a), QV_OK);
            size_t size = 1;
            const qv_error error = qv_extract_to_memory(a, 0, nullptr, 0, &size, nullptr);
            if (error == QV_OK) {
                EXPECT_EQ(size, 0u);
            }
            qv_archive_close(a);
        }
    }
}

TEST(LibraryExtractToMemory, DamagedMembersAsThroughASink) {
    const Bytes data = writer::MakeCorpus(writer::Kind::Executable, 5 * 16384 + 999, 8);
    const writer::Blocks blocks = writer::CompressBlocks(data);
    std::mt19937 rng(31);
    for (int trial = 0; trial < 200; ++trial) {
        writer::Blocks damaged = blocks;
        writer::Block& block = damaged[rng() % damaged.size()];
        switch (trial % 4) {
            case 0:  // a few bits flipped
                for (int n = 0; n < 3; ++n)
                    block[rng() % block.size()] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:  // cut short
                block.resize(rng() % block.size());
                break;
            case 2:  // a byte dropped: every later item shifts
                block.erase(block.begin() + static_cast<long>(rng() % block.size()));
                break;
            default:  // a short block in the middle
                if (&block != &damaged.back()) block.resize(block.size() / 2);
                break;
        }
        Compare(Archive(data, 1, damaged), "trial " + std::to_string(trial));
    }
}

}  // namespace
