// SPDX-License-Identifier: MIT
// The two-phase block decoder (decoder_two_phase_impl.h) for x86 processors with SSSE3 and
// POPCNT: the input advances by the flag byte's count of set bits. Chosen at run time; the
// decoding function is compiled for SSSE3 and POPCNT and entered only when the processor has
// both. Its table and the table's one-time build are here too, outside that region: they run
// before anyone knows what the processor has.
#if defined(__x86_64__) || defined(__i386__)

#include "codec/decoder_paths.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3,popcnt")
#endif

#include "codec/decoder_two_phase_impl.h"

namespace archive {
namespace {

uint16_t DecodeTwoPhasePopcnt(const uint8_t* input, uint16_t length, uint8_t flags,
                              int32_t originalSize, int32_t& produced, uint8_t* work,
                              BlockFault* fault) {
    return Decode<TwoPhaseLoop<true>>(input, length, flags, originalSize, produced, work, fault);
}

}  // namespace
}  // namespace archive

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace archive {

GroupEntry TwoPhaseTable[256];
uint8_t TwoPhaseMatches[256];

namespace x86 {

uint16_t DecodeBlockTwoPhase(const uint8_t* input, uint16_t length, uint8_t flags,
                             int32_t originalSize, int32_t& produced, uint8_t* work,
                             BlockFault* fault) {
    return DecodeTwoPhasePopcnt(input, length, flags, originalSize, produced, work, fault);
}

namespace {

// 0: not built, 1: a thread is building it, 2: built.
int gTableState = 0;

void FillTwoPhaseTable() {
    for (uint32_t flag = 0; flag < 256; ++flag) {
        GroupEntry e{};
        for (char& lane : e.matchLanes) lane = static_cast<char>(NoLane);
        for (char& lane : e.literalLanes) lane = static_cast<char>(NoLane);
        uint32_t at = 0, matches = 0, literals = 0, since = 0;
        for (uint32_t bit = MatchBit; bit != 0; bit >>= 1) {
            if ((flag & bit) != 0) {
                e.matchLanes[2 * matches] = static_cast<char>(at);
                e.matchLanes[2 * matches + 1] = static_cast<char>(at + 1);
                e.gaps[matches] = static_cast<uint8_t>(literals - since);
                since = literals;
                ++matches;
                at += 2;
            } else {
                e.literalLanes[literals++] = static_cast<char>(at++);
            }
        }
        TwoPhaseTable[flag] = e;
        TwoPhaseMatches[flag] = static_cast<uint8_t>(matches);
    }
}

}  // namespace

void BuildTwoPhaseTable() {
    int state = 0;
    if (__atomic_compare_exchange_n(&gTableState, &state, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE)) {
        FillTwoPhaseTable();
        __atomic_store_n(&gTableState, 2, __ATOMIC_RELEASE);
        return;
    }
    // Another thread builds it: wait until it is done (a few microseconds, once per process).
    while (__atomic_load_n(&gTableState, __ATOMIC_ACQUIRE) != 2) __builtin_ia32_pause();
}

}  // namespace x86
}  // namespace archive

#endif  // x86
