// SPDX-License-Identifier: MIT
// Reading as the caller pulls: a member of an open archive piece by piece (qv_member_*), and a
// whole archive from a source that can only be read front to back (qv_stream_*). Both decode one
// block at a time into their own work area and hand its output out as it is asked for, with the
// checks of qv_extract.
#include <string.h>

#include <string>

#include "codec/decoder.h"
#include "internal.h"

namespace qv {

// Decodes members a block at a time: Puller takes a length and a block's bytes from a BlockInput,
// has them decoded behind the history at the front of the work area, and copies the output to the
// caller. SourceInput feeds it from a position in an open archive, Forward from the caller's read
// callback, which cannot go back. A member stream can be resumed at a block boundary from a
// checkpoint. A qv_stream holds one Puller at a time: qv_stream_next passes over what the last
// member left, reads the next header and makes a new Puller, so it has to come before
// qv_stream_read.
static_assert(QV_MEMBER_HISTORY_SIZE == format::HistorySize);

// Where a pulled member's block stream comes from: the next `count` bytes of it.
class BlockInput {
  public:
    virtual ~BlockInput() = default;
    // Puller counts bytes as consumed only when this returns Whole; Short and Failed become
    // QV_ERR_TRUNCATED and QV_ERR_READ.
    virtual Source::Read Take(void* out, size_t count) = 0;
};

// One member's blocks decoded as they are asked for.
class Puller {
  public:
    Puller(uint8_t flags, int32_t originalSize, int32_t packedSize, uint64_t dataOffset)
        : flags_(flags),
          total_(originalSize),
          packed_(static_cast<uint64_t>(packedSize)),
          dataOffset_(dataOffset) {}

    // Up to `n` bytes of output into `buf`; *got 0 at the end. A fault found after some bytes
    // went out this call is returned by the next one.
    qv_error Read(BlockInput& in, uint8_t* work, uint8_t* input, void* buf, size_t n, size_t* got,
                  std::string& detail) {
        size_t done = 0;
        auto* out = static_cast<uint8_t*>(buf);
        // error_ is sticky: once set, the loop is skipped, done stays 0 and every later call
        // returns the same fault. A block that decodes to nothing leaves pendingSize_ at 0, so the
        // loop simply goes on to the next one.
        while (done < n && error_ == QV_OK) {
            if (pendingSize_ == 0 && !NextBlock(in, work, input, detail)) break;
            // With 1000 bytes pending and room for 300, 300 go out and 700 stay in the work area
            // for the next call; the next block is decoded only when none are left, because it
            // overwrites them.
            const size_t k = std::min(n - done, pendingSize_);
            memcpy(out + done, work + pendingAt_, k);
            pendingAt_ += k;
            pendingSize_ -= k;
            done += k;
        }
        if (got != nullptr) *got = done;
        // With `n` of 0 nothing is decoded, so the result is just the fault met so far, if there
        // was one.
        return done > 0 ? QV_OK : error_;
    }

    // Block stream bytes not yet taken from the input (for skipping the rest of a member).
    uint64_t Unconsumed() const { return packed_ - consumed_; }
    // The output count is what has been decoded, which can be ahead of what the caller has
    // received: after reading 100 bytes of a first block of 1000 it is already 1000. The fault
    // offset is 0 as long as there is no fault.
    qv_result Result(size_t index) const {
        return qv_result{sizeof(qv_result),
                         error_,
                         blocks_,
                         static_cast<uint64_t>(produced_),
                         consumed_,
                         error_ != QV_OK ? faultOffset_ : 0,
                         index};
    }
    qv_error Error() const { return error_; }

    // Where the block being handed out began (with the history its decoding read), or where
    // the next one begins when none has been decoded yet.
    void Checkpoint(const uint8_t* work, qv_member_checkpoint& c) const {
        c.size = sizeof c;
        c.output = static_cast<uint64_t>(startOutput_);
        c.packed = startPacked_;
        c.blocks = startBlocks_;
        // Before the first block there is no earlier output to keep, and the work area is
        // allocated without being cleared, so zeros are stored instead of its bytes.
        if (startBlocks_ == 0) {
            memset(c.history, 0, sizeof c.history);
        } else {
            // The history is the front of the work area, and a block's output starts right after
            // it. The static_assert on the two sizes makes this copy cover exactly that part.
            memcpy(c.history, work, sizeof c.history);
        }
    }
    // Goes on from a checkpoint: its history is already in the work area.
    void Resume(const qv_member_checkpoint& c) {
        produced_ = static_cast<int32_t>(c.output);
        consumed_ = c.packed;
        blocks_ = c.blocks;
        startOutput_ = produced_;
        startPacked_ = consumed_;
        startBlocks_ = blocks_;
    }

