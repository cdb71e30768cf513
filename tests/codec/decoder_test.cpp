// SPDX-License-Identifier: MIT
// The block decoder on hand-written blocks: the worked example, the end tests, stored blocks, the
// limits a bad block breaks, the history carry, and whole members from both writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/decoder.h"
#include "codec/decoder_paths.h"
#include "codec/decoder_test_util.h"
#include "codec/format.h"
#include "support/test_support.h"
#include "tools/reference/reference_decoder.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

using archive::BadBlock;
using archive::BlockOutputEnd;
using archive::BlockOutputSize;
using archive::HistorySize;
using archive::MaxStoredBlock;
using archive::WorkBufferSize;
using namespace decodertest;
using testsupport::FromHex;

// What the work area holds before the block.
enum class History {
    Undefined,   // poison: a member's first block
    Pattern,     // HistoryByte(i) at [0, HistorySize)
    FirstBlock,  // a first block's output FirstBlockByte(i) at [HistorySize, BlockOutputEnd),
                 // then CarryHistory
};

// The (i >> 8) * 7 term keeps the pattern from repeating every 256 bytes. Without it, a match
// copied from 256 bytes too near or too far would still compare equal.
uint8_t HistoryByte(size_t i) {
    return static_cast<uint8_t>(i * 31 + (i >> 8) * 7 + 1);
}
// This uses a different formula from HistoryByte, so carried output can be told from the plain
// pattern. Bytes 256 apart differ by 1.
uint8_t FirstBlockByte(size_t i) {
    return static_cast<uint8_t>(i * 7 + (i >> 8) + 0x40);
}

// The range is half-open and counts positions in the work area, not distances. Output starts at
// 4100, so a first match at distance d copies from position 4100 - d: distance 100 with length 3
// expects HistoryBytes(4000, 4003).
Bytes HistoryBytes(size_t from, size_t to) {
    Bytes out;
    for (size_t i = from; i < to; ++i) out.push_back(HistoryByte(i));
    return out;
}

// Call this after Poison, which would otherwise overwrite the history. History::Undefined takes
// neither branch and leaves the poison in place.
void SetUpHistory(WorkArea& work, History history) {
    if (history == History::Pattern) {
        for (size_t i = 0; i < HistorySize; ++i) work.bytes[i] = HistoryByte(i);
    } else if (history == History::FirstBlock) {
        // The whole output range is filled, not only its tail, so the work area looks as it does
        // after a full 16384-byte block.
        for (size_t i = 0; i < BlockOutputSize; ++i)
            work.bytes[HistorySize + i] = FirstBlockByte(i);
        // The carry copies positions 16384 to 20483 down to 0. History position i therefore holds
        // FirstBlockByte(i + 12284), because output index 0 sits at position 4100.
        archive::CarryHistory(work.data());
    }
}

// One call of a decoder: the state before it, the arguments, and everything it must return or
// leave behind. Build it with Good or Bad, which fill in the fields that follow from the others.
struct Case {
    std::string name;
    Bytes input;
    uint8_t flags;
    int32_t originalSize;
    // Besides counting towards originalSize, this limits matches: a distance may reach at most
    // this many bytes beyond the current block's own output. A negative count allows none.
    int32_t producedBefore;
    History history;
    Bytes expected;  // work[HistorySize, end) on success
    uint16_t end;    // the result: BadBlock for a bad block
    // On success this is producedBefore plus the output size, wrapping in 32 bits. A bad block
    // leaves the count as it was.
    int32_t producedAfter;
    BlockFault fault;
};

// The final count is passed in rather than computed, so the wrapping cases can state their result
// without signed overflow in the test.
Case Good(std::string name, Bytes input, uint8_t flags, int32_t originalSize, int32_t before,
          History history, Bytes expected, int32_t after) {
    // The end is a position in the work area, not a length. The largest stored block gives 4100 +
    // 28668 = 32768, which still fits in 16 bits.
    auto end = static_cast<uint16_t>(HistorySize + expected.size());
    return {std::move(name), std::move(input),    flags, originalSize, before,
            history,         std::move(expected), end,   after,        BlockFault::None};
}

// There is no final count to pass: a bad block must leave the caller's count at its old value, so
// before is used for both fields.
Case Bad(std::string name, Bytes input, uint8_t flags, int32_t originalSize, int32_t before,
         History history, BlockFault fault) {
    return {std::move(name), std::move(input), flags, originalSize, before, history, {},
            BadBlock,        before,           fault};
}

