// SPDX-License-Identifier: MIT
// The block encoder: compressed and stored blocks checked by the reference decoder, which
// reports every rule of the block format that a stream breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/lzss.h"
#include "support/test_support.h"
#include "tools/reference/reference_decoder.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;
using testsupport::BytesOf;
using testsupport::FromHex;

reference::MemberCheck DecodeCompressed(const writer::Blocks& blocks, size_t size) {
    return reference::CheckMember(writer::FrameBlocks(blocks), writer::FlagCompressed,
                                  static_cast<int32_t>(size));
}

// ---- the reference decoder itself --------------------------------------------------------------
// It must decode well-formed blocks exactly and notice each broken rule, or the round trips below
// prove nothing.

struct HandBlock {
    const char* what;
    std::vector<const char*> blocksHex;
    int32_t originalSize;
    const char* faultPattern;  // nullptr when well-formed
    bool decodes;              // the launcher's reader takes it (a writer's flaw only)
    std::string expected;      // output, when it decodes
};

TEST(ReferenceDecoder, HandWrittenBlocks) {
    std::string abc7;
    for (int i = 0; i < 7; ++i) abc7 += "abc";
    const HandBlock cases[] = {
        {"worked example", {"14 61 62 63 00 60 64 07 10"}, 17, nullptr, true, "abcabcabcabcdabca"},
        {"full group, trailing flag byte",
         {"00 61 62 63 64 65 66 67 68 00"},
         8,
         nullptr,
         true,
         "abcdefgh"},
        {"overlapping run of 18", {"10 61 62 63 00 F0"}, 21, nullptr, true, abc7},
        {"full group without its trailing flag byte",
         {"00 61 62 63 64 65 66 67 68"},
         8,
         "exactly one zero flag byte",
         true,
         "abcdefgh"},
        {"unused flag bits set",
         {"15 61 62 63 00 60 64 07 10"},
         17,
         "unused bits",
         true,
         "abcabcabcabcdabca"},
        {"byte after the last item",
         {"00 61 62 00"},
         2,
         "bytes follow the block's last item",
         true,
         "ab"},
        {"block behind the last",
         {"00 61 62", "00 63"},
         2,
         "bytes follow the member's last block",
         true,
         "ab"},
        {"match before the member's first byte",
         {"40 61 00 00"},
         4,
         "before the member's first byte",
         false,
         ""},
        {"match past OriginalSize", {"10 61 62 63 00 00"}, 4, "past OriginalSize", false, ""},
        {"block cut inside a match",
         {"08 61 62 63 64 00"},
         10,
         "behind the block's bytes",
         false,
         ""},
        {"short block before the last",
         {"00 61 62 63", "00 64"},
         4,
         "behind the block's bytes",
         false,
         ""},
        {"no block for a member of 3 bytes", {}, 3, "stream ends", false, ""},
    };
    for (const HandBlock& c : cases) {
        SCOPED_TRACE(c.what);
        writer::Blocks blocks;
        for (const char* hex : c.blocksHex) blocks.push_back(FromHex(hex));
        const reference::MemberCheck d =
            DecodeCompressed(blocks, static_cast<size_t>(c.originalSize));
        EXPECT_EQ(d.Decodes(), c.decodes) << d.FaultText();
        if (c.decodes) {
            EXPECT_EQ(d.output, BytesOf(c.expected));
        }
        if (c.faultPattern == nullptr) {
            EXPECT_TRUE(d.WellFormed()) << d.FaultText();
        } else {
            EXPECT_FALSE(d.WellFormed());
            EXPECT_NE(d.FaultText().find(c.faultPattern), std::string::npos) << d.FaultText();
        }
    }
    // Stored blocks that give more than OriginalSize are taken whole, but no writer makes them.
    const reference::MemberCheck stored =
        reference::CheckMember(writer::FrameBlocks({FromHex("61 62 63")}), 0, 2);
    EXPECT_TRUE(stored.Decodes());
    EXPECT_EQ(stored.output, BytesOf("abc"));
    EXPECT_NE(stored.FaultText().find("not OriginalSize"), std::string::npos) << stored.FaultText();
}

// ---- compressed blocks -----------------------------------------------------------------------

