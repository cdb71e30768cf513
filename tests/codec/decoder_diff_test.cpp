// SPDX-License-Identifier: MIT
// The decoder against the literal reference decoder: the same verdict, fault, end index, produced
// count and output on the writer's blocks of every content kind, and on a large set of damaged
// and random blocks with random flags, OriginalSize and produced counts. Every path of the
// decoder that this processor can run is checked.
//
// QV_DIFF_ROUNDS (environment) multiplies the number of damaged blocks for longer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/decoder.h"
#include "codec/decoder_paths.h"
#include "codec/decoder_test_util.h"
#include "tools/reference/reference_decoder.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

using archive::BadBlock;
using archive::HistorySize;
using archive::WorkBufferSize;
using namespace decodertest;

struct Trial {
    Bytes block;
    uint8_t flags = 1;
    int32_t originalSize = 0;
    int32_t produced = 0;
    uint32_t seed = 0;  // history and poison
};

std::string Describe(const Trial& t) {
    std::ostringstream s;
    s << "flags " << int{t.flags} << " originalSize " << t.originalSize << " produced "
      << t.produced << " seed " << t.seed << " length " << t.block.size() << " bytes";
    for (size_t i = 0; i < t.block.size() && i < 64; ++i) {
        s << ' ' << std::hex << int{t.block[i]} << std::dec;
    }
    if (t.block.size() > 64) s << " ...";
    return s.str();
}

// The work area both decoders start from: history and poison from the trial's seed.
void Prepare(WorkArea& work, uint32_t seed) {
    uint64_t x = seed;
    for (size_t i = 0; i < work.bytes.size(); i += 8) {
        x += 0x9E3779B97F4A7C15ull;  // splitmix64
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(&work.bytes[i], &z, 8);
    }
}

// Runs one trial through `decode` and the reference; false (with a failure) when they differ.
bool Agree(DecodeFn decode, const Trial& t, bool* bad = nullptr) {
    WorkArea mine, theirs;
    Prepare(mine, t.seed);
    theirs.bytes = mine.bytes;
    // Each decoder reads its own exact-size copy, so a read behind the block is a heap overflow
    // under AddressSanitizer.
    Bytes inputA = t.block, inputB = t.block;
    int32_t producedA = t.produced, producedB = t.produced;
    BlockFault faultA = BlockFault::None, faultB = BlockFault::None;
    const auto length = static_cast<uint16_t>(t.block.size());
    uint16_t endA =
        decode(inputA.data(), length, t.flags, t.originalSize, producedA, mine.data(), &faultA);
    uint16_t endB = reference::DecodeBlock(inputB.data(), length, t.flags, t.originalSize,
                                           producedB, theirs.data(), &faultB);
    bool same = endA == endB && faultA == faultB && producedA == producedB &&
                (endA == BadBlock || mine.Output(endA) == theirs.Output(endB));
    EXPECT_TRUE(same) << Describe(t) << "\n  decoder: end " << endA << " fault "
                      << FaultName(faultA) << " produced " << producedA << "\n  reference: end "
                      << endB << " fault " << FaultName(faultB) << " produced " << producedB;
    if (bad != nullptr) *bad = endB == BadBlock;
    return same;
}

// The decoder's paths on this processor, each as a DecodeFn through the path switch.
std::vector<archive::DecoderPath> Paths() {
    std::vector<archive::DecoderPath> paths;
    for (auto path : {archive::DecoderPath::Portable, archive::DecoderPath::Ssse3,
                      archive::DecoderPath::TwoPhase, archive::DecoderPath::TwoPhaseTableCount}) {
        if (archive::DecoderPathAvailable(path)) paths.push_back(path);
    }
    return paths;
}

class DecoderDiff : public ::testing::TestWithParam<archive::DecoderPath> {
  protected:
    void SetUp() override { ASSERT_TRUE(archive::SelectDecoderPath(GetParam())); }
    void TearDown() override { archive::SelectDecoderPath(archive::DecoderPath::Best); }
};