// Only bit 0 of the flags selects the method. The cases with 0xFE and 0xFF show that the other
// seven bits are ignored.
constexpr uint8_t Stored = 0x00;
constexpr uint8_t Compressed = 0x01;
// This is far above what one block can produce, so in cases that use it a block ends by its input
// or by the output limit, not by OriginalSize.
constexpr int32_t Large = 1 << 20;

// Flag bytes are read from the high bit down: 0 is a literal, 1 a match. A match word is
// little-endian, with length - 3 in the top 4 bits and distance - 3 in the low 12. In the worked
// example 0x14 is 00010100: three literals "abc", then 0x6000 (9 bytes from 3 back), the literal
// "d", and 0x1007 (4 bytes from 10 back), giving 3 + 9 + 1 + 4 = 17 bytes.
std::vector<Case> Cases() {
    const Bytes abcdefgh = Text("abcdefgh");
    const Bytes full = Varied(BlockOutputSize, 7);
    const Bytes fullBlock = LiteralGroups(full, true);  // 2048 groups and a trailing flag byte
    // With 16376 bytes in whole groups, this leaves 5 literals for the last group and pastEnd
    // leaves 6. That is why their flag bytes are 0x07 and 0x03.
    const Bytes nearEnd = Varied(BlockOutputSize - 3, 8);
    const Bytes pastEnd = Varied(BlockOutputSize - 2, 9);
    const Bytes storedMax = Varied(MaxStoredBlock, 10);
    // The 1u keeps the size unsigned. At 28669 bytes this is the shortest stored block that must
    // be refused.
    const Bytes storedOver = Varied(MaxStoredBlock + 1u, 11);
    const size_t fullGroups = (BlockOutputSize - 8) / 8 * 8;  // 16376 bytes in whole groups

    // Expected bytes for a match 4098 back at the start of a second block: it reads history
    // positions 2 to 4, which CarryHistory filled from output indexes 12286 to 12288.
    Bytes firstAt12286;
    for (size_t i = 12286; i <= 12288; ++i) firstAt12286.push_back(FirstBlockByte(i));

    // 16381 literals, then a match of 3 from 3 back as item 6 of the last group: it ends exactly
    // at BlockOutputEnd, and bits 1 and 0 of that flag byte (set here) are dropped.
    Bytes toEnd = Cat({LiteralGroups(Bytes(nearEnd.begin(), nearEnd.begin() + fullGroups)),
                       {0x07},
                       Bytes(nearEnd.begin() + fullGroups, nearEnd.end()),
                       MatchWord(3, 3)});
    // A match of 3 from 3 back repeats the last three literals, so the output is 16381 + 3 = 16384
    // bytes.
    Bytes toEndOutput = Cat({nearEnd, Bytes(nearEnd.end() - 3, nearEnd.end())});
    // 16382 literals, then the same match: it would cross BlockOutputEnd.
    Bytes acrossEnd = Cat({LiteralGroups(Bytes(pastEnd.begin(), pastEnd.begin() + fullGroups)),
                           {0x03},
                           Bytes(pastEnd.begin() + fullGroups, pastEnd.end()),
                           MatchWord(3, 3)});

    // A group of eight matches of 18 (144 bytes, the most a group can write) starting `shift`
    // bytes past 20340, behind a first group of "abc", a periodic match of 9 + shift and four
    // literals, and then literal groups. Eight bytes that are never read follow.
    const auto eightLongMatches = [](unsigned shift) {
        // Flag byte 0x10 makes the fourth item the match, so the group is full: 3 literals, 1
        // match, 4 literals. It writes 16 + shift bytes, and shift changes nothing else in the
        // block.
        Bytes block = Cat({{0x10}, Text("abc"), MatchWord(9 + shift, 3), Text("defg")});
        Bytes output = Text("abc");
        // The match is longer than its distance, so it reads bytes it has just written. The
        // expected output must grow one byte at a time for the same reason.
        for (unsigned i = 0; i < 9 + shift; ++i) output.push_back(output[output.size() - 3]);
        output = Cat({output, Text("defg")});
        // These 16224 literals follow the 16 + shift bytes of the first group. For shift 0 the
        // last group starts at 4100 + 16240 = 20340 and ends at 20484; for shift 1 it ends at
        // 20485.
        const Bytes literals = Varied(8 * 2028, 12);
        block = Cat({block, LiteralGroups(literals), {0xFF}});
        for (int i = 0; i < 8; ++i) block = Cat({block, MatchWord(18, 3)});
        block = Cat({block, Bytes(8, 0x00)});  // bytes behind the end, never read
        output = Cat({output, literals});
        for (int i = 0; i < 144; ++i) output.push_back(output[output.size() - 3]);
        return std::pair{block, output};
    };
    const auto [atEndBlock, atEndOutput] = eightLongMatches(0);
    // Only the block is kept, because a bad block has no output to compare.
    const Bytes pastEndBlock = eightLongMatches(1).first;
    // Eight literal groups and eight matches of 18: 208 bytes, and eight bytes never read.
    Bytes eightMatchesLate = Cat({LiteralGroups(Varied(64, 13)), {0xFF}});
    // The eight matches take the output from 64 to 208 bytes. The same block serves two cases:
    // OriginalSize 208 is met exactly, while with 207 the last match, from 190 to 208, passes it
    // by one.
    for (int i = 0; i < 8; ++i) eightMatchesLate = Cat({eightMatchesLate, MatchWord(18, 3)});
    eightMatchesLate = Cat({eightMatchesLate, Bytes(8, 0x00)});
    Bytes eightMatchesLateOutput = Varied(64, 13);
    for (int i = 0; i < 144; ++i) {
        eightMatchesLateOutput.push_back(eightMatchesLateOutput[eightMatchesLateOutput.size() - 3]);
    }

    // Reaching OriginalSize is an equality test after an item, so a call that starts at or past it
    // still decodes its first group in full. From INT32_MAX - 1, four literals wrap the count to
    // INT32_MIN + 2, which equals OriginalSize there and stops the group. A block that breaks two
    // limits must report the history fault first: FF FF asks for 18 bytes from 4098 back with
    // nothing produced and OriginalSize 1.
    return {
        // ---- the worked example and the end tests ----
        Good("worked example", FromHex("14 61 62 63 00 60 64 07 10"), Compressed, 17, 0,
             History::Undefined, Text("abcabcabcabcdabca"), 17),
        Good("eighth item ends group and block, trailing flag not read",
             FromHex("00 61 62 63 64 65 66 67 68 00"), Compressed, 8, 0, History::Undefined,
             abcdefgh, 8),
        Good("block without its trailing flag byte", FromHex("00 61 62 63 64 65 66 67 68"),
             Compressed, 8, 0, History::Undefined, abcdefgh, 8),
        Good("match of 18 from 3 back", FromHex("10 61 62 63 00 F0"), Compressed, 21, 0,
             History::Undefined, Repeat(Text("abc"), 7), 21),
        Good("match 4098 back reads history 2..4 after a full block", FromHex("80 FF 0F"),
             Compressed, 16387, 16384, History::FirstBlock, firstAt12286, 16387),
        Good("second group opens with its own flag byte",
             FromHex("00 61 62 63 64 65 66 67 68 00 69 6A"), Compressed, 10, 0, History::Undefined,
             Text("abcdefghij"), 10),
        Good("16384 literals and a trailing flag byte", fullBlock, Compressed, Large, 0,
             History::Undefined, full, BlockOutputSize),
        Good("16384 literals without a trailing flag byte",
             Bytes(fullBlock.begin(), fullBlock.end() - 1), Compressed, Large, 0,
             History::Undefined, full, BlockOutputSize),
        Good("output index and OriginalSize reached at once", fullBlock, Compressed,
             BlockOutputSize, 0, History::Undefined, full, BlockOutputSize),
        Good("second block ending at a multiple of 16384", fullBlock, Compressed,
             2 * BlockOutputSize, BlockOutputSize, History::FirstBlock, full, 2 * BlockOutputSize),
        Good("output reaches 20484 mid-group", toEnd, Compressed, Large, 0, History::Undefined,
             toEndOutput, BlockOutputSize),
        Good("called at OriginalSize: first group in full",
             FromHex("00 61 62 63 64 65 66 67 68 00 69"), Compressed, 0, 0, History::Undefined,
             abcdefgh, 8),
        Good("called past OriginalSize: first group in full, matches too",
             FromHex("80 00 00 61 62 63 64 65 66 67"), Compressed, 5, 10, History::Pattern,
             Cat({HistoryBytes(4097, 4100), Text("abcdefg")}), 20),
        Good("produced count wraps, equality ends the group", FromHex("00 61 62 63 64 65 66 67 68"),
             Compressed, INT32_MIN + 2, INT32_MAX - 1, History::Pattern, Text("abcd"),
             INT32_MIN + 2),
        Good("match ends exactly at OriginalSize near INT32_MAX", FromHex("80 00 00"), Compressed,
             INT32_MAX, INT32_MAX - 3, History::Pattern, HistoryBytes(4097, 4100), INT32_MAX),

        Good("group of 144 bytes ending exactly at 20484", atEndBlock, Compressed, Large, 0,
             History::Undefined, atEndOutput, BlockOutputSize),
        Good("group of 144 bytes ending exactly at OriginalSize", eightMatchesLate, Compressed, 208,
             0, History::Undefined, eightMatchesLateOutput, 208),

        // ---- stored blocks ----
        Good("stored block passes OriginalSize whole", Text("abcde"), Stored, 2, 10,
             History::Undefined, Text("abcde"), 15),
        Good("stored block of 0 bytes", {}, Stored, 100, 7, History::Undefined, {}, 7),
        Good("stored block of 28668 bytes", storedMax, Stored, Large, 0, History::Undefined,
             storedMax, MaxStoredBlock),
        Good("flags 0xFE: stored", FromHex("10 61 62 63 00 F0"), 0xFE, 21, 0, History::Undefined,
             FromHex("10 61 62 63 00 F0"), 6),
        Good("flags 0xFF: compressed", FromHex("10 61 62 63 00 F0"), 0xFF, 21, 0,
             History::Undefined, Repeat(Text("abc"), 7), 21),
        Good("stored count wraps", Text("abcde"), Stored, 0, INT32_MAX, History::Undefined,
             Text("abcde"), INT32_MIN + 4),

        // ---- limits: each at its boundary (above) and one past it ----
        Bad("stored block of 28669 bytes", storedOver, Stored, Large, 0, History::Undefined,
            BlockFault::StoredTooLong),
        Bad("match crossing 20484", acrossEnd, Compressed, Large, 0, History::Undefined,
            BlockFault::OutputOverrun),
        Bad("group of 144 bytes crossing 20484 by one", pastEndBlock, Compressed, Large, 0,
            History::Undefined, BlockFault::OutputOverrun),
        Bad("group of 144 bytes passing OriginalSize by one", eightMatchesLate, Compressed, 207, 0,
            History::Undefined, BlockFault::PastOriginalSize),
        Bad("compressed block of 0 bytes", {}, Compressed, 8, 0, History::Undefined,
            BlockFault::InputOverrun),
        Bad("block cut mid-match", FromHex("80 FF"), Compressed, Large, 5000, History::Pattern,
            BlockFault::InputOverrun),
        Bad("flag byte alone", FromHex("80"), Compressed, Large, 5000, History::Pattern,
            BlockFault::InputOverrun),
        Bad("literal behind the block", FromHex("00 61 62"), Compressed, 8, 0, History::Undefined,
            BlockFault::InputOverrun),
        Bad("flag byte of a needed group missing", FromHex("00 61 62 63 64 65 66 67 68"),
            Compressed, 9, 0, History::Undefined, BlockFault::InputOverrun),
        Good("distance equal to this block's output", FromHex("10 61 62 63 00 00"), Compressed, 6,
             0, History::Undefined, Text("abcabc"), 6),
        Bad("distance one more than this block's output", FromHex("10 61 62 63 01 00"), Compressed,
            6, 0, History::Undefined, BlockFault::HistoryUnderrun),
        Good("distance equal to earlier blocks plus this one", FromHex("20 61 62 00 00"),
             Compressed, 6, 1, History::Pattern,
             Cat({Text("ab"), HistoryBytes(4099, 4100), Text("ab")}), 6),
        Bad("distance one more than earlier blocks plus this one", FromHex("20 61 62 01 00"),
            Compressed, 100, 1, History::Pattern, BlockFault::HistoryUnderrun),
        Good("distance equal to the produced count", Cat({{0x80}, MatchWord(3, 100)}), Compressed,
             103, 100, History::Pattern, HistoryBytes(4000, 4003), 103),
        Bad("distance one more than the produced count", Cat({{0x80}, MatchWord(3, 101)}),
            Compressed, Large, 100, History::Pattern, BlockFault::HistoryUnderrun),
        Good("distance 4098 with 4098 bytes produced", FromHex("80 FF 0F"), Compressed, 4101, 4098,
             History::Pattern, HistoryBytes(2, 5), 4101),
        Bad("distance 4098 with 4097 bytes produced", FromHex("80 FF 0F"), Compressed, Large, 4097,
            History::Pattern, BlockFault::HistoryUnderrun),
        Bad("negative produced count counts as none", FromHex("80 00 00"), Compressed, Large, -5,
            History::Pattern, BlockFault::HistoryUnderrun),
        Bad("match ending one past OriginalSize", FromHex("10 61 62 63 00 00"), Compressed, 5, 0,
            History::Undefined, BlockFault::PastOriginalSize),
        Bad("match one past OriginalSize near INT32_MAX", FromHex("80 00 10"), Compressed,
            INT32_MAX, INT32_MAX - 3, History::Pattern, BlockFault::PastOriginalSize),
        Bad("history checked before OriginalSize", FromHex("80 FF FF"), Compressed, 1, 0,
            History::Undefined, BlockFault::HistoryUnderrun),
    };
}

