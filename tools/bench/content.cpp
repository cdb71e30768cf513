// SPDX-License-Identifier: MIT
#include "tools/bench/content.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>

#include "codec/format.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

const char* const WineDllDir = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";

// Windows executables: whole DLLs in name order up to ClassSize bytes.
Bytes Executables(std::string* origin) {
    std::vector<fs::path> dlls;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(WineDllDir, error)) {
        if (entry.path().extension() == ".dll") dlls.push_back(entry.path());
    }
    std::sort(dlls.begin(), dlls.end());
    Bytes all;
    for (const auto& dll : dlls) {
        if (all.size() >= ClassSize) break;
        FILE* f = std::fopen(dll.c_str(), "rb");
        if (f == nullptr) continue;
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            all.insert(all.end(), buffer, buffer + n);
        std::fclose(f);
    }
    if (all.size() >= ClassSize) {
        all.resize(ClassSize);
        *origin = "wine DLLs";
        return all;
    }
    *origin = "writer corpus";
    return writer::MakeCorpus(writer::Kind::Executable, ClassSize);
}

}  // namespace

const std::vector<Content>& Classes() {
    static const std::vector<Content> classes = [] {
        std::vector<Content> all(4);
        all[0].name = "executables";
        all[0].data = Executables(&all[0].origin);
        const std::pair<const char*, writer::Kind> generated[] = {
            {"text", writer::Kind::Text},
            {"random", writer::Kind::Random},
            {"repeats", writer::Kind::Repeats}};
        for (int i = 0; i < 3; ++i) {
            all[i + 1].name = generated[i].first;
            all[i + 1].origin = "writer corpus";
            all[i + 1].data = writer::MakeCorpus(generated[i].second, ClassSize, 5);
        }
        for (Content& c : all) {
            const writer::Blocks blocks = writer::CompressBlocks(c.data);
            c.blocks.assign(blocks.begin(), blocks.end());
        }
        return all;
    }();
    return classes;
}

ItemCount CountItems(const Content& c) {
    ItemCount n;
    size_t left = c.data.size();
    for (const Bytes& block : c.blocks) {
        size_t want = std::min<size_t>(left, format::BlockOutputSize);
        left -= want;
        size_t in = 0;
        while (want > 0 && in < block.size()) {
            uint8_t flagByte = block[in++];
            ++n.flagBytes;
            ++n.byMatchesInGroup[std::popcount(flagByte)];
            for (int bit = 0; bit < 8 && want > 0; ++bit, flagByte = uint8_t(flagByte << 1)) {
                if ((flagByte & 0x80) != 0) {
                    const unsigned word = block[in] | block[in + 1] << 8;
                    in += 2;
                    const unsigned length =
                        (word >> format::MatchLengthShift) + format::MinMatchLength;
                    const unsigned distance =
                        (word & format::MatchDistanceMask) + format::MinMatchDistance;
                    want -= std::min<size_t>(want, length);
                    ++n.matches;
                    const int distanceClass = distance < 8 ? 0 : std::bit_width(distance) - 3;
                    ++n.byDistance[std::min(distanceClass, 4)];
                    ++n.byLength[length <= 8 ? 0 : length <= 16 ? 1 : 2];
                } else {
                    ++in;
                    --want;
                    ++n.literals;
                }
            }
        }
    }
    return n;
}

}  // namespace bench