  private:
    // Returns false so that NextBlock can end with it directly. The offset is that of the first
    // byte not yet consumed: a block whose length cannot be read is reported at its start, one
    // that does not decode just past its bytes.
    bool Fail(qv_error error, std::string& detail, const std::string& text) {
        error_ = error;
        faultOffset_ = dataOffset_ + consumed_;
        SetDetail(detail, text);
        return false;
    }
    std::string BlockText(const std::string& what) const {
        // blocks_ counts finished blocks, so the one at fault is the next: the first block is
        // reported as block 1.
        return "block " + std::to_string(blocks_ + 1) + ": " + what;
    }

    // Decodes the next block into the work area; false at the end or on a fault (error_ says).
    bool NextBlock(BlockInput& in, uint8_t* work, uint8_t* input, std::string& detail) {
        // Before the first block, also after Resume, there is no decoded block in the work area to
        // carry history from.
        if (started_) archive::CarryHistory(work);
        started_ = true;
        // Saved before the end and fault checks, so a checkpoint taken after either one describes
        // the place where the next block would begin.
        startOutput_ = produced_;
        startPacked_ = consumed_;
        startBlocks_ = blocks_;
        // The input is used up, which is a proper end only if the output adds up too. A member
        // with both sizes 0 ends here at once without a fault; PackedSize 0 with OriginalSize 5 is
        // a mismatch.
        if (consumed_ >= packed_) {
            if (produced_ != total_)
                return Fail(QV_ERR_SIZE_MISMATCH, detail,
                            "sizes do not add up: the blocks give " + std::to_string(produced_) +
                                " bytes, OriginalSize is " + std::to_string(total_));
            return false;  // the end, error_ stays QV_OK
        }
        // Input is left over although the output is complete. The first block is exempt, so a
        // member with OriginalSize 0 may still have a block, provided that it decodes to nothing.
        if (blocks_ > 0 && produced_ >= total_)
            return Fail(QV_ERR_SIZE_MISMATCH, detail,
                        "sizes do not add up: OriginalSize is reached after " +
                            std::to_string(consumed_) + " of PackedSize " +
                            std::to_string(packed_) + " bytes");
        // consumed_ is below packed_ here, so the unsigned difference is the true number of bytes
        // left.
        if (packed_ - consumed_ < format::BlockFramingSize)
            return Fail(QV_ERR_PAST_PACKED_SIZE, detail,
                        BlockText("PackedSize ends inside the block's length"));
        auto readFailed = [&](Source::Read r) {
            return Fail(r == Source::Read::Failed ? QV_ERR_READ : QV_ERR_TRUNCATED, detail,
                        BlockText(r == Source::Read::Failed ? "read failed" : "truncated"));
        };
        uint8_t framing[format::BlockFramingSize];
        Source::Read r = in.Take(framing, sizeof framing);
        if (r != Source::Read::Whole) return readFailed(r);
        consumed_ += format::BlockFramingSize;
        const uint32_t length = format::ReadLe16(framing);
        // Has to come before the bytes are taken: the input buffer holds WorkBufferSize bytes and
        // a longer block would run over it.
        if (length > format::WorkBufferSize)
            return Fail(QV_ERR_BLOCK_TOO_LONG, detail,
                        BlockText("length " + std::to_string(length) + " over the limit of " +
                                  std::to_string(format::WorkBufferSize)));
        // With 10 bytes left and a length of 14 the message says 4 bytes past PackedSize. Checking
        // before Take keeps a forward-only source from being read into the next member's header.
        if (length > packed_ - consumed_)
            return Fail(QV_ERR_PAST_PACKED_SIZE, detail,
                        BlockText("runs " + std::to_string(length - (packed_ - consumed_)) +
                                  " bytes past PackedSize"));
        r = in.Take(input, length);
        if (r != Source::Read::Whole) return readFailed(r);
        consumed_ += length;
        archive::BlockFault fault = archive::BlockFault::None;
        // The decoder works on a copy of the output count, so produced_ still counts only accepted
        // blocks if this one fails.
        int32_t after = produced_;
        const uint16_t end = archive::DecodeBlock(input, static_cast<uint16_t>(length), flags_,
                                                  total_, after, work, &fault);
        if (end == format::BadBlock) {
            // The fault goes from one BlockFault enum to the other by its number, so the two must
            // keep the same values.
            const qv_error e =
                FaultError(static_cast<format::BlockFault>(static_cast<uint8_t>(fault)));
            return Fail(e, detail, BlockText(FaultText(e)));
        }
        // DecodeBlock gives the end position in the work area, history included, so the history's
        // size is taken off to get the block's output.
        const size_t count = end - format::HistorySize;
        // Added in 64 bits because the sum could overflow int32_t. A block that goes over is
        // refused whole: pendingSize_ is still 0, so none of it reaches the caller.
        if (static_cast<uint64_t>(produced_) + count > static_cast<uint64_t>(total_))
            return Fail(QV_ERR_SIZE_MISMATCH, detail,
                        "sizes do not add up: the blocks give " +
                            std::to_string(static_cast<uint64_t>(produced_) + count) +
                            " bytes, OriginalSize is " + std::to_string(total_));
        // Only here does the block count as decoded; the totals and the pending range change
        // together, after the last check that can fail.
        produced_ = after;
        ++blocks_;
        pendingAt_ = format::HistorySize;
        pendingSize_ = count;
        return true;
    }

