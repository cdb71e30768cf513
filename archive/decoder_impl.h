// The block decoder's loop, shared by the portable decoder (decoder.cpp) and the processor-specific
// one (decoder_x86.cpp), which instantiate it with their own copy routines. Everything here has
// internal linkage: each translation unit keeps its own copy, compiled for its own instruction
// set, and no copy built for one processor can stand in for another at link time.
#ifndef QV_ARCHIVE_DECODER_IMPL_H
#define QV_ARCHIVE_DECODER_IMPL_H

#include <stdint.h>

#include "archive/decoder.h"

namespace archive {
namespace {

constexpr unsigned MatchLengthShift = 12;
constexpr uint16_t MatchDistanceMask = 0x0FFF;
constexpr unsigned GroupItems = 8;
constexpr uint8_t CompressedFlag = 0x01;
constexpr uint8_t MatchBit = 0x80;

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

// ---- blocks ----------------------------------------------------------------------------------

template <class Copies>
uint16_t DecodeStored(BlockState& b) {
    if (b.length > MaxStoredBlock) {
        Fail(b, BlockFault::StoredTooLong);  // it would run off the work area
        return BadBlock;
    }
    Copies::Bytes(b.work + HistorySize, b.input, b.length);
    b.produced += b.length;
    return static_cast<uint16_t>(HistorySize + b.length);
}

template <class Copies>
uint16_t DecodeCompressed(BlockState& b) {
    if (!ExactGroup(b)) return BadBlock;  // the first group comes before any test
    while (!BlockOver(b)) {
        if (!ExactGroup(b)) return BadBlock;
    }
    return static_cast<uint16_t>(b.out);
}

template <class Copies>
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
        (flags & CompressedFlag) != 0 ? DecodeCompressed<Copies>(b) : DecodeStored<Copies>(b);
    if (fault != nullptr) *fault = b.fault;
    if (end != BadBlock) produced = static_cast<int32_t>(b.produced);
    return end;
}

}  // namespace
}  // namespace archive

#endif  // QV_ARCHIVE_DECODER_IMPL_H
