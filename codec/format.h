// SPDX-License-Identifier: MIT
// The archive format, stated once. Freestanding and compile-time only: the launcher's core, the
// library, the writer, the tools, both hosts and the tests include this header instead of
// repeating a number. A literal value appears here once, pinned by a static_assert; everywhere
// else it is named.
//
// Format notes.
//
// Layout. All integers are little-endian. An archive is a file of its own (found at byte 0) or a
// stretch of one behind a launcher's executable image (found at EmbeddedArchiveOffset):
//
//   archive   = signature 00 01 (the 16-bit value 0x0100), the members one behind the other,
//               then a terminator
//   member    = header, then PackedSize bytes of block stream
//   header    = name length N (1 byte, 0..255), N name bytes (Windows ANSI text, no terminating
//               zero, a backslash separates folders), flags (1), DOS date-time (4),
//               OriginalSize (4, signed), PackedSize (4, signed)
//   terminator= a header of name length 0 whose 13 further bytes are all zero; nothing follows it
//
// Both sizes lie in 0 .. 2^31 - 1; a size with its top bit set lies outside the layout. A scan
// for a member by name ends at a header whose PackedSize is 0; a scan for an exact header ends
// at one whose OriginalSize is 0. The terminator ends both.
//
// Block stream. A run of blocks, each a 16-bit length L followed by L bytes; the sum of 2 + L over
// a member's blocks is its PackedSize. The count of blocks is not stored: a reader takes blocks
// until it has produced OriginalSize bytes. Bit 0 of the flags chooses the form of all of a
// member's blocks; the other seven bits mean nothing but are part of the header's identity.
//
// - A stored block (bit 0 clear) holds the member's next bytes as they are: 0 to MaxStoredBlock
//   of them, since they are placed behind the history in the work area.
// - A compressed block (bit 0 set) is a run of groups. A group is a flag byte and up to eight
//   items, governed by its bits from bit 7 down: a clear bit is a literal (one output byte), a
//   set bit a match of two bytes b0, b1 forming the word w = b0 | b1 << 8. Bits 15..12 of w hold
//   the length - 3, bits 11..0 the distance - 3: a match repeats 3 to 18 bytes that start 3 to
//   4098 bytes before the current output position.
//
// Decoding. The work area is linear, not a ring: [0, HistorySize) holds the member's last
// HistorySize output bytes before the block, and the block's output follows from HistorySize on.
// A match's source is a plain work-area index. Where the distance is less than the length the copy
// reads bytes that it has just written, so a match is copied forward one byte at a time: a block
// move gives other bytes. A compressed block ends between items: when the output reaches
// BlockOutputEnd, when the produced count equals OriginalSize within a group, or when it is at or
// past OriginalSize at a group's end. The first item is decoded before any test, the bits of the
// last flag byte after the last item are dropped, and the next block opens with a new flag byte.
// After each block the range [BlockOutputSize, BlockOutputEnd) moves to the front as the next
// block's history.
//
// Well-formed compressed blocks keep four rules, which a safe decoder checks and rejects:
//   1. every block of a member but the last decodes to exactly BlockOutputSize bytes, and no match
//      runs across BlockOutputEnd;
//   2. a member's last block ends with the item that makes the produced count equal OriginalSize;
//      no item runs past it;
//   3. no match reaches before the member's first output byte;
//   4. the items of a block lie within its bytes.
// Writers also keep two properties that a decoder never reads: the unused bits of a block's last
// flag byte are 0, and a block whose last group is full ends with one further zero flag byte.
//
// DOS date-time: 32 bits, the date in the high 16 bits (year - 1980 in bits 15..9, month 1..12 in
// 8..5, day 1..31 in 4..0) and the time in the low 16 (hour in 15..11, minute in 10..5, seconds / 2
// in 4..0). It is local time without a zone.
#ifndef QV_CODEC_FORMAT_H
#define QV_CODEC_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace format {

// ---- layout ------------------------------------------------------------------------------------

constexpr uint16_t ArchiveSignature = 0x0100;  // the bytes 00 01
constexpr uint32_t SignatureSize = 2;
constexpr uint32_t MaxNameLength = 255;                     // the name's length is one byte
constexpr uint32_t NameBufferSize = MaxNameLength + 1;      // a name and its terminating zero
constexpr uint32_t HeaderFixedSize = 13;                    // flags, date-time, both sizes
constexpr uint32_t HeaderMinSize = 1 + HeaderFixedSize;     // a header with an empty name
constexpr uint32_t HeaderMaxSize = HeaderMinSize + MaxNameLength;
constexpr uint32_t TerminatorSize = HeaderMinSize;          // a header of zeros
constexpr uint32_t BlockFramingSize = 2;                    // a block's 16-bit length