    uint8_t flags_;
    int32_t total_;
    uint64_t packed_;
    [[maybe_unused]] uint64_t dataOffset_;  // unread: clang, which builds the page, warns
    uint64_t consumed_ = 0;
    int32_t produced_ = 0;
    uint32_t blocks_ = 0;
    bool started_ = false;
    int32_t startOutput_ = 0;
    uint64_t startPacked_ = 0;
    uint32_t startBlocks_ = 0;
    // The part of the work area not yet handed out. NextBlock runs only when pendingSize_ is 0.
    size_t pendingAt_ = 0, pendingSize_ = 0;
    qv_error error_ = QV_OK;
    uint64_t faultOffset_ = 0;
};

// The buffers of one pull: the work area and one block's input.
struct PullBuffers {
    std::unique_ptr<uint8_t[]> work{new uint8_t[format::WorkBufferSize]};
    std::unique_ptr<uint8_t[]> input{new uint8_t[format::WorkBufferSize]};
};

namespace {

// A member's block stream read from the archive's source at its place.
class SourceInput final : public BlockInput {
  public:
    SourceInput(Source& source, uint64_t position) : source_(source), position_(position) {}
    Source::Read Take(void* out, size_t count) override {
        const Source::Read r = source_.ReadExact(position_, out, count);
        // A short or failed read leaves the position at the start of the piece, in step with
        // Puller's consumed_.
        if (r == Source::Read::Whole) position_ += count;
        return r;
    }
    void Skip(uint64_t count) { position_ += count; }

  private:
    Source& source_;
    uint64_t position_;
};

}  // namespace
}  // namespace qv

// Holds a reference to the archive's source and a pointer to its allocator, so the archive has to
// outlive the stream.
struct qv_member_stream {
    qv_member_stream(qv::Source& source, const qv::Entry& e)
        : input(source, e.dataOffset),
          puller(e.flags, e.originalSize, e.packedSize, e.dataOffset) {}
    qv::SourceInput input;
    qv::Puller puller;
    qv::PullBuffers buffers;
    std::string detail;
    qv_error initial = QV_OK;                 // a fault known at the open: every read gives it
    const qv_allocator* allocator = nullptr;  // the archive's
    size_t index = 0;                         // the member
};

// ---- the forward-only source ------------------------------------------------------------------

