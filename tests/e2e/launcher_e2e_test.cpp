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

// An own path that names no file to read as an archive (a FIFO nobody writes to, a folder) is
// not opened: the run ends at once with the first message, never waiting for a writer.
TEST_F(LauncherEndToEnd, AnOwnPathThatIsNoFileIsNotOpened) {
    fs::path fifo = dir_ / "setup.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir_ / "setup.dir");
    for (const fs::path& own : {fifo, dir_ / "setup.dir"}) {
        SCOPED_TRACE(own.filename().string());
        Finished run =
            RunProgram({"/usr/bin/timeout", "20", launcher_.string(), own.string()},
                       {"WINDIR=" + windows_.string(), "QVLAUNCH_RUNNER=" + runner_.string()},
                       dir_ / "stderr");
        EXPECT_EQ(run.exitCode, 0) << "124: it waited for a writer";
        EXPECT_EQ(run.errors, "Quorvane Setup: Unable to open archive\n");
        EXPECT_TRUE(fs::is_empty(windows_));
    }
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
    EXPECT_EQ(help.text.rfind("Usage: qvlaunch [OPTION...] [--] PROGRAM [ARG...]\n", 0), 0u)
        << help.text;
    Output version = Capture(launcher + " --version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.text, "qvlaunch " QUORVANE_VERSION_STRING "\n");
    Output wrong = Capture(launcher + " --bogus 2>&1");
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.text, "qvlaunch: unknown option '--bogus'\nTry 'qvlaunch --help'.\n");
    // Without a launcher file: the usage, on standard error, and a wrong call's code.
    for (const char* bare : {"", " --", " --status --wait"}) {
        SCOPED_TRACE(bare);
        Output usage = Capture(launcher + bare + " 2>&1");
        EXPECT_EQ(usage.exitCode, 2);
        EXPECT_EQ(usage.text, help.text);
        EXPECT_EQ(Capture(launcher + bare + " 2>/dev/null").text, "");
    }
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

// A task that cannot start (its own path cannot be had: a relative one from a working folder
// that is gone) ends with 255, or 1 with --status, and shows nothing; a dry run ends alike.
TEST_F(LauncherEndToEnd, AStartUpFailureShowsNothing) {
    fs::path gone = dir_ / "gone";
    fs::create_directory(gone);
    for (const char* options : {"", " --status", " --dry-run", " --dry-run --status"}) {
        SCOPED_TRACE(options);
        Output out =
            Capture("cd '" + gone.string() + "' && rmdir '" + gone.string() + "' && WINDIR='" +
                    windows_.string() + "' QVLAUNCH_RUNNER='" + runner_.string() + "' '" +
                    launcher_.string() + "'" + options + " setup.exe 2>&1; status=$?; mkdir '" +
                    gone.string() + "'; exit $status");
        EXPECT_EQ(out.exitCode,
                  std::string(options).find("--status") != std::string::npos ? 1 : 255);
        EXPECT_EQ(out.text, "");
        EXPECT_TRUE(fs::is_empty(windows_));
    }
}

// A wine prefix as wine sets one up: its registry, its Windows directory, and drives C: and Z:
// (the root).
fs::path MakeWinePrefix(const fs::path& prefix) {
    fs::create_directories(prefix / "drive_c" / "windows");
    testsupport::WriteFile(prefix / "system.reg",
                           testsupport::BytesOf("WINE REGISTRY Version 2\n"));
    fs::create_directories(prefix / "dosdevices");
    fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_symlink("/", prefix / "dosdevices" / "z:");
    return prefix;
}

// Under wine (a runner called wine) and with no WINDIR, the setup program goes into the prefix's
// Windows directory, and wine is given the Windows paths its programs see.
TEST_F(LauncherEndToEnd, UnderWineTheWindowsDirectoryAndThePathsAreWines) {
    fs::path prefix = MakeWinePrefix(dir_ / "prefix");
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

TEST_F(LauncherEndToEnd, NoRunnerIsAFailureToStart) {
    fs::path installer = MakeInstaller({SetupMember(Program(1000))});
    Finished run = RunProgram(
        {launcher_.string(), installer.string()},
        {"WINDIR=" + windows_.string(), "QVLAUNCH_RUNNER", "PATH=/nonexistent"}, dir_ / "stderr");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, "qvlaunch: cannot start " + (windows_ / "_QVSETUP.EXE").string() +
                              ": no runner: QVLAUNCH_RUNNER is not set and wine is not on PATH\n"
                              "Quorvane Setup: Unable to start setup program\n");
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

// ---- scripts: --status, --wait, --dry-run ----------------------------------------------------

// Each of the four failures: its one message, exit code 0 by default and its own code with
// --status (also with --wait); an older copy left as it was.
TEST_F(LauncherEndToEnd, EachFailureHasItsExitCodeWithStatus) {
    Bytes good = writer::BuildInstaller(writer::BuildArchive({SetupMember(Program(3000))}));
    Bytes truncated = good;
    truncated.resize(truncated.size() - 1000);
    fs::path notExecutable = dir_ / "plain.sh";
    testsupport::WriteFile(notExecutable, testsupport::BytesOf("#!/bin/sh\n"));
    chmod(notExecutable.c_str(), 0644);
    struct Case {
        const char* what;
        Bytes file;  // empty: the installer is missing
        std::string runner;
        const char* message;
        int status;
    } const cases[] = {
        {"missing installer", {}, runner_.string(), "Unable to open archive", 3},
        {"no setup member",
         writer::BuildInstaller(writer::BuildArchive({SetupMember(Program(100), "OTHER.EXE")})),
         runner_.string(), "Unable to find setup program", 4},
        {"truncated archive", truncated, runner_.string(), "Unable to extract setup program", 5},
        {"a runner that does not exist", good, (dir_ / "missing-runner").string(),
         "Unable to start setup program", 6},
        {"a runner that is not executable", good, notExecutable.string(),
         "Unable to start setup program", 6},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, {"--status"}, {"--status", "--wait"}, {"--wait"}}) {
            std::string joined;
            for (const auto& o : options) joined += " " + o;
            SCOPED_TRACE(std::string(c.what) + joined);
            fs::path installer = dir_ / "case.exe";
            fs::remove(installer);
            if (!c.file.empty()) testsupport::WriteFile(installer, c.file);
            fs::remove(windows_ / "_QVSETUP.EXE");
            if (c.status != 6) testsupport::WriteFile(windows_ / "_QVSETUP.EXE", Bytes{'o', 'l'});
            std::vector<std::string> argv = {launcher_.string()};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.push_back(installer.string());
            Finished run =
                RunProgram(argv, {"WINDIR=" + windows_.string(), "QVLAUNCH_RUNNER=" + c.runner},
                           dir_ / "stderr");
            bool status = std::find(options.begin(), options.end(), "--status") != options.end();
            EXPECT_EQ(run.exitCode, status ? c.status : 0);
            std::string box = std::string("Quorvane Setup: ") + c.message + "\n";
            ASSERT_GE(run.errors.size(), box.size()) << run.errors;
            EXPECT_EQ(run.errors.substr(run.errors.size() - box.size()), box);
            if (c.status == 6) {
                // The start is told with its reason first, the path with one kind of separator.
                EXPECT_EQ(run.errors.rfind(
                              "qvlaunch: cannot start " + windows_.string() + "/_QVSETUP.EXE: ", 0),
                          0u)
                    << run.errors;
                EXPECT_EQ(ReadFile(windows_ / "_QVSETUP.EXE").size(), 3000u) << "left in place";
            } else {
                EXPECT_EQ(run.errors, box);
                EXPECT_EQ(ReadFile(windows_ / "_QVSETUP.EXE"), (Bytes{'o', 'l'}));
            }
            EXPECT_FALSE(fs::exists(windows_ / "$qvsetup.tmp"));
        }
    }
}

