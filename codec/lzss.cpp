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
#include <system_error>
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
    int depth;         // chain links followed per search
    size_t lazyBelow;  // a match shorter than this has the next position tried before it is taken
    size_t good;       // ... and from this length on, that try follows a quarter of the links
};

constexpr size_t NoLazy = 0, NoCut = MaxMatchLength + 1;
constexpr LevelParams Levels[MaxLevel + 1] = {
    {0, NoLazy, NoCut},
    {4, NoLazy, NoCut},
    {8, NoLazy, NoCut},
    {16, NoLazy, NoCut},
    {32, NoLazy, NoCut},
    {64, NoLazy, NoCut},
    {32, 8, 6},
    {128, MaxMatchLength, NoCut},
    {512, MaxMatchLength, NoCut},
    {4096, MaxMatchLength, NoCut},
};

struct Match {
    size_t length = 0;
    size_t distance = 0;
};

// Collects one block's items into groups of a flag byte and up to eight items.
class BlockBuilder {
  public:
    // `bytes` takes room for the longest block at once: the items are then stored without a
    // check each.
    explicit BlockBuilder(std::vector<uint8_t>& bytes) : bytes_(bytes) {
        bytes_.resize(format::MaxCompressedBlock);
        out_ = bytes_.data();
    }

    void Literal(uint8_t byte) {
        OpenItem();
        out_[size_++] = byte;
    }

    void MatchItem(size_t length, size_t distance) {
        OpenItem();
        out_[flagIndex_] |= static_cast<uint8_t>(format::MatchBit >> (items_ - 1));
        const uint16_t word = static_cast<uint16_t>(
            (length - MinMatchLength) << format::MatchLengthShift | (distance - MinMatchDistance));
        out_[size_++] = static_cast<uint8_t>(word & 0xFF);
        out_[size_++] = static_cast<uint8_t>(word >> 8);
    }

    // The unused bits of the last flag byte are already 0; a full last group gets one more zero
    // flag byte.
    void Finish() {
        if (items_ == format::GroupItems) out_[size_++] = 0;
        bytes_.resize(size_);
    }

  private:
    void OpenItem() {
        if (items_ == format::GroupItems || size_ == 0) {
            flagIndex_ = size_;
            out_[size_++] = 0;
            items_ = 0;
        }
        ++items_;
    }

    std::vector<uint8_t>& bytes_;
    uint8_t* out_;
    size_t size_ = 0;
    size_t flagIndex_ = 0;
    uint32_t items_ = 0;  // items in the open group
};

}  // namespace

class Compressor::Matcher {
  public:
    explicit Matcher(int depth) : depth_(depth), head_(HashSize, Empty), prev_(ChainSize, Empty) {}

    // Empty chains; the first position to enter is `from`.
    void Reset(size_t from = 0) {
        std::fill(head_.begin(), head_.end(), Empty);
        std::fill(prev_.begin(), prev_.end(), Empty);
        next_ = from;
    }

    // Chains for a block of `member` whose matches reach back to `from`, at or behind the
    // blocks this matcher did before in that member: those chains go on (what they hold from
    // before `from` lies too far back to be met), other members' are emptied.
    void Continue(uint64_t member, size_t from) {
        if (member != member_) {
            Reset(from);
            member_ = member;
        } else if (next_ < from) {
            next_ = from;
        }
    }

