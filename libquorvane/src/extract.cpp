// SPDX-License-Identifier: MIT
// Extraction and check: one pass over a member's blocks through the launcher's block decoder,
// each block's output handed on as it is decoded.
//
// A member is sound when its blocks fill PackedSize exactly, each one decodes within the
// decoder's limits, and together they give OriginalSize bytes, the last of them in the last
// block. The sink never receives a byte past OriginalSize: a stored block that would carry the
// output past it is refused before its output goes anywhere.
#include <string.h>

#include <string>

#include "codec/decoder.h"
#include "internal.h"

namespace qv {
namespace {

constexpr size_t ReadAhead = 256 * 1024;  // bytes read at a time from a source outside memory
static_assert(ReadAhead >= format::BlockFramingSize + format::WorkBufferSize,
              "a block and its length fit the read buffer");

// Reads a member's block stream front to back: straight from memory, or through a read buffer
// that takes up to ReadAhead bytes of the stream at a time.
class StreamReader {
  public:
    StreamReader(Source& source, uint64_t start, uint64_t end, uint8_t* buffer)
        : source_(source), position_(start), end_(end), bufferStart_(start), buffer_(buffer) {}

    // The next `count` bytes, which lie inside the stream (count <= WorkBufferSize), or nullptr
    // with `read` saying why.
    const uint8_t* Next(size_t count, Source::Read& read) {
        read = Source::Read::Whole;
        if (count > end_ - position_) {  // a stream cut short by the source's end
            read = Source::Read::Short;
            return nullptr;
        }
        if (const uint8_t* direct = source_.Direct()) {
            position_ += count;
            return direct + position_ - count;
        }
        if (position_ + count > bufferStart_ + buffered_) {
            const size_t keep = static_cast<size_t>(bufferStart_ + buffered_ - position_);
            memmove(buffer_, buffer_ + (position_ - bufferStart_), keep);
            bufferStart_ = position_;
            buffered_ = keep;
            const uint64_t left = end_ - (position_ + keep);
            const size_t want = static_cast<size_t>(
                left < ReadAhead - keep ? left : static_cast<uint64_t>(ReadAhead - keep));
            read = source_.ReadExact(position_ + keep, buffer_ + keep, want);
            if (read != Source::Read::Whole) return nullptr;
            buffered_ += want;
        }
        position_ += count;
        return buffer_ + (position_ - count - bufferStart_);
    }

