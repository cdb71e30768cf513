// SPDX-License-Identifier: MIT
// The launcher's whole flow under faults and on a full disk.
//
// Fault sweep: qv_fault_launcher (qvlaunch on the fault-injection host) runs an installer over an
// older setup program once per call of every service in the flow, that call failing. Each run
// must end with exit code 0 and either the started program (the whole member, with its stored
// date, and no message) or exactly one message and nothing started; an allocation that fails ends
// with the runtime error report and exit code 203. Whatever was started is the whole member.
//
// Full disk: the extraction runs in a child whose file size limit (RLIMIT_FSIZE, with SIGXFSZ
// ignored) stops the temporary file part way, so that writes come up short with EFBIG. The host
// buffers writes, so the failure surfaces at a later write or at the close; either way the
// extraction fails, the old file stays and no temporary file is left.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "codec/format.h"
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

const uint32_t kStamp = writer::DosDateTime(1997, 7, 7, 7, 7, 8);
const Bytes kOld = testsupport::BytesOf("an older setup program");
constexpr char kMessagePrefix[] = "Quorvane Setup: ";

Bytes SetupData() {
    return writer::MakeCorpus(writer::Kind::Executable, 150000, 21);
}

writer::Member Member(const std::string& name, const Bytes& data, bool compressed) {
    writer::Member m;
    m.name = name;
    m.flags = compressed ? writer::FlagCompressed : 0;
    m.dateTime = kStamp;
    m.data = data;
    return m;
}

class LauncherFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        windows_ = dir_ / "windows";
        fs::create_directory(windows_);
        runner_ = dir_ / "runner.sh";
        // The runner keeps a copy of the program it was asked to start, as it was at the start.
        std::ofstream(runner_)
            << "#!/bin/sh\ncp \"$1\" \"$QV_STARTED.part\" && mv \"$QV_STARTED.part\""
               " \"$QV_STARTED\"\n";
        fs::permissions(runner_, fs::perms::owner_all);
        data_ = SetupData();
    }

    fs::path MakeInstaller(bool compressed) {
        fs::path path = dir_ / (compressed ? "compressed.exe" : "stored.exe");
        writer::Member readme =
            Member("README.TXT", writer::MakeCorpus(writer::Kind::Text, 2000), true);
        writer::Member setup = Member("DISK1\\_QVSETUP.EXE", data_, compressed);
        if (!compressed) setup.blocks = writer::StoreBlocks(data_, 25000);
        testsupport::WriteFile(path, writer::BuildInstaller(writer::BuildArchive({readme, setup})));
        return path;
    }

    void PlaceOld() {
        for (const auto& e : fs::directory_iterator(windows_)) fs::remove(e.path());
        testsupport::WriteFile(windows_ / "_QVSETUP.EXE", kOld);
    }

    Finished Launch(const fs::path& program, const fs::path& installer, const fs::path& started,
                    const std::vector<std::string>& extra = {},
                    std::optional<rlim_t> fileLimit = std::nullopt) {
        std::vector<std::string> env = {"WINDIR=" + windows_.string(),
                                        "QVLAUNCH_RUNNER=" + runner_.string(),
                                        "QV_STARTED=" + started.string()};
        env.insert(env.end(), extra.begin(), extra.end());
        return RunProgram({program.string(), installer.string()}, env, dir_ / "stderr", fileLimit);
    }

    // Waits up to `seconds` for the runner's copy.
    static std::optional<Bytes> Started(const fs::path& started, int seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!fs::exists(started)) return std::nullopt;
        return ReadFile(started);
    }

    std::optional<Bytes> Target() const {
        fs::path path = windows_ / "_QVSETUP.EXE";
        if (!fs::exists(path)) return std::nullopt;
        return ReadFile(path);
    }

    bool TempLeft() const { return fs::exists(windows_ / "$qvsetup.tmp"); }

    ScratchDir dir_;
    fs::path windows_, runner_;
    Bytes data_;
};

std::map<std::string, int> ReadCounts(const fs::path& file) {
    std::map<std::string, int> counts;
    std::ifstream in(file);
    std::string name;
    int n;
    while (in >> name >> n) counts[name] = n;
    return counts;
}