// ---- well-formed blocks -----------------------------------------------------------------------

TEST_P(DecoderDiff, WriterBlocksOfEveryKind) {
    for (writer::Kind kind : writer::AllKinds) {
        for (int level : {0, 1, writer::DefaultLevel, writer::MaxLevel}) {
            SCOPED_TRACE(std::string(writer::KindName(kind)) + " level " + std::to_string(level));
            const size_t size = level == writer::MaxLevel ? 40000 : 150000;
            const Bytes data = writer::MakeCorpus(kind, size, 17 + level);
            const writer::Blocks blocks = writer::CompressBlocks(data, level);
            // Block by block as a member, each decoder carrying its own history.
            WorkArea mine, theirs;
            mine.Poison(0x21);
            theirs.bytes = mine.bytes;
            int32_t producedA = 0, producedB = 0;
            const auto total = static_cast<int32_t>(size);
            for (const auto& block : blocks) {
                const auto length = static_cast<uint16_t>(block.size());
                BlockFault faultA, faultB;
                uint16_t endA = archive::DecodeBlock(block.data(), length, 1, total, producedA,
                                                     mine.data(), &faultA);
                uint16_t endB = reference::DecodeBlock(block.data(), length, 1, total, producedB,
                                                       theirs.data(), &faultB);
                ASSERT_NE(endA, BadBlock) << FaultName(faultA);
                ASSERT_EQ(endA, endB);
                ASSERT_EQ(producedA, producedB);
                ASSERT_TRUE(mine.Output(endA) == theirs.Output(endB));
                archive::CarryHistory(mine.data());
                reference::CarryHistory(theirs.data());
            }
            EXPECT_EQ(producedA, total);
        }
    }
}

// ---- the fast path's corners -------------------------------------------------------------------

// Every flag byte, in long blocks that keep the decoder on its fast path, with matches from every
// class of distance the copies tell apart (short periods, 8 to 17 back, far) and every length.
TEST_P(DecoderDiff, EveryFlagByteAndDistanceClass) {
    constexpr unsigned Distances[] = {3,  4,  5,  6,  7,  8,  9,   12,   15,  16,
                                      17, 18, 19, 31, 32, 33, 100, 4097, 4098};
    for (unsigned pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        Bytes block;
        size_t matches = 0;
        int32_t output = 0;
        uint8_t literal = 0x41;
        for (unsigned group = 0; group < 256; ++group) {
            // The second pass runs the flag bytes backwards, so that each meets other neighbours.
            const unsigned flag = pass == 0 ? group : 255 - group;
            block.push_back(static_cast<uint8_t>(flag));
            for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
                if ((flag & bit) == 0) {
                    block.push_back(literal);
                    literal = static_cast<uint8_t>(literal * 5 + 3);
                    ++output;
                    continue;
                }
                const size_t i = matches++;
                const unsigned length = 3 + static_cast<unsigned>((i * 7 + pass) % 16);
                const Bytes word = MatchWord(length, Distances[i % std::size(Distances)]);
                block.insert(block.end(), word.begin(), word.end());
                output += static_cast<int32_t>(length);
            }
        }
        Trial t;
        t.block = block;
        t.produced = 16384;
        t.originalSize = t.produced + output;  // the member ends with the block's last item
        t.seed = 99 + pass;
        bool bad = true;
        Agree(archive::DecodeBlock, t, &bad);
        EXPECT_FALSE(bad);
    }
}

