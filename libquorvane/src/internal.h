// SPDX-License-Identifier: MIT
// The library's inside: the sources an archive is read from, the index, and the C boundary's
// guard. Nothing here is exported; the C API in quorvane/quorvane.h is the only way in.
#ifndef QV_LIBQUORVANE_INTERNAL_H
#define QV_LIBQUORVANE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/format.h"
#include "common/utf8.h"
#include "quorvane/quorvane.h"

namespace qv {

// ---- sources ----------------------------------------------------------------------------------

// A random-access byte source of a known size.
class Source {
  public:
    explicit Source(uint64_t size) : size_(size) {}
    virtual ~Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    uint64_t Size() const { return size_; }
    // Reads up to `count` bytes at `offset`; the count read (fewer only at the end), or -1.
    virtual int64_t ReadAt(uint64_t offset, void* buffer, size_t count) = 0;
    // The bytes themselves, when the source lies in memory; nullptr otherwise.
    virtual const uint8_t* Direct() const { return nullptr; }

    enum class Read { Whole, Short, Failed };
    // Reads exactly `count` bytes at `offset`, retrying short reads until the end of the source.
    Read ReadExact(uint64_t offset, void* buffer, size_t count);

  private:
    uint64_t size_;
};

std::unique_ptr<Source> MemorySource(const void* data, size_t size);
std::unique_ptr<Source> ReaderSource(const qv_reader& reader, bool closeIt);

// ---- the index --------------------------------------------------------------------------------

// One member in the index: 40 bytes, its names in the archive's arena.
struct Entry {
    const char* name;     // raw bytes, then a zero; the UTF-8 form follows unless it is the same
    uint64_t dataOffset;  // position of the block stream
    uint32_t dateTime;
    int32_t originalSize;
    int32_t packedSize;
    uint16_t utf8Size;
    uint8_t nameSize;
    uint8_t flags;
    uint8_t status;     // QV_MEMBER_* bits
    uint8_t utf8Apart;  // 1: the UTF-8 form follows the raw bytes' zero; 0: it is the raw bytes

    const char* Utf8() const { return utf8Apart ? name + nameSize + 1 : name; }
    uint64_t HeaderOffset() const { return dataOffset - format::HeaderMinSize - nameSize; }
};

// Storage in fixed chunks: nothing is moved or copied as it grows, so its peak is its size.
class EntryTable {
  public:
    size_t Size() const { return size_; }
    Entry& operator[](size_t i) { return chunks_[i / ChunkEntries][i % ChunkEntries]; }
    const Entry& operator[](size_t i) const { return chunks_[i / ChunkEntries][i % ChunkEntries]; }
    Entry& Add();

  private:
    static constexpr size_t ChunkEntries = 2048;
    std::vector<std::unique_ptr<Entry[]>> chunks_;
    size_t size_ = 0;
};

// Bytes for names in chunks; a name never spans two chunks.
class Arena {
  public:
    char* Allocate(size_t count);

  private:
    static constexpr size_t ChunkSize = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t used_ = ChunkSize;
};

// ---- names ------------------------------------------------------------------------------------

// UTF-8 one code point at a time (common/utf8.h).
using common::AppendUtf8;
using common::NextCodePoint;
// Appends the UTF-8 form of Windows-1252 bytes to `out`.
void AppendUtf8From1252(std::string& out, const uint8_t* bytes, size_t count);
// The UTF-8 bytes of one Windows-1252 byte, in out[0..result).
size_t Utf8Of1252(uint8_t byte, char out[3]);
// Windows-1252 bytes of UTF-8 text; false when the text is not valid UTF-8 or holds a character
// the code page does not have.
bool Utf8To1252(const char* text, size_t size, std::string& out);
// Stored names in one code page to UTF-8 and back (see codepage.cpp). An object per archive or
// writer: the system's converters it holds are not shared.
class NameCodec {
  public:
    // Nothing when the code page is not one of the supported ones or the system cannot convert
    // it. QV_CODEPAGE_DEFAULT is Windows-1252.
    static std::unique_ptr<NameCodec> Make(uint32_t codepage);
    static bool Supported(uint32_t codepage);
    ~NameCodec();
    NameCodec(const NameCodec&) = delete;
    NameCodec& operator=(const NameCodec&) = delete;

    uint32_t CodePage() const { return codepage_; }
    // Appends the UTF-8 form of stored bytes; every byte sequence has one.
    void ToUtf8(const uint8_t* raw, size_t size, std::string& out);
    // Appends the stored bytes of UTF-8 text; false when the text is not UTF-8 or holds a
    // character the code page does not have.
    bool FromUtf8(const char* text, size_t size, std::string& out);

