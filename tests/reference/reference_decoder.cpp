// The decoding steps as numbered, one item and one byte at a time. Each guard sits right before
// the read or write that it protects; when one item breaks several limits they are tested in the
// order input, history, output, OriginalSize.
#include "reference/reference_decoder.h"

namespace reference {

using archive::BlockFault;
using archive::BlockOutputEnd;
using archive::HistorySize;

namespace {

uint16_t Reject(BlockFault why, BlockFault* fault) {
    if (fault != nullptr) *fault = why;
    return archive::BadBlock;
}

// The produced count is 32 bits that wrap; it is compared as a signed value.
int32_t AsSigned(uint32_t count) {
    return static_cast<int32_t>(count);
}

}  // namespace

uint16_t DecodeBlock(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                     int32_t& produced, uint8_t* work, BlockFault* fault) {
    if (fault != nullptr) *fault = BlockFault::None;
    uint32_t count = static_cast<uint32_t>(produced);

    if ((flags & 1) == 0) {
        // Stored: copy, add the length, return the end index.
        if (length > archive::MaxStoredBlock) return Reject(BlockFault::StoredTooLong, fault);
        for (uint16_t i = 0; i < length; ++i) work[HistorySize + i] = input[i];
        produced = AsSigned(count + length);
        return static_cast<uint16_t>(HistorySize + length);
    }

    // Bytes of the member before this block that the history may give back.
    const int64_t earlier = produced < 0 ? 0 : produced;

    // Step 1.
    uint16_t in = 0;
    uint16_t out = HistorySize;
    for (;;) {
        // Step 2: open a group.
        if (in >= length) return Reject(BlockFault::InputOverrun, fault);
        uint8_t flagByte = input[in];
        in = static_cast<uint16_t>(in + 1);
        int position = 1;
        for (;;) {
            // Step 3: one item.
            if ((flagByte & 0x80) != 0) {
                if (in + 1 >= length) return Reject(BlockFault::InputOverrun, fault);
                const uint16_t w = static_cast<uint16_t>(input[in] + 256 * input[in + 1]);
                const int matchLength = (w >> 12) + 3;
                const int distance = (w & 0x0FFF) + 3;
                if (distance > earlier + (out - HistorySize)) {
                    return Reject(BlockFault::HistoryUnderrun, fault);
                }
                if (out + matchLength > static_cast<int>(BlockOutputEnd)) {
                    return Reject(BlockFault::OutputOverrun, fault);
                }
                if (AsSigned(count) < originalSize &&
                    int64_t{AsSigned(count)} + matchLength > originalSize) {
                    return Reject(BlockFault::PastOriginalSize, fault);
                }
                uint16_t source = static_cast<uint16_t>(out - distance);
                for (int i = 0; i < matchLength; ++i) {
                    work[out] = work[source];
                    out = static_cast<uint16_t>(out + 1);
                    source = static_cast<uint16_t>(source + 1);
                    count += 1;
                }
                in = static_cast<uint16_t>(in + 2);
            } else {
                if (in >= length) return Reject(BlockFault::InputOverrun, fault);
                work[out] = input[in];
                out = static_cast<uint16_t>(out + 1);
                in = static_cast<uint16_t>(in + 1);
                count += 1;
            }
            // Step 4.
            flagByte = static_cast<uint8_t>(flagByte << 1);
            // Step 5.
            if (out == BlockOutputEnd || count == static_cast<uint32_t>(originalSize) ||
                position == 8) {
                break;
            }
            // Step 6.
            ++position;
        }
        // Step 7.
        if (out == BlockOutputEnd || AsSigned(count) >= originalSize) {
            produced = AsSigned(count);
            return out;
        }
    }
}

void CarryHistory(uint8_t* work) {
    for (uint16_t i = 0; i < HistorySize; ++i) work[i] = work[archive::BlockOutputSize + i];
}

}  // namespace reference
