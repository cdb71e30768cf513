// Block decoder. The block stream and its decoding steps are described in archive/format.h; the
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
#include "archive/decoder.h"

#include "archive/decoder_impl.h"
#include "archive/decoder_paths.h"

namespace archive {
namespace {

using format::DecodeFunction;

uint16_t DecodeBlockPortable(const uint8_t* input, uint16_t length, uint8_t flags,
                             int32_t originalSize, int32_t& produced, uint8_t* work,
                             BlockFault* fault) {
    return Decode<PortablePeriod>(input, length, flags, originalSize, produced, work, fault);
}

DecoderPath BestPath() {
#if defined(QV_DECODER_X86)
    if (x86::HasSsse3()) return DecoderPath::Ssse3;
#endif
    return DecoderPath::Portable;
}

DecodeFunction FunctionOf(DecoderPath path) {
#if defined(QV_DECODER_X86)
    if (path == DecoderPath::Ssse3) return x86::DecodeBlockSsse3;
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
            return BestPath() == DecoderPath::Ssse3;
    }
    return false;
}

bool SelectDecoderPath(DecoderPath path) {
    if (!DecoderPathAvailable(path)) return false;
    gPath = path == DecoderPath::Best ? BestPath() : path;
    gDecode = FunctionOf(gPath);
    return true;
}

DecoderPath ActiveDecoderPath() {
    if (gDecode == nullptr) SelectDecoderPath(DecoderPath::Best);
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
    }
    return "?";
}

uint16_t DecodeBlock(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                     int32_t& produced, uint8_t* work, BlockFault* fault) {
    if (gDecode == nullptr) SelectDecoderPath(DecoderPath::Best);
    return gDecode(input, length, flags, originalSize, produced, work, fault);
}

void CarryHistory(uint8_t* work) {
    static_assert(BlockOutputEnd - BlockOutputSize == HistorySize,
                  "the carried range is one history");
    static_assert(BlockOutputSize >= HistorySize, "source and destination do not overlap");
    CopyExact(work, work + BlockOutputSize, HistorySize);
}

}  // namespace archive