// The decoders that must give these results: the reference and every path of DecodeBlock.
enum class Decoder { Reference, Portable, Ssse3, TwoPhase, TwoPhaseTableCount };

// Short, stable names for the test listing.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}
// Indexed by the value of Decoder, so the order must follow the enumerators. The names also end up
// as suffixes of the test names.
const char* const DecoderNames[] = {"Reference", "Portable", "Ssse3", "TwoPhase",
                                    "TwoPhaseTableCount"};

void PrintTo(Decoder d, std::ostream* os) {
    *os << DecoderNames[static_cast<int>(d)];
}

// The decoder path of each Decoder but the reference.
archive::DecoderPath PathOf(Decoder d) {
    // Reference would fall into the default and come out as Portable, so callers must handle it
    // before asking for a path.
    switch (d) {
        case Decoder::Ssse3:
            return archive::DecoderPath::Ssse3;
        case Decoder::TwoPhase:
            return archive::DecoderPath::TwoPhase;
        case Decoder::TwoPhaseTableCount:
            return archive::DecoderPath::TwoPhaseTableCount;
        default:
            return archive::DecoderPath::Portable;
    }
}

// The reference and the portable path are always listed. A path reported as unavailable gets no
// tests at all, rather than skipped ones.
std::vector<Decoder> Decoders() {
    std::vector<Decoder> all = {Decoder::Reference, Decoder::Portable};
    for (Decoder d : {Decoder::Ssse3, Decoder::TwoPhase, Decoder::TwoPhaseTableCount}) {
        if (archive::DecoderPathAvailable(PathOf(d))) all.push_back(d);
    }
    return all;
}

