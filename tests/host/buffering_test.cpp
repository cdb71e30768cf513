// SPDX-License-Identifier: MIT
// Buffered reads, seeks and writes of the POSIX backend, full disks and injected faults: every
// service keeps its meaning whatever the buffers hold.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/host_test_util.h"
#include "host/posix/fault.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using host::fault::Kind;
using host::fault::Service;
using hosttest::WinPath;
using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

Bytes Pattern(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

class HostBuffering : public ::testing::Test {
  protected:
    void SetUp() override {
        host::fault::Reset();
        host::TakeIoError();
    }
    void TearDown() override { host::fault::Reset(); }
    host::FileHandle Open(const fs::path& path) {
        host::OfStruct scratch{};
        host::FileHandle handle = host::OpenFile(WinPath(path).c_str(), scratch, host::OfRead);
        EXPECT_NE(handle, host::InvalidFile);
        return handle;
    }
    ScratchDir dir;
};

// ---- reads and seeks against a plain model of a file ---------------------------------------

enum class Op { Read, SeekSet, SeekCurrent };
struct Step {
    Op op;
    int64_t value;  // count to read, or seek offset
};

// The meaning of the services on a file of `size` bytes, without any buffer.
struct Model {
    int64_t size;
    int64_t position = 0;
    int32_t Read(int64_t count) {
        int64_t n = std::max<int64_t>(0, std::min(count, size - position));
        position += n;
        return static_cast<int32_t>(n);
    }
    // Before the start: refused. Beyond 2^31 - 1: moved there, but the result cannot say so.
    int32_t Seek(int64_t target) {
        if (target < 0) return -1;
        position = target;
        return target > INT32_MAX ? -1 : static_cast<int32_t>(target);
    }
};

// Runs `steps` on the backend and on the model and compares every result and every byte read.
void CheckAgainstModel(host::FileHandle handle, const Bytes& content,
                       const std::vector<Step>& steps) {
    Model model{static_cast<int64_t>(content.size())};
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i << " value " << step.value);
        if (step.op == Op::Read) {
            int64_t from = model.position;
            buffer.assign(static_cast<size_t>(step.value) + 1, 0xEE);
            int32_t expected = model.Read(step.value);
            int32_t got = host::_lread(handle, buffer.data(), static_cast<uint32_t>(step.value));
            ASSERT_EQ(got, expected);
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, content.begin() + from));
            ASSERT_EQ(buffer[static_cast<size_t>(got)], 0xEE) << "no byte beyond the count";
        } else {
            int64_t target = step.op == Op::SeekSet ? step.value : model.position + step.value;
            int32_t expected = model.Seek(target);
            int32_t got = host::_llseek(handle, static_cast<int32_t>(step.value),
                                        step.op == Op::SeekSet ? host::SeekSet : host::SeekCurrent);
            ASSERT_EQ(got, expected);
        }
    }
}

