// SPDX-License-Identifier: MIT
// libquorvane under load: separate archives and writers in separate threads, and archives far
// past 2 GiB read through callbacks that make them up.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"

namespace {

using testsupport::Bytes;

// Each thread opens its own archive of the same bytes, extracts and checks every member again
// and again, and writes and reads back an archive of its own.
TEST(LibraryThreads, SeparateObjectsInSeparateThreads) {
    const auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    std::vector<Bytes> files;
    for (const auto& f : fixtures)
        files.push_back(testsupport::ReadFile(testsupport::FixturesDir() / f.file));

    constexpr int Threads = 8, Rounds = 6;
    std::vector<std::string> errors(Threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < Threads; ++t) {
        pool.emplace_back([&, t] {
            std::string& error = errors[static_cast<size_t>(t)];
            for (int round = 0; round < Rounds && error.empty(); ++round) {
                const size_t which = static_cast<size_t>(t + round) % files.size();
                qv_archive* a = nullptr;
                if (qv_open_memory(files[which].data(), files[which].size(), nullptr, &a) !=
                    QV_OK) {
                    error = "open " + fixtures[which].file;
                    break;
                }
                for (size_t i = 0; i < fixtures[which].members.size(); ++i) {
                    Bytes out(static_cast<size_t>(fixtures[which].members[i].originalSize));
                    size_t size = 0;
                    if (qv_extract_to_memory(a, i, out.data(), out.size(), &size, nullptr) !=
                            QV_OK ||
                        testsupport::Sha256Hex(out) != fixtures[which].members[i].sha256)
                        error = "extract " + fixtures[which].file;
                }
                qv_archive_close(a);

                const Bytes data =
                    writer::MakeCorpus(writer::Kind::Executable, 50000, static_cast<uint64_t>(t));
                qv_writer* w = nullptr;
                qv_member_spec spec;
                qv_member_spec_init(&spec);
                spec.name = "T.EXE";
                const void* bytes = nullptr;
                size_t size = 0;
                if (qv_writer_create_memory(nullptr, &w) != QV_OK ||
                    qv_writer_add_memory(w, &spec, data.data(), data.size(), nullptr) != QV_OK ||
                    qv_writer_finish(w, nullptr) != QV_OK ||
                    qv_writer_memory(w, &bytes, &size) != QV_OK ||
                    qv_open_memory(bytes, size, nullptr, &a) != QV_OK) {
                    error = "write";
                } else {
                    Bytes back(data.size());
                    if (qv_extract_to_memory(a, 0, back.data(), back.size(), &size, nullptr) !=
                            QV_OK ||
                        back != data)
                        error = "read back";
                    qv_archive_close(a);
                }
                qv_writer_free(w);
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(errors[static_cast<size_t>(t)], "") << "thread " << t;
}

// An archive of three stored members of nearly 2 GiB each and a small one behind them, made up
// on request: the small one lies past 5 GiB.
class HugeArchive {
  public:
    static constexpr uint64_t Blocks = 74000;  // stored blocks of 28668 bytes per big member
    static constexpr uint64_t BlockSize = 28668;
    static constexpr uint64_t BigPacked = Blocks * (BlockSize + 2);
    static constexpr char Tail[] = "the last member, past 5 GiB";

    HugeArchive() {
        Keep({0x00, 0x01});
        for (int i = 0; i < 3; ++i) {
            Keep(Header("BIG" + std::to_string(i) + ".BIN", BlockSize * Blocks, BigPacked));
            segments_.push_back({size_, BigPacked, {}});
            size_ += BigPacked;
        }
        Keep(Header("TAIL.TXT", sizeof Tail - 1, sizeof Tail + 1));
        tailData_ = size_;
        Bytes tail(2 + sizeof Tail - 1 + 14, 0);  // a stored block, then the terminator
        tail[0] = static_cast<uint8_t>(sizeof Tail - 1);
        std::memcpy(tail.data() + 2, Tail, sizeof Tail - 1);
        Keep(tail);
    }
    uint64_t Size() const { return size_; }
    uint64_t TailData() const { return tailData_; }

    static int64_t Read(void* user, uint64_t offset, void* buffer, size_t count) {
        const auto* self = static_cast<const HugeArchive*>(user);
        auto* out = static_cast<uint8_t*>(buffer);
        const uint64_t end = std::min<uint64_t>(offset + count, self->size_);
        for (const Segment& s : self->segments_) {
            const uint64_t from = std::max(offset, s.start), to = std::min(end, s.start + s.length);
            if (from >= to) continue;
            uint8_t* dst = out + (from - offset);
            if (!s.bytes.empty()) {
                std::memcpy(dst, s.bytes.data() + (from - s.start), to - from);
                continue;
            }
            // Blocks of zeros, each behind its length.
            std::memset(dst, 0, to - from);
            for (uint64_t p = from; p < to; ++p) {
                const uint64_t within = (p - s.start) % (BlockSize + 2);
                if (within == 0)
                    dst[p - from] = static_cast<uint8_t>(BlockSize & 0xFF);
                else if (within == 1)
                    dst[p - from] = static_cast<uint8_t>(BlockSize >> 8);
                else
                    p += std::min<uint64_t>(BlockSize + 2 - within, to - p) - 1;
            }
        }
        return static_cast<int64_t>(end > offset ? end - offset : 0);
    }

  private:
    struct Segment {
        uint64_t start, length;
        Bytes bytes;  // empty: a big member's made-up data
    };
    static Bytes Header(const std::string& name, uint64_t original, uint64_t packed) {
        Bytes h(1 + name.size());
        h[0] = static_cast<uint8_t>(name.size());
        std::memcpy(h.data() + 1, name.data(), name.size());
        h.push_back(0);  // stored
        for (uint64_t v : {uint64_t{0x20A56C15u}, original, packed})
            for (int k = 0; k < 4; ++k) h.push_back(static_cast<uint8_t>(v >> (8 * k)));
        return h;
    }
    void Keep(const Bytes& bytes) {
        segments_.push_back({size_, bytes.size(), bytes});
        size_ += bytes.size();
    }

    std::vector<Segment> segments_;
    uint64_t size_ = 0, tailData_ = 0;
};

TEST(LibraryLarge, ArchivePastFourGigabytes) {
    HugeArchive huge;
    const qv_reader reader{&huge, HugeArchive::Read, nullptr, huge.Size()};
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_reader(&reader, nullptr, &a), QV_OK);
    qv_archive_info info;
    qv_archive_get_info(a, &info);
    EXPECT_EQ(info.scan_end, QV_SCAN_TERMINATOR);
    ASSERT_EQ(info.member_count, 4u);
    EXPECT_EQ(info.source_size, huge.Size());
    qv_member m;
    ASSERT_EQ(qv_archive_member(a, 3, &m), QV_OK);
    EXPECT_EQ(m.data_offset, huge.TailData());
    EXPECT_GT(m.data_offset, 5ull << 30);
    EXPECT_EQ(m.status & QV_MEMBER_LAUNCHER_REACHES, 0u);
    char tail[64] = {};
    size_t size = 0;
    ASSERT_EQ(qv_extract_to_memory(a, 3, tail, sizeof tail, &size, nullptr), QV_OK)
        << qv_archive_error_detail(a);
    EXPECT_EQ(std::string(tail, size), HugeArchive::Tail);
    ASSERT_EQ(qv_archive_member(a, 0, &m), QV_OK);
    EXPECT_NE(m.status & QV_MEMBER_LAUNCHER_REACHES, 0u);  // it ends before 2^31
    // A whole big member from beyond 4 GiB decodes and checks.
    qv_check_result r;
    EXPECT_EQ(qv_check(a, 2, &r), QV_OK) << qv_archive_error_detail(a);
    EXPECT_EQ(r.produced, 28668 * HugeArchive::Blocks);
    EXPECT_EQ(r.blocks, HugeArchive::Blocks);
    qv_archive_close(a);
}

}  // namespace
