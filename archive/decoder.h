// Block decoder: turns one block of a member into output bytes in the work area. The block
// stream, the work area and the rules a well-formed block keeps are described in
// archive/format.h.
#ifndef QV_ARCHIVE_DECODER_H
#define QV_ARCHIVE_DECODER_H

#include <stdint.h>

#include "archive/format.h"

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

}  // namespace archive

#endif  // QV_ARCHIVE_DECODER_H
