// SPDX-License-Identifier: MIT
// Fuzz target: one block of arbitrary bytes through DecodeBlock.
//
// Input layout (all little-endian; missing bytes count as 0):
//   0      flags
//   1..2   block length handed to the decoder
//   3..6   OriginalSize (signed)
//   7..10  produced count before the block (signed)
//   11..   the block's bytes; the block buffer holds exactly `length` bytes, cut from these or
//          padded with zeros, so that any read past it is a heap overflow
//
// The block is decoded twice on a work area of exactly WorkBufferSize bytes by every path of the
// decoder this processor has (the two-phase decoder, the SSSE3 group loop, the portable loop). The
// member's own history (the last min(produced, HistorySize) bytes before the block) is the same in
// both runs; everything else in the work area is poisoned with a different byte in each. Then:
//   - both runs give the same verdict, fault, produced count and output: bytes the member never
//     wrote do not leak into the output;
//   - a rejected block names its fault and leaves the produced count alone;
//   - the literal reference decoder gives the same verdict, fault, produced count and output;
//   - an accepted block's end index, produced count and end condition agree with the format, a
//     compressed block never overshoots an OriginalSize it started below, and the history is
//     never written. (Bytes behind the end index are scratch: a decoder may use them for wide
//     moves as long as it stays inside the work area, which the address sanitizer watches.)
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/decoder.h"
#include "codec/decoder_paths.h"
#include "fuzz/fuzz_check.h"
#include "tools/reference/reference_decoder.h"

