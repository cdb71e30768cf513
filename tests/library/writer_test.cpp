// SPDX-License-Identifier: MIT
// libquorvane's writer: what it writes reads back exactly, whatever the output and the way the
// members come in; its blocks are the tools' writer's; stored where compression would grow a
// member; installers and the launcher's 2^31 limit.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;

struct Input {
    const char* name;
    Bytes data;
    bool compressible;
};

std::vector<Input> Inputs() {
    using writer::Kind;
    using writer::MakeCorpus;
    return {
        {"EMPTY.TXT", {}, true},
        {"ONE", {'x'}, false},  // one literal: 1 + 1 bytes against 1 stored
        {"DIR\\TEXT.TXT", MakeCorpus(Kind::Text, 16384), true},
        {"TEXT2.TXT", MakeCorpus(Kind::Text, 16385, 2), true},
        {"RANDOM.BIN", MakeCorpus(Kind::Random, 100000), false},
        // Beyond the 4 MiB probe: decided on the probe, then streamed.
        {"BIG.EXE", MakeCorpus(Kind::Executable, (4u << 20) + 40000), true},
        {"BIGRAND.BIN", MakeCorpus(Kind::Random, (4u << 20) + 123), false},
    };
}

// Outputs: memory, callbacks that can or cannot write back, a file descriptor.
struct Sink {
    Bytes bytes;
    static int Write(void* user, const void* data, size_t size) {
        auto* s = static_cast<Sink*>(user);
        const auto* p = static_cast<const uint8_t*>(data);
        s->bytes.insert(s->bytes.end(), p, p + size);
        return 0;
    }
    static int WriteAt(void* user, uint64_t offset, const void* data, size_t size) {
        auto* s = static_cast<Sink*>(user);
        if (offset + size > s->bytes.size()) return 1;
        std::memcpy(s->bytes.data() + offset, data, size);
        return 0;
    }
};

int64_t ReadBytes(void* user, uint64_t offset, void* buffer, size_t count) {
    const auto* bytes = static_cast<const Bytes*>(user);
    if (offset >= bytes->size()) return 0;
    const size_t n = std::min<uint64_t>(count, bytes->size() - offset);
    std::memcpy(buffer, bytes->data() + offset, n);
    return static_cast<int64_t>(n);
}

enum class Output { Memory, Seekable, Pipe, File };
enum class Feed { Memory, Reader, Stream };