// --wait: the exit code is the setup program's (through its runner); without it, 0 at once.
TEST_F(LauncherEndToEnd, WaitPassesOnTheSetupProgramsExitCode) {
    fs::path installer = MakeInstaller({SetupMember(Program(2000))});
    fs::path runner = dir_ / "exits.sh";
    std::ofstream(runner) << "#!/bin/sh\nsleep 0.3\n: > '" << (dir_ / "ended").string()
                          << "'\nexit \"$(cat '" << (dir_ / "code").string() << "')\"\n";
    fs::permissions(runner, fs::perms::owner_all);
    for (int code : {0, 7, 200}) {
        SCOPED_TRACE(code);
        std::ofstream(dir_ / "code") << code;
        for (bool status : {false, true}) {
            fs::remove(dir_ / "ended");
            std::vector<std::string> argv = {launcher_.string(), "--wait", installer.string()};
            if (status) argv.insert(argv.begin() + 1, "--status");
            Finished run = RunProgram(
                argv, {"WINDIR=" + windows_.string(), "QVLAUNCH_RUNNER=" + runner.string()},
                dir_ / "stderr");
            EXPECT_EQ(run.exitCode, code);
            EXPECT_EQ(run.errors, "");
            EXPECT_TRUE(fs::exists(dir_ / "ended")) << "returned before the program ended";
        }
    }
    fs::remove(dir_ / "ended");
    Finished run = RunProgram({launcher_.string(), installer.string()},
                              {"WINDIR=" + windows_.string(), "QVLAUNCH_RUNNER=" + runner.string()},
                              dir_ / "stderr");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(fs::exists(dir_ / "ended")) << "waited without --wait";
}

