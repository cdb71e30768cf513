// SPDX-License-Identifier: MIT
// Helpers for the decoder suites: work areas with poison, hand-built blocks, whole members.
#ifndef QV_TESTS_ARCHIVE_DECODER_TEST_UTIL_H
#define QV_TESTS_ARCHIVE_DECODER_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "codec/decoder.h"

namespace decodertest {

using Bytes = std::vector<uint8_t>;
using archive::BlockFault;

// DecodeBlock's signature, so that suites can run several decoders side by side.
using DecodeFn = format::DecodeFunction;

inline const char* FaultName(BlockFault fault) {
    switch (fault) {
        case BlockFault::None:
            return "None";
        case BlockFault::StoredTooLong:
            return "StoredTooLong";
        case BlockFault::InputOverrun:
            return "InputOverrun";
        case BlockFault::HistoryUnderrun:
            return "HistoryUnderrun";
        case BlockFault::OutputOverrun:
            return "OutputOverrun";
        case BlockFault::PastOriginalSize:
            return "PastOriginalSize";
    }
    return "?";
}

// A work area of WorkBufferSize bytes.
struct WorkArea {
    Bytes bytes = Bytes(archive::WorkBufferSize);
    uint8_t* data() { return bytes.data(); }
    // Fills [from, WorkBufferSize) with a pattern that depends on `seed`.
    void Poison(uint8_t seed, size_t from = 0) {
        for (size_t i = from; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(seed ^ (i * 0x9D) ^ (i >> 7));
        }
    }
    Bytes Output(uint16_t end) const {
        return Bytes(bytes.begin() + archive::HistorySize, bytes.begin() + end);
    }
};

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes Repeat(const Bytes& unit, size_t times) {
    Bytes all;
    for (size_t i = 0; i < times; ++i) all.insert(all.end(), unit.begin(), unit.end());
    return all;
}

// n varied bytes (no short period).
inline Bytes Varied(size_t n, uint32_t seed = 1) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// `data` as groups of literals: a zero flag byte before every eight bytes. With `trailingFlag`
// a full last group is followed by one more zero flag byte, as archives have it.
inline Bytes LiteralGroups(const Bytes& data, bool trailingFlag = false) {
    Bytes out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 8 == 0) out.push_back(0x00);
        out.push_back(data[i]);
    }
    if (trailingFlag && data.size() % 8 == 0) out.push_back(0x00);
    return out;
}

// The two bytes of a match word.
inline Bytes MatchWord(unsigned length, unsigned distance) {
    const unsigned word = (length - 3) << 12 | (distance - 3);
    return {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
}

struct MemberResult {
    bool ok = false;
    Bytes output;
    int32_t produced = 0;
    size_t badBlock = 0;  // index of the bad block when !ok
    BlockFault fault = BlockFault::None;
};

// Decodes a member's blocks the way the extraction drives the decoder: until the produced count
// is at or past originalSize, with CarryHistory after every block.
inline MemberResult DecodeMember(DecodeFn decode, const std::vector<Bytes>& blocks, uint8_t flags,
                                 int32_t originalSize, WorkArea& work) {
    MemberResult r;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Bytes& block = blocks[i];
        uint16_t end = decode(block.data(), static_cast<uint16_t>(block.size()), flags,
                              originalSize, r.produced, work.data(), &r.fault);
        if (end == archive::BadBlock) {
            r.badBlock = i;
            return r;
        }
        Bytes out = work.Output(end);
        r.output.insert(r.output.end(), out.begin(), out.end());
        archive::CarryHistory(work.data());
        if (r.produced >= originalSize) break;
    }
    r.ok = true;
    return r;
}

}  // namespace decodertest

#endif  // QV_TESTS_ARCHIVE_DECODER_TEST_UTIL_H
