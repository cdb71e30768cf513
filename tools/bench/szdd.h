// SPDX-License-Identifier: MIT
// A small writer of SZDD files (the format that libmspack's SZDD decompressor reads) and that
// decompressor run from memory, so that the benchmarks can set our decoder beside another LZSS
// decoder on the same content.
//
// SZDD: a 14-byte header ("SZDD" 88 F0 27 33, 'A', the missing last character, the 32-bit
// length of the data), then LZSS over a ring of 4096 bytes filled with spaces, written from
// position 4096 - 16 on: a control byte whose bits, lowest first, mark eight items as literal (1)
// or match (0); a match is two bytes naming an absolute ring position (12 bits, the second byte's
// high half above the first byte) and a length - 3 (the second byte's low half).
#ifndef QV_TOOLS_BENCH_SZDD_H
#define QV_TOOLS_BENCH_SZDD_H

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace szdd {

std::vector<uint8_t> Compress(std::span<const uint8_t> data);

// Decompresses one SZDD image held in memory, again and again, into a buffer of its own.
class Decompressor {
  public:
    Decompressor();
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // The decompressed bytes, or an empty vector when libmspack rejects the image.
    const std::vector<uint8_t>& Run(const std::vector<uint8_t>& image);

    struct State;  // libmspack's callbacks reach it through their system pointer

  private:
    std::unique_ptr<State> state_;
};

}  // namespace szdd

#endif  // QV_TOOLS_BENCH_SZDD_H