    // The longest match at `pos` of at most `limit` bytes (length 0 when there is none of at
    // least MinMatchLength), following at most `depth` links (the level's when negative). The
    // member's bytes up to `end` lie at window[p - base]. Every position before `pos` is entered
    // in the chains first.
    Match Find(const uint8_t* window, uint64_t base, uint64_t end, size_t pos, size_t limit,
               int depth = -1) {
        InsertUpTo(window, base, end, pos);
        Match best;
        if (limit < MinMatchLength || pos + MinMatchLength > end) return best;
        limit = std::min<size_t>(limit, MaxMatchLength);
        const uint8_t* here = window + (pos - base);
        // Whether 8-byte loads over the longest match stay within the bytes given.
        const bool wide = LittleEndian && pos + WideCompare <= end;
        size_t bestLength = MinMatchLength - 1;
        int32_t candidate = head_[Hash(here)];
        // The next search, at the next position or the lazy look-ahead, starts there.
        if (pos + MinMatchLength + 1 <= end) __builtin_prefetch(&head_[Hash(here + 1)]);
        for (int steps = depth < 0 ? depth_ : depth; steps > 0; --steps) {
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
    // An empty link: as a position it lies 2^31 before any, too far back for a match, so a walk
    // along a chain ends at it without a test of its own.
    static constexpr int32_t Empty = INT32_MIN;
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
    size_t next_ = 0;                 // first position not yet in the chains
    uint64_t member_ = ~uint64_t{0};  // the member the chains are of, for Continue
};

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
        if (m.length >= MinMatchLength && m.length < params.lazyBelow && pos + 1 < blockEnd) {
            // A good match already: the next position is searched less deeply.
            const int depth = m.length >= params.good ? params.depth / 4 : params.depth;
            const Match next = matcher.Find(w, base, end, pos + 1, blockEnd - pos - 1, depth);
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

// Several jobs: a pipeline of blocks. The calling thread copies the member's bytes into a ring
// of slots, one block each with the MaxMatchDistance bytes before it, and hands every full slot
// to the workers; they take the slots in order, each with hash chains of its own; the calling
// thread hands the finished blocks to the sink in order, as soon as the next one in order is
// done, and waits only when every slot is in flight. A worker's blocks of one member come in
// increasing order, so its chains go on from one block to its next: the entries before a
// block's reach are never met (a search stops at the first candidate too far back), and those
// within it are the ones a fresh set of chains would hold.
class Compressor::Pool {
  public:
    Pool(const LevelParams& params, unsigned jobs) : params_(params) {
        // The calling thread's matcher, for a member of one block, is the last.
        for (unsigned i = 0; i <= jobs; ++i)
            matchers_.push_back(std::make_unique<Matcher>(params.depth));
        slots_.resize(std::max<size_t>(2, BlocksInFlightPerJob * jobs));
        for (Slot& slot : slots_) {
            slot.input = std::make_unique<uint8_t[]>(SlotInputSize);
            slot.output.reserve(format::MaxCompressedBlock);
        }
        threads_.reserve(jobs);  // a thread started is never moved
        try {
            for (unsigned i = 0; i < jobs; ++i)
                threads_.emplace_back([this, i] { Work(*matchers_[i]); });
        } catch (const std::system_error&) {
            // Fewer threads than asked: the output is the same, only slower.
        }
        if (threads_.empty())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread for the compressor");
    }

    ~Pool() {
        Drop();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    void Write(const uint8_t* data, size_t size, const BlockSink& sink) {
        while (size > 0) {
            Slot& slot = Filling(sink);
            // A block goes out once the bytes its last hashes read are here too.
            const size_t want = static_cast<size_t>(slot.start - slot.from) + BlockOutputSize +
                                Lookahead - slot.size;
            const size_t n = std::min(size, want);
            memcpy(slot.input.get() + slot.size, data, n);
            slot.size += n;
            taken_ += n;
            data += n;
            size -= n;
            if (n == want)
                Submit(slot, slot.start + BlockOutputSize,
                       slot.start + BlockOutputSize + Lookahead);
            Emit(sink, false);
        }
    }

    void Finish(const BlockSink& sink) {
        while (taken_ > blockStart_) {
            Slot& slot = Filling(sink);
            const uint64_t stop = std::min<uint64_t>(taken_, slot.start + BlockOutputSize);
            const uint64_t end = std::min<uint64_t>(taken_, stop + Lookahead);
            if (emitted_ == submitted_ && stop == taken_) {
                // A member's only block left and nothing in flight: waking a worker would cost
                // more than it gives.
                slot.stop = stop;
                slot.end = end;
                Encode(*matchers_.back(), slot);
                sink(slot.output.data(), slot.output.size());
                break;
            }
            Submit(slot, stop, end);
        }
        Emit(sink, true);
        Drop();
    }

    // Drops the member in progress: what is in flight is finished and thrown away.
    void Drop() {
        std::unique_lock<std::mutex> lock(mutex_);
        next_ = submitted_;  // what no worker has taken yet is not done at all
        idle_.wait(lock, [this] { return running_ == 0; });
        emitted_ = submitted_;
        filling_ = false;
        blockStart_ = taken_ = 0;
        ++member_;
    }

  private:
    static constexpr size_t SlotInputSize = MaxMatchDistance + BlockOutputSize + Lookahead;
    static constexpr uint64_t BlocksPerTake = 4;  // neighbouring blocks a job takes at most

    struct Slot {
        std::unique_ptr<uint8_t[]> input;  // the member's bytes from `from` on
        size_t size = 0;
        uint64_t from = 0, start = 0, stop = 0, end = 0;
        uint64_t member = 0;
        std::vector<uint8_t> output;
        bool done = false;
    };

    Slot& At(uint64_t block) { return slots_[static_cast<size_t>(block % slots_.size())]; }

    // The slot being filled; a new one starts with the bytes its block's matches may reach,
    // once the oldest in flight has gone out if every slot is taken.
    Slot& Filling(const BlockSink& sink) {
        if (filling_) return At(submitted_);
        while (submitted_ - emitted_ >= slots_.size()) Emit(sink, true, 1);
        Slot& slot = At(submitted_);
        slot.start = blockStart_;
        slot.from = blockStart_ > MaxMatchDistance ? blockStart_ - MaxMatchDistance : 0;
        slot.size = 0;
        slot.member = member_;
        if (blockStart_ > 0) {
            // The previous slot holds these bytes, up to the two its last hashes read.
            const Slot& before = At(submitted_ - 1);
            slot.size = static_cast<size_t>(taken_ - slot.from);
            memcpy(slot.input.get(), before.input.get() + (slot.from - before.from), slot.size);
        }
        filling_ = true;
        return slot;
    }

    void Submit(Slot& slot, uint64_t stop, uint64_t end) {
        slot.stop = stop;
        slot.end = end;
        blockStart_ = stop;
        filling_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.done = false;
            ++submitted_;
        }
        work_.notify_one();
    }

    // Hands the finished blocks to the sink in order: those done already, or, when `wait`, up
    // to `count` of them (all when 0) waiting for each.
    void Emit(const BlockSink& sink, bool wait, uint64_t count = 0) {
        const uint64_t until = count == 0 ? submitted_ : std::min(submitted_, emitted_ + count);
        while (emitted_ < until) {
            Slot& slot = At(emitted_);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!slot.done) {
                    if (!wait) return;
                    waiting_ = true;
                    done_.wait(lock, [&] { return slot.done; });
                    waiting_ = false;
                }
            }
            ++emitted_;
            sink(slot.output.data(), slot.output.size());
        }
    }

    void Encode(Matcher& matcher, Slot& slot) {
        matcher.Continue(slot.member, static_cast<size_t>(slot.from));
        EncodeBlock(params_, matcher, slot.input.get(), slot.from, slot.end,
                    static_cast<size_t>(slot.start), static_cast<size_t>(slot.stop), slot.output);
    }

    void Work(Matcher& matcher) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || next_ < submitted_; });
            if (stop_) return;
            // Neighbouring blocks where there are enough for every job: the chains of one go on
            // into the next, instead of being made again from the bytes before it.
            const uint64_t first = next_;
            const uint64_t count =
                std::clamp<uint64_t>((submitted_ - next_) / threads_.size(), 1, BlocksPerTake);
            next_ += count;
            ++running_;
            for (uint64_t i = first; i < first + count; ++i) {
                lock.unlock();
                Encode(matcher, At(i));
                lock.lock();
                At(i).done = true;
                if (waiting_) done_.notify_one();
            }
            if (--running_ == 0) idle_.notify_all();
        }
    }

    const LevelParams params_;
    std::vector<std::unique_ptr<Matcher>> matchers_;
    std::vector<Slot> slots_;  // slot i % size holds block i of the run
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_, done_, idle_;
    // Blocks counted over the writer's life: handed to the workers, taken by one, gone out.
    uint64_t submitted_ = 0, next_ = 0, emitted_ = 0;
    size_t running_ = 0;
    bool waiting_ = false, stop_ = false;
    // The calling thread's side: the member's bytes taken, where the next slot's block starts.
    uint64_t taken_ = 0, blockStart_ = 0, member_ = 0;
    bool filling_ = false;
};

