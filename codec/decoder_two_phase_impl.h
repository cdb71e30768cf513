// SPDX-License-Identifier: MIT
// The two-phase block decoder's loop for x86 processors with SSSE3, shared by its two forms,
// decoder_two_phase_x86.cpp (with POPCNT) and decoder_two_phase_table_x86.cpp (without it), each
// compiled for its own instruction set as decoder_impl.h is. The fast path's whole groups are
// taken a chunk at a time, first parsed, then copied. The end tests, the exact path and the
// verdicts are the shared loop's (decoder_impl.h); only the loop over whole groups is this
// file's. Everything here has internal linkage, as in decoder_impl.h.
//
// Phase 1 parses up to ChunkGroups groups without touching the output. Per group: the flag byte,
// one 16-byte load of the payload behind it (a group's items take at most 16 bytes) and the flag
// byte's 32-byte entry in a table built at run time. Two byte shuffles pack the group's match
// words and its literals; the literals go to the chunk's literal buffer, one group's behind the
// other's, and each match's tokens (the literals before it, its length, its distance negated) to
// the token buffers, computed for the group's eight lanes at once. The input advances by
// 9 + popcount(flag byte): a group of m matches takes one flag byte, 8 - m literal bytes and 2m
// match bytes. With POPCNT that count comes from the flag byte alone, so the next group's loads
// wait for nothing but this one's flag byte; without it, from a table (the table-count form). A
// group of eight literals (flag byte 0x00) only adds its bytes to the literal buffer. How many
// groups a chunk takes follows from the limits: each group moves the output by at most
// MaxGroupOutput bytes and the input by at most MaxGroupInput, so a chunk takes no more groups
// than may all start below both limits, and near a limit the chunks shrink to single groups: the
// last group starts where the one-group-at-a-time loop's last one does.
//
// Phase 2 runs one loop over the chunk's matches: the literals before each match as one 16-byte
// move out of the literal buffer (a loop for runs over 16 bytes, which only a group of eight
// literals makes, and only in a chunk that has one), then the match: one byte shuffle below 16
// bytes back, one 16-byte move from 16 on (reading only bytes already in place), and for a match
// longer than 16 bytes a second shuffle or an 8-byte move. Then the literals after the chunk's
// last match. What this saves over the group loop is its per-group exit, whose trip count
// follows the data and mispredicts in most groups, and the literals' moves of literal-only
// groups; docs/performance.md has the measurements, and what was tried.
//
// Moves write at most MaxSlack bytes behind an item, as in the group loop. In a member's first
// HistorySize output bytes the shared loop calls the checked form, which compares every match's
// source with the member's first byte; a match that reaches before it makes the block bad
// (HistoryUnderrun), which in a fast group is the only rule an item can break.
#ifndef QV_CODEC_DECODER_TWO_PHASE_IMPL_H
#define QV_CODEC_DECODER_TWO_PHASE_IMPL_H

#include "codec/decoder_impl.h"