// The test for a match reaching before the member's first byte runs only in the member's first
// MaxMatchDistance output bytes, where one can. Matches reaching exactly the first byte and one
// byte before it, from member positions on both sides of where the test stops, in long blocks of
// members with none to all of the history behind them.
TEST_P(DecoderDiff, HistoryTestWhereItCanFire) {
    constexpr unsigned MaxDistance = 4098;
    const Bytes literals = Varied(2 * 16384, 3);
    int checks = 0;
    for (int32_t before : {0, 1, 57, 2000, 4090, 4096, 4097, 4098, 4099, 4100, 16384}) {
        for (int32_t at : {3, 8, 100, 4000, 4090, 4095, 4096, 4097, 4098, 4099, 4100, 4107}) {
            const int32_t lead = at - before;  // literals of this block before the match
            if (lead < 0 || lead > 12000) continue;
            for (int32_t reach : {at, at + 1, int32_t{MaxDistance}}) {
                if (reach < 3 || reach > int32_t{MaxDistance}) continue;
                SCOPED_TRACE("before " + std::to_string(before) + " match at " +
                             std::to_string(at) + " from " + std::to_string(reach) + " back");
                // The lead in literal groups, the match in a group of its own after the lead's
                // odd literals, and literal groups behind it.
                const auto n = static_cast<size_t>(lead);
                Bytes block = LiteralGroups(Bytes(literals.begin(), literals.begin() + n / 8 * 8));
                uint8_t flag = static_cast<uint8_t>(0x80 >> (n % 8));
                block.push_back(flag);
                block.insert(block.end(), literals.begin() + n / 8 * 8, literals.begin() + n);
                const Bytes word = MatchWord(3, static_cast<unsigned>(reach));
                block.insert(block.end(), word.begin(), word.end());
                for (size_t i = n % 8 + 1; i < 8; ++i) block.push_back(literals[n + i]);
                block = Cat({block, LiteralGroups(Bytes(literals.begin() + n + 8,
                                                        literals.begin() + n + 8 + 2000))});
                Trial t;
                t.block = block;
                t.produced = before;
                // The member ends with the block: lead, match, the group's literals, 2000 more.
                t.originalSize = before + lead + 3 + static_cast<int32_t>(7 - n % 8) + 2000;
                t.seed = static_cast<uint32_t>(before * 31 + at);
                bool bad = false;
                Agree(archive::DecodeBlock, t, &bad);
                EXPECT_EQ(bad, reach > at);
                ++checks;
            }
        }
    }
    EXPECT_GT(checks, 100);
}

// Long runs of literals between matches: the two-phase decoder copies a chunk's literals as runs
// that may span many groups (a chunk holds 64 groups, 512 literals at most), a 16-byte move each
// and a loop past 16. Runs of every length from 0 to past a whole chunk, each after and before
// matches of both kinds of copy.
TEST_P(DecoderDiff, LongRunsOfLiterals) {
    const Bytes literals = Varied(20000, 5);
    for (unsigned shortDistance : {3u, 7u, 16u, 300u}) {
        SCOPED_TRACE(shortDistance);
        Bytes block;
        size_t used = 0;
        int32_t output = 0;
        auto literal = [&] {
            block.push_back(literals[used++ % literals.size()]);
            ++output;
        };
        auto match = [&](unsigned length, unsigned distance) {
            const Bytes word = MatchWord(length, distance);
            block.insert(block.end(), word.begin(), word.end());
            output += static_cast<int32_t>(length);
        };
        for (unsigned run = 0; run <= 540 && output < 14000; run += run < 40 ? 1 : 13) {
            // A match, then `run` literals, then two matches: flag bytes as the items fall.
            std::vector<bool> items(1, true);
            items.insert(items.end(), run, false);
            items.push_back(true);
            items.push_back(true);
            for (size_t at = 0; at < items.size(); at += 8) {
                uint8_t flag = 0;
                for (size_t i = at; i < at + 8; ++i) {
                    if (i < items.size() ? items[i] : false) {
                        flag = static_cast<uint8_t>(flag | 0x80u >> (i - at));
                    }
                }
                block.push_back(flag);
                for (size_t i = at; i < at + 8; ++i) {
                    if (i < items.size() && items[i]) {
                        match(3 + (i + run) % 16, i % 2 == 0 ? shortDistance : 2000);
                    } else {
                        literal();
                    }
                }
            }
        }
        Trial t;
        t.block = block;
        t.produced = 16384;
        t.originalSize = t.produced + output;
        t.seed = 7 + shortDistance;
        bool bad = true;
        Agree(archive::DecodeBlock, t, &bad);
        EXPECT_FALSE(bad);
    }
}