// Offsets inside the fixed part of a header, which follows the name.
constexpr uint32_t FixedFlags = 0;
constexpr uint32_t FixedDateTime = 1;
constexpr uint32_t FixedOriginalSize = 5;
constexpr uint32_t FixedPackedSize = 9;

constexpr uint8_t FlagCompressed = 0x01;  // bit 0: the member's blocks are compressed

constexpr int32_t MaxMemberSize = 0x7FFFFFFF;  // both sizes are signed 32-bit values

// Where a launcher's archive starts: the launcher's image is padded to this size.
constexpr int32_t EmbeddedArchiveOffset = 8480;
// The member the launcher starts, by its name rules, and the name on its command line.
constexpr char SetupProgramName[] = "_qvsetup.exe";

static_assert(ArchiveSignature == 0x0100 && SignatureSize == 2, "the signature is 00 01");
static_assert(HeaderFixedSize == 13 && HeaderMinSize == 14 && HeaderMaxSize == 269,
              "header: 1 + N + 1 + 4 + 4 + 4 bytes");
static_assert(FixedPackedSize + 4 == HeaderFixedSize, "the packed size ends the header");
static_assert(TerminatorSize == 14, "the terminator is an empty header");
static_assert(EmbeddedArchiveOffset == 8480 && EmbeddedArchiveOffset == 0x2120,
              "the launcher's archive starts at byte 8480");
static_assert(sizeof SetupProgramName == 13, "\"_qvsetup.exe\" and its zero");

// ---- blocks and the decoder's work area ------------------------------------------------------

constexpr uint32_t HistorySize = 4100;       // earlier output held in front of a block's output
constexpr uint32_t BlockOutputSize = 16384;  // output of every compressed block but the last
constexpr uint32_t BlockOutputEnd = HistorySize + BlockOutputSize;  // where that output stops
constexpr uint32_t WorkBufferSize = 32768;   // the input buffer and the work area, each
constexpr uint32_t MaxStoredBlock = WorkBufferSize - HistorySize;  // room behind the history

constexpr uint32_t GroupItems = 8;       // items governed by one flag byte
constexpr uint8_t MatchBit = 0x80;       // the flag byte's bit for the group's next item
constexpr uint32_t MatchLengthShift = 12;
constexpr uint32_t MatchDistanceMask = 0x0FFF;
constexpr uint32_t MinMatchLength = 3;
constexpr uint32_t MaxMatchLength = (0xFFFFu >> MatchLengthShift) + MinMatchLength;
constexpr uint32_t MinMatchDistance = 3;
constexpr uint32_t MaxMatchDistance = MatchDistanceMask + MinMatchDistance;

// The longest compressed block a decoder reads (BlockOutputSize literals and their flag bytes),
// and the longest a writer makes (one trailing flag byte more).
constexpr uint32_t MaxCompressedBlockRead = BlockOutputSize + BlockOutputSize / GroupItems;
constexpr uint32_t MaxCompressedBlock = MaxCompressedBlockRead + 1;

static_assert(HistorySize == 4100 && BlockOutputSize == 16384 && WorkBufferSize == 32768,
              "the work area's sizes");
static_assert(BlockOutputEnd == 20484, "history plus one block's output");
static_assert(BlockOutputEnd <= WorkBufferSize, "a compressed block's output fits the work area");
static_assert(MaxStoredBlock == 28668, "a stored block fills the room behind the history");
static_assert(MaxMatchLength == 18 && MaxMatchDistance == 4098, "3..18 bytes, 3..4098 back");
static_assert(HistorySize >= MaxMatchDistance, "the history covers every distance");
static_assert(MaxCompressedBlockRead == 18432 && MaxCompressedBlock == 18433,
              "16384 literals and 2048 flag bytes, and one trailing flag byte");
static_assert(MaxCompressedBlock <= WorkBufferSize, "any well-formed block fits the input buffer");

// Which rule a bad block broke; the first item that breaks one decides.
enum class BlockFault : uint8_t {
    None,
    StoredTooLong,     // a stored block longer than MaxStoredBlock
    InputOverrun,      // a flag byte or an item lies behind the block's bytes (rule 4)
    HistoryUnderrun,   // a match reaches before the member's first output byte (rule 3)
    OutputOverrun,     // an item runs across BlockOutputEnd (rule 1)
    PastOriginalSize,  // an item starting below OriginalSize ends past it (rule 2)
};

