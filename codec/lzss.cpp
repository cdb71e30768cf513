// SPDX-License-Identifier: MIT
// The block compressor. Positions are counted from the member's first byte; the window holds the
// bytes from WindowKeep before the current block to two bytes past its end, since a hash of three
// bytes starting near the block's end reads into the next block.
#include "codec/lzss.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace qv::lzss {
namespace {

using format::BlockOutputSize;
using format::HistorySize;
using format::MaxMatchDistance;
using format::MaxMatchLength;
using format::MinMatchDistance;
using format::MinMatchLength;

constexpr int HashBits = 15;
constexpr uint32_t HashSize = 1u << HashBits;
constexpr uint32_t ChainSize = 8192;  // a power of two above MaxMatchDistance
constexpr uint32_t ChainMask = ChainSize - 1;
constexpr size_t WindowKeep = ChainSize;  // bytes kept in front of the block being compressed
constexpr size_t Lookahead = MinMatchLength - 1;
constexpr size_t WindowSize = WindowKeep + BlockOutputSize + Lookahead;
static_assert(ChainSize > MaxMatchDistance, "a chain link lives as long as its window");
static_assert(WindowKeep >= MaxMatchDistance, "every candidate lies in the window");
static_assert(MaxMatchDistance + 2 == HistorySize, "the reader carries two bytes more");

struct LevelParams {
    int depth;  // chain links followed per search
    bool lazy;  // try the next position before taking a match
};

constexpr LevelParams Levels[MaxLevel + 1] = {
    {0, false},  {4, false}, {8, false},  {16, false}, {32, false},
    {64, false}, {32, true}, {128, true}, {512, true}, {4096, true},
};

struct Match {
    size_t length = 0;
    size_t distance = 0;
};

// Collects one block's items into groups of a flag byte and up to eight items.
class BlockBuilder {
  public:
    explicit BlockBuilder(std::vector<uint8_t>& bytes) : bytes_(bytes) { bytes_.clear(); }

    void Literal(uint8_t byte) {
        OpenItem();
        bytes_.push_back(byte);
    }

    void MatchItem(size_t length, size_t distance) {
        OpenItem();
        bytes_[flagIndex_] |= static_cast<uint8_t>(format::MatchBit >> (items_ - 1));
        const uint16_t word = static_cast<uint16_t>(
            (length - MinMatchLength) << format::MatchLengthShift | (distance - MinMatchDistance));
        bytes_.push_back(static_cast<uint8_t>(word & 0xFF));
        bytes_.push_back(static_cast<uint8_t>(word >> 8));
    }

    // The unused bits of the last flag byte are already 0; a full last group gets one more zero
    // flag byte.
    void Finish() {
        if (items_ == format::GroupItems) bytes_.push_back(0);
    }

  private:
    void OpenItem() {
        if (bytes_.empty() || items_ == format::GroupItems) {
            flagIndex_ = bytes_.size();
            bytes_.push_back(0);
            items_ = 0;
        }
        ++items_;
    }

    std::vector<uint8_t>& bytes_;
    size_t flagIndex_ = 0;
    uint32_t items_ = 0;  // items in the open group
};

}  // namespace

class Compressor::Matcher {
  public:
    explicit Matcher(int depth) : depth_(depth), head_(HashSize, -1), prev_(ChainSize, -1) {}

    void Reset() {
        std::fill(head_.begin(), head_.end(), -1);
        std::fill(prev_.begin(), prev_.end(), -1);
        next_ = 0;
    }

    // The longest match at `pos` of at most `limit` bytes (length 0 when there is none of at
    // least MinMatchLength). The member's bytes up to `end` lie at window[p - base]. Every
    // position before `pos` is entered in the chains first.
    Match Find(const uint8_t* window, uint64_t base, uint64_t end, size_t pos, size_t limit) {
        InsertUpTo(window, base, end, pos);
        Match best;
        if (limit < MinMatchLength || pos + MinMatchLength > end) return best;
        limit = std::min<size_t>(limit, MaxMatchLength);
        const uint8_t* here = window + (pos - base);
        size_t bestLength = MinMatchLength - 1;
        int32_t candidate = head_[Hash(here)];
        for (int steps = depth_; candidate >= 0 && steps > 0; --steps) {
            const size_t distance = pos - static_cast<size_t>(candidate);
            if (distance > MaxMatchDistance) break;  // chains run from near to far
            if (distance >= MinMatchDistance) {
                const uint8_t* there = window + (static_cast<size_t>(candidate) - base);
                if (there[bestLength] == here[bestLength]) {
                    size_t length = 0;
                    while (length < limit && there[length] == here[length]) ++length;
                    if (length > bestLength) {
                        bestLength = length;
                        best = {length, distance};
                        if (length == limit) break;
                    }
                }
            }
            candidate = prev_[static_cast<uint32_t>(candidate) & ChainMask];
        }
        return best;
    }

