// SPDX-License-Identifier: MIT
// The archive writer: builds block streams, member headers, archives and installer images in
// the format that codec/format.h describes; an installer is a stub padded with zeros to
// InstallerPrefixSize bytes, then the archive. What it writes keeps the four rules of
// well-formed blocks and both of the writers' properties.
//
// Errors (a name over 255 bytes, a block over 65535 bytes, a stub over the prefix, a date out of
// the DOS range) throw std::invalid_argument.
#ifndef QV_TOOLS_WRITER_WRITER_H
#define QV_TOOLS_WRITER_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <ctime>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/format.h"

namespace writer {

// The format's numbers as the writer counts them, in sizes.
constexpr uint32_t InstallerPrefixSize = format::EmbeddedArchiveOffset;
constexpr size_t BlockOutputSize = format::BlockOutputSize;
constexpr size_t HistorySize = format::HistorySize;
constexpr size_t MaxStoredBlock = format::MaxStoredBlock;
constexpr size_t MinMatchLength = format::MinMatchLength;
constexpr size_t MaxMatchLength = format::MaxMatchLength;
constexpr size_t MinMatchDistance = format::MinMatchDistance;
constexpr size_t MaxMatchDistance = format::MaxMatchDistance;
constexpr size_t MaxNameLength = format::MaxNameLength;
constexpr size_t TerminatorSize = format::TerminatorSize;
using format::FlagCompressed;

// One block's bytes, without its 2-byte length.
using Block = std::vector<uint8_t>;
using Blocks = std::vector<Block>;

// Compression effort: 0 writes literals only; 1 is a fast greedy search; higher levels search
// deeper hash chains and, from DefaultLevel on, look one position ahead (lazy matching).
// MaxLevel tries every candidate in the window.
constexpr int DefaultLevel = 6;
constexpr int MaxLevel = 9;

// Splits `data` into compressed blocks (no blocks for empty data).
Blocks CompressBlocks(std::span<const uint8_t> data, int level = DefaultLevel);
// Splits `data` into stored blocks of `blockSize` bytes, the last one shorter (no blocks for
// empty data). blockSize must lie in 1..65535.
Blocks StoreBlocks(std::span<const uint8_t> data, size_t blockSize = MaxStoredBlock);
// The block stream: each block behind its 16-bit length.
std::vector<uint8_t> FrameBlocks(const Blocks& blocks);

struct Member {
    std::string name;                // stored bytes as given (Windows-1252), backslash separators
    uint8_t flags = FlagCompressed;  // bit 0: compressed; the other bits are written as given
    uint32_t dateTime = 0;      // DOS packed: date in the high 16 bits, time in the low 16 bits
    std::vector<uint8_t> data;  // the member's bytes (used unless `blocks` is set)
    int level = DefaultLevel;   // compression level for compressed members
    // Raw mode: emit exactly these blocks; the original size then defaults to data.size().
    std::optional<Blocks> blocks;
    // Override the header fields (for hostile or hand-made archives).
    std::optional<int32_t> originalSize, packedSize;
};

// The member's header and block stream.
std::vector<uint8_t> EncodeMember(const Member& member);
// Signature, the members in order and, when asked, the terminator.
std::vector<uint8_t> BuildArchive(const std::vector<Member>& members, bool terminator = true);
// The stub (a small "MZ" placeholder when empty) padded with zeros to InstallerPrefixSize, then
// the archive. A stub longer than InstallerPrefixSize is an error.
std::vector<uint8_t> BuildInstaller(std::span<const uint8_t> archive,
                                    std::span<const uint8_t> stub = {});

// DOS packed date and time (seconds are kept to two-second steps, rounded down); the year must
// lie in 1980..2107.
uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second);
// The DOS date and time of `t` in local time; times before 1980 or after 2107 are held at the
// ends of the DOS range.
uint32_t DosDateTimeFromTime(std::time_t t);
// The inverse: the local time that a DOS date and time stands for.
std::time_t TimeFromDosDateTime(uint32_t dateTime);

}  // namespace writer

#endif  // QV_TOOLS_WRITER_WRITER_H
