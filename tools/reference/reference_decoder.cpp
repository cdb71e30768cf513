// SPDX-License-Identifier: MIT
// The decoding steps as numbered, one item and one byte at a time. Each guard sits right before
// the read or write that it protects; when one item breaks several rules they are tested in the
// order input, history, output, OriginalSize.
#include "tools/reference/reference_decoder.h"

#include <stdexcept>
#include <type_traits>

namespace reference {

using format::BlockFault;
using format::BlockOutputEnd;
using format::HistorySize;

static_assert(std::is_same_v<decltype(&DecodeBlock), format::DecodeFunction>,
              "the literal decoder stands in for the fast one");

namespace {

uint16_t Reject(BlockFault why, BlockFault* fault) {
    if (fault != nullptr) *fault = why;
    return format::BadBlock;
}

// The produced count is 32 bits that wrap; it is compared as a signed value.
int32_t AsSigned(uint32_t count) {
    return static_cast<int32_t>(count);
}

// The decoding steps; `trace`, when given, hears of every match and of how the block ended.
uint16_t Decode(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                int32_t& produced, uint8_t* work, BlockFault* fault, BlockTrace* trace) {
    if (fault != nullptr) *fault = BlockFault::None;
    uint32_t count = static_cast<uint32_t>(produced);

    if ((flags & format::FlagCompressed) == 0) {
        // Stored: copy, add the length, return the end index.
        if (length > format::MaxStoredBlock) return Reject(BlockFault::StoredTooLong, fault);
        for (uint32_t i = 0; i < length; ++i) work[HistorySize + i] = input[i];
        produced = AsSigned(count + length);
        if (trace != nullptr) trace->inputEnd = length;
        return static_cast<uint16_t>(HistorySize + length);
    }

    // Bytes of the member before this block that the history may give back.
    const int64_t earlier = produced < 0 ? 0 : produced;

    // Step 1.
    uint32_t in = 0;
    uint32_t out = HistorySize;
    for (;;) {
        // Step 2: open a group.
        if (in >= length) return Reject(BlockFault::InputOverrun, fault);
        uint8_t flagByte = input[in];
        in += 1;
        uint32_t position = 1;
        for (;;) {
            // Step 3: one item.
            if ((flagByte & format::MatchBit) != 0) {
                if (in + 1 >= length) return Reject(BlockFault::InputOverrun, fault);
                const uint32_t w = format::ReadLe16(input + in);
                const uint32_t matchLength =
                    (w >> format::MatchLengthShift) + format::MinMatchLength;
                const uint32_t distance =
                    (w & format::MatchDistanceMask) + format::MinMatchDistance;
                if (distance > earlier + (out - HistorySize)) {
                    return Reject(BlockFault::HistoryUnderrun, fault);
                }
                if (out + matchLength > BlockOutputEnd) {
                    return Reject(BlockFault::OutputOverrun, fault);
                }
                if (AsSigned(count) < originalSize &&
                    int64_t{AsSigned(count)} + matchLength > originalSize) {
                    return Reject(BlockFault::PastOriginalSize, fault);
                }
                if (trace != nullptr) {
                    trace->matches.push_back({0, out - HistorySize, matchLength, distance});
                }
                uint32_t source = out - distance;
                for (uint32_t i = 0; i < matchLength; ++i) {
                    work[out] = work[source];
                    out += 1;
                    source += 1;
                    count += 1;
                }
                in += 2;
            } else {
                if (in >= length) return Reject(BlockFault::InputOverrun, fault);
                work[out] = input[in];
                out += 1;
                in += 1;
                count += 1;
            }
            // Step 4.
            flagByte = static_cast<uint8_t>(flagByte << 1);
            // Step 5.
            if (out == BlockOutputEnd || count == static_cast<uint32_t>(originalSize) ||
                position == format::GroupItems) {
                break;
            }
            // Step 6.
            ++position;
        }
        // Step 7.
        if (out == BlockOutputEnd || AsSigned(count) >= originalSize) {
            produced = AsSigned(count);
            if (trace != nullptr) {
                trace->inputEnd = in;
                trace->flagRest = flagByte;
                trace->lastGroupItems = position;
            }
            return static_cast<uint16_t>(out);
        }
    }
}

}  // namespace

uint16_t DecodeBlock(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                     int32_t& produced, uint8_t* work, BlockFault* fault) {
    return Decode(input, length, flags, originalSize, produced, work, fault, nullptr);
}

uint16_t TraceBlock(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                    int32_t& produced, uint8_t* work, BlockFault* fault, BlockTrace& trace) {
    trace = BlockTrace{};
    return Decode(input, length, flags, originalSize, produced, work, fault, &trace);
}

void CarryHistory(uint8_t* work) {
    for (uint32_t i = 0; i < HistorySize; ++i) work[i] = work[format::BlockOutputSize + i];
}

std::string FaultText(BlockFault fault) {
    switch (fault) {
        case BlockFault::None:
            return "no fault";
        case BlockFault::StoredTooLong:
            return "stored block longer than " + std::to_string(format::MaxStoredBlock) + " bytes";
        case BlockFault::InputOverrun:
            return "a flag byte or an item lies behind the block's bytes";
        case BlockFault::HistoryUnderrun:
            return "a match reaches before the member's first byte";
        case BlockFault::OutputOverrun:
            return "a match runs across the block's output end";
        case BlockFault::PastOriginalSize:
            return "an item runs past OriginalSize";
    }
    return "unknown fault";
}

std::string MemberCheck::FaultText() const {
    std::string text;
    for (const std::string& f : faults) text += f + "\n";
    for (const std::string& f : flaws) text += f + "\n";
    return text;
}

MemberCheck CheckMember(std::span<const uint8_t> stream, uint8_t flags, int32_t originalSize) {
    constexpr uint8_t Poison = 0xA5;  // the undefined history before a member's first block
    MemberCheck c;
    std::vector<uint8_t> work(format::WorkBufferSize, Poison);
    std::vector<uint8_t> input(format::WorkBufferSize);
    const bool compressed = (flags & format::FlagCompressed) != 0;
    int32_t produced = 0;
    size_t pos = 0;
    auto where = [&] { return "block " + std::to_string(c.blockLengths.size()) + ": "; };

    while (produced < originalSize) {
        if (stream.size() - pos < format::BlockFramingSize) {
            c.faults.push_back(where() + "the stream ends before the member's last byte");
            break;
        }
        const uint16_t length = format::ReadLe16(stream.data() + pos);
        pos += format::BlockFramingSize;
        if (stream.size() - pos < length) {
            c.faults.push_back(where() + "the block runs past the stream");
            break;
        }
        // A block of any length reads its own bytes only: it is copied to a buffer of its size.
        input.assign(stream.begin() + static_cast<ptrdiff_t>(pos),
                     stream.begin() + static_cast<ptrdiff_t>(pos + length));
        pos += length;

        const size_t memberOffset = c.output.size();
        BlockTrace trace;
        BlockFault fault = BlockFault::None;
        const uint16_t end = TraceBlock(input.data(), length, flags, originalSize, produced,
                                        work.data(), &fault, trace);
        if (end == format::BadBlock) {
            c.faults.push_back(where() + reference::FaultText(fault));
            break;
        }
        if (compressed) {
            if (trace.flagRest != 0) {
                c.flaws.push_back(where() + "unused bits of the last flag byte are not 0");
            }
            if (trace.lastGroupItems == format::GroupItems) {
                if (length != trace.inputEnd + 1 || input[trace.inputEnd] != 0) {
                    c.flaws.push_back(where() +
                                      "a full last group is not followed by exactly one zero "
                                      "flag byte");
                }
            } else if (length != trace.inputEnd) {
                c.flaws.push_back(where() + "bytes follow the block's last item");
            }
        }
        for (MatchItem m : trace.matches) {
            m.block = c.blockLengths.size();
            m.offset += memberOffset;
            c.matches.push_back(m);
        }
        c.blockLengths.push_back(length);
        c.blockOutputs.push_back(end - HistorySize);
        c.output.insert(c.output.end(), work.begin() + HistorySize, work.begin() + end);
        CarryHistory(work.data());
    }
    if (c.faults.empty()) {
        if (pos != stream.size()) c.flaws.push_back("bytes follow the member's last block");
        if (originalSize >= 0 && c.output.size() != static_cast<size_t>(originalSize)) {
            c.flaws.push_back("the blocks give " + std::to_string(c.output.size()) +
                              " bytes, not OriginalSize");
        }
    }
    return c;
}

MemberView ReadMember(std::span<const uint8_t> image, size_t offset) {
    MemberView m;
    if (offset >= image.size()) throw std::out_of_range("no member header");
    const size_t n = image[offset];
    if (image.size() - offset < format::HeaderMinSize + n) {
        throw std::out_of_range("member header cut short");
    }
    m.name.assign(reinterpret_cast<const char*>(image.data() + offset + 1), n);
    m.fields = format::ReadHeaderFields(image.data() + offset + 1 + n);
    const size_t start = offset + format::HeaderMinSize + n;
    if (!format::SizesInRange(m.fields) ||
        image.size() - start < static_cast<size_t>(m.fields.packedSize)) {
        throw std::out_of_range("block stream cut short");
    }
    m.stream = image.subspan(start, static_cast<size_t>(m.fields.packedSize));
    m.next = start + static_cast<size_t>(m.fields.packedSize);
    return m;
}

}  // namespace reference