  private:
    Source& source_;
    uint64_t position_;     // the next byte to hand out
    uint64_t end_;          // the end of the stream
    uint64_t bufferStart_;  // the stream position of buffer_[0]
    size_t buffered_ = 0;
    uint8_t* buffer_;
};

}  // namespace

qv_error FaultError(format::BlockFault fault) {
    switch (fault) {
        case format::BlockFault::StoredTooLong:
            return QV_ERR_STORED_TOO_LONG;
        case format::BlockFault::InputOverrun:
            return QV_ERR_INPUT_OVERRUN;
        case format::BlockFault::HistoryUnderrun:
            return QV_ERR_HISTORY_UNDERRUN;
        case format::BlockFault::OutputOverrun:
            return QV_ERR_OUTPUT_OVERRUN;
        case format::BlockFault::PastOriginalSize:
            return QV_ERR_PAST_ORIGINAL_SIZE;
        case format::BlockFault::None:
            break;
    }
    return QV_ERR_INPUT_OVERRUN;
}

std::string FaultText(qv_error error) {
    switch (error) {
        case QV_ERR_STORED_TOO_LONG:
            return "stored block longer than " + std::to_string(format::MaxStoredBlock) + " bytes";
        case QV_ERR_OUTPUT_OVERRUN:
            return "an item runs past the block's " + std::to_string(format::BlockOutputSize) +
                   " output bytes";
        default:
            return qv_error_message(error);
    }
}

namespace {

struct MemoryOut {
    uint8_t* at;
    size_t left;
};

int WriteMemory(void* user, const void* data, size_t size) {
    auto* out = static_cast<MemoryOut*>(user);
    if (size > out->left) return 1;
    memcpy(out->at, data, size);
    out->at += size;
    out->left -= size;
    return 0;
}

}  // namespace

// Decodes member `index` to `sink` (write may be null: a check), reading the archive and
// writing only `lane`. With `direct` (the sink writes to that memory) blocks go straight to their
// place there while the member's bytes leave room for a whole block and the decoder's wide moves;
// the rest go through the work area.
void KeepResult(Lane& lane, size_t index, const qv_check_result& r, qv_error error);
static qv_error DecodeInto(const qv_archive& a, Lane& lane, size_t index, const qv_sink& sink,
                           qv_check_result& r, MemoryOut* direct, bool salvage);

qv_error DecodeMemberTo(const qv_archive& a, Lane& lane, size_t index, const qv_sink& sink,
                        qv_check_result& r, MemoryOut* direct) {
    const qv_error error = DecodeInto(a, lane, index, sink, r, direct, false);
    KeepResult(lane, index, r, error);
    return error;
}

static qv_error DecodeInto(const qv_archive& a, Lane& lane, size_t index, const qv_sink& sink,
                           qv_check_result& r, MemoryOut* direct, bool salvage) {
    r = qv_check_result{};
    lane.detail.clear();
    if (index >= a.entries.Size()) return r.error = QV_ERR_ARGUMENT;
    const Entry e = a.entries[index];
    Source& source = lane.source != nullptr ? *lane.source : *a.source;
    auto fail = [&](qv_error error, uint64_t at, const std::string& text) {
        r.error = error;
        r.fault_offset = at;
        SetDetail(lane.detail, text);
        return error;
    };

    if (e.originalSize < 0)
        return fail(QV_ERR_NEGATIVE_SIZE, e.HeaderOffset(),
                    "negative OriginalSize " + std::to_string(e.originalSize));
    if (e.packedSize < 0)
        return fail(QV_ERR_NEGATIVE_SIZE, e.HeaderOffset(),
                    "negative PackedSize " + std::to_string(e.packedSize));
    const uint64_t available = source.Size() - e.dataOffset;
    // A salvage decodes the blocks that lie within the source before it says so.
    if (static_cast<uint64_t>(e.packedSize) > available && !salvage)
        return fail(QV_ERR_TRUNCATED, source.Size(),
                    "truncated: the file ends " +
                        std::to_string(static_cast<uint64_t>(e.packedSize) - available) +
                        " bytes short of the member's data");

    // The work area, and the read buffer for a source outside memory: made once per lane.
    if (!lane.buffers) {
        const size_t bytes = format::WorkBufferSize + (source.Direct() ? 0 : ReadAhead);
        lane.buffers = std::unique_ptr<uint8_t[]>(new uint8_t[bytes]);
    }
    const uint64_t total = static_cast<uint64_t>(e.originalSize);
    const uint64_t packed = static_cast<uint64_t>(e.packedSize);
    uint8_t* work = lane.buffers.get();
    StreamReader reader(source, e.dataOffset,
                        e.dataOffset + (packed < available ? packed : available),
                        work + format::WorkBufferSize);
    if (sink.progress != nullptr && sink.progress(sink.user, 0, total) != 0)
        return fail(QV_ERR_STOPPED, e.dataOffset, "stopped");

    int32_t produced = 0;
    uint64_t consumed = 0;
    bool historyInWork = true;  // false after a block that went straight to `direct`
    auto blockText = [&](const std::string& what) {
        return "block " + std::to_string(r.blocks + 1) + ": " + what;
    };
    while (consumed < packed) {
        const uint64_t at = e.dataOffset + consumed;
        if (r.blocks > 0 && produced >= e.originalSize)
            return fail(QV_ERR_SIZE_MISMATCH, at,
                        "sizes do not add up: OriginalSize is reached after " +
                            std::to_string(consumed) + " of PackedSize " + std::to_string(packed) +
                            " bytes");
        if (packed - consumed < format::BlockFramingSize)
            return fail(QV_ERR_PAST_PACKED_SIZE, at,
                        blockText("PackedSize ends inside the block's length"));
        Source::Read read;
        const uint8_t* framing = reader.Next(format::BlockFramingSize, read);
        if (framing == nullptr)
            return fail(read == Source::Read::Failed ? QV_ERR_READ : QV_ERR_TRUNCATED, at,
                        blockText(read == Source::Read::Failed ? "read failed" : "truncated"));
        const uint32_t length = format::ReadLe16(framing);
        if (length > format::WorkBufferSize)
            return fail(QV_ERR_BLOCK_TOO_LONG, at,
                        blockText("length " + std::to_string(length) + " over the limit of " +
                                  std::to_string(format::WorkBufferSize)));
        if (consumed + format::BlockFramingSize + length > packed)
            return fail(
                QV_ERR_PAST_PACKED_SIZE, at,
                blockText("runs " +
                          std::to_string(consumed + format::BlockFramingSize + length - packed) +
                          " bytes past PackedSize"));
        const uint8_t* input = reader.Next(length, read);
        if (input == nullptr)
            return fail(read == Source::Read::Failed ? QV_ERR_READ : QV_ERR_TRUNCATED, at,
                        blockText(read == Source::Read::Failed ? "read failed" : "truncated"));
        archive::BlockFault fault = archive::BlockFault::None;
        int32_t after = produced;
        // Straight to the caller's memory only after full blocks (or none): the bytes before the
        // block there are then what the work area's history would hold.
        const bool compressed = (e.flags & format::FlagCompressed) != 0;
        const uint64_t room = total - static_cast<uint64_t>(produced);
        // (A member with nothing to write may have no buffer at all: its empty blocks go
        // through the work area.)
        const bool straight =
            direct != nullptr && direct->at != nullptr &&
            room >= archive::DirectRoom(e.flags, static_cast<uint16_t>(length)) &&
            (!compressed || static_cast<uint64_t>(produced) == r.blocks * format::BlockOutputSize);
        if (!straight && !historyInWork) {
            archive::CarryHistoryFrom(work, direct->at, static_cast<uint32_t>(produced));
            historyInWork = true;
        }
        const uint16_t end =
            straight ? archive::DecodeBlockTo(input, static_cast<uint16_t>(length), e.flags,
                                              e.originalSize, after, direct->at,
                                              static_cast<uint32_t>(room), &fault)
                     : archive::DecodeBlock(input, static_cast<uint16_t>(length), e.flags,
                                            e.originalSize, after, work, &fault);
        if (end == format::BadBlock) {
            const qv_error error = FaultError(fault);
            return fail(error, at, blockText(FaultText(error)));
        }
        const size_t count = end - format::HistorySize;
        if (static_cast<uint64_t>(produced) + count > total) {
            // Only a stored block can do this: the compressed decoder refuses an item past
            // OriginalSize itself.
            return fail(QV_ERR_SIZE_MISMATCH, at,
                        "sizes do not add up: the blocks give " +
                            std::to_string(static_cast<uint64_t>(produced) + count) +
                            " bytes, OriginalSize is " + std::to_string(total));
        }
        produced = after;
        if (straight) {
            direct->at += count;
            direct->left -= count;
            historyInWork = false;
        } else if (sink.write != nullptr && count > 0 &&
                   sink.write(sink.user, work + format::HistorySize, count) != 0) {
            return fail(QV_ERR_WRITE, at, "the output cannot be written");
        }
        consumed += format::BlockFramingSize + length;
        ++r.blocks;
        r.produced = static_cast<uint64_t>(produced);
        r.consumed = consumed;
        if (sink.progress != nullptr &&
            sink.progress(sink.user, static_cast<uint64_t>(produced), total) != 0)
            return fail(QV_ERR_STOPPED, e.dataOffset + consumed, "stopped");
        if (!straight) archive::CarryHistory(work);
    }
    if (produced != e.originalSize)
        return fail(QV_ERR_SIZE_MISMATCH, e.dataOffset + consumed,
                    "sizes do not add up: the blocks give " + std::to_string(produced) +
                        " bytes, OriginalSize is " + std::to_string(e.originalSize));
    return QV_OK;
}

qv_error DecodeMember(const qv_archive& a, Lane& lane, size_t index, const qv_sink& sink,
                      qv_check_result& r) {
    return DecodeMemberTo(a, lane, index, sink, r, nullptr);
}

qv_error DecodeSalvage(const qv_archive& a, Lane& lane, size_t index, const qv_sink& sink,
                       qv_check_result& r) {
    const qv_error error = DecodeInto(a, lane, index, sink, r, nullptr, true);
    KeepResult(lane, index, r, error);
    return error;
}

// The lane's last result (qv_archive_last_result) from the check result `r` of `index`.
void KeepResult(Lane& lane, size_t index, const qv_check_result& r, qv_error error) {
    lane.last =
        qv_result{sizeof lane.last, error, r.blocks, r.produced, r.consumed, r.fault_offset, index};
}

}  // namespace qv

