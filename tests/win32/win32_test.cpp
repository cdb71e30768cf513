// SPDX-License-Identifier: MIT
// The native Windows launchers: their images (size, padding, imports) and, under wine, whole runs
// of installers made from them: the setup program extracted and started, each message of the
// main flow, an older target replaced, a truncated archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/format.h"
#include "e2e/hostile_archives.h"
#include "support/test_support.h"
#include "support/wine_run.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using namespace winerun;

constexpr uint32_t ArchiveOffset = format::EmbeddedArchiveOffset;
constexpr char Caption[] = "Quorvane Setup";

// The settings of the build (QV_WIN32_TEST_CONFIG), each of which the environment can override.
// Loading them also sets the wine variables for the runs.
std::string Env(const char* name) {
    return winerun::Setting(QV_WIN32_TEST_CONFIG, name);
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

bool Listed(const char* variable, const std::string& arch) {
    auto items = SplitList(Env(variable));
    return std::find(items.begin(), items.end(), arch) != items.end();
}

fs::path LauncherPath(const std::string& arch) {
    return testsupport::BinDir() / ("qvlaunch-" + arch + ".exe");
}

// ---------------------------------------------------------------------------------------------
// The PE image

uint32_t Le(const Bytes& bytes, size_t at, int width) {
    if (at + static_cast<size_t>(width) > bytes.size()) throw std::out_of_range("PE field");
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<size_t>(i)];
    return value;
}

struct PeImage {
    uint16_t machine = 0;
    uint16_t subsystem = 0;
    uint32_t imageEnd = 0;  // the end of the headers and of the last section's raw data
    std::vector<std::string> dlls;
};

PeImage ParsePe(const Bytes& file) {
    PeImage pe;
    if (Le(file, 0, 2) != 0x5A4D) throw std::runtime_error("no MZ header");
    size_t header = Le(file, 0x3C, 4);
    if (Le(file, header, 4) != 0x00004550) throw std::runtime_error("no PE signature");
    pe.machine = static_cast<uint16_t>(Le(file, header + 4, 2));
    uint32_t sectionCount = Le(file, header + 6, 2);
    uint32_t optionalSize = Le(file, header + 20, 2);
    size_t optional = header + 24;
    bool plus = Le(file, optional, 2) == 0x20B;
    pe.subsystem = static_cast<uint16_t>(Le(file, optional + 68, 2));
    pe.imageEnd = Le(file, optional + 60, 4);  // SizeOfHeaders
    size_t directories = optional + (plus ? 112 : 96);
    uint32_t importRva = Le(file, directories + 8, 4);

    struct Section {
        uint32_t rva, virtualSize, rawSize, rawOffset;
    };
    std::vector<Section> sections;
    size_t table = optional + optionalSize;
    for (uint32_t i = 0; i < sectionCount; ++i) {
        size_t s = table + 40 * i;
        Section section{Le(file, s + 12, 4), Le(file, s + 8, 4), Le(file, s + 16, 4),
                        Le(file, s + 20, 4)};
        if (section.rawSize != 0) {
            pe.imageEnd = std::max(pe.imageEnd, section.rawOffset + section.rawSize);
        }
        sections.push_back(section);
    }
    auto offsetOf = [&](uint32_t rva) -> size_t {
        for (const Section& s : sections) {
            if (rva >= s.rva && rva < s.rva + std::max(s.virtualSize, s.rawSize)) {
                return s.rawOffset + (rva - s.rva);
            }
        }
        throw std::runtime_error("RVA outside every section");
    };
    if (importRva != 0) {
        for (size_t d = offsetOf(importRva);; d += 20) {
            uint32_t nameRva = Le(file, d + 12, 4);
            if (nameRva == 0) break;
            std::string name;
            for (size_t at = offsetOf(nameRva); file.at(at) != 0; ++at) {
                name.push_back(static_cast<char>(file[at]));
            }
            pe.dlls.push_back(Upper(name));
        }
    }
    return pe;
}

const std::vector<std::string> Archs = {"x86_64", "i686"};