TEST_F(HostBuffering, ReadsAndSeeksMeanWhatTheyMeanUnbuffered) {
    const size_t size = 200000;
    Bytes content = Pattern(size, 1);
    WriteFile(dir / "archive", content);
    const int64_t end = static_cast<int64_t>(size);
    const std::vector<std::vector<Step>> tables = {
        // a lookup: signature, then headers and a relative seek over each member's data
        {{Op::SeekSet, 8480},
         {Op::Read, 2},
         {Op::Read, 1},
         {Op::Read, 12},
         {Op::Read, 13},
         {Op::SeekCurrent, 4000},
         {Op::Read, 1},
         {Op::Read, 8},
         {Op::Read, 13},
         {Op::SeekCurrent, 70000},
         {Op::Read, 1},
         {Op::Read, 0},
         {Op::Read, 13}},
        // an extraction: block length, then a block of up to 32768 bytes
        {{Op::Read, 2},
         {Op::Read, 32768},
         {Op::Read, 2},
         {Op::Read, 28668},
         {Op::Read, 2},
         {Op::Read, 0},
         {Op::Read, 2},
         {Op::Read, 11332},
         {Op::Read, 65536},
         {Op::Read, 100}},
        // reading across the end, and at and behind it
        {{Op::SeekSet, end - 10},
         {Op::Read, 4},
         {Op::Read, 100},
         {Op::Read, 1},
         {Op::SeekSet, end + 5000},
         {Op::Read, 10},
         {Op::SeekCurrent, -5001},
         {Op::Read, 10},
         {Op::SeekSet, end},
         {Op::Read, 40000}},
        // seeks before the start fail and leave the position; one beyond 2^31 - 1 moves there,
        // as the Windows services do, and fails: what follows reads nothing
        {{Op::Read, 10},
         {Op::SeekCurrent, -11},
         {Op::Read, 5},
         {Op::SeekSet, -1},
         {Op::Read, 5},
         {Op::SeekSet, INT32_MAX},
         {Op::SeekCurrent, 1},
         {Op::Read, 13},
         {Op::SeekSet, 3},
         {Op::Read, 3},
         {Op::SeekSet, 100},
         {Op::SeekCurrent, INT32_MAX},
         {Op::Read, 1}},
        // back and forth inside the buffered window, and to its very edge
        {{Op::Read, 1},
         {Op::SeekSet, 65535},
         {Op::Read, 1},
         {Op::SeekSet, 65536},
         {Op::Read, 1},
         {Op::SeekCurrent, -2},
         {Op::Read, 3},
         {Op::SeekSet, 0},
         {Op::Read, 65537},
         {Op::SeekCurrent, -65537},
         {Op::Read, 131072},
         {Op::SeekCurrent, -1},
         {Op::Read, 2}},
        // a small read that ends a window, then a large one that starts inside it
        {{Op::SeekSet, 60000},
         {Op::Read, 10},
         {Op::SeekSet, 0},
         {Op::Read, 10},
         {Op::SeekSet, 65000},
         {Op::Read, 40000},
         {Op::Read, 30000},
         {Op::Read, 40000}},
    };
    for (size_t t = 0; t < tables.size(); ++t) {
        SCOPED_TRACE(::testing::Message() << "table " << t);
        host::FileHandle handle = Open(dir / "archive");
        CheckAgainstModel(handle, content, tables[t]);
        EXPECT_EQ(host::_lclose(handle), 0);
    }
    // And random mixtures of all of them.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        std::vector<Step> steps;
        for (int i = 0; i < 300; ++i) {
            switch (random() % 6) {
                case 0:
                    steps.push_back({Op::SeekSet, static_cast<int64_t>(random() % (size + 100))});
                    break;
                case 1:
                    steps.push_back(
                        {Op::SeekCurrent, static_cast<int64_t>(random() % 140000) - 70000});
                    break;
                case 2:
                    steps.push_back({Op::Read, static_cast<int64_t>(random() % 70000)});
                    break;
                default:
                    steps.push_back({Op::Read, static_cast<int64_t>(random() % 20)});
                    break;
            }
        }
        host::FileHandle handle = Open(dir / "archive");
        CheckAgainstModel(handle, content, steps);
        EXPECT_EQ(host::_lclose(handle), 0);
    }
}

TEST_F(HostBuffering, SmallReadsOfALookupCostAboutOneReadPerBuffer) {
    Bytes content = Pattern(300000, 2);
    WriteFile(dir / "archive", content);
    host::FileHandle handle = Open(dir / "archive");
    host::fault::Reset();
    // 4000 headers of 1, 8 and 13 bytes with 10 bytes of data between them: 128000 bytes.
    uint8_t header[13];
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(host::_lread(handle, header, 1), 1);
        ASSERT_EQ(host::_lread(handle, header, 8), 8);
        ASSERT_EQ(host::_lread(handle, header, 13), 13);
        ASSERT_EQ(host::_llseek(handle, 10, host::SeekCurrent), (i + 1) * 32);
    }
    EXPECT_EQ(host::fault::Count(Service::Read), 12000);
    EXPECT_LE(host::fault::SystemCalls(Service::Read), 3);
    EXPECT_LE(host::fault::SystemCalls(Service::Seek), 3) << "seeks inside the buffer are free";
    EXPECT_EQ(host::_lclose(handle), 0);
}