namespace qv {
namespace {

// Bytes from a qv_stream_reader, taken as they are needed.
class Forward final : public BlockInput {
  public:
    explicit Forward(const qv_stream_reader& r) : reader_(r) {}

    // Exactly `count` bytes (Short at the end of the source), copied to `out` when it is not
    // null, else passed over.
    Source::Read Take(void* out, size_t count) override {
        auto* to = static_cast<uint8_t*>(out);
        while (count > 0) {
            if (left_ == 0) {
                // Once the reader has returned 0 it is not called again; later requests are Short
                // at once.
                if (ended_) return Source::Read::Short;
                const void* data = nullptr;
                const ptrdiff_t n = reader_.read(reader_.opaque, &data);
                // A positive count with a null pointer is treated as a failed read, since there is
                // nothing to copy from.
                if (n < 0 || (n > 0 && data == nullptr)) return Source::Read::Failed;
                if (n == 0) {
                    ended_ = true;
                    return Source::Read::Short;
                }
                at_ = static_cast<const uint8_t*>(data);
                left_ = static_cast<size_t>(n);
            }
            const size_t k = std::min(count, left_);
            if (to != nullptr) {
                memcpy(to, at_, k);
                to += k;
            }
            at_ += k;
            left_ -= k;
            count -= k;
            // Counts bytes taken and passed over alike, also when the request then ends Short, so
            // it is the true place in the source.
            position_ += k;
        }
        return Source::Read::Whole;
    }
    Source::Read Skip(uint64_t count) {
        while (count > 0) {
            // Take counts in size_t, which may be narrower than 64 bits, so a long distance is
            // split into pieces that fit.
            const size_t k = static_cast<size_t>(std::min<uint64_t>(count, SIZE_MAX));
            const Source::Read r = Take(nullptr, k);
            if (r != Source::Read::Whole) return r;
            count -= k;
        }
        return Source::Read::Whole;
    }
    uint64_t Position() const { return position_; }

  private:
    qv_stream_reader reader_;
    const uint8_t* at_ = nullptr;
    size_t left_ = 0;
    bool ended_ = false;
    uint64_t position_ = 0;
};

}  // namespace
}  // namespace qv

struct qv_stream {
    explicit qv_stream(const qv_stream_reader& r) : in(r) {}
    qv::Forward in;
    // Null when names are Windows-1252, which StreamNext converts without a codec.
    std::unique_ptr<qv::NameCodec> names;
    qv::PullBuffers buffers;
    std::unique_ptr<qv::Puller> puller;  // the current member's
    // The entry that qv_stream_next fills points into these strings, so its names last only until
    // a later call reads another header or the stream is closed.
    std::string raw, utf8;               // the current member's names
    // Already one past the current member once its entry has been filled, which is why
    // qv_stream_get_result subtracts 1.
    size_t index = 0;                    // members seen
    bool launcherSees = true, setupFound = false;
    bool inMember = false, ended = false;
    qv_error failed = QV_OK;  // a fault that ends the stream
    std::string detail;
    const qv_allocator* allocator = nullptr;
};

