// SPDX-License-Identifier: MIT
// Archive lookup: name matching, the scans of FindEntry and LocateEntry, the records they hand out.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/lookup.h"
#include "codec/format.h"
#include "support/test_support.h"
#include "tools/writer/writer.h"

namespace {

using archive::ArchiveEntry;
using testsupport::Bytes;
using testsupport::ScratchDir;

// ---- MatchName ------------------------------------------------------------------------------

struct MatchCase {
    const char* pattern;
    const char* name;  // nullptr: no name
    bool expected;
};

TEST(MatchName, ExamplesTable) {
    const MatchCase cases[] = {
        {"*.*", nullptr, true},
        {"*", "DATA\\NOTES.TXT", true},
        {"notes", "TOOL.EXE", true},
        {"", "TOOL.EXE", true},
        {"_qvsetup.exe", "_QVSETUP.EXE", true},
        {"_qvsetup.exe", "TOOLS\\_qvsetup.exe", true},
        {"_qvsetup.exe", "TOOLS\\_qvsetup.exe.bak", false},
        {"*.EXE", "bin\\tool.exe", true},
        {"*.EXE", "tool.exe.old", false},
        {"NOTES.*", "Notes.Txt", true},
        {"NOTES.*", "notes", true},
        {"NOTES.*", "A.B\\NOTES", true},
        {"*.", "notes", true},
        {"*.", "notes.txt", false},
        {"T*.EXE", "TOOL.EXE", false},
        {"T*.EXE", "t*.exe", true},
        {"TOOL.?XE", "TOOL.EXE", false},
        {"DATA\\NOTES.TXT", "data\\notes.txt", true},
        {"DATA\\NOTES.TXT", "NOTES.TXT", false},
        {"DATA\\*.TXT", "DATA\\NOTES.TXT", false},
        {"DATA\\NOTES.*", "DATA\\NOTES.TXT", true},
        {"ARCHIVE.*", "archive.tar.gz", false},
        {"ARCHIVE.TAR.*", "archive.tar.gz", true},
        {"*.GZ", "archive.tar.gz", true},
        {".TXT", ".txt", true},
        {".TXT", "a.txt", false},
        {"TOOL.EXE", nullptr, false},
        {"*.", nullptr, true},
        // Upper-casing follows the Windows character set: e-acute and E-acute are one letter.
        {"caf\xE9.exe", "CAF\xC9.EXE", true},
        {"a/b.txt", "A\\B.TXT", false},  // a slash is no separator
    };
    for (const MatchCase& c : cases) {
        std::string pattern = c.pattern;
        std::string name = c.name ? c.name : "";
        EXPECT_EQ(archive::MatchName(c.pattern, c.name), c.expected)
            << "pattern '" << c.pattern << "' name '" << (c.name ? c.name : "(none)") << "'";
        // Neither argument is changed.
        EXPECT_EQ(pattern, c.pattern);
        if (c.name) {
            EXPECT_EQ(name, c.name);
        }
    }
}

TEST(MatchName, LongestNameWithoutDotGainsItsDot) {
    std::string name(255, 'A');
    EXPECT_TRUE(archive::MatchName("*.", name.c_str()));
    EXPECT_TRUE(archive::MatchName((std::string(200, 'a') + ".*").c_str(),
                                   (std::string(200, 'A')).c_str()));
    EXPECT_FALSE(archive::MatchName("*.TXT", name.c_str()));
}

// ---- SameEntry and FreeEntry ---------------------------------------------------------------

TEST(SameEntry, NamesCountCaseAndAbsence) {
    char upper[] = "SETUP.EXE";
    char lower[] = "setup.exe";
    char upper2[] = "SETUP.EXE";
    ArchiveEntry a{upper, 1, 77, 10, 12};
    ArchiveEntry b{upper2, 1, 77, 10, 12};
    ArchiveEntry c{lower, 1, 77, 10, 12};
    ArchiveEntry none1{nullptr, 1, 77, 10, 12};
    ArchiveEntry none2{nullptr, 1, 77, 10, 12};
    EXPECT_TRUE(archive::SameEntry(a, b));
    EXPECT_FALSE(archive::SameEntry(a, c));
    EXPECT_TRUE(archive::SameEntry(none1, none2));
    EXPECT_FALSE(archive::SameEntry(a, none1));
    EXPECT_FALSE(archive::SameEntry(none1, a));
    // Every other field counts, all eight bits of the flags too.
    const ArchiveEntry variants[] = {{upper2, 0x81, 77, 10, 12},
                                     {upper2, 1, 78, 10, 12},
                                     {upper2, 1, 77, 11, 12},
                                     {upper2, 1, 77, 10, 13}};
    for (const ArchiveEntry& v : variants) EXPECT_FALSE(archive::SameEntry(a, v));
}

TEST(FreeEntry, EmptyRecordIsLeftAloneOtherwiseCleared) {
    char name[] = "KEEP.ME";
    ArchiveEntry empty{name, 3, 4, 0, 9};
    archive::FreeEntry(empty);
    EXPECT_EQ(empty.Name, name);
    EXPECT_EQ(empty.PackedSize, 9);

    ArchiveEntry owned{static_cast<char*>(host::AllocMem(4)), 1, 2, 3, 4};
    std::memcpy(owned.Name, "ABC", 4);
    archive::FreeEntry(owned);
    EXPECT_EQ(owned.Name, nullptr);
    EXPECT_EQ(owned.Flags, 0);
    EXPECT_EQ(owned.DateTime, 0u);
    EXPECT_EQ(owned.OriginalSize, 0);
    EXPECT_EQ(owned.PackedSize, 0);
    archive::FreeEntry(owned);  // a second call does nothing
    EXPECT_EQ(owned.Name, nullptr);
}

// ---- scans over files ----------------------------------------------------------------------

writer::Member Stored(const std::string& name, const std::string& text) {
    writer::Member m;
    m.name = name;
    m.flags = 0;
    m.dateTime = writer::DosDateTime(1999, 12, 31, 23, 59, 58);
    m.data = testsupport::BytesOf(text);
    return m;
}

class LookupTest : public ::testing::Test {
  protected:
    void SetUp() override { archive::InitArchiveReader(); }
    void TearDown() override {
        if (handle_ != archive::InvalidArchive) archive::CloseArchive(handle_);
        Release();
        archive::InitArchiveReader();
    }

