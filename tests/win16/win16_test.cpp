// SPDX-License-Identifier: MIT
// The 16-bit launcher: its task file (size, padding, imports, the arena's layout) and, under
// wine's 16-bit layer, whole runs of installers made from it: small and large setup members,
// compressed and stored, the command line the setup program gets, each message of the main
// flow, an older read-only target, a truncated archive, the fixtures given the 16-bit front.
//
// Wine ends a 16-bit task's process with code 0 whatever the task's own exit code, so the exit
// code is read from wine's trace of the DOS calls ("EXIT with return code N").
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/hostile_archives.h"
#include "support/test_support.h"
#include "support/wine_run.h"
#include "tools/ne/ne.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using namespace winerun;

constexpr uint32_t ArchiveOffset = 8480;
constexpr char Caption[] = "Quorvane Setup";

// The settings of the build (QV_WIN16_TEST_CONFIG), each of which the environment can override.
// Loading them also sets the wine variables for the runs.
std::string Env(const char* name) {
    return winerun::Setting(QV_WIN16_TEST_CONFIG, name);
}

fs::path LauncherPath() {
    return testsupport::BinDir() / "qvlaunch-win16.exe";
}

uint32_t Le32(const Bytes& bytes, size_t at) {
    return bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
           static_cast<uint32_t>(bytes.at(at + 3)) << 24;
}

// ---------------------------------------------------------------------------------------------
// The task file

class Win16Image : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Env("QV_WIN16_BUILT") != "1") GTEST_SKIP() << "qvlaunch-win16.exe is not built";
        file_ = testsupport::ReadFile(LauncherPath());
        ne_ = ne::ReadModule(file_);
    }
    Bytes file_;
    ne::ReadResult ne_;
};

TEST_F(Win16Image, IsATaskFor386EnhancedModePaddedToTheArchive) {
    ASSERT_LE(ne_.imageEnd, ArchiveOffset)
        << "the image is " << ne_.imageEnd << " bytes, over the archive offset";
    ASSERT_EQ(file_.size(), ArchiveOffset);
    EXPECT_TRUE(std::all_of(file_.begin() + ne_.imageEnd, file_.end(), [](uint8_t b) {
        return b == 0;
    })) << "the padding behind the image is zeros";
    EXPECT_EQ(ne_.targetOs, 2) << "Windows";
    EXPECT_EQ(ne_.windowsVersion, 0x030A) << "expects Windows 3.10";
    EXPECT_NE(ne_.flags & ne::Program386, 0) << "386 instructions";
    EXPECT_EQ(ne_.flags & 0x8000, 0) << "a task, not a library";
    EXPECT_EQ(ne_.name, "QVLAUNCH");
    ASSERT_EQ(ne_.segments.size(), 2u);
    EXPECT_EQ(ne_.segments[0].flags & ne::SegmentData, 0) << "segment 1 is code";
    EXPECT_EQ(ne_.entrySegment, 1);
    EXPECT_EQ(ne_.autoDataSegment, 2);
    EXPECT_EQ(ne_.stackSegment, 2);
    EXPECT_GE(ne_.stackSize, 4096) << "Windows functions run on this stack";
}

TEST_F(Win16Image, ImportsOnlyWhatTheLauncherCalls) {
    std::vector<std::pair<std::string, int>> imports;
    for (const auto& segment : ne_.segments) {
        for (const auto& site : segment.imports) imports.emplace_back(site.module, site.ordinal);
    }
    std::sort(imports.begin(), imports.end());
    const std::vector<std::pair<std::string, int>> expected = {
        {"KERNEL", 15},   // GlobalAlloc
        {"KERNEL", 18},   // GlobalLock
        {"KERNEL", 30},   // WaitEvent
        {"KERNEL", 49},   // GetModuleFileName
        {"KERNEL", 74},   // OpenFile
        {"KERNEL", 81},   // _lclose
        {"KERNEL", 82},   // _lread
        {"KERNEL", 84},   // _llseek
        {"KERNEL", 91},   // InitTask
        {"KERNEL", 132},  // GetWinFlags
        {"KERNEL", 134},  // GetWindowsDirectory
        {"KERNEL", 166},  // WinExec
        {"KERNEL", 187},  // SetSelectorBase
        {"KEYBOARD", 5},  // AnsiToOem
        {"KEYBOARD", 6},  // OemToAnsi
        {"USER", 1},      // MessageBox
        {"USER", 5},      // InitApp
        {"USER", 431},    // AnsiUpper
    };
    EXPECT_EQ(imports, expected);
    std::vector<std::string> modules = ne_.modules;
    std::sort(modules.begin(), modules.end());
    EXPECT_EQ(modules, (std::vector<std::string>{"KERNEL", "KEYBOARD", "USER"}));
}

