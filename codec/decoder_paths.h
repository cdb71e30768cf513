// SPDX-License-Identifier: MIT
// The block decoder's implementations. All of them give the same output and the same verdicts;
// they differ only in speed. DecodeBlock runs the fastest one this processor has unless a test or
// a benchmark picks another.
//
// The processor-specific paths live in the *_x86 files: the SSSE3 group loop in decoder_x86.cpp,
// the two-phase decoder in decoder_two_phase_x86.cpp and decoder_two_phase_table_x86.cpp. A build
// of the core compiles them and defines QV_DECODER_X86; a build without them (the Windows
// launchers, which have no room for them) leaves out both and gets the portable path alone.
#ifndef QV_CODEC_DECODER_PATHS_H
#define QV_CODEC_DECODER_PATHS_H

#include <stdint.h>

#include "codec/decoder.h"

namespace archive {

enum class DecoderPath : uint8_t {
    Best,      // the fastest available
    Portable,  // plain C++: wide copies, literal runs from the flag byte
    Ssse3,     // the portable path with short-period matches built by a byte shuffle
    // The two-phase decoder (decoder_two_phase_x86.cpp): whole groups parsed a chunk at a time,
    // then copied in one loop over the chunk's matches. With POPCNT the input advances by the
    // flag byte's count of set bits; the table-count form, for SSSE3 without POPCNT, takes the
    // count from its table.
    TwoPhase,
    TwoPhaseTableCount,
};

bool DecoderPathAvailable(DecoderPath path);
// Makes DecodeBlock run `path`. False, and nothing changes, when the path is not available.
bool SelectDecoderPath(DecoderPath path);
// The path DecodeBlock runs now (never Best).
DecoderPath ActiveDecoderPath();
const char* DecoderPathName(DecoderPath path);

// Provided by decoder_x86.cpp and decoder_two_phase_x86.cpp. Hidden: nothing outside the core calls
// them, and the core reaches them without going through a table of global addresses.
namespace x86 {
__attribute__((visibility("hidden"))) bool HasSsse3();
__attribute__((visibility("hidden"))) uint16_t DecodeBlockSsse3(const uint8_t* input,
                                                                uint16_t length, uint8_t flags,
                                                                int32_t originalSize,
                                                                int32_t& produced, uint8_t* work,
                                                                BlockFault* fault);
__attribute__((visibility("hidden"))) bool HasPopcnt();
// Builds the two-phase decoder's table; returns when it is built, by this thread or another.
__attribute__((visibility("hidden"))) void BuildTwoPhaseTable();
__attribute__((visibility("hidden"))) uint16_t DecodeBlockTwoPhase(const uint8_t* input,
                                                                   uint16_t length, uint8_t flags,
                                                                   int32_t originalSize,
                                                                   int32_t& produced, uint8_t* work,
                                                                   BlockFault* fault);
__attribute__((visibility("hidden"))) uint16_t DecodeBlockTwoPhaseTableCount(
    const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize, int32_t& produced,
    uint8_t* work, BlockFault* fault);
}  // namespace x86

}  // namespace archive

#endif  // QV_CODEC_DECODER_PATHS_H