// Checks everything the format asks of a compressed member of `data`.
void ExpectWellFormed(const writer::Blocks& blocks, const Bytes& data) {
    const reference::MemberCheck d = DecodeCompressed(blocks, data.size());
    ASSERT_TRUE(d.WellFormed()) << d.FaultText();
    ASSERT_EQ(d.output.size(), data.size());
    EXPECT_TRUE(d.output == data) << "output differs from the input";
    const size_t expectedBlocks =
        (data.size() + writer::BlockOutputSize - 1) / writer::BlockOutputSize;
    ASSERT_EQ(blocks.size(), expectedBlocks);
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        EXPECT_EQ(d.blockOutputs[i], writer::BlockOutputSize);
    for (const writer::Block& b : blocks) EXPECT_LE(b.size(), 18433u);
}

TEST(CompressBlocks, RoundTripsEveryKindAndSize) {
    const size_t sizes[] = {0,         1,         2, 3, 4, 17, 16383, 16384, 16385, 3 * 16384 + 7,
                            5 * 16384, 300 * 1024};
    for (writer::Kind kind : writer::AllKinds) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(writer::KindName(kind)) + " of " + std::to_string(size));
            const Bytes data = writer::MakeCorpus(kind, size, 11);
            ExpectWellFormed(writer::CompressBlocks(data), data);
        }
    }
}

TEST(CompressBlocks, EveryLevelRoundTrips) {
    const Bytes exe = writer::MakeCorpus(writer::Kind::Executable, 70000, 3);
    const Bytes rep = writer::MakeCorpus(writer::Kind::Repeats, 70000, 3);
    size_t previous = SIZE_MAX;
    for (int level = 0; level <= writer::MaxLevel; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const writer::Blocks blocks = writer::CompressBlocks(exe, level);
        ExpectWellFormed(blocks, exe);
        ExpectWellFormed(writer::CompressBlocks(rep, level), rep);
        const size_t packed = writer::FrameBlocks(blocks).size();
        if (level == 0) {
            EXPECT_TRUE(DecodeCompressed(blocks, exe.size()).matches.empty());
        }
        // More effort never costs much: allow a little noise between greedy and lazy settings.
        if (level > 0) {
            EXPECT_LE(packed, previous + previous / 50);
        }
        previous = packed;
    }
    EXPECT_THROW(writer::CompressBlocks(exe, -1), std::invalid_argument);
    EXPECT_THROW(writer::CompressBlocks(exe, writer::MaxLevel + 1), std::invalid_argument);
}

TEST(CompressBlocks, ProducesTheCanonicalSmallBlocks) {
    std::string abc7;
    for (int i = 0; i < 7; ++i) abc7 += "abc";
    const struct {
        std::string data;
        const char* blockHex;
    } cases[] = {
        {"a", "00 61"},
        {"abcdefgh", "00 61 62 63 64 65 66 67 68 00"},  // full group: trailing zero flag byte
        {"abcdefg", "00 61 62 63 64 65 66 67"},         // seven items: no trailing byte
        {abc7, "10 61 62 63 00 F0"},                    // a run through an overlapping match
        {"aaaa", "00 61 61 61 61"},                     // distances 1 and 2 do not exist
        {"aaaaaa", "10 61 61 61 00 00"},                // the run as a distance-3 match
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const writer::Blocks blocks = writer::CompressBlocks(BytesOf(c.data));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0], FromHex(c.blockHex));
    }
}

TEST(CompressBlocks, LongRunsUseMaximalMatches) {
    const Bytes zeros(100000, 0);
    const writer::Blocks blocks = writer::CompressBlocks(zeros);
    ExpectWellFormed(blocks, zeros);
    const reference::MemberCheck d = DecodeCompressed(blocks, zeros.size());
    size_t maximal = 0;
    for (const reference::MatchItem& m : d.matches) maximal += m.length == 18 ? 1 : 0;
    // Nearly every byte comes from a match of 18; each block starts with three literals at most.
    EXPECT_GE(maximal * 18, zeros.size() - 7 * 20 * blocks.size());
    EXPECT_LE(writer::FrameBlocks(blocks).size(), zeros.size() / 8);
}