  private:
    static uint32_t Hash(const uint8_t* p) {
        const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                           static_cast<uint32_t>(p[2]) << 16;
        return (v * 2654435761u) >> (32 - HashBits);
    }

    void InsertUpTo(const uint8_t* window, uint64_t base, uint64_t end, size_t pos) {
        const size_t last = static_cast<size_t>(std::min<uint64_t>(pos, end >= 2 ? end - 2 : 0));
        for (; next_ < last; ++next_) {
            const uint32_t h = Hash(window + (next_ - base));
            prev_[next_ & ChainMask] = head_[h];
            head_[h] = static_cast<int32_t>(next_);
        }
        if (next_ < pos) next_ = pos;  // the last two bytes start no three-byte prefix
    }

    int depth_;
    std::vector<int32_t> head_;
    std::vector<int32_t> prev_;
    size_t next_ = 0;  // first position not yet in the chains
};

Compressor::Compressor(int level) : level_(level) {
    if (level < 0 || level > MaxLevel)
        throw std::invalid_argument("compression level out of range");
    matcher_ = std::make_unique<Matcher>(Levels[level].depth);
    window_ = std::make_unique<uint8_t[]>(WindowSize);
    block_.reserve(format::MaxCompressedBlock);
}

Compressor::~Compressor() = default;

void Compressor::Write(const uint8_t* data, size_t size, const BlockSink& sink) {
    while (size > 0) {
        const size_t n = std::min(size, WindowSize - filled_);
        memcpy(window_.get() + filled_, data, n);
        filled_ += n;
        data += n;
        size -= n;
        // A block is compressed once the bytes its last hashes read are here too.
        if (base_ + filled_ >= blockStart_ + BlockOutputSize + Lookahead)
            CompressBlock(false, sink);
    }
}

void Compressor::Finish(const BlockSink& sink) {
    while (base_ + filled_ > blockStart_) CompressBlock(true, sink);
    matcher_->Reset();
    base_ = 0;
    filled_ = 0;
    blockStart_ = 0;
}

void Compressor::CompressBlock(bool last, const BlockSink& sink) {
    const LevelParams params = Levels[level_];
    const uint64_t end = last ? base_ + filled_ : blockStart_ + BlockOutputSize + Lookahead;
    const size_t blockStart = static_cast<size_t>(blockStart_);
    const size_t blockEnd =
        static_cast<size_t>(std::min<uint64_t>(base_ + filled_, blockStart_ + BlockOutputSize));
    const uint8_t* w = window_.get();
    BlockBuilder block(block_);
    size_t pos = blockStart;
    Match pending;  // a match already found at pos, from the lazy look-ahead
    bool havePending = false;
    while (pos < blockEnd) {
        Match m = havePending ? pending : Match{};
        if (!havePending && params.depth > 0)
            m = matcher_->Find(w, base_, end, pos, blockEnd - pos);
        havePending = false;
        if (m.length >= MinMatchLength && params.lazy && m.length < MaxMatchLength &&
            pos + 1 < blockEnd) {
            const Match next = matcher_->Find(w, base_, end, pos + 1, blockEnd - pos - 1);
            if (next.length > m.length) {
                block.Literal(w[pos - base_]);
                ++pos;
                pending = next;
                havePending = true;
                continue;
            }
        }
        if (m.length >= MinMatchLength) {
            block.MatchItem(m.length, m.distance);
            pos += m.length;
        } else {
            block.Literal(w[pos - base_]);
            ++pos;
        }
    }
    block.Finish();
    sink(block_.data(), block_.size());

    // The next block; keep WindowKeep bytes in front of it.
    blockStart_ = blockEnd;
    if (blockStart_ > base_ + WindowKeep) {
        const size_t drop = static_cast<size_t>(blockStart_ - WindowKeep - base_);
        memmove(window_.get(), window_.get() + drop, filled_ - drop);
        filled_ -= drop;
        base_ += drop;
    }
}

}  // namespace qv::lzss