// The arena's layout puts the extraction's first work buffer across the 64 KiB line and the
// second above it, so that the large runs below hand Windows and DOS buffers no 16-bit offset of
// the arena's data selector could reach.
TEST_F(Win16Image, ArenaPutsTheWorkBuffersAcrossAndAboveThe64KiBLine) {
    const Bytes& image = ne_.segments.at(0).image;
    ASSERT_EQ(std::string(image.begin(), image.begin() + 4), "QV16");
    uint32_t heap = Le32(image, 24);  // the heap starts at the stack's top
    uint32_t arena = Le32(image, 8);
    constexpr uint32_t Name = 256, Buffer = 32768;
    EXPECT_LT(heap + Name, 0x10000u);
    EXPECT_GT(heap + Name + Buffer, 0x10000u) << "the first buffer crosses the line";
    EXPECT_GE(arena, heap + Name + 2 * Buffer) << "both buffers and a name copy fit";
    EXPECT_GE(heap, Le32(image, 4) + 0x4000) << "room for the 32-bit stack";
}

// `qvarc refront --win16` takes the 16-bit launcher beside qvarc, and no other launcher with it.
TEST_F(Win16Image, RefrontPutsItInFrontOfAnArchive) {
    testsupport::ScratchDir dir;
    writer::Member member;
    member.name = "README.TXT";
    member.data = testsupport::BytesOf("hi");
    Bytes archive = writer::BuildArchive({member});
    testsupport::WriteFile(dir / "old.exe",
                           writer::BuildInstaller(archive, testsupport::BytesOf("MZ old")));
    const std::string qvarc = (testsupport::BinDir() / "qvarc").string();
    auto made = testsupport::RunProgram(
        {qvarc, "refront", "--win16", (dir / "old.exe").string(), "-o", (dir / "new.exe").string()},
        {}, dir / "err1");
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    Bytes expected = file_;
    expected.insert(expected.end(), archive.begin(), archive.end());
    EXPECT_TRUE(testsupport::ReadFile(dir / "new.exe") == expected);

    auto both =
        testsupport::RunProgram({qvarc, "refront", "--win16", "--launcher", LauncherPath().string(),
                                 (dir / "old.exe").string(), "-o", (dir / "other.exe").string()},
                                {}, dir / "err2");
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_NE(both.errors.find("exclude each other"), std::string::npos) << both.errors;
    EXPECT_FALSE(fs::exists(dir / "other.exe"));
}

// ---------------------------------------------------------------------------------------------
// Runs under wine

// Runs `program` under wine through the box watcher, with wine's trace of the DOS calls. Now and
// then wine's 16-bit layer deadlocks in its own teardown after the task has ended (after the DOS
// exit call, which never returns to the task): the watcher then ends the process after its time,
// and the run counts by the exit code the task gave.
WineRun RunUnderWine(const fs::path& program) {
    static const std::regex exitLine("EXIT with return code (\\d+)");
    winerun::Watched how;
    how.watcher = fs::path(Env("QV_WIN16_TEST_PROGRAMS")) / "boxwatch.exe";
    how.seconds = 30;
    how.program = program;
    how.environment = {"WINEDEBUG=+int21"};
    int taskExit = -1;  // the task's, from the trace; -1 when it never ended itself
    WineRun run = winerun::RunUnderWine(how, [&](const std::string& text) {
        std::smatch match;
        if (std::regex_search(text, match, exitLine)) taskExit = std::stoi(match[1]);
    });
    run.exitCode = taskExit;
    // The trace is long; keep what a failure message needs.
    std::string kept;
    std::stringstream stream(run.output);
    for (std::string text; std::getline(stream, text);) {
        if (text.find("DOSVM_Int21Handler AX=") == std::string::npos &&
            text.find("returning: AX=") == std::string::npos &&
            text.find("fixme:") == std::string::npos) {
            kept += text + "\n";
        }
    }
    run.output = kept;
    return run;
}

fs::path TestProgram(const char* name) {
    return fs::path(Env("QV_WIN16_TEST_PROGRAMS")) / name;
}

