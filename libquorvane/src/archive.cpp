// SPDX-License-Identifier: MIT
// Opening an archive: the signature at its offset and one scan over the member headers that
// builds the index.
//
// The scan walks to the terminator, so that every member is seen, also one behind an empty
// member, and it says why it stopped when it does not reach the terminator. Beside each member
// it records how the launcher would treat it: the launcher's own lookup ends at the first header
// whose PackedSize is 0 (or whose sizes are negative), starts the first member it sees whose
// name matches the setup program's, and reads with signed 32-bit file positions.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include <optional>

#include "common/dos_time.h"
#include "internal.h"

namespace qv {
namespace {

// Reads the headers through a window, so that a run of small members costs one read per window
// rather than three per header.
class HeaderReader {
  public:
    explicit HeaderReader(Source& source) : source_(source) {}

    Source::Read Read(uint64_t offset, void* out, size_t count) {
        if (offset < start_ || offset - start_ > length_ || count > length_ - (offset - start_)) {
            if (offset > source_.Size()) return Source::Read::Short;
            const uint64_t left = source_.Size() - offset;
            const size_t want = left < sizeof window_ ? static_cast<size_t>(left) : sizeof window_;
            const Source::Read r = source_.ReadExact(offset, window_, want);
            if (r != Source::Read::Whole) return r;
            start_ = offset;
            length_ = want;
            if (count > length_) return Source::Read::Short;
        }
        memcpy(out, window_ + (offset - start_), count);
        return Source::Read::Whole;
    }