// Writes every input and returns the archive's bytes.
Bytes WriteArchive(Output output, Feed feed, const std::vector<Input>& inputs,
                   std::vector<qv_written_member>& written) {
    Sink sink;
    const qv_output callbacks{&sink, Sink::Write,
                              output == Output::Seekable ? Sink::WriteAt : nullptr};
    testsupport::ScratchDir dir;
    int fd = -1;
    qv_writer* w = nullptr;
    switch (output) {
        case Output::Memory:
            EXPECT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
            break;
        case Output::Seekable:
        case Output::Pipe:
            EXPECT_EQ(qv_writer_create(&callbacks, nullptr, &w), QV_OK);
            break;
        case Output::File:
            fd = open((dir / "out.qv").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            EXPECT_EQ(qv_writer_create_fd(fd, nullptr, &w), QV_OK);
            break;
    }
    if (w == nullptr) return {};
    for (const Input& in : inputs) {
        qv_member_spec spec;
        qv_member_spec_init(&spec);
        spec.name = in.name;
        spec.dos_datetime = 0x20A56C15u;
        qv_written_member m{};
        qv_error e = QV_OK;
        if (feed == Feed::Memory) {
            e = qv_writer_add_memory(w, &spec, in.data.data(), in.data.size(), &m);
        } else if (feed == Feed::Reader) {
            const qv_reader r{const_cast<Bytes*>(&in.data), ReadBytes, nullptr, in.data.size()};
            e = qv_writer_add_reader(w, &spec, &r, &m);
        } else {
            EXPECT_EQ(qv_writer_begin(w, &spec), QV_OK);
            // Pieces of uneven sizes, across block and probe boundaries.
            size_t at = 0, step = 1;
            while (at < in.data.size()) {
                const size_t n = std::min(step, in.data.size() - at);
                EXPECT_EQ(qv_writer_write(w, in.data.data() + at, n), QV_OK);
                at += n;
                step = step * 3 + 7;
            }
            e = qv_writer_end(w, &m);
        }
        EXPECT_EQ(e, QV_OK) << in.name << ": " << qv_writer_error_detail(w);
        written.push_back(m);
    }
    qv_writer_report report;
    EXPECT_EQ(qv_writer_finish(w, &report), QV_OK) << qv_writer_error_detail(w);
    EXPECT_EQ(report.member_count, inputs.size());
    Bytes result;
    if (output == Output::Memory) {
        const void* data;
        size_t size;
        EXPECT_EQ(qv_writer_memory(w, &data, &size), QV_OK);
        result.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    } else if (output == Output::File) {
        close(fd);
        result = testsupport::ReadFile(dir / "out.qv");
    } else {
        result = sink.bytes;
    }
    EXPECT_EQ(report.size, result.size());
    qv_writer_free(w);
    return result;
}

TEST(LibraryWriter, RoundTripThroughEveryOutputAndFeed) {
    const std::vector<Input> inputs = Inputs();
    Bytes first;
    for (Output output : {Output::Memory, Output::Seekable, Output::Pipe, Output::File}) {
        for (Feed feed : {Feed::Memory, Feed::Reader, Feed::Stream}) {
            SCOPED_TRACE("output " + std::to_string(static_cast<int>(output)) + " feed " +
                         std::to_string(static_cast<int>(feed)));
            std::vector<qv_written_member> written;
            const Bytes bytes = WriteArchive(output, feed, inputs, written);
            // Every way gives the same bytes.
            if (first.empty()) first = bytes;
            EXPECT_TRUE(bytes == first);

            qv_archive* a = nullptr;
            ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK);
            qv_archive_info info;
            qv_archive_get_info(a, &info);
            EXPECT_EQ(info.scan_end, QV_SCAN_TERMINATOR);
            ASSERT_EQ(info.member_count, inputs.size());
            for (size_t i = 0; i < inputs.size(); ++i) {
                qv_member m;
                ASSERT_EQ(qv_archive_member(a, i, &m), QV_OK);
                EXPECT_EQ(std::string(m.name, m.name_size), inputs[i].name);
                EXPECT_EQ(m.dos_datetime, 0x20A56C15u);
                EXPECT_EQ((m.flags & QV_FLAG_COMPRESSED) != 0, inputs[i].compressible)
                    << inputs[i].name;
                EXPECT_EQ(m.flags, written[i].flags);
                EXPECT_EQ(m.packed_size, written[i].packed_size);
                EXPECT_EQ(m.data_offset, written[i].data_offset);
                Bytes out(inputs[i].data.size() + 1);
                size_t size = 0;
                EXPECT_EQ(qv_extract_to_memory(a, i, out.data(), out.size(), &size, nullptr), QV_OK)
                    << inputs[i].name << ": " << qv_archive_error_detail(a);
                out.resize(size);
                EXPECT_TRUE(out == inputs[i].data) << inputs[i].name;
            }
            qv_archive_close(a);
        }
    }
}

// The library's compressed members are the tools' writer's, block for block.
TEST(LibraryWriter, SameBlocksAsTheToolsWriter) {
    std::vector<writer::Member> members;
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
    for (int level : {1, 6, 9}) {
        writer::Member m;
        m.name = "L" + std::to_string(level);
        m.data = writer::MakeCorpus(writer::Kind::Executable, 70000, static_cast<uint64_t>(level));
        m.level = level;
        qv_member_spec spec;
        qv_member_spec_init(&spec);
        spec.name = m.name.c_str();
        spec.level = level;
        ASSERT_EQ(qv_writer_add_memory(w, &spec, m.data.data(), m.data.size(), nullptr), QV_OK);
        members.push_back(std::move(m));
    }
    ASSERT_EQ(qv_writer_finish(w, nullptr), QV_OK);
    const void* data;
    size_t size;
    ASSERT_EQ(qv_writer_memory(w, &data, &size), QV_OK);
    const Bytes expected = writer::BuildArchive(members);
    EXPECT_TRUE(Bytes(static_cast<const uint8_t*>(data),
                      static_cast<const uint8_t*>(data) + size) == expected);
    qv_writer_free(w);

    // Literals alone (level 0) grow a member: it is stored.
    ASSERT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "L0";
    spec.level = 0;
    qv_written_member m;
    ASSERT_EQ(qv_writer_add_memory(w, &spec, members[0].data.data(), members[0].data.size(), &m),
              QV_OK);
    EXPECT_EQ(m.flags, 0);
    qv_writer_free(w);
}

