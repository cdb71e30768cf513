// SPDX-License-Identifier: MIT
// Extraction contexts (qv_extractor): many threads extracting, checking and filling one folder
// from one archive object at once give what one thread gives, member by member, each failure
// with its own member's detail, while the archive's own calls go on beside them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::ScratchDir;

constexpr size_t Count = 1500;

// Members in nested folders of sizes from 0 to several blocks, with damaged members (each of its
// own size, so that each one's detail is its own) and unsafe names among them.
Bytes ManyMembers() {
    std::vector<writer::Member> members;
    for (size_t i = 0; i < Count; ++i) {
        writer::Member m;
        m.name = "d" + std::to_string(i % 23) + "\\s" + std::to_string(i % 5) + "\\f" +
                 std::to_string(i) + ".txt";
        if (i % 101 == 50) m.name = "..\\escape" + std::to_string(i);
        m.dateTime = writer::DosDateTime(1990 + static_cast<int>(i % 30), 1 + i % 12, 1 + i % 28,
                                         static_cast<int>(i % 24), static_cast<int>(i % 60), 0);
        const size_t size = i % 211 == 7 ? 70000 + i : (i * 37) % 3000;
        m.data = writer::MakeCorpus(i % 2 ? writer::Kind::Text : writer::Kind::Executable, size);
        m.flags = i % 3 == 0 ? 0 : writer::FlagCompressed;
        if (i % 97 == 13) m.originalSize = static_cast<int32_t>(size + 1 + i);
        members.push_back(std::move(m));
    }
    return writer::BuildArchive(members);
}

// What became of one member.
struct Outcome {
    std::string path;
    qv_error result = QV_ERR_STATE;
    std::string detail;
    bool operator==(const Outcome&) const = default;
};

struct Heard {
    const char* (*detail)(const void*);
    const void* object;
    std::vector<Outcome>* outcomes;
};

int OnDone(void* user, size_t index, const char* path, qv_error result) {
    auto* heard = static_cast<Heard*>(user);
    (*heard->outcomes)[index] = {path, result, result == QV_OK ? "" : heard->detail(heard->object)};
    return 0;
}

const char* ArchiveDetail(const void* a) {
    return qv_archive_error_detail(static_cast<const qv_archive*>(a));
}
const char* ExtractorDetail(const void* x) {
    return qv_extractor_error_detail(static_cast<const qv_extractor*>(x));
}

int Collect(void* user, const void* data, size_t size) {
    auto* out = static_cast<Bytes*>(user);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
    return 0;
}

// A decoding's verdict, its detail and (extracted) its bytes.
struct Decoded {
    qv_error result = QV_ERR_STATE;
    std::string detail;
    Bytes bytes;
    bool operator==(const Decoded&) const = default;
};

// Every file below `root` with its bytes and its modification time.
std::map<std::string, std::pair<Bytes, int64_t>> Tree(const fs::path& root) {
    std::map<std::string, std::pair<Bytes, int64_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        struct stat st;
        EXPECT_EQ(stat(e.path().c_str(), &st), 0);
        files[fs::relative(e.path(), root).string()] = {testsupport::ReadFile(e.path()),
                                                        static_cast<int64_t>(st.st_mtime)};
    }
    return files;
}

// The archive opened from its file (read with pread, through the folder extraction's read-ahead)
// or from memory.
enum class From { File, Memory };

