// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through libquorvane: open (found at 0 or 8480, and at each of
// them asked for, and searched for), index, extract every member to memory and check it, pull
// every member in pieces, and read the archive front to back as from a pipe.
//
// For each archive found:
//   - the index is consistent: headers follow one another from the signature on, each member's
//     data behind its header, every one inside the source, its status bits true to its sizes;
//     the launcher's pick is the first member it sees that matches the setup name;
//   - each member's extraction gives the check's verdict, never more than OriginalSize bytes,
//     exactly OriginalSize on success, and the same bytes and verdict when the archive is read
//     through callbacks instead of memory;
//   - a member whose extraction fails names a fault, and its detail is not empty.
// Leaks are found by the address sanitizer's leak check.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quorvane/quorvane.h"

namespace {

constexpr size_t MaxMembers = 16;          // bounds the time per input
constexpr uint64_t MaxExtract = 4u << 20;  // larger members go through a counting sink

struct Source {
    const uint8_t* data;
    size_t size;
};

int64_t ReadSource(void* user, uint64_t offset, void* buffer, size_t count) {
    const auto* s = static_cast<const Source*>(user);
    if (offset >= s->size) return 0;
    // Short reads on purpose: the library must put whole reads together itself.
    size_t n = count < s->size - offset ? count : static_cast<size_t>(s->size - offset);
    if (n > 1000) n = n / 2 + 1;
    std::memcpy(buffer, s->data + offset, n);
    return static_cast<int64_t>(n);
}

struct Collect {
    std::vector<uint8_t> bytes;
    uint64_t total = 0;
    bool keep = true;
};

int CollectWrite(void* user, const void* data, size_t size) {
    auto* c = static_cast<Collect*>(user);
    c->total += size;
    if (c->keep) {
        const auto* p = static_cast<const uint8_t*>(data);
        c->bytes.insert(c->bytes.end(), p, p + size);
    }
    return 0;
}

qv_error Extract(qv_archive* a, size_t i, bool keep, Collect& out, qv_check_result& r) {
    out.keep = keep;
    const qv_sink sink{&out, CollectWrite, nullptr};
    return qv_extract(a, i, &sink, &r);
}

void CheckArchive(const uint8_t* data, size_t size, qv_archive* a, qv_archive* viaReader) {
    qv_archive_info info;
    FUZZ_CHECK(qv_archive_get_info(a, &info) == QV_OK, "info");
    qv_archive_info other;
    FUZZ_CHECK(qv_archive_get_info(viaReader, &other) == QV_OK, "info");
    FUZZ_CHECK(info.archive_offset == other.archive_offset &&
                   info.stop_offset == other.stop_offset &&
                   info.trailing_bytes == other.trailing_bytes &&
                   info.member_count == other.member_count &&
                   info.setup_index == other.setup_index && info.scan_end == other.scan_end,
               "the two sources index alike");
    FUZZ_CHECK(info.source_size == size, "source size");
    FUZZ_CHECK(info.stop_offset <= size, "stop offset %llu", (unsigned long long)info.stop_offset);
    FUZZ_CHECK(info.member_count == qv_archive_member_count(a), "member count");

    uint64_t position = info.archive_offset + 2;
    bool launcherSees = true;
    int64_t pick = -1;
    for (size_t i = 0; i < info.member_count; ++i) {
        qv_member m;
        FUZZ_CHECK(qv_archive_member(a, i, &m) == QV_OK, "member %zu", i);
        FUZZ_CHECK(m.header_offset == position, "member %zu follows the one before", i);
        FUZZ_CHECK(m.data_offset == m.header_offset + 14 + m.name_size, "data behind header");
        FUZZ_CHECK(m.data_offset <= size, "data offset inside the source");
        FUZZ_CHECK(std::memcmp(m.name, data + m.header_offset + 1, m.name_size) == 0 &&
                       m.name[m.name_size] == '\0',
                   "raw name");
        FUZZ_CHECK(std::strlen(m.name_utf8) <= m.name_utf8_size &&
                       m.name_utf8[m.name_utf8_size] == '\0' && m.name_utf8_size >= m.name_size,
                   "UTF-8 name");
        const bool inRange = m.original_size >= 0 && m.packed_size >= 0;
        if (!inRange || m.packed_size == 0) launcherSees = false;
        FUZZ_CHECK(((m.status & QV_MEMBER_LAUNCHER_SEES) != 0) == launcherSees, "sees %zu", i);
        const bool picks =
            launcherSees && pick < 0 && qv_match_name(QV_SETUP_NAME, m.name, m.name_size) != 0;
        if (picks) pick = static_cast<int64_t>(i);
        FUZZ_CHECK(((m.status & QV_MEMBER_LAUNCHER_PICKS) != 0) == picks, "picks %zu", i);
        FUZZ_CHECK(((m.status & QV_MEMBER_LAUNCHER_REACHES) != 0) ==
                       (inRange && m.data_offset + static_cast<uint64_t>(m.packed_size) <=
                                       static_cast<uint64_t>(QV_LAUNCHER_LIMIT)),
                   "reaches %zu", i);
        if (inRange) position = m.data_offset + static_cast<uint64_t>(m.packed_size);

        if (i >= MaxMembers) continue;
        const bool keep =
            m.original_size >= 0 && static_cast<uint64_t>(m.original_size) <= MaxExtract;
        Collect first, second;
        qv_check_result r1, r2, r3;
        const qv_error e1 = Extract(a, i, keep, first, r1);
        const qv_error e2 = Extract(viaReader, i, keep, second, r2);
        const qv_error e3 = qv_check(a, i, &r3);
        FUZZ_CHECK(e1 == e2 && e1 == e3, "member %zu: verdicts %d %d %d", i, e1, e2, e3);
        FUZZ_CHECK(std::memcmp(&r1, &r2, sizeof r1) == 0 && std::memcmp(&r1, &r3, sizeof r1) == 0,
                   "member %zu: the same details", i);
        FUZZ_CHECK(first.total == second.total && first.bytes == second.bytes,
                   "member %zu: the same bytes", i);
        FUZZ_CHECK(first.total <= static_cast<uint64_t>(m.original_size < 0 ? 0 : m.original_size),
                   "member %zu: no byte past OriginalSize", i);
        if (e1 == QV_OK) {
            FUZZ_CHECK(first.total == static_cast<uint64_t>(m.original_size) &&
                           r1.produced == first.total &&
                           r1.consumed == static_cast<uint64_t>(m.packed_size),
                       "member %zu: whole", i);
            if (keep) {
                std::vector<uint8_t> buffer(first.bytes.size());
                size_t got = 0;
                FUZZ_CHECK(qv_extract_to_memory(a, i, buffer.data(), buffer.size(), &got,
                                                nullptr) == QV_OK &&
                               got == buffer.size() && buffer == first.bytes,
                           "member %zu: to memory", i);
            }
        } else {
            FUZZ_CHECK(e1 >= QV_ERR_READ && e1 <= QV_ERR_PAST_ORIGINAL_SIZE && e1 != QV_ERR_WRITE,
                       "member %zu: a fault of the data, not %d", i, e1);
            FUZZ_CHECK(qv_archive_error_detail(a)[0] != '\0', "member %zu: a detail", i);
        }
    }
    FUZZ_CHECK(info.setup_index == pick, "setup index %lld, expected %lld",
               (long long)info.setup_index, (long long)pick);
}

// The index through a code page the input picks: names whose UTF-8 form is well formed; for a
// single-byte page one that converts back to the stored bytes, and the same safety verdict as
// through Windows-1252 (those pages keep ASCII as it is).
void CheckCodePage(const uint8_t* data, size_t size, qv_archive* windows) {
    constexpr uint32_t Pages[] = {437, 850, 852, 866, 932, 1250, 1251, 1252};
    const uint32_t page = Pages[size % 8];
    if (!qv_codepage_supported(page)) return;
    qv_open_options options;
    qv_open_options_init(&options);
    qv_archive_info info{};
    qv_archive_get_info(windows, &info);
    options.offset = static_cast<int64_t>(info.archive_offset);
    options.codepage = page;
    qv_archive* a = nullptr;
    FUZZ_CHECK(qv_open_memory(data, size, &options, &a) == QV_OK, "open through code page %u",
               page);
    FUZZ_CHECK(qv_archive_member_count(a) == qv_archive_member_count(windows), "same members");
    std::vector<char> back(1024);
    for (size_t i = 0; i < qv_archive_member_count(a); ++i) {
        qv_member m, w;
        qv_archive_member(a, i, &m);
        qv_archive_member(windows, i, &w);
        size_t n = 0;
        const qv_error e =
            qv_name_from_utf8(page, m.name_utf8, m.name_utf8_size, back.data(), back.size(), &n);
        if (page != 932) {
            FUZZ_CHECK(e == QV_OK && n == m.name_size && std::memcmp(back.data(), m.name, n) == 0,
                       "name %zu converts back through %u", i, page);
            FUZZ_CHECK((m.status & QV_MEMBER_SAFE_NAME) == (w.status & QV_MEMBER_SAFE_NAME),
                       "safety of name %zu through %u", i, page);
        } else {
            FUZZ_CHECK(e == QV_OK || e == QV_ERR_NAME, "name %zu through 932: %d", i, e);
        }
    }
    qv_archive_close(a);
}

// Every member (up to MaxMembers, small ones) pulled in pieces of a size the input chooses: the
// same bytes and verdict as qv_extract.
void CheckPull(const uint8_t* data, size_t size, qv_archive* a) {
    const size_t piece = size > 0 ? 1 + data[size - 1] % 97 : 1;
    std::vector<uint8_t> buffer(piece);
    for (size_t i = 0; i < qv_archive_member_count(a) && i < MaxMembers; ++i) {
        qv_member m;
        qv_archive_member(a, i, &m);
        if (m.original_size < 0 || static_cast<uint64_t>(m.original_size) > MaxExtract) continue;
        Collect expected;
        qv_check_result r;
        const qv_error verdict = Extract(a, i, true, expected, r);
        qv_member_stream* s = nullptr;
        FUZZ_CHECK(qv_member_open(a, i, &s) == QV_OK, "member_open %zu", i);
        std::vector<uint8_t> pulled;
        qv_error e = QV_OK;
        for (;;) {
            size_t got = 0;
            e = qv_member_read(s, buffer.data(), piece, &got);
            if (e != QV_OK || got == 0) break;
            FUZZ_CHECK(got <= piece, "a read gives what was asked at most");
            pulled.insert(pulled.end(), buffer.begin(), buffer.begin() + got);
            FUZZ_CHECK(pulled.size() <= static_cast<size_t>(m.original_size),
                       "a pull gives no byte past OriginalSize");
        }
        FUZZ_CHECK(e == verdict, "member %zu: pulled %d, extracted %d", i, e, verdict);
        FUZZ_CHECK(pulled == expected.bytes, "member %zu: pulled bytes differ", i);
        FUZZ_CHECK(e == QV_OK || qv_member_error_detail(s)[0] != '\0', "a fault has a detail");
        qv_member_close(s);
    }
}

// A forward-only source in pieces the input chooses (some empty of bytes in front of them).
struct Pieces {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    static ptrdiff_t Read(void* opaque, const void** out) {
        auto* p = static_cast<Pieces*>(opaque);
        if (p->at >= p->size) return 0;
        const size_t n = std::min<size_t>(p->size - p->at, 1 + p->data[p->at] % 200);
        *out = p->data + p->at;
        p->at += n;
        return static_cast<ptrdiff_t>(n);
    }
};

// The archive read front to back: its entries are the index's, one by one, and each member's
// bytes the same as extracted, while the index and the stream agree it is sound.
void CheckStream(const uint8_t* data, size_t size, qv_archive* a) {
    Pieces pieces{data, size};
    const qv_stream_reader reader{sizeof reader, &pieces, Pieces::Read};
    qv_stream* s = nullptr;
    const qv_error opened = qv_stream_open(&reader, nullptr, &s);
    FUZZ_CHECK(opened == QV_OK, "a stream opens what the index opened: %d", opened);
    qv_archive_info info;
    qv_archive_get_info(a, &info);
    std::vector<uint8_t> buffer(4096);
    size_t i = 0;
    qv_error e = QV_OK;
    for (; i < MaxMembers; ++i) {
        qv_entry entry;
        qv_entry_init(&entry);
        e = qv_stream_next(s, &entry);
        if (e != QV_OK) break;
        FUZZ_CHECK(i < info.member_count, "the stream has no member the index lacks");
        qv_member m;
        qv_archive_member(a, i, &m);
        FUZZ_CHECK(entry.index == i && entry.name_size == m.name_size &&
                       std::memcmp(entry.name, m.name, m.name_size) == 0 &&
                       entry.original_size == m.original_size &&
                       entry.packed_size == m.packed_size && entry.flags == m.flags &&
                       entry.header_offset == m.header_offset &&
                       entry.data_offset == m.data_offset && entry.status == m.status,
                   "entry %zu is the index's", i);
        if (static_cast<uint64_t>(m.original_size) > MaxExtract) continue;
        Collect expected;
        qv_check_result r;
        const qv_error verdict = Extract(a, i, true, expected, r);
        std::vector<uint8_t> streamed;
        qv_error re = QV_OK;
        for (;;) {
            size_t got = 0;
            re = qv_stream_read(s, buffer.data(), buffer.size(), &got);
            if (re != QV_OK || got == 0) break;
            streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + got);
        }
        if (verdict == QV_ERR_TRUNCATED) {
            // The index knows the source's end before it decodes; the stream finds it, or a
            // fault in the blocks in front of it.
            FUZZ_CHECK(re != QV_OK, "member %zu: streamed whole, truncated", i);
        } else {
            FUZZ_CHECK(re == verdict, "member %zu: streamed %d, extracted %d", i, re, verdict);
            FUZZ_CHECK(streamed == expected.bytes, "member %zu: streamed bytes differ", i);
        }
        if (re != QV_OK) {
            e = re;
            break;
        }
    }
    if (i < MaxMembers && e == QV_END)
        FUZZ_CHECK(info.scan_end == QV_SCAN_TERMINATOR && i == info.member_count,
                   "the stream ends where the index does");
    qv_stream_close(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Source source{data, size};
    for (int64_t offset : {int64_t{QV_OFFSET_AUTO}, int64_t{0}, int64_t{QV_INSTALLER_OFFSET},
                           int64_t{QV_OFFSET_SEARCH}}) {
        qv_open_options options;
        qv_open_options_init(&options);
        options.offset = offset;
        qv_archive* a = nullptr;
        const qv_error e = qv_open_memory(data, size, &options, &a);
        qv_archive* b = nullptr;
        const qv_reader reader{&source, ReadSource, nullptr, size};
        const qv_error e2 = qv_open_reader(&reader, &options, &b);
        FUZZ_CHECK(e == e2, "open from memory %d, through callbacks %d", e, e2);
        FUZZ_CHECK((e == QV_OK) == (a != nullptr), "a handle exactly on success");
        if (e == QV_OK) {
            CheckArchive(data, size, a, b);
            if (offset == QV_OFFSET_AUTO) {
                CheckCodePage(data, size, a);
                CheckPull(data, size, a);
                CheckStream(data, size, a);
            }
        } else {
            FUZZ_CHECK(e == QV_ERR_NOT_ARCHIVE, "open fails only for a missing signature: %d", e);
        }
        qv_archive_close(a);
        qv_archive_close(b);
    }
    return 0;
}