// The names of every file below `root`, with their bytes.
std::vector<std::pair<std::string, Bytes>> Tree(const fs::path& root) {
    std::vector<std::pair<std::string, Bytes>> files;
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        files.emplace_back(e.path().string(), e.is_regular_file() ? ReadFile(e.path()) : Bytes{});
    }
    std::sort(files.begin(), files.end());
    return files;
}

// --dry-run names the Windows directory and the command, and makes, extracts and starts nothing:
// not in a Windows directory that is there, not the default one, not wine's prefix.
TEST_F(LauncherEndToEnd, DryRunLeavesTheWindowsDirectoryUntouched) {
    fs::path installer = MakeInstaller({SetupMember(Program(2000))}, "my setup.exe");
    testsupport::WriteFile(windows_ / "_QVSETUP.EXE", testsupport::BytesOf("older setup"));
    auto before = Tree(dir_.path());
    fs::path wine = dir_ / "bin" / "wine-stable";
    fs::create_directories(wine.parent_path());
    fs::copy_file(runner_, wine);
    before = Tree(dir_.path());
    std::string q = "'";
    struct Case {
        const char* what;
        std::string env;
        std::string windows;  // the folder it names
        std::string command;
    } const cases[] = {
        {"WINDIR given",
         "WINDIR=" + q + windows_.string() + q + " QVLAUNCH_RUNNER=" + runner_.string(),
         windows_.string(),
         runner_.string() + " " + (windows_ / "_QVSETUP.EXE").string() + " '" + installer.string() +
             "'"},
        {"the default, not made",
         "XDG_DATA_HOME=" + (dir_ / "data").string() + " QVLAUNCH_RUNNER=" + runner_.string(),
         (dir_ / "data" / "quorvane" / "windows").string(),
         runner_.string() + " " +
             (dir_ / "data" / "quorvane" / "windows" / "_qvsetup.exe").string() + " '" +
             installer.string() + "'"},
        {"a wine prefix that is not set up",
         "WINEPREFIX=" + (dir_ / "fresh").string() + " QVLAUNCH_RUNNER=" + wine.string(),
         (dir_ / "fresh" / "drive_c" / "windows").string(),
         wine.string() + " 'C:\\windows\\_qvsetup.exe' 'Z:" +
             [&] {
                 std::string own = installer.string();
                 std::replace(own.begin(), own.end(), '/', '\\');
                 return own;
             }() +
             "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(record_);
        Output out = Capture("env -u WINDIR " + c.env + " '" + launcher_.string() +
                             "' --dry-run '" + installer.string() + "' 2>&1");
        EXPECT_EQ(out.exitCode, 0);
        EXPECT_EQ(out.text, "Windows directory: " + c.windows + "\nCommand: " + c.command + "\n");
        EXPECT_EQ(Tree(dir_.path()), before) << "a dry run changed a file";
        EXPECT_TRUE(ReadRecord(record_, false).empty()) << "a dry run started something";
    }

    // An own path with control characters (ESC, BEL) and a quote is written in the $'...' form,
    // so that nothing of it reaches the terminal raw, and a shell reads it back whole.
    {
        const std::string name = "ctl\x1B]0;x\x07'q.exe";
        fs::path odd = MakeInstaller({SetupMember(Program(100))}, name);
        Output out = Capture("WINDIR='" + windows_.string() + "' QVLAUNCH_RUNNER='" +
                             runner_.string() + "' '" + launcher_.string() + "' --dry-run '" +
                             dir_.path().string() + "/ctl\x1B]0;x\x07'\\''q.exe' 2>&1");
        EXPECT_EQ(out.exitCode, 0);
        const std::string quoted = "$'" + dir_.path().string() + "/ctl\\x1B]0;x\\x07\\'q.exe'";
        EXPECT_EQ(out.text, "Windows directory: " + windows_.string() +
                                "\nCommand: " + runner_.string() + " " +
                                (windows_ / "_QVSETUP.EXE").string() + " " + quoted + "\n");
        Output back = Capture("bash -c \"printf %s " + quoted + "\"");
        EXPECT_EQ(back.text, odd.string());
        fs::remove(odd);
    }

    // A runner that a run could not start says so in a dry run too, named by a path or looked up
    // on PATH: the message of a failed start, and its exit code with --status.
    fs::path plain = dir_ / "plain.sh";
    testsupport::WriteFile(plain, testsupport::BytesOf("#!/bin/sh\n"));
    chmod(plain.c_str(), 0644);
    before = Tree(dir_.path());
    for (const std::string& runner :
         {(dir_ / "missing-runner").string(), plain.string(), std::string("no-such-runner")}) {
        for (bool status : {false, true}) {
            SCOPED_TRACE(runner + (status ? " --status" : ""));
            Output out = Capture("WINDIR='" + windows_.string() + "' QVLAUNCH_RUNNER='" + runner +
                                 "' '" + launcher_.string() + "'" + (status ? " --status" : "") +
                                 " --dry-run '" + installer.string() + "' 2>&1");
            EXPECT_EQ(out.exitCode, status ? 6 : 0);
            EXPECT_EQ(out.text.rfind("Windows directory: " + windows_.string() +
                                         "\nqvlaunch: cannot start " + windows_.string() +
                                         "/_QVSETUP.EXE: ",
                                     0),
                      0u)
                << out.text;
            const std::string box = "\nQuorvane Setup: Unable to start setup program\n";
            EXPECT_EQ(out.text.substr(out.text.size() - std::min(out.text.size(), box.size())), box)
                << out.text;
            EXPECT_EQ(out.text.find("Command:"), std::string::npos) << out.text;
            EXPECT_EQ(Tree(dir_.path()), before) << "a dry run changed a file";
        }
    }
}

// Wine is told by the runner's file name (it starts with "wine") or by QVLAUNCH_RUNNER_KIND (case
// ignored): wine gets the prefix's Windows directory and Windows paths, other runners this
// system's.
TEST_F(LauncherEndToEnd, RunnerNamesAndKinds) {
    fs::path prefix = MakeWinePrefix(dir_ / "prefix");
    testsupport::WriteFile(prefix / "system.reg", testsupport::BytesOf("WINE REGISTRY\n"));
    fs::path installer = MakeInstaller({SetupMember(Program(1000))});
    struct Case {
        const char* name;
        const char* kind;  // nullptr: not set
        bool wine;
    } const cases[] = {
        {"wine", nullptr, true},         {"wine64", nullptr, true},
        {"wine-stable", nullptr, true},  {"wine-development", nullptr, true},
        {"winewrap", nullptr, true},     {"runner.sh", nullptr, false},
        {"mywine", nullptr, false},      {"Wine", nullptr, false},
        {"runner.sh", "wine", true},     {"runner.sh", "WINE", true},
        {"wine-stable", "other", false}, {"wine", "Other", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.kind != nullptr ? c.kind : "-"));
        fs::path runner = dir_ / "bin" / c.name;
        fs::create_directories(runner.parent_path());
        fs::remove(runner);
        fs::copy_file(runner_, runner);
        fs::remove(record_);
        std::vector<std::string> env = {"WINDIR", "WINEPREFIX=" + prefix.string(),
                                        "QVLAUNCH_RUNNER=" + runner.string(),
                                        "XDG_DATA_HOME=" + (dir_ / "data").string()};
        env.push_back(c.kind != nullptr ? std::string("QVLAUNCH_RUNNER_KIND=") + c.kind
                                        : std::string("QVLAUNCH_RUNNER_KIND"));
        Finished run = RunProgram({launcher_.string(), installer.string()}, env, dir_ / "stderr");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.errors, "");
        auto args = ReadRecord(record_, true);
        ASSERT_EQ(args.size(), 2u);
        if (c.wine) {
            EXPECT_EQ(args[0], "C:\\windows\\_QVSETUP.EXE");
        } else {
            EXPECT_EQ(args[0], (dir_ / "data" / "quorvane" / "windows" / "_QVSETUP.EXE").string());
        }
    }
    Finished wrong = RunProgram({launcher_.string(), installer.string()},
                                {"QVLAUNCH_RUNNER_KIND=dosbox"}, dir_ / "stderr");
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.errors.rfind("qvlaunch: QVLAUNCH_RUNNER_KIND must be 'wine' or 'other'\n", 0),
              0u);
}

