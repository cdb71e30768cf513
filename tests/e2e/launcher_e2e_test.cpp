// SPDX-License-Identifier: MIT
// End to end: the built qvlaunch on installer files, with a Windows directory and a runner of the
// test's own that records what it was asked to start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/hostile_archives.h"
#include "quorvane/version.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::Finished;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::ScratchDir;

const uint32_t kStamp = writer::DosDateTime(1995, 8, 24, 9, 30, 0);

// The arguments the runner received, each ended by a zero byte; empty when it never ran.
std::vector<std::string> ReadRecord(const fs::path& record, bool expectIt) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expectIt ? 10 : 1);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the runner finish writing
    std::vector<std::string> args;
    if (!fs::exists(record)) return args;
    Bytes bytes = ReadFile(record);
    std::string current;
    for (uint8_t b : bytes) {
        if (b == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(b);
        }
    }
    return args;
}

class LauncherEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        launcher_ = testsupport::BinDir() / "qvlaunch";
        if (!fs::exists(launcher_)) GTEST_SKIP() << "qvlaunch not built";
        windows_ = dir_ / "windows";
        fs::create_directory(windows_);
        record_ = dir_ / "record";
        runner_ = dir_ / "runner.sh";
        std::ofstream(runner_) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << record_.string()
                               << ".part' && mv '" << record_.string() << ".part' '"
                               << record_.string() << "'\n";
        fs::permissions(runner_, fs::perms::owner_all);
    }

    fs::path MakeInstaller(const std::vector<writer::Member>& members,
                           const std::string& name = "install.exe") {
        fs::path path = dir_ / name;
        testsupport::WriteFile(path, writer::BuildInstaller(writer::BuildArchive(members)));
        return path;
    }

    Finished Launch(const fs::path& installer, const std::string& windir = "") {
        return RunProgram({launcher_.string(), installer.string()},
                          {"WINDIR=" + (windir.empty() ? windows_.string() : windir),
                           "QVLAUNCH_RUNNER=" + runner_.string()},
                          dir_ / "stderr");
    }

    ScratchDir dir_;
    fs::path launcher_, windows_, record_, runner_;
};

writer::Member SetupMember(const Bytes& data, const std::string& name = "_QVSETUP.EXE") {
    writer::Member m;
    m.name = name;
    m.dateTime = kStamp;
    m.data = data;
    return m;
}

Bytes Program(size_t size) {
    return writer::MakeCorpus(writer::Kind::Executable, size, 5);
}

TEST_F(LauncherEndToEnd, ExtractsAndStartsTheSetupProgram) {
    Bytes data = Program(70000);
    writer::Member readme = SetupMember(testsupport::BytesOf("read me"), "README.TXT");
    fs::path installer = MakeInstaller({readme, SetupMember(data, "DISK1\\_QVSETUP.EXE")});
    Finished run = Launch(installer);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, "");
    fs::path target = windows_ / "_QVSETUP.EXE";
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(ReadFile(target), data);
    EXPECT_EQ(testsupport::DosDateTimeOfFile(target), kStamp);
    EXPECT_FALSE(fs::exists(windows_ / "$qvsetup.tmp"));
    EXPECT_FALSE(fs::exists(windows_ / "README.TXT"));
    auto args = ReadRecord(record_, true);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_TRUE(fs::equivalent(args[0], target)) << args[0];
    EXPECT_EQ(args[1], installer.string());
}

TEST_F(LauncherEndToEnd, PathsWithBlanksAndTrailingSeparatorArriveWhole) {
    fs::path windows = dir_ / "Win Dir";
    fs::create_directory(windows);
    fs::path installer = MakeInstaller({SetupMember(Program(3000))}, "My  Setup Disk.exe");
    Finished run = Launch(installer, windows.string() + "/");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(fs::exists(windows / "_QVSETUP.EXE"));
    auto args = ReadRecord(record_, true);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_TRUE(fs::equivalent(args[0], windows / "_QVSETUP.EXE")) << args[0];
    EXPECT_EQ(args[1], installer.string());
}

TEST_F(LauncherEndToEnd, ReplacesAReadOnlyOlderCopy) {
    fs::path old = windows_ / "_qvsetup.exe";
    testsupport::WriteFile(old, testsupport::BytesOf("older setup"));
    chmod(old.c_str(), 0444);
    Bytes data = Program(20000);
    Finished run = Launch(MakeInstaller({SetupMember(data)}));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, "");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(windows_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"_QVSETUP.EXE"});
    EXPECT_EQ(ReadFile(windows_ / "_QVSETUP.EXE"), data);
    EXPECT_EQ(ReadRecord(record_, true).size(), 2u);
}