TEST_F(HostBuffering, ReadAndSeekErrors) {
    Bytes content = Pattern(1000, 3);
    WriteFile(dir / "f", content);
    uint8_t buffer[16];
    EXPECT_EQ(host::_lread(12345, buffer, 1), -1);
    EXPECT_EQ(host::_llseek(12345, 0, host::SeekSet), -1);
    EXPECT_EQ(host::_lclose(12345), -1);
    host::FileHandle handle = Open(dir / "f");
    EXPECT_EQ(host::_llseek(handle, 0, 7), -1) << "an unknown origin";

    // A failed read or seek moves nothing: the next read goes on where the last one ended.
    ASSERT_EQ(host::_lread(handle, buffer, 4), 4);
    host::fault::Arm(Service::Read, 1);
    EXPECT_EQ(host::_lread(handle, buffer, 4), -1);
    host::fault::Arm(Service::Seek, 1);
    EXPECT_EQ(host::_llseek(handle, 500, host::SeekSet), -1);
    ASSERT_EQ(host::_lread(handle, buffer, 4), 4);
    EXPECT_EQ(0, std::memcmp(buffer, content.data() + 4, 4));

    EXPECT_EQ(host::_lclose(handle), 0);
    EXPECT_EQ(host::_lclose(handle), -1) << "a handle closed once is gone";
    EXPECT_EQ(host::_lread(handle, buffer, 1), -1);
}

TEST_F(HostBuffering, OpenFailuresTellTheirCodeAndLeaveThePendingError) {
    WriteFile(dir / "f", Bytes(10));
    host::OfStruct scratch{};
    host::fault::Arm(Service::Open, 1);
    EXPECT_EQ(host::OpenFile(WinPath(dir / "f").c_str(), scratch, host::OfRead), host::InvalidFile);
    EXPECT_EQ(scratch.errorCode, host::IoAccessDenied);
    host::fault::Arm(Service::Open, 1, Kind::Fail, EMFILE);
    EXPECT_EQ(host::OpenFile(WinPath(dir / "f").c_str(), scratch, host::OfRead), host::InvalidFile);
    EXPECT_EQ(scratch.errorCode, host::IoTooManyOpenFiles);
    EXPECT_EQ(host::PendingIoError, 0);
    EXPECT_EQ(host::fault::Count(Service::Open), 2);
}

TEST_F(HostBuffering, ManyFilesOpenAtOnce) {
    WriteFile(dir / "f", Pattern(100, 4));
    std::vector<host::FileHandle> handles;
    host::OfStruct scratch{};
    host::FileHandle handle;
    while ((handle = host::OpenFile(WinPath(dir / "f").c_str(), scratch, host::OfRead)) !=
           host::InvalidFile) {
        handles.push_back(handle);
        ASSERT_LT(handles.size(), 1000u);
    }
    EXPECT_GE(handles.size(), 8u) << "a tool may hold a handful of files";
    EXPECT_EQ(scratch.errorCode, host::IoTooManyOpenFiles);
    host::DosFile file{};
    EXPECT_FALSE(host::DosCreate(file, WinPath(dir / "more").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoTooManyOpenFiles);
    EXPECT_FALSE(fs::exists(dir / "more"));
    for (host::FileHandle h : handles) EXPECT_EQ(host::_lclose(h), 0);
    EXPECT_NE(handle = host::OpenFile(WinPath(dir / "f").c_str(), scratch, host::OfRead),
              host::InvalidFile);
    host::_lclose(handle);
}

// ---- writes --------------------------------------------------------------------------------

TEST_F(HostBuffering, WritesOfEverySizeArriveInOrder) {
    std::vector<std::vector<uint16_t>> tables = {
        {0},
        {1, 0, 1},
        {16384, 16384, 16384, 16384, 16384},       // fills the buffer exactly, then one more
        {65535, 1, 65535},                         // larger than any buffer
        {100, 32768, 100, 40000, 30000, 5000, 7},  // around the direct-write size
        {60000, 6000, 60000, 16384, 0, 16384},
    };
    // Many writes of mixed sizes: whole blocks and more that go round the writer's buffer
    // several times, with small ones between them.
    std::vector<uint16_t> many;
    for (int i = 0; i < 60; ++i)
        many.push_back(std::vector<uint16_t>{16384, 65535, 7, 16383, 40000}[i % 5]);
    tables.push_back(many);
    for (const auto& counts : tables) {
        SCOPED_TRACE(::testing::PrintToString(counts));
        Bytes expected;
        Bytes source = Pattern(65535, 5);
        host::DosFile file{};
        ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "out").c_str()));
        uint32_t offset = 0;
        for (uint16_t count : counts) {
            Bytes chunk(count);
            for (size_t i = 0; i < count; ++i) chunk[i] = source[(offset + i) % source.size()];
            offset += count;
            ASSERT_TRUE(host::DosWrite(file, chunk.data(), count));
            expected.insert(expected.end(), chunk.begin(), chunk.end());
            std::fill(chunk.begin(), chunk.end(), 0xEE);  // the caller's to reuse at once
        }
        ASSERT_TRUE(host::DosClose(file));
        EXPECT_EQ(ReadFile(dir / "out"), expected);
    }
}

