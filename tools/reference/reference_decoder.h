// SPDX-License-Identifier: MIT
// The literal decoder. DecodeBlock follows the decoding steps one item and one byte at a time,
// with the same guards and the same verdicts as archive::DecodeBlock: slow on purpose, so that
// the fast decoder can be checked and measured against it. CheckMember takes a member's whole
// block stream through it and reports, beside the output, every rule and every writer's property
// that the stream breaks.
#ifndef QV_TOOLS_REFERENCE_REFERENCE_DECODER_H
#define QV_TOOLS_REFERENCE_REFERENCE_DECODER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/format.h"

namespace reference {

// A match as the decoder met it.
struct MatchItem {
    size_t block;       // index of the block that holds it
    size_t offset;      // output position of its first byte within the member
    uint32_t length;    // MinMatchLength .. MaxMatchLength
    uint32_t distance;  // MinMatchDistance .. MaxMatchDistance
};

// What the decoding of one block saw besides its output.
struct BlockTrace {
    std::vector<MatchItem> matches;  // offsets within the block's output, block 0
    uint32_t inputEnd = 0;           // input index behind the block's last item
    uint8_t flagRest = 0;            // the last flag byte's bits after the block's last item
    uint32_t lastGroupItems = 0;     // items in the block's last group
};

// One block, by the decoding steps: the arguments and results of format::DecodeFunction.
uint16_t DecodeBlock(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                     int32_t& produced, uint8_t* work, format::BlockFault* fault = nullptr);
// The same, also filling `trace` (left empty for a stored block).
uint16_t TraceBlock(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                    int32_t& produced, uint8_t* work, format::BlockFault* fault, BlockTrace& trace);
// Moves the last HistorySize bytes of a full block's output to the front, one byte at a time.
void CarryHistory(uint8_t* work);

// The words for a block fault, as the checks report it.
std::string FaultText(format::BlockFault fault);

struct MemberCheck {
    std::vector<uint8_t> output;
    std::vector<size_t> blockOutputs;  // bytes each decoded block produced
    std::vector<size_t> blockLengths;  // each block's length from its framing
    std::vector<MatchItem> matches;
    // Where the stream cannot be decoded: a block that breaks one of the decoder's rules, or
    // framing that runs past the stream. Decoding stops at the first.
    std::vector<std::string> faults;
    // What a reader takes but a writer must not make: set bits behind a block's last item, a
    // missing or extra trailing flag byte, bytes behind a block's last item or behind the last
    // block, stored blocks that do not add up to OriginalSize.
    std::vector<std::string> flaws;

    // The stream decodes to `output` as the launcher reads it.
    bool Decodes() const { return faults.empty(); }
    // It also has every property a writer gives it.
    bool WellFormed() const { return faults.empty() && flaws.empty(); }
    std::string FaultText() const;
};

// Takes the block stream of a member with `flags` and `originalSize` block by block, while the
// produced count lies below OriginalSize (a member of size 0 has no blocks).
MemberCheck CheckMember(std::span<const uint8_t> stream, uint8_t flags, int32_t originalSize);

// The member whose header starts at `offset` of an archive image.
struct MemberView {
    std::string name;
    format::HeaderFields fields{};
    std::span<const uint8_t> stream;  // PackedSize bytes behind the header
    size_t next = 0;                  // offset of the following header
};
// Throws std::out_of_range when the header or its stream runs past the image or a size is
// negative.
MemberView ReadMember(std::span<const uint8_t> image, size_t offset);

}  // namespace reference

#endif  // QV_TOOLS_REFERENCE_REFERENCE_DECODER_H
