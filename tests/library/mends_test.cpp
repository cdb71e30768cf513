// SPDX-License-Identifier: MIT
// What an outside client found by trying, one case each: two extractions making one folder at
// once, the buffer too small, a name too long for the file system, the stored size limit, enum
// fields out of range, a FIFO given by path, descriptors that are not open, the launcher's bits on
// an empty member, finding a member by its UTF-8 name in every code page, names the writer's own
// reader would refuse.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;
using testsupport::ScratchDir;

struct Archive {
    qv_archive* a = nullptr;
    ~Archive() { qv_archive_close(a); }
};

Bytes Build(const std::vector<writer::Member>& members) {
    return writer::BuildArchive(members);
}

writer::Member M(const std::string& name, const std::string& text) {
    writer::Member m;
    m.name = name;
    m.data = Bytes(text.begin(), text.end());
    return m;
}

TEST(LibraryMends, TwoExtractionsIntoOneMissingFolder) {
    const Bytes bytes = Build({M("a.txt", "one"), M("sub\\b.txt", "two")});
    ScratchDir scratch;
    for (int round = 0; round < 40; ++round) {
        const std::string dir = (scratch / ("out" + std::to_string(round))).string();
        qv_error results[2];
        auto run = [&](int i) {
            Archive ar;
            ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &ar.a), QV_OK);
            qv_dir_options o;
            qv_dir_options_init(&o);
            o.overwrite = QV_OVERWRITE_ALWAYS;
            o.sync = 0;
            results[i] = qv_extract_to_dir(ar.a, dir.c_str(), &o, nullptr);
        };
        std::thread t0(run, 0), t1(run, 1);
        t0.join();
        t1.join();
        EXPECT_EQ(results[0], QV_OK) << "round " << round;
        EXPECT_EQ(results[1], QV_OK) << "round " << round;
    }
}

TEST(LibraryMends, TooSmallABufferSaysTheSizeNeeded) {
    const Bytes bytes = Build({M("a.txt", "hello, world")});
    Archive ar;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &ar.a), QV_OK);
    char buffer[4];
    size_t size = 99;
    EXPECT_EQ(qv_extract_to_memory(ar.a, 0, buffer, sizeof buffer, &size, nullptr),
              QV_ERR_TOO_LARGE);
    EXPECT_EQ(size, 12u);
    char whole[12];
    EXPECT_EQ(qv_extract_to_memory(ar.a, 0, whole, sizeof whole, &size, nullptr), QV_OK);
    EXPECT_EQ(size, 12u);
}

TEST(LibraryMends, ANameTooLongForTheFileSystemIsANameError) {
    // 200 stored bytes of é are 400 bytes of UTF-8: over a file system's 255 for one part.
    const std::string long1252(200, '\xE9');
    for (const std::string& name : {long1252, long1252 + "\\x.txt", "d\\" + long1252}) {
        SCOPED_TRACE(name.size());
        const Bytes bytes = Build({M(name, "x")});
        Archive ar;
        ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &ar.a), QV_OK);
        ScratchDir dir;
        EXPECT_EQ(qv_extract_to_dir(ar.a, dir.path().c_str(), nullptr, nullptr), QV_ERR_NAME)
            << qv_archive_error_detail(ar.a);
    }
}

// An output that counts what it is given and keeps nothing.
struct Counter {
    uint64_t bytes = 0;
    static int Write(void* user, const void*, size_t size) {
        static_cast<Counter*>(user)->bytes += size;
        return 0;
    }
    static int WriteAt(void*, uint64_t, const void*, size_t) { return 0; }
};

int64_t Zeros(void*, uint64_t, void* buffer, size_t count) {
    memset(buffer, 0, count);
    return static_cast<int64_t>(count);
}