namespace qv {
namespace {

// The copy overwrites the caller's size, so it is saved first and put back at the end. If the
// caller's struct were 16 bytes longer than qv_entry, those 16 would be set to zero.
void FillEntry(qv_entry& out, const qv_entry& full) {
    const size_t size = out.size;
    memcpy(&out, &full, std::min(size, sizeof full));
    if (size > sizeof full)
        memset(reinterpret_cast<uint8_t*>(&out) + sizeof full, 0, size - sizeof full);
    out.size = size;
}

// After this qv_stream_next and qv_stream_read return the same fault. StreamNext tests `failed`
// before it clears the detail, so the text is kept as well.
qv_error StreamFail(qv_stream& s, qv_error error, const std::string& text) {
    s.failed = error;
    SetDetail(s.detail, text);
    return error;
}

qv_error StreamNext(qv_stream& s, qv_entry& entry) {
    if (s.failed != QV_OK) return s.failed;
    if (s.ended) return QV_END;
    s.detail.clear();
    if (s.inMember) {
        // What is left of the current member is passed over unread.
        const Source::Read r = s.in.Skip(s.puller->Unconsumed());
        if (r != Source::Read::Whole)
            return StreamFail(
                s, r == Source::Read::Failed ? QV_ERR_READ : QV_ERR_TRUNCATED,
                "the source ends inside member " + std::to_string(s.index) + "'s data");
        s.inMember = false;
        s.puller.reset();
    }
    const uint64_t headerOffset = s.in.Position();
    uint8_t header[format::HeaderMaxSize];
    Source::Read r = s.in.Take(header, 1);
    if (r == Source::Read::Short && s.in.Position() == headerOffset)
        return StreamFail(s, QV_ERR_TRUNCATED, "the archive ends without its terminator");
    const size_t nameSize = header[0];
    // The first byte is the name's length, so only now is it known how much of the header follows:
    // the name, then the fixed fields.
    if (r == Source::Read::Whole) r = s.in.Take(header + 1, nameSize + format::HeaderFixedSize);
    if (r == Source::Read::Failed) return StreamFail(s, QV_ERR_READ, "the source cannot be read");
    if (r == Source::Read::Short)
        return StreamFail(s, QV_ERR_TRUNCATED, "the source ends inside a member header");
    const format::HeaderFields f = format::ReadHeaderFields(header + 1 + nameSize);
    // The terminator is a header with no name and all fields zero; a nameless entry with any other
    // field set is still a member.
    if (nameSize == 0 && f.flags == 0 && f.dateTime == 0 && f.originalSize == 0 &&
        f.packedSize == 0) {
        s.ended = true;
        return QV_END;
    }
    // Ends the whole stream, unlike in qv_member_open where it is the fault of one member: without
    // a valid PackedSize the next header cannot be found. The casts to unsigned below rely on this
    // check as well.
    if (!format::SizesInRange(f))
        return StreamFail(s, QV_ERR_NEGATIVE_SIZE,
                          "member " + std::to_string(s.index) + " has a negative size");
    s.raw.assign(reinterpret_cast<const char*>(header + 1), nameSize);
    s.utf8.clear();
    if (s.names)
        s.names->ToUtf8(header + 1, nameSize, s.utf8);
    else
        AppendUtf8From1252(s.utf8, header + 1, nameSize);
    const uint64_t dataOffset = headerOffset + format::HeaderMinSize + nameSize;
    uint32_t status = 0;
    // Stays false for the rest of the archive: with packed sizes 10, 0 and 5 only the first member
    // gets QV_MEMBER_LAUNCHER_SEES. Among the members it sees, only the first whose name matches
    // is marked as picked.
    if (f.packedSize == 0) s.launcherSees = false;
    if (s.launcherSees) {
        status |= QV_MEMBER_LAUNCHER_SEES;
        if (!s.setupFound && MatchName(format::SetupProgramName, s.raw.c_str(), nameSize)) {
            status |= QV_MEMBER_LAUNCHER_PICKS;
            s.setupFound = true;
        }
    }
    // Tests where the member's data ends, not where it begins, and does not depend on
    // launcherSees. The sum is made in 64 bits.
    if (dataOffset + static_cast<uint64_t>(f.packedSize) <=
        static_cast<uint64_t>(QV_LAUNCHER_LIMIT))
        status |= QV_MEMBER_LAUNCHER_REACHES;
    if (SafeName(s.utf8.data(), s.utf8.size())) status |= QV_MEMBER_SAFE_NAME;
    // A new Puller for each member starts with clean counters and no fault, so a damaged member
    // does not affect the next one's result.
    s.puller = std::make_unique<Puller>(f.flags, f.originalSize, f.packedSize, dataOffset);
    s.inMember = true;
    const qv_entry full{sizeof full, s.raw.c_str(), s.raw.size(),   s.utf8.c_str(), s.utf8.size(),
                        f.flags,     f.dateTime,    f.originalSize, f.packedSize,   headerOffset,
                        dataOffset,  status,        s.index++};
    FillEntry(entry, full);
    return QV_OK;
}

// Reads up to the signature: at the offset asked for, or at 0 and then at 8480.
qv_error StreamStart(qv_stream& s, int64_t offset) {
    auto signatureAt = [&](uint64_t at, bool& found) {
        found = false;
        // The distance is unsigned, so `at` must not lie before the current position; this is why
        // the offsets are tried in rising order.
        Source::Read r = s.in.Skip(at - s.in.Position());
        uint8_t bytes[format::SignatureSize];
        if (r == Source::Read::Whole) r = s.in.Take(bytes, sizeof bytes);
        if (r == Source::Read::Failed) return QV_ERR_READ;
        // A source that ends too early is not an error here, only a signature not found, which
        // becomes QV_ERR_NOT_ARCHIVE.
        found = r == Source::Read::Whole && format::ReadLe16(bytes) == format::ArchiveSignature;
        return QV_OK;
    };
    bool found = false;
    if (offset == QV_OFFSET_AUTO) {
        if (const qv_error e = signatureAt(0, found); e != QV_OK) return e;
        // The second place is tried only if a whole signature was read at 0; otherwise the source
        // has already ended. When one is found, the stream stands at the first member header,
        // where StreamNext expects it.
        if (!found && s.in.Position() == format::SignatureSize) {
            if (const qv_error e = signatureAt(QV_INSTALLER_OFFSET, found); e != QV_OK) return e;
        }
    } else {
        if (const qv_error e = signatureAt(static_cast<uint64_t>(offset), found); e != QV_OK)
            return e;
    }
    return found ? QV_OK : QV_ERR_NOT_ARCHIVE;
}

}  // namespace
}  // namespace qv