// A wine of the test's own: "wineboot --init" sets the prefix up as wine does (or fails, with
// WINEBOOT_FAILS), anything else is recorded as the runner records it.
void WriteFakeWine(const fs::path& wine, const fs::path& record) {
    std::ofstream(wine) << "#!/bin/sh\n"
                           "if [ \"$1\" = wineboot ]; then\n"
                           "  [ \"$2\" = --init ] || exit 9\n"
                           "  [ -z \"$WINEBOOT_FAILS\" ] || exit 3\n"
                           "  mkdir -p \"$WINEPREFIX/drive_c/windows\" \"$WINEPREFIX/dosdevices\"\n"
                           "  ln -s ../drive_c \"$WINEPREFIX/dosdevices/c:\"\n"
                           "  ln -s / \"$WINEPREFIX/dosdevices/z:\"\n"
                           "  printf 'WINE REGISTRY Version 2\\n#arch=win64\\n' > "
                           "\"$WINEPREFIX/system.reg\"\n"
                           "  echo 'noise on standard output'\n"
                           "  exit 0\n"
                           "fi\n"
                           "printf '%s\\0' \"$@\" > '"
                        << record.string() << ".part' && mv '" << record.string() << ".part' '"
                        << record.string() << "'\n";
    fs::permissions(wine, fs::perms::owner_all);
}

