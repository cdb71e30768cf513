// SPDX-License-Identifier: MIT
// The POSIX backend's task, messages, fatal report, memory, program start and system paths.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/host_test_util.h"
#include "host/posix/fault.h"
#include "host/posix/task.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hosttest::ScopedEnv;
using hosttest::WinPath;
using testsupport::BytesOf;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// ---- task start-up ---------------------------------------------------------------------------

std::string ModuleFileName(uint32_t size = 255) {
    host::TaskInfo task{};
    if (host::InitTask(task) == 0) return "<no task>";
    std::vector<char> buffer(size + 1, '#');
    uint32_t count = host::GetModuleFileName(task.instance, buffer.data(), size);
    if (count == 0 || count >= size) return "<result " + std::to_string(count) + ">";
    EXPECT_EQ(buffer[count], '\0');
    return std::string(buffer.data(), count);
}

TEST(HostTask, TheModulePathComesFromTheProgramsStart) {
    std::string cwd = fs::current_path().string();
    struct Case {
        std::vector<std::string> argv;
        std::string modulePath;
        std::string commandLine;
    } cases[] = {
        {{"qvlaunch", "/abs/INSTALL.EXE"}, "/abs/INSTALL.EXE", ""},
        {{"qvlaunch", "rel/../x y.exe", "a", "b c"}, cwd + "/rel/../x y.exe", "a b c"},
        {{"qvlaunch", "setup.exe", ""}, cwd + "/setup.exe", ""},
        {{"qvlaunch"}, fs::read_symlink("/proc/self/exe").string(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modulePath);
        std::vector<char*> argv;
        for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ASSERT_TRUE(host::posix::StartTask(static_cast<int>(c.argv.size()), argv.data()));
        host::TaskInfo task{};
        ASSERT_NE(host::InitTask(task), 0);
        ASSERT_NE(task.instance, nullptr);
        EXPECT_STREQ(task.commandLine, c.commandLine.c_str());
        EXPECT_NE(host::InitApp(task.instance), 0);
        EXPECT_EQ(ModuleFileName(), c.modulePath);
    }
}

TEST(HostTask, ModulePathsThatDoNotFitAndNoModule) {
    host::posix::SetModulePath("/setup/INSTALL.EXE");  // 18 characters
    EXPECT_EQ(ModuleFileName(19), "/setup/INSTALL.EXE");
    EXPECT_EQ(ModuleFileName(18), "<result 18>") << "a cut path is told by a result of size";
    host::TaskInfo task{};
    ASSERT_NE(host::InitTask(task), 0);
    char buffer[8];
    EXPECT_EQ(host::GetModuleFileName(task.instance, buffer, 0), 0u);
    int other = 0;
    EXPECT_EQ(host::GetModuleFileName(&other, buffer, sizeof buffer), 0u);
    EXPECT_EQ(host::InitApp(&other), 0);

    host::posix::SetModulePath(nullptr);
    EXPECT_EQ(host::InitTask(task), 0);
    host::posix::SetModulePath("/setup/INSTALL.EXE");
}

// ---- character sets --------------------------------------------------------------------------

TEST(HostCharsets, AnsiUpperFollowsWindows1252) {
    struct Case {
        std::string text, upper;
    } cases[] = {
        {"", ""},
        {"_qvsetup.exe", "_QVSETUP.EXE"},
        {"az AZ 09 @[`{", "AZ AZ 09 @[`{"},
        {"\xE0\xE9\xF6\xF7\xF8\xFE", "\xC0\xC9\xD6\xF7\xD8\xDE"},  // à é ö ÷ ø þ
        {"\x9A\x9C\x9E\xFF", "\x8A\x8C\x8E\x9F"},                  // š œ ž ÿ
        {"\xDF\xB5\xAA\xBA\x80\xC0", "\xDF\xB5\xAA\xBA\x80\xC0"},  // ß µ ª º € À stay
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(host::AnsiUpper(text.data()), text.data());
        EXPECT_EQ(text, c.upper) << c.text;
    }
}

TEST(HostCharsets, OemAndAnsiAreOneByteSet) {
    std::string all;
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    std::string inPlace = all;
    host::OemToAnsi(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, all);
    std::vector<char> copy(all.size() + 1, 'x');
    host::OemToAnsi(all.c_str(), copy.data());
    EXPECT_STREQ(copy.data(), all.c_str());
}

// ---- messages, the fatal report, the end of the process, memory ------------------------------

TEST(HostMessages, AMessageIsOneLineOnStandardError) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(host::MessageBox(nullptr, "Unable to open archive", "Quorvane Setup", host::MbOk), 1);
    host::MessageBox(nullptr, "Runtime error 203 at 0000:0000.", nullptr,
                     host::MbSystemModal | host::MbIconStop);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quorvane Setup: Unable to open archive\n"
              "Runtime error 203 at 0000:0000.\n");
}

