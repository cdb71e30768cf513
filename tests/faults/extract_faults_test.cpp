// SPDX-License-Identifier: MIT
// Fault sweep over one extraction: a multi-block member (compressed, and stored) replaces an
// older file, and every create, write, close, delete, rename, read, seek and allocation that the
// extraction makes is made to fail in turn (writes also to come up short).
//
// What each fault must give, from the extraction's rules:
//   read, seek   false: the member cannot be located or its blocks not read whole
//   create       false, nothing created
//   write, short write, close
//                false: the member is not whole on disk; the temporary file is removed
//   delete       of an older file that stands in the way: false, since the rename refuses to
//                replace it; the old file stays and the temporary file is removed. Without an
//                older file the delete has nothing to do and its failure is ignored: true
//   rename       false; the older file is already gone, so the temporary file is kept as the
//                only complete copy: the whole member with its stored date and time
//   allocation   the process ends with "Runtime error 203 at SSSS:OOOO." and exit code 203,
//                before any file is touched
// In every case the file at the final path is the old one untouched or the whole new member
// with its stored date and time, never a part of it. Setting attributes and setting the date
// and time report through their result only and have no seam; a failed date shows as a wrong
// date and is covered by the host's own tests.
//
// Second order: when the failure is followed by a failing removal of the temporary file, a
// partial temporary file may stay, but the final path still holds the old file, and the next
// extraction truncates that temporary file and succeeds.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "codec/format.h"
#include "host/host.h"
#include "host/posix/fault.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using host::fault::Kind;
using host::fault::Service;
using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::ScratchDir;

const uint32_t kStamp = writer::DosDateTime(1996, 3, 14, 15, 9, 26);
const uint32_t kOldStamp = writer::DosDateTime(1990, 1, 2, 3, 4, 6);
constexpr char kTempName[] = "$qvsetup.tmp";
constexpr char kFinalName[] = "_QVSETUP.EXE";

const char* NameOf(Service s) {
    static const char* const names[] = {"Create", "Write", "Close", "Delete", "Rename",
                                        "Read",   "Seek",  "Alloc", "Open"};
    return names[static_cast<int>(s)];
}

const Service kSwept[] = {Service::Create, Service::Write, Service::Close, Service::Delete,
                          Service::Rename, Service::Read,  Service::Seek};

struct Scenario {
    const char* name;
    bool compressed;
    bool oldTarget;
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// A member of 100000 bytes: 7 compressed blocks, or 5 stored blocks of 20000 bytes, so that the
// host's 64 KiB write buffer goes to disk once in the middle of the member and once at the close.
Bytes MemberData() {
    return writer::MakeCorpus(writer::Kind::Executable, 100000, 11);
}

Bytes MakeInstaller(bool compressed) {
    writer::Member readme;
    readme.name = "README.TXT";
    readme.dateTime = kStamp;
    readme.data = writer::MakeCorpus(writer::Kind::Text, 3000, 2);
    writer::Member setup;
    setup.name = std::string("DISK1\\") + kFinalName;
    setup.flags = compressed ? writer::FlagCompressed : 0;
    setup.dateTime = kStamp;
    setup.data = MemberData();
    if (!compressed) setup.blocks = writer::StoreBlocks(setup.data, 20000);
    return writer::BuildInstaller(writer::BuildArchive({readme, setup}));
}

// What the target folder holds after one extraction.
struct Outcome {
    bool result = false;
    std::optional<Bytes> final, temp;
    uint32_t finalStamp = 0, tempStamp = 0;
};

class ExtractFaults : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        data_ = MemberData();
        installer_ = dir_ / "setup.exe";
        testsupport::WriteFile(installer_, MakeInstaller(GetParam().compressed));
        windows_ = dir_ / "windows";
        fs::create_directory(windows_);
    }

    void TearDown() override { host::fault::Reset(); }

    // Puts the target folder back: the older file (when the scenario has one), nothing else.
    void ResetTarget() {
        for (const auto& e : fs::directory_iterator(windows_)) fs::remove(e.path());
        if (GetParam().oldTarget) {
            fs::path old = windows_ / kFinalName;
            testsupport::WriteFile(old, testsupport::BytesOf("an older setup program"));
            std::time_t t = writer::TimeFromDosDateTime(kOldStamp);
            timeval times[2] = {{t, 0}, {t, 0}};
            utimes(old.c_str(), times);
        }
    }

    // Runs one extraction with the faults that `arm` sets up once the lookup is done.
    template <class Arm>
    Outcome Extract(Arm arm) {
        archive::InitArchiveReader();
        archive::SetArchiveOffset(writer::InstallerPrefixSize);
        archive::SetTargetDir(windows_.c_str());
        host::fault::Reset();
        archive::ArchiveHandle handle = archive::OpenArchive(installer_.c_str());
        EXPECT_NE(handle, archive::InvalidArchive);
        archive::ArchiveEntry entry{};
        EXPECT_TRUE(archive::FindEntry(handle, format::SetupProgramName, entry));
        host::fault::Reset();
        arm();
        Outcome outcome;
        outcome.result = archive::ExtractEntry(handle, entry, nullptr);
        host::fault::Disarm();
        archive::CloseArchive(handle);
        archive::FreeEntry(entry);
        outcome.final = Contents(kFinalName, outcome.finalStamp);
        outcome.temp = Contents(kTempName, outcome.tempStamp);
        return outcome;
    }

    std::optional<Bytes> Contents(const char* name, uint32_t& stamp) const {
        fs::path path = windows_ / name;
        if (!fs::exists(path)) return std::nullopt;
        stamp = testsupport::DosDateTimeOfFile(path);
        return ReadFile(path);
    }

    // The calls of each service in one extraction without faults.
    std::vector<int> CleanCounts() {
        ResetTarget();
        Outcome clean = Extract([] {});
        EXPECT_TRUE(clean.result);
        std::vector<int> counts(host::fault::ServiceCount);
        for (int s = 0; s < host::fault::ServiceCount; ++s) {
            counts[s] = host::fault::Count(static_cast<Service>(s));
        }
        return counts;
    }

    // The final path holds the old file as it was, or nothing when there was none.
    void ExpectOldTarget(const Outcome& o, const std::string& where) const {
        if (GetParam().oldTarget) {
            ASSERT_TRUE(o.final.has_value()) << where << ": the old file is gone";
            EXPECT_EQ(*o.final, testsupport::BytesOf("an older setup program")) << where;
            EXPECT_EQ(o.finalStamp, kOldStamp) << where;
        } else {
            EXPECT_FALSE(o.final.has_value()) << where << ": a file appeared";
        }
    }

    void ExpectWholeMember(const std::optional<Bytes>& file, uint32_t stamp,
                           const std::string& where) const {
        ASSERT_TRUE(file.has_value()) << where;
        EXPECT_TRUE(*file == data_) << where << ": " << file->size() << " bytes, not the member";
        EXPECT_EQ(stamp, kStamp) << where;
    }

    ScratchDir dir_;
    fs::path installer_, windows_;
    Bytes data_;
};