// Where the fast path stops: a member that ends, or a block cut short, at every item of a long
// block's last few hundred, so that the fast path's last group falls at every place of a chunk
// and its end at every kind of item, with every verdict the reference gives there.
TEST_P(DecoderDiff, EndsAtEveryPlaceOfAChunk) {
    const Bytes data = writer::MakeCorpus(writer::Kind::Executable, 40000, 23);
    const writer::Blocks blocks = writer::CompressBlocks(data, writer::DefaultLevel);
    ASSERT_GE(blocks.size(), 2u);
    const Bytes& block = blocks[1];  // a whole block behind a whole history
    int checks = 0;
    for (int32_t cut = 0; cut < 1200; ++cut) {
        SCOPED_TRACE(cut);
        Trial t;
        t.block = block;
        t.produced = 16384;
        t.seed = static_cast<uint32_t>(cut);
        // The member ends `cut` bytes before the block's end; or the block loses `cut` bytes.
        t.originalSize = 16384 + 16384 - cut;
        Agree(archive::DecodeBlock, t);
        t.originalSize = static_cast<int32_t>(data.size());
        t.block.resize(block.size() > static_cast<size_t>(cut) ? block.size() - cut : 0);
        Agree(archive::DecodeBlock, t);
        checks += 2;
    }
    EXPECT_EQ(checks, 2400);
}

// ---- damaged and random blocks ----------------------------------------------------------------

class Damage {
  public:
    explicit Damage(uint32_t seed) : rng_(seed) {
        for (writer::Kind kind : writer::AllKinds) {
            const Bytes data = writer::MakeCorpus(kind, 3 * 16384 + 1000, seed + 1);
            for (int level : {0, 1, writer::DefaultLevel}) {
                const writer::Blocks blocks = writer::CompressBlocks(data, level);
                for (size_t i = 0; i < blocks.size(); ++i) {
                    sources_.push_back({blocks[i],
                                        static_cast<int32_t>(i * archive::BlockOutputSize),
                                        static_cast<int32_t>(data.size())});
                }
            }
        }
    }

    Trial Next() {
        Trial t;
        const Source& s = sources_[Pick(sources_.size())];
        t.block = s.block;
        t.produced = s.produced;
        t.originalSize = s.originalSize;
        t.seed = static_cast<uint32_t>(rng_());
        switch (Pick(7)) {
            case 0:  // flip a few bits
                for (size_t n = 1 + Pick(4); n > 0 && !t.block.empty(); --n) {
                    t.block[Pick(t.block.size())] ^= static_cast<uint8_t>(1u << Pick(8));
                }
                break;
            case 1:  // cut short
                t.block.resize(Pick(t.block.size() + 1));
                break;
            case 2:  // a run of random bytes
                if (!t.block.empty()) {
                    size_t at = Pick(t.block.size());
                    for (size_t n = 1 + Pick(40); n > 0 && at < t.block.size(); --n, ++at) {
                        t.block[at] = static_cast<uint8_t>(rng_());
                    }
                }
                break;
            case 3:  // flag bytes of all matches or all literals here and there
                for (size_t n = 1 + Pick(8); n > 0 && !t.block.empty(); --n) {
                    t.block[Pick(t.block.size())] = Pick(2) != 0 ? 0xFF : 0x00;
                }
                break;
            case 4:  // bytes inserted or removed: every later item shifts
                if (!t.block.empty()) {
                    size_t at = Pick(t.block.size());
                    if (Pick(2) != 0) {
                        t.block.insert(t.block.begin() + static_cast<long>(at),
                                       static_cast<uint8_t>(rng_()));
                    } else {
                        t.block.erase(t.block.begin() + static_cast<long>(at));
                    }
                }
                break;
            case 5:  // random bytes, flag bytes leaning to one kind of item
                t.block = RandomBlock();
                break;
            default:  // undamaged block, damaged parameters only
                break;
        }
        if (Pick(4) == 0) t.produced = PickProduced(t.produced);
        if (Pick(4) == 0) t.originalSize = PickOriginalSize(t.produced);
        t.flags = Pick(10) == 0 ? static_cast<uint8_t>(rng_() & 0xFE) : 0x01;
        if (Pick(8) == 0) t.flags = static_cast<uint8_t>(rng_());
        if (t.block.size() > 0xFFFF) t.block.resize(0xFFFF);
        return t;
    }