  private:
    Source& source_;
    uint64_t start_ = 0;
    size_t length_ = 0;
    uint8_t window_[16 * 1024];
    static_assert(sizeof window_ >= format::HeaderMaxSize, "a whole header fits the window");
};

bool HasSignature(Source& source, uint64_t offset, qv_error& error) {
    uint8_t bytes[format::SignatureSize];
    const Source::Read r = source.ReadExact(offset, bytes, sizeof bytes);
    if (r == Source::Read::Failed) error = QV_ERR_READ;
    return r == Source::Read::Whole && format::ReadLe16(bytes) == format::ArchiveSignature;
}

// QV_OFFSET_SEARCH: a position whose bytes `p` (`avail` of them, fewer near the end of the source)
// hold the signature and a sound first member header: a name of 1 to 255 bytes with no byte
// below 0x20, both sizes not negative, the member's data within the source. At the two usual
// places (`usual`) an empty archive, the signature and the terminator, counts as well.
bool SoundStart(const uint8_t* p, size_t avail, uint64_t offset, uint64_t sourceSize, bool usual) {
    if (avail < format::SignatureSize + format::HeaderMinSize) return false;
    if (format::ReadLe16(p) != format::ArchiveSignature) return false;
    const uint8_t* h = p + format::SignatureSize;
    const size_t nameSize = h[0];
    if (nameSize == 0) {
        if (!usual) return false;
        for (size_t i = 1; i < format::HeaderMinSize; ++i) {
            if (h[i] != 0) return false;
        }
        return true;
    }
    if (avail < format::SignatureSize + format::HeaderMinSize + nameSize) return false;
    for (size_t i = 1; i <= nameSize; ++i) {
        if (h[i] < 0x20) return false;
    }
    const format::HeaderFields f = format::ReadHeaderFields(h + 1 + nameSize);
    if (!format::SizesInRange(f)) return false;
    const uint64_t dataOffset = offset + format::SignatureSize + format::HeaderMinSize + nameSize;
    return dataOffset + static_cast<uint64_t>(f.packedSize) <= sourceSize;
}

// The window a search reads at once, and the bytes a start needs at most.
constexpr size_t SearchWindow = 256 * 1024;
constexpr size_t SearchReach = format::SignatureSize + format::HeaderMaxSize;

// Reads up to `count` bytes at `offset` (fewer at the end of the source) into `buffer`; the count,
// or false on a read error.
bool ReadUpTo(Source& source, uint64_t offset, uint8_t* buffer, size_t count, size_t& got) {
    got = 0;
    if (offset >= source.Size()) return true;
    const uint64_t left = source.Size() - offset;
    if (count > left) count = static_cast<size_t>(left);
    const Source::Read r = source.ReadExact(offset, buffer, count);
    if (r == Source::Read::Failed) return false;
    if (r == Source::Read::Short) {
        // The source is shorter than it said: take what it gives, byte run by byte run.
        while (got < count) {
            const int64_t n = source.ReadAt(offset + got, buffer + got, count - got);
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    got = count;
    return true;
}

// Finds the archive for QV_OFFSET_SEARCH: at QV_INSTALLER_OFFSET, then at 0, then at every
// position from the start on. QV_ERR_NOT_ARCHIVE when there is none.
qv_error SearchArchive(Source& source, uint64_t& found) {
    const uint64_t size = source.Size();
    const uint8_t* direct = source.Direct();
    std::unique_ptr<uint8_t[]> owned;
    uint8_t* window = nullptr;
    if (direct == nullptr) {
        owned.reset(new uint8_t[SearchWindow]);
        window = owned.get();
    }
    // The bytes from `offset` on, up to `want` of them.
    auto at = [&](uint64_t offset, size_t want, const uint8_t*& p, size_t& avail) {
        if (direct != nullptr) {
            p = direct + offset;
            avail = offset >= size         ? 0
                    : size - offset < want ? static_cast<size_t>(size - offset)
                                           : want;
            return true;
        }
        p = window;
        return ReadUpTo(source, offset, window, want, avail);
    };
    const uint8_t* p = nullptr;
    size_t avail = 0;
    for (uint64_t usual : {uint64_t{QV_INSTALLER_OFFSET}, uint64_t{0}}) {
        if (usual >= size) continue;
        if (!at(usual, SearchReach, p, avail)) return QV_ERR_READ;
        if (SoundStart(p, avail, usual, size, true)) {
            found = usual;
            return QV_OK;
        }
    }
    for (uint64_t start = 0; start + format::SignatureSize + format::HeaderMinSize <= size;) {
        if (!at(start, SearchWindow, p, avail)) return QV_ERR_READ;
        if (avail == 0) break;
        // Positions whose whole reach lies in this window, or every one when the source ends in
        // it; the next window starts at the first position left.
        const bool last = start + avail >= size;
        const size_t positions = last ? avail : avail > SearchReach ? avail - SearchReach : 0;
        if (positions == 0) break;  // a source shorter than it said
        for (size_t i = 0; i < positions && i + 1 < avail; ++i) {
            const void* zero = memchr(p + i, 0, positions - i);
            if (zero == nullptr) break;
            i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p);
            if (i + 1 >= avail || p[i + 1] != 1) continue;
            const uint64_t offset = start + i;
            if (offset == 0 || offset == QV_INSTALLER_OFFSET) continue;
            if (SoundStart(p + i, avail - i, offset, size, false)) {
                found = offset;
                return QV_OK;
            }
        }
        if (last) break;
        start += positions;
    }
    return QV_ERR_NOT_ARCHIVE;
}

// Puts the member's names into the arena: the raw bytes and a zero, then the UTF-8 form and a
// zero unless it is the same bytes.
void StoreNames(qv_archive& a, Entry& e, const uint8_t* raw, size_t size) {
    bool plain = true;
    for (size_t i = 0; i < size; ++i) {
        if (raw[i] >= 0x80 || raw[i] == 0) plain = false;
    }
    // Every code page here keeps the printable ASCII bytes as they are.
    size_t utf8Size = size;
    std::string converted;
    char utf8[3];
    if (!plain && a.names) {
        a.names->ToUtf8(raw, size, converted);
        utf8Size = converted.size();
    } else if (!plain) {
        utf8Size = 0;
        for (size_t i = 0; i < size; ++i) utf8Size += Utf8Of1252(raw[i], utf8);
    }
    char* p = a.arena.Allocate(size + 1 + (plain ? 0 : utf8Size + 1));
    memcpy(p, raw, size);
    p[size] = '\0';
    if (!plain) {
        char* u = p + size + 1;
        if (a.names) {
            memcpy(u, converted.data(), converted.size());
            u += converted.size();
        } else {
            for (size_t i = 0; i < size; ++i) u += Utf8Of1252(raw[i], u);
        }
        *u = '\0';
    }
    e.name = p;
    e.nameSize = static_cast<uint8_t>(size);
    e.utf8Size = static_cast<uint16_t>(utf8Size);
    e.utf8Apart = plain ? 0 : 1;
}

qv_error Scan(qv_archive& a, uint64_t offset) {
    Source& source = *a.source;
    HeaderReader reader(source);
    qv_archive_info& info = a.info;
    info.archive_offset = offset;
    info.source_size = source.Size();
    info.setup_index = -1;
    uint64_t position = offset + format::SignatureSize;
    bool launcherSees = true;
    for (;;) {
        info.stop_offset = position;
        if (position == source.Size()) {
            info.scan_end = QV_SCAN_NO_TERMINATOR;
            return QV_OK;
        }
        uint8_t header[format::HeaderMaxSize] = {};
        Source::Read r = reader.Read(position, header, 1);
        const size_t nameSize = header[0];
        if (r == Source::Read::Whole)
            r = reader.Read(position + 1, header + 1, nameSize + format::HeaderFixedSize);
        if (r == Source::Read::Failed) return QV_ERR_READ;
        if (r == Source::Read::Short) {
            info.scan_end = QV_SCAN_CUT_HEADER;
            return QV_OK;
        }
        const format::HeaderFields f = format::ReadHeaderFields(header + 1 + nameSize);
        const uint64_t dataOffset = position + 1 + nameSize + format::HeaderFixedSize;
        if (nameSize == 0 && f.flags == 0 && f.dateTime == 0 && f.originalSize == 0 &&
            f.packedSize == 0) {
            info.stop_offset = dataOffset;
            info.trailing_bytes = source.Size() - dataOffset;
            info.scan_end = QV_SCAN_TERMINATOR;
            return QV_OK;
        }

        Entry& e = a.entries.Add();
        StoreNames(a, e, header + 1, nameSize);
        e.dataOffset = dataOffset;
        e.flags = f.flags;
        e.dateTime = f.dateTime;
        e.originalSize = f.originalSize;
        e.packedSize = f.packedSize;
        e.status = 0;
        const bool inRange = format::SizesInRange(f);
        if (!inRange || f.packedSize == 0) launcherSees = false;
        if (launcherSees) {
            e.status |= QV_MEMBER_LAUNCHER_SEES;
            if (info.setup_index < 0 && MatchName(format::SetupProgramName, e.name, nameSize)) {
                e.status |= QV_MEMBER_LAUNCHER_PICKS;
                info.setup_index = static_cast<int64_t>(a.entries.Size() - 1);
            }
        }
        if (inRange && dataOffset + static_cast<uint64_t>(f.packedSize) <=
                           static_cast<uint64_t>(QV_LAUNCHER_LIMIT))
            e.status |= QV_MEMBER_LAUNCHER_REACHES;
        if (SafeName(e.Utf8(), e.utf8Size)) e.status |= QV_MEMBER_SAFE_NAME;
        info.member_count = a.entries.Size();

        if (!inRange) {
            info.scan_end = QV_SCAN_NEGATIVE_SIZE;
            return QV_OK;
        }
        position = dataOffset + static_cast<uint64_t>(f.packedSize);
        if (position > source.Size()) {
            info.stop_offset = source.Size();
            info.scan_end = QV_SCAN_CUT_DATA;
            return QV_OK;
        }
    }
}

}  // namespace
}  // namespace qv

qv_error qv::OpenDetail(const qv_open_options* given, qv_error error, const char* text) noexcept {
    if (given == nullptr || given->size < offsetof(qv_open_options, detail_size) + sizeof(size_t))
        return error;
    if (given->detail == nullptr || given->detail_size == 0) return error;
    const size_t n = std::min(strlen(text), given->detail_size - 1);
    memcpy(given->detail, text, n);
    given->detail[n] = '\0';
    return error;
}

qv_error qv::CopyOpenOptions(const qv_open_options* given, qv_open_options& o) {
    qv_open_options_init(&o);
    // The 1.0 struct ends with `codepage`; every size from `offset` on is taken.
    if (const qv_error e = CopySized(given, o, offsetof(qv_open_options, offset)); e != QV_OK)
        return e;
    if (o.offset < 0 && o.offset != QV_OFFSET_AUTO && o.offset != QV_OFFSET_SEARCH)
        return QV_ERR_ARGUMENT;
    return AllocatorOf(o.allocator);
}

const char* qv::OpenOptionsFault(qv_error error) noexcept {
    return error == QV_ERR_UNSUPPORTED
               ? "the options or their allocator have fields this library does not know"
               : "the options' size, offset or allocator is not valid";
}

qv_error qvOpenSource(std::unique_ptr<qv::Source> source, const qv_open_options* options,
                      qv_archive** archive) {
    qv::OpenDetail(options, QV_OK, "");
    qv_open_options o;
    if (const qv_error e = qv::CopyOpenOptions(options, o); e != QV_OK)
        return qv::OpenDetail(options, e, qv::OpenOptionsFault(e));
    qv::PrepareDecoder();

    auto a = std::make_unique<qv_archive>();
    a->allocator = o.allocator;
    if (o.codepage != QV_CODEPAGE_DEFAULT && o.codepage != QV_CODEPAGE_1252) {
        a->names = qv::NameCodec::Make(o.codepage);
        if (!a->names)
            return qv::OpenDetail(options, QV_ERR_UNSUPPORTED,
                                  ("code page " + std::to_string(o.codepage) +
                                   " is not available in this build or on this system")
                                      .c_str());
    }
    a->source = std::move(source);
    qv_error error = QV_OK;
    uint64_t offset = 0;
    if (o.offset == QV_OFFSET_AUTO) {
        if (!qv::HasSignature(*a->source, 0, error)) {
            offset = QV_INSTALLER_OFFSET;
            if (error == QV_OK && !qv::HasSignature(*a->source, offset, error) && error == QV_OK)
                error = QV_ERR_NOT_ARCHIVE;
        }
    } else if (o.offset == QV_OFFSET_SEARCH) {
        error = qv::SearchArchive(*a->source, offset);
    } else {
        offset = static_cast<uint64_t>(o.offset);
        if (!qv::HasSignature(*a->source, offset, error) && error == QV_OK)
            error = QV_ERR_NOT_ARCHIVE;
    }
    if (error == QV_OK) error = qv::Scan(*a, offset);
    if (error == QV_ERR_NOT_ARCHIVE) {
        const std::string where = o.offset == QV_OFFSET_AUTO ? "at byte 0 or at byte 8480"
                                  : o.offset == QV_OFFSET_SEARCH
                                      ? "anywhere in the source (no signature with a sound "
                                        "first member header)"
                                      : "at byte " + std::to_string(o.offset);
        return qv::OpenDetail(options, error, ("no archive " + where).c_str());
    }
    if (error == QV_ERR_READ) return qv::OpenDetail(options, error, "the source could not be read");
    if (error != QV_OK) return qv::OpenDetail(options, error, qv_error_message(error));
    *archive = a.release();
    return QV_OK;
}

extern "C" {

void qv_open_options_init(qv_open_options* options) {
    if (options == nullptr) return;
    memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->offset = QV_OFFSET_AUTO;
    options->codepage = QV_CODEPAGE_DEFAULT;
}

qv_error qv_open_memory(const void* data, size_t size, const qv_open_options* options,
                        qv_archive** archive) {
    qv::AllocatorScope scope(qv::AllocatorIn(options));
    if (!qv::ClearOut(archive)) return qv::OpenDetail(options, QV_ERR_ARGUMENT, qv::NullArchive);
    if (data == nullptr && size != 0)
        return qv::OpenDetail(options, QV_ERR_ARGUMENT, "no bytes to read (a null pointer)");
    const qv_error e =
        qv::Guard([&] { return qvOpenSource(qv::MemorySource(data, size), options, archive); });
    return e == QV_ERR_NO_MEMORY ? qv::OpenDetail(options, e, "out of memory") : e;
}

qv_error qv_open_reader(const qv_reader* reader, const qv_open_options* options,
                        qv_archive** archive) {
    qv::AllocatorScope scope(qv::AllocatorIn(options));
    if (archive != nullptr) *archive = nullptr;
    if (reader == nullptr || reader->read_at == nullptr || archive == nullptr) {
        if (reader != nullptr && reader->close != nullptr) reader->close(reader->user);
        return qv::OpenDetail(options, QV_ERR_ARGUMENT,
                              archive == nullptr ? qv::NullArchive : "no reader or no read_at");
    }
    bool owned = false;
    const qv_error error = qv::Guard([&] {
        auto source = qv::ReaderSource(*reader, true);
        owned = true;  // from here on the source's destructor closes the reader
        return qvOpenSource(std::move(source), options, archive);
    });
    if (!owned && reader->close != nullptr) reader->close(reader->user);
    return error == QV_ERR_NO_MEMORY ? qv::OpenDetail(options, error, "out of memory") : error;
}

qv_status qv_open_source(const qv_source* source, const qv_open_options* options,
                         qv_archive** archive) {
    qv_source s{};
    if (const qv_error e = qv::TakeSized(source, s); e != QV_OK) {
        if (source != nullptr && source->close != nullptr) source->close(source->user);
        if (archive != nullptr) *archive = nullptr;
        return qv::OpenDetail(options, e,
                              e == QV_ERR_UNSUPPORTED
                                  ? "the source has fields this library does not know"
                                  : "no source, or its size is not valid");
    }
    const qv_reader reader{s.user, s.read_at, s.close, s.length};
    return qv_open_reader(&reader, options, archive);
}

void qv_archive_close(qv_archive* archive) {
    delete archive;
}

const char* qv_archive_error_detail(const qv_archive* archive) {
    return archive != nullptr ? archive->own.detail.c_str() : "";
}

qv_error qv_archive_get_info(const qv_archive* archive, qv_archive_info* info) {
    if (archive == nullptr || info == nullptr) return QV_ERR_ARGUMENT;
    *info = archive->info;
    return QV_OK;
}

qv_status qv_archive_get_details(const qv_archive* archive, qv_archive_details* details) {
    if (archive == nullptr) return QV_ERR_ARGUMENT;
    const qv_archive_info& i = archive->info;
    return qv::FillSized(details, qv_archive_details{sizeof(qv_archive_details), i.archive_offset,
                                                     i.source_size, i.stop_offset, i.trailing_bytes,
                                                     i.member_count, i.setup_index, i.scan_end});
}

size_t qv_archive_member_count(const qv_archive* archive) {
    return archive != nullptr ? archive->entries.Size() : 0;
}

qv_error qv_archive_member(const qv_archive* archive, size_t index, qv_member* member) {
    if (archive == nullptr || member == nullptr || index >= archive->entries.Size())
        return QV_ERR_ARGUMENT;
    const qv::Entry& e = archive->entries[index];
    member->name = e.name;
    member->name_size = e.nameSize;
    member->name_utf8 = e.Utf8();
    member->name_utf8_size = e.utf8Size;
    member->flags = e.flags;
    member->dos_datetime = e.dateTime;
    member->original_size = e.originalSize;
    member->packed_size = e.packedSize;
    member->header_offset = e.HeaderOffset();
    member->data_offset = e.dataOffset;
    member->status = e.status;
    return QV_OK;
}

qv_error qv_archive_find(const qv_archive* archive, const char* pattern, size_t start,
                         size_t* index) {
    if (archive == nullptr || pattern == nullptr || index == nullptr) return QV_ERR_ARGUMENT;
    for (size_t i = start; i < archive->entries.Size(); ++i) {
        const qv::Entry& e = archive->entries[i];
        if (qv::MatchName(pattern, e.name, e.nameSize)) {
            *index = i;
            return QV_OK;
        }
    }
    return QV_ERR_NOT_FOUND;
}

qv_error qv_archive_find_utf8(const qv_archive* archive, const char* utf8_name, size_t* index) {
    if (archive == nullptr || utf8_name == nullptr || index == nullptr) return QV_ERR_ARGUMENT;
    const size_t size = strlen(utf8_name);
    for (size_t i = 0; i < archive->entries.Size(); ++i) {
        const qv::Entry& e = archive->entries[i];
        if (qv::SameNameUtf8(utf8_name, size, e.Utf8(), e.utf8Size)) {
            *index = i;
            return QV_OK;
        }
    }
    return QV_ERR_NOT_FOUND;
}

qv_status qv_dos_to_unix(uint32_t dos, int local, int64_t* seconds) {
    if (seconds == nullptr) return QV_ERR_ARGUMENT;
    const format::DosDateTime t = format::SplitDosDateTime(dos);
    static constexpr unsigned Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    if (t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > Days[t.month - 1] + (t.month == 2 && leap ? 1 : 0) || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return QV_ERR_ARGUMENT;
    if (local) {
        const time_t when = qv::common::TimeFromDosDateTime(dos);  // the zone's rule for that day
        if (when == static_cast<time_t>(-1)) return QV_ERR_UNSUPPORTED;  // no DOS date is then
        *seconds = static_cast<int64_t>(when);
        return QV_OK;
    }
    // Days from 1970-01-01 to the date (the civil calendar's count).
    const int64_t y = static_cast<int64_t>(t.year) - (t.month <= 2 ? 1 : 0);
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (static_cast<int64_t>(t.month) + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(t.day) - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    *seconds = days * 86400 + static_cast<int64_t>(t.hour) * 3600 +
               static_cast<int64_t>(t.minute) * 60 + static_cast<int64_t>(t.second);
    return QV_OK;
}

qv_datetime qv_split_dos_datetime(uint32_t dos_datetime) {
    const format::DosDateTime t = format::SplitDosDateTime(dos_datetime);
    return qv_datetime{t.year, t.month, t.day, t.hour, t.minute, t.second};
}

static_assert(QV_MAX_NAME_SIZE == format::MaxNameLength, "the header's name limit is the format's");

qv_status qv_unix_to_dos(int64_t seconds, int local, uint32_t* dos) {
    if (dos == nullptr) return QV_ERR_ARGUMENT;
    const std::optional<uint32_t> d = qv::common::DosDateTimeFromTime(seconds, local != 0);
    if (!d) return QV_ERR_UNSUPPORTED;
    *dos = *d;
    return QV_OK;
}

}  // extern "C"