TEST(CompressBlocks, MatchesStopAtTheBlockBoundaryAndReachAcrossIt) {
    // A repeated 30-byte phrase spread so that copies straddle the blocks' boundaries.
    constexpr size_t Block = writer::BlockOutputSize;
    Bytes data = writer::MakeCorpus(writer::Kind::Random, 3 * Block, 5);
    for (size_t at = Block - 100; at < Block + 100; ++at) data[at] = data[at - 40];
    for (size_t at = 2 * Block - 9; at < 2 * Block + 9; ++at) data[at] = data[at - 3];
    const writer::Blocks blocks = writer::CompressBlocks(data);
    ExpectWellFormed(blocks, data);
    const reference::MemberCheck d = DecodeCompressed(blocks, data.size());
    bool reachedBack = false;
    for (const reference::MatchItem& m : d.matches) {
        const size_t blockStart = m.block * Block;
        if (m.offset < blockStart + m.distance && m.block > 0) reachedBack = true;
    }
    EXPECT_TRUE(reachedBack) << "no match of a later block reaches into the one before";
}

TEST(CompressBlocks, FarthestDistanceIs4098) {
    // Random data in which 40 bytes at the start of the second block repeat bytes `distance`
    // back: up to 4098 the copy must be found, at 4099 it cannot be expressed at all.
    for (size_t distance : {3u, 100u, 4097u, 4098u, 4099u}) {
        SCOPED_TRACE(distance);
        constexpr size_t Second = writer::BlockOutputSize;  // the second block's first byte
        Bytes data = writer::MakeCorpus(writer::Kind::Random, Second + 200, 9);
        for (size_t i = 0; i < 40; ++i) data[Second + i] = data[Second + i - distance];
        const writer::Blocks blocks = writer::CompressBlocks(data, writer::MaxLevel);
        ExpectWellFormed(blocks, data);
        const reference::MemberCheck d = DecodeCompressed(blocks, data.size());
        size_t copied = 0, other = 0;
        for (const reference::MatchItem& m : d.matches)
            if (m.offset >= Second && m.offset < Second + 40)
                (m.distance == distance ? copied : other) += m.length;
        EXPECT_EQ(copied, distance <= 4098 ? 40u : 0u);
        EXPECT_EQ(other, 0u);
    }
}

TEST(CompressBlocks, MatchesNeverReachBeforeTheMember) {
    // The reference decoder fills the undefined history with 0xA5 and flags any read of it;
    // members that start with that byte would tempt a sloppy matcher.
    for (size_t size : {3u, 40u, 5000u}) {
        const Bytes data(size, 0xA5);
        ExpectWellFormed(writer::CompressBlocks(data), data);
    }
}

TEST(CompressBlocks, CorpusKindsCompressAsAdvertised) {
    const struct {
        writer::Kind kind;
        double low, high;  // packed size / original size
    } cases[] = {
        {writer::Kind::Executable, 0.40, 0.65},
        {writer::Kind::Text, 0.20, 0.50},
        {writer::Kind::Random, 1.10, 1.13},  // literals and their flag bytes
        {writer::Kind::Repeats, 0.05, 0.20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(writer::KindName(c.kind)));
        const Bytes data = writer::MakeCorpus(c.kind, 1 << 20, 2);
        const double ratio =
            static_cast<double>(writer::FrameBlocks(writer::CompressBlocks(data)).size()) /
            static_cast<double>(data.size());
        EXPECT_GE(ratio, c.low);
        EXPECT_LE(ratio, c.high);
    }
}

// ---- stored blocks ---------------------------------------------------------------------------