class LauncherImage : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (!Listed("QV_WIN32_ARCHS", GetParam())) GTEST_SKIP() << "not built: " << GetParam();
    }
};

TEST_P(LauncherImage, FitsBeforeTheArchiveAndIsPaddedToIt) {
    const std::string arch = GetParam();
    Bytes file = testsupport::ReadFile(LauncherPath(arch));
    PeImage pe = ParsePe(file);
    EXPECT_EQ(pe.machine, arch == "x86_64" ? 0x8664 : 0x14C);
    EXPECT_EQ(pe.subsystem, 2) << "a windowless launcher has the GUI subsystem";
    ASSERT_LE(pe.imageEnd, ArchiveOffset)
        << "qvlaunch-" << arch << ".exe: the image is " << pe.imageEnd << " bytes, "
        << pe.imageEnd - ArchiveOffset << " over the archive offset";
    ASSERT_EQ(file.size(), ArchiveOffset);
    EXPECT_TRUE(std::all_of(file.begin() + pe.imageEnd, file.end(), [](uint8_t b) {
        return b == 0;
    })) << "the padding behind the image is zeros";
}

TEST_P(LauncherImage, ImportsKernel32AndUser32Only) {
    PeImage pe = ParsePe(testsupport::ReadFile(LauncherPath(GetParam())));
    std::vector<std::string> dlls = pe.dlls;
    std::sort(dlls.begin(), dlls.end());
    EXPECT_EQ(dlls, (std::vector<std::string>{"KERNEL32.DLL", "USER32.DLL"}));
}

INSTANTIATE_TEST_SUITE_P(Arch, LauncherImage, ::testing::ValuesIn(Archs),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// Runs under wine

// Runs `program` under wine on a virtual display through the box watcher, and waits until every
// process it started (the setup program too) has ended.
WineRun RunUnderWine(const fs::path& program, bool moveFirst = false,
                     const std::vector<std::string>& arguments = {}, int copies = 1) {
    winerun::Watched how;
    how.watcher = fs::path(Env("QV_WIN32_TEST_PROGRAMS")) / "boxwatch.exe";
    if (moveFirst) how.options.push_back("--move-first");
    if (copies > 1) how.options.insert(how.options.end(), {"--copies", std::to_string(copies)});
    how.seconds = 60;
    how.program = program;
    how.arguments = arguments;
    return winerun::RunUnderWine(how);
}

Bytes RecorderBytes() {
    return testsupport::ReadFile(fs::path(Env("QV_WIN32_TEST_PROGRAMS")) / "recorder.exe");
}

class WineRuns : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (!Listed("QV_WINE_ARCHS", GetParam())) GTEST_SKIP() << "no wine for " << GetParam();
        if (Env("QV_XVFB_RUN").empty()) GTEST_SKIP() << "xvfb-run is needed to see the boxes";
        CleanWindowsDir();
        launcher_ = testsupport::ReadFile(LauncherPath(GetParam()));
        disk_ = scratch_ / "\u00dcbung";  // a character above 127 in the own path
        fs::create_directories(disk_);
    }
    void TearDown() override {
        if (!WindowsDir().empty() && fs::exists(WindowsDir())) CleanWindowsDir();
    }

    fs::path Installer(const std::vector<writer::Member>& members, size_t cutTo = 0) {
        return InstallerOf(writer::BuildArchive(members), cutTo);
    }
    fs::path InstallerOf(const Bytes& archive, size_t cutTo = 0) {
        Bytes image = writer::BuildInstaller(archive, launcher_);
        if (cutTo != 0) image.resize(cutTo);
        fs::path path = disk_ / "setup.exe";
        testsupport::WriteFile(path, image);
        return path;
    }

    testsupport::ScratchDir scratch_;
    Bytes launcher_;
    fs::path disk_;
};