  private:
    struct Source {
        Bytes block;
        int32_t produced;
        int32_t originalSize;
    };

    size_t Pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

    Bytes RandomBlock() {
        Bytes b(Pick(2) != 0 ? Pick(64) : Pick(20000));
        const unsigned matchShare = static_cast<unsigned>(Pick(9));  // of 8 bits per flag byte
        size_t nextFlag = 0;
        for (size_t i = 0; i < b.size(); ++i) {
            if (i == nextFlag) {
                uint8_t f = 0;
                int matches = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    if (Pick(8) < matchShare) {
                        f = static_cast<uint8_t>(f | 1u << bit);
                        ++matches;
                    }
                }
                b[i] = f;
                nextFlag = i + 9 + static_cast<size_t>(matches);
            } else {
                b[i] = static_cast<uint8_t>(rng_());
                // Short distances now and then, so that matches find history.
                if (Pick(3) == 0) b[i] = static_cast<uint8_t>(b[i] & 0x0F);
            }
        }
        return b;
    }

    int32_t PickProduced(int32_t real) {
        switch (Pick(9)) {
            case 0:
                return 0;
            case 1:
                return -1 - static_cast<int32_t>(Pick(5000));
            case 2:
                return INT32_MIN;
            case 3:
                return 4095 + static_cast<int32_t>(Pick(6));
            case 4:
                return static_cast<int32_t>(Pick(4200));
            case 5:
                return INT32_MAX - static_cast<int32_t>(Pick(20000));
            case 6:
                return static_cast<int32_t>(rng_());
            case 7:
                return real + static_cast<int32_t>(Pick(300)) - 150;
            default:
                return real;
        }
    }

    int32_t PickOriginalSize(int32_t produced) {
        const auto near = [&](int64_t v) {
            v = std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v));
            return static_cast<int32_t>(v);
        };
        switch (Pick(8)) {
            case 0:
                return 0;
            case 1:
                return INT32_MAX;
            case 2:
                return INT32_MIN + static_cast<int32_t>(Pick(200));
            case 3:
                return static_cast<int32_t>(rng_());
            case 4:
                return near(int64_t{produced} + static_cast<int64_t>(Pick(400)) - 50);
            case 5:
                return near(int64_t{produced} + static_cast<int64_t>(Pick(17000)));
            case 6:
                return near(int64_t{produced} + archive::BlockOutputSize -
                            static_cast<int64_t>(Pick(300)));
            default:
                return near(int64_t{produced} + 144 + static_cast<int64_t>(Pick(3)) - 1);
        }
    }

    std::mt19937 rng_;
    std::vector<Source> sources_;
};

size_t Rounds() {
    const char* env = std::getenv("QV_DIFF_ROUNDS");
    const long n = env != nullptr ? std::atol(env) : 1;
    return static_cast<size_t>(n > 0 ? n : 1);
}