  private:
    struct System;
    explicit NameCodec(uint32_t codepage);
    uint32_t codepage_;
    std::unique_ptr<System> system_;
    std::unique_ptr<std::array<char32_t, 256>> table_;  // single-byte pages other than 1252
};

// The small form of a letter of the code pages' alphabets (Latin, Greek, Cyrillic, fullwidth
// Latin); other code points as they are.
char32_t FoldCase(char32_t c);
// True when two UTF-8 names are the same but for the case of those letters and the separator
// ("/" or "\\"). Malformed UTF-8 matches nothing.
bool SameNameUtf8(const char* pattern, size_t patternSize, const char* name, size_t nameSize);
// The launcher's name rule on a stored name cut at its first zero byte.
bool MatchName(const char* pattern, const char* name, size_t size);
// Why a stored name may not be extracted below a folder (see qv_extract_to_dir): a fixed text
// naming its first fault, or nullptr when it is a relative path of plain parts. Given the UTF-8
// form: there a backslash byte is always a backslash, which in code page 932's stored bytes it
// is not.
const char* UnsafeNameReason(const char* name, size_t size);
// The same for a caller's path for a member, "/" between its parts (qv_dir_options.paths).
const char* UnsafePathReason(const char* path, size_t size);
// True when UnsafeNameReason finds nothing.
bool SafeName(const char* name, size_t size);

// ---- the caller's allocator --------------------------------------------------------------------

// Makes `allocator` (nullptr: malloc) the one the library's allocations on this thread come from
// while the scope lasts: each call on an object opens one with the object's allocator.
class AllocatorScope {
  public:
    explicit AllocatorScope(const qv_allocator* allocator) noexcept;
    ~AllocatorScope();
    AllocatorScope(const AllocatorScope&) = delete;
    AllocatorScope& operator=(const AllocatorScope&) = delete;

  private:
    const qv_allocator* saved_;
};
// A block of `size` bytes (aligned to at least 16, or to `alignment`) from the current allocator,
// or nullptr; Release gives it back to the allocator it came from.
void* Allocate(size_t size, size_t alignment) noexcept;
void Release(void* p) noexcept;
const qv_allocator* CurrentAllocator() noexcept;

// ---- the C boundary ---------------------------------------------------------------------------

// An enum field of a caller's struct read as the integer it holds: a value outside the enum's
// range is then an argument to refuse, not undefined behaviour.
template <typename E>
int EnumValue(const E& field) {
    static_assert(sizeof(E) == sizeof(int), "the C enums are int-sized");
    int value;
    memcpy(&value, &field, sizeof value);
    return value;
}

// Runs `body`, turning an exhausted allocator into QV_ERR_NO_MEMORY: nothing thrown crosses into
// C.
template <typename Body>
qv_error Guard(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QV_ERR_NO_MEMORY;
    } catch (...) {
        return QV_ERR_NO_MEMORY;  // the inside throws nothing else
    }
}

// A caller's options struct of given->size bytes over the defaults already in `out`: a smaller
// struct (from an older header, at least `minimum` bytes) keeps the defaults of the fields it
// lacks; a larger one (from a newer header) is taken when every byte beyond this library's struct
// is zero, its newer fields unused, else it is QV_ERR_UNSUPPORTED: options this library does not
// know are never ignored without a word.
template <typename T>
qv_error CopySized(const T* given, T& out, size_t minimum) {
    if (given == nullptr) return QV_OK;
    if (given->size < minimum) return QV_ERR_ARGUMENT;
    if (given->size > sizeof out) {
        const auto* extra = reinterpret_cast<const unsigned char*>(given) + sizeof out;
        for (size_t i = 0; i < given->size - sizeof out; ++i) {
            if (extra[i] != 0) return QV_ERR_UNSUPPORTED;
        }
    }
    memcpy(&out, given, given->size < sizeof out ? given->size : sizeof out);
    out.size = sizeof out;
    return QV_OK;
}

// Checks the allocator named in a caller's open or writer options (QV_OK for none): as
// TakeSized takes a callback struct, and QV_ERR_ARGUMENT for one without both functions.
qv_error AllocatorOf(const qv_allocator* given);
template <typename Options>
const qv_allocator* AllocatorIn(const Options* options) {
    if (options == nullptr || options->size < offsetof(Options, allocator) + sizeof(void*))
        return nullptr;
    return AllocatorOf(options->allocator) == QV_OK ? options->allocator : nullptr;
}

// Fills a caller's sized result struct from `full`: the fields within out->size, zeros beyond
// the library's struct, the size as it was; QV_ERR_ARGUMENT below the library's size.
template <typename T>
qv_error FillSized(T* out, const T& full) {
    if (out == nullptr || out->size < sizeof(T)) return QV_ERR_ARGUMENT;
    const size_t size = out->size;
    memcpy(out, &full, sizeof full);
    memset(reinterpret_cast<unsigned char*>(out) + sizeof full, 0, size - sizeof full);
    out->size = size;
    return QV_OK;
}

