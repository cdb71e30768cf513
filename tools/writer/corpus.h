// SPDX-License-Identifier: MIT
// Deterministic content for tests, demos and benchmarks: the same kind, size and seed always
// give the same bytes, on every platform.
#ifndef QV_TOOLS_WRITER_CORPUS_H
#define QV_TOOLS_WRITER_CORPUS_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string_view>
#include <vector>

namespace writer {

enum class Kind {
    Executable,  // an executable image: header, x86-like code, tables, import names, zero runs
    Text,        // English-like words in lines
    Random,      // incompressible bytes
    Repeats,     // long runs and short periods (1..20) repeated: highly compressible
};

std::vector<uint8_t> MakeCorpus(Kind kind, size_t size, uint64_t seed = 1);

// "executable", "text", "random", "repeats" and back.
std::string_view KindName(Kind kind);
std::optional<Kind> KindFromName(std::string_view name);
constexpr Kind AllKinds[] = {Kind::Executable, Kind::Text, Kind::Random, Kind::Repeats};

}  // namespace writer

#endif  // QV_TOOLS_WRITER_CORPUS_H