TEST(LibraryMends, TheStoredLimitIsRefusedBeforeAnythingIsWritten) {
    constexpr uint64_t Limit = 2147333839;  // PackedSize is then exactly 2^31 - 1
    Counter counter;
    const qv_output out{&counter, Counter::Write, Counter::WriteAt};
    qv_writer_options wo;
    qv_writer_options_init(&wo);
    wo.kind = QV_KIND_INSTALLER;
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create(&out, &wo, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "big.bin";
    spec.level = QV_LEVEL_STORE;
    // 2^31 - 1 bytes, the documented maximum of a size, do not fit stored.
    qv_reader tooBig{nullptr, Zeros, nullptr, (uint64_t{1} << 31) - 1};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qv_writer_add_reader(w, &spec, &tooBig, nullptr), QV_ERR_TOO_LARGE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(counter.bytes, 0u);
    EXPECT_NE(std::string(qv_writer_error_detail(w)).find("2147333839"), std::string::npos);
    // The writer goes on: the limit itself fits.
    qv_reader limit{nullptr, Zeros, nullptr, Limit};
    qv_written_member m;
    ASSERT_EQ(qv_writer_add_reader(w, &spec, &limit, &m), QV_OK) << qv_writer_error_detail(w);
    EXPECT_EQ(m.packed_size, INT32_MAX);
    EXPECT_EQ(m.original_size, static_cast<int32_t>(Limit));
    // A setup member that would start behind 2^31 - 1 is refused at its start, and the writer
    // still goes on.
    spec.name = "_qvsetup.exe";
    EXPECT_EQ(qv_writer_add_memory(w, &spec, "x", 1, nullptr), QV_ERR_UNREACHABLE);
    spec.name = "after.txt";
    EXPECT_EQ(qv_writer_add_memory(w, &spec, "x", 1, nullptr), QV_OK) << qv_writer_error_detail(w);
    EXPECT_EQ(qv_writer_finish(w, nullptr), QV_OK);
    qv_writer_free(w);
}

TEST(LibraryMends, AStreamedMemberRefusedBeforeItsBytesWentOutLeavesTheWriterUsable) {
    // A pipe-like output: a member longer than the stream buffer cannot be held.
    Counter counter;
    const qv_output out{&counter, Counter::Write, nullptr};
    qv_writer_options wo;
    qv_writer_options_init(&wo);
    wo.stream_buffer = 1u << 20;
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create(&out, &wo, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "s.bin";
    spec.level = QV_LEVEL_STORE;
    ASSERT_EQ(qv_writer_begin(w, &spec), QV_OK);
    const Bytes chunk(1u << 20, 7);
    qv_error e = QV_OK;
    for (int i = 0; i < 8 && e == QV_OK; ++i) e = qv_writer_write(w, chunk.data(), chunk.size());
    EXPECT_EQ(e, QV_ERR_NOT_SEEKABLE);
    EXPECT_EQ(qv_writer_write(w, "x", 1), QV_ERR_STATE);  // the member is dropped
    spec.name = "t.txt";
    EXPECT_EQ(qv_writer_add_memory(w, &spec, "x", 1, nullptr), QV_OK);
    EXPECT_EQ(qv_writer_finish(w, nullptr), QV_OK);
    qv_writer_free(w);
}

TEST(LibraryMends, ASetupMemberBehindAnEmptyOneIsRefusedAtItsStart) {
    // The launcher's lookup ends at an empty member: a setup member behind it is refused before
    // any of it is written, by every way of adding it, and the writer goes on.
    qv_writer_options wo;
    qv_writer_options_init(&wo);
    wo.kind = QV_KIND_INSTALLER;
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(&wo, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "empty.txt";
    ASSERT_EQ(qv_writer_add_memory(w, &spec, "", 0, nullptr), QV_OK);
    qv_writer_summary before;
    before.size = sizeof before;
    ASSERT_EQ(qv_writer_get_summary(w, &before), QV_OK);
    spec.name = "_QVSETUP.EXE";
    EXPECT_EQ(qv_writer_add_memory(w, &spec, "MZ", 2, nullptr), QV_ERR_UNREACHABLE);
    EXPECT_NE(std::string(qv_writer_error_detail(w)).find("behind an empty member"),
              std::string::npos);
    EXPECT_EQ(qv_writer_begin(w, &spec), QV_ERR_UNREACHABLE);
    qv_writer_summary after;
    after.size = sizeof after;
    ASSERT_EQ(qv_writer_get_summary(w, &after), QV_OK);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.member_count, 1u);
    spec.name = "readme.txt";
    EXPECT_EQ(qv_writer_add_memory(w, &spec, "x", 1, nullptr), QV_OK);
    qv_writer_report report;
    EXPECT_EQ(qv_writer_finish(w, &report), QV_OK);
    EXPECT_EQ(report.member_count, 2u);
    EXPECT_EQ(report.setup_index, -1);
    const void* data;
    size_t size;
    ASSERT_EQ(qv_writer_memory(w, &data, &size), QV_OK);
    Archive ar;
    ASSERT_EQ(qv_open_memory(data, size, nullptr, &ar.a), QV_OK);
    EXPECT_EQ(qv_archive_member_count(ar.a), 2u);
    qv_writer_free(w);
}

// Stores `value` in an enum field as the integer a C caller may have put there.
template <typename E>
void SetRaw(E& field, int value) {
    static_assert(sizeof field == sizeof value);
    memcpy(&field, &value, sizeof value);
}

TEST(LibraryMends, EnumFieldsOutOfRangeAreArgumentErrors) {
    qv_writer_options wo;
    qv_writer_options_init(&wo);
    for (int kind : {2, 5, -1, 0x7FFFFFFF}) {
        SetRaw(wo.kind, kind);
        qv_writer* w = reinterpret_cast<qv_writer*>(1);
        EXPECT_EQ(qv_writer_create_memory(&wo, &w), QV_ERR_ARGUMENT) << kind;
        EXPECT_EQ(w, nullptr);
    }
    const Bytes bytes = Build({M("a.txt", "one")});
    Archive ar;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &ar.a), QV_OK);
    ScratchDir dir;
    qv_dir_options o;
    qv_dir_options_init(&o);
    for (int overwrite : {2, 7, -3}) {
        SetRaw(o.overwrite, overwrite);
        EXPECT_EQ(qv_extract_to_dir(ar.a, dir.path().c_str(), &o, nullptr), QV_ERR_ARGUMENT)
            << overwrite;
    }
}