// A caller's sized callback struct as this library knows it: QV_ERR_ARGUMENT when smaller than
// its struct, QV_ERR_UNSUPPORTED when larger with a byte beyond it set.
template <typename T>
qv_error TakeSized(const T* given, T& out) {
    if (given == nullptr) return QV_ERR_ARGUMENT;
    return CopySized(given, out, sizeof(T));
}

// The open options a caller gave, checked (the offset), over the defaults.
qv_error CopyOpenOptions(const qv_open_options* given, qv_open_options& out);
// The detail of the error CopyOpenOptions gave.
const char* OpenOptionsFault(qv_error error) noexcept;

// Puts `text` into the detail buffer of the caller's open options, when it has one, and returns
// `error`. Allocates nothing.
qv_error OpenDetail(const qv_open_options* given, qv_error error, const char* text) noexcept;

// The details of opens refused for their arguments.
inline constexpr const char* NullArchive = "no place for the archive (a null pointer)";
inline constexpr const char* NullPath = "no path (a null pointer)";
inline constexpr const char* ClosedDescriptor = "the descriptor is not an open descriptor";

// Sets a detail string without letting an allocation failure escape.
void SetDetail(std::string& detail, const std::string& text) noexcept;

// The error that names a block's fault, and its one-line text.
qv_error FaultError(format::BlockFault fault);
std::string FaultText(qv_error error);

// Makes DecodeBlock pick its path once, before any thread decodes.
void PrepareDecoder();

// What one extraction at a time writes while it reads an archive's index and source (which it
// never changes): the last failure's words, the reader's buffers and the last results. An archive
// holds one for its own calls, and each qv_extractor made over it another, so that extractions of
// one archive on separate threads share nothing they write.
struct Lane {
    std::string detail;
    std::unique_ptr<uint8_t[]> buffers;  // the reader's input buffer and work area, made once
    qv_result last{};                    // the last extraction or check (size 0: none)
    qv_dir_summary lastDir{};            // the last folder extraction (size 0: none)
    Source* source = nullptr;            // while a folder extraction runs: a read-ahead over the
                                         // archive's source; null: the archive's source itself
};

// Decodes member `index` of `a` to `sink` (write may be null: a check), the result kept as the
// lane's last; the archive is only read, so that calls on separate lanes may run at once.
qv_error DecodeMember(const qv_archive& a, Lane& lane, size_t index, const qv_sink& sink,
                      qv_check_result& r);
// The same for a member the caller keeps even when damaged: a member whose data the source cuts
// short gives the blocks that lie within the source before its QV_ERR_TRUNCATED.
qv_error DecodeSalvage(const qv_archive& a, Lane& lane, size_t index, const qv_sink& sink,
                       qv_check_result& r);

}  // namespace qv

// The archive handle.
struct qv_archive {
    std::unique_ptr<qv::Source> source;
    qv::EntryTable entries;
    qv::Arena arena;
    qv_archive_info info{};
    std::unique_ptr<qv::NameCodec> names;     // null: Windows-1252, converted in place
    const qv_allocator* allocator = nullptr;  // the caller's, or null: malloc
    qv::Lane own;                             // the state of the archive's own extractions
};

// An extraction context: a lane of its own over an archive it only reads.
struct qv_extractor {
    const qv_archive* archive = nullptr;
    qv::Lane lane;
};

// Opens an archive on a source the library owns.
qv_error qvOpenSource(std::unique_ptr<qv::Source> source, const qv_open_options* options,
                      qv_archive** archive);

namespace qv {

// The start of every call that makes an object: the out-pointer is cleared, and a missing one is
// refused (false).
template <typename T>
bool ClearOut(T** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    return true;
}

// Opens an archive on the source `make()` builds around a handle of the system's; where the
// source cannot be made (out of memory) and `owned`, `drop()` closes the handle.
template <typename Make, typename Drop>
qv_error OpenOnHandle(Make&& make, Drop&& drop, bool owned, const qv_open_options* options,
                      qv_archive** archive) {
    const qv_error error = Guard([&] {
        std::unique_ptr<Source> source;
        try {
            source = make();
        } catch (...) {
            if (owned) drop();
            throw;
        }
        return qvOpenSource(std::move(source), options, archive);
    });
    return error == QV_ERR_NO_MEMORY ? OpenDetail(options, error, "out of memory") : error;
}

}  // namespace qv

#endif  // QV_LIBQUORVANE_INTERNAL_H