// The selection is global state that outlives this call, so the returned archive::DecodeBlock runs
// on the path chosen last. Calling Use again before decoding would change what an earlier result
// runs.
DecodeFn Use(Decoder decoder) {
    if (decoder == Decoder::Reference) return reference::DecodeBlock;
    archive::SelectDecoderPath(PathOf(decoder));
    return archive::DecodeBlock;
}

class DecoderCases : public ::testing::TestWithParam<std::tuple<Case, Decoder>> {
  protected:
    // GoogleTest runs this even after a failed ASSERT, so a path chosen by Use does not leak into
    // the tests that call archive::DecodeBlock directly.
    void TearDown() override { archive::SelectDecoderPath(archive::DecoderPath::Best); }
};

TEST_P(DecoderCases, GivesExactResultUnderEitherPoison) {
    const Case& c = std::get<0>(GetParam());
    const DecodeFn decode = Use(std::get<1>(GetParam()));
    // A decoder that let unwritten work bytes reach its output could match the expected bytes by
    // chance under one fill. Running each case under two makes that show.
    for (uint8_t seed : {0x00, 0xA5}) {
        SCOPED_TRACE(seed);
        WorkArea work;
        work.Poison(seed);
        SetUpHistory(work, c.history);
        int32_t produced = c.producedBefore;
        // Starting from None matters for the good cases, which expect to find None here after the
        // call.
        BlockFault fault = BlockFault::None;
        uint16_t end = decode(c.input.data(), static_cast<uint16_t>(c.input.size()), c.flags,
                              c.originalSize, produced, work.data(), &fault);
        // Comparing names instead of enum values makes a failure readable. The std::string on one
        // side ensures that text is compared.
        EXPECT_EQ(FaultName(fault), std::string(FaultName(c.fault)));
        // This must be an ASSERT, since the end is used below to decide how much of the work area
        // to read.
        ASSERT_EQ(end, c.end);
        EXPECT_EQ(produced, c.producedAfter);
        if (end != BadBlock) {
            EXPECT_EQ(work.Output(end), c.expected);
        }
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "flags 0xFE: stored"
// becomes "flags_0xFE__stored". Case names must stay distinct after this replacement, because
// duplicate test names are rejected.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<Case, Decoder>>& info) {
    std::string name;
    for (char ch : std::get<0>(info.param).name) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can hold.
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name + "_" + DecoderNames[static_cast<int>(std::get<1>(info.param))];
}

// Combine pairs every case with every listed decoder, so a new entry in Cases is run on all of
// them without further work.
INSTANTIATE_TEST_SUITE_P(Blocks, DecoderCases,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::ValuesIn(Decoders())),
                         CaseName);