TEST(LibraryMends, AFifoIsRefusedNotWaitedFor) {
    ScratchDir dir;
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&] {
        qv_archive* a = nullptr;
        const qv_error e = qv_open_path(fifo.c_str(), nullptr, &a);
        qv_archive_close(a);
        return e;
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Free the blocked open, then fail.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        FAIL() << "qv_open_path waits on a FIFO";
    }
    EXPECT_EQ(opened.get(), QV_ERR_NOT_SEEKABLE);
    // A folder is not a file to read.
    qv_archive* a = nullptr;
    EXPECT_EQ(qv_open_path(dir.path().c_str(), nullptr, &a), QV_ERR_OPEN);
    // A pipe's descriptor the same; an invalid one is an argument error.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(qv_open_fd(fds[0], nullptr, &a), QV_ERR_NOT_SEEKABLE);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(qv_open_fd(fds[0], nullptr, &a), QV_ERR_ARGUMENT);
}

TEST(LibraryMends, DescriptorsThatAreNotOpenAreArgumentErrors) {
    const Bytes bytes = Build({M("a.txt", "one")});
    Archive ar;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &ar.a), QV_OK);
    ScratchDir dir;
    const std::string file = (dir / "file").string();
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0);  // `fd` is now a descriptor that is not open
    qv_archive* a = nullptr;
    EXPECT_EQ(qv_open_fd(fd, nullptr, &a), QV_ERR_ARGUMENT);
    qv_writer* w = reinterpret_cast<qv_writer*>(1);
    EXPECT_EQ(qv_writer_create_fd(fd, nullptr, &w), QV_ERR_ARGUMENT);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(qv_extract_to_fd(ar.a, 0, fd, nullptr, nullptr, nullptr), QV_ERR_ARGUMENT);
    EXPECT_EQ(qv_extract_to_dirfd(ar.a, fd, nullptr, nullptr), QV_ERR_ARGUMENT);

    // A file's descriptor is not a folder: refused before any member is tried.
    const int file_fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(file_fd, 0);
    qv_dir_report report{9, 9};
    EXPECT_EQ(qv_extract_to_dirfd(ar.a, file_fd, nullptr, &report), QV_ERR_OPEN);
    EXPECT_EQ(report.extracted, 0u);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_STREQ(qv_archive_error_detail(ar.a), "the descriptor is not a folder");
    close(file_fd);
    // A refused descriptor's detail is its own, not the call's before.
    for (const int wrong : {-1, fd}) {
        EXPECT_EQ(qv_extract_to_fd(ar.a, 0, wrong, nullptr, nullptr, nullptr), QV_ERR_ARGUMENT);
        EXPECT_STREQ(qv_archive_error_detail(ar.a), "the descriptor is not open");
    }

    // A folder that cannot be made says why in errno, as a file that cannot be opened does.
    errno = 0;
    EXPECT_EQ(qv_extract_to_dir(ar.a, (dir / "missing" / "out").string().c_str(), nullptr, nullptr),
              QV_ERR_OPEN);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LibraryMends, TheLauncherBitsOnAnEmptyMemberAgreeWithTheirDefinition) {
    // The lookup ends at an empty member's header without looking at its name: neither it nor
    // any member behind it is seen; the reader and the writer say the same.
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    std::vector<uint32_t> written;
    for (const char* name : {"a.txt", "empty.txt", "_qvsetup.exe"}) {
        spec.name = name;
        const std::string data = std::string(name) == "empty.txt" ? "" : "data";
        qv_written_member m;
        ASSERT_EQ(qv_writer_add_memory(w, &spec, data.data(), data.size(), &m), QV_OK);
        written.push_back(m.status);
    }
    ASSERT_EQ(qv_writer_finish(w, nullptr), QV_OK);
    const void* data;
    size_t size;
    ASSERT_EQ(qv_writer_memory(w, &data, &size), QV_OK);
    Archive ar;
    ASSERT_EQ(qv_open_memory(data, size, nullptr, &ar.a), QV_OK);
    const bool sees[] = {true, false, false};
    for (size_t i = 0; i < 3; ++i) {
        qv_member m;
        ASSERT_EQ(qv_archive_member(ar.a, i, &m), QV_OK);
        EXPECT_EQ((m.status & QV_MEMBER_LAUNCHER_SEES) != 0, sees[i]) << i;
        EXPECT_EQ(m.status & 0x7u, written[i] & 0x7u) << i;
    }
    qv_writer_free(w);
}