TEST_P(DecoderDiff, DamagedAndRandomBlocks) {
    Damage damage(20240601);
    int failures = 0;
    size_t bad = 0;
    const size_t trials = 30000 * Rounds();
    for (size_t i = 0; i < trials && failures < 5; ++i) {
        Trial t = damage.Next();
        bool wasBad = false;
        if (!Agree(archive::DecodeBlock, t, &wasBad)) ++failures;
        if (wasBad) ++bad;
    }
    // Both verdicts must be well represented for the comparison to mean something.
    EXPECT_GT(bad, trials / 10);
    EXPECT_LT(bad, trials * 9 / 10);
}

// Whatever the bytes, the result never depends on work-area bytes that the member has not
// written (beyond the history, and the history too in a member's first block) nor on the input
// buffer's bytes behind the block.
TEST_P(DecoderDiff, DamagedBlocksIgnoreUndefinedBytes) {
    Damage damage(777);
    int failures = 0;
    WorkArea work;
    Bytes input(WorkBufferSize + 0x10000);
    for (size_t i = 0; i < 10000 * Rounds() && failures < 5; ++i) {
        Trial t = damage.Next();
        const size_t poisonFrom = t.produced > 0 ? HistorySize : 0;
        uint16_t ends[2];
        int32_t produced[2];
        BlockFault faults[2];
        Bytes outputs[2];
        for (int run = 0; run < 2; ++run) {
            Prepare(work, t.seed);
            work.Poison(static_cast<uint8_t>(run * 0x5B + 1), poisonFrom);
            std::fill(input.begin() + static_cast<long>(t.block.size()), input.end(),
                      static_cast<uint8_t>(run * 0x77));
            std::copy(t.block.begin(), t.block.end(), input.begin());
            produced[run] = t.produced;
            ends[run] =
                archive::DecodeBlock(input.data(), static_cast<uint16_t>(t.block.size()), t.flags,
                                     t.originalSize, produced[run], work.data(), &faults[run]);
            if (ends[run] != BadBlock) outputs[run] = work.Output(ends[run]);
        }
        bool same = ends[0] == ends[1] && produced[0] == produced[1] && faults[0] == faults[1] &&
                    outputs[0] == outputs[1];
        EXPECT_TRUE(same) << Describe(t);
        if (!same) ++failures;
    }
}

// ---- straight into the caller's output ---------------------------------------------------------

// DecodeBlockTo in the shape of DecodeBlock: the block goes into a heap buffer that holds exactly
// the history the member may read (copied from the work area) and DirectRoom bytes behind it, so
// that a read before the member's bytes or a write behind the room is a heap overflow under
// AddressSanitizer; the output is then copied to the work area for the comparison.
uint16_t DecodeDirect(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                      int32_t& produced, uint8_t* work, BlockFault* fault) {
    const size_t history = std::min<int64_t>(std::max(produced, 0), format::MaxMatchDistance);
    const uint32_t room = archive::DirectRoom(flags, length);
    std::vector<uint8_t> buffer(history + room);
    std::copy(work + HistorySize - history, work + HistorySize, buffer.begin());
    uint8_t* out = buffer.data() + history;
    const uint16_t end =
        archive::DecodeBlockTo(input, length, flags, originalSize, produced, out, room, fault);
    if (end != BadBlock) std::copy(out, out + (end - HistorySize), work + HistorySize);
    return end;
}

TEST_P(DecoderDiff, StraightIntoTheOutputOnDamagedBlocks) {
    Damage damage(4711);
    int failures = 0;
    for (size_t i = 0; i < 10000 * Rounds() && failures < 5; ++i) {
        if (!Agree(DecodeDirect, damage.Next())) ++failures;
    }
}