namespace archive {
namespace {

typedef uint16_t Words8 __attribute__((vector_size(16)));
typedef Words8 UnalignedWords8 __attribute__((aligned(1), may_alias));
typedef long long Quads2 __attribute__((vector_size(16)));
typedef int Ints4 __attribute__((vector_size(16)));

constexpr uint32_t ChunkGroups = 16;                       // groups parsed before copying
constexpr uint32_t ChunkItems = ChunkGroups * GroupItems;  // matches or literals of a chunk
constexpr uint32_t TokenSlack = 16;                        // a phase-1 store's 16 bytes
constexpr uint8_t NoLane = 0x80;                           // a shuffle lane that gives zero
static_assert(ChunkItems + GroupItems < 256, "a run of literals fits its token's byte");

}  // namespace

// One flag byte's entry: 32 bytes, loaded as two vectors. Outside the unnamed namespace, as the
// table of them is: both forms read the one table. The table is kept small (8 KiB) so that it
// fits the first-level data cache beside the work area: at 16 KiB it pushed the work area's
// lines out between blocks.
struct alignas(16) GroupEntry {
    char matchLanes[16];   // payload bytes of the match words in order, then NoLane
    char literalLanes[8];  // payload bytes of the literals in order, then NoLane
    uint8_t gaps[8];       // literals before each match, since the match before it
};
static_assert(sizeof(GroupEntry) == 32, "a group's entry is two vectors");

// Built once per process (BuildTwoPhaseTable, decoder_two_phase_x86.cpp) before the decoder is
// published; read-only after.
__attribute__((visibility("hidden"))) extern GroupEntry TwoPhaseTable[256];
// The count of each flag byte's matches, for the table-count form.
__attribute__((visibility("hidden"))) extern uint8_t TwoPhaseMatches[256];

namespace {

inline Bytes16 Load16Bytes(const uint8_t* from) {
    return *reinterpret_cast<const UnalignedBytes16*>(from);
}

inline void Store16Bytes(void* to, Bytes16 value) {
    *reinterpret_cast<UnalignedBytes16*>(to) = value;
}

inline void Store8Bytes(void* to, Bytes16 value) {
    *reinterpret_cast<Unaligned64*>(to) = static_cast<uint64_t>(reinterpret_cast<Quads2>(value)[0]);
}

inline void Store16Words(void* to, Words8 value) {
    *reinterpret_cast<UnalignedWords8*>(to) = value;
}

// Bytes 8..15 of a vector, each widened to 16 bits (punpckhbw with zeros).
inline Bytes16 HighBytesWidened(Bytes16 bytes) {
#if defined(__clang__)
    return __builtin_shufflevector(bytes, Bytes16{}, 8, 16, 9, 17, 10, 18, 11, 19, 12, 20, 13, 21,
                                   14, 22, 15, 23);
#else
    return __builtin_ia32_punpckhbw128(bytes, Bytes16{});
#endif
}

inline Bytes16 Shuffle(Bytes16 bytes, Bytes16 lanes) {
    return __builtin_ia32_pshufb128(bytes, lanes);
}

// The match copy of phase 2, writing up to 32 bytes; `back` is minus the distance.
inline void CopyMatch(uint8_t* to, ptrdiff_t back, uint32_t length) {
    const uint8_t* from = to + back;
    if (back <= -16) {
        Copy16(to, from);
        if (length > 16) Copy8(to + 16, from + 16);
    } else {
        const Bytes16 source = Load16Bytes(from);
        const auto* lanes = reinterpret_cast<const Bytes16*>(Shuffles.lanes[-back]);
        Store16Bytes(to, Shuffle(source, lanes[0]));
        if (length > 16) Store16Bytes(to + 16, Shuffle(source, lanes[1]));
    }
}

// A chunk's tokens, for each match: the literals before it (since the match before it) and its
// length, a byte each, and its distance; and the chunk's literals one behind the other.
struct Tokens {
    alignas(16) uint16_t runsAndLengths[ChunkItems + TokenSlack / 2];  // run | length << 8
    alignas(16) uint16_t distances[ChunkItems + TokenSlack / 2];
    alignas(16) uint8_t literals[ChunkItems + TokenSlack];
};

template <bool Popcnt>
struct TwoPhaseLoop {
    template <bool Checked>
    static bool Run(BlockState& b, uint32_t outLimit) {
        Tokens t;
        const uint8_t* ip = b.input + b.in;
        uint8_t* op = b.work + b.out;
        uint8_t* const start = op;
        uint8_t* const opLimit = b.work + outLimit;
        // The last input position at which a group may start (the caller has checked the first).
        const uint8_t* const ipLimit = b.input + (b.length - FastInputNeed);
        const uint8_t* const lowest = b.work + b.lowestSource;

        do {
            // Groups that may all run before the limits are looked at again: every one of them
            // starts below both, since a group moves the output by at most MaxGroupOutput bytes
            // and the input by at most MaxGroupInput. Near a limit the chunks shrink to single
            // groups, so that the last one starts where the group loop's last one does.
            uint32_t groups = static_cast<uint32_t>(opLimit - op) / MaxGroupOutput + 1;
            const uint32_t byInput = static_cast<uint32_t>(ipLimit - ip) / MaxGroupInput + 1;
            if (groups > byInput) groups = byInput;
            if (groups > ChunkGroups) groups = ChunkGroups;

            // ---- phase 1: parse
            uint32_t matches = 0;
            uint8_t* literals = t.literals;
            uint32_t carry = 0;     // literals since the last match
            bool longRuns = false;  // a run of literals may be longer than 16
            do {
                const uint32_t flagByte = *ip;
                if (flagByte == 0) {
                    // Eight literals: a longer run before the next match. Data that does not
                    // compress is all such groups, and takes this path group after group.
                    Copy8(literals, ip + 1);
                    literals += GroupItems;
                    carry += GroupItems;
                    ip += 1 + GroupItems;
                    longRuns = true;
                    continue;
                }
                const GroupEntry& e = TwoPhaseTable[flagByte];
                const auto* lanes = reinterpret_cast<const Bytes16*>(e.matchLanes);
                const Bytes16 payload = Load16Bytes(ip + 1);
                const uint32_t m = Popcnt ? static_cast<uint32_t>(__builtin_popcount(flagByte))
                                          : TwoPhaseMatches[flagByte];
                const auto words = reinterpret_cast<Words8>(Shuffle(payload, lanes[0]));
                Store8Bytes(literals, Shuffle(payload, lanes[1]));
                // The gaps, widened to 16 bits; the literals since the last match of the groups
                // before (`carry`) belong to the first gap.
                const auto gaps = reinterpret_cast<Words8>(HighBytesWidened(lanes[1]));
                const Words8 runs =
                    gaps + reinterpret_cast<Words8>(Ints4{static_cast<int>(carry), 0, 0, 0});
                const Words8 lengths = (words >> MatchLengthShift) + MinMatchLength;
                Store16Words(t.runsAndLengths + matches, runs + (lengths << 8));
                // Distances negated: phase 2 adds them to the output pointer.
                Store16Words(t.distances + matches, static_cast<uint16_t>(-MinMatchDistance) -
                                                        (words & MatchDistanceMask));
                // The literals after the group's last match: below its lowest set bit.
                carry = static_cast<uint32_t>(__builtin_ctz(flagByte));
                matches += m;
                literals += GroupItems - m;
                ip += 1 + GroupItems + m;
            } while (--groups != 0);

            // ---- phase 2: copy. Without a group of eight literals in the chunk, every run of
            // literals lies within two groups and is at most 14 long, and no run is tested.
            const bool ok = longRuns ? Copy<Checked, true>(t, matches, carry, op, lowest)
                                     : Copy<Checked, false>(t, matches, carry, op, lowest);
            if (!ok) return Fail(b, BlockFault::HistoryUnderrun);
        } while (op <= opLimit && ip <= ipLimit);
        b.in = static_cast<uint32_t>(ip - b.input);
        b.out = static_cast<uint32_t>(op - b.work);
        b.produced += static_cast<uint32_t>(op - start);
        return true;
    }