// Each failure: one message, exit code 0, nothing started, an older copy left as it was.
TEST_F(LauncherEndToEnd, FailuresShowTheirMessage) {
    Bytes good = writer::BuildArchive({SetupMember(Program(60000))});
    struct Case {
        const char* what;
        Bytes file;  // empty: the installer is missing
        const char* message;
    };
    Bytes noSignature = writer::BuildInstaller(good);
    noSignature[8480] = 0x01;
    noSignature[8481] = 0x00;
    Bytes truncated = writer::BuildInstaller(good);
    truncated.resize(truncated.size() - 20000);
    Bytes corrupt = writer::BuildInstaller(good);
    corrupt[8480 + 2 + 1 + 12 + 13 + 1] = 0xFF;  // the first block's length grows past 32768
    writer::Member other = SetupMember(Program(100), "OTHER.EXE");
    const Case cases[] = {
        {"missing installer", {}, "Unable to open archive"},
        {"no setup member", writer::BuildInstaller(writer::BuildArchive({other})),
         "Unable to find setup program"},
        {"no archive at 8480", noSignature, "Unable to find setup program"},
        {"bare archive, not an installer", good, "Unable to find setup program"},
        {"truncated archive", truncated, "Unable to extract setup program"},
        {"block over the limits", corrupt, "Unable to extract setup program"},
        {"a member's data reaching beyond 2^31 - 1, a setup member hidden in it",
         writer::BuildInstaller(hostile::FarSkip(SetupMember(Program(3000)))),
         "Unable to find setup program"},
        {"blocks read past the setup member's PackedSize",
         writer::BuildInstaller(hostile::BlocksPastPackedSize("_QVSETUP.EXE", kStamp)),
         "Unable to extract setup program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path installer = dir_ / "case.exe";
        fs::remove(installer);
        if (!c.file.empty()) testsupport::WriteFile(installer, c.file);
        fs::path old = windows_ / "_QVSETUP.EXE";
        testsupport::WriteFile(old, testsupport::BytesOf("older setup"));
        Finished run = Launch(installer);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.errors, std::string("Quorvane Setup: ") + c.message + "\n");
        EXPECT_EQ(ReadFile(old), testsupport::BytesOf("older setup"));
        EXPECT_FALSE(fs::exists(windows_ / "$qvsetup.tmp"));
        EXPECT_TRUE(ReadRecord(record_, false).empty());
    }
}

TEST_F(LauncherEndToEnd, ABlockStreamThatEndsBeforePackedSizeIsAccepted) {
    Bytes data = Program(40000);
    fs::path installer = dir_ / "install.exe";
    testsupport::WriteFile(
        installer, writer::BuildInstaller(hostile::StreamEndsBeforePackedSize(SetupMember(data))));
    Finished run = Launch(installer);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(ReadFile(windows_ / "_QVSETUP.EXE"), data);
    EXPECT_EQ(ReadRecord(record_, true).size(), 2u);
}

// A backslash is a character of a file name here: an own path that holds one has no Windows form,
// and is never taken for the path it would be with separators in its place.
TEST_F(LauncherEndToEnd, AnOwnPathWithABackslashIsNotOpened) {
    fs::create_directory(dir_ / "a");
    fs::path other = MakeInstaller({SetupMember(Program(2000))}, "a/b.exe");
    fs::path own = dir_ / "a\\b.exe";
    fs::copy_file(other, own);
    Finished run = Launch(own);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, "Quorvane Setup: Unable to open archive\n");
    EXPECT_TRUE(fs::is_empty(windows_));
    EXPECT_TRUE(ReadRecord(record_, false).empty());
}

// What qvlaunch prints on standard output, and how it ends.
struct Output {
    std::string text;
    int exitCode;
};

Output Capture(const std::string& command) {
    Output out{"", -1};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, got);
    int status = pclose(pipe);
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST_F(LauncherEndToEnd, OptionsComeBeforeTheLauncherFile) {
    std::string launcher = "'" + launcher_.string() + "'";
    Output help = Capture(launcher + " --help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.text.rfind("Usage: qvlaunch [--] [PROGRAM [ARG...]]\n", 0), 0u) << help.text;
    Output version = Capture(launcher + " --version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.text, "qvlaunch " QUORVANE_VERSION_STRING "\n");
    Output wrong = Capture(launcher + " --bogus 2>&1");
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.text, "qvlaunch: unknown option '--bogus'\nTry 'qvlaunch --help'.\n");
    EXPECT_TRUE(fs::is_empty(windows_));

    // After "--", a launcher file whose name starts with a dash.
    fs::path dashed = MakeInstaller({SetupMember(Program(2000))}, "--help");
    Output run =
        Capture("cd '" + dir_.path().string() + "' && WINDIR='" + windows_.string() +
                "' QVLAUNCH_RUNNER='" + runner_.string() + "' " + launcher + " -- --help 2>&1");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.text, "");
    EXPECT_TRUE(fs::exists(windows_ / "_QVSETUP.EXE"));
    auto args = ReadRecord(record_, true);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], dashed.string());
}