// The recording setup program, with `extra` bytes of mixed content behind its image (a program
// runs with data appended), so that a setup member spans many blocks.
Bytes RecorderWith(size_t extra) {
    Bytes bytes = testsupport::ReadFile(TestProgram("recorder32.exe"));
    size_t part = extra / 4;
    for (writer::Kind kind : writer::AllKinds) {
        Bytes more = writer::MakeCorpus(kind, part, 16);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
}

class Win16Runs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Env("QV_WIN16_BUILT") != "1") GTEST_SKIP() << "qvlaunch-win16.exe is not built";
        if (Env("QV_WIN16_WINE") != "1") GTEST_SKIP() << "no 32-bit wine or test programs";
        if (Env("QV_XVFB_RUN").empty()) GTEST_SKIP() << "xvfb-run is needed to see the boxes";
        CleanWindowsDir();
        launcher_ = testsupport::ReadFile(LauncherPath());
        disk_ = scratch_ / "\u00dcbung 1";  // a long name: Windows 3.x sees its short form
        fs::create_directories(disk_);
    }
    void TearDown() override {
        if (fs::exists(WindowsDir())) CleanWindowsDir();
    }

    fs::path Installer(const std::vector<writer::Member>& members, size_t cutTo = 0) {
        Bytes image = writer::BuildInstaller(writer::BuildArchive(members), launcher_);
        if (cutTo != 0) image.resize(cutTo);
        fs::path path = disk_ / "setup.exe";
        testsupport::WriteFile(path, image);
        return path;
    }

    // An older setup program in the Windows directory, read-only.
    Bytes OlderTarget() {
        Bytes old = testsupport::BytesOf("an older setup program");
        fs::path path = WindowsDir() / "_QVSETUP.EXE";
        testsupport::WriteFile(path, old);
        fs::permissions(path,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        return old;
    }

    testsupport::ScratchDir scratch_;
    Bytes launcher_;
    fs::path disk_;
};

// The record of the setup program: its command line and the long form of the own path on it.
std::pair<std::string, std::string> ReadRecord() {
    Bytes record = testsupport::ReadFile(InWindowsDir("qvrecord.txt"));
    std::string text(record.begin(), record.end());
    size_t newline = text.find('\n');
    if (newline == std::string::npos) return {text, ""};
    return {text.substr(0, newline), text.substr(newline + 1)};
}

// True when every component of a Windows path is a DOS name: up to 8 characters, a dot and up
// to 3 more, no blank.
bool IsShortPath(const std::string& path) {
    static const std::regex shortPath(R"(^[A-Za-z]:(\\[^\\. ]{1,8}(\.[^\\. ]{1,3})?)+$)");
    return std::regex_match(path, shortPath);
}

// A run that started its setup program shows no box. Wine's 16-bit WinExec now and then gives a
// result below 32 for a 32-bit program that it has started all the same (seen under load and with
// the large members); the launcher then says it could not start it. Only that box, and only when
// the program ran, is taken for wine's.
void ExpectNoBoxButWinesStartQuirk(const WineRun& run) {
    const bool ran = fs::exists(InWindowsDir("qvrecord.txt"));
    if (ran && run.boxes == std::vector<Box>{{Caption, "Unable to start setup program"}}) return;
    EXPECT_TRUE(run.boxes.empty()) << run.output;
}

TEST_F(Win16Runs, ExtractsAndStartsTheSetupProgramWithTheOwnShortPath) {
    struct Case {
        const char* name;
        size_t extra;  // bytes behind the recorder's image
        bool compressed;
    };
    for (const Case& c : {
             Case{"small compressed", 0, true},
             Case{"small stored", 0, false},
             Case{"large compressed", 640 * 1024, true},
             Case{"large stored", 640 * 1024, false},
         }) {
        SCOPED_TRACE(c.name);
        CleanWindowsDir();
        Bytes setup = RecorderWith(c.extra);
        fs::path installer = Installer({OtherMember(), SetupMember(setup, c.compressed)});

        WineRun run = RunUnderWine(installer);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        ExpectNoBoxButWinesStartQuirk(run);
        fs::path target = InWindowsDir("_qvsetup.exe");
        EXPECT_EQ(target.filename(), "_QVSETUP.EXE") << "the file-name part of the stored name";
        EXPECT_TRUE(testsupport::ReadFile(target) == setup) << "the member byte for byte";
        EXPECT_EQ(testsupport::DosDateTimeOfFile(target), SetupDateTime) << "its stored time";
        EXPECT_FALSE(fs::exists(InWindowsDir("$qvsetup.tmp")));
        ASSERT_TRUE(fs::exists(InWindowsDir("qvrecord.txt"))) << "not started\n" << run.output;
        auto [line, longOwnPath] = ReadRecord();
        const std::string program = "C:\\windows\\_qvsetup.exe ";
        ASSERT_EQ(Upper(line.substr(0, program.size())), Upper(program)) << line;
        std::string ownPath = line.substr(program.size());
        EXPECT_TRUE(IsShortPath(ownPath)) << "Windows 3.x gives the short path: " << ownPath;
        EXPECT_EQ(Upper(longOwnPath), Upper(AnsiOf(WindowsPath(installer))))
            << "the own path names the installer: " << ownPath;
    }
}