TEST_F(LauncherFaults, EveryFailingCallGivesOneMessageOrTheWholeProgram) {
    fs::path program = testsupport::BinDir() / "qv_fault_launcher";
    ASSERT_TRUE(fs::exists(program)) << program;
    for (bool compressed : {true, false}) {
        fs::path installer = MakeInstaller(compressed);
        PlaceOld();
        fs::path counted = dir_ / "counts";
        Finished clean = Launch(program, installer, dir_ / "started-clean",
                                {"QV_FAULT_COUNTS=" + counted.string()});
        ASSERT_EQ(clean.exitCode, 0) << clean.errors;
        ASSERT_EQ(clean.errors, "");
        ASSERT_EQ(Started(dir_ / "started-clean", 10), data_);
        std::map<std::string, int> counts = ReadCounts(counted);
        ASSERT_GT(counts["Write"], 1);

        std::vector<fs::path> notStarted;
        int points = 0;
        for (const auto& [service, count] : counts) {
            std::vector<std::string> kinds = {""};
            if (service == "Write") kinds.push_back(":short");
            for (const std::string& kind : kinds) {
                for (int n = 1; n <= count; ++n) {
                    std::string spec = service + ":" + std::to_string(n) + kind;
                    std::string where = (compressed ? "compressed, " : "stored, ") + spec;
                    PlaceOld();
                    fs::path started = dir_ / ("started-" + std::to_string(compressed) + "-" +
                                               service + "-" + std::to_string(n) + kind);
                    Finished run = Launch(program, installer, started, {"QV_FAULT=" + spec});
                    ++points;
                    if (service == "Alloc") {
                        EXPECT_EQ(run.exitCode, 203) << where;
                        EXPECT_NE(run.errors.find("Runtime error 203 at "), std::string::npos)
                            << where << ": " << run.errors;
                        EXPECT_EQ(Target(), kOld) << where;
                        EXPECT_FALSE(TempLeft()) << where;
                        notStarted.push_back(started);
                        continue;
                    }
                    EXPECT_EQ(run.exitCode, 0) << where;
                    if (run.errors.empty()) {
                        // Started: the target and what the runner saw are the whole member.
                        EXPECT_EQ(Target(), data_) << where;
                        EXPECT_EQ(testsupport::DosDateTimeOfFile(windows_ / "_QVSETUP.EXE"), kStamp)
                            << where;
                        EXPECT_EQ(Started(started, 10), data_) << where;
                        EXPECT_FALSE(TempLeft()) << where;
                        continue;
                    }
                    notStarted.push_back(started);
                    std::string message = run.errors.substr(0, run.errors.find('\n'));
                    EXPECT_EQ(run.errors, message + "\n") << where << ": more than one line";
                    bool known =
                        message == std::string(kMessagePrefix) + "Unable to open archive" ||
                        message == std::string(kMessagePrefix) + "Unable to find setup program" ||
                        message == std::string(kMessagePrefix) + "Unable to extract setup program";
                    EXPECT_TRUE(known) << where << ": " << run.errors;
                    if (service == "Rename") {
                        // The old file is gone; the whole member waits in the temporary file.
                        EXPECT_EQ(Target(), std::nullopt) << where;
                        ASSERT_TRUE(TempLeft()) << where;
                        EXPECT_EQ(ReadFile(windows_ / "$qvsetup.tmp"), data_) << where;
                    } else {
                        EXPECT_EQ(Target(), kOld) << where;
                        EXPECT_FALSE(TempLeft()) << where;
                    }
                }
            }
        }
        // A program started late would show up here.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (const fs::path& started : notStarted) {
            EXPECT_FALSE(fs::exists(started)) << started << " was started";
        }
        std::string calls;
        for (const auto& [service, count] : counts)
            calls += " " + service + " " + std::to_string(count);
        std::printf("[ faults   ] launcher flow, %s member: %d fault points; calls:%s\n",
                    compressed ? "compressed" : "stored", points, calls.c_str());
    }
}

// The extraction in a child whose files cannot grow past `limit` bytes. Returns its result.
bool ExtractWithFileLimit(const fs::path& installer, const fs::path& windows, rlim_t limit) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit l{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(126);
        archive::InitArchiveReader();
        archive::SetArchiveOffset(writer::InstallerPrefixSize);
        archive::SetTargetDir(windows.c_str());
        archive::ArchiveHandle handle = archive::OpenArchive(installer.c_str());
        archive::ArchiveEntry entry{};
        if (handle == archive::InvalidArchive ||
            !archive::FindEntry(handle, format::SetupProgramName, entry))
            _exit(125);
        _exit(archive::ExtractEntry(handle, entry, nullptr) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Limits around the host's 64 KiB write buffer and the member's end: the failure surfaces at a
// write that flushes the buffer, or only at the close.
TEST_F(LauncherFaults, AFullDiskFailsTheExtractionAndKeepsTheOldFile) {
    const rlim_t size = data_.size();  // 150000: flushes at 65536 and 131072, the rest at close
    const rlim_t limits[] = {0, 1, 4096, 65535, 65536, 65537, 100000, 131072, 140000, size - 1};
    for (bool compressed : {true, false}) {
        fs::path installer = MakeInstaller(compressed);
        for (rlim_t limit : limits) {
            std::string where = std::string(compressed ? "compressed" : "stored") + ", limit " +
                                std::to_string(limit);
            PlaceOld();
            EXPECT_FALSE(ExtractWithFileLimit(installer, windows_, limit)) << where;
            EXPECT_EQ(Target(), kOld) << where;
            EXPECT_FALSE(TempLeft()) << where;
        }
        PlaceOld();
        EXPECT_TRUE(ExtractWithFileLimit(installer, windows_, size)) << "room for all of it";
        EXPECT_EQ(Target(), data_);
        EXPECT_FALSE(TempLeft());
    }
}

// The same through qvlaunch itself: the message, exit code 0, nothing started.
TEST_F(LauncherFaults, AFullDiskGivesTheExtractMessage) {
    fs::path program = testsupport::BinDir() / "qvlaunch";
    ASSERT_TRUE(fs::exists(program)) << program;
    for (bool compressed : {true, false}) {
        fs::path installer = MakeInstaller(compressed);
        for (rlim_t limit : {rlim_t{65536}, rlim_t{140000}}) {
            std::string where = std::string(compressed ? "compressed" : "stored") + ", limit " +
                                std::to_string(limit);
            PlaceOld();
            fs::path started =
                dir_ / ("started-full-" + std::to_string(compressed) + "-" + std::to_string(limit));
            Finished run = Launch(program, installer, started, {}, limit);
            EXPECT_EQ(run.exitCode, 0) << where;
            EXPECT_EQ(run.errors, std::string(kMessagePrefix) + "Unable to extract setup program\n")
                << where;
            EXPECT_EQ(Target(), kOld) << where;
            EXPECT_FALSE(TempLeft()) << where;
            EXPECT_EQ(Started(started, 1), std::nullopt) << where;
        }
    }
}

}  // namespace
