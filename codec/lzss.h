// SPDX-License-Identifier: MIT
// The block compressor: a greedy or lazy LZSS matcher over hash chains of three-byte prefixes,
// fed a member's bytes in pieces of any size. The library's writer and the tools' writer share
// it.
//
// It writes compressed blocks as the format wants them: every block but a member's last decodes
// to exactly BlockOutputSize bytes, no match crosses a block's end, a match reaches back at most
// MaxMatchDistance bytes and never before the member's first byte, the unused bits of a block's
// last flag byte are 0, and a block whose last group is full ends with one extra zero flag byte.
// Memory is fixed: a window of the last history and one block, and the hash chains.
//
// With several jobs, the blocks of a member are compressed in parallel on that many threads,
// each from the raw bytes before it as far back as a match may reach: a block's items depend on
// those bytes and its own alone, so the output is the same byte for byte whatever the number of
// jobs. The calling thread reads ahead, up to BlocksInFlightPerJob blocks per job in flight, and
// hands the finished blocks on in order as soon as the next one in order is done. Memory then
// holds those blocks' input and output and a set of hash chains per job (about 480 KiB per job).
#ifndef QV_CODEC_LZSS_H
#define QV_CODEC_LZSS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "codec/format.h"

namespace qv::lzss {

// Compression effort: 0 writes literals only; 1 is a fast greedy search; higher levels search
// deeper hash chains and, from DefaultLevel on, look one position ahead (lazy matching).
// MaxLevel tries every candidate in the window.
constexpr int DefaultLevel = 6;
constexpr int MaxLevel = 9;

// Receives one finished block's bytes (without the block's length).
using BlockSink = std::function<void(const uint8_t* block, size_t size)>;

// Blocks in flight (being read, compressed or waiting to go out in order) per job.
constexpr size_t BlocksInFlightPerJob = 8;

class Compressor {
  public:
    // `level` in 0..MaxLevel; throws std::invalid_argument otherwise. With `jobs` above 1, that
    // many threads compress and the calling thread feeds them; 0 counts as 1.
    explicit Compressor(int level, unsigned jobs = 1);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Takes the member's next bytes; every block that is complete goes to `sink`.
    void Write(const uint8_t* data, size_t size, const BlockSink& sink);
    // The member ends: its last block, if any, goes to `sink` (an empty member has none). The
    // compressor then starts a new member.
    void Finish(const BlockSink& sink);
    // Drops the member in progress, if any: the compressor starts a new member.
    void Reset();

  private:
    class Matcher;
    class Pool;
    void CompressBlock(bool last, const BlockSink& sink);

    int level_;
    std::unique_ptr<Pool> pool_;  // several jobs
    // One job: the matcher and its window of the member's bytes.
    std::unique_ptr<Matcher> matcher_;
    std::unique_ptr<uint8_t[]> window_;
    uint64_t base_ = 0;        // member position of window_[0]
    size_t filled_ = 0;        // bytes in window_
    uint64_t blockStart_ = 0;  // member position of the block to compress next
    std::vector<uint8_t> block_;
};

// The packed size of `size` bytes in stored blocks of MaxStoredBlock bytes.
constexpr uint64_t StoredPackedSize(uint64_t size) {
    return size + format::BlockFramingSize *
                      ((size + format::MaxStoredBlock - 1) / format::MaxStoredBlock);
}

}  // namespace qv::lzss

#endif  // QV_CODEC_LZSS_H