TEST(LibraryExtractor, ContextsOfOneArchiveAtOnceGiveWhatOneThreadGives) {
    const Bytes bytes = ManyMembers();
    ScratchDir dir;
    testsupport::WriteFile(dir / "many.qva", bytes);
    for (const From from : {From::File, From::Memory}) {
        SCOPED_TRACE(from == From::File ? "file" : "memory");
        qv_archive* a = nullptr;
        ASSERT_EQ(from == From::File ? qv_open_path((dir / "many.qva").c_str(), nullptr, &a)
                                     : qv_open_memory(bytes.data(), bytes.size(), nullptr, &a),
                  QV_OK);
        ASSERT_EQ(qv_archive_member_count(a), Count);
        const std::string tag = from == From::File ? "file" : "memory";

        // One thread, the archive's own calls: what every member gives.
        std::vector<Outcome> expected(Count);
        Heard heard{ArchiveDetail, a, &expected};
        qv_dir_options options;
        qv_dir_options_init(&options);
        options.done = OnDone;
        options.user = &heard;
        qv_dir_report report{};
        EXPECT_NE(qv_extract_to_dir(a, (dir / ("one-" + tag)).c_str(), &options, &report), QV_OK);
        std::vector<Decoded> decoded(Count), checked(Count);
        for (size_t i = 0; i < Count; ++i) {
            const qv_sink sink{&decoded[i].bytes, Collect, nullptr};
            decoded[i].result = qv_extract(a, i, &sink, nullptr);
            decoded[i].detail = qv_archive_error_detail(a);
            checked[i].result = qv_check(a, i, nullptr);
            checked[i].detail = qv_archive_error_detail(a);
        }
        ASSERT_GT(report.failed, 20u);
        ASSERT_GT(report.extracted, 1000u);

        // Many threads on the one object: eight fill one folder in interleaved pieces, four
        // extract and check every member, while this thread reads member streams and makes the
        // archive's own checks.
        const fs::path out = dir / ("many-" + tag);
        fs::create_directory(out);
        const int dirfd = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
        constexpr size_t Fillers = 8, Checkers = 4, Piece = 16;
        std::vector<Outcome> outcomes(Count);
        std::vector<Decoded> decodedAtOnce(Count), checkedAtOnce(Count);
        std::atomic<size_t> next{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (size_t t = 0; t < Fillers; ++t) {
            threads.emplace_back([&] {
                qv_extractor* x = nullptr;
                if (qv_extractor_open(a, &x) != QV_OK) return ++failures, void();
                Heard mine{ExtractorDetail, x, &outcomes};
                std::vector<size_t> members;
                for (size_t first; (first = next.fetch_add(Piece)) < Count;) {
                    members.clear();
                    for (size_t i = first; i < std::min(first + Piece, Count); ++i)
                        members.push_back(i);
                    qv_dir_options o;
                    qv_dir_options_init(&o);
                    o.members = members.data();
                    o.member_count = members.size();
                    o.done = OnDone;
                    o.user = &mine;
                    qv_dir_summary summary{};
                    summary.size = sizeof summary;
                    qv_extractor_to_dirfd(x, dirfd, &o, &summary);
                    if (summary.extracted + summary.failed != members.size()) ++failures;
                }
                qv_extractor_close(x);
            });
        }
        for (size_t t = 0; t < Checkers; ++t) {
            threads.emplace_back([&, t] {
                qv_extractor* x = nullptr;
                if (qv_extractor_open(a, &x) != QV_OK) return ++failures, void();
                for (size_t i = t; i < Count; i += Checkers) {
                    Decoded& d = decodedAtOnce[i];
                    const qv_member_sink sink{sizeof sink, &d.bytes, Collect, nullptr};
                    qv_result result{};
                    result.size = sizeof result;
                    d.result = qv_extractor_extract(x, i, &sink, &result);
                    d.detail = qv_extractor_error_detail(x);
                    if (result.error != d.result || result.index != i) ++failures;
                    checkedAtOnce[i].result = qv_extractor_check(x, i, nullptr);
                    checkedAtOnce[i].detail = qv_extractor_error_detail(x);
                }
                qv_extractor_close(x);
            });
        }
        size_t streamed = 0;
        for (size_t i = 0; i < Count; i += 7) {
            qv_member_stream* s = nullptr;
            ASSERT_EQ(qv_member_open(a, i, &s), QV_OK);
            Bytes got;
            uint8_t buffer[4096];
            size_t n = 0;
            while (qv_member_read(s, buffer, sizeof buffer, &n) == QV_OK && n > 0)
                got.insert(got.end(), buffer, buffer + n);
            qv_member_close(s);
            if (decoded[i].result == QV_OK) {
                EXPECT_EQ(got, decoded[i].bytes) << i;
            }
            EXPECT_EQ(qv_check(a, i, nullptr), checked[i].result) << i;
            ++streamed;
        }
        for (std::thread& t : threads) t.join();
        close(dirfd);
        EXPECT_GT(streamed, 200u);
        EXPECT_EQ(failures.load(), 0);

        for (size_t i = 0; i < Count; ++i) {
            EXPECT_EQ(outcomes[i], expected[i]) << i << ": " << outcomes[i].detail;
            EXPECT_EQ(decodedAtOnce[i], decoded[i]) << i << ": " << decodedAtOnce[i].detail;
            EXPECT_EQ(checkedAtOnce[i], checked[i]) << i << ": " << checkedAtOnce[i].detail;
        }
        const auto one = Tree(dir / ("one-" + tag)), many = Tree(out);
        EXPECT_EQ(one.size(), report.extracted);
        EXPECT_TRUE(one == many) << one.size() << " files against " << many.size();
        // The contexts left the archive's own detail and results as its own last call left them.
        EXPECT_EQ(std::string(qv_archive_error_detail(a)),
                  checked[Count - 1 - (Count - 1) % 7].detail);
        qv_dir_summary summary{};
        summary.size = sizeof summary;
        ASSERT_EQ(qv_archive_last_dir_summary(a, &summary), QV_OK);
        EXPECT_EQ(summary.extracted, report.extracted);
        EXPECT_EQ(summary.failed, report.failed);
        qv_archive_close(a);
    }
}

// The calls' arguments, results and sizes, and a context's results kept apart from the archive's.
TEST(LibraryExtractor, ArgumentsResultsAndWhatStaysTheArchives) {
    writer::Member text, liar;
    text.name = "sub\\a.txt";
    text.data = testsupport::BytesOf("hello, world\n");
    liar.name = "liar.txt";
    liar.data = testsupport::BytesOf("four");
    liar.flags = 0;
    liar.originalSize = 5;  // one byte more than its blocks give
    const Bytes bytes = writer::BuildArchive({text, liar});
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK);

    qv_extractor* x = reinterpret_cast<qv_extractor*>(1);
    EXPECT_EQ(qv_extractor_open(nullptr, &x), QV_ERR_ARGUMENT);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(qv_extractor_open(a, nullptr), QV_ERR_ARGUMENT);
    EXPECT_STREQ(qv_extractor_error_detail(nullptr), "");
    qv_extractor_close(nullptr);
    EXPECT_EQ(qv_extractor_check(nullptr, 0, nullptr), QV_ERR_ARGUMENT);
    ASSERT_EQ(qv_extractor_open(a, &x), QV_OK);
    EXPECT_STREQ(qv_extractor_error_detail(x), "");

    Bytes got;
    qv_member_sink sink{sizeof sink, &got, Collect, nullptr};
    qv_result result{};
    result.size = sizeof result;
    EXPECT_EQ(qv_extractor_extract(x, 0, &sink, &result), QV_OK);
    EXPECT_EQ(got, text.data);
    EXPECT_EQ(result.index, 0u);
    EXPECT_EQ(result.produced, text.data.size());
    EXPECT_EQ(qv_extractor_check(x, 1, &result), QV_ERR_SIZE_MISMATCH);
    EXPECT_EQ(result.error, QV_ERR_SIZE_MISMATCH);
    EXPECT_EQ(result.index, 1u);
    EXPECT_NE(std::string(qv_extractor_error_detail(x)).find("OriginalSize is 5"),
              std::string::npos)
        << qv_extractor_error_detail(x);
    EXPECT_EQ(qv_extractor_check(x, 2, &result), QV_ERR_ARGUMENT);
    // None of it is the archive's: it has no last result and no detail yet.
    EXPECT_STREQ(qv_archive_error_detail(a), "");
    EXPECT_EQ(qv_archive_last_result(a, &result), QV_ERR_STATE);

    sink.write = nullptr;
    EXPECT_EQ(qv_extractor_extract(x, 0, &sink, nullptr), QV_ERR_ARGUMENT);
    sink.write = Collect;
    sink.size = sizeof sink - 1;
    EXPECT_EQ(qv_extractor_extract(x, 0, &sink, nullptr), QV_ERR_ARGUMENT);
    EXPECT_EQ(qv_extractor_extract(x, 0, nullptr, nullptr), QV_ERR_ARGUMENT);
    result.size = sizeof result - 1;
    EXPECT_EQ(qv_extractor_check(x, 0, &result), QV_ERR_ARGUMENT);

    ScratchDir dir;
    qv_dir_summary summary{};
    summary.size = sizeof summary - 1;
    EXPECT_EQ(qv_extractor_to_dir(x, (dir / "out").c_str(), nullptr, &summary), QV_ERR_ARGUMENT);
    EXPECT_EQ(qv_extractor_to_dirfd(x, -1, nullptr, nullptr), QV_ERR_ARGUMENT);
    testsupport::WriteFile(dir / "file", text.data);
    const int file = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(qv_extractor_to_dirfd(x, file, nullptr, nullptr), QV_ERR_OPEN);
    EXPECT_STREQ(qv_extractor_error_detail(x), "the descriptor is not a folder");
    close(file);
    EXPECT_EQ(qv_extractor_to_dir(x, "", nullptr, nullptr), QV_ERR_ARGUMENT);
    EXPECT_EQ(qv_extractor_to_dir(x, (dir / "no" / "such").c_str(), nullptr, nullptr), QV_ERR_OPEN);
    EXPECT_NE(std::string(qv_extractor_error_detail(x)).find("cannot use folder"),
              std::string::npos);
    struct {
        qv_dir_summary summary;
        uint64_t newer = ~uint64_t{0};
    } larger;  // a newer caller's larger struct: zeros beyond
    larger.summary.size = sizeof larger;
    EXPECT_EQ(qv_extractor_to_dir(x, (dir / "out").c_str(), nullptr, &larger.summary),
              QV_ERR_SIZE_MISMATCH);
    EXPECT_EQ(larger.summary.size, sizeof larger);
    EXPECT_EQ(larger.summary.extracted, 1u);
    EXPECT_EQ(larger.summary.failed, 1u);
    EXPECT_EQ(larger.newer, 0u);
    summary.size = sizeof summary;
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "sub" / "a.txt"), text.data);
    EXPECT_FALSE(fs::exists(dir / "out" / "liar.txt"));
    EXPECT_EQ(qv_archive_last_dir_summary(a, &summary), QV_ERR_STATE);
    qv_extractor_close(x);
    qv_archive_close(a);
}

}  // namespace
