// SPDX-License-Identifier: MIT
// The two-phase block decoder (decoder_two_phase_impl.h) in its table-count form, for x86
// processors with SSSE3 and without POPCNT: the input advances by the count of matches that the
// flag byte's table entry holds. Chosen at run time; compiled for SSSE3 alone and entered only
// when the processor has it.
#if defined(__x86_64__) || defined(__i386__)

#include "codec/decoder_paths.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif

#include "codec/decoder_two_phase_impl.h"

namespace archive {
namespace {

uint16_t DecodeTwoPhaseTableCount(const uint8_t* input, uint16_t length, uint8_t flags,
                                  int32_t originalSize, int32_t& produced, uint8_t* work,
                                  BlockFault* fault) {
    return Decode<TwoPhaseLoop<false>>(input, length, flags, originalSize, produced, work, fault);
}

}  // namespace
}  // namespace archive

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace archive::x86 {

uint16_t DecodeBlockTwoPhaseTableCount(const uint8_t* input, uint16_t length, uint8_t flags,
                                       int32_t originalSize, int32_t& produced, uint8_t* work,
                                       BlockFault* fault) {
    return DecodeTwoPhaseTableCount(input, length, flags, originalSize, produced, work, fault);
}

}  // namespace archive::x86

#endif  // x86