// A 16-bit program: an MZ header whose new header is an NE one.
Bytes Program16() {
    Bytes bytes(256, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[60] = 128;
    bytes[128] = 'N';
    bytes[129] = 'E';
    return bytes;
}

// A first run on a prefix that is not set up (no folder, an empty one, or one that a set-up
// left unfinished, without system.reg): wineboot --init runs first, said on standard error, and
// the program goes into the new prefix; when wineboot fails, that is said and the default is
// used. A 16-bit program in a 64-bit prefix gets one line of warning; it is started.
TEST_F(LauncherEndToEnd, AFirstRunUnderWineSetsThePrefixUp) {
    fs::path wine = dir_ / "bin" / "wine";
    fs::create_directories(wine.parent_path());
    WriteFakeWine(wine, record_);
    enum class Start { Missing, Empty, Unfinished };
    for (bool fails : {false, true}) {
        for (Start start : {Start::Missing, Start::Empty, Start::Unfinished}) {
            const bool sixteen = start == Start::Empty;
            SCOPED_TRACE(std::string(fails ? "wineboot fails" : "wineboot works") + ", " +
                         (start == Start::Missing ? "no folder"
                          : sixteen               ? "an empty folder, 16-bit"
                                                  : "an unfinished prefix"));
            fs::path prefix = dir_ / "new prefix";
            fs::remove_all(prefix);
            fs::remove_all(dir_ / "data");
            if (start != Start::Missing) fs::create_directory(prefix);
            if (start == Start::Unfinished) fs::create_directory(prefix / "drive_c");
            fs::remove(record_);
            Bytes data = sixteen ? Program16() : Program(3000);
            fs::path installer = MakeInstaller({SetupMember(data)});
            std::vector<std::string> env = {"WINDIR", "WINEPREFIX=" + prefix.string(),
                                            "QVLAUNCH_RUNNER=" + wine.string(),
                                            "XDG_DATA_HOME=" + (dir_ / "data").string()};
            if (fails) env.push_back("WINEBOOT_FAILS=1");
            Finished run = RunProgram({launcher_.string(), "--status", installer.string()}, env,
                                      dir_ / "stderr");
            EXPECT_EQ(run.exitCode, 0);
            std::string expected =
                "qvlaunch: setting up wine's prefix " + prefix.string() + " (wineboot --init)\n";
            if (fails) {
                expected += "qvlaunch: wineboot --init could not set up wine's prefix " +
                            prefix.string() +
                            ": it ended with exit code 3; the setup program goes to the default "
                            "Windows directory\n";
                EXPECT_EQ(ReadFile(dir_ / "data" / "quorvane" / "windows" / "_QVSETUP.EXE"), data);
            } else {
                expected += "noise on standard output\n";
                if (sixteen) {
                    expected += "qvlaunch: " + (prefix / "drive_c" / "windows").string() +
                                "/_QVSETUP.EXE is a 16-bit program; wine runs it only in a 32-bit "
                                "prefix (WINEARCH=win32) or with WoW64, and " +
                                prefix.string() + " is a 64-bit prefix\n";
                }
                EXPECT_EQ(ReadFile(prefix / "drive_c" / "windows" / "_QVSETUP.EXE"), data);
            }
            EXPECT_EQ(run.errors, expected);
            auto args = ReadRecord(record_, true);
            ASSERT_EQ(args.size(), 2u) << "started all the same";
            if (!fails) {
                EXPECT_EQ(args[0], "C:\\windows\\_QVSETUP.EXE");
            }

            // A second run finds the prefix set up: no wineboot, no line but the warning.
            if (!fails) {
                run = RunProgram({launcher_.string(), installer.string()}, env, dir_ / "stderr");
                EXPECT_EQ(run.errors.find("setting up"), std::string::npos) << run.errors;
            }
        }
    }
}

// With the real wine: a first run on a prefix that does not exist yet sets it up with wineboot
// and extracts into its Windows directory, not the default one.
TEST_F(LauncherEndToEnd, AFirstRunOnANewPrefixWithWine) {
    std::string wine;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        if (access((std::string(dir) + "/wine").c_str(), X_OK) == 0)
            wine = std::string(dir) + "/wine";
    }
    if (wine.empty()) GTEST_SKIP() << "wine is not installed";
    fs::path prefix = dir_ / "new-prefix";
    Bytes data = testsupport::BytesOf("no program, only its bytes");
    fs::path installer = MakeInstaller({SetupMember(data)});
    std::vector<std::string> env = {"WINDIR",
                                    "WINEPREFIX=" + prefix.string(),
                                    "QVLAUNCH_RUNNER=" + wine,
                                    "QVLAUNCH_RUNNER_KIND",
                                    "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                    "WINEDEBUG=-all",
                                    "DISPLAY"};
    Finished run =
        RunProgram({launcher_.string(), "--wait", installer.string()}, env, dir_ / "stderr");
    EXPECT_EQ(
        run.errors.rfind(
            "qvlaunch: setting up wine's prefix " + prefix.string() + " (wineboot --init)\n", 0),
        0u)
        << run.errors;
    EXPECT_EQ(ReadFile(prefix / "drive_c" / "windows" / "_QVSETUP.EXE"), data) << run.errors;
    EXPECT_FALSE(fs::exists(dir_ / "data" / "quorvane")) << "the default Windows directory";
    // The wine server of the scratch prefix is not left running; once it has ended, the prefix's
    // registry is on disk.
    RunProgram({"/bin/sh", "-c", "wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; true"},
               {"WINEPREFIX=" + prefix.string()}, dir_ / "stderr.kill");
    EXPECT_TRUE(fs::exists(prefix / "system.reg"));
}
