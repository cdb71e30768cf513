// SPDX-License-Identifier: MIT
// The built qvlaunch in a Windows directory that others share: whatever it holds, and whatever
// changes in it during a run, nothing outside it changes, and the program that is started is a new
// file of the running user that nobody else may write. Also many launchers at once on one
// directory.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::BytesOf;
using testsupport::Finished;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::ScratchDir;
using testsupport::WriteFile;

constexpr char ExtractFailed[] = "Quorvane Setup: Unable to extract setup program\n";
constexpr char NotTheExtractedFile[] = ": it is no longer the file that was extracted\n";
constexpr uid_t Nobody = 65534;

// What can be seen of a file from outside: bytes, mode, owner, links.
struct Look {
    Bytes bytes;
    mode_t mode = 0;
    uid_t owner = 0;
    nlink_t links = 0;
    bool operator==(const Look&) const = default;
};

Look LookAt(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return {ReadFile(path), info.st_mode, info.st_uid, info.st_nlink};
}

class HostileWindowsDir : public ::testing::Test {
  protected:
    void SetUp() override {
        launcher_ = testsupport::BinDir() / "qvlaunch";
        if (!fs::exists(launcher_)) GTEST_SKIP() << "qvlaunch not built";
        windows_ = dir_ / "windows";
        outside_ = dir_ / "outside";
        fs::create_directories(windows_);
        fs::create_directories(outside_);
        runner_ = dir_ / "runner.sh";
        // Records that it ran, one file per run.
        std::ofstream(runner_) << "#!/bin/sh\n: > '" << (dir_ / "started.").string() << "'$$\n";
        fs::permissions(runner_, fs::perms::owner_all);
        program_ = writer::MakeCorpus(writer::Kind::Executable, 30000, 9);
        writer::Member setup;
        setup.name = "_QVSETUP.EXE";
        setup.dateTime = writer::DosDateTime(1996, 3, 4, 5, 6, 8);
        setup.data = program_;
        installer_ = dir_ / "install.exe";
        WriteFile(installer_, writer::BuildInstaller(writer::BuildArchive({setup})));
    }

    Finished Launch(const std::string& errors = "stderr") {
        return RunProgram({launcher_.string(), installer_.string()},
                          {"WINDIR=" + windows_.string(), "QVLAUNCH_RUNNER=" + runner_.string()},
                          dir_ / errors);
    }

    // Runs whose runner has started, once `expected` have (or ten seconds have passed): the
    // launcher does not wait for the runner.
    int Started(int expected) const {
        int count = 0;
        for (int i = 0; i < 500; ++i) {
            count = 0;
            for (const auto& entry : fs::directory_iterator(dir_.path())) {
                count += entry.path().filename().string().rfind("started.", 0) == 0 ? 1 : 0;
            }
            if (count >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return count;
    }

    // The target is the new program, a regular file of the running user, not writable by others.
    void ExpectNewProgram() {
        fs::path target = windows_ / "_QVSETUP.EXE";
        struct stat info {};
        ASSERT_EQ(lstat(target.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_mode & S_IWOTH, 0u) << std::oct << info.st_mode;
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(ReadFile(target), program_);
    }

    ScratchDir dir_;
    fs::path launcher_, windows_, outside_, runner_, installer_;
    Bytes program_;
};

TEST_F(HostileWindowsDir, NothingOutsideChangesAndTheProgramIsTheUsersOwn) {
    const fs::path temp = windows_ / "$qvsetup.tmp";
    const fs::path target = windows_ / "_QVSETUP.EXE";
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const fs::path& victim)> plant;
        bool extracted;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"hard link at the temporary name",
         [&](const fs::path& victim) { fs::create_hard_link(victim, temp); }, true},
        {"symbolic link at the temporary name",
         [&](const fs::path& victim) { fs::create_symlink(victim, temp); }, true},
        {"FIFO at the temporary name", [&](const fs::path&) { mkfifo(temp.c_str(), 0666); }, true},
        {"another user's world-writable file at the temporary name",
         [&](const fs::path&) {
             WriteFile(temp, BytesOf("planted"));
             chmod(temp.c_str(), 0666);
             EXPECT_EQ(chown(temp.c_str(), Nobody, Nobody), 0);
         },
         true, true},
        {"folder at the temporary name", [&](const fs::path&) { fs::create_directory(temp); },
         false},
        {"hard link to a read-only file at the target",
         [&](const fs::path& victim) { fs::create_hard_link(victim, target); }, true},
        {"symbolic link at the target",
         [&](const fs::path& victim) { fs::create_symlink(victim, target); }, true},
        {"read-only target",
         [&](const fs::path&) {
             WriteFile(target, BytesOf("older setup"));
             chmod(target.c_str(), 0444);
         },
         true},
        {"another user's read-only target",
         [&](const fs::path&) {
             WriteFile(target, BytesOf("older setup"));
             chmod(target.c_str(), 0444);
             EXPECT_EQ(chown(target.c_str(), Nobody, Nobody), 0);
         },
         true, true},
        {"folder at the target", [&](const fs::path&) { fs::create_directory(target); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            continue;  // files of another user need the superuser
        }
        fs::remove_all(windows_);
        fs::create_directory(windows_);
        fs::remove_all(outside_);
        fs::create_directory(outside_);
        fs::path victim = outside_ / "victim";
        WriteFile(victim, BytesOf("not yours"));
        chmod(victim.c_str(), 0444);
        if (root) {
            EXPECT_EQ(chown(victim.c_str(), Nobody, Nobody), 0);
        }
        Look before = LookAt(victim);
        c.plant(victim);
        Look planted = LookAt(victim);  // a hard link counts one more name

        Finished run = Launch();
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(LookAt(victim).bytes, before.bytes);
        EXPECT_EQ(LookAt(victim).mode, before.mode);
        EXPECT_EQ(LookAt(victim).owner, before.owner);
        EXPECT_LE(LookAt(victim).links, planted.links);
        if (c.extracted) {
            EXPECT_EQ(run.errors, "");
            ExpectNewProgram();
            EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        } else {
            EXPECT_EQ(run.errors, ExtractFailed);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(temp)) ||
                        fs::is_directory(fs::symlink_status(target)));
        }
    }
}

