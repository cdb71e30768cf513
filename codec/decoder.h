// SPDX-License-Identifier: MIT
// Block decoder: turns one block of a member into output bytes in the work area. The block
// stream, the work area and the rules a well-formed block keeps are described in
// codec/format.h.
#ifndef QV_CODEC_DECODER_H
#define QV_CODEC_DECODER_H

#include <stdint.h>

#include "codec/format.h"

namespace archive {

using format::BadBlock;
using format::BlockFault;
using format::BlockOutputEnd;
using format::BlockOutputSize;
using format::HistorySize;
using format::MaxStoredBlock;
using format::MinMatchDistance;
using format::MinMatchLength;
using format::WorkBufferSize;

// Decodes one block.
//   input     the block's bytes; `length` of them are read at most
//   length    the block's length from its framing
//   flags     the member's flags; only bit 0 counts (set: compressed)
//   originalSize  the member's size after decoding
//   produced  the member's output bytes before this block; on success increased by the block's
//             output. How many bytes of history are valid follows from it: a match may reach back
//             as far as the member's first byte, and no further.
//   work      the work area of WorkBufferSize bytes: history read from [0, HistorySize), output
//             written from HistorySize up
// Returns the end index: the output is work[HistorySize, end). Returns BadBlock (and leaves
// `produced` unchanged) when the block breaks a limit; `fault`, when given, then says which.
// Reads stay inside input[0, length) and writes inside the work area whatever the bytes hold.
uint16_t DecodeBlock(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                     int32_t& produced, uint8_t* work, BlockFault* fault = nullptr);

// Moves work[BlockOutputSize, BlockOutputEnd) to work[0, HistorySize) for the next block.
void CarryHistory(uint8_t* work);

// ---- decoding straight into the caller's output ------------------------------------------------
//
// A caller that holds the member's output in one piece of its own memory (the whole member, or
// at least the part a block may reach back into) can have a block decoded straight to its place
// there, without the work area and without a copy out of it. The decoder's wide moves may write
// up to DirectSlack bytes behind a compressed block's output, so a compressed block goes there
// only when that room is there too.

constexpr uint32_t DirectSlack = 32;

// Bytes DecodeBlockTo needs from `out` on for a block of `length` bytes of a member with `flags`.
constexpr uint32_t DirectRoom(uint8_t flags, uint16_t length) {
    return (flags & format::FlagCompressed) != 0 ? BlockOutputSize + DirectSlack : length;
}

// Decodes one block straight into out[0, end - HistorySize), as DecodeBlock does into the work
// area, with the same verdicts and the same result. The member's output before this block must
// lie right before `out`: out[-k] is its k-th last byte, for k up to the smaller of `produced`
// and MaxMatchDistance; nothing before that is read. `room` is how many bytes may be written from
// `out` on; when it is below DirectRoom, nothing is decoded and the result is BadBlock with the
// fault None. A stored block may be "decoded" in place, with `out` equal to `input`.
uint16_t DecodeBlockTo(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                       int32_t& produced, uint8_t* out, uint32_t room, BlockFault* fault = nullptr);

// After blocks decoded straight into the caller's output: puts the last HistorySize bytes before
// `outputEnd` (of which `available` lie in the caller's memory) into work[0, HistorySize), as
// CarryHistory does after a full block, so that the next block can go to the work area.
void CarryHistoryFrom(uint8_t* work, const uint8_t* outputEnd, uint32_t available);

}  // namespace archive

#endif  // QV_CODEC_DECODER_H