TEST_F(HostBuffering, SmallWritesAreBatched) {
    host::DosFile file{};
    ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "out").c_str()));
    host::fault::Reset();
    Bytes block = Pattern(1000, 6);
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(host::DosWrite(file, block.data(), 1000));
    ASSERT_TRUE(host::DosClose(file));
    EXPECT_LE(host::fault::SystemCalls(Service::Write), 2);
    EXPECT_EQ(fs::file_size(dir / "out"), 128000u);
}

class HostDiskFull : public HostBuffering {
  protected:
    void SetUp() override {
        HostBuffering::SetUp();
        // The limit makes the writes fail with EFBIG instead of ending the process.
        old_ = signal(SIGXFSZ, SIG_IGN);
    }
    void TearDown() override {
        signal(SIGXFSZ, old_);
        HostBuffering::TearDown();
    }

  private:
    sighandler_t old_ = SIG_DFL;
};

TEST_F(HostDiskFull, AFileThatDoesNotFitFailsItsClose) {
    Bytes data = Pattern(5000, 7);
    host::DosFile file{};
    ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "out").c_str()));
    {
        hosttest::ScopedFileSizeLimit limit(1000);
        EXPECT_TRUE(host::DosWrite(file, data.data(), 5000)) << "still in the buffer";
        EXPECT_FALSE(host::DosClose(file));
    }
    EXPECT_EQ(host::TakeIoError(), host::IoDiskWriteError);
    EXPECT_FALSE(file.open);
    EXPECT_EQ(fs::file_size(dir / "out"), 1000u) << "what fitted stays written";
}

TEST_F(HostDiskFull, TheWriteThatOverflowsTheDiskFailsAWriteOrTheClose) {
    Bytes data = Pattern(16384, 8);
    host::DosFile file{};
    ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "out").c_str()));
    int failedAt = -1;
    {
        hosttest::ScopedFileSizeLimit limit(100000);
        for (int i = 0; i < 40 && failedAt < 0; ++i) {
            if (!host::DosWrite(file, data.data(), 16384)) failedAt = i;
        }
        // 100000 bytes fit, so the seventh write crosses the limit. Whole blocks are written
        // while the caller goes on, so its failure shows at that write or a later one (by the
        // time the writer's buffer is full at the latest), never at an earlier one.
        ASSERT_GE(failedAt, 6);
        EXPECT_EQ(host::TakeIoError(), host::IoDiskWriteError);
        // Whatever follows cannot be reported as written either.
        bool later = host::DosWrite(file, data.data(), 16384);
        bool closed = host::DosClose(file);
        EXPECT_FALSE(later && closed);
    }
    EXPECT_EQ(fs::file_size(dir / "out"), 100000u);
}

TEST_F(HostDiskFull, AFailureBehindTheLastWriteFailsTheClose) {
    Bytes data = Pattern(16384, 8);
    host::DosFile file{};
    ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "out").c_str()));
    {
        hosttest::ScopedFileSizeLimit limit(20000);
        // The second block crosses the limit; it is the last, so only the close can report it.
        bool written =
            host::DosWrite(file, data.data(), 16384) && host::DosWrite(file, data.data(), 16384);
        bool closed = host::DosClose(file);
        EXPECT_FALSE(written && closed);
    }
    EXPECT_EQ(host::TakeIoError(), host::IoDiskWriteError);
    EXPECT_EQ(fs::file_size(dir / "out"), 20000u) << "what fitted stays written";
}

// ---- injected faults behave like the system's own ---------------------------------------------

