// SPDX-License-Identifier: MIT
// The block decoder's loop, shared by the portable decoder (decoder.cpp) and the processor-specific
// one (decoder_x86.cpp), which instantiate it with their own match copy. Everything here has
// internal linkage: each translation unit keeps its own copy, compiled for its own instruction
// set, and no copy built for one processor can stand in for another at link time.
//
// Two paths decode a group. The exact path follows the decoding steps: one item at a time, every
// end test and every guard after each item. The fast path takes whole groups while no group can
// reach an end: a group reads at most MaxGroupInput bytes and writes at most MaxGroupOutput, so
// while the output index stays MaxGroupOutput below BlockOutputEnd, the produced count as far
// below OriginalSize, and the input has FastInputNeed bytes left, no end test can fire within the
// group and no guard but the history's can trip. The history's guard can trip only in a member's
// first HistorySize output bytes: a match reaches at most MaxMatchDistance back, so from
// MaxMatchDistance bytes past the member's first byte on no source can lie before it, and the
// fast path runs without the test from there. Near an end the exact path takes over.
//
// In the fast path literals and matches are copied with wide moves that may write up to MaxSlack
// bytes from the item's start (the work area has room behind BlockOutputEnd, and later items
// overwrite what lands behind an item). A group's runs of literals and its matches come from one
// table lookup of its flag byte.
#ifndef QV_CODEC_DECODER_IMPL_H
#define QV_CODEC_DECODER_IMPL_H

#include <stdint.h>

#include "codec/decoder.h"