    // Releases the found record's name, also that of a record FreeEntry leaves alone.
    void Release() {
        if (entry_.Name != nullptr)
            host::FreeMem(entry_.Name, static_cast<uint32_t>(std::strlen(entry_.Name) + 1));
        entry_ = ArchiveEntry{};
    }

    // Writes `bytes` to a file and opens it with the given archive offset.
    archive::ArchiveHandle Open(const Bytes& bytes, int32_t offset = 0) {
        path_ = (dir_ / "archive.bin").string();
        testsupport::WriteFile(path_, bytes);
        archive::SetArchiveOffset(offset);
        handle_ = archive::OpenArchive(path_.c_str());
        EXPECT_NE(handle_, archive::InvalidArchive);
        return handle_;
    }

    bool Find(const char* pattern) {
        Release();
        return archive::FindEntry(handle_, pattern, entry_);
    }

    std::string FoundName() const { return entry_.Name ? entry_.Name : "(none)"; }

    ScratchDir dir_;
    std::string path_;
    archive::ArchiveHandle handle_ = archive::InvalidArchive;
    ArchiveEntry entry_{};
};

TEST_F(LookupTest, EmptyArchiveFindsNothing) {
    Open(writer::BuildArchive({}));
    EXPECT_FALSE(Find("*.*"));
    ArchiveEntry any{nullptr, 0, 0, 1, 1};
    EXPECT_FALSE(archive::LocateEntry(handle_, any));
}

TEST_F(LookupTest, FirstMatchWinsAndLeavesFileAtBlockStream) {
    Open(
        writer::BuildArchive({Stored("README.TXT", "read me"), Stored("SETUP\\_QVSETUP.EXE", "one"),
                              Stored("_qvsetup.exe", "two")}));
    ASSERT_TRUE(Find("_qvsetup.exe"));
    EXPECT_EQ(FoundName(), "SETUP\\_QVSETUP.EXE");
    EXPECT_EQ(entry_.Flags, 0);
    EXPECT_EQ(entry_.OriginalSize, 3);
    EXPECT_EQ(entry_.PackedSize, 5);
    EXPECT_EQ(entry_.DateTime, writer::DosDateTime(1999, 12, 31, 23, 59, 58));
    uint8_t next[2];
    ASSERT_EQ(host::_lread(handle_, next, 2), 2);
    EXPECT_EQ(next[0] | next[1] << 8, 3);  // the first block's length

    EXPECT_TRUE(Find("*"));
    EXPECT_EQ(FoundName(), "README.TXT");
    EXPECT_TRUE(Find("nodot"));
    EXPECT_EQ(FoundName(), "README.TXT");
    EXPECT_FALSE(Find("MISSING.EXE"));
}

TEST_F(LookupTest, LocateEntryFindsTheEqualHeaderAndPositionsAtIt) {
    Open(writer::BuildArchive({Stored("A.TXT", "alpha"), Stored("B.TXT", "bravo!")}));
    ASSERT_TRUE(Find("B.TXT"));
    ArchiveEntry copy = entry_;
    ASSERT_TRUE(archive::LocateEntry(handle_, copy));
    uint8_t next[2];
    ASSERT_EQ(host::_lread(handle_, next, 2), 2);
    EXPECT_EQ(next[0], 6);

    char other[] = "b.txt";  // case counts
    ArchiveEntry differentCase = entry_;
    differentCase.Name = other;
    EXPECT_FALSE(archive::LocateEntry(handle_, differentCase));
}

TEST_F(LookupTest, SignatureAndOffsetRules) {
    Bytes good = writer::BuildArchive({Stored("A.TXT", "alpha")});
    Bytes swapped = good;
    swapped[0] = 0x01;
    swapped[1] = 0x00;
    Open(swapped);
    EXPECT_FALSE(Find("*.*"));
    archive::CloseArchive(handle_);

    Bytes installer = writer::BuildInstaller(good);
    Open(installer, format::EmbeddedArchiveOffset);
    EXPECT_TRUE(Find("*.*"));
    archive::CloseArchive(handle_);

    Open(installer, static_cast<int32_t>(installer.size()));  // at the end of the file
    EXPECT_FALSE(Find("*.*"));
    archive::CloseArchive(handle_);
    Open(installer, static_cast<int32_t>(installer.size()) + 100);  // behind it
    EXPECT_FALSE(Find("*.*"));
    archive::CloseArchive(handle_);
    Open(installer, static_cast<int32_t>(installer.size()) - 1);  // one byte of signature
    EXPECT_FALSE(Find("*.*"));
}

TEST_F(LookupTest, ReadOnlyFileOpensOnlyForAnAppendedArchive) {
    path_ = (dir_ / "ro.bin").string();
    testsupport::WriteFile(path_, writer::BuildInstaller(writer::BuildArchive({})));
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    archive::SetArchiveOffset(0);
    EXPECT_EQ(archive::OpenArchive(path_.c_str()), archive::InvalidArchive);
    archive::SetArchiveOffset(format::EmbeddedArchiveOffset);
    handle_ = archive::OpenArchive(path_.c_str());
    EXPECT_NE(handle_, archive::InvalidArchive);
    EXPECT_EQ(archive::OpenArchive((dir_ / "missing.bin").c_str()), archive::InvalidArchive);
}

TEST_F(LookupTest, NamesCutByZeroByteStillConsumeAllBytes) {
    writer::Member cut = Stored(std::string("AB\0CD.EXE", 9), "xyz");
    writer::Member empty = Stored(std::string("\0\0", 2), "nameless");
    Open(writer::BuildArchive({cut, empty, Stored("LAST.TXT", "last")}));
    ASSERT_TRUE(Find("AB.*"));
    EXPECT_EQ(FoundName(), "AB");
    ASSERT_TRUE(Find("LAST.TXT"));  // the headers behind were read in step
    ASSERT_TRUE(Find("*."));
    EXPECT_EQ(FoundName(), "AB");
    // Only the nameless member has an empty base: it comes back without a name.
    ASSERT_TRUE(Find("."));
    EXPECT_EQ(entry_.Name, nullptr);
    EXPECT_EQ(entry_.OriginalSize, 8);
}

TEST_F(LookupTest, LongestNames) {
    std::string n254(254, 'B'), n255(255, 'C');
    Open(writer::BuildArchive({Stored(n254, "254"), Stored(n255, "255")}));
    ASSERT_TRUE(Find((std::string(255, 'c')).c_str()));  // no "." in the pattern: the first
    EXPECT_EQ(FoundName(), n254);
    ASSERT_TRUE(Find(("*.")));
    EXPECT_EQ(FoundName(), n254);
    ArchiveEntry second{n255.data(), 0, writer::DosDateTime(1999, 12, 31, 23, 59, 58), 3, 5};
    EXPECT_TRUE(archive::LocateEntry(handle_, second));
}

TEST_F(LookupTest, FileCutInsideABlockStream) {
    Bytes full = writer::BuildArchive({Stored("FIRST.TXT", "first"),
                                       Stored("CUT.TXT", std::string(1000, 'x')),
                                       Stored("BEHIND.TXT", "behind")});
    Bytes cut(full.begin(), full.begin() + 2 + 9 + 14 + 7 + 7 + 14 + 500);
    Open(cut);
    EXPECT_TRUE(Find("FIRST.TXT"));
    EXPECT_TRUE(Find("CUT.TXT"));
    EXPECT_FALSE(Find("BEHIND.TXT"));
}

TEST_F(LookupTest, ZeroAndNegativeSizesEndTheScans) {
    writer::Member zeroOriginal = Stored("ZEROORIG.TXT", "data");
    zeroOriginal.originalSize = 0;
    writer::Member zeroPacked = Stored("ZEROPACK.TXT", "");
    zeroPacked.originalSize = 5;
    zeroPacked.blocks = writer::Blocks{};
    writer::Member negative = Stored("NEG.TXT", "neg");
    negative.originalSize = -3;

    // OriginalSize 0: FindEntry passes over it or returns it; LocateEntry stops at it.
    Open(writer::BuildArchive({zeroOriginal, Stored("AFTER.TXT", "after")}));
    EXPECT_TRUE(Find("AFTER.TXT"));
    ArchiveEntry after = entry_;
    EXPECT_FALSE(archive::LocateEntry(handle_, after));
    EXPECT_TRUE(Find("ZEROORIG.TXT"));
    archive::CloseArchive(handle_);

    // PackedSize 0: FindEntry stops at it; LocateEntry passes over it or finds it.
    Open(writer::BuildArchive({zeroPacked, Stored("AFTER.TXT", "after")}));
    EXPECT_FALSE(Find("AFTER.TXT"));
    char name[] = "ZEROPACK.TXT";
    ArchiveEntry zp{name, 0, zeroPacked.dateTime, 5, 0};
    EXPECT_TRUE(archive::LocateEntry(handle_, zp));
    archive::CloseArchive(handle_);

    // A negative size lies outside the layout: both scans end there.
    Open(writer::BuildArchive({negative, Stored("AFTER.TXT", "after")}));
    EXPECT_FALSE(Find("AFTER.TXT"));
    EXPECT_FALSE(Find("NEG.TXT"));
}

TEST(LookupFixtures, SetupMemberOfEveryInstaller) {
    auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    ScratchDir scratch;
    for (const auto& f : fixtures) {
        archive::InitArchiveReader();
        archive::SetArchiveOffset(f.archiveOffset);
        // The fixtures are read-only; a bare archive opens only when writable, so use a copy.
        std::string path =
            testsupport::WritableCopy(testsupport::FixturesDir() / f.file, scratch).string();
        auto handle = archive::OpenArchive(path.c_str());
        ASSERT_NE(handle, archive::InvalidArchive) << f.file;
        for (const auto& m : f.members) {
            ArchiveEntry e{};
            ASSERT_TRUE(archive::FindEntry(handle, m.name.c_str(), e)) << f.file << " " << m.name;
            // The first member that matches wins, not necessarily this one.
            if (std::string(e.Name) == m.name) {
                EXPECT_EQ(e.Flags, m.flags);
                EXPECT_EQ(e.DateTime, m.dosDateTime);
                EXPECT_EQ(e.OriginalSize, m.originalSize);
                EXPECT_EQ(e.PackedSize, m.packedSize);
                EXPECT_TRUE(archive::LocateEntry(handle, e));
            }
            archive::FreeEntry(e);
        }
        ArchiveEntry setup{};
        if (f.archiveOffset == format::EmbeddedArchiveOffset) {
            ASSERT_TRUE(archive::FindEntry(handle, format::SetupProgramName, setup)) << f.file;
            EXPECT_TRUE(archive::MatchName(format::SetupProgramName, setup.Name));
            archive::FreeEntry(setup);
        }
        archive::CloseArchive(handle);
    }
    archive::InitArchiveReader();
}

}  // namespace