TEST_P(WineRuns, StartsTheExtractedSetupProgramWithTheOwnPath) {
    Bytes recorder = RecorderBytes();
    fs::path installer = Installer({OtherMember(), SetupMember(recorder)});

    WineRun run = RunUnderWine(installer);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.boxes.empty()) << run.output;

    fs::path target = InWindowsDir("_qvsetup.exe");
    EXPECT_EQ(target.filename(), "_QVSETUP.EXE") << "the file-name part of the stored name";
    EXPECT_EQ(testsupport::ReadFile(target), recorder);
    EXPECT_EQ(testsupport::DosDateTimeOfFile(target), SetupDateTime) << "the stored local time";
    EXPECT_FALSE(fs::exists(InWindowsDir("$qvsetup.tmp")));
    ASSERT_TRUE(fs::exists(InWindowsDir("qvrecord.txt"))) << "the setup program did not run";
    Bytes record = testsupport::ReadFile(InWindowsDir("qvrecord.txt"));
    std::string line(record.begin(), record.end());
    EXPECT_EQ(line, "C:\\windows\\_qvsetup.exe " + AnsiOf(WindowsPath(installer)));
    EXPECT_NE(line.find("\\\xdc"), std::string::npos) << "the ANSI form of the own path";
}

// An own path with a blank reaches the setup program in its short form, which has none; the
// launcher opens its own file by that path too.
TEST_P(WineRuns, AnOwnPathWithABlankIsPassedInItsShortForm) {
    fs::path disk = scratch_ / "My Setup Disk";
    fs::create_directories(disk);
    Bytes recorder = RecorderBytes();
    fs::path installer = disk / "Setup Program.exe";
    testsupport::WriteFile(
        installer,
        writer::BuildInstaller(writer::BuildArchive({SetupMember(recorder)}), launcher_));
    WineRun probe = RunUnderWine(fs::path(Env("QV_WIN32_TEST_PROGRAMS")) / "hostprobe.exe", false,
                                 {"shortpath", WindowsPath(installer)});
    size_t at = probe.output.find("short ");
    ASSERT_NE(at, std::string::npos) << probe.output;
    std::string shortPath =
        probe.output.substr(at + 6, probe.output.find_first_of("\r\n", at) - at - 6);
    ASSERT_NE(shortPath, "-") << "the volume gives no short form";
    EXPECT_EQ(shortPath.find(' '), std::string::npos) << shortPath;

    WineRun run = RunUnderWine(installer);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.boxes.empty()) << run.output;
    ASSERT_TRUE(fs::exists(InWindowsDir("qvrecord.txt"))) << "the setup program did not run";
    Bytes record = testsupport::ReadFile(InWindowsDir("qvrecord.txt"));
    EXPECT_EQ(std::string(record.begin(), record.end()), "C:\\windows\\_qvsetup.exe " + shortPath);
}

// Sixteen launchers at once on one Windows directory, with an older target there: each ends with
// code 0 and either starts the setup program or shows "Unable to extract setup program"; the
// target ends whole and no temporary file is left.
TEST_P(WineRuns, SixteenLaunchersAtOnce) {
    testsupport::WriteFile(WindowsDir() / "_QVSETUP.EXE", testsupport::BytesOf("older setup"));
    Bytes recorder = RecorderBytes();
    fs::path installer = Installer({SetupMember(recorder)});
    WineRun run = RunUnderWine(installer, false, {}, 16);
    ASSERT_EQ(run.exitCodes.size(), 16u) << run.output;
    for (int code : run.exitCodes) EXPECT_EQ(code, 0) << run.output;
    for (const Box& box : run.boxes) {
        EXPECT_EQ(box, (Box{Caption, "Unable to extract setup program"})) << run.output;
    }
    EXPECT_LT(run.boxes.size(), 16u) << run.output;
    std::string listing;
    for (const auto& entry : fs::directory_iterator(WindowsDir())) {
        if (entry.is_regular_file()) {
            listing +=
                entry.path().filename().string() + " " + std::to_string(entry.file_size()) + "\n";
        }
    }
    ASSERT_TRUE(fs::exists(InWindowsDir("_qvsetup.exe"))) << listing << run.output;
    EXPECT_EQ(testsupport::ReadFile(InWindowsDir("_qvsetup.exe")), recorder);
    EXPECT_FALSE(fs::exists(InWindowsDir("$qvsetup.tmp")));
    EXPECT_TRUE(fs::exists(InWindowsDir("qvrecord.txt"))) << "no setup program ran";
}

