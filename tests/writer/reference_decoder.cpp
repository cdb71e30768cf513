#include "writer/reference_decoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace refdec {
namespace {

constexpr size_t HistorySize = 4100;
constexpr size_t BlockOutputSize = 16384;
constexpr size_t BlockOutputEnd = HistorySize + BlockOutputSize;
constexpr size_t WorkBufferSize = 32768;
constexpr size_t MaxStoredBlock = WorkBufferSize - HistorySize;
constexpr uint8_t Poison = 0xA5;  // the undefined history before a member's first block

uint32_t Le(std::span<const uint8_t> b, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

}  // namespace

std::string Decoded::FaultText() const {
    std::string text;
    for (const std::string& f : faults) text += f + "\n";
    return text;
}

Decoded DecodeStream(std::span<const uint8_t> stream, uint8_t flags, int32_t originalSize) {
    Decoded d;
    std::vector<uint8_t> work(WorkBufferSize, Poison);
    int32_t produced = 0;
    size_t pos = 0;
    auto fault = [&](const std::string& what) {
        d.faults.push_back("block " + std::to_string(d.blockOutputs.size()) + ": " + what);
    };

    while (produced < originalSize) {
        if (pos + 2 > stream.size()) {
            fault("the stream ends before the member's last byte");
            break;
        }
        const size_t length = Le(stream, pos, 2);
        pos += 2;
        if (pos + length > stream.size()) {
            fault("the block runs past the stream");
            break;
        }
        const std::span<const uint8_t> input = stream.subspan(pos, length);
        pos += length;
        d.blockLengths.push_back(length);
        // The lowest work-area index that holds a byte of this member.
        const size_t lowest =
            HistorySize - std::min<size_t>(static_cast<size_t>(produced), HistorySize);
        size_t end = HistorySize;
        bool stop = false;

        if ((flags & 1) == 0) {
            if (length > MaxStoredBlock) {
                fault("stored block longer than 28668 bytes");
                break;
            }
            std::copy(input.begin(), input.end(), work.begin() + HistorySize);
            produced += static_cast<int32_t>(length);
            end = HistorySize + length;
        } else {
            // Step 1.
            size_t in = 0;
            size_t out = HistorySize;
            uint8_t flag = 0;
            int position = 0;
            while (!stop) {
                // Step 2: open a group.
                if (in >= length) {
                    fault("a flag byte lies behind the block's bytes");
                    stop = true;
                    break;
                }
                flag = input[in++];
                position = 1;
                while (true) {
                    // Step 3: one item.
                    if (flag & 0x80) {
                        if (in + 2 > length) {
                            fault("a match word lies behind the block's bytes");
                            stop = true;
                            break;
                        }
                        const uint32_t w = input[in] | static_cast<uint32_t>(input[in + 1]) << 8;
                        const size_t len = (w >> 12) + 3;
                        const size_t distance = (w & 0x0FFF) + 3;
                        size_t source = out - distance;
                        if (source < lowest)
                            fault("a match reaches before the member's first byte");
                        if (out + len > BlockOutputEnd) {
                            fault("a match runs across the block's output end");
                            stop = true;
                            break;
                        }
                        if (produced + static_cast<int32_t>(len) > originalSize)
                            fault("a match runs past OriginalSize");
                        d.matches.push_back({d.blockOutputs.size(),
                                             d.output.size() + (out - HistorySize), len, distance});
                        for (size_t i = 0; i < len; ++i) {
                            work[out] = work[source];  // forward, byte by byte
                            ++out;
                            ++source;
                            ++produced;
                        }
                        in += 2;
                    } else {
                        if (in >= length) {
                            fault("a literal lies behind the block's bytes");
                            stop = true;
                            break;
                        }
                        work[out++] = input[in++];
                        ++produced;
                    }
                    // Step 4.
                    flag = static_cast<uint8_t>(flag << 1);
                    // Step 5.
                    if (out == BlockOutputEnd || produced == originalSize || position == 8) break;
                    // Step 6.
                    ++position;
                }
                // Step 7.
                if (out == BlockOutputEnd || produced >= originalSize) break;
            }
            if (stop) break;
            end = out;
            if (produced > originalSize) fault("the block ends past OriginalSize");
            if (flag != 0) fault("unused bits of the last flag byte are not 0");
            if (position == 8) {
                if (length != in + 1 || input[in] != 0)
                    fault("a full last group is not followed by exactly one zero flag byte");
            } else if (length != in) {
                fault("bytes follow the block's last item");
            }
        }
        d.output.insert(d.output.end(), work.begin() + HistorySize, work.begin() + end);
        d.blockOutputs.push_back(end - HistorySize);
        // CarryHistory.
        std::memmove(work.data(), work.data() + BlockOutputSize, HistorySize);
    }
    if (pos != stream.size()) fault("bytes follow the member's last block");
    return d;
}

MemberView ReadMember(std::span<const uint8_t> image, size_t offset) {
    MemberView m;
    if (offset + 1 > image.size()) throw std::out_of_range("no member header");
    const size_t n = image[offset];
    if (offset + 14 + n > image.size()) throw std::out_of_range("member header cut short");
    m.name.assign(reinterpret_cast<const char*>(image.data() + offset + 1), n);
    m.flags = image[offset + 1 + n];
    m.dateTime = Le(image, offset + 2 + n, 4);
    m.originalSize = static_cast<int32_t>(Le(image, offset + 6 + n, 4));
    m.packedSize = static_cast<int32_t>(Le(image, offset + 10 + n, 4));
    const size_t start = offset + 14 + n;
    if (m.packedSize < 0 || start + static_cast<size_t>(m.packedSize) > image.size())
        throw std::out_of_range("block stream cut short");
    m.stream = image.subspan(start, static_cast<size_t>(m.packedSize));
    m.next = start + static_cast<size_t>(m.packedSize);
    return m;
}

}  // namespace refdec