TEST_F(Win16Runs, ReplacesAReadOnlyOlderTarget) {
    OlderTarget();
    Bytes setup = RecorderWith(0);
    WineRun run = RunUnderWine(Installer({SetupMember(setup)}));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ExpectNoBoxButWinesStartQuirk(run);
    fs::path target = InWindowsDir("_qvsetup.exe");
    EXPECT_TRUE(testsupport::ReadFile(target) == setup);
    EXPECT_EQ(testsupport::DosDateTimeOfFile(target), SetupDateTime);
    EXPECT_TRUE((fs::status(target).permissions() & fs::perms::owner_write) != fs::perms::none)
        << "the new file has no attributes set";
    EXPECT_TRUE(fs::exists(InWindowsDir("qvrecord.txt"))) << "the setup program did not run";
}

// Each failure of the main flow: one box with its message and caption, exit code 0, nothing
// started, an older target left as it was.
TEST_F(Win16Runs, ShowsOneMessageForEachFailure) {
    struct Case {
        const char* name;
        const char* message;
    };
    Bytes setup = RecorderWith(0);
    size_t whole = writer::BuildInstaller(writer::BuildArchive({SetupMember(setup)})).size();
    for (const Case& c : {
             Case{"NoSetupMember", "Unable to find setup program"},
             Case{"NoArchive", "Unable to find setup program"},
             Case{"Truncated", "Unable to extract setup program"},
             // A block whose first match reaches before the member's first byte.
             Case{"BadBlock", "Unable to extract setup program"},
             // A member whose data reaches beyond 2^31 - 1, a whole setup member hidden right
             // behind its header: DOS moves there, and nothing is found behind the file's end.
             Case{"FarSkip", "Unable to find setup program"},
             // The setup member's blocks running on past its PackedSize into the next member's
             // header and data: the extraction stops at the end of the member's data.
             Case{"BlocksPastPackedSize", "Unable to extract setup program"},
         }) {
        SCOPED_TRACE(c.name);
        CleanWindowsDir();
        Bytes old = OlderTarget();
        std::string name = c.name;
        fs::path installer;
        if (name == "NoSetupMember") {
            installer = Installer({OtherMember()});
        } else if (name == "Truncated") {
            installer = Installer({SetupMember(setup)}, whole / 2 + ArchiveOffset / 2);
        } else if (name == "FarSkip") {
            Bytes archive = hostile::FarSkip(SetupMember(setup));
            installer = disk_ / "setup.exe";
            testsupport::WriteFile(installer, writer::BuildInstaller(archive, launcher_));
        } else if (name == "BlocksPastPackedSize") {
            installer = disk_ / "setup.exe";
            testsupport::WriteFile(
                installer,
                writer::BuildInstaller(hostile::BlocksPastPackedSize("_QVSETUP.EXE", SetupDateTime),
                                       launcher_));
        } else if (name == "BadBlock") {
            writer::Member bad = SetupMember({});
            bad.blocks = writer::Blocks{{0x80, 0x00, 0x00}};  // a match of 3 at distance 3
            bad.originalSize = 3;
            installer = Installer({bad, OtherMember()});
        } else {  // the launcher alone: no archive signature at the offset
            installer = disk_ / "setup.exe";
            testsupport::WriteFile(installer, launcher_);
        }
        WineRun run = RunUnderWine(installer);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.boxes, (std::vector<Box>{{Caption, c.message}})) << run.output;
        EXPECT_FALSE(fs::exists(InWindowsDir("qvrecord.txt"))) << "nothing is started";
        EXPECT_FALSE(fs::exists(InWindowsDir("$qvsetup.tmp")));
        EXPECT_TRUE(testsupport::ReadFile(InWindowsDir("_qvsetup.exe")) == old);
    }
}