using HostDeathTest = ::testing::Test;

TEST_F(HostDeathTest, FatalRuntimeErrorReportsAndEndsWithTheCode) {
    EXPECT_EXIT(host::FatalRuntimeError(203, 0x0012ABCD), ::testing::ExitedWithCode(203),
                "^Runtime error 203 at 0012:ABCD\\.\n$");
    EXPECT_EXIT(host::FatalRuntimeError(0x0105, 0x00000001), ::testing::ExitedWithCode(5),
                "^Runtime error 005 at 0000:0001\\.\n$");
}

TEST_F(HostDeathTest, AnAllocationThatFailsEndsTheProcessWith203) {
    EXPECT_EXIT(
        {
            host::fault::Arm(host::fault::Service::Alloc, 2);
            void* first = host::AllocMem(32768);
            host::FreeMem(first, 32768);
            host::AllocMem(32768);
        },
        ::testing::ExitedWithCode(203), "^Runtime error 203 at 0000:[0-9A-F]{4}\\.\n$");
}

TEST_F(HostDeathTest, TheEndOfTheProcessWritesWhatDosWritesLeftBuffered) {
    ScratchDir dir;
    std::string name = WinPath(dir / "partial");
    EXPECT_EXIT(
        {
            host::DosFile file{};
            host::DosCreate(file, name.c_str());
            host::DosWrite(file, "written", 7);
            host::DosTerminate(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(ReadFile(dir / "partial"), BytesOf("written"));
}

TEST(HostMemory, BlocksAreUsableAndSeparate) {
    auto* a = static_cast<char*>(host::AllocMem(32768));
    auto* b = static_cast<char*>(host::AllocMem(32768));
    auto* empty = host::AllocMem(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(empty, nullptr);
    std::memset(a, 1, 32768);
    std::memset(b, 2, 32768);
    EXPECT_EQ(a[32767], 1);
    host::FreeMem(empty, 0);
    host::FreeMem(b, 32768);
    host::FreeMem(a, 32768);
}

// ---- the Windows directory -------------------------------------------------------------------

std::string WindowsDirectory() {
    char buffer[host::MaxPathSize];
    uint32_t length = host::GetWindowsDirectory(buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return "<result " + std::to_string(length) + ">";
    EXPECT_EQ(std::strlen(buffer), length);
    return buffer;
}

TEST(HostWindowsDirectory, WindirIsTakenAsGiven) {
    for (const char* windir : {"/opt/win", "/opt/win/", "/", "C:\\WINDOWS", "/\xC3\xA9t\xE9"}) {
        ScopedEnv env("WINDIR", windir);
        EXPECT_EQ(WindowsDirectory(), windir);
    }
    ScopedEnv env("WINDIR", "/opt/windows");  // 12 characters
    char small[12];
    EXPECT_EQ(host::GetWindowsDirectory(small, sizeof small), 13u) << "the room it needs";
    char exact[13];
    EXPECT_EQ(host::GetWindowsDirectory(exact, sizeof exact), 12u);
}

TEST(HostWindowsDirectory, TheDefaultIsMadeUnderTheDataHome) {
    ScratchDir dir;
    ScopedEnv noWindir("WINDIR", "");
    ScopedEnv noPrefix("WINEPREFIX", (dir / "no-prefix").string());  // wine's prefix is not there
    ScopedEnv notWine("QVLAUNCH_RUNNER_KIND", "other");  // nor is it set up: no wine here
    {
        ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").string());
        EXPECT_EQ(WindowsDirectory(), (dir / "data" / "quorvane" / "windows").string());
        EXPECT_TRUE(fs::is_directory(dir / "data" / "quorvane" / "windows"));
    }
    ScopedEnv home("HOME", (dir / "home").string());
    for (std::optional<std::string> xdg :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"relative/data"}}) {
        ScopedEnv env("XDG_DATA_HOME", xdg);
        EXPECT_EQ(WindowsDirectory(),
                  (dir / "home" / ".local" / "share" / "quorvane" / "windows").string());
    }
    EXPECT_TRUE(fs::is_directory(dir / "home" / ".local" / "share" / "quorvane" / "windows"));
    // A place where no directory can be made gives no Windows directory.
    WriteFile(dir / "file", BytesOf("x"));
    ScopedEnv blocked("XDG_DATA_HOME", (dir / "file").string());
    EXPECT_EQ(WindowsDirectory(), "<result 0>");
}

// ---- starting programs -----------------------------------------------------------------------

class HostWinExec : public ::testing::Test {
  protected:
    void SetUp() override {
        // The runner records its arguments, one per line, and their count.
        runner = dir / "runner.sh";
        // Shell built-ins only: the tests take PATH away.
        std::ofstream(runner) << "#!/bin/sh\n"
                                 "{ printf '%s\\n' \"$0\" \"$@\"; printf '%s\\n' \"$#\"; } "
                                 "> \"${0%/*}/started\"\n";
        fs::permissions(runner, fs::perms(0755));
        fs::create_directories(dir / "Windows");
        WriteFile(dir / "Windows" / "_QVSETUP.EXE", BytesOf("MZ"));
    }
    // Starts and waits for the runner; returns what it recorded.
    std::string Start(const std::string& program, const std::string& commandLine,
                      uint32_t& result) {
        result = host::WinExec(program.c_str(), commandLine.c_str(), host::SwShowNormal);
        if (result <= 31) return "";
        int status = 0;
        EXPECT_GT(wait(&status), 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(dir / "started");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ScratchDir dir;
    fs::path runner;
};

TEST_F(HostWinExec, TheRunnerGetsTheResolvedProgramAndTheTailWhole) {
    ScopedEnv env("QVLAUNCH_RUNNER", runner.string());
    std::string program = WinPath(dir / "WINDOWS") + "\\_qvsetup.exe";
    std::string resolved = (dir / "Windows" / "_QVSETUP.EXE").string();
    for (std::string tail : {std::string("/media/cd/INSTALL.EXE"),
                             std::string("/my setup/in  two $HOME `id` 'q' \"d\" ;|&*.exe"),
                             std::string(" leading and trailing "), std::string("")}) {
        SCOPED_TRACE(tail);
        fs::remove(dir / "started");
        uint32_t result = 0;
        std::string recorded = Start(program, program + " " + tail, result);
        EXPECT_EQ(result, 33u);
        EXPECT_EQ(recorded, runner.string() + "\n" + resolved + "\n" + tail + "\n2\n");
    }
}

TEST_F(HostWinExec, ARunnerNameIsLookedUpOnPath) {
    fs::create_directories(dir / "bin");
    fs::copy_file(runner, dir / "bin" / "myrunner");
    runner = dir / "bin" / "myrunner";
    ScopedEnv path("PATH", "/nonexistent:" + (dir / "bin").string());
    ScopedEnv env("QVLAUNCH_RUNNER", "myrunner");
    std::string program = WinPath(dir / "Windows" / "_qvsetup.exe");
    uint32_t result = 0;
    fs::path started = dir / "bin" / "started";
    result = host::WinExec(program.c_str(), (program + " /x").c_str(), host::SwShowNormal);
    ASSERT_EQ(result, 33u);
    int status = 0;
    ASSERT_GT(wait(&status), 0);
    std::ifstream in(started);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              runner.string() + "\n" + (dir / "Windows" / "_QVSETUP.EXE").string() + "\n/x\n2\n");
}

// The program an extraction has just renamed is started by the name the rename gave it, not by a
// name that differs in case only and that someone else made; and not at all once another file
// has taken its name.
TEST_F(HostWinExec, TheExtractedFileIsStartedByTheNameItsRenameGaveIt) {
    fs::create_directories(dir / "Shared");
    std::string base = WinPath(dir / "Shared");
    host::DosFile temp{};
    ASSERT_TRUE(host::DosCreate(temp, (base + "\\$qvsetup.tmp").c_str()));
    ASSERT_TRUE(host::DosWrite(temp, "MZ", 2));
    ASSERT_TRUE(host::DosClose(temp));
    ASSERT_TRUE(host::DosRename(temp, (base + "\\_QVSETUP.EXE").c_str()));
    WriteFile(dir / "Shared" / "_qvsetup.exe", BytesOf("a twin made later"));

    ScopedEnv env("QVLAUNCH_RUNNER", runner.string());
    // The directory written with a doubled and a trailing separator is the same directory.
    for (std::string program : {base + "\\_qvsetup.exe", base + "\\\\_qvsetup.exe"}) {
        SCOPED_TRACE(program);
        uint32_t result = 0;
        std::string recorded = Start(program, program + " /x", result);
        EXPECT_EQ(result, 33u);
        EXPECT_EQ(recorded, runner.string() + "\n" + (dir / "Shared" / "_QVSETUP.EXE").string() +
                                "\n/x\n2\n");
    }

    fs::remove(dir / "Shared" / "_QVSETUP.EXE");
    WriteFile(dir / "Shared" / "_QVSETUP.EXE", BytesOf("put in its place"));
    std::string program = base + "\\_qvsetup.exe";
    ::testing::internal::CaptureStderr();
    uint32_t result = host::WinExec(program.c_str(), (program + " /x").c_str(), 1);
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(result, 31u);
    EXPECT_NE(errors.find("no longer the file that was extracted"), std::string::npos) << errors;
}

TEST_F(HostWinExec, StartsThatFail) {
    std::string program = WinPath(dir / "Windows" / "_qvsetup.exe");
    fs::create_directories(dir / "empty");
    fs::path notExecutable = dir / "plain.sh";
    WriteFile(notExecutable, BytesOf("#!/bin/sh\n"));
    struct Case {
        const char* what;
        std::optional<std::string> runner;
        std::string program, commandLine;
    } cases[] = {
        {"no runner and no wine", std::nullopt, program, program + " /x"},
        {"a runner that is not there", (dir / "missing").string(), program, program + " /x"},
        {"a runner name not on PATH", "missing-runner", program, program + " /x"},
        {"a runner that cannot run", notExecutable.string(), program, program + " /x"},
        {"a program that is not there", runner.string(), program + "x", program + "x /x"},
        {"a directory as the program", runner.string(), WinPath(dir / "windows"),
         WinPath(dir / "windows") + " /x"},
        {"a command line of another program", runner.string(), program, "other.exe /x"},
        {"no blank after the program", runner.string(), program, program},
    };
    ScopedEnv path("PATH", (dir / "empty").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env("QVLAUNCH_RUNNER", c.runner);
        ::testing::internal::CaptureStderr();
        uint32_t result = host::WinExec(c.program.c_str(), c.commandLine.c_str(), 1);
        std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_LE(result, 31u);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(errors.rfind("qvlaunch: cannot start ", 0), 0u) << errors;
    }
    EXPECT_FALSE(fs::exists(dir / "started"));
}

}  // namespace