TEST(Decoder, FaultPointerIsOptional) {
    WorkArea work;
    int32_t produced = 0;
    Bytes block = FromHex("14 61 62 63 00 60 64 07 10");
    // The worked example writes 17 bytes from position 4100, so it ends at 4117. Its matches read
    // only its own output, so the work area needs no history.
    EXPECT_EQ(archive::DecodeBlock(block.data(), 9, 1, 17, produced, work.data()), 4117);
    EXPECT_EQ(produced, 17);
    produced = 0;
    // Three input bytes hold the flag byte and two literals. The third literal is missing, so the
    // block is bad and the count must stay 0 although two literals were available.
    EXPECT_EQ(archive::DecodeBlock(block.data(), 3, 1, 17, produced, work.data()), BadBlock);
    EXPECT_EQ(produced, 0);
}

TEST(Decoder, TooLongStoredBlockWritesNothing) {
    const Bytes block = Varied(MaxStoredBlock + 1u);
    WorkArea work;
    work.Poison(0x3C);
    // This copies the whole work area, so a stray write anywhere in it is caught, not only one in
    // the output range.
    const Bytes before = work.bytes;
    int32_t produced = 0;
    EXPECT_EQ(archive::DecodeBlock(block.data(), static_cast<uint16_t>(block.size()), 0, Large,
                                   produced, work.data()),
              BadBlock);
    EXPECT_EQ(work.bytes, before);
}