TEST_P(WineRuns, ReplacesAReadOnlyOlderTarget) {
    fs::path old = WindowsDir() / "_QVSETUP.EXE";
    testsupport::WriteFile(old, testsupport::BytesOf("an older setup program"));
    fs::permissions(old, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Bytes recorder = RecorderBytes();
    fs::path installer = Installer({SetupMember(recorder)});

    WineRun run = RunUnderWine(installer);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.boxes.empty()) << run.output;
    fs::path target = InWindowsDir("_qvsetup.exe");
    EXPECT_EQ(testsupport::ReadFile(target), recorder);
    EXPECT_EQ(testsupport::DosDateTimeOfFile(target), SetupDateTime);
    EXPECT_TRUE((fs::status(target).permissions() & fs::perms::owner_write) != fs::perms::none)
        << "the new file has no attributes set";
    EXPECT_TRUE(fs::exists(InWindowsDir("qvrecord.txt"))) << "the setup program did not run";
}

TEST_P(WineRuns, TruncatedArchiveLeavesTheOlderTargetAlone) {
    fs::path old = WindowsDir() / "_QVSETUP.EXE";
    Bytes oldBytes = testsupport::BytesOf("an older setup program");
    testsupport::WriteFile(old, oldBytes);
    fs::permissions(old, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Bytes recorder = RecorderBytes();
    size_t whole = writer::BuildInstaller(writer::BuildArchive({SetupMember(recorder)})).size();
    fs::path installer = Installer({SetupMember(recorder)}, whole / 2 + ArchiveOffset / 2);

    WineRun run = RunUnderWine(installer);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.boxes, (std::vector<Box>{{Caption, "Unable to extract setup program"}}))
        << run.output;
    EXPECT_EQ(testsupport::ReadFile(InWindowsDir("_qvsetup.exe")), oldBytes);
    EXPECT_FALSE(fs::exists(InWindowsDir("$qvsetup.tmp")));
    EXPECT_FALSE(fs::exists(InWindowsDir("qvrecord.txt"))) << "nothing is started";
}

// Each failure of the main flow: one box with its message, exit code 0, nothing started.
struct Failure {
    const char* name;
    const char* message;
};

TEST_P(WineRuns, ShowsOneMessageForEachFailure) {
    Bytes recorder = RecorderBytes();
    for (const Failure& failure : {
             // The own file is renamed away between the start and the launcher's first step.
             Failure{"OwnFileGone", "Unable to open archive"},
             Failure{"NoSetupMember", "Unable to find setup program"},
             Failure{"NoArchive", "Unable to find setup program"},
             // A member's data reaching beyond 2^31 - 1, a whole setup member hidden in it.
             Failure{"FarSkip", "Unable to find setup program"},
             Failure{"BlocksPastPackedSize", "Unable to extract setup program"},
             // A setup member that is no program: extracted, but it cannot be started.
             Failure{"NotAProgram", "Unable to start setup program"},
         }) {
        SCOPED_TRACE(failure.name);
        CleanWindowsDir();
        std::string name = failure.name;
        fs::path installer;
        if (name == "OwnFileGone") {
            installer = Installer({SetupMember(recorder)});
        } else if (name == "NoSetupMember") {
            installer = Installer({OtherMember()});
        } else if (name == "FarSkip") {
            installer = InstallerOf(hostile::FarSkip(SetupMember(recorder)));
        } else if (name == "BlocksPastPackedSize") {
            installer = InstallerOf(hostile::BlocksPastPackedSize("_QVSETUP.EXE", SetupDateTime));
        } else if (name == "NotAProgram") {
            installer = Installer({SetupMember(testsupport::BytesOf("no program at all"))});
        } else {  // the launcher alone: no archive signature at the offset
            installer = disk_ / "setup.exe";
            testsupport::WriteFile(installer, launcher_);
        }
        WineRun run = RunUnderWine(installer, name == "OwnFileGone");
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.boxes, (std::vector<Box>{{Caption, failure.message}})) << run.output;
        EXPECT_FALSE(fs::exists(InWindowsDir("qvrecord.txt"))) << "nothing is started";
        EXPECT_FALSE(fs::exists(InWindowsDir("$qvsetup.tmp")));
        EXPECT_TRUE(fs::exists(installer)) << "the watcher put the own file back";
        if (name == "NotAProgram") {
            EXPECT_EQ(testsupport::ReadFile(InWindowsDir("_qvsetup.exe")),
                      testsupport::BytesOf("no program at all"))
                << "the extracted file is left in place";
        }
    }
}

