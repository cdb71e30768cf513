// Block decoder: turns one block of a member into output bytes in the work area.
//
// Format notes. A member's data is a run of blocks; each block is either stored (its bytes are
// the output) or compressed. A compressed block is a sequence of groups: one flag byte, then up
// to eight items in the order of its bits from bit 7 down. A clear bit is a literal (one byte of
// output), a set bit a match of two bytes b0, b1 forming the word w = b0 | b1 << 8: it repeats
// (w >> 12) + 3 bytes starting (w & 0x0FFF) + 3 bytes before the current output position.
//
// The work area is linear, not a ring: [0, HistorySize) holds the member's last HistorySize
// output bytes before this block, and the block's output follows from HistorySize on. A match's
// source is a plain work-area index. When the distance is less than the length the copy reads
// bytes it has just written, so a match is copied forward one byte at a time (a block move gives
// other bytes).
//
// A compressed block ends between items: when the output reaches BlockOutputEnd, or when the
// produced count equals OriginalSize within a group, or is at or past it at a group's end. The
// first item is always decoded before any test, and the rest of the last flag byte is dropped.
#ifndef QV_ARCHIVE_DECODER_H
#define QV_ARCHIVE_DECODER_H

#include <stdint.h>

namespace archive {

constexpr uint16_t HistorySize = 4100;
constexpr uint16_t BlockOutputSize = 16384;
constexpr uint16_t BlockOutputEnd = HistorySize + BlockOutputSize;
constexpr uint32_t WorkBufferSize = 32768;
constexpr uint16_t MaxStoredBlock = WorkBufferSize - HistorySize;  // 28668
constexpr uint16_t MinMatchLength = 3;
constexpr uint16_t MinMatchDistance = 3;

static_assert(BlockOutputEnd == 20484, "history plus one block's output");
static_assert(BlockOutputEnd <= WorkBufferSize, "a compressed block's output fits the work area");
static_assert(HistorySize >= 0x0FFF + MinMatchDistance - 1, "the history covers every distance");
static_assert(MaxStoredBlock == 28668, "a stored block fills the room behind the history");

// DecodeBlock's result for a block that breaks a limit of the format.
constexpr uint16_t BadBlock = 0;

// Which limit a bad block broke, for tests; the first item that breaks one decides.
enum class BlockFault : uint8_t {
    None,
    StoredTooLong,     // a stored block longer than MaxStoredBlock
    InputOverrun,      // a flag byte or an item lies behind the block's bytes
    HistoryUnderrun,   // a match reaches before the member's first output byte
    OutputOverrun,     // an item runs across BlockOutputEnd
    PastOriginalSize,  // an item starting below OriginalSize ends past it
};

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