// A member decoded into one buffer of exactly its size, the way a caller extracting into memory
// does it: each block straight to its place while the room behind it allows, the rest through
// the work area with the history carried over from the buffer.
TEST_P(DecoderDiff, StraightIntoTheOutputForWholeMembers) {
    for (writer::Kind kind : writer::AllKinds) {
        for (size_t size : {size_t{100}, size_t{16384}, size_t{16384 + 31}, size_t{16384 + 32},
                            size_t{3 * 16384 + 5000}}) {
            SCOPED_TRACE(std::string(writer::KindName(kind)) + " " + std::to_string(size));
            const Bytes data = writer::MakeCorpus(kind, size, 5);
            const auto total = static_cast<int32_t>(size);
            for (bool compressed : {true, false}) {
                const writer::Blocks blocks =
                    compressed ? writer::CompressBlocks(data) : writer::StoreBlocks(data, 9000);
                const uint8_t flags = compressed ? 1 : 0;
                Bytes out(size);
                WorkArea work;
                work.Poison(0x5C);
                int32_t produced = 0;
                bool throughWork = false;
                size_t direct = 0;
                for (const auto& block : blocks) {
                    const auto length = static_cast<uint16_t>(block.size());
                    const auto room = static_cast<uint32_t>(size - static_cast<size_t>(produced));
                    uint8_t* at = out.data() + produced;
                    BlockFault fault = BlockFault::None;
                    if (room >= archive::DirectRoom(flags, length)) {
                        ASSERT_NE(archive::DecodeBlockTo(block.data(), length, flags, total,
                                                         produced, at, room, &fault),
                                  BadBlock)
                            << FaultName(fault);
                        ++direct;
                        continue;
                    }
                    if (!throughWork && produced > 0) {
                        archive::CarryHistoryFrom(work.data(), at, static_cast<uint32_t>(produced));
                    }
                    throughWork = true;
                    const int32_t before = produced;
                    const uint16_t end = archive::DecodeBlock(block.data(), length, flags, total,
                                                              produced, work.data(), &fault);
                    ASSERT_NE(end, BadBlock) << FaultName(fault);
                    ASSERT_EQ(end - HistorySize, produced - before);
                    std::copy(work.data() + HistorySize, work.data() + end, at);
                    archive::CarryHistory(work.data());
                }
                EXPECT_EQ(produced, total);
                EXPECT_TRUE(out == data);
                // Every stored block fits; a compressed one where a full block and the slack do.
                size_t fitting = blocks.size();
                if (compressed) {
                    fitting = 0;
                    while (size >= fitting * 16384 + 16384 + archive::DirectSlack) ++fitting;
                }
                EXPECT_EQ(direct, fitting);
            }
        }
    }
}

TEST_P(DecoderDiff, StraightIntoTheOutputNeedsTheRoom) {
    const Bytes block = Cat({LiteralGroups(Varied(64, 2)), {0x00}});
    for (uint8_t flags : {0, 1}) {
        const uint32_t room = archive::DirectRoom(flags, static_cast<uint16_t>(block.size()));
        Bytes out(room, 0xEE);
        int32_t produced = 0;
        BlockFault fault = BlockFault::HistoryUnderrun;
        EXPECT_EQ(archive::DecodeBlockTo(block.data(), static_cast<uint16_t>(block.size()), flags,
                                         64, produced, out.data(), room - 1, &fault),
                  BadBlock);
        EXPECT_EQ(fault, BlockFault::None);
        EXPECT_EQ(produced, 0);
        EXPECT_TRUE(out == Bytes(room, 0xEE));
        EXPECT_NE(archive::DecodeBlockTo(block.data(), static_cast<uint16_t>(block.size()), flags,
                                         64, produced, out.data(), room, &fault),
                  BadBlock);
    }
}

}  // namespace

namespace archive {
// A short, stable name for the test listing.
void PrintTo(DecoderPath path, std::ostream* os) {
    *os << DecoderPathName(path);
}
}  // namespace archive

namespace {

INSTANTIATE_TEST_SUITE_P(Paths, DecoderDiff, ::testing::ValuesIn(Paths()),
                         [](const ::testing::TestParamInfo<archive::DecoderPath>& info) {
                             return std::string(archive::DecoderPathName(info.param));
                         });

}  // namespace