TEST(LibraryWriter, InstallerStubNamesAndCallOrder) {
    const Bytes stub = {'M', 'Z', 1, 2, 3};
    qv_writer_options o;
    qv_writer_options_init(&o);
    o.kind = QV_KIND_INSTALLER;
    o.stub = stub.data();
    o.stub_size = stub.size();
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(&o, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    // Names: UTF-8 becomes Windows-1252; what it cannot hold and what is too long is refused,
    // and the writer goes on.
    spec.name = "caf\xC3\xA9\\\xE2\x82\xAC.txt";  // café\€.txt
    ASSERT_EQ(qv_writer_add_memory(w, &spec, "a", 1, nullptr), QV_OK);
    spec.name = "\xE4\xB8\xAD.txt";  // a CJK character
    EXPECT_EQ(qv_writer_add_memory(w, &spec, "a", 1, nullptr), QV_ERR_NAME);
    const std::string longName(256, 'n');
    spec.name = longName.c_str();
    EXPECT_EQ(qv_writer_add_memory(w, &spec, "a", 1, nullptr), QV_ERR_NAME);
    spec.name = "SETUP\\_QVSETUP.EXE";
    ASSERT_EQ(qv_writer_add_memory(w, &spec, "setup", 5, nullptr), QV_OK);
    EXPECT_EQ(qv_writer_end(w, nullptr), QV_ERR_STATE);  // no member is open
    qv_writer_report report;
    ASSERT_EQ(qv_writer_finish(w, &report), QV_OK);
    EXPECT_EQ(report.setup_index, 1);
    EXPECT_EQ(qv_writer_finish(w, nullptr), QV_ERR_STATE);
    const void* data;
    size_t size;
    ASSERT_EQ(qv_writer_memory(w, &data, &size), QV_OK);
    const auto* bytes = static_cast<const uint8_t*>(data);
    EXPECT_EQ(std::memcmp(bytes, stub.data(), stub.size()), 0);
    EXPECT_EQ(Bytes(bytes + stub.size(), bytes + 8480), Bytes(8480 - stub.size(), 0));

    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(data, size, nullptr, &a), QV_OK);
    qv_archive_info info;
    qv_archive_get_info(a, &info);
    EXPECT_EQ(info.archive_offset, 8480u);
    EXPECT_EQ(info.setup_index, 1);
    qv_member m;
    ASSERT_EQ(qv_archive_member(a, 0, &m), QV_OK);
    EXPECT_EQ(std::string(m.name, m.name_size), "caf\xE9\\\x80.txt");
    EXPECT_STREQ(m.name_utf8, "caf\xC3\xA9\\\xE2\x82\xAC.txt");
    qv_archive_close(a);
    qv_writer_free(w);

    // A stub longer than the launcher's room is refused.
    const Bytes tooLong(8481, 'M');
    o.stub = tooLong.data();
    o.stub_size = tooLong.size();
    EXPECT_EQ(qv_writer_create_memory(&o, &w), QV_ERR_TOO_LARGE);
}

// Zeros from nowhere, for members near the launcher's limit.
int64_t ReadZeros(void*, uint64_t, void* buffer, size_t count) {
    std::memset(buffer, 0, count);
    return static_cast<int64_t>(count);
}
int CountOnly(void*, const void*, size_t) {
    return 0;
}
int CountOnlyAt(void*, uint64_t, const void*, size_t) {
    return 0;
}

