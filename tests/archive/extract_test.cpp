// SPDX-License-Identifier: MIT
// Entry extraction: progress reports and stops, replacing an old file, and the failures that must
// leave the old file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/extract.h"
#include "archive/lookup.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using archive::ArchiveEntry;
using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::ScratchDir;

const uint32_t kStamp = writer::DosDateTime(2001, 2, 3, 4, 5, 6);

// What the callback saw, and where it asks to stop (report index, 0-based; -1: never).
std::vector<std::pair<int32_t, int32_t>> gReports;
std::string gReportedName;
int gStopAt = -1;

bool Record(const char* name, int32_t done, int32_t total) {
    gReportedName = name;
    gReports.emplace_back(done, total);
    return static_cast<int>(gReports.size()) - 1 == gStopAt;
}

Bytes Content(size_t size, uint64_t seed = 1) {
    return writer::MakeCorpus(writer::Kind::Executable, size, seed);
}

writer::Member MakeMember(const std::string& name, const Bytes& data, bool compressed = true) {
    writer::Member m;
    m.name = name;
    m.flags = compressed ? 1 : 0;
    m.dateTime = kStamp;
    m.data = data;
    return m;
}

class ExtractTest : public ::testing::Test {
  protected:
    void SetUp() override {
        archive::InitArchiveReader();
        gReports.clear();
        gReportedName.clear();
        gStopAt = -1;
        target_ = dir_.path() / "out";
        fs::create_directory(target_);
        archive::SetTargetDir(target_.c_str());
    }
    void TearDown() override {
        if (handle_ != archive::InvalidArchive) archive::CloseArchive(handle_);
        archive::FreeEntry(entry_);
        archive::InitArchiveReader();
    }

    // Writes the archive, opens it and finds the member named `pattern`.
    void Prepare(const Bytes& archiveBytes, const char* pattern) {
        fs::path file = dir_ / "archive.bin";
        testsupport::WriteFile(file, archiveBytes);
        handle_ = archive::OpenArchive(file.c_str());
        ASSERT_NE(handle_, archive::InvalidArchive);
        ASSERT_TRUE(archive::FindEntry(handle_, pattern, entry_));
    }

    bool Extract(archive::ProgressCallback callback = Record) {
        return archive::ExtractEntry(handle_, entry_, callback);
    }

    fs::path Temp() const { return target_ / "$qvsetup.tmp"; }

    // Leaves an older file at `name` in the target directory.
    fs::path PlaceOld(const std::string& name, mode_t mode = 0644) {
        fs::path old = target_ / name;
        testsupport::WriteFile(old, testsupport::BytesOf("old contents"));
        chmod(old.c_str(), mode);
        return old;
    }

    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(target_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDir dir_;
    fs::path target_;
    archive::ArchiveHandle handle_ = archive::InvalidArchive;
    ArchiveEntry entry_{};
};

TEST_F(ExtractTest, OneBlockMember) {
    Bytes data = Content(5000);
    Prepare(writer::BuildArchive({MakeMember("SETUP.EXE", data)}), "SETUP.EXE");
    ASSERT_TRUE(Extract());
    using R = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(gReports, (R{{0, 5000}, {5000, 5000}, {5000, 5000}}));
    EXPECT_EQ(gReportedName, "SETUP.EXE");
    EXPECT_EQ(ReadFile(target_ / "SETUP.EXE"), data);
    EXPECT_EQ(testsupport::DosDateTimeOfFile(target_ / "SETUP.EXE"), kStamp);
    EXPECT_EQ(Listing(), std::vector<std::string>{"SETUP.EXE"});
    EXPECT_EQ(host::PendingIoError, 0);
}

TEST_F(ExtractTest, SeveralBlocksReportEachBlockAndDropTheDirectoryPart) {
    Bytes data = Content(3 * 16384 + 7);
    Prepare(writer::BuildArchive({MakeMember("A\\B\\TOOL.EXE", data)}), "TOOL.EXE");
    ASSERT_TRUE(Extract());
    using R = std::vector<std::pair<int32_t, int32_t>>;
    int32_t n = static_cast<int32_t>(data.size());
    EXPECT_EQ(gReports, (R{{0, n}, {16384, n}, {32768, n}, {49152, n}, {n, n}, {n, n}}));
    EXPECT_EQ(gReportedName, "A\\B\\TOOL.EXE");
    EXPECT_EQ(ReadFile(target_ / "TOOL.EXE"), data);
    EXPECT_EQ(Listing(), std::vector<std::string>{"TOOL.EXE"});
}

TEST_F(ExtractTest, StoredMemberWithoutCallback) {
    Bytes data = Content(70000, 9);
    Prepare(writer::BuildArchive({MakeMember("DATA.BIN", data, false)}), "DATA.BIN");
    ASSERT_TRUE(Extract(nullptr));
    EXPECT_EQ(ReadFile(target_ / "DATA.BIN"), data);
    EXPECT_EQ(testsupport::DosDateTimeOfFile(target_ / "DATA.BIN"), kStamp);
}

// Stops at each report point: what the temporary file holds and that the old file stays.
TEST_F(ExtractTest, StopsLeaveTheTemporaryFileAndTheOldTarget) {
    Bytes data = Content(2 * 16384 + 100);
    struct Case {
        int stopAt;
        size_t tempSize;
        bool stamped;
    };
    const Case cases[] = {{0, 0, false},
                          {1, 16384, false},
                          {2, 32768, false},
                          {3, data.size(), false},
                          {4, data.size(), false}};  // the final report
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopAt);
        TearDown();
        SetUp();
        fs::remove_all(target_);
        fs::create_directory(target_);
        PlaceOld("SETUP.EXE");
        Prepare(writer::BuildArchive({MakeMember("SETUP.EXE", data)}), "SETUP.EXE");
        gStopAt = c.stopAt;
        EXPECT_FALSE(Extract());
        EXPECT_EQ(static_cast<int>(gReports.size()), c.stopAt + 1);
        ASSERT_TRUE(fs::exists(Temp()));
        Bytes temp = ReadFile(Temp());
        EXPECT_EQ(temp, Bytes(data.begin(), data.begin() + static_cast<long>(c.tempSize)));
        EXPECT_NE(testsupport::DosDateTimeOfFile(Temp()), kStamp);
        EXPECT_EQ(ReadFile(target_ / "SETUP.EXE"), testsupport::BytesOf("old contents"));
    }
}