extern "C" {

qv_error qv_extract(qv_archive* archive, size_t index, const qv_sink* sink,
                    qv_check_result* result) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    if (archive == nullptr || sink == nullptr || sink->write == nullptr) return QV_ERR_ARGUMENT;
    qv_check_result local;
    qv_check_result& r = result != nullptr ? *result : local;
    return qv::Guard([&] { return qv::DecodeMember(*archive, archive->own, index, *sink, r); });
}

qv_error qv_check(qv_archive* archive, size_t index, qv_check_result* result) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    if (archive == nullptr) return QV_ERR_ARGUMENT;
    qv_check_result local;
    qv_check_result& r = result != nullptr ? *result : local;
    const qv_sink none{nullptr, nullptr, nullptr};
    return qv::Guard([&] { return qv::DecodeMember(*archive, archive->own, index, none, r); });
}

qv_status qv_extract_member(qv_archive* archive, size_t index, const qv_member_sink* sink,
                            qv_result* result) {
    qv_member_sink s{};
    if (const qv_error e = qv::TakeSized(sink, s); e != QV_OK) return e;
    if (result != nullptr && result->size < sizeof(qv_result)) return QV_ERR_ARGUMENT;
    const qv_sink old{s.user, s.write, s.progress};
    const qv_error error = qv_extract(archive, index, &old, nullptr);
    if (result != nullptr && archive != nullptr && archive->own.last.size != 0)
        qv::FillSized(result, archive->own.last);
    return error;
}