TEST(LibraryMends, FindByUtf8NameKnowsTheCodePage) {
    struct Case {
        uint32_t codepage;
        std::vector<std::string> stored;  // the members' stored bytes
        std::string pattern;              // UTF-8
        int64_t found;                    // the member found, or -1
    };
    const std::vector<Case> cases = {
        // 表 is 95 5C in 932: its second byte is not a separator, and no case is folded in it.
        {932,
         {"x\\a.txt",
          "\x95\x5C"
          "a.txt"},
         "表a.txt",
         1},
        {932,
         {"x\\a.txt",
          "\x95\x5C"
          "a.txt"},
         "X/A.TXT",
         0},
        {932,
         {"\x95\x5C"
          "a.txt"},
         "a.txt",
         -1},
        // fullwidth Ａ (82 60) and ａ (82 81)
        {932, {"\x82\x60.txt"}, "ａ.TXT", 0},
        {1252, {"dir\\\xC9t\xE9.txt"}, "DIR/éTÉ.TXT", 0},
        {1252,
         {"\x8A"
          "a.txt"},
         "ša.txt",
         0},
        {1252, {"b.txt", "a.txt"}, "a.txt", 1},
        {1252, {"a.txt"}, "*.txt", -1},
        {866, {"\x94\xA0\xA9\xAB.txt"}, "фАЙЛ.TXT", 0},
        {1251, {"\xC0\xE1\xE2.txt"}, "аБВ.txt", 0},
        {1250, {"\x8C\xB9.txt"}, "śą.txt", 0},
        // Greek with tonos: ΈΛΛΗΝΙΚΆ in 1253; ΟΔΟΣ found as "οδος" with a final sigma; Ά in 737
        {1253, {"\xB8\xCB\xCB\xC7\xCD\xC9\xCA\xA2.txt"}, "έλληνικά.TXT", 0},
        {1253, {"\xCF\xC4\xCF\xD3.txt"}, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82.txt", 0},
        {737, {"\xEA.txt"}, "ά.txt", 0},
        // the horned Ơ and Ư of 1258
        {1258, {"\xD5\xDD.txt"}, "ơư.TXT", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.codepage) + " " + c.pattern);
        if (!qv_codepage_supported(c.codepage)) GTEST_SKIP() << c.codepage << " not available";
        std::vector<writer::Member> members;
        for (const std::string& s : c.stored) members.push_back(M(s, "x"));
        const Bytes bytes = Build(members);
        qv_open_options o;
        qv_open_options_init(&o);
        o.codepage = c.codepage;
        Archive ar;
        ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), &o, &ar.a), QV_OK);
        size_t index = 77;
        const qv_error e = qv_archive_find_utf8(ar.a, c.pattern.c_str(), &index);
        if (c.found < 0) {
            EXPECT_EQ(e, QV_ERR_NOT_FOUND);
            EXPECT_EQ(index, 77u);
        } else {
            EXPECT_EQ(e, QV_OK);
            EXPECT_EQ(index, static_cast<size_t>(c.found));
        }
    }
}

