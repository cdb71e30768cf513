// SPDX-License-Identifier: MIT
// Sources in memory and behind a caller's read callback, the index's storage, and the small
// pieces of the C boundary.
#include <string.h>

#include "codec/decoder.h"
#include "codec/decoder_paths.h"
#include "internal.h"

namespace qv {

Source::Read Source::ReadExact(uint64_t offset, void* buffer, size_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    if (offset > size_ || count > size_ - offset) return Read::Short;
    while (count > 0) {
        const int64_t got = ReadAt(offset, out, count);
        if (got < 0 || static_cast<uint64_t>(got) > count) return Read::Failed;
        if (got == 0) return Read::Short;  // the source is shorter than it said
        out += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<size_t>(got);
    }
    return Read::Whole;
}

namespace {

class Memory final : public Source {
  public:
    Memory(const void* data, size_t size)
        : Source(size), data_(static_cast<const uint8_t*>(data)) {}
    int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
        if (offset >= Size()) return 0;
        const size_t n = static_cast<size_t>(
            count < Size() - offset ? count : static_cast<size_t>(Size() - offset));
        memcpy(buffer, data_ + offset, n);
        return static_cast<int64_t>(n);
    }
    const uint8_t* Direct() const override { return data_; }

  private:
    const uint8_t* data_;
};

class Callbacks final : public Source {
  public:
    Callbacks(const qv_reader& reader, bool closeIt)
        : Source(reader.size), reader_(reader), closeIt_(closeIt) {}
    ~Callbacks() override {
        if (closeIt_ && reader_.close != nullptr) reader_.close(reader_.user);
    }
    int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
        return reader_.read_at(reader_.user, offset, buffer, count);
    }

  private:
    qv_reader reader_;
    bool closeIt_;
};

}  // namespace

std::unique_ptr<Source> MemorySource(const void* data, size_t size) {
    return std::make_unique<Memory>(data, size);
}

std::unique_ptr<Source> ReaderSource(const qv_reader& reader, bool closeIt) {
    return std::make_unique<Callbacks>(reader, closeIt);
}

Entry& EntryTable::Add() {
    if (size_ % ChunkEntries == 0) {
        chunks_.reserve(chunks_.size() + 1);
        chunks_.push_back(std::unique_ptr<Entry[]>(new Entry[ChunkEntries]));
    }
    return (*this)[size_++];
}

char* Arena::Allocate(size_t count) {
    if (count > ChunkSize - used_) {
        chunks_.push_back(std::unique_ptr<char[]>(new char[ChunkSize]));
        used_ = 0;
    }
    char* p = chunks_.back().get() + used_;
    used_ += count;
    return p;
}

void SetDetail(std::string& detail, const std::string& text) noexcept {
    try {
        detail = text;
    } catch (...) {
        detail.clear();
    }
}

void PrepareDecoder() {
    // The decoder chooses its path on first use; choosing it here, once and under the language's
    // guard for statics, keeps two threads from making that choice at the same time.
    static const bool ready = archive::SelectDecoderPath(archive::DecoderPath::Best);
    (void)ready;
}

}  // namespace qv

extern "C" const char* qv_version(void) {
    return QUORVANE_VERSION_STRING;
}

extern "C" uint32_t qv_version_number(void) {
    return QUORVANE_VERSION_NUMBER;
}

extern "C" const char* qv_error_message(qv_error error) {
    switch (error) {
        case QV_OK:
            return "no error";
        case QV_ERR_ARGUMENT:
            return "invalid argument";
        case QV_ERR_NO_MEMORY:
            return "out of memory";
        case QV_ERR_UNSUPPORTED:
            return "not supported in this build";
        case QV_ERR_STATE:
            return "call out of order";
        case QV_ERR_STOPPED:
            return "stopped by the caller";
        case QV_ERR_NOT_FOUND:
            return "no member matches";
        case QV_END:
            return "no more members";
        case QV_ERR_OPEN:
            return "the file cannot be opened";
        case QV_ERR_READ:
            return "the archive cannot be read";
        case QV_ERR_WRITE:
            return "the output cannot be written";
        case QV_ERR_EXISTS:
            return "the file exists";
        case QV_ERR_NOT_ARCHIVE:
            return "not an archive";
        case QV_ERR_TRUNCATED:
            return "the archive is truncated";
        case QV_ERR_NEGATIVE_SIZE:
            return "a member has a negative size";
        case QV_ERR_BLOCK_TOO_LONG:
            return "a block is longer than the reader's buffer";
        case QV_ERR_PAST_PACKED_SIZE:
            return "a block runs past PackedSize";
        case QV_ERR_SIZE_MISMATCH:
            return "the sizes do not add up";
        case QV_ERR_STORED_TOO_LONG:
            return "a stored block is too long";
        case QV_ERR_INPUT_OVERRUN:
            return "compressed data runs past the end of the block";
        case QV_ERR_HISTORY_UNDERRUN:
            return "a match reaches before the member's first byte";
        case QV_ERR_OUTPUT_OVERRUN:
            return "an item runs past the block's output";
        case QV_ERR_PAST_ORIGINAL_SIZE:
            return "an item runs past OriginalSize";
        case QV_ERR_UNSAFE_NAME:
            return "the name would leave the folder";
        case QV_ERR_NAME:
            return "the name cannot be stored";
        case QV_ERR_TOO_LARGE:
            return "over a limit of the format";
        case QV_ERR_UNREACHABLE:
            return "the launcher cannot reach the setup member";
        case QV_ERR_NOT_SEEKABLE:
            return "the member is too large for an output that cannot seek";
    }
    return "unknown error";
}

extern "C" const char* qv_scan_end_message(qv_scan_end end) {
    switch (end) {
        case QV_SCAN_TERMINATOR:
            return "";
        case QV_SCAN_NO_TERMINATOR:
            return "the archive ends without its terminator";
        case QV_SCAN_CUT_HEADER:
            return "the file ends inside a member header";
        case QV_SCAN_NEGATIVE_SIZE:
            return "a member has a negative size; nothing behind it can be found";
        case QV_SCAN_CUT_DATA:
            return "the file ends inside the data of its last member";
    }
    return "";
}