TEST(LibraryWriter, LauncherLimit) {
    const qv_output out{nullptr, CountOnly, CountOnlyAt};
    // A stored member that ends 50 to 52 bytes before the limit: its data starts at 8480 + 2 +
    // 14 + 8, and each block of 28668 bytes costs 2 more.
    const uint64_t limit = 0x7FFFFFFFu, dataOffset = 8480 + 2 + 14 + 8;
    auto storedPacked = [](uint64_t n) { return n + 2 * ((n + 28667) / 28668); };
    uint64_t hugeSize = (limit - 50 - dataOffset) / 28670 * 28668;
    while (dataOffset + storedPacked(hugeSize + 1) <= limit - 50) ++hugeSize;
    // In a bare archive the same member starts 8480 bytes earlier: 8480 more make it end there.
    const qv_reader huge{nullptr, ReadZeros, nullptr, hugeSize};
    const qv_reader hugeBare{nullptr, ReadZeros, nullptr, hugeSize + 8480 - 6};
    struct Case {
        qv_kind kind;
        size_t setupSize;
        qv_error expected;
    };
    // The setup member starts below the limit and ends behind it; in a bare archive the same
    // member is written and reported.
    for (const Case& c : {Case{QV_KIND_INSTALLER, 1000, QV_ERR_UNREACHABLE},
                          Case{QV_KIND_ARCHIVE, 1000, QV_OK}, Case{QV_KIND_INSTALLER, 10, QV_OK}}) {
        SCOPED_TRACE(c.setupSize);
        qv_writer_options o;
        qv_writer_options_init(&o);
        o.kind = c.kind;
        qv_writer* w = nullptr;
        ASSERT_EQ(qv_writer_create(&out, &o, &w), QV_OK);
        qv_member_spec spec;
        qv_member_spec_init(&spec);
        spec.name = "DATA.BIN";
        spec.level = QV_LEVEL_STORE;
        qv_written_member m;
        ASSERT_EQ(qv_writer_add_reader(w, &spec, c.kind == QV_KIND_ARCHIVE ? &hugeBare : &huge, &m),
                  QV_OK);
        EXPECT_NE(m.status & QV_MEMBER_LAUNCHER_REACHES, 0u);
        // The setup member's header takes 26 bytes; stored, 10 bytes take 12 more, 1000 take
        // 1002.
        spec.name = "_qvsetup.exe";
        const Bytes setup(c.setupSize, 's');
        EXPECT_EQ(qv_writer_add_memory(w, &spec, setup.data(), setup.size(), &m), c.expected);
        qv_writer_report report;
        if (c.expected == QV_OK) {
            ASSERT_EQ(qv_writer_finish(w, &report), QV_OK);
            EXPECT_EQ(report.unreachable, c.setupSize == 1000 ? 1u : 0u);
            EXPECT_EQ(report.setup_index, 1);
        } else {
            EXPECT_NE(std::string(qv_writer_error_detail(w)).find("2^31"), std::string::npos);
            EXPECT_EQ(qv_writer_finish(w, &report), QV_ERR_STATE);
        }
        qv_writer_free(w);
    }
    // A member that starts behind the limit is refused before any of it is written.
    qv_writer_options o;
    qv_writer_options_init(&o);
    o.kind = QV_KIND_INSTALLER;
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create(&out, &o, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "DATA.BIN";
    spec.level = QV_LEVEL_STORE;
    const qv_reader more{nullptr, ReadZeros, nullptr, 1u << 20};
    ASSERT_EQ(qv_writer_add_reader(w, &spec, &huge, nullptr), QV_OK);
    ASSERT_EQ(qv_writer_add_reader(w, &spec, &more, nullptr), QV_OK);
    spec.name = "SETUP\\_QVSETUP.EXE";
    EXPECT_EQ(qv_writer_begin(w, &spec), QV_ERR_UNREACHABLE);
    qv_writer_free(w);
}

// A member over the format's size limit, and one that an output without write_at cannot hold.
TEST(LibraryWriter, SizeLimits) {
    qv_writer* w = nullptr;
    const qv_output pipe{nullptr, CountOnly, nullptr};
    qv_writer_options o;
    qv_writer_options_init(&o);
    o.stream_buffer = 1;
    ASSERT_EQ(qv_writer_create(&pipe, &o, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "TOO.BIG";
    const qv_reader tooBig{nullptr, ReadZeros, nullptr, 0x80000000u};
    EXPECT_EQ(qv_writer_add_reader(w, &spec, &tooBig, nullptr), QV_ERR_TOO_LARGE);
    // A streamed member of 6 MiB that does not compress: stored after its first 4 MiB, then it
    // cannot be held.
    ASSERT_EQ(qv_writer_begin(w, &spec), QV_OK);
    const Bytes chunk = writer::MakeCorpus(writer::Kind::Random, 1u << 20);
    qv_error e = QV_OK;
    for (int i = 0; i < 6 && e == QV_OK; ++i) e = qv_writer_write(w, chunk.data(), chunk.size());
    EXPECT_EQ(e, QV_ERR_NOT_SEEKABLE);
    // Nothing of the member went out: it is dropped and the writer goes on.
    EXPECT_EQ(qv_writer_write(w, chunk.data(), 1), QV_ERR_STATE);
    EXPECT_EQ(qv_writer_finish(w, nullptr), QV_OK);
    qv_writer_free(w);
}

}  // namespace

namespace {

// An empty stored member without a name or date has the terminator's bytes as its header:
// the writer marks it compressed (it has no blocks either way), so the members behind it stay.
TEST(LibraryWriter, EmptyMemberIsNoTerminator) {
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "";
    spec.unsafe_name = 1;  // an empty name does not extract
    spec.level = QV_LEVEL_STORE;
    qv_written_member m;
    ASSERT_EQ(qv_writer_add_memory(w, &spec, nullptr, 0, &m), QV_OK);
    EXPECT_EQ(m.flags, QV_FLAG_COMPRESSED);
    spec.name = "B.TXT";
    ASSERT_EQ(qv_writer_add_memory(w, &spec, "hello", 5, nullptr), QV_OK);
    ASSERT_EQ(qv_writer_finish(w, nullptr), QV_OK);
    const void* data;
    size_t size;
    ASSERT_EQ(qv_writer_memory(w, &data, &size), QV_OK);
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(data, size, nullptr, &a), QV_OK);
    qv_archive_info info;
    qv_archive_get_info(a, &info);
    EXPECT_EQ(info.member_count, 2u);
    EXPECT_EQ(info.trailing_bytes, 0u);
    qv_archive_close(a);
    qv_writer_free(w);
}

}  // namespace

namespace {

// A pipe cannot seek: members beyond the probe from memory are counted first and written header
// first, and what comes out of the pipe reads back.
TEST(LibraryWriter, IntoAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Bytes received;
    std::thread reader([&] {
        uint8_t buffer[65536];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            received.insert(received.end(), buffer, buffer + n);
    });
    const Bytes text = writer::MakeCorpus(writer::Kind::Text, (4u << 20) + 5000);
    const Bytes random = writer::MakeCorpus(writer::Kind::Random, (4u << 20) + 7);
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_fd(fds[1], nullptr, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "TEXT.TXT";
    EXPECT_EQ(qv_writer_add_memory(w, &spec, text.data(), text.size(), nullptr), QV_OK);
    spec.name = "RANDOM.BIN";
    EXPECT_EQ(qv_writer_add_memory(w, &spec, random.data(), random.size(), nullptr), QV_OK);
    EXPECT_EQ(qv_writer_finish(w, nullptr), QV_OK) << qv_writer_error_detail(w);
    qv_writer_free(w);
    close(fds[1]);
    reader.join();
    close(fds[0]);

    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(received.data(), received.size(), nullptr, &a), QV_OK);
    ASSERT_EQ(qv_archive_member_count(a), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Bytes& want = i == 0 ? text : random;
        Bytes back(want.size());
        size_t size = 0;
        EXPECT_EQ(qv_extract_to_memory(a, i, back.data(), back.size(), &size, nullptr), QV_OK);
        EXPECT_TRUE(back == want) << i;
    }
    qv_member m;
    qv_archive_member(a, 1, &m);
    EXPECT_EQ(m.flags, 0);  // random bytes are stored
    qv_archive_close(a);
}

// A member that fails while many of its blocks are in flight on the writer's threads: a failed
// read before anything went out leaves the writer usable and the next member exactly as a fresh
// writer makes it; a failed write ends the writer, which then frees without waiting forever.
TEST(LibraryWriter, FailuresWithBlocksInFlight) {
    const Bytes exe = writer::MakeCorpus(writer::Kind::Executable, 3u << 20, 7);
    const Bytes next = writer::MakeCorpus(writer::Kind::Executable, (1u << 20) + 5, 8);
    auto archive = [](qv_writer* w) {
        const void* data;
        size_t size;
        EXPECT_EQ(qv_writer_finish(w, nullptr), QV_OK) << qv_writer_error_detail(w);
        EXPECT_EQ(qv_writer_memory(w, &data, &size), QV_OK);
        return Bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    };
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "NEXT.EXE";
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
    ASSERT_EQ(qv_writer_add_memory(w, &spec, next.data(), next.size(), nullptr), QV_OK);
    const Bytes alone = archive(w);
    qv_writer_free(w);

    for (unsigned jobs : {2u, 8u}) {
        SCOPED_TRACE(jobs);
        qv_writer_options options;
        qv_writer_options_init(&options);
        options.jobs = jobs;
        ASSERT_EQ(qv_writer_create_memory(&options, &w), QV_OK);
        struct Failing {
            const Bytes* bytes;
            static int64_t Read(void* user, uint64_t offset, void* buffer, size_t count) {
                const auto* f = static_cast<const Failing*>(user);
                if (offset >= (2u << 20) + 12345) return -1;
                return ReadBytes(const_cast<Bytes*>(f->bytes), offset, buffer, count);
            }
        } failing{&exe};
        const qv_reader r{&failing, Failing::Read, nullptr, exe.size()};
        spec.name = "BROKEN.EXE";
        EXPECT_EQ(qv_writer_add_reader(w, &spec, &r, nullptr), QV_ERR_READ);
        spec.name = "NEXT.EXE";
        ASSERT_EQ(qv_writer_add_memory(w, &spec, next.data(), next.size(), nullptr), QV_OK);
        EXPECT_TRUE(archive(w) == alone);
        qv_writer_free(w);

        // The output refuses its second write: the member's header has gone out by then.
        struct Refusing {
            int writes = 0;
            static int Write(void* user, const void*, size_t) {
                return ++static_cast<Refusing*>(user)->writes > 1 ? 1 : 0;
            }
            static int WriteAt(void*, uint64_t, const void*, size_t) { return 0; }
        } refusing;
        const qv_output out{&refusing, Refusing::Write, Refusing::WriteAt};
        const Bytes big = writer::MakeCorpus(writer::Kind::Executable, 9u << 20, 9);
        ASSERT_EQ(qv_writer_create(&out, &options, &w), QV_OK);
        spec.name = "BIG.EXE";
        EXPECT_EQ(qv_writer_add_memory(w, &spec, big.data(), big.size(), nullptr), QV_ERR_WRITE);
        EXPECT_EQ(qv_writer_add_memory(w, &spec, next.data(), next.size(), nullptr), QV_ERR_STATE);
        qv_writer_free(w);
    }
}

}  // namespace

// The DOS date-time a writer gives a file's time: two-second steps, held at the ends of the DOS
// range, in UTC or local time; qv_dos_to_unix takes it back.
TEST(LibraryWriter, UnixToDos) {
    setenv("TZ", "EST5", 1);  // five hours behind UTC, no daylight rule
    tzset();
    struct Case {
        int64_t t;
        uint32_t utc;  // as UTC
    };
    const Case cases[] = {
        {0, 0x00210000u},             // 1970: held at 1980-01-01 00:00:00
        {315532800, 0x00210000u},     // 1980-01-01 00:00:00
        {946684799, 0x279FBF7Du},     // 1999-12-31 23:59:59, seconds rounded down to 58
        {4354819200LL, 0xFF9FBF7Du},  // 2108: held at 2107-12-31 23:59:58
    };
    for (const Case& c : cases) {
        uint32_t dos = 1;
        ASSERT_EQ(qv_unix_to_dos(c.t, 0, &dos), QV_OK) << c.t;
        EXPECT_EQ(dos, c.utc) << c.t;
    }
    uint32_t dos = 0;
    ASSERT_EQ(qv_unix_to_dos(946684799, 1, &dos), QV_OK);
    const qv_datetime d = qv_split_dos_datetime(dos);
    EXPECT_EQ(d.year, 1999u);
    EXPECT_EQ(d.hour, 18u);
    EXPECT_EQ(d.second, 58u);
    int64_t back = 0;
    ASSERT_EQ(qv_dos_to_unix(dos, 1, &back), QV_OK);
    EXPECT_EQ(back, 946684798);
    EXPECT_EQ(qv_unix_to_dos(0, 0, nullptr), QV_ERR_ARGUMENT);
    EXPECT_EQ(QV_MAX_NAME_SIZE, 255);
}