namespace {

using archive::BadBlock;
using archive::BlockFault;
using archive::BlockOutputEnd;
using archive::BlockOutputSize;
using archive::HistorySize;
using archive::MaxStoredBlock;
using archive::WorkBufferSize;

constexpr size_t HeaderSize = 11;

uint32_t Field(const uint8_t* header, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(header[at + i]) << (8 * i);
    return value;
}

// The byte of the member's history at work index `i`; the same in both runs.
uint8_t HistoryByte(size_t i) {
    return static_cast<uint8_t>(i * 131 + 7);
}

struct Run {
    uint16_t end;
    BlockFault fault;
    int32_t produced;
    uint8_t* work;  // a heap block of exactly WorkBufferSize bytes, kept from input to input
};

Run Decode(format::DecodeFunction decoder, const uint8_t* block, uint16_t length, uint8_t flags,
           int32_t originalSize, int32_t produced, size_t validFrom, uint8_t poison, int slot) {
    static uint8_t* areas[3] = {new uint8_t[WorkBufferSize], new uint8_t[WorkBufferSize],
                                new uint8_t[WorkBufferSize]};
    Run run{0, BlockFault::None, produced, areas[slot]};
    std::memset(run.work, poison, WorkBufferSize);
    for (size_t i = validFrom; i < HistorySize; ++i) run.work[i] = HistoryByte(i);
    run.end = decoder(block, length, flags, originalSize, run.produced, run.work, &run.fault);
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t header[HeaderSize] = {};
    std::memcpy(header, data, size < HeaderSize ? size : HeaderSize);
    const uint8_t flags = header[0];
    const auto length = static_cast<uint16_t>(Field(header, 1, 2));
    const auto originalSize = static_cast<int32_t>(Field(header, 3, 4));
    const auto produced = static_cast<int32_t>(Field(header, 7, 4));
    const bool compressed = (flags & format::FlagCompressed) != 0;

    // Exactly `length` bytes: a read behind them is caught by the address sanitizer.
    std::unique_ptr<uint8_t[]> block(new uint8_t[length]);
    size_t given = size > HeaderSize ? size - HeaderSize : 0;
    size_t taken = given < length ? given : length;
    if (taken > 0) std::memcpy(block.get(), data + HeaderSize, taken);
    if (taken < length) std::memset(block.get() + taken, 0, length - taken);

    // Work indices below validFrom hold no byte of this member.
    const size_t history = produced <= 0 ? 0 : static_cast<size_t>(produced);
    const size_t validFrom = history >= HistorySize ? 0 : HistorySize - history;

    Run r = Decode(reference::DecodeBlock, block.get(), length, flags, originalSize, produced,
                   validFrom, 0x00, 2);
    for (archive::DecoderPath path :
         {archive::DecoderPath::TwoPhase, archive::DecoderPath::TwoPhaseTableCount,
          archive::DecoderPath::Ssse3, archive::DecoderPath::Portable}) {
        if (!archive::SelectDecoderPath(path)) continue;
        Run a = Decode(archive::DecodeBlock, block.get(), length, flags, originalSize, produced,
                       validFrom, 0x00, 0);
        Run b = Decode(archive::DecodeBlock, block.get(), length, flags, originalSize, produced,
                       validFrom, 0xFF, 1);

        FUZZ_CHECK(a.end == b.end, "end %u against %u", a.end, b.end);
        FUZZ_CHECK(a.fault == b.fault, "fault %d against %d", static_cast<int>(a.fault),
                   static_cast<int>(b.fault));
        FUZZ_CHECK(a.produced == b.produced, "produced %d against %d", a.produced, b.produced);
        FUZZ_CHECK(a.end == r.end && a.fault == r.fault && a.produced == r.produced,
                   "reference: end %u fault %d produced %d, decoder: end %u fault %d produced %d",
                   r.end, static_cast<int>(r.fault), r.produced, a.end, static_cast<int>(a.fault),
                   a.produced);
        // The history as both runs set it up: the decoder never writes there.
        uint8_t expectA[HistorySize], expectB[HistorySize];
        std::memset(expectA, 0x00, validFrom);
        std::memset(expectB, 0xFF, validFrom);
        for (size_t i = validFrom; i < HistorySize; ++i) expectA[i] = expectB[i] = HistoryByte(i);
        FUZZ_CHECK(std::memcmp(a.work, expectA, HistorySize) == 0 &&
                       std::memcmp(b.work, expectB, HistorySize) == 0,
                   "the history was written");

        if (a.end == BadBlock) {
            FUZZ_CHECK(a.fault != BlockFault::None, "a rejected block names no fault");
            FUZZ_CHECK(a.produced == produced, "a rejected block moved the produced count");
            continue;
        }
        FUZZ_CHECK(a.fault == BlockFault::None, "an accepted block names fault %d",
                   static_cast<int>(a.fault));
        FUZZ_CHECK(a.end >= HistorySize && a.end <= WorkBufferSize, "end index %u", a.end);
        const uint32_t output = a.end - HistorySize;
        FUZZ_CHECK(static_cast<uint32_t>(a.produced) == static_cast<uint32_t>(produced) + output,
                   "produced %d after %d and %u bytes", a.produced, produced, output);

        if (compressed) {
            FUZZ_CHECK(output > 0, "a compressed block decodes its first item");
            FUZZ_CHECK(a.end <= BlockOutputEnd, "output past the block's end: %u", a.end);
            FUZZ_CHECK(a.end == BlockOutputEnd || a.produced >= originalSize,
                       "block ended early: end %u, produced %d, size %d", a.end, a.produced,
                       originalSize);
            if (produced < originalSize) {
                FUZZ_CHECK(a.produced <= originalSize, "overshoot: produced %d, size %d",
                           a.produced, originalSize);
            }
        } else {
            FUZZ_CHECK(length <= MaxStoredBlock && output == length, "stored block of %u gave %u",
                       length, output);
            FUZZ_CHECK(std::memcmp(a.work + HistorySize, block.get(), length) == 0,
                       "a stored block's output is not its bytes");
        }
        FUZZ_CHECK(std::memcmp(a.work + HistorySize, b.work + HistorySize, output) == 0,
                   "the output depends on bytes the member never wrote");
        FUZZ_CHECK(std::memcmp(a.work + HistorySize, r.work + HistorySize, output) == 0,
                   "the output differs from the reference's");
    }
    archive::SelectDecoderPath(archive::DecoderPath::Best);
    return 0;
}