// A setup member that WinExec cannot start (no program at all): the fourth box, exit code 0, the
// extracted file left in place.
TEST_F(Win16Runs, ASetupProgramThatCannotStartIsSaid) {
    CleanWindowsDir();
    Bytes notAProgram = testsupport::BytesOf("no program at all");
    WineRun run = RunUnderWine(Installer({SetupMember(notAProgram)}));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.boxes, (std::vector<Box>{{Caption, "Unable to start setup program"}}))
        << run.output;
    EXPECT_TRUE(testsupport::ReadFile(InWindowsDir("_qvsetup.exe")) == notAProgram);
    EXPECT_FALSE(fs::exists(InWindowsDir("$qvsetup.tmp")));
}

// The start-up's own failures, shown with a task file changed in one place: the mode check made
// to fail as in standard mode (the mask of its test instruction cleared), and an arena no
// Windows can give (its size in the image header).
TEST_F(Win16Runs, StartUpFailuresShowTheirBoxAndExitCode) {
    struct Case {
        const char* name;
        Box box;
        int exitCode;
    };
    const ne::ReadResult task = ne::ReadModule(launcher_);
    const size_t code = task.segments.at(0).fileOffset;
    for (const Case& c : {
             Case{"NotEnhancedMode",
                  {Caption, "This program needs Windows in 386 enhanced mode."},
                  255},
             Case{"NoArena", {"", "Runtime error 203 at 0001:0000."}, 203},
         }) {
        SCOPED_TRACE(c.name);
        CleanWindowsDir();
        Bytes changed = launcher_;
        if (std::string(c.name) == "NotEnhancedMode") {
            // call far [cs:GetWinFlags] (2E FF 1E lo hi), then test al, 20h (A8 20).
            const Bytes check = {0xA8, 0x20};
            auto at = std::search(changed.begin() + static_cast<long>(code), changed.end(),
                                  check.begin(), check.end());
            ASSERT_NE(at, changed.end());
            ASSERT_EQ(*(at - 5), 0x2E);
            ASSERT_EQ(*(at - 4), 0xFF);
            ASSERT_EQ(*(at - 3), 0x1E);
            *(at + 1) = 0;
        } else {
            changed[code + 8] = 0;  // the arena's size: 2 GiB
            changed[code + 9] = 0;
            changed[code + 10] = 0;
            changed[code + 11] = 0x80;
        }
        Bytes setup = RecorderWith(0);
        Bytes image = writer::BuildInstaller(writer::BuildArchive({SetupMember(setup)}), changed);
        fs::path installer = disk_ / "setup.exe";
        testsupport::WriteFile(installer, image);

        WineRun run = RunUnderWine(installer);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_EQ(run.boxes, std::vector<Box>{c.box}) << run.output;
        EXPECT_FALSE(fs::exists(InWindowsDir("_qvsetup.exe"))) << "nothing is extracted";
    }
}

// Installers of the independent writer, given the 16-bit launcher as their new front by
// `qvarc refront --win16`: the launcher writes their setup member byte for byte. (Their setup
// members are no programs, so the start fails, which the launcher says.)
TEST_F(Win16Runs, GivesFixtureInstallersANewFront) {
    auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    int runs = 0;
    for (const auto& fixture : fixtures) {
        if (fixture.archiveOffset != static_cast<int32_t>(ArchiveOffset)) continue;
        SCOPED_TRACE(fixture.file);
        const testsupport::FixtureMember* setup = FixtureSetupMember(fixture);
        ASSERT_NE(setup, nullptr);
        CleanWindowsDir();
        fs::path installer = disk_ / "setup.exe";
        fs::remove(installer);
        auto refront = testsupport::RunProgram(
            {(testsupport::BinDir() / "qvarc").string(), "refront", "--win16",
             (testsupport::FixturesDir() / fixture.file).string(), "-o", installer.string()},
            {}, scratch_ / "refront.err");
        ASSERT_EQ(refront.exitCode, 0) << refront.errors;
        Bytes image = testsupport::ReadFile(installer);
        ASSERT_TRUE(std::equal(launcher_.begin(), launcher_.end(), image.begin()))
            << "the 16-bit front";

        WineRun run = RunUnderWine(installer);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.boxes, (std::vector<Box>{{Caption, "Unable to start setup program"}}))
            << run.output;
        fs::path target = InWindowsDir(setup->name.substr(setup->name.rfind('\\') + 1));
        EXPECT_EQ(testsupport::Sha256Hex(testsupport::ReadFile(target)), setup->sha256);
        EXPECT_EQ(testsupport::DosDateTimeOfFile(target), setup->dosDateTime);
        ++runs;
    }
    EXPECT_GT(runs, 0);
}

}  // namespace