namespace archive {
namespace {

using format::FlagCompressed;
using format::GroupItems;
using format::MatchBit;
using format::MatchDistanceMask;
using format::MatchLengthShift;
using format::MaxMatchDistance;
using format::MaxMatchLength;

// The state of one block's decoding.
struct BlockState {
    const uint8_t* input;
    uint32_t length;  // bytes of input that may be read
    uint8_t* work;
    uint32_t in;            // input index
    uint32_t out;           // output index
    uint32_t produced;      // the member's produced count, modulo 2^32
    uint32_t originalSize;  // the bits of the signed OriginalSize
    uint32_t lowestSource;  // lowest work index a match may read: the member's first byte
    BlockFault fault;
};

inline bool AtOrPast(uint32_t produced, uint32_t originalSize) {
    return static_cast<int32_t>(produced) >= static_cast<int32_t>(originalSize);
}

inline bool Fail(BlockState& b, BlockFault fault) {
    b.fault = fault;
    return false;
}

// ---- the exact path: every test after every item ----------------------------------------------

inline bool ExactLiteral(BlockState& b) {
    if (b.in >= b.length) return Fail(b, BlockFault::InputOverrun);  // the byte lies behind
    b.work[b.out++] = b.input[b.in++];
    ++b.produced;
    return true;
}

inline bool ExactMatch(BlockState& b) {
    if (b.length - b.in < 2) return Fail(b, BlockFault::InputOverrun);  // cut mid-word
    const uint32_t word = b.input[b.in] | static_cast<uint32_t>(b.input[b.in + 1]) << 8;
    const uint32_t count = (word >> MatchLengthShift) + MinMatchLength;
    const uint32_t distance = (word & MatchDistanceMask) + MinMatchDistance;
    // out >= HistorySize > distance, so the source never wraps below index 0.
    if (b.out - distance < b.lowestSource) return Fail(b, BlockFault::HistoryUnderrun);
    if (count > BlockOutputEnd - b.out) return Fail(b, BlockFault::OutputOverrun);
    if (!AtOrPast(b.produced, b.originalSize) && count > b.originalSize - b.produced) {
        return Fail(b, BlockFault::PastOriginalSize);
    }
    uint8_t* to = b.work + b.out;
    const uint8_t* from = to - distance;
    for (uint32_t i = 0; i < count; ++i) to[i] = from[i];  // forward: may read its own output
    b.in += 2;
    b.out += count;
    b.produced += count;
    return true;
}

// One group, testing the end after every item. False when the block is bad.
inline bool ExactGroup(BlockState& b) {
    if (b.in >= b.length) return Fail(b, BlockFault::InputOverrun);  // no flag byte left
    uint32_t flagByte = b.input[b.in++];
    for (unsigned position = 1;; ++position) {
        const bool ok = (flagByte & MatchBit) != 0 ? ExactMatch(b) : ExactLiteral(b);
        if (!ok) return false;
        flagByte = (flagByte << 1) & 0xFF;
        if (b.out == BlockOutputEnd || b.produced == b.originalSize || position == GroupItems) {
            return true;
        }
    }
}

inline bool BlockOver(const BlockState& b) {
    return b.out == BlockOutputEnd || AtOrPast(b.produced, b.originalSize);
}

// ---- wide moves -------------------------------------------------------------------------------

typedef uint64_t Unaligned64 __attribute__((aligned(1), may_alias));
typedef uint16_t Unaligned16Bits __attribute__((aligned(1), may_alias));
typedef uint8_t Vector16 __attribute__((vector_size(16)));
typedef Vector16 Unaligned16 __attribute__((aligned(1), may_alias));

inline void Copy8(uint8_t* to, const uint8_t* from) {
    *reinterpret_cast<Unaligned64*>(to) = *reinterpret_cast<const Unaligned64*>(from);
}

inline void Copy16(uint8_t* to, const uint8_t* from) {
    *reinterpret_cast<Unaligned16*>(to) = *reinterpret_cast<const Unaligned16*>(from);
}

// The match word: one 16-bit load, little-endian.
inline uint32_t Load16(const uint8_t* from) {
    uint16_t word = *reinterpret_cast<const Unaligned16Bits*>(from);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap16(word);
#endif
    return word;
}

// Exactly `count` bytes from a buffer that does not overlap.
inline void CopyExact(uint8_t* to, const uint8_t* from, uint32_t count) {
    for (; count >= 16; count -= 16, to += 16, from += 16) Copy16(to, from);
    for (uint32_t i = 0; i < count; ++i) to[i] = from[i];
}

// ---- the fast path ------------------------------------------------------------------------------

constexpr uint32_t WideCopy = 8;                                  // bytes a literal run moves
constexpr uint32_t MaxGroupInput = 1 + GroupItems * 2;            // a flag byte, 8 matches
constexpr uint32_t MaxGroupOutput = GroupItems * MaxMatchLength;  // 8 matches of 18
constexpr uint32_t FastInputNeed = MaxGroupInput + WideCopy;      // a literal move reads behind
constexpr uint32_t MaxSlack = 32;                                 // a match's moves write 32 bytes
static_assert(MaxSlack == DirectSlack, "the room a caller gives for wide moves");

static_assert(BlockOutputEnd + MaxSlack <= WorkBufferSize, "wide moves stay in the work area");

// The highest output index at which a fast group may start, 0 when none may: the group must
// neither reach BlockOutputEnd nor carry the produced count past OriginalSize. From here up to
// that index the produced count only grows towards OriginalSize and does not wrap.
inline uint32_t FastOutputLimit(const BlockState& b) {
    constexpr uint32_t limit = BlockOutputEnd - MaxGroupOutput;
    if (b.out > limit || AtOrPast(b.produced, b.originalSize)) return 0;
    const uint32_t room = b.originalSize - b.produced;
    if (room < MaxGroupOutput) return 0;
    return room - MaxGroupOutput < limit - b.out ? b.out + (room - MaxGroupOutput) : limit;
}

// A match from 8 or more bytes back: three 8-byte moves, each reading only bytes in place.
inline void CopyForward24(uint8_t* to, const uint8_t* from) {
    Copy8(to, from);
    Copy8(to + 8, from + 8);
    Copy8(to + 16, from + 16);
}

// The portable match copy, writing up to 24 bytes. A period below 8 builds its first eight bytes
// one by one and goes on from a multiple of the period of at least 8. Which of the two a match
// takes follows from its distance; a distance below 8 is rare outside long runs, where it
// repeats and predicts well.
struct PortableMatch {
    static void Match(uint8_t* to, uint32_t distance) {
        const uint8_t* from = to - distance;
        if (distance < 8) {
            for (int i = 0; i < 8; ++i) to[i] = from[i];
            constexpr uint8_t Step[8] = {0, 0, 0, 9, 8, 10, 12, 14};
            const uint32_t step = Step[distance];
            Copy8(to + 8, to + 8 - step);
            Copy8(to + 16, to + 16 - step);
            return;
        }
        CopyForward24(to, from);
    }
};

// The byte shuffles of the x86 paths' matches of a period below 16: output byte i of a match of
// distance d is source byte i mod d, so one 16-byte load of the source and a shuffle with the
// lanes i mod d give its first 16 bytes, one with (16 + i) mod d the next 16. Unused by the
// portable path (a constant that no function reads takes no room).
typedef char Bytes16 __attribute__((vector_size(16)));
typedef Bytes16 UnalignedBytes16 __attribute__((aligned(1), may_alias));

struct ShuffleTable {
    alignas(16) char lanes[16][2][16];  // [distance][first or second 16 bytes][lane]
};

constexpr ShuffleTable MakeShuffleTable() {
    ShuffleTable t{};
    for (int d = 1; d < 16; ++d) {
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 16; ++i)
                t.lanes[d][half][i] = static_cast<char>((half * 16 + i) % d);
        }
    }
    return t;
}

