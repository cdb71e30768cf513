// SPDX-License-Identifier: MIT
// Archive layout and lookup.
//
// The layout is described in codec/format.h; the archive starts at ArchiveOffset. A lookup reads
// headers only and passes each member's data with one relative seek; nothing about an archive is
// kept between lookups.
#include "archive/lookup.h"
#include "archive/archive.h"
#include "archive/bytes.h"

namespace archive {

namespace {

int32_t gArchiveOffset = 0;

void ReleaseName(ArchiveEntry& record) {
    if (record.Name != nullptr) {
        host::FreeMem(record.Name, static_cast<uint32_t>(StringLength(record.Name) + 1));
        record.Name = nullptr;
    }
}

// Seeks to the signature and reads it. False when it is missing or wrong (01 00 is wrong too).
bool EnterArchive(ArchiveHandle archive) {
    host::_llseek(archive, gArchiveOffset, host::SeekSet);
    uint8_t signature[format::SignatureSize];
    if (host::_lread(archive, signature, sizeof signature) != sizeof signature) return false;
    return ReadLe16(signature) == ArchiveSignature;
}

// A size with its top bit set lies outside the layout: the scan ends there.
bool SizesInRange(const ArchiveEntry& record) {
    return record.OriginalSize >= 0 && record.PackedSize >= 0;
}

// Passes the member's data. A seek that fails (a position beyond what a 32-bit file position can
// say) ends the scan: the reads that would follow lie behind the data, never inside it.
bool SkipData(ArchiveHandle archive, const ArchiveEntry& record) {
    return host::_llseek(archive, record.PackedSize, host::SeekCurrent) >= 0;
}

bool Contains(const char* text, char c) {
    for (; *text != '\0'; ++text) {
        if (*text == c) return true;
    }
    return false;
}

// Index of the last `c` in `text`, or -1.
int32_t LastIndexOf(const char* text, char c) {
    int32_t last = -1;
    for (int32_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == c) last = i;
    }
    return last;
}

// True when a[0, length) equals b[0, length).
bool PrefixEquals(const char* a, const char* b, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

bool IsStar(const char* text, int32_t length) {
    return length == 1 && text[0] == '*';
}

// Copies `text` into `buffer` of `size` bytes. False when it does not fit.
bool CopyName(char* buffer, uint32_t size, const char* text) {
    size_t length = StringLength(text);
    if (length >= size) return false;
    CopyBytes(buffer, text, length + 1);
    return true;
}

}  // namespace

void SetArchiveOffset(int32_t offset) {
    gArchiveOffset = offset;
}

ArchiveHandle OpenArchive(const char* fileName) {
    host::OfStruct scratch;
    // A bare archive (offset 0) is opened for writing too; an appended one only for reading.
    uint16_t mode = gArchiveOffset != 0 ? host::OfRead : host::OfReadWrite;
    return host::OpenFile(fileName, scratch, mode);
}

bool CloseArchive(ArchiveHandle archive) {
    return host::_lclose(archive) >= 0;
}

bool ReadEntryHeader(ArchiveHandle archive, ArchiveEntry& record) {
    char name[NameBufferSize];  // one more than the longest name: always zero-terminated
    FillBytes(name, 0, sizeof name);

    uint8_t length = 0;
    bool whole = host::_lread(archive, &length, 1) == 1;
    if (whole && length != 0) whole = host::_lread(archive, name, length) == length;
    uint8_t fixed[HeaderFixedSize];
    if (whole) whole = host::_lread(archive, fixed, sizeof fixed) == sizeof fixed;

    ReleaseName(record);
    if (!whole) {
        record = ArchiveEntry{};
        return false;
    }
    // Field by field straight into the record (a HeaderFields copy costs the Windows image room).
    record.Flags = fixed[format::FixedFlags];
    record.DateTime = ReadLe32(fixed + format::FixedDateTime);
    record.OriginalSize = static_cast<int32_t>(ReadLe32(fixed + format::FixedOriginalSize));
    record.PackedSize = static_cast<int32_t>(ReadLe32(fixed + format::FixedPackedSize));
    // A zero byte inside the stored name cuts the copy there; all N bytes were consumed anyway.
    size_t copyLength = StringLength(name);
    if (copyLength != 0) {
        record.Name = static_cast<char*>(host::AllocMem(static_cast<uint32_t>(copyLength + 1)));
        CopyBytes(record.Name, name, copyLength + 1);
    }
    return true;
}

void FreeEntry(ArchiveEntry& entry) {
    if (entry.OriginalSize == 0) return;  // an empty record is left alone
    ReleaseName(entry);
    entry = ArchiveEntry{};
}

bool SameEntry(const ArchiveEntry& a, const ArchiveEntry& b) {
    if (a.DateTime != b.DateTime || a.OriginalSize != b.OriginalSize ||
        a.PackedSize != b.PackedSize || a.Flags != b.Flags) {
        return false;
    }
    if (a.Name == nullptr || b.Name == nullptr) return a.Name == nullptr && b.Name == nullptr;
    return StringsEqual(a.Name, b.Name);  // case counts here, unlike in MatchName
}

bool MatchName(const char* pattern, const char* name) {
    if (StringsEqual(pattern, "*.*") || StringsEqual(pattern, "*")) return true;
    if (!Contains(pattern, '.')) return true;  // the empty pattern too

    // Work copies: the name has room for the "." it may gain.
    char nameCopy[MaxNameLength + 2];
    char patternCopy[NameBufferSize];
    // Longer strings lie outside the format; they match nothing rather than a cut copy.
    if (!CopyName(nameCopy, NameBufferSize, name != nullptr ? name : "")) return false;
    if (!CopyName(patternCopy, NameBufferSize, pattern)) return false;
    host::AnsiUpper(nameCopy);
    host::AnsiUpper(patternCopy);

    const char* subject = nameCopy;
    if (!Contains(patternCopy, '\\')) subject += LastIndexOf(nameCopy, '\\') + 1;
    if (!Contains(subject, '.')) {
        size_t end = StringLength(nameCopy);
        nameCopy[end] = '.';
        nameCopy[end + 1] = '\0';
    }

    int32_t nameDot = LastIndexOf(subject, '.');
    int32_t patternDot = LastIndexOf(patternCopy, '.');
    const char* patternExtension = patternCopy + patternDot + 1;
    const char* nameExtension = subject + nameDot + 1;

    // A base of exactly "*" accepts any base; every other base must equal the name's.
    bool baseMatches = IsStar(patternCopy, patternDot) ||
                       (patternDot == nameDot && PrefixEquals(subject, patternCopy, nameDot));
    bool extensionMatches =
        StringsEqual(patternExtension, "*") || StringsEqual(patternExtension, nameExtension);
    return baseMatches && extensionMatches;
}

bool FindEntry(ArchiveHandle archive, const char* pattern, ArchiveEntry& entry) {
    if (!EnterArchive(archive)) return false;
    ArchiveEntry record{};
    for (;;) {
        if (!ReadEntryHeader(archive, record) || !SizesInRange(record) || record.PackedSize == 0) {
            ReleaseName(record);
            return false;
        }
        if (MatchName(pattern, record.Name)) {
            entry = record;  // the caller now owns the name
            return true;
        }
        if (!SkipData(archive, record)) {
            ReleaseName(record);
            return false;
        }
        FreeEntry(record);  // a record with OriginalSize 0 keeps its name until the next header
    }
}

bool LocateEntry(ArchiveHandle archive, const ArchiveEntry& entry) {
    if (!EnterArchive(archive)) return false;
    ArchiveEntry record{};
    for (;;) {
        if (!ReadEntryHeader(archive, record) || !SizesInRange(record) ||
            record.OriginalSize == 0) {
            ReleaseName(record);
            return false;
        }
        bool same = SameEntry(record, entry);
        ReleaseName(record);
        if (same) return true;
        if (!SkipData(archive, record)) return false;
    }
}

}  // namespace archive
