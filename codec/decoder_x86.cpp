// SPDX-License-Identifier: MIT
// The block decoder for x86 processors with SSSE3: the shared loop, with matches of a period
// below 16 built by one byte shuffle per 16 output bytes instead of byte by byte, and those from
// 16 or more bytes back copied by three 8-byte moves. The two-phase decoder
// (decoder_two_phase_x86.cpp) has taken its place as the fastest path; this one stays as what
// qvbench measures it against, and as a path the tests and the fuzz target hold to the reference.
// The whole file is compiled for SSSE3 and is entered only when the processor has it. The
// processor's feature bits are read here, for both.
//
// A match of distance d < 16 repeats its source's first d bytes: output byte i is source byte
// i mod d. One 16-byte load of the source holds those d bytes (the rest of the load is whatever
// lies there, and no lane selects it); a shuffle with the lanes i mod d gives output bytes 0..15,
// a second with (16 + i) mod d bytes 16..31, of which a match of 18 needs two.
#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif

#include "codec/decoder_impl.h"
#include "codec/decoder_paths.h"

namespace archive {
namespace {

struct ShuffleMatch {
    static void Match(uint8_t* to, uint32_t distance) {
        if (distance >= 16) {
            CopyForward24(to, to - distance);
        } else {
            const Bytes16 source = *reinterpret_cast<const UnalignedBytes16*>(to - distance);
            const auto* lanes = reinterpret_cast<const Bytes16*>(Shuffles.lanes[distance]);
            *reinterpret_cast<UnalignedBytes16*>(to) = __builtin_ia32_pshufb128(source, lanes[0]);
            *reinterpret_cast<UnalignedBytes16*>(to + 16) =
                __builtin_ia32_pshufb128(source, lanes[1]);
        }
    }
};

}  // namespace

namespace x86 {

uint16_t DecodeBlockSsse3(const uint8_t* input, uint16_t length, uint8_t flags,
                          int32_t originalSize, int32_t& produced, uint8_t* work,
                          BlockFault* fault) {
    return Decode<GroupLoop<ShuffleMatch>>(input, length, flags, originalSize, produced, work,
                                           fault);
}

}  // namespace x86
}  // namespace archive

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace archive::x86 {

namespace {

// Outside the SSSE3 region: this runs before anyone knows what the processor has. The processor
// is asked directly (CPUID leaf 1: its feature bits in ECX) rather than through the compiler's
// run-time library, which the core does not link. 0 when it has no such leaf.
uint32_t FeatureBits() {
    constexpr uint32_t FeatureLeaf = 1;
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    __asm__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));  // leaf 0: the highest leaf
    if (eax < FeatureLeaf) return 0;
    eax = FeatureLeaf;
    ecx = 0;
    __asm__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    return ecx;
}

}  // namespace

bool HasSsse3() {
    return (FeatureBits() & 1u << 9) != 0;
}

bool HasPopcnt() {
    return (FeatureBits() & 1u << 23) != 0;
}

}  // namespace archive::x86

#endif  // x86