constexpr ShuffleTable Shuffles = MakeShuffleTable();

// For every flag byte: its matches in the low RunShift bits, then the runs of literals before
// each match and after the last, RunBits bits each (a run is at most 7 literals when the group
// holds a match). 0x00 has no match and one run of 8, whose fourth bit lies where a second run
// would: the loop reads no second run when there is no match. The two whole-group kinds, 0x00
// and 0xFF, take the same loop as the rest, without tests of their own: that measured faster.
// Built at run time, before the first block is decoded (decoder.cpp): the table in the image
// would cost the Windows launcher more room than the code that builds it.
constexpr uint32_t RunShift = 4;
constexpr uint32_t RunBits = 3;
constexpr uint32_t RunMask = (1u << RunBits) - 1;
static_assert(RunShift + (GroupItems + 1) * RunBits <= 32, "a flag byte's entry fits 32 bits");

}  // namespace

// Written once per process by any thread that finds the table not built yet, and read by every
// decoding thread: all accesses are atomic (plain moves on every processor we build for), and
// no block is decoded before the table is published (see SelectDecoderPath).
__attribute__((visibility("hidden"))) extern uint32_t FlagRuns[256];

namespace {

inline uint32_t FlagRunsOf(uint32_t flagByte) {
    return __atomic_load_n(&FlagRuns[flagByte], __ATOMIC_RELAXED);
}

// Groups while one may start at or below outLimit and the input holds a whole group and a wide
// move. Checked: every match's source is compared with the member's first byte, which only a
// member's first HistorySize output bytes can reach; the caller runs unchecked groups from
// there on. False when a match reaches before it.
template <class MatchCopy, bool Checked>
inline bool FastGroups(BlockState& b, uint32_t outLimit) {
    const uint8_t* ip = b.input + b.in;
    uint8_t* op = b.work + b.out;
    uint8_t* const start = op;
    uint8_t* const opLimit = b.work + outLimit;
    // The last input position at which a group may start (the caller has checked the first).
    const uint8_t* const ipLimit = b.input + (b.length - FastInputNeed);
    const uint8_t* const lowest = b.work + b.lowestSource;
    bool ok = true;

    // One match: false when its source lies before the member's first byte.
    auto match = [&]() {
        uint32_t word = Load16(ip);
        // Hides that the word has 16 bits: knowing it, the compiler masks and compares the
        // distance as 16-bit values and widens it again for the address, one instruction more
        // per match in the loop's hottest path.
        __asm__("" : "+r"(word));
        ip += 2;
        const uint32_t distance = (word & MatchDistanceMask) + MinMatchDistance;
        if (Checked && op - distance < lowest) return false;
        MatchCopy::Match(op, distance);
        op += (word >> MatchLengthShift) + MinMatchLength;
        return true;
    };

    while (op <= opLimit && ip <= ipLimit) {
        const uint32_t flagByte = *ip++;
        // The runs of literals between the matches, from one lookup.
        uint32_t runs = FlagRunsOf(flagByte);
        const uint32_t matches = runs & ((1u << RunShift) - 1);
        runs >>= RunShift;
        for (uint32_t n = matches; n > 0; --n) {
            const uint32_t literals = runs & RunMask;
            runs >>= RunBits;
            Copy8(op, ip);
            ip += literals;
            op += literals;
            if (!match()) {
                ok = false;
                break;
            }
        }
        Copy8(op, ip);  // the literals after the last match: all that is left of `runs`
        ip += runs;
        op += runs;
        if (!ok) break;
    }
    if (!ok) return Fail(b, BlockFault::HistoryUnderrun);
    b.in = static_cast<uint32_t>(ip - b.input);
    b.out = static_cast<uint32_t>(op - b.work);
    b.produced += static_cast<uint32_t>(op - start);
    return true;
}

// ---- blocks ----------------------------------------------------------------------------------

inline uint16_t DecodeStored(BlockState& b) {
    if (b.length > MaxStoredBlock) {
        Fail(b, BlockFault::StoredTooLong);  // it would run off the work area
        return BadBlock;
    }
    if (b.work + HistorySize != b.input) {  // not decoded in place (DecodeBlockTo)
        CopyExact(b.work + HistorySize, b.input, b.length);
    }
    b.produced += b.length;
    return static_cast<uint16_t>(HistorySize + b.length);
}

// Whether the fast path has a loop without the history's test beside the one with it. Builds for
// size (the Windows launcher) keep one loop, with the test: its room counts more than the time.
#if defined(__OPTIMIZE_SIZE__)
constexpr bool UncheckedLoop = false;
#else
constexpr bool UncheckedLoop = true;
#endif

// The fast path's loop over whole groups as DecodeCompressed runs it, Loop::Run<Checked>(b,
// outLimit): this one is FastGroups with the given match copy; decoder_two_phase_x86.cpp has
// another.
template <class MatchCopy>
struct GroupLoop {
    template <bool Checked>
    static bool Run(BlockState& b, uint32_t outLimit) {
        return FastGroups<MatchCopy, Checked>(b, outLimit);
    }
};

template <class Loop>
uint16_t DecodeCompressed(BlockState& b) {
    // From this output index on no match can reach before the member's first byte.
    const uint32_t checkedBelow = b.lowestSource + MaxMatchDistance;
    bool first = true;  // the first group comes before any end test
    for (;;) {
        if (!first && BlockOver(b)) return static_cast<uint16_t>(b.out);
        first = false;
        const uint32_t outLimit = FastOutputLimit(b);
        if (b.out <= outLimit && b.in + FastInputNeed <= b.length) {
            bool ok;
            if constexpr (UncheckedLoop) {
                ok = b.out >= checkedBelow
                         ? Loop::template Run<false>(b, outLimit)
                         : Loop::template Run<true>(
                               b, outLimit < checkedBelow ? outLimit : checkedBelow - 1);
            } else {
                ok = Loop::template Run<true>(b, outLimit);
            }
            if (!ok) return BadBlock;
        } else if (!ExactGroup(b)) {
            return BadBlock;
        }
    }
}

template <class Loop>
uint16_t Decode(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                int32_t& produced, uint8_t* work, BlockFault* fault) {
    const uint32_t before = static_cast<uint32_t>(produced);
    // Bytes of the member that lie in the history: none when the count is negative.
    const uint32_t history = produced < 0 ? 0 : before;
    BlockState b{input,
                 length,
                 work,
                 0,
                 HistorySize,
                 before,
                 static_cast<uint32_t>(originalSize),
                 history >= HistorySize ? 0u : HistorySize - history,
                 BlockFault::None};
    const uint16_t end =
        (flags & FlagCompressed) != 0 ? DecodeCompressed<Loop>(b) : DecodeStored(b);
    if (fault != nullptr) *fault = b.fault;
    if (end != BadBlock) produced = static_cast<int32_t>(b.produced);
    return end;
}

}  // namespace
}  // namespace archive

#endif  // QV_CODEC_DECODER_IMPL_H