TEST_F(ExtractTest, ReadOnlyOldTargetIsReplacedAndOldTemporaryReused) {
    PlaceOld("setup.exe", 0444);  // another case of the same name
    testsupport::WriteFile(Temp(), Bytes(100000, 0xEE));
    Bytes data = Content(20000);
    Prepare(writer::BuildArchive({MakeMember("SETUP.EXE", data)}), "SETUP.EXE");
    ASSERT_TRUE(Extract());
    EXPECT_EQ(Listing(), std::vector<std::string>{"SETUP.EXE"});
    EXPECT_EQ(ReadFile(target_ / "SETUP.EXE"), data);
    struct stat st {};
    ASSERT_EQ(stat((target_ / "SETUP.EXE").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u) << "the new file carries no read-only attribute";
}

TEST_F(ExtractTest, TargetDirForms) {
    Bytes data = Content(300);
    // A directory that already ends in a backslash keeps its one separator.
    archive::SetTargetDir((target_.string() + "\\").c_str());
    Prepare(writer::BuildArchive({MakeMember("X.EXE", data)}), "X.EXE");
    ASSERT_TRUE(Extract());
    EXPECT_EQ(ReadFile(target_ / "X.EXE"), data);

    // An empty TargetDir extracts into the current directory.
    fs::path here = fs::current_path();
    fs::path cwd = dir_ / "cwd";
    fs::create_directory(cwd);
    fs::current_path(cwd);
    archive::ResetTargetDir();
    bool ok = Extract();
    fs::current_path(here);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ReadFile(cwd / "X.EXE"), data);
    EXPECT_FALSE(fs::exists(cwd / "$qvsetup.tmp"));
}

TEST_F(ExtractTest, EntryWithoutNameIsRefusedUntouched) {
    writer::Member nameless = MakeMember("", Content(10));
    Prepare(writer::BuildArchive({nameless}), "*.*");
    ASSERT_EQ(entry_.Name, nullptr);
    host::PendingIoError = 77;
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(gReports.empty());
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(host::TakeIoError(), 77);
}

// Names whose file-name part is no plain file of the target directory.
TEST_F(ExtractTest, UnsafeFileNamePartsAreNotWritten) {
    const char* names[] = {"DIR\\", ".", "..", "A\\..", "X/../../ESCAPE.EXE", "C:EVIL.EXE"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        Prepare(writer::BuildArchive({MakeMember(name, Content(10))}), "*.*");
        EXPECT_FALSE(Extract());
        EXPECT_TRUE(gReports.empty());
        EXPECT_TRUE(Listing().empty());
        EXPECT_FALSE(fs::exists(dir_ / "ESCAPE.EXE"));
    }
}