extern "C" {

// Sets the size that qv_archive_entry and qv_stream_next check; they refuse an entry whose size is
// below sizeof(qv_entry).
void qv_entry_init(qv_entry* entry) {
    if (entry == nullptr) return;
    memset(entry, 0, sizeof *entry);
    entry->size = sizeof *entry;
}

qv_status qv_archive_entry(const qv_archive* archive, size_t index, qv_entry* entry) {
    if (archive == nullptr || entry == nullptr || entry->size < sizeof(qv_entry) ||
        index >= archive->entries.Size())
        return QV_ERR_ARGUMENT;
    const qv::Entry& e = archive->entries[index];
    const qv_entry full{sizeof full,  e.name,     e.nameSize,     e.Utf8(),     e.utf8Size,
                        e.flags,      e.dateTime, e.originalSize, e.packedSize, e.HeaderOffset(),
                        e.dataOffset, e.status,   index};
    qv::FillEntry(*entry, full);
    return QV_OK;
}

// Returns QV_OK even for a member known to be faulty: the fault is kept in `initial`, so the
// caller gets a stream to ask for the detail and the result, and must close it.
qv_status qv_member_open(const qv_archive* archive, size_t index, qv_member_stream** out) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    if (out == nullptr) return QV_ERR_ARGUMENT;
    *out = nullptr;
    if (archive == nullptr || index >= archive->entries.Size()) return QV_ERR_ARGUMENT;
    return qv::Guard([&] {
        const qv::Entry& e = archive->entries[index];
        auto s = std::make_unique<qv_member_stream>(*archive->source, e);
        s->allocator = archive->allocator;
        s->index = index;
        // The faults the header and the source's size show already come from the first read,
        // as qv_extract finds them before it decodes.
        const uint64_t available = archive->source->Size() - e.dataOffset;
        // Tested before PackedSize is cast to unsigned, where a negative value would look huge and
        // be reported as truncation. With 100 bytes available and a PackedSize of 150, the next
        // branch reports 50 bytes short.
        if (e.originalSize < 0 || e.packedSize < 0) {
            s->initial = QV_ERR_NEGATIVE_SIZE;
            qv::SetDetail(s->detail,
                          std::string("negative ") +
                              (e.originalSize < 0 ? "OriginalSize " : "PackedSize ") +
                              std::to_string(e.originalSize < 0 ? e.originalSize : e.packedSize));
        } else if (static_cast<uint64_t>(e.packedSize) > available) {
            s->initial = QV_ERR_TRUNCATED;
            qv::SetDetail(s->detail,
                          "truncated: the file ends " +
                              std::to_string(static_cast<uint64_t>(e.packedSize) - available) +
                              " bytes short of the member's data");
        }
        qv::PrepareDecoder();
        *out = s.release();
        return QV_OK;
    });
}