// The history is taken from a fixed place, not from the last bytes written. This 20-byte block
// ends at 4120, yet the carry still copies positions 16384 to 20483, which here hold only poison.
TEST(Decoder, CarryHistoryMovesTheFixedRangeWhateverTheBlock) {
    WorkArea work;
    work.Poison(0x11);
    const Bytes block = Text("a short stored block");
    int32_t produced = 0;
    uint16_t end = archive::DecodeBlock(block.data(), static_cast<uint16_t>(block.size()), 0, Large,
                                        produced, work.data());
    ASSERT_EQ(end, HistorySize + block.size());
    // Starting from a full copy also checks that the carry changes nothing above the first 4100
    // bytes.
    Bytes expected = work.bytes;
    std::copy(work.bytes.begin() + BlockOutputSize, work.bytes.begin() + BlockOutputEnd,
              expected.begin());
    archive::CarryHistory(work.data());
    EXPECT_EQ(work.bytes, expected);
}

// ---- whole members ----------------------------------------------------------------------------

std::vector<Bytes> AsBlocks(const writer::Blocks& blocks) {
    // Builds the plain vector of byte blocks that DecodeMember is given below.
    return std::vector<Bytes>(blocks.begin(), blocks.end());
}

TEST(DecoderMembers, WriterOutputRoundTripsUnderEitherPoison) {
    for (writer::Kind kind : writer::AllKinds) {
        // The sizes are a single byte, exactly one full block of output, one byte more, and a
        // length that needs at least seven compressed blocks, since each yields at most 16384
        // bytes. From the second block on, matches can reach into carried history.
        for (size_t size : {size_t{1}, size_t{16384}, size_t{16385}, size_t{100000}}) {
            for (int level : {0, 1, writer::DefaultLevel}) {
                SCOPED_TRACE(std::string(writer::KindName(kind)) + " " + std::to_string(size) +
                             " level " + std::to_string(level));
                const Bytes data = writer::MakeCorpus(kind, size, size + level);
                const auto blocks = AsBlocks(writer::CompressBlocks(data, level));
                for (uint8_t seed : {0x00, 0xFF}) {
                    WorkArea work;
                    work.Poison(seed);
                    MemberResult r = DecodeMember(archive::DecodeBlock, blocks, 1,
                                                  static_cast<int32_t>(size), work);
                    // Stops at the first failure and names the block and its fault, since output
                    // after a bad block would tell nothing.
                    ASSERT_TRUE(r.ok) << "block " << r.badBlock << ": " << FaultName(r.fault);
                    EXPECT_EQ(r.produced, static_cast<int32_t>(size));
                    // EXPECT_TRUE on the comparison keeps a mismatch from printing both buffers.
                    EXPECT_TRUE(r.output == data);
                }
            }
        }
    }
}