// Under wine (a runner called wine) and with no WINDIR, the setup program goes into the prefix's
// Windows directory, and wine is given the Windows paths its programs see.
TEST_F(LauncherEndToEnd, UnderWineTheWindowsDirectoryAndThePathsAreWines) {
    fs::path prefix = dir_ / "prefix";
    fs::create_directories(prefix / "drive_c" / "windows");
    fs::create_directories(prefix / "dosdevices");
    fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_symlink("/", prefix / "dosdevices" / "z:");
    fs::path wine = dir_ / "bin" / "wine";
    fs::create_directories(wine.parent_path());
    fs::copy_file(runner_, wine);
    fs::create_directory(dir_ / "My Installer");
    Bytes data = Program(5000);
    fs::path installer = MakeInstaller({SetupMember(data)}, "My Installer/INSTALL.EXE");
    std::vector<std::string> env = {"WINDIR", "WINEPREFIX=" + prefix.string(),
                                    "QVLAUNCH_RUNNER=" + wine.string(),
                                    "XDG_DATA_HOME=" + (dir_ / "data").string()};
    Finished run = RunProgram({launcher_.string(), installer.string()}, env, dir_ / "stderr");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(ReadFile(prefix / "drive_c" / "windows" / "_QVSETUP.EXE"), data);
    auto args = ReadRecord(record_, true);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "C:\\windows\\_QVSETUP.EXE");
    std::string own = fs::canonical(installer).string();
    std::replace(own.begin(), own.end(), '/', '\\');
    EXPECT_EQ(args[1], "Z:" + own);

    // Without the prefix's Windows directory, the usual default; other runners get this
    // system's paths.
    fs::remove_all(prefix / "drive_c");
    fs::remove(record_);
    run = RunProgram({launcher_.string(), installer.string()}, env, dir_ / "stderr");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(ReadFile(dir_ / "data" / "quorvane" / "windows" / "_QVSETUP.EXE"), data);
    fs::remove(record_);
    env[2] = "QVLAUNCH_RUNNER=" + runner_.string();
    run = RunProgram({launcher_.string(), installer.string()}, env, dir_ / "stderr");
    args = ReadRecord(record_, true);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], installer.string());
}

TEST_F(LauncherEndToEnd, NoRunnerStartsNothingAndShowsNothing) {
    fs::path installer = MakeInstaller({SetupMember(Program(1000))});
    Finished run = RunProgram(
        {launcher_.string(), installer.string()},
        {"WINDIR=" + windows_.string(), "QVLAUNCH_RUNNER", "PATH=/nonexistent"}, dir_ / "stderr");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors.find("Quorvane Setup"), std::string::npos) << run.errors;
    EXPECT_TRUE(fs::exists(windows_ / "_QVSETUP.EXE"));  // extracted, only the start failed
}

TEST_F(LauncherEndToEnd, FixtureInstallers) {
    auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    for (const auto& f : fixtures) {
        if (f.archiveOffset != 8480) continue;
        SCOPED_TRACE(f.file);
        fs::remove_all(windows_);
        fs::create_directory(windows_);
        fs::remove(record_);
        // The first member whose file-name part is the setup program's name is the one taken.
        const testsupport::FixtureMember* setup = nullptr;
        for (const auto& m : f.members) {
            std::string part = m.name.substr(m.name.rfind('\\') + 1);
            for (char& ch : part) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            if (part == "_QVSETUP.EXE") {
                setup = &m;
                break;
            }
        }
        ASSERT_NE(setup, nullptr);
        Finished run = Launch(testsupport::FixturesDir() / f.file);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.errors, "");
        std::string fileName = setup->name.substr(setup->name.rfind('\\') + 1);
        fs::path target = windows_ / fileName;
        ASSERT_TRUE(fs::exists(target));
        EXPECT_EQ(testsupport::Sha256Hex(ReadFile(target)), setup->sha256);
        EXPECT_EQ(testsupport::DosDateTimeOfFile(target), setup->dosDateTime);
        auto args = ReadRecord(record_, true);
        ASSERT_EQ(args.size(), 2u);
        EXPECT_TRUE(fs::equivalent(args[0], target));
    }
}

}  // namespace