qv_status qv_archive_last_result(const qv_archive* archive, qv_result* result) {
    if (archive == nullptr || result == nullptr) return QV_ERR_ARGUMENT;
    if (archive->own.last.size == 0) return QV_ERR_STATE;
    return qv::FillSized(result, archive->own.last);
}

qv_status qv_archive_last_dir_summary(const qv_archive* archive, qv_dir_summary* summary) {
    if (archive == nullptr || summary == nullptr) return QV_ERR_ARGUMENT;
    if (archive->own.lastDir.size == 0) return QV_ERR_STATE;
    return qv::FillSized(summary, archive->own.lastDir);
}

qv_error qv_extract_to_memory(qv_archive* archive, size_t index, void* buffer, size_t capacity,
                              size_t* size, qv_check_result* result) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    if (size != nullptr) *size = 0;
    if (archive == nullptr || (buffer == nullptr && capacity != 0) ||
        index >= archive->entries.Size())
        return QV_ERR_ARGUMENT;
    const int32_t original = archive->entries[index].originalSize;
    if (original > 0 && static_cast<uint64_t>(original) > capacity) {
        if (size != nullptr) *size = static_cast<size_t>(original);  // the size it needs
        qv::SetDetail(archive->own.detail, "the member has " + std::to_string(original) +
                                               " bytes, the buffer " + std::to_string(capacity));
        return QV_ERR_TOO_LARGE;
    }
    qv::MemoryOut out{static_cast<uint8_t*>(buffer), capacity};
    const qv_sink sink{&out, qv::WriteMemory, nullptr};
    qv_check_result local;
    qv_check_result& r = result != nullptr ? *result : local;
    const qv_error error =
        qv::Guard([&] { return qv::DecodeMemberTo(*archive, archive->own, index, sink, r, &out); });
    if (size != nullptr) *size = capacity - out.left;
    return error;
}

void qv_dir_options_init(qv_dir_options* options) {
    if (options == nullptr) return;
    memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->overwrite = QV_OVERWRITE_NEVER;
    options->keep_times = 1;
    options->sync = 1;
}

}  // extern "C"
