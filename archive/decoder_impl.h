// The block decoder's loop, shared by the portable decoder (decoder.cpp) and the processor-specific
// one (decoder_x86.cpp), which instantiate it with their own short-period copy. Everything here has
// internal linkage: each translation unit keeps its own copy, compiled for its own instruction
// set, and no copy built for one processor can stand in for another at link time.
//
// Two paths decode a group. The exact path follows the decoding steps: one item at a time, every
// end test and every guard after each item. The fast path takes whole groups while no group can
// reach an end: a group reads at most MaxGroupInput bytes and writes at most MaxGroupOutput, so
// while the output index stays MaxGroupOutput below BlockOutputEnd, the produced count as far
// below OriginalSize, and the input has MaxGroupInput + WideCopy bytes left, no end test can fire
// within the group and no guard but the history's can trip. There literals and matches are copied
// with wide moves that may write up to MaxSlack bytes behind the item's end (the work area has
// room behind BlockOutputEnd, and later items overwrite what lands there); a match whose source
// lies at least one move behind its destination is copied move by move, a shorter period is
// built from its first bytes. Near an end the exact path takes over.
#ifndef QV_ARCHIVE_DECODER_IMPL_H
#define QV_ARCHIVE_DECODER_IMPL_H

#include <stdint.h>

#include "archive/decoder.h"

