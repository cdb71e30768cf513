// SPDX-License-Identifier: MIT
// The benchmarks' content classes: 4 MiB each of Windows executables (the DLLs that wine
// installs, when present; otherwise the writer's executable-like content), English-like text,
// random bytes and long repeats, with the writer's compressed blocks of each.
#ifndef QV_TOOLS_BENCH_CONTENT_H
#define QV_TOOLS_BENCH_CONTENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

constexpr size_t ClassSize = 4 << 20;  // bytes of content per class

struct Content {
    std::string name;
    std::string origin;  // "wine DLLs" or "writer corpus"
    Bytes data;
    std::vector<Bytes> blocks;  // the writer's compressed blocks at its default level
};

// The four classes, built once.
const std::vector<Content>& Classes();

// Literals and matches in a class's blocks, read the way the decoder reads them.
struct ItemCount {
    uint64_t literals = 0;
    uint64_t matches = 0;
    uint64_t flagBytes = 0;
    // Matches by distance: below 8, 16, 32, 64, and 64 or more bytes back.
    uint64_t byDistance[5] = {};
    // Matches by length: at most 8 bytes, at most 16, and 17 or 18.
    uint64_t byLength[3] = {};
    // Flag bytes by how many matches they hold, 0 to 8.
    uint64_t byMatchesInGroup[9] = {};
};
ItemCount CountItems(const Content& c);

}  // namespace bench

#endif  // QV_TOOLS_BENCH_CONTENT_H