TEST(LibraryMends, TheWriterRefusesNamesItsReaderWouldNotExtract) {
    const std::vector<std::string> unsafe = {"dir/file.txt", "..\\x", "C:\\x",   "",
                                             "a\\\\b",       "\\abs", "a\\.\\b", "a:b"};
    for (const std::string& name : unsafe) {
        SCOPED_TRACE(name);
        qv_writer* w = nullptr;
        ASSERT_EQ(qv_writer_create_memory(nullptr, &w), QV_OK);
        qv_member_spec spec;
        qv_member_spec_init(&spec);
        spec.name = name.c_str();
        EXPECT_EQ(qv_writer_add_memory(w, &spec, "x", 1, nullptr), QV_ERR_UNSAFE_NAME);
        EXPECT_EQ(qv_writer_begin(w, &spec), QV_ERR_UNSAFE_NAME);
        // Said explicitly, it is written as given, and the reader says it is not safe.
        spec.unsafe_name = 1;
        qv_written_member m;
        ASSERT_EQ(qv_writer_add_memory(w, &spec, "x", 1, &m), QV_OK);
        EXPECT_EQ(m.status & QV_MEMBER_SAFE_NAME, 0u);
        spec.unsafe_name = 0;
        spec.name = "ok\\fine.txt";
        ASSERT_EQ(qv_writer_add_memory(w, &spec, "x", 1, &m), QV_OK);
        EXPECT_NE(m.status & QV_MEMBER_SAFE_NAME, 0u);
        EXPECT_EQ(qv_writer_finish(w, nullptr), QV_OK);
        qv_writer_free(w);
    }
}

}  // namespace
