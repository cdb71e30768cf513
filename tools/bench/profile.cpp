// SPDX-License-Identifier: MIT
// qvprofile: decodes one content class's member many times with one decoder, for profilers.
// The decoding runs in DecodeRounds alone, so a profiler can count just that function, e.g.
//   valgrind --tool=callgrind --branch-sim=yes --toggle-collect='*DecodeRounds*'
//       build/bin/qvprofile executables Ssse3 3
// It prints the class's items (literals and matches) and, natively, the time per item and per
// output byte, so that instruction and branch counts can be read per item.
//
// Usage: qvprofile CLASS DECODER [ROUNDS]
//   CLASS    executables, text, random or repeats
//   DECODER  Portable, Ssse3 (the group loop), TwoPhase, TwoPhaseTableCount or reference
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/decoder.h"
#include "codec/decoder_paths.h"
#include "codec/format.h"
#include "tools/bench/content.h"
#include "tools/reference/reference_decoder.h"

namespace {

using DecodeFunction = decltype(&archive::DecodeBlock);

// Decodes the member `rounds` times; returns the produced count of the last round (so that the
// work is not optimised away) or -1 when a block is bad.
__attribute__((noinline)) int64_t DecodeRounds(DecodeFunction decode, const bench::Content& c,
                                               uint8_t* work, int rounds) {
    int32_t produced = 0;
    const auto total = static_cast<int32_t>(c.data.size());
    for (int r = 0; r < rounds; ++r) {
        produced = 0;
        for (const bench::Bytes& block : c.blocks) {
            const uint16_t end = decode(block.data(), static_cast<uint16_t>(block.size()),
                                        format::FlagCompressed, total, produced, work, nullptr);
            if (end == format::BadBlock) return -1;
            archive::CarryHistory(work);
        }
    }
    return produced;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: qvprofile CLASS Portable|Ssse3|TwoPhase|TwoPhaseTableCount|reference "
                     "[ROUNDS]\n");
        return 2;
    }
    const std::string name = argv[1], decoder = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
    const bench::Content* content = nullptr;
    for (const bench::Content& c : bench::Classes()) {
        if (c.name == name) content = &c;
    }
    if (content == nullptr) {
        std::fprintf(stderr, "qvprofile: no class %s\n", name.c_str());
        return 2;
    }
    DecodeFunction decode = archive::DecodeBlock;
    if (decoder == "reference") {
        decode = reference::DecodeBlock;
    } else {
        bool known = false;
        for (auto path :
             {archive::DecoderPath::Portable, archive::DecoderPath::Ssse3,
              archive::DecoderPath::TwoPhase, archive::DecoderPath::TwoPhaseTableCount}) {
            if (decoder != archive::DecoderPathName(path)) continue;
            known = true;
            if (!archive::SelectDecoderPath(path)) {
                std::fprintf(stderr, "qvprofile: %s is not available here\n", decoder.c_str());
                return 2;
            }
        }
        if (!known) {
            std::fprintf(stderr, "qvprofile: no decoder %s\n", decoder.c_str());
            return 2;
        }
    }
    std::vector<uint8_t> work(format::WorkBufferSize);
    const auto start = std::chrono::steady_clock::now();
    const int64_t produced = DecodeRounds(decode, *content, work.data(), rounds);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (produced != static_cast<int64_t>(content->data.size())) {
        std::fprintf(stderr, "qvprofile: decoding failed\n");
        return 1;
    }
    const bench::ItemCount n = bench::CountItems(*content);
    const double items = static_cast<double>(n.literals + n.matches) * rounds;
    std::printf("%s (%s), %s, %d rounds: %llu literals, %llu matches, %llu flag bytes per round\n",
                name.c_str(), content->origin.c_str(), decoder.c_str(), rounds,
                static_cast<unsigned long long>(n.literals),
                static_cast<unsigned long long>(n.matches),
                static_cast<unsigned long long>(n.flagBytes));
    const auto share = [](uint64_t part, uint64_t whole) {
        return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    };
    std::printf(
        "matches by distance: %.1f %% below 8, %.1f %% 8 to 15, %.1f %% 16 to 31, "
        "%.1f %% 32 to 63, %.1f %% 64 or more\n",
        share(n.byDistance[0], n.matches), share(n.byDistance[1], n.matches),
        share(n.byDistance[2], n.matches), share(n.byDistance[3], n.matches),
        share(n.byDistance[4], n.matches));
    std::printf("matches by length: %.1f %% at most 8, %.1f %% 9 to 16, %.1f %% 17 or 18\n",
                share(n.byLength[0], n.matches), share(n.byLength[1], n.matches),
                share(n.byLength[2], n.matches));
    std::printf("flag bytes by their matches (0 to 8), %%:");
    for (uint64_t count : n.byMatchesInGroup) std::printf(" %.1f", share(count, n.flagBytes));
    std::printf("\n");
    std::printf("%.2f ns per item, %.0f MB/s of output\n", seconds * 1e9 / items,
                static_cast<double>(content->data.size()) * rounds / seconds / 1e6);
    return 0;
}