// Damaged members and failing steps: false, nothing started, the old file as it was, no
// temporary file left.
TEST_F(ExtractTest, FailuresKeepTheOldTarget) {
    Bytes data = Content(40000, 3);
    writer::Member good = MakeMember("SETUP.EXE", data);
    Bytes goodArchive = writer::BuildArchive({good});

    struct Case {
        const char* what;
        Bytes archiveBytes;
    };
    std::vector<Case> cases;
    // Cut inside the second block's bytes, and inside a block's length.
    cases.push_back({"truncated", Bytes(goodArchive.begin(), goodArchive.end() - 3000)});
    {
        Bytes b = writer::BuildArchive({good}, false);
        size_t firstBlockLength = b[2 + 1 + 9 + 13] | b[2 + 1 + 9 + 14] << 8;
        b.resize(2 + 1 + 9 + 13 + 2 + firstBlockLength + 1);
        cases.push_back({"cut in a block length", b});
    }
    {
        writer::Member m = MakeMember("SETUP.EXE", {}, false);
        m.blocks = writer::Blocks{Bytes(40000, 'a')};
        m.originalSize = 40000;
        cases.push_back({"block over the input buffer", writer::BuildArchive({m})});
    }
    {
        writer::Member m = MakeMember("SETUP.EXE", {}, false);
        m.blocks = writer::Blocks{Bytes(28669, 'a')};
        m.originalSize = 28669;
        cases.push_back({"stored block over the work area", writer::BuildArchive({m})});
    }
    {
        writer::Member m = MakeMember("SETUP.EXE", {});
        m.blocks = writer::Blocks{testsupport::FromHex("80 00 00")};  // a match before byte 0
        m.originalSize = 3;
        cases.push_back({"match before the member", writer::BuildArchive({m})});
    }
    {
        writer::Member m = MakeMember("SETUP.EXE", {});
        m.blocks = writer::Blocks{testsupport::FromHex("00 61 62 63")};  // items behind the block
        m.originalSize = 8;
        cases.push_back({"items behind the block", writer::BuildArchive({m})});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fs::path old = PlaceOld("SETUP.EXE");
        Prepare(c.archiveBytes, "SETUP.EXE");
        EXPECT_FALSE(Extract(nullptr));
        EXPECT_EQ(ReadFile(old), testsupport::BytesOf("old contents"));
        EXPECT_EQ(Listing(), std::vector<std::string>{"SETUP.EXE"});
        EXPECT_EQ(host::PendingIoError, 0);
    }
}

TEST_F(ExtractTest, EntryNotInTheArchiveIsNotExtracted) {
    Prepare(writer::BuildArchive({MakeMember("SETUP.EXE", Content(100))}), "SETUP.EXE");
    ArchiveEntry other = entry_;
    other.DateTime ^= 1;
    EXPECT_FALSE(archive::ExtractEntry(handle_, other, Record));
    EXPECT_TRUE(gReports.empty());
    EXPECT_TRUE(Listing().empty());
}

TEST_F(ExtractTest, TargetThatCannotBeReplaced) {
    // A directory bears the member's name: it cannot be deleted, so the rename fails too.
    fs::create_directory(target_ / "SETUP.EXE");
    Prepare(writer::BuildArchive({MakeMember("SETUP.EXE", Content(100))}), "SETUP.EXE");
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(fs::is_directory(target_ / "SETUP.EXE"));
    EXPECT_EQ(Listing(), std::vector<std::string>{"SETUP.EXE"});
}

TEST_F(ExtractTest, MissingOrOverlongTargetDirFailsBeforeWriting) {
    Prepare(writer::BuildArchive({MakeMember("SETUP.EXE", Content(100))}), "SETUP.EXE");
    archive::SetTargetDir((dir_ / "missing").c_str());
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(gReports.empty());

    // The temporary path would not fit: refused, not cut.
    std::string deep = target_.string();
    while (deep.size() < archive::PathBufferSize - 8) deep += "/d";
    archive::SetTargetDir(deep.c_str());
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(gReports.empty());
    EXPECT_TRUE(Listing().empty());
}

TEST(ExtractFixtures, EveryMemberMatchesTheManifest) {
    auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    for (const auto& f : fixtures) {
        for (const auto& m : f.members) {
            SCOPED_TRACE(f.file + " " + m.name);
            ScratchDir out;
            ScratchDir scratch;
            archive::InitArchiveReader();
            archive::SetArchiveOffset(f.archiveOffset);
            archive::SetTargetDir(out.path().c_str());
            // The fixtures are read-only; a bare archive opens only when writable, so use a copy.
            std::string path =
                testsupport::WritableCopy(testsupport::FixturesDir() / f.file, scratch).string();
            auto handle = archive::OpenArchive(path.c_str());
            ASSERT_NE(handle, archive::InvalidArchive);
            // Walk to this very member: find by the whole name, then check it is the one.
            ArchiveEntry e{};
            ASSERT_TRUE(archive::FindEntry(handle, m.name.c_str(), e));
            if (std::string(e.Name) == m.name) {
                ASSERT_TRUE(archive::ExtractEntry(handle, e, nullptr));
                std::string fileName = m.name.substr(m.name.rfind('\\') + 1);
                EXPECT_EQ(testsupport::Sha256Hex(ReadFile(out / fileName)), m.sha256);
                EXPECT_EQ(testsupport::DosDateTimeOfFile(out / fileName), m.dosDateTime);
            }
            archive::FreeEntry(e);
            archive::CloseArchive(handle);
        }
    }
    archive::InitArchiveReader();
}

}  // namespace
