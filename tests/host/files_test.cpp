// SPDX-License-Identifier: MIT
// The POSIX backend's file services: Windows paths, case, read-only files, links, renames, long
// paths and file times.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/format.h"
#include "host/host.h"
#include "host/host_test_util.h"
#include "host/posix/fault.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hosttest::WinPath;
using testsupport::Bytes;
using testsupport::BytesOf;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

class HostFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        host::fault::Reset();
        host::TakeIoError();
    }
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    ScratchDir dir;
};

// Writes `content` through the DOS layer; false when any step failed.
bool DosWriteFile(const std::string& name, const std::string& content) {
    host::DosFile file{};
    if (!host::DosCreate(file, name.c_str())) return false;
    bool written = host::DosWrite(file, content.data(), static_cast<uint16_t>(content.size()));
    return host::DosClose(file) && written;
}

// The whole content read through OpenFile, or nullopt with the open's error code in `code`.
std::optional<std::string> ReadThroughOpenFile(const std::string& name, uint16_t& code,
                                               uint16_t mode = host::OfRead) {
    host::OfStruct scratch{};
    host::FileHandle handle = host::OpenFile(name.c_str(), scratch, mode);
    code = scratch.errorCode;
    if (handle == host::InvalidFile) return std::nullopt;
    std::string content;
    char chunk[100];
    int32_t got;
    while ((got = host::_lread(handle, chunk, sizeof chunk)) > 0) content.append(chunk, got);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(host::_lclose(handle), 0);
    return content;
}

TEST_F(HostFiles, ExistingNamesAreFoundWithoutRegardToCase) {
    fs::create_directories(dir / "Sub" / "Deeper");
    WriteFile(dir / "_QVSETUP.EXE", BytesOf("setup"));
    WriteFile(dir / "Sub" / "Deeper" / "MiXeD.txt", BytesOf("mixed"));
    WriteFile(dir / "\xC3\x89t\xC3\xA9.txt", BytesOf("utf8"));  // "Été.txt" in UTF-8
    WriteFile(dir / "caf\xC9", BytesOf("ansi"));                // "cafÉ" in Windows-1252
    struct Case {
        std::string name;  // below the scratch directory, Windows separators
        std::optional<std::string> content;
        uint16_t code;
    } cases[] = {
        {"\\_QVSETUP.EXE", "setup", 0},
        {"\\_qvsetup.exe", "setup", 0},
        {"\\_QvSetup.Exe", "setup", 0},
        {"\\SUB\\DEEPER\\mixed.TXT", "mixed", 0},
        {"\\sub/deeper\\MIXED.txt", "mixed", 0},     // both separators
        {"\\sub\\\\deeper\\mixed.txt", "mixed", 0},  // a doubled separator
        {"\\Sub\\.\\Deeper\\..\\Deeper\\MIXED.TXT", "mixed", 0},
        {"\\\xC3\x89T\xC3\xA9.TXT", "utf8", 0},        // ASCII letters fold
        {"\\\xC3\xA9t\xC3\xA9.txt", std::nullopt, 2},  // UTF-8 é is not É
        {"\\CAF\xC9", "ansi", 0},                      // bytes >= 0x80 match exactly
        {"\\caf\xE9", std::nullopt, 2},                // ... and do not fold
        {"\\_qvsetup.ex", std::nullopt, 2},            // no prefix match
        {"\\nothere\\mixed.txt", std::nullopt, 3},     // a missing directory
        {"\\_qvsetup.exe\\x", std::nullopt, 3},        // a file taken as a directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t code = 99;
        std::optional<std::string> content =
            ReadThroughOpenFile(WinPath(dir.path()) + c.name, code);
        EXPECT_EQ(content, c.content);
        EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(host::PendingIoError, 0) << "OpenFile leaves the pending error alone";
}

TEST_F(HostFiles, CreateKeepsTheGivenCaseAndReplacesAFileThatDiffersInCaseOnly) {
    fs::create_directories(dir / "Windows");
    WriteFile(dir / "Windows" / "OLD.TXT", BytesOf("old content"));
    std::string base = WinPath(dir.path());
    ASSERT_TRUE(DosWriteFile(base + "\\WINDOWS\\New.Txt", "new"));
    ASSERT_TRUE(DosWriteFile(base + "\\windows\\old.txt", "replaced"));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "Windows")) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"New.Txt", "OLD.TXT"}));
    EXPECT_EQ(ReadFile(dir / "Windows" / "OLD.TXT"), BytesOf("replaced"));
    EXPECT_EQ(ReadFile(dir / "Windows" / "New.Txt"), BytesOf("new"));
}

