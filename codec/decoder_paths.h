// SPDX-License-Identifier: MIT
// The block decoder's implementations. All of them give the same output and the same verdicts;
// they differ only in speed. DecodeBlock runs the fastest one this processor has unless a test or
// a benchmark picks another.
//
// The processor-specific path lives in decoder_x86.cpp. A build of the core compiles that file
// and defines QV_DECODER_X86; a build without it (the Windows launcher, which has no room for it)
// leaves out both and gets the portable path alone.
#ifndef QV_CODEC_DECODER_PATHS_H
#define QV_CODEC_DECODER_PATHS_H

#include <stdint.h>

#include "codec/decoder.h"

namespace archive {

enum class DecoderPath : uint8_t {
    Best,      // the fastest available
    Portable,  // plain C++: wide copies, literal runs from the flag byte
    Ssse3,     // the portable path with short-period matches built by a byte shuffle
};

bool DecoderPathAvailable(DecoderPath path);
// Makes DecodeBlock run `path`. False, and nothing changes, when the path is not available.
bool SelectDecoderPath(DecoderPath path);
// The path DecodeBlock runs now (never Best).
DecoderPath ActiveDecoderPath();
const char* DecoderPathName(DecoderPath path);

// Provided by decoder_x86.cpp. Hidden: nothing outside the core calls them, and the core reaches
// them without going through a table of global addresses.
namespace x86 {
__attribute__((visibility("hidden"))) bool HasSsse3();
__attribute__((visibility("hidden"))) uint16_t DecodeBlockSsse3(const uint8_t* input,
                                                                uint16_t length, uint8_t flags,
                                                                int32_t originalSize,
                                                                int32_t& produced, uint8_t* work,
                                                                BlockFault* fault);
}  // namespace x86

}  // namespace archive

#endif  // QV_CODEC_DECODER_PATHS_H