TEST_P(WineRuns, AcceptsABlockStreamThatEndsBeforePackedSize) {
    Bytes recorder = RecorderBytes();
    fs::path installer = InstallerOf(hostile::StreamEndsBeforePackedSize(SetupMember(recorder)));
    WineRun run = RunUnderWine(installer);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.boxes.empty()) << run.output;
    EXPECT_EQ(testsupport::ReadFile(InWindowsDir("_qvsetup.exe")), recorder);
    EXPECT_TRUE(fs::exists(InWindowsDir("qvrecord.txt"))) << "the setup program did not run";
}

// Installers of the independent writer, given the launcher as their new front: the launcher
// writes their setup member byte for byte. (Their setup members are no programs, so the start
// fails, which the launcher says.)
TEST_P(WineRuns, GivesFixtureInstallersANewFront) {
    auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    int runs = 0;
    for (const auto& fixture : fixtures) {
        if (fixture.archiveOffset != static_cast<int32_t>(ArchiveOffset)) continue;
        SCOPED_TRACE(fixture.file);
        const testsupport::FixtureMember* setup = FixtureSetupMember(fixture);
        ASSERT_NE(setup, nullptr);
        CleanWindowsDir();
        Bytes image = testsupport::ReadFile(testsupport::FixturesDir() / fixture.file);
        std::copy(launcher_.begin(), launcher_.end(), image.begin());
        fs::path installer = disk_ / fixture.file;
        testsupport::WriteFile(installer, image);

        // Their setup members are no programs: extracted, they cannot be started, and say so.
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

// The services one by one, through a probe built on the backend (x86-64).
class HostServices : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Listed("QV_WINE_ARCHS", "x86_64")) GTEST_SKIP() << "no wine for x86_64";
        if (Env("QV_XVFB_RUN").empty()) GTEST_SKIP() << "xvfb-run is needed to see the boxes";
    }
    fs::path TestProgram(const char* name) {
        return fs::path(Env("QV_WIN32_TEST_PROGRAMS")) / name;
    }
};

TEST_F(HostServices, KeepTheMeaningOfTheOldServices) {
    testsupport::ScratchDir work;
    WineRun run = RunUnderWine(
        TestProgram("hostprobe.exe"), false,
        {"checks", WindowsPath(work.path()), WindowsPath(TestProgram("recorder.exe"))});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("FAIL"), std::string::npos) << run.output;
    for (const char* check : {"ok winexec-never-splits-at-a-blank", "ok delete-open-file-fails"}) {
        EXPECT_NE(run.output.find(check), std::string::npos) << run.output;
    }
    EXPECT_TRUE(run.boxes.empty()) << run.output;
}

TEST_F(HostServices, FatalRuntimeErrorShowsItsReportWithoutCaption) {
    WineRun run = RunUnderWine(TestProgram("hostprobe.exe"), false, {"fatal"});
    EXPECT_EQ(run.exitCode, 203) << run.output;
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"", "Runtime error 203 at 0001:ABCD."}})) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Arch, WineRuns, ::testing::ValuesIn(Archs),
                         [](const auto& info) { return info.param; });

}  // namespace