// Another process swaps the target's name between a read-only decoy and a symbolic link to a
// file outside, as fast as it can, while the launcher runs again and again. Whatever each run
// meets, the file outside keeps its mode and bytes.
TEST_F(HostileWindowsDir, ATargetSwappedForASymlinkChangesNothingOutside) {
    fs::path victim = outside_ / "victim";
    WriteFile(victim, BytesOf("secret"));
    chmod(victim.c_str(), 0600);
    Look before = LookAt(victim);
    const fs::path target = windows_ / "_QVSETUP.EXE";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        fs::path decoy = windows_ / "decoy";
        fs::path link = windows_ / "link";
        std::error_code ec;
        while (!stop) {
            std::ofstream(decoy) << "decoy";
            chmod(decoy.c_str(), 0444);
            fs::rename(decoy, target, ec);
            fs::create_symlink(victim, link, ec);
            fs::rename(link, target, ec);
        }
    });
    for (int i = 0; i < 100; ++i) {
        Finished run = Launch();
        EXPECT_EQ(run.exitCode, 0);
        // A decoy or a link put over the new program after its rename is never started.
        EXPECT_TRUE(run.errors == "" || run.errors == ExtractFailed ||
                    run.errors.find(NotTheExtractedFile) != std::string::npos)
            << run.errors;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(LookAt(victim), before);
}

// Sixteen launchers at once on one directory with an older target: each run ends with code 0,
// and either started the program or says that it could not extract or start it; the target is never
// lost and ends whole; no temporary file is left.
TEST_F(HostileWindowsDir, SixteenLaunchersAtOnce) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        WriteFile(windows_ / "_QVSETUP.EXE", BytesOf("older setup"));
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().filename().string().rfind("started.", 0) == 0) fs::remove(entry);
        }
        std::vector<Finished> runs(16);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < runs.size(); ++i) {
            threads.emplace_back([&, i] { runs[i] = Launch("stderr." + std::to_string(i)); });
        }
        for (std::thread& t : threads) t.join();
        int failed = 0;
        for (const Finished& run : runs) {
            EXPECT_EQ(run.exitCode, 0);
            // A run whose new program another run replaced, between its rename and its start,
            // does not start the other run's file.
            EXPECT_TRUE(run.errors == "" || run.errors == ExtractFailed ||
                        run.errors.find(NotTheExtractedFile) != std::string::npos)
                << run.errors;
            failed += run.errors != "" ? 1 : 0;
        }
        EXPECT_LT(failed, 16);
        EXPECT_EQ(Started(16 - failed), 16 - failed);
        ExpectNewProgram();
        EXPECT_FALSE(fs::exists(windows_ / "$qvsetup.tmp"));
    }
}

}  // namespace