TEST(DecoderMembers, StoredMembersRoundTrip) {
    const Bytes data = writer::MakeCorpus(writer::Kind::Text, 70000, 3);
    // The largest size is the most a stored block may hold. It runs past BlockOutputEnd, which
    // limits compressed blocks only.
    for (size_t blockSize : {size_t{1000}, size_t{16384}, size_t{MaxStoredBlock}}) {
        WorkArea work;
        work.Poison(0x5A);
        MemberResult r =
            DecodeMember(archive::DecodeBlock, AsBlocks(writer::StoreBlocks(data, blockSize)), 0,
                         static_cast<int32_t>(data.size()), work);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.output == data);
    }
}

// The members of the independent fixtures, decoded straight from their block streams.
TEST(DecoderMembers, FixtureMembersMatchTheirDigests) {
    const auto manifest = testsupport::LoadFixtureManifest();
    // Missing fixtures fail the test instead of skipping it, so a wrong setup cannot pass for
    // success.
    if (manifest.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    int members = 0;
    for (const auto& fixture : manifest) {
        SCOPED_TRACE(fixture.file);
        const Bytes file = testsupport::ReadFile(testsupport::FixturesDir() / fixture.file);
        // Members follow the signature directly. From here on pos moves from member to member
        // through view.next.
        size_t pos = static_cast<size_t>(fixture.archiveOffset) + format::SignatureSize;
        for (const auto& member : fixture.members) {
            SCOPED_TRACE(member.name);
            const reference::MemberView view = reference::ReadMember(file, pos);
            ASSERT_EQ(view.name, member.name);
            const uint8_t flags = view.fields.flags;
            const int32_t original = view.fields.originalSize;
            ASSERT_EQ(original, member.originalSize);
            std::vector<Bytes> blocks;
            for (size_t at = 0; at < view.stream.size();) {
                // The loop condition keeps at below the size, so this subtraction cannot wrap. The
                // check must come before ReadLe16, which would otherwise read past the stream.
                ASSERT_LE(format::BlockFramingSize, view.stream.size() - at);
                const size_t length = format::ReadLe16(&view.stream[at]);
                at += format::BlockFramingSize;
                // The length comes from the file, so it is checked against what is left before the
                // iterators are formed. The loop then ends with at exactly at the end of the
                // stream.
                ASSERT_LE(length, view.stream.size() - at);
                blocks.emplace_back(view.stream.begin() + at, view.stream.begin() + at + length);
                at += length;
            }
            EXPECT_EQ(static_cast<int>(blocks.size()), member.blocks);
            WorkArea work;
            work.Poison(0x77);
            // The flags come from the member's own header and apply to all its blocks, so stored
            // and compressed members take the same route here.
            MemberResult r = DecodeMember(archive::DecodeBlock, blocks, flags, original, work);
            ASSERT_TRUE(r.ok) << "block " << r.badBlock << ": " << FaultName(r.fault);
            EXPECT_EQ(testsupport::Sha256Hex(r.output), member.sha256);
            pos = view.next;
            ++members;
        }
    }
    // Without this, a manifest whose fixtures list no members would pass without decoding
    // anything.
    EXPECT_GT(members, 0);
}

}  // namespace