qv_status qv_member_get_checkpoint(const qv_member_stream* stream,
                                   qv_member_checkpoint* checkpoint) {
    if (stream == nullptr || checkpoint == nullptr) return QV_ERR_ARGUMENT;
    stream->puller.Checkpoint(stream->buffers.work.get(), *checkpoint);
    return QV_OK;
}

// The stream goes on at the block where the checkpoint was taken, so its first byte is byte
// checkpoint->output of the member. A checkpoint with no blocks is the same as a plain open.
qv_status qv_member_open_at(const qv_archive* archive, size_t index,
                            const qv_member_checkpoint* checkpoint, qv_member_stream** out) {
    if (out == nullptr) return QV_ERR_ARGUMENT;
    *out = nullptr;
    if (archive == nullptr || checkpoint == nullptr || index >= archive->entries.Size()) {
        return QV_ERR_ARGUMENT;
    }
    const qv::Entry& e = archive->entries[index];
    // Resume takes these numbers over unchecked. The limits keep its 32-bit cast and Puller's
    // unsigned differences in range, and blocks, packed and output must be zero together or not at
    // all.
    if (e.originalSize < 0 || e.packedSize < 0 ||
        checkpoint->output > static_cast<uint64_t>(e.originalSize) ||
        checkpoint->packed > static_cast<uint64_t>(e.packedSize) ||
        (checkpoint->blocks == 0) != (checkpoint->packed == 0) ||
        (checkpoint->blocks == 0) != (checkpoint->output == 0)) {
        return QV_ERR_ARGUMENT;
    }
    const qv_status opened = qv_member_open(archive, index, out);
    if (opened != QV_OK || checkpoint->blocks == 0) return opened;
    qv_member_stream* s = *out;
    // The input's position and Puller's consumed_ both have to move by the same amount, or the
    // next length would be read from the wrong place.
    s->input.Skip(checkpoint->packed);
    memcpy(s->buffers.work.get(), checkpoint->history, sizeof checkpoint->history);
    s->puller.Resume(*checkpoint);
    return QV_OK;
}

qv_status qv_member_read(qv_member_stream* stream, void* buf, size_t n, size_t* got) {
    qv::AllocatorScope scope(stream != nullptr ? stream->allocator : nullptr);
    // Cleared before any check, so the early returns leave a count of 0 too.
    if (got != nullptr) *got = 0;
    if (stream == nullptr || (buf == nullptr && n != 0)) return QV_ERR_ARGUMENT;
    if (stream->initial != QV_OK) return stream->initial;
    return qv::Guard([&] {
        return stream->puller.Read(stream->input, stream->buffers.work.get(),
                                   stream->buffers.input.get(), buf, n, got, stream->detail);
    });
}

qv_status qv_member_get_result(const qv_member_stream* stream, qv_result* result) {
    if (stream == nullptr) return QV_ERR_ARGUMENT;
    qv_result r = stream->puller.Result(stream->index);
    // A fault known at the open never reaches the Puller, so it is put in here; the counts and the
    // fault offset stay 0.
    if (stream->initial != QV_OK) r.error = stream->initial;
    return qv::FillSized(result, r);
}

// The text belongs to the stream: the pointer is good only until a later call changes the detail
// or the stream is closed.
const char* qv_member_error_detail(const qv_member_stream* stream) {
    return stream != nullptr ? stream->detail.c_str() : "";
}

void qv_member_close(qv_member_stream* stream) {
    delete stream;
}