namespace archive {
namespace {

using format::FlagCompressed;
using format::GroupItems;
using format::MatchBit;
using format::MatchDistanceMask;
using format::MatchLengthShift;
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
typedef uint8_t Vector16 __attribute__((vector_size(16)));
typedef Vector16 Unaligned16 __attribute__((aligned(1), may_alias));

constexpr uint32_t WideCopy = 8;  // bytes a literal run moves at once

inline void Copy8(uint8_t* to, const uint8_t* from) {
    *reinterpret_cast<Unaligned64*>(to) = *reinterpret_cast<const Unaligned64*>(from);
}

inline void Copy16(uint8_t* to, const uint8_t* from) {
    *reinterpret_cast<Unaligned16*>(to) = *reinterpret_cast<const Unaligned16*>(from);
}

// Exactly `count` bytes from a buffer that does not overlap.
inline void CopyExact(uint8_t* to, const uint8_t* from, uint32_t count) {
    for (; count >= 16; count -= 16, to += 16, from += 16) Copy16(to, from);
    for (uint32_t i = 0; i < count; ++i) to[i] = from[i];
}

// The portable copy of a match whose distance is below 16: up to 18 bytes, writing up to 24.
struct PortablePeriod {
    static void Copy(uint8_t* to, uint32_t distance) {
        const uint8_t* from = to - distance;
        if (distance >= 8) {
            // Each move reads only bytes already in place.
            Copy8(to, from);
            Copy8(to + 8, from + 8);
            Copy8(to + 16, from + 16);
            return;
        }
        // The first eight bytes one by one; after them a multiple of the period of at least 8
        // reaches back only into bytes of this match or its source.
        for (int i = 0; i < 8; ++i) to[i] = from[i];
        constexpr uint8_t Step[8] = {0, 0, 0, 9, 8, 10, 12, 14};
        const uint32_t step = Step[distance];
        Copy8(to + 8, to + 8 - step);
        Copy8(to + 16, to + 16 - step);
    }
};

// ---- the fast path ------------------------------------------------------------------------------

constexpr uint32_t MaxGroupInput = 1 + GroupItems * 2;            // a flag byte, 8 matches
constexpr uint32_t MaxGroupOutput = GroupItems * MaxMatchLength;  // 8 matches of 18
constexpr uint32_t FastInputNeed = MaxGroupInput + WideCopy;      // a literal move may read behind
constexpr uint32_t MaxSlack = 32;                                 // a match's moves write 32 bytes
constexpr uint32_t LiteralSentinel = 0x00800000u;                 // just below the 8 flag bits
constexpr uint32_t TopBit = 0x80000000u;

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

template <class Period>
inline void CopyMatch(uint8_t* to, uint32_t distance) {
    if (distance >= MaxMatchLength) {
        // Every byte the match needs lies before it: both moves read before either writes.
        const Vector16 low = *reinterpret_cast<const Unaligned16*>(to - distance);
        const Vector16 high = *reinterpret_cast<const Unaligned16*>(to + 16 - distance);
        *reinterpret_cast<Unaligned16*>(to) = low;
        *reinterpret_cast<Unaligned16*>(to + 16) = high;
    } else if (distance >= 16) {
        Copy16(to, to - distance);  // the second move reads what the first wrote
        Copy16(to + 16, to + 16 - distance);
    } else {
        Period::Copy(to, distance);
    }
}

// Groups while one may start at or below outLimit and the input holds a whole group and a wide
// move. False when a match reaches before the member's first byte.
template <class Period>
inline bool FastGroups(BlockState& b, uint32_t outLimit) {
    const uint8_t* const input = b.input;
    uint8_t* const work = b.work;
    const uint32_t lowest = b.lowestSource;
    const uint32_t start = b.out;
    // The last input index at which a group may start (the caller has checked the first).
    const uint32_t inLimit = b.length - FastInputNeed;
    uint32_t in = b.in;
    uint32_t out = b.out;
    bool ok = true;

    // One match: false when its source lies before the member's first byte.
    auto match = [&]() {
        const uint32_t word = input[in] | static_cast<uint32_t>(input[in + 1]) << 8;
        in += 2;
        const uint32_t distance = (word & MatchDistanceMask) + MinMatchDistance;
        if (out - distance < lowest) return false;
        CopyMatch<Period>(work + out, distance);
        out += (word >> MatchLengthShift) + MinMatchLength;
        return true;
    };

    while (out <= outLimit && in <= inLimit) {
        const uint32_t flagByte = input[in++];
        if (flagByte == 0x00) {  // eight literals
            Copy8(work + out, input + in);
            in += GroupItems;
            out += GroupItems;
            continue;
        }
        if (flagByte == 0xFF) {  // eight matches
            for (unsigned i = 0; i < GroupItems && ok; ++i) ok = match();
            if (!ok) break;
            continue;
        }
        // Runs of literals, found from the leading zero bits; a sentinel bit below the flag
        // bits ends the group.
        uint32_t bits = flagByte << 24 | LiteralSentinel;
        for (;;) {
            const uint32_t literals = static_cast<uint32_t>(__builtin_clz(bits));
            Copy8(work + out, input + in);
            in += literals;
            out += literals;
            bits <<= literals;
            if (bits == TopBit) break;  // only the sentinel is left
            if (!match()) {
                ok = false;
                break;
            }
            bits <<= 1;
        }
        if (!ok) break;
    }
    if (!ok) return Fail(b, BlockFault::HistoryUnderrun);
    b.in = in;
    b.out = out;
    b.produced += out - start;
    return true;
}

// ---- blocks ----------------------------------------------------------------------------------

inline uint16_t DecodeStored(BlockState& b) {
    if (b.length > MaxStoredBlock) {
        Fail(b, BlockFault::StoredTooLong);  // it would run off the work area
        return BadBlock;
    }
    CopyExact(b.work + HistorySize, b.input, b.length);
    b.produced += b.length;
    return static_cast<uint16_t>(HistorySize + b.length);
}

template <class Period>
uint16_t DecodeCompressed(BlockState& b) {
    bool first = true;  // the first group comes before any end test
    for (;;) {
        if (!first && BlockOver(b)) return static_cast<uint16_t>(b.out);
        first = false;
        const uint32_t outLimit = FastOutputLimit(b);
        if (b.out <= outLimit && b.in + FastInputNeed <= b.length) {
            if (!FastGroups<Period>(b, outLimit)) return BadBlock;
        } else if (!ExactGroup(b)) {
            return BadBlock;
        }
    }
}

template <class Period>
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
        (flags & FlagCompressed) != 0 ? DecodeCompressed<Period>(b) : DecodeStored(b);
    if (fault != nullptr) *fault = b.fault;
    if (end != BadBlock) produced = static_cast<int32_t>(b.produced);
    return end;
}

}  // namespace
}  // namespace archive

#endif  // QV_ARCHIVE_DECODER_IMPL_H
