// SPDX-License-Identifier: MIT
// The block compressor. Positions are counted from the member's first byte; the window holds the
// bytes from WindowKeep before the current block to two bytes past its end, since a hash of three
// bytes starting near the block's end reads into the next block.
#include "codec/lzss.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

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

    // Empty chains; the first position to enter is `from`.
    void Reset(size_t from = 0) {
        std::fill(head_.begin(), head_.end(), -1);
        std::fill(prev_.begin(), prev_.end(), -1);
        next_ = from;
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
        // Whether 8-byte loads over the longest match stay within the bytes given.
        const bool wide = LittleEndian && pos + WideCompare <= end;
        size_t bestLength = MinMatchLength - 1;
        int32_t candidate = head_[Hash(here)];
        for (int steps = depth_; candidate >= 0 && steps > 0; --steps) {
            const size_t distance = pos - static_cast<size_t>(candidate);
            if (distance > MaxMatchDistance) break;  // chains run from near to far
            if (distance >= MinMatchDistance) {
                const uint8_t* there = window + (static_cast<size_t>(candidate) - base);
                if (there[bestLength] == here[bestLength]) {
                    const size_t length = wide ? CommonLength(there, here, limit)
                                               : CommonLengthBytes(there, here, limit);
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
    static constexpr size_t WideCompare = 24;  // three 8-byte loads cover MaxMatchLength
    static constexpr bool LittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    static_assert(WideCompare >= MaxMatchLength, "");

    // The bytes `a` and `b` have in common from their start, at most `limit`: 8 at a time.
    static size_t CommonLength(const uint8_t* a, const uint8_t* b, size_t limit) {
        size_t length = 0;
        for (; length < limit; length += 8) {
            uint64_t x, y;
            memcpy(&x, a + length, 8);
            memcpy(&y, b + length, 8);
            if (x != y) {
                length += static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;  // little-endian
                break;
            }
        }
        return std::min(length, limit);
    }

    static size_t CommonLengthBytes(const uint8_t* a, const uint8_t* b, size_t limit) {
        size_t length = 0;
        while (length < limit && a[length] == b[length]) ++length;
        return length;
    }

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

Compressor::Compressor(int level, unsigned jobs) : level_(level) {
    if (level < 0 || level > MaxLevel)
        throw std::invalid_argument("compression level out of range");
    if (jobs > 1) {
        matcherJobs_ = jobs;
        pool_ = std::make_unique<Pool>(Levels[level].depth, jobs);
        return;
    }
    matcher_ = std::make_unique<Matcher>(Levels[level].depth);
    window_ = std::make_unique<uint8_t[]>(WindowSize);
    block_.reserve(format::MaxCompressedBlock);
}

Compressor::~Compressor() = default;

void Compressor::Write(const uint8_t* data, size_t size, const BlockSink& sink) {
    if (pool_) {
        const size_t batch = BatchBlocksPerJob * matcherJobs_ * BlockOutputSize;
        while (size > 0) {
            // A batch is compressed once the bytes its last hashes read are here too.
            const uint64_t want = blockStart_ + batch + Lookahead;
            const uint64_t have = inputBase_ + input_.size();
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, want - have));
            input_.insert(input_.end(), data, data + n);
            data += n;
            size -= n;
            if (inputBase_ + input_.size() == want) CompressBatch(false, sink);
        }
        return;
    }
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

void Compressor::Reset() {
    const bool started = pool_ ? inputBase_ + input_.size() > 0 : base_ + filled_ > 0;
    if (!started) return;
    if (matcher_) matcher_->Reset();
    input_.clear();
    inputBase_ = 0;
    base_ = 0;
    filled_ = 0;
    blockStart_ = 0;
}

void Compressor::Finish(const BlockSink& sink) {
    if (pool_) {
        if (inputBase_ + input_.size() > blockStart_) CompressBatch(true, sink);
        input_.clear();
        inputBase_ = 0;
        blockStart_ = 0;
        return;
    }
    while (base_ + filled_ > blockStart_) CompressBlock(true, sink);
    matcher_->Reset();
    base_ = 0;
    filled_ = 0;
    blockStart_ = 0;
}

namespace {

// Encodes the block [blockStart, blockEnd) into `out`: the member's bytes up to `end` lie at
// w[p - base], and every chain entry the block's searches may meet is in `matcher` or entered
// on the way.
template <class Matcher>
void EncodeBlock(const LevelParams& params, Matcher& matcher, const uint8_t* w, uint64_t base,
                 uint64_t end, size_t blockStart, size_t blockEnd, std::vector<uint8_t>& out) {
    BlockBuilder block(out);
    size_t pos = blockStart;
    Match pending;  // a match already found at pos, from the lazy look-ahead
    bool havePending = false;
    while (pos < blockEnd) {
        Match m = havePending ? pending : Match{};
        if (!havePending && params.depth > 0) m = matcher.Find(w, base, end, pos, blockEnd - pos);
        havePending = false;
        if (m.length >= MinMatchLength && params.lazy && m.length < MaxMatchLength &&
            pos + 1 < blockEnd) {
            const Match next = matcher.Find(w, base, end, pos + 1, blockEnd - pos - 1);
            if (next.length > m.length) {
                block.Literal(w[pos - base]);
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
            block.Literal(w[pos - base]);
            ++pos;
        }
    }
    block.Finish();
}

}  // namespace

void Compressor::CompressBlock(bool last, const BlockSink& sink) {
    const uint64_t end = last ? base_ + filled_ : blockStart_ + BlockOutputSize + Lookahead;
    const size_t blockStart = static_cast<size_t>(blockStart_);
    const size_t blockEnd =
        static_cast<size_t>(std::min<uint64_t>(base_ + filled_, blockStart_ + BlockOutputSize));
    EncodeBlock(Levels[level_], *matcher_, window_.get(), base_, end, blockStart, blockEnd, block_);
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

// Threads that take the blocks of a batch, each with hash chains of its own; the calling thread
// takes blocks too, as job 0.
class Compressor::Pool {
  public:
    Pool(int depth, unsigned jobs) {
        for (unsigned i = 0; i < jobs; ++i) matchers_.push_back(std::make_unique<Matcher>(depth));
        try {
            for (unsigned i = 1; i < jobs; ++i) threads_.emplace_back([this, i] { Work(i); });
        } catch (const std::system_error&) {
            // Fewer threads than asked: the output is the same, only slower.
        }
    }

    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Runs task(matcher, i) for every i below count, on all jobs; rethrows a task's exception.
    // A single block (a small member, a member's end) stays on the calling thread: waking the
    // others would cost more than it gives.
    void Run(size_t count, std::function<void(Matcher&, size_t)> task) {
        if (count <= 1 || threads_.empty()) {
            for (size_t i = 0; i < count; ++i) task(*matchers_[0], i);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = std::move(task);
            count_ = count;
            next_ = 0;
            busy_ = threads_.size();
            error_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        Take(*matchers_[0]);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        task_ = nullptr;
        if (error_) std::rethrow_exception(error_);
    }

  private:
    void Work(unsigned index) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
            }
            Take(*matchers_[index]);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    // Takes the batch's blocks one after the other until none is left.
    void Take(Matcher& matcher) {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (next_ >= count_) return;
                i = next_++;
            }
            try {
                task_(matcher, i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = std::current_exception();
                next_ = count_;
            }
        }
    }

    std::vector<std::unique_ptr<Matcher>> matchers_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::function<void(Matcher&, size_t)> task_;
    size_t count_ = 0, next_ = 0, busy_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
};

// Compresses the batch's blocks (all that are left when `last`), then hands them to `sink` in
// order and keeps the history the next batch's first block may reach.
void Compressor::CompressBatch(bool last, const BlockSink& sink) {
    const uint64_t total = inputBase_ + input_.size();
    size_t count =
        static_cast<size_t>((total - blockStart_ + BlockOutputSize - 1) / BlockOutputSize);
    if (!last) count = std::min(count, BatchBlocksPerJob * matcherJobs_);
    // Room for every block's output made here, on the calling thread: the jobs allocate nothing
    // (the library's allocations all come from the caller's allocator, on the caller's thread).
    if (outputs_.size() < count) {
        outputs_.resize(count);
        for (std::vector<uint8_t>& out : outputs_) out.reserve(format::MaxCompressedBlock);
    }
    const LevelParams params = Levels[level_];
    const uint64_t first = blockStart_;
    pool_->Run(count, [&](Matcher& matcher, size_t i) {
        const uint64_t start = first + i * BlockOutputSize;
        const uint64_t stop = std::min<uint64_t>(total, start + BlockOutputSize);
        // As the one-job path has it: the hashes of the block's last bytes read two bytes into
        // the next block, or up to the member's end.
        const uint64_t end = std::min<uint64_t>(total, stop + Lookahead);
        // Every position a match of this block may reach, and nothing before: a search meets
        // the same candidates in the same order as with the chains of all earlier blocks.
        const uint64_t from = start > MaxMatchDistance ? start - MaxMatchDistance : 0;
        matcher.Reset(static_cast<size_t>(from));
        EncodeBlock(params, matcher, input_.data(), inputBase_, end, static_cast<size_t>(start),
                    static_cast<size_t>(stop), outputs_[i]);
    });
    for (size_t i = 0; i < count; ++i) sink(outputs_[i].data(), outputs_[i].size());
    blockStart_ = std::min<uint64_t>(total, first + count * BlockOutputSize);
    const uint64_t keep = blockStart_ > MaxMatchDistance ? blockStart_ - MaxMatchDistance : 0;
    if (keep > inputBase_) {
        input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(keep - inputBase_));
        inputBase_ = keep;
    }
}

}  // namespace qv::lzss