    // Phase 2: the chunk's matches and the literals before each, then the `trailing` literals
    // after the last. False when a match reaches before the member's first byte (Checked).
    template <bool Checked, bool LongRuns>
    static bool Copy(const Tokens& t, uint32_t matches, uint32_t trailing, uint8_t*& out,
                     const uint8_t* lowest) {
        uint8_t* op = out;
        const uint8_t* lp = t.literals;
        // The matches walked with an index that counts up to 0.
        const auto n = static_cast<ptrdiff_t>(matches);
        const uint16_t* const runsAndLengths = t.runsAndLengths + n;
        const uint16_t* const distances = t.distances + n;
        for (ptrdiff_t k = -n; k != 0; ++k) {
            const uint32_t run = runsAndLengths[k] & 0xFF;
            Copy16(op, lp);
            if (LongRuns && run > 16) CopyLiterals(op + 16, lp + 16, run - 16);
            op += run;
            lp += run;
            const ptrdiff_t back = static_cast<int16_t>(distances[k]);  // -distance
            if (Checked && op + back < lowest) return false;
            const uint32_t length = runsAndLengths[k] >> 8;
            CopyMatch(op, back, length);
            op += length;
        }
        Copy16(op, lp);
        if (LongRuns && trailing > 16) CopyLiterals(op + 16, lp + 16, trailing - 16);
        out = op + trailing;
        return true;
    }

    // Literals past a run's first 16 bytes, in 16-byte moves (up to 15 bytes behind the run).
    static void CopyLiterals(uint8_t* to, const uint8_t* from, uint32_t count) {
        for (;;) {
            Copy16(to, from);
            if (count <= 16) return;
            count -= 16;
            to += 16;
            from += 16;
        }
    }
};

}  // namespace
}  // namespace archive

#endif  // QV_CODEC_DECODER_TWO_PHASE_IMPL_H
