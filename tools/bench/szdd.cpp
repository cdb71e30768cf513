// SPDX-License-Identifier: MIT
// SZDD writer and the in-memory mspack_system for libmspack's decompressor.
#include "tools/bench/szdd.h"

#include <mspack.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace szdd {
namespace {

constexpr size_t RingSize = 4096;
constexpr size_t RingStart = RingSize - 16;
constexpr size_t MinMatch = 3;
constexpr size_t MaxMatch = 18;
constexpr size_t MaxDistance = RingSize - MaxMatch;  // the source is never overwritten mid-match
constexpr int HashBits = 14;
constexpr int ChainDepth = 16;

uint32_t Hash(const uint8_t* p) {
    return ((p[0] << 10) ^ (p[1] << 5) ^ p[2]) & ((1u << HashBits) - 1);
}

}  // namespace

std::vector<uint8_t> Compress(std::span<const uint8_t> data) {
    std::vector<uint8_t> out = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', 0};
    const auto length = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));

    std::vector<int32_t> head(size_t{1} << HashBits, -1);
    std::vector<int32_t> prev(data.size(), -1);
    auto insert = [&](size_t pos) {
        if (pos + MinMatch > data.size()) return;
        const uint32_t h = Hash(&data[pos]);
        prev[pos] = head[h];
        head[h] = static_cast<int32_t>(pos);
    };

    size_t pos = 0;
    while (pos < data.size()) {
        const size_t control = out.size();
        out.push_back(0);
        for (int bit = 0; bit < 8 && pos < data.size(); ++bit) {
            size_t bestLength = 0, bestFrom = 0;
            if (pos + MinMatch <= data.size()) {
                const size_t limit = std::min(MaxMatch, data.size() - pos);
                int32_t candidate = head[Hash(&data[pos])];
                for (int depth = 0; candidate >= 0 && depth < ChainDepth; ++depth) {
                    const auto from = static_cast<size_t>(candidate);
                    if (pos - from > MaxDistance) break;
                    size_t n = 0;
                    while (n < limit && data[from + n] == data[pos + n]) ++n;
                    if (n > bestLength) {
                        bestLength = n;
                        bestFrom = from;
                    }
                    candidate = prev[from];
                }
            }
            if (bestLength >= MinMatch) {
                const size_t ring = (RingStart + bestFrom) % RingSize;
                out.push_back(static_cast<uint8_t>(ring & 0xFF));
                out.push_back(static_cast<uint8_t>((ring >> 4 & 0xF0) | (bestLength - MinMatch)));
                for (size_t i = 0; i < bestLength; ++i) insert(pos + i);
                pos += bestLength;
            } else {
                out[control] = static_cast<uint8_t>(out[control] | 1u << bit);
                out.push_back(data[pos]);
                insert(pos);
                ++pos;
            }
        }
    }
    return out;
}

// ---- libmspack from memory ----------------------------------------------------------------------

struct MemoryFile {
    mspack_file base;  // first: libmspack hands this pointer back
    const std::vector<uint8_t>* input = nullptr;
    std::vector<uint8_t>* output = nullptr;
    size_t position = 0;
};

struct Decompressor::State {
    mspack_system system{};
    const std::vector<uint8_t>* image = nullptr;
    std::vector<uint8_t> output;
    msszdd_decompressor* decompressor = nullptr;
};

namespace {

Decompressor::State* StateOf(mspack_system* system) {
    return reinterpret_cast<Decompressor::State*>(system);  // `system` is State's first member
}

mspack_file* Open(mspack_system* self, const char* name, int mode) {
    auto* state = StateOf(self);
    auto* file = new MemoryFile;
    if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(name, "in") == 0) {
        file->input = state->image;
    } else if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, "out") == 0) {
        file->output = &state->output;
        state->output.clear();
    } else {
        delete file;
        return nullptr;
    }
    return &file->base;
}

void Close(mspack_file* file) {
    delete reinterpret_cast<MemoryFile*>(file);
}

int Read(mspack_file* f, void* buffer, int bytes) {
    auto* file = reinterpret_cast<MemoryFile*>(f);
    if (file->input == nullptr || bytes < 0) return -1;
    const size_t n = std::min(static_cast<size_t>(bytes), file->input->size() - file->position);
    std::memcpy(buffer, file->input->data() + file->position, n);
    file->position += n;
    return static_cast<int>(n);
}

int Write(mspack_file* f, void* buffer, int bytes) {
    auto* file = reinterpret_cast<MemoryFile*>(f);
    if (file->output == nullptr || bytes < 0) return -1;
    const auto* p = static_cast<const uint8_t*>(buffer);
    file->output->insert(file->output->end(), p, p + bytes);
    return bytes;
}

int Seek(mspack_file* f, off_t offset, int mode) {
    auto* file = reinterpret_cast<MemoryFile*>(f);
    const size_t size = file->input != nullptr ? file->input->size() : file->output->size();
    off_t base = mode == MSPACK_SYS_SEEK_START ? 0
                 : mode == MSPACK_SYS_SEEK_CUR ? static_cast<off_t>(file->position)
                                               : static_cast<off_t>(size);
    const off_t target = base + offset;
    if (target < 0 || static_cast<size_t>(target) > size) return -1;
    file->position = static_cast<size_t>(target);
    return 0;
}

off_t Tell(mspack_file* f) {
    return static_cast<off_t>(reinterpret_cast<MemoryFile*>(f)->position);
}

void Message(mspack_file*, const char*, ...) {}
void* Alloc(mspack_system*, size_t bytes) {
    return std::malloc(bytes);
}
void Free(void* p) {
    std::free(p);
}
void Copy(void* from, void* to, size_t bytes) {
    std::memmove(to, from, bytes);
}

}  // namespace

Decompressor::Decompressor() : state_(std::make_unique<State>()) {
    static_assert(offsetof(State, system) == 0, "StateOf relies on the layout");
    mspack_system& s = state_->system;
    s.open = Open;
    s.close = Close;
    s.read = Read;
    s.write = Write;
    s.seek = Seek;
    s.tell = Tell;
    s.message = Message;
    s.alloc = Alloc;
    s.free = Free;
    s.copy = Copy;
    s.null_ptr = nullptr;
    state_->decompressor = mspack_create_szdd_decompressor(&s);
}

Decompressor::~Decompressor() {
    if (state_->decompressor != nullptr) mspack_destroy_szdd_decompressor(state_->decompressor);
}

const std::vector<uint8_t>& Decompressor::Run(const std::vector<uint8_t>& image) {
    state_->image = &image;
    state_->output.clear();
    if (state_->decompressor == nullptr ||
        state_->decompressor->decompress(state_->decompressor, "in", "out") != MSPACK_ERR_OK) {
        state_->output.clear();
    }
    return state_->output;
}

}  // namespace szdd