TEST(StoreBlocks, SplitsIntoBlocksOfTheGivenSize) {
    const Bytes data = writer::MakeCorpus(writer::Kind::Text, 2 * 28668 + 5, 4);
    const struct {
        size_t size, blockSize;
        std::vector<size_t> lengths;
    } cases[] = {
        {0, 28668, {}},
        {1, 28668, {1}},
        {28668, 28668, {28668}},
        {28669, 28668, {28668, 1}},
        {2 * 28668 + 5, 28668, {28668, 28668, 5}},
        {10, 4, {4, 4, 2}},
        {65535, 65535, {65535}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.blockSize));
        const Bytes part = c.size <= data.size() ? Bytes(data.begin(), data.begin() + c.size)
                                                 : Bytes(c.size, 0x5A);
        const writer::Blocks blocks = writer::StoreBlocks(part, c.blockSize);
        std::vector<size_t> lengths;
        Bytes joined;
        for (const writer::Block& b : blocks) {
            lengths.push_back(b.size());
            joined.insert(joined.end(), b.begin(), b.end());
        }
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(joined, part);
        if (c.blockSize <= writer::MaxStoredBlock) {
            const reference::MemberCheck d = reference::CheckMember(
                writer::FrameBlocks(blocks), 0, static_cast<int32_t>(part.size()));
            EXPECT_TRUE(d.WellFormed()) << d.FaultText();
            EXPECT_EQ(d.output, part);
        }
    }
    EXPECT_THROW(writer::StoreBlocks(data, 0), std::invalid_argument);
    EXPECT_THROW(writer::StoreBlocks(data, 65536), std::invalid_argument);
}

TEST(FrameBlocks, PutsEachBlockBehindItsLittleEndianLength) {
    const writer::Blocks blocks = {FromHex("AA BB"), {}, Bytes(0x0102, 0x33)};
    const Bytes framed = writer::FrameBlocks(blocks);
    ASSERT_EQ(framed.size(), 2 + 2 + 2 + 2 + 0x0102u);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 8), FromHex("02 00 AA BB 00 00 02 01"));
    EXPECT_THROW(writer::FrameBlocks({Bytes(65536, 0)}), std::invalid_argument);
    EXPECT_NO_THROW(writer::FrameBlocks({Bytes(65535, 0)}));
}

}  // namespace

// ---- several jobs ------------------------------------------------------------------------------
// With several jobs each block is compressed from the raw bytes before it alone; the blocks must
// be the same byte for byte as with one job, whatever the jobs, the sizes and the pieces the
// member comes in.

namespace {

writer::Blocks CompressInPieces(const Bytes& data, int level, unsigned jobs, size_t piece) {
    qv::lzss::Compressor compressor(level, jobs);
    writer::Blocks blocks;
    auto sink = [&](const uint8_t* block, size_t size) {
        blocks.emplace_back(block, block + size);
    };
    for (size_t at = 0; at < data.size(); at += piece) {
        compressor.Write(data.data() + at, std::min(piece, data.size() - at), sink);
    }
    compressor.Finish(sink);
    return blocks;
}

}  // namespace

TEST(BlockEncoder, SameBlocksWhateverTheJobs) {
    constexpr size_t Block = 16384;
    const size_t sizes[] = {
        0,         1,         Block - 1,     Block,         Block + 1,       Block + 2,
        Block + 3, 5 * Block, 5 * Block + 1, 5 * Block + 2, 23 * Block + 777};
    for (writer::Kind kind : writer::AllKinds) {
        const Bytes all = writer::MakeCorpus(kind, 23 * Block + 777, 41);
        for (int level : {0, 1, writer::DefaultLevel, writer::MaxLevel}) {
            for (size_t size : sizes) {
                if (level == writer::MaxLevel && size > 6 * Block) continue;  // slow, and alike
                SCOPED_TRACE(std::string(writer::KindName(kind)) + " level " +
                             std::to_string(level) + " size " + std::to_string(size));
                const Bytes data(all.begin(), all.begin() + static_cast<long>(size));
                const writer::Blocks one = CompressInPieces(data, level, 1, 65536);
                for (unsigned jobs : {2u, 3u, 8u}) {
                    for (size_t piece : {size_t{1000}, size_t{65536}, size_t{1} << 20}) {
                        if (piece == 1000 && size > 6 * Block) continue;
                        EXPECT_TRUE(CompressInPieces(data, level, jobs, piece) == one)
                            << jobs << " jobs, pieces of " << piece;
                    }
                }
                if (size > 0) {
                    const reference::MemberCheck check = DecodeCompressed(one, size);
                    EXPECT_TRUE(check.faults.empty() && check.output == data);
                }
            }
        }
    }
}