// Reads from the source up to the signature before it returns. If it fails the bytes are already
// used up, so another try needs the source from its start again. The reader struct is copied, but
// what its opaque pointer refers to must last as long as the stream.
qv_status qv_stream_open(const qv_stream_reader* reader, const qv_open_options* options,
                         qv_stream** out) {
    qv::AllocatorScope scope(qv::AllocatorIn(options));
    if (!qv::ClearOut(out))
        return qv::OpenDetail(options, QV_ERR_ARGUMENT, "no place for the stream (a null pointer)");
    qv_stream_reader known;
    if (const qv_error e = qv::TakeSized(reader, known); e != QV_OK || known.read == nullptr)
        return qv::OpenDetail(options, e == QV_ERR_UNSUPPORTED ? e : QV_ERR_ARGUMENT,
                              e == QV_ERR_UNSUPPORTED
                                  ? "the reader has fields this library does not know"
                                  : "no reader, no read, or its size is not valid");
    qv::OpenDetail(options, QV_OK, "");
    qv_open_options o;
    if (const qv_error e = qv::CopyOpenOptions(options, o); e != QV_OK)
        return qv::OpenDetail(options, e, qv::OpenOptionsFault(e));
    // Refused before anything is read from the source.
    if (o.offset == QV_OFFSET_SEARCH)
        return qv::OpenDetail(options, QV_ERR_UNSUPPORTED,
                              "a forward-only source cannot be searched for its archive");
    const qv_error error = qv::Guard([&] {
        auto s = std::make_unique<qv_stream>(known);
        s->allocator = o.allocator;
        if (o.codepage != QV_CODEPAGE_DEFAULT && o.codepage != QV_CODEPAGE_1252) {
            s->names = qv::NameCodec::Make(o.codepage);
            if (!s->names) return QV_ERR_UNSUPPORTED;
        }
        qv::PrepareDecoder();
        // The stream is still owned by `s` here, so a failure frees it and leaves the caller's
        // pointer as ClearOut set it.
        if (const qv_error e = qv::StreamStart(*s, o.offset); e != QV_OK) return e;
        *out = s.release();
        return QV_OK;
    });
    switch (error) {
        case QV_OK:
            return QV_OK;
        case QV_ERR_NOT_ARCHIVE:
            return qv::OpenDetail(options, error,
                                  o.offset == QV_OFFSET_AUTO
                                      ? "no archive at byte 0 or at byte 8480"
                                      : "no archive at the offset");
        // Inside the guarded part only the missing name codec gives this code; the other
        // unsupported cases have returned earlier with their own texts.
        case QV_ERR_UNSUPPORTED:
            return qv::OpenDetail(options, error, "the code page is not available");
        default:
            return qv::OpenDetail(options, error, qv_error_message(error));
    }
}

qv_status qv_stream_next(qv_stream* stream, qv_entry* entry) {
    qv::AllocatorScope scope(stream != nullptr ? stream->allocator : nullptr);
    if (stream == nullptr || entry == nullptr || entry->size < sizeof(qv_entry))
        return QV_ERR_ARGUMENT;
    return qv::Guard([&] { return qv::StreamNext(*stream, *entry); });
}

qv_status qv_stream_read(qv_stream* stream, void* buf, size_t n, size_t* got) {
    qv::AllocatorScope scope(stream != nullptr ? stream->allocator : nullptr);
    if (got != nullptr) *got = 0;
    if (stream == nullptr || (buf == nullptr && n != 0)) return QV_ERR_ARGUMENT;
    // Tested before inMember, so a stream that has failed keeps giving its fault. QV_ERR_STATE is
    // for a read before the first qv_stream_next or after the end.
    if (stream->failed != QV_OK) return stream->failed;
    if (!stream->inMember) return QV_ERR_STATE;
    // Faults such as a bad block or a size mismatch stay with this member, and qv_stream_next can
    // still go on to the next one.
    const qv_error e = qv::Guard([&] {
        return stream->puller->Read(stream->in, stream->buffers.work.get(),
                                    stream->buffers.input.get(), buf, n, got, stream->detail);
    });
    // Where the source failed or ended, the stream cannot find the next member.
    if (e == QV_ERR_READ || e == QV_ERR_TRUNCATED || e == QV_ERR_NO_MEMORY) stream->failed = e;
    return e;
}

qv_status qv_stream_get_result(const qv_stream* stream, qv_result* result) {
    if (stream == nullptr) return QV_ERR_ARGUMENT;
    // There is a Puller only from one successful qv_stream_next to the next call that gets past
    // the member, so a result has to be fetched before moving on.
    if (!stream->puller) return QV_ERR_STATE;
    return qv::FillSized(result, stream->puller->Result(stream->index - 1));
}

const char* qv_stream_error_detail(const qv_stream* stream) {
    return stream != nullptr ? stream->detail.c_str() : "";
}

void qv_stream_close(qv_stream* stream) {
    delete stream;
}

}  // extern "C"