TEST_F(HostBuffering, InjectedWriteFaults) {
    struct Case {
        Kind kind;
        int error;
        uint16_t code;
        size_t kept;  // bytes of the failing write of 1000 that reach the file
    } cases[] = {
        {Kind::Fail, 0, host::IoDiskWriteError, 0},
        {Kind::Fail, EIO, 31, 0},
        {Kind::ShortWrite, 0, host::IoDiskWriteError, 500},
    };
    Bytes data = Pattern(3000, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        host::fault::Reset();
        host::DosFile file{};
        ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "out").c_str()));
        host::fault::Arm(Service::Write, 2, c.kind, c.error);
        EXPECT_TRUE(host::DosWrite(file, data.data(), 1000));
        EXPECT_FALSE(host::DosWrite(file, data.data() + 1000, 1000));
        EXPECT_EQ(host::TakeIoError(), c.code);
        EXPECT_TRUE(host::DosWrite(file, data.data() + 2000, 1000)) << "only the armed call fails";
        EXPECT_TRUE(host::DosClose(file));
        Bytes expected(data.begin(), data.begin() + 1000 + c.kept);
        expected.insert(expected.end(), data.begin() + 2000, data.end());
        EXPECT_EQ(ReadFile(dir / "out"), expected);
        EXPECT_EQ(host::fault::Count(Service::Write), 3);
    }
}

TEST_F(HostBuffering, AnInjectedCloseFaultLosesWhatWasBuffered) {
    host::DosFile file{};
    ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "out").c_str()));
    ASSERT_TRUE(host::DosWrite(file, "data", 4));
    host::fault::Arm(Service::Close, 1);
    EXPECT_FALSE(host::DosClose(file));
    EXPECT_EQ(host::TakeIoError(), host::IoDiskWriteError);
    EXPECT_FALSE(file.open);
    EXPECT_EQ(fs::file_size(dir / "out"), 0u);
    EXPECT_FALSE(host::DosWrite(file, "x", 1)) << "the handle is gone all the same";
    EXPECT_EQ(host::TakeIoError(), host::IoFileNotOpen);
}

TEST_F(HostBuffering, InjectedNameFaultsHaveNoEffect) {
    WriteFile(dir / "old", testsupport::BytesOf("old"));
    std::string base = WinPath(dir.path());
    host::DosFile file{};
    host::fault::Arm(Service::Create, 1);
    EXPECT_FALSE(host::DosCreate(file, (base + "\\new").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoAccessDenied);
    EXPECT_FALSE(file.open);
    EXPECT_FALSE(fs::exists(dir / "new"));

    host::fault::Arm(Service::Create, 1, Kind::Fail, ENOSPC);
    EXPECT_FALSE(host::DosCreate(file, (base + "\\old").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoDiskWriteError);
    EXPECT_EQ(ReadFile(dir / "old"), testsupport::BytesOf("old")) << "not truncated";

    host::fault::Arm(Service::Delete, 1);
    EXPECT_FALSE(host::DosDelete((base + "\\old").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoAccessDenied);
    EXPECT_TRUE(fs::exists(dir / "old"));

    std::strcpy(file.name, (base + "\\old").c_str());
    host::fault::Arm(Service::Rename, 1, Kind::Fail, EXDEV);
    EXPECT_FALSE(host::DosRename(file, (base + "\\renamed").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoNotSameDevice);
    EXPECT_TRUE(fs::exists(dir / "old"));
    EXPECT_FALSE(fs::exists(dir / "renamed"));
    EXPECT_TRUE(host::DosRename(file, (base + "\\renamed").c_str())) << "armed once only";

    EXPECT_EQ(host::fault::Count(Service::Create), 2);
    EXPECT_EQ(host::fault::Count(Service::Delete), 1);
    EXPECT_EQ(host::fault::Count(Service::Rename), 2);
}

TEST_F(HostBuffering, DisarmAndResetClearArmedFaults) {
    host::fault::Arm(Service::Delete, 1);
    host::fault::Disarm();
    WriteFile(dir / "f", Bytes(1));
    EXPECT_TRUE(host::DosDelete(WinPath(dir / "f").c_str()));
    EXPECT_EQ(host::fault::Count(Service::Delete), 1);
    host::fault::Arm(Service::Delete, 1);
    host::fault::Reset();
    EXPECT_EQ(host::fault::Count(Service::Delete), 0);
    WriteFile(dir / "f", Bytes(1));
    EXPECT_TRUE(host::DosDelete(WinPath(dir / "f").c_str()));
}

}  // namespace