Compressor::Compressor(int level, unsigned jobs) : level_(level) {
    if (level < 0 || level > MaxLevel)
        throw std::invalid_argument("compression level out of range");
    if (jobs > 1) {
        try {
            pool_ = std::make_unique<Pool>(Levels[level], jobs);
            return;
        } catch (const std::system_error&) {
            // No thread at all: the calling thread compresses, with the same output.
        }
    }
    matcher_ = std::make_unique<Matcher>(Levels[level].depth);
    window_ = std::make_unique<uint8_t[]>(WindowSize);
    block_.reserve(format::MaxCompressedBlock);
}

Compressor::~Compressor() = default;

void Compressor::Write(const uint8_t* data, size_t size, const BlockSink& sink) {
    if (pool_) {
        pool_->Write(data, size, sink);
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
    if (pool_) {
        pool_->Drop();
        return;
    }
    if (base_ + filled_ == 0) return;
    matcher_->Reset();
    base_ = 0;
    filled_ = 0;
    blockStart_ = 0;
}

void Compressor::Finish(const BlockSink& sink) {
    if (pool_) {
        pool_->Finish(sink);
        return;
    }
    while (base_ + filled_ > blockStart_) CompressBlock(true, sink);
    matcher_->Reset();
    base_ = 0;
    filled_ = 0;
    blockStart_ = 0;
}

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

}  // namespace qv::lzss