TEST_F(HostFiles, DeleteFindsTheFileInAnotherCase) {
    WriteFile(dir / "_QVSETUP.EXE", BytesOf("old"));
    EXPECT_TRUE(host::DosDelete((WinPath(dir.path()) + "\\_qvsetup.exe").c_str()));
    EXPECT_TRUE(Entries().empty());
    EXPECT_FALSE(host::DosDelete((WinPath(dir.path()) + "\\_qvsetup.exe").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoFileNotFound);
}

TEST_F(HostFiles, RenameRefusesANameThatExistsInAnyCase) {
    std::string base = WinPath(dir.path());
    WriteFile(dir / "_QVSETUP.EXE", BytesOf("old"));
    for (const char* target : {"\\_QVSETUP.EXE", "\\_qvsetup.exe"}) {
        SCOPED_TRACE(target);
        host::DosFile temp{};
        ASSERT_TRUE(host::DosCreate(temp, (base + "\\$qvsetup.tmp").c_str()));
        ASSERT_TRUE(host::DosWrite(temp, "new", 3));
        ASSERT_TRUE(host::DosClose(temp));
        EXPECT_FALSE(host::DosRename(temp, (base + target).c_str()));
        EXPECT_EQ(host::TakeIoError(), host::IoFileExists);
        EXPECT_EQ(ReadFile(dir / "_QVSETUP.EXE"), BytesOf("old"));
        EXPECT_EQ(ReadFile(dir / "$qvsetup.tmp"), BytesOf("new"));
    }
}

TEST_F(HostFiles, RenameGivesTheFileTheNewNameInItsCase) {
    std::string base = WinPath(dir.path());
    fs::create_directories(dir / "Target");
    host::DosFile temp{};
    ASSERT_TRUE(host::DosCreate(temp, (base + "\\$QVSETUP.TMP").c_str()));
    ASSERT_TRUE(host::DosWrite(temp, "member", 6));
    ASSERT_TRUE(host::DosClose(temp));
    // The record keeps the name as created; the directory of the new name is found in any case.
    ASSERT_TRUE(host::DosRename(temp, (base + "\\TARGET\\_QvSetup.exe").c_str()));
    EXPECT_EQ(ReadFile(dir / "Target" / "_QvSetup.exe"), BytesOf("member"));
    EXPECT_FALSE(fs::exists(dir / "$QVSETUP.TMP"));
    // Renaming it again: the old name is gone.
    EXPECT_FALSE(host::DosRename(temp, (base + "\\other").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoFileNotFound);
}

// The steps of an extraction (attributes, delete, rename) act on one name for its target: the
// entry that the first of them found. A name that differs in case only and appears later is
// neither deleted nor folded onto by the rename.
TEST_F(HostFiles, AnExtractionResolvesItsTargetOnce) {
    std::string base = WinPath(dir.path());
    WriteFile(dir / "_qvsetup.exe", BytesOf("old"));
    host::DosFile temp{};
    ASSERT_TRUE(host::DosCreate(temp, (base + "\\$qvsetup.tmp").c_str()));
    ASSERT_TRUE(host::DosWrite(temp, "new", 3));
    ASSERT_TRUE(host::DosClose(temp));
    std::string target = base + "\\_QVSETUP.EXE";
    EXPECT_TRUE(host::DosSetAttributes(target.c_str(), 0));
    WriteFile(dir / "_QvSetup.exe", BytesOf("came later"));
    EXPECT_TRUE(host::DosDelete(target.c_str()));
    EXPECT_TRUE(host::DosRename(temp, target.c_str()));
    EXPECT_EQ(host::TakeIoError(), 0);
    EXPECT_EQ(Entries(), (std::set<std::string>{"_QVSETUP.EXE", "_QvSetup.exe"}));
    EXPECT_EQ(ReadFile(dir / "_QVSETUP.EXE"), BytesOf("new"));
    EXPECT_EQ(ReadFile(dir / "_QvSetup.exe"), BytesOf("came later"));
}

// The delete of an extraction's older target is held back until the rename, which puts the new
// file in its place in one step (its inode takes the name); any other call of the layer first
// sees the older file deleted.
TEST_F(HostFiles, TheOlderTargetIsReplacedInOneStep) {
    std::string base = WinPath(dir.path());
    std::string target = base + "\\_QVSETUP.EXE";
    for (bool lookFirst : {false, true}) {
        SCOPED_TRACE(lookFirst ? "looked at before the rename" : "renamed at once");
        WriteFile(dir / "_QVSETUP.EXE", BytesOf("old"));
        host::DosFile temp{};
        ASSERT_TRUE(host::DosCreate(temp, (base + "\\$qvsetup.tmp").c_str()));
        ASSERT_TRUE(host::DosWrite(temp, "new", 3));
        ASSERT_TRUE(host::DosClose(temp));
        ino_t written = fs::status(dir / "$qvsetup.tmp").type() == fs::file_type::regular
                            ? [&] {
                                  struct stat info {};
                                  stat((dir / "$qvsetup.tmp").c_str(), &info);
                                  return info.st_ino;
                              }()
                            : 0;
        EXPECT_TRUE(host::DosDelete(target.c_str()));
        if (lookFirst) {
            uint16_t code = 0;
            EXPECT_EQ(ReadThroughOpenFile(target, code), std::nullopt);
            EXPECT_EQ(code, host::IoFileNotFound);
            EXPECT_EQ(Entries(), (std::set<std::string>{"$qvsetup.tmp"}));
        }
        EXPECT_TRUE(host::DosRename(temp, target.c_str()));
        EXPECT_EQ(Entries(), (std::set<std::string>{"_QVSETUP.EXE"}));
        EXPECT_EQ(ReadFile(dir / "_QVSETUP.EXE"), BytesOf("new"));
        struct stat info {};
        ASSERT_EQ(stat((dir / "_QVSETUP.EXE").c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, written);
        fs::remove(dir / "_QVSETUP.EXE");
    }
}

// A failed rename after the delete: the older target is deleted, as asked, and the new file stays
// under its name.
TEST_F(HostFiles, AFailedRenameAfterTheDeleteLeavesTheOlderTargetDeleted) {
    std::string base = WinPath(dir.path());
    std::string target = base + "\\_QVSETUP.EXE";
    WriteFile(dir / "_QVSETUP.EXE", BytesOf("old"));
    host::DosFile temp{};
    ASSERT_TRUE(host::DosCreate(temp, (base + "\\$qvsetup.tmp").c_str()));
    ASSERT_TRUE(host::DosClose(temp));
    EXPECT_TRUE(host::DosDelete(target.c_str()));
    host::fault::Arm(host::fault::Service::Rename, 1);
    EXPECT_FALSE(host::DosRename(temp, target.c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoAccessDenied);
    EXPECT_EQ(Entries(), (std::set<std::string>{"$qvsetup.tmp"}));
}

TEST_F(HostFiles, ReadOnlyIsEnforcedForEveryUser) {
    std::string name = WinPath(dir / "LOCKED.EXE");
    WriteFile(dir / "LOCKED.EXE", BytesOf("locked"));
    fs::permissions(dir / "LOCKED.EXE", fs::perms(0444));

    uint16_t code = 0;
    EXPECT_EQ(ReadThroughOpenFile(name, code, host::OfReadWrite), std::nullopt);
    EXPECT_EQ(code, host::IoAccessDenied);
    EXPECT_EQ(ReadThroughOpenFile(name, code, host::OfRead), "locked");

    host::DosFile file{};
    EXPECT_FALSE(host::DosCreate(file, name.c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoAccessDenied);
    EXPECT_FALSE(file.open);
    EXPECT_FALSE(host::DosDelete(WinPath(dir / "locked.exe").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoAccessDenied);
    EXPECT_EQ(ReadFile(dir / "LOCKED.EXE"), BytesOf("locked"));

    // Clearing the attributes gives the owner write permission back; then it can go.
    EXPECT_TRUE(host::DosSetAttributes(WinPath(dir / "locked.exe").c_str(), 0));
    EXPECT_EQ(fs::status(dir / "LOCKED.EXE").permissions(), fs::perms(0644));
    EXPECT_TRUE(host::DosDelete(name.c_str()));
    EXPECT_FALSE(fs::exists(dir / "LOCKED.EXE"));
}

TEST_F(HostFiles, AttributesMapToWritePermission) {
    WriteFile(dir / "f", BytesOf("x"));
    struct Case {
        unsigned before;
        uint16_t attributes;
        unsigned after;
    } cases[] = {
        {0666, host::AttrReadOnly, 0444},
        {0640, host::AttrReadOnly | host::AttrHidden, 0440},
        {0444, 0, 0644},
        {0400, host::AttrHidden | host::AttrSystem | host::AttrArchive, 0600},
        {0664, host::AttrArchive, 0664},  // hidden, system and archive change nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        fs::permissions(dir / "f", fs::perms(c.before));
        EXPECT_TRUE(host::DosSetAttributes(WinPath(dir / "F").c_str(), c.attributes));
        EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(c.after));
    }
    EXPECT_FALSE(host::DosSetAttributes(WinPath(dir / "missing").c_str(), 0));
    EXPECT_EQ(host::PendingIoError, 0) << "attributes report through their result only";

    // A link's target, a file elsewhere, keeps its permissions.
    fs::permissions(dir / "f", fs::perms(0444));
    fs::create_symlink(dir / "f", dir / "link");
    EXPECT_FALSE(host::DosSetAttributes(WinPath(dir / "link").c_str(), 0));
    EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(0444));
}

// A create makes a new file, whatever bears the name: a link is removed, never followed, and what
// it names keeps its bytes; a folder fails the create.
TEST_F(HostFiles, CreateReplacesLinksButNotFolders) {
    WriteFile(dir / "target", BytesOf("keep"));
    fs::permissions(dir / "target", fs::perms(0666));
    for (const char* name : {"link", "LINK", "dangling"}) {
        SCOPED_TRACE(name);
        fs::remove(dir / "link");
        fs::remove(dir / "dangling");
        fs::create_symlink(dir / "target", dir / "link");
        fs::create_symlink(dir / "nowhere", dir / "dangling");
        ASSERT_TRUE(DosWriteFile(WinPath(dir / name), "new"));
        fs::path made = std::string(name) == "dangling" ? dir / "dangling" : dir / "link";
        EXPECT_FALSE(fs::is_symlink(made));
        EXPECT_EQ(ReadFile(made), BytesOf("new"));
        EXPECT_EQ(ReadFile(dir / "target"), BytesOf("keep"));
        EXPECT_EQ(fs::status(dir / "target").permissions(), fs::perms(0666));
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
    fs::create_directory(dir / "folder");
    host::DosFile file{};
    EXPECT_FALSE(host::DosCreate(file, WinPath(dir / "folder").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoAccessDenied);
    EXPECT_FALSE(file.open);
    EXPECT_FALSE(host::DosDelete(WinPath(dir / "folder").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoAccessDenied);
    uint16_t code = 0;
    EXPECT_EQ(ReadThroughOpenFile(WinPath(dir / "folder"), code), std::nullopt);
    EXPECT_EQ(code, host::IoAccessDenied);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// Clearing the read-only attribute of a file that other names share changes nothing of the file:
// its mode stays the other names'. This name alone can then be deleted.
TEST_F(HostFiles, AHardLinkIsDeletedWithoutChangingItsOtherNames) {
    ScratchDir outside;
    WriteFile(outside / "shared", BytesOf("shared"));
    fs::permissions(outside / "shared", fs::perms(0444));
    fs::create_hard_link(outside / "shared", dir / "_QVSETUP.EXE");
    std::string name = WinPath(dir / "_qvsetup.exe");
    EXPECT_FALSE(host::DosDelete(name.c_str())) << "read-only until cleared";
    EXPECT_EQ(host::TakeIoError(), host::IoAccessDenied);
    EXPECT_TRUE(host::DosSetAttributes(name.c_str(), 0));
    EXPECT_EQ(fs::status(outside / "shared").permissions(), fs::perms(0444));
    EXPECT_TRUE(host::DosDelete(name.c_str()));
    EXPECT_FALSE(fs::exists(dir / "_QVSETUP.EXE"));
    EXPECT_EQ(ReadFile(outside / "shared"), BytesOf("shared"));
    EXPECT_EQ(fs::status(outside / "shared").permissions(), fs::perms(0444));
    EXPECT_EQ(fs::hard_link_count(outside / "shared"), 1u);
}

TEST_F(HostFiles, LongPathsAreNotCut) {
    // A path far beyond 79 characters, with components that differ only after the 79th.
    fs::path deep = dir.path();
    while (deep.string().size() < 190) deep /= std::string(40, 'd');
    fs::create_directories(deep);
    std::string base = WinPath(deep);
    ASSERT_GT(base.size() + 12, 200u);
    ASSERT_TRUE(DosWriteFile(base + "\\$qvsetup.tmp", "long"));
    host::DosFile temp{};
    std::strcpy(temp.name, (base + "\\$qvsetup.tmp").c_str());
    ASSERT_TRUE(host::DosRename(temp, (base + "\\_qvsetup.exe").c_str()));
    uint16_t code = 0;
    EXPECT_EQ(ReadThroughOpenFile(base + "\\_QVSETUP.EXE", code), "long");

    // Beyond the record of the DOS layer, OpenFile still reaches the file.
    fs::path deeper = deep / std::string(60, 'e') / std::string(60, 'f');
    fs::create_directories(deeper);
    WriteFile(deeper / "x", BytesOf("deeper"));
    ASSERT_GT(WinPath(deeper / "x").size(), host::MaxPathSize);
    EXPECT_EQ(ReadThroughOpenFile(WinPath(deeper / "X"), code), "deeper");
    host::DosFile tooLong{};
    EXPECT_FALSE(host::DosCreate(tooLong, WinPath(deeper / "y").c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoPathNotFound);
    EXPECT_TRUE(host::DosDelete(WinPath(deeper / "x").c_str()));
}

TEST_F(HostFiles, AComponentTheSystemRefusesFailsWithACode) {
    // A component longer than the system's name limit; relative, so that it fits the record.
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    std::string name(NAME_MAX + 1, 'n');
    host::DosFile file{};
    EXPECT_FALSE(host::DosCreate(file, name.c_str()));
    EXPECT_EQ(host::TakeIoError(), host::IoPathNotFound);
    uint16_t code = 0;
    EXPECT_EQ(ReadThroughOpenFile(name, code), std::nullopt);
    EXPECT_EQ(code, host::IoPathNotFound);
    EXPECT_FALSE(host::DosDelete(("x\\" + name).c_str()));
    EXPECT_NE(host::TakeIoError(), 0);
    // A name that fits is written in the current directory.
    EXPECT_TRUE(DosWriteFile(std::string(NAME_MAX, 'n'), "ok"));
    fs::current_path(old);
    EXPECT_EQ(ReadFile(dir / std::string(NAME_MAX, 'n')), BytesOf("ok"));
}

TEST_F(HostFiles, ServicesOnARecordThatIsNotOpen) {
    host::DosFile file{};
    EXPECT_FALSE(host::DosWrite(file, "x", 1));
    EXPECT_EQ(host::TakeIoError(), host::IoFileNotOpen);
    EXPECT_FALSE(host::DosWrite(file, "", 0));
    EXPECT_EQ(host::TakeIoError(), host::IoFileNotOpen);
    EXPECT_FALSE(host::DosClose(file));
    EXPECT_EQ(host::TakeIoError(), host::IoFileNotOpen);
    EXPECT_FALSE(host::DosSetFileTime(file, 0x21000000));
    EXPECT_EQ(host::TakeIoError(), 0);

    ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "f").c_str()));
    EXPECT_TRUE(host::DosWrite(file, "", 0));
    EXPECT_TRUE(host::DosClose(file));
    EXPECT_FALSE(file.open);
    EXPECT_FALSE(host::DosClose(file));
    EXPECT_EQ(host::TakeIoError(), host::IoFileNotOpen);
}

TEST_F(HostFiles, EachFailureReplacesThePendingCode) {
    host::DosFile file{};
    EXPECT_FALSE(host::DosDelete(WinPath(dir / "missing").c_str()));
    EXPECT_FALSE(host::DosWrite(file, "x", 1));
    EXPECT_EQ(host::PendingIoError, host::IoFileNotOpen);
    EXPECT_TRUE(DosWriteFile(WinPath(dir / "ok"), "ok"));
    EXPECT_EQ(host::PendingIoError, host::IoFileNotOpen) << "success leaves the code";
    EXPECT_EQ(host::TakeIoError(), host::IoFileNotOpen);
    EXPECT_EQ(host::TakeIoError(), 0);
}

uint32_t DosDateTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                     unsigned second) {
    return format::PackDosDateTime({year, month, day, hour, minute, second});
}

time_t Utc(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

TEST_F(HostFiles, StoredTimesAreLocalTimesAppliedAtTheClose) {
    // Central European time by rule, so the test needs no time zone database.
    hosttest::ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    struct Case {
        uint32_t dosDateTime;
        time_t utc;
    } cases[] = {
        {DosDateTime(2023, 7, 15, 13, 45, 30), Utc(2023, 7, 15, 11, 45, 30)},  // summer time
        {DosDateTime(2024, 1, 1, 0, 0, 0), Utc(2023, 12, 31, 23, 0, 0)},
        {DosDateTime(1995, 8, 24, 9, 30, 59), Utc(1995, 8, 24, 7, 30, 58)},  // 2-second steps
        {DosDateTime(1980, 1, 1, 0, 0, 0), Utc(1979, 12, 31, 23, 0, 0)},
        {DosDateTime(2107, 12, 31, 23, 59, 58), Utc(2107, 12, 31, 22, 59, 58)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dosDateTime);
        host::DosFile file{};
        ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "stamped").c_str()));
        ASSERT_TRUE(host::DosWrite(file, "before", 6));
        EXPECT_TRUE(host::DosSetFileTime(file, c.dosDateTime));
        ASSERT_TRUE(host::DosWrite(file, "after", 5));  // written after the stamp
        ASSERT_TRUE(host::DosClose(file));
        struct stat info {};
        ASSERT_EQ(stat((dir / "stamped").c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime, c.utc);
        EXPECT_EQ(ReadFile(dir / "stamped"), BytesOf("beforeafter"));
    }
    unsetenv("TZ");
    tzset();
}

TEST_F(HostFiles, ADateThatNamesNoDayIsRefused) {
    for (uint32_t dateTime : {DosDateTime(2000, 13, 1, 0, 0, 0), DosDateTime(2000, 4, 31, 0, 0, 0),
                              DosDateTime(2001, 2, 29, 0, 0, 0), DosDateTime(2000, 1, 1, 24, 0, 0),
                              DosDateTime(2000, 1, 1, 23, 60, 0), uint32_t{0}}) {
        SCOPED_TRACE(dateTime);
        host::DosFile file{};
        ASSERT_TRUE(host::DosCreate(file, WinPath(dir / "f").c_str()));
        EXPECT_FALSE(host::DosSetFileTime(file, dateTime));
        ASSERT_TRUE(host::DosClose(file));
        // The file keeps the time of its writing.
        struct stat info {};
        ASSERT_EQ(stat((dir / "f").c_str(), &info), 0);
        EXPECT_LT(std::abs(std::time(nullptr) - info.st_mtime), 600);
    }
    EXPECT_EQ(host::PendingIoError, 0);
}

}  // namespace