// A decoder's end index for a block that breaks a rule: no block's output can end at index 0.
constexpr uint16_t BadBlock = 0;
static_assert(BadBlock < HistorySize, "a real end index is never below the history");

// A block decoder: decodes the block input[0, length) of a member with `flags` and
// `originalSize` into work[HistorySize, end), reading history from work[0, HistorySize), and
// advances `produced` by the block's output. Returns the end index, or BadBlock with `fault` (when
// given) saying why, and `produced` unchanged.
using DecodeFunction = uint16_t (*)(const uint8_t* input, uint16_t length, uint8_t flags,
                                    int32_t originalSize, int32_t& produced, uint8_t* work,
                                    BlockFault* fault);

// ---- little-endian fields --------------------------------------------------------------------

constexpr uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

constexpr uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr void WriteLe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void WriteLe32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// ---- header fields ---------------------------------------------------------------------------

// The fixed part of a member header, as stored.
struct HeaderFields {
    uint8_t flags;
    uint32_t dateTime;
    int32_t originalSize;
    int32_t packedSize;
};

// Reads the HeaderFixedSize bytes that follow a header's name.
constexpr HeaderFields ReadHeaderFields(const uint8_t* fixed) {
    return HeaderFields{fixed[FixedFlags], ReadLe32(fixed + FixedDateTime),
                        static_cast<int32_t>(ReadLe32(fixed + FixedOriginalSize)),
                        static_cast<int32_t>(ReadLe32(fixed + FixedPackedSize))};
}

// Writes them back: the inverse of ReadHeaderFields.
constexpr void WriteHeaderFields(uint8_t* fixed, const HeaderFields& fields) {
    fixed[FixedFlags] = fields.flags;
    WriteLe32(fixed + FixedDateTime, fields.dateTime);
    WriteLe32(fixed + FixedOriginalSize, static_cast<uint32_t>(fields.originalSize));
    WriteLe32(fixed + FixedPackedSize, static_cast<uint32_t>(fields.packedSize));
}

// Both sizes within the layout's range.
constexpr bool SizesInRange(const HeaderFields& fields) {
    return fields.originalSize >= 0 && fields.packedSize >= 0;
}

// ---- DOS date-time ---------------------------------------------------------------------------

struct DosDateTime {
    unsigned year;    // 1980 .. 2107
    unsigned month;   // 1 .. 12 in a valid stamp
    unsigned day;     // 1 .. 31 in a valid stamp
    unsigned hour;    // 0 .. 23 in a valid stamp
    unsigned minute;  // 0 .. 59 in a valid stamp
    unsigned second;  // 0 .. 58 in a valid stamp, always even
};

constexpr unsigned DosEpochYear = 1980;
constexpr unsigned DosLastYear = DosEpochYear + 127;

// Splits a stamp into its fields, as stored (fields out of range included).
constexpr DosDateTime SplitDosDateTime(uint32_t stamp) {
    const uint32_t date = stamp >> 16;
    const uint32_t time = stamp & 0xFFFFu;
    return DosDateTime{DosEpochYear + (date >> 9), (date >> 5) & 0x0Fu, date & 0x1Fu, time >> 11,
                       (time >> 5) & 0x3Fu, (time & 0x1Fu) * 2};
}

// Every field within its range (a day the month does not have is not caught here).
constexpr bool DosFieldsInRange(const DosDateTime& t) {
    return t.year >= DosEpochYear && t.year <= DosLastYear && t.month >= 1 && t.month <= 12 &&
           t.day >= 1 && t.day <= 31 && t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// Packs fields that lie in range; odd seconds are rounded down to the two-second step.
constexpr uint32_t PackDosDateTime(const DosDateTime& t) {
    const uint32_t date = (t.year - DosEpochYear) << 9 | t.month << 5 | t.day;
    const uint32_t time = t.hour << 11 | t.minute << 5 | t.second / 2;
    return date << 16 | time;
}

static_assert(SplitDosDateTime(0x20A56C15u).year == 1996 &&
                  SplitDosDateTime(0x20A56C15u).month == 5 &&
                  SplitDosDateTime(0x20A56C15u).day == 5 &&
                  SplitDosDateTime(0x20A56C15u).hour == 13 &&
                  SplitDosDateTime(0x20A56C15u).minute == 32 &&
                  SplitDosDateTime(0x20A56C15u).second == 42,
              "0x20A5 is 5 May 1996, 0x6C15 is 13:32:42");
static_assert(PackDosDateTime(SplitDosDateTime(0x20A56C15u)) == 0x20A56C15u,
              "packing inverts splitting");

}  // namespace format

#endif  // QV_CODEC_FORMAT_H
