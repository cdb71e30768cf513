// SPDX-License-Identifier: MIT
// Fuzz target: the writer's round trip. The input chooses the archive (kind, output, feed) and
// its members (names, levels, dates, contents); what the writer writes must read back exactly:
// the same names, dates and bytes, every member sound, the written status bits as the reader
// sees them, and a member stored only where compression would have grown it.
//
// Layout: byte 0 picks the kind (bit 0: installer), the output (bits 1-2: memory, seekable
// callbacks, callbacks without write_at) and the feed (bits 3-4: memory, reader, stream); then
// members, each: level byte (value % 11 - 1: stored, 0..9), name length (% 24), the name
// bytes (raw), a date-time (4), a content length (2, little-endian, times the repeat count of
// the next byte % 4 + 1), then the content, repeated as many times. Missing bytes end the input.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quorvane/quorvane.h"

namespace {

struct Member {
    std::string name;
    int level;
    uint32_t dateTime;
    std::vector<uint8_t> data;
};

struct Reader {
    const uint8_t* p;
    size_t left;
    bool Take(void* out, size_t n) {
        if (n > left) return false;
        if (n > 0) std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

struct Sink {
    std::vector<uint8_t> bytes;
};

int SinkWrite(void* user, const void* data, size_t size) {
    auto* s = static_cast<Sink*>(user);
    const auto* p = static_cast<const uint8_t*>(data);
    s->bytes.insert(s->bytes.end(), p, p + size);
    return 0;
}

int SinkWriteAt(void* user, uint64_t offset, const void* data, size_t size) {
    auto* s = static_cast<Sink*>(user);
    if (offset > s->bytes.size() || size > s->bytes.size() - offset) return 1;
    std::memcpy(s->bytes.data() + offset, data, size);
    return 0;
}

int64_t ReadVector(void* user, uint64_t offset, void* buffer, size_t count) {
    const auto* v = static_cast<const std::vector<uint8_t>*>(user);
    if (offset >= v->size()) return 0;
    const size_t n = count < v->size() - offset ? count : static_cast<size_t>(v->size() - offset);
    std::memcpy(buffer, v->data() + offset, n);
    return static_cast<int64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Reader in{data + 1, size - 1};
    const bool installer = (data[0] & 1) != 0;
    const int output = (data[0] >> 1) & 3;
    const int feed = (data[0] >> 3) & 3;
    std::vector<Member> members;
    for (;;) {
        uint8_t level, nameLength, repeat;
        uint16_t length;
        Member m;
        if (!in.Take(&level, 1) || !in.Take(&nameLength, 1)) break;
        m.level = level % 11 - 1;
        m.name.resize(nameLength % 24);
        if (!in.Take(m.name.data(), m.name.size()) || !in.Take(&m.dateTime, 4) ||
            !in.Take(&length, 2) || !in.Take(&repeat, 1))
            break;
        std::vector<uint8_t> piece(length < in.left ? length : in.left);
        in.Take(piece.data(), piece.size());
        for (int r = 0; r <= repeat % 4; ++r)
            m.data.insert(m.data.end(), piece.begin(), piece.end());
        members.push_back(std::move(m));
    }

    qv_writer_options options;
    qv_writer_options_init(&options);
    options.kind = installer ? QV_KIND_INSTALLER : QV_KIND_ARCHIVE;
    static const uint8_t stub[] = {'M', 'Z', 0x90};
    options.stub = stub;
    options.stub_size = sizeof stub;
    Sink sink;
    qv_writer* w = nullptr;
    const qv_output callbacks{&sink, SinkWrite, output == 1 ? SinkWriteAt : nullptr};
    FUZZ_CHECK((output == 0 ? qv_writer_create_memory(&options, &w)
                            : qv_writer_create(&callbacks, &options, &w)) == QV_OK,
               "create");
    std::vector<Member> written;
    std::vector<qv_written_member> reports;
    for (const Member& m : members) {
        qv_member_spec spec;
        qv_member_spec_init(&spec);
        spec.name = m.name.data();
        spec.name_size = m.name.size();
        spec.name_encoding = QV_NAME_RAW;
        spec.unsafe_name = 1;  // any bytes: what is written must read back
        spec.level = m.level;
        spec.dos_datetime = m.dateTime;
        qv_written_member report;
        qv_error e;
        if (feed == 1) {
            const qv_reader r{const_cast<std::vector<uint8_t>*>(&m.data), ReadVector, nullptr,
                              m.data.size()};
            e = qv_writer_add_reader(w, &spec, &r, &report);
        } else if (feed == 2) {
            e = qv_writer_begin(w, &spec);
            for (size_t at = 0; e == QV_OK && at < m.data.size(); at += 777)
                e = qv_writer_write(w, m.data.data() + at,
                                    m.data.size() - at < 777 ? m.data.size() - at : 777);
            if (e == QV_OK) e = qv_writer_end(w, &report);
        } else {
            e = qv_writer_add_memory(w, &spec, m.data.data(), m.data.size(), &report);
        }
        if (e == QV_ERR_UNREACHABLE) {
            // Only an installer refuses, and only a setup member the launcher cannot see.
            FUZZ_CHECK(installer && qv_match_name(QV_SETUP_NAME, m.name.data(), m.name.size()),
                       "unreachable refusal for %s", m.name.c_str());
            qv_writer_free(w);
            return 0;
        }
        FUZZ_CHECK(e == QV_OK, "add %s: %d %s", m.name.c_str(), e, qv_writer_error_detail(w));
        written.push_back(m);
        reports.push_back(report);
    }
    qv_writer_report report;
    FUZZ_CHECK(qv_writer_finish(w, &report) == QV_OK, "finish: %s", qv_writer_error_detail(w));
    const void* bytes = sink.bytes.data();
    size_t count = sink.bytes.size();
    if (output == 0) FUZZ_CHECK(qv_writer_memory(w, &bytes, &count) == QV_OK, "memory");
    FUZZ_CHECK(report.size == count && report.member_count == written.size(), "report");

    qv_archive* a = nullptr;
    FUZZ_CHECK(qv_open_memory(bytes, count, nullptr, &a) == QV_OK, "reopen");
    qv_archive_info info;
    qv_archive_get_info(a, &info);
    FUZZ_CHECK(info.scan_end == QV_SCAN_TERMINATOR && info.trailing_bytes == 0, "whole");
    FUZZ_CHECK(info.member_count == written.size(), "%zu members", info.member_count);
    FUZZ_CHECK(info.archive_offset == (installer ? QV_INSTALLER_OFFSET : 0u), "found at %llu",
               static_cast<unsigned long long>(info.archive_offset));
    FUZZ_CHECK(info.setup_index == report.setup_index, "setup %lld, written %lld",
               static_cast<long long>(info.setup_index),
               static_cast<long long>(report.setup_index));
    if (installer) FUZZ_CHECK(std::memcmp(bytes, stub, sizeof stub) == 0, "the stub at the front");
    for (size_t i = 0; i < written.size(); ++i) {
        qv_member m;
        qv_archive_member(a, i, &m);
        FUZZ_CHECK(std::string(m.name, m.name_size) == written[i].name &&
                       m.dos_datetime == written[i].dateTime &&
                       m.original_size == static_cast<int32_t>(written[i].data.size()),
                   "member %zu header", i);
        FUZZ_CHECK(m.flags == reports[i].flags && m.packed_size == reports[i].packed_size &&
                       m.data_offset == reports[i].data_offset && m.status == reports[i].status,
                   "member %zu as reported", i);
        const uint64_t stored =
            written[i].data.size() + 2 * ((written[i].data.size() + 28667) / 28668);
        // Stored as asked, but for an empty member that would look like the terminator.
        const bool terminatorLike =
            written[i].name.empty() && written[i].data.empty() && written[i].dateTime == 0;
        if (written[i].level == QV_LEVEL_STORE && !terminatorLike)
            FUZZ_CHECK(m.flags == 0, "member %zu stored", i);
        if (m.flags == 0)
            FUZZ_CHECK(static_cast<uint64_t>(m.packed_size) == stored, "member %zu stored size", i);
        else
            FUZZ_CHECK(static_cast<uint64_t>(m.packed_size) <= stored,
                       "member %zu compressed only when it does not grow", i);
        std::vector<uint8_t> back(written[i].data.size());
        size_t got = 0;
        FUZZ_CHECK(qv_extract_to_memory(a, i, back.data(), back.size(), &got, nullptr) == QV_OK &&
                       got == back.size() && back == written[i].data,
                   "member %zu reads back: %s", i, qv_archive_error_detail(a));
    }
    qv_archive_close(a);
    qv_writer_free(w);
    return 0;
}
