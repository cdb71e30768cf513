// SPDX-License-Identifier: MIT
// Block decoder. The block stream and its decoding steps are described in codec/format.h; the
// loop itself is in decoder_impl.h.
//
// Guards. A well-formed block never trips these; each stops an input that would otherwise read or
// write outside its buffer or invent bytes, and reports the block as bad:
//   - a stored block longer than the room behind the history (StoredTooLong);
//   - a flag byte or item byte at or behind the block's length (InputOverrun);
//   - a match reaching before the member's first byte, into history the member never wrote
//     (HistoryUnderrun);
//   - a match crossing BlockOutputEnd (OutputOverrun);
//   - an item starting below OriginalSize that ends past it (PastOriginalSize).
// The produced count is kept modulo 2^32 and read as a signed value only for comparisons, so no
// value of it can overflow.
#include "codec/decoder.h"

#include "codec/decoder_impl.h"
#include "codec/decoder_paths.h"

namespace archive {
namespace {

using format::DecodeFunction;

uint16_t DecodeBlockPortable(const uint8_t* input, uint16_t length, uint8_t flags,
                             int32_t originalSize, int32_t& produced, uint8_t* work,
                             BlockFault* fault) {
    return Decode<GroupLoop<PortableMatch>>(input, length, flags, originalSize, produced, work,
                                            fault);
}

DecoderPath BestPath() {
#if defined(QV_DECODER_X86)
    if (x86::HasSsse3()) {
        return x86::HasPopcnt() ? DecoderPath::TwoPhase : DecoderPath::TwoPhaseTableCount;
    }
#endif
    return DecoderPath::Portable;
}

DecodeFunction FunctionOf(DecoderPath path) {
#if defined(QV_DECODER_X86)
    if (path == DecoderPath::Ssse3) return x86::DecodeBlockSsse3;
    if (path == DecoderPath::TwoPhase) return x86::DecodeBlockTwoPhase;
    if (path == DecoderPath::TwoPhaseTableCount) return x86::DecodeBlockTwoPhaseTableCount;
#endif
    (void)path;
    return DecodeBlockPortable;
}

// The path in use; chosen on the first call (zero-initialised: no constructor runs for it).
DecoderPath gPath = DecoderPath::Best;
DecodeFunction gDecode = nullptr;

}  // namespace

bool DecoderPathAvailable(DecoderPath path) {
    switch (path) {
        case DecoderPath::Best:
        case DecoderPath::Portable:
            return true;
        case DecoderPath::Ssse3:
        case DecoderPath::TwoPhaseTableCount:
            return BestPath() != DecoderPath::Portable;
        case DecoderPath::TwoPhase:
            return BestPath() == DecoderPath::TwoPhase;
    }
    return false;
}

uint32_t FlagRuns[256];

namespace {

bool gFlagRunsBuilt = false;

// Fills FlagRuns. Threads that meet an unbuilt table at once all build it, storing the same
// values; every store and load of it is atomic.
void BuildFlagRuns() {
    if (__atomic_load_n(&gFlagRunsBuilt, __ATOMIC_ACQUIRE)) return;
    for (uint32_t flag = 0; flag < 256; ++flag) {
        uint32_t matches = 0, run = 0, runs = 0;
        for (uint32_t bit = MatchBit; bit != 0; bit >>= 1) {
            if ((flag & bit) == 0) {
                ++run;
            } else {
                runs |= run << (RunBits * matches++);
                run = 0;
            }
        }
        runs |= run << (RunBits * matches);
        __atomic_store_n(&FlagRuns[flag], runs << RunShift | matches, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&gFlagRunsBuilt, true, __ATOMIC_RELEASE);
}

DecodeFunction CurrentDecode() {
    return __atomic_load_n(&gDecode, __ATOMIC_ACQUIRE);
}

}  // namespace

bool SelectDecoderPath(DecoderPath path) {
    if (!DecoderPathAvailable(path)) return false;
    BuildFlagRuns();
    gPath = path == DecoderPath::Best ? BestPath() : path;
#if defined(QV_DECODER_X86)
    if (gPath == DecoderPath::TwoPhase || gPath == DecoderPath::TwoPhaseTableCount) {
        x86::BuildTwoPhaseTable();
    }
#endif
    // Published after the table: a thread that finds a decoder here finds the table built.
    __atomic_store_n(&gDecode, FunctionOf(gPath), __ATOMIC_RELEASE);
    return true;
}

DecoderPath ActiveDecoderPath() {
    if (CurrentDecode() == nullptr) SelectDecoderPath(DecoderPath::Best);
    return gPath;
}

const char* DecoderPathName(DecoderPath path) {
    switch (path) {
        case DecoderPath::Best:
            return "Best";
        case DecoderPath::Portable:
            return "Portable";
        case DecoderPath::Ssse3:
            return "Ssse3";
        case DecoderPath::TwoPhase:
            return "TwoPhase";
        case DecoderPath::TwoPhaseTableCount:
            return "TwoPhaseTableCount";
    }
    return "?";
}

uint16_t DecodeBlock(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                     int32_t& produced, uint8_t* work, BlockFault* fault) {
    DecodeFunction decode = CurrentDecode();
    if (decode == nullptr) {
        SelectDecoderPath(DecoderPath::Best);
        decode = CurrentDecode();
    }
    return decode(input, length, flags, originalSize, produced, work, fault);
}

uint16_t DecodeBlockTo(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                       int32_t& produced, uint8_t* out, uint32_t room, BlockFault* fault) {
    if (room < DirectRoom(flags, length)) {
        if (fault != nullptr) *fault = BlockFault::None;
        return BadBlock;
    }
    // The decoders address the output as work + index with the output from index HistorySize on;
    // here that base lies before `out`, and only indices the member has written are read.
    auto* base = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(out) - HistorySize);
    return DecodeBlock(input, length, flags, originalSize, produced, base, fault);
}

void CarryHistoryFrom(uint8_t* work, const uint8_t* outputEnd, uint32_t available) {
    const uint32_t count = available < HistorySize ? available : HistorySize;
    CopyExact(work + HistorySize - count, outputEnd - count, count);
}

void CarryHistory(uint8_t* work) {
    static_assert(BlockOutputEnd - BlockOutputSize == HistorySize,
                  "the carried range is one history");
    static_assert(BlockOutputSize >= HistorySize, "source and destination do not overlap");
    CopyExact(work, work + BlockOutputSize, HistorySize);
}

}  // namespace archive
