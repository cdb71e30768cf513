// A small, literal decoder of one member's block stream, written for the writer's tests. It
// follows the reader's decoding steps one by one on a linear work area (history in front of each
// block's output) and records every place where the stream breaks a rule that well-formed
// archives keep, instead of trusting it.
#ifndef QV_TESTS_WRITER_REFERENCE_DECODER_H
#define QV_TESTS_WRITER_REFERENCE_DECODER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace refdec {

struct MatchItem {
    size_t block;     // index of the block that holds it
    size_t offset;    // output position of its first byte within the member
    size_t length;    // 3..18
    size_t distance;  // 3..4098
};

struct Decoded {
    std::vector<uint8_t> output;
    std::vector<size_t> blockOutputs;  // bytes each block produced
    std::vector<size_t> blockLengths;  // each block's framed length
    std::vector<MatchItem> matches;
    std::vector<std::string> faults;  // rules and properties the stream breaks; empty if none

    bool WellFormed() const { return faults.empty(); }
    std::string FaultText() const;
};

// Decodes the block stream of a member with the given flags (bit 0: compressed) and size.
Decoded DecodeStream(std::span<const uint8_t> stream, uint8_t flags, int32_t originalSize);

// The member at `offset` of an archive image: its header fields and block stream.
struct MemberView {
    std::string name;
    uint8_t flags = 0;
    uint32_t dateTime = 0;
    int32_t originalSize = 0;
    int32_t packedSize = 0;
    std::span<const uint8_t> stream;
    size_t next = 0;  // offset of the following header
};
MemberView ReadMember(std::span<const uint8_t> image, size_t offset);

}  // namespace refdec

#endif