TEST_P(ExtractFaults, EveryFailingCallKeepsTheTargetWholeOrOld) {
    std::vector<int> counts = CleanCounts();
    ASSERT_GT(counts[static_cast<int>(Service::Write)], 1) << "a multi-block member";
    int points = 0;
    for (Service s : kSwept) {
        std::vector<Kind> kinds = {Kind::Fail};
        if (s == Service::Write) kinds.push_back(Kind::ShortWrite);
        for (Kind kind : kinds) {
            for (int n = 1; n <= counts[static_cast<int>(s)]; ++n) {
                std::string where = std::string(NameOf(s)) + " #" + std::to_string(n) +
                                    (kind == Kind::ShortWrite ? " (short)" : "");
                ResetTarget();
                Outcome o = Extract([&] { host::fault::Arm(s, n, kind); });
                ++points;
                bool ignorable = s == Service::Delete && !GetParam().oldTarget;
                if (ignorable) {
                    EXPECT_TRUE(o.result) << where;
                    ExpectWholeMember(o.final, o.finalStamp, where);
                    EXPECT_FALSE(o.temp.has_value()) << where;
                } else if (s == Service::Rename) {
                    EXPECT_FALSE(o.result) << where;
                    EXPECT_FALSE(o.final.has_value()) << where;
                    ExpectWholeMember(o.temp, o.tempStamp, where + ", temporary file");
                } else {
                    EXPECT_FALSE(o.result) << where;
                    ExpectOldTarget(o, where);
                    EXPECT_FALSE(o.temp.has_value()) << where << ": temporary file left";
                }
                EXPECT_EQ(host::PendingIoError, 0) << where;
            }
        }
    }
    RecordProperty("fault_points", points);
    std::string calls;
    for (Service s : kSwept) {
        calls += std::string(" ") + NameOf(s) + " " + std::to_string(counts[static_cast<int>(s)]);
    }
    std::printf("[ faults   ] %s: %d fault points; calls:%s\n", GetParam().name, points,
                calls.c_str());
}

// A failure whose clean-up fails too: the old file stays, and the next extraction repairs all.
TEST_P(ExtractFaults, AFailedCleanUpLeavesOnlyTheTemporaryFile) {
    std::vector<int> counts = CleanCounts();
    for (Service s : {Service::Write, Service::Close, Service::Read}) {
        for (int n = 1; n <= counts[static_cast<int>(s)]; ++n) {
            std::string where = std::string(NameOf(s)) + " #" + std::to_string(n);
            ResetTarget();
            bool createdTemp = false;
            Outcome o = Extract([&] {
                host::fault::Arm(s, n);
                host::fault::Arm(Service::Delete, 1);  // the removal of the temporary file
            });
            createdTemp = host::fault::Count(Service::Create) > 0;
            EXPECT_FALSE(o.result) << where;
            ExpectOldTarget(o, where);
            EXPECT_EQ(o.temp.has_value(), createdTemp) << where;

            Outcome next = Extract([] {});
            EXPECT_TRUE(next.result) << where << ", then again";
            ExpectWholeMember(next.final, next.finalStamp, where + ", then again");
            EXPECT_FALSE(next.temp.has_value()) << where << ", then again";
        }
    }
}

TEST_P(ExtractFaults, AFailedAllocationEndsWithRuntimeError203) {
    std::vector<int> counts = CleanCounts();
    int allocations = counts[static_cast<int>(Service::Alloc)];
    ASSERT_GE(allocations, 2) << "at least the two work buffers";
    for (int n = 1; n <= allocations; ++n) {
        ResetTarget();
        EXPECT_EXIT(Extract([&] { host::fault::Arm(Service::Alloc, n); }),
                    ::testing::ExitedWithCode(203),
                    "Runtime error 203 at [0-9A-F]{4}:[0-9A-F]{4}\\.")
            << "allocation #" << n;
        Outcome after;
        after.final = Contents(kFinalName, after.finalStamp);
        after.temp = Contents(kTempName, after.tempStamp);
        ExpectOldTarget(after, "allocation #" + std::to_string(n));
        EXPECT_FALSE(after.temp.has_value()) << "allocation #" << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Members, ExtractFaults,
                         ::testing::Values(Scenario{"compressed_over_old", true, true},
                                           Scenario{"stored_over_old", false, true},
                                           Scenario{"compressed_no_old", true, false},
                                           Scenario{"stored_no_old", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
